-- Phone: dials, answers, sends DTMF digits and hangs up, between two sip layers.
-- s1 (192.168.21.52) dials s2 (192.168.21.53) over the virtual Ethernet medium; s2 rings and the script
-- answers, s1 keys 2468*# (RFC 2833 telephone events), s2's detector reports each, then s1 hangs up.
function main()
    local caller, callee, digits = 'Phone_s1', 'Phone_s2', '2468*#'
    print('Phone: s1 dials sip:phone@192.168.21.53:5060')
    sipInvite(caller, 'sip:phone@192.168.21.53:5060')
    local ringing
    for _ = 1, 200 do
        ringing = string.match(getEvent(callee, 100), '^call_ringing (%x+)')
        if ringing then break end
    end
    if not ringing then error('Phone: s2 did not ring') end
    print('Phone: s2 rings, answering')
    sipAnswer(callee, ringing)
    local session = sipWaitForCallEstablished(caller, 20000)
    if session == '' then error('Phone: the call was not established') end
    print('Phone: call established')
    sleep(500)
    -- One key at a time, as a user presses them: each digit is sent until it ends, and s2's
    -- detector reports it once its telephone event ended.
    local heard = ''
    for key in string.gmatch(digits, '.') do
        print('Phone: s1 keys ' .. key)
        generatorDtmf('Phone_g1', key, 100)
        for _ = 1, 30 do
            local digit = string.match(getEvent('Phone_d2', 100), '^stop dtmf (%S)')
            if digit then
                heard = heard .. digit
                print('Phone: s2 detected ' .. digit)
                break
            end
        end
    end
    print('Phone: s2 received the digits ' .. heard)
    print('Phone: s1 hangs up')
    sipBye(caller, session)
    local ended = false
    for _ = 1, 100 do
        if string.match(getEvent(callee, 100), '^call_terminated ') then ended = true break end
    end
    if not ended then error('Phone: s2 did not see the call end') end
    print('Phone: call ended')
    if heard ~= digits then error('Phone: s2 received ' .. heard .. ' instead of ' .. digits) end
    -- Ends the run and stops the stacks (a capture set on a layer is fetched then).
    exit(true)
end
