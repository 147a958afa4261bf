-- EVSTextToSpeech: speaks a text into a call with the EVS codec.
-- s1 (192.168.21.54) calls s2 (192.168.21.55) over the virtual Ethernet medium with EVS as the only codec;
-- t1 speaks into the call. Where no EVS coder is installed no packet leaves, and the example says so.
function main()
    local caller, tts = 'EVSTextToSpeech_s1', 'EVSTextToSpeech_t1'
    print('EVSTextToSpeech: s1 calls sip:listener@192.168.21.55:5060 with ' .. rtpGetCodecList('EVSTextToSpeech_r1'))
    sipInvite(caller, 'sip:listener@192.168.21.55:5060')
    local session = sipWaitForCallEstablished(caller, 20000)
    if session == '' then error('EVSTextToSpeech: the call was not answered') end
    print('EVSTextToSpeech: call established, speaking')
    -- The tts layer reports on the call's session.
    local finished = false
    for _ = 1, 300 do
        if string.match(getEvent(tts .. '/' .. session, 100), '^finished ') then finished = true break end
    end
    sleep(200)
    local sent = tonumber(getStats('EVSTextToSpeech_r1', 'Downstream_Packet_Count')) or 0
    local received = tonumber(getStats('EVSTextToSpeech_r2', 'Upstream_Packet_Count')) or 0
    sipBye(caller, session)
    local ended = false
    for _ = 1, 100 do
        if string.match(getEvent('EVSTextToSpeech_s2', 100), '^call_terminated ') then ended = true break end
    end
    if not ended then error('EVSTextToSpeech: s2 did not see the call end') end
    print('EVSTextToSpeech: call ended')
    if not finished then error('EVSTextToSpeech: the speech did not finish within 30 seconds') end
    if sent == 0 then
        print('EVSTextToSpeech: the EVS codec is not available here, so the speech left as no packet')
    else
        print('EVSTextToSpeech: r1 sent ' .. sent .. ' EVS packets, r2 received ' .. received)
        if received < sent * 0.9 then error('EVSTextToSpeech: r2 received too few of the EVS packets') end
        print('EVSTextToSpeech spoke its text into the call with EVS and hung up')
    end
    -- Ends the run and stops the stacks (a capture set on a layer is fetched then).
    exit(true)
end
