-- TextToSpeech: speaks a text into a call.
-- The stack sits on the adapter end VQM-agent (192.168.21.24); it calls sip:speech@192.168.21.5:5070
-- and, once the call's media stands, the tts layer speaks its text into it as PCMU, then it hangs up.
-- Answer with e.g.: sipp -sn uas -i 192.168.21.5 -p 5070 -mp 6000 -m 1
function main()
    local sip, tts = 'TextToSpeech_s1', 'TextToSpeech_t1'
    print('TextToSpeech calls sip:speech@192.168.21.5:5070')
    sipInvite(sip, 'sip:speech@192.168.21.5:5070')
    local session = sipWaitForCallEstablished(sip, 20000)
    if session == '' then error('TextToSpeech: the call was not answered') end
    print('TextToSpeech call established, speaking')
    -- The tts layer reports on the call's session.
    local finished = false
    for _ = 1, 300 do
        if string.match(getEvent(tts .. '/' .. session, 100), '^finished ') then finished = true break end
    end
    sipBye(sip, session)
    if not finished then error('TextToSpeech: the speech did not finish within 30 seconds') end
    print('TextToSpeech spoke its text into the call and hung up')
end
