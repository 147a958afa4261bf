-- Player: plays music into a call.
-- The stack sits on the adapter end VQM-agent (192.168.21.22); it calls sip:music@192.168.21.5:5070
-- and, once the call's media stands, plays resources/music.wav into it as PCMU, then hangs up.
-- Answer with e.g.: sipp -sn uas -i 192.168.21.5 -p 5070 -mp 6000 -m 1
function main()
    local sip, player = 'Player_s1', 'Player_p1'
    print('Player calls sip:music@192.168.21.5:5070')
    sipInvite(sip, 'sip:music@192.168.21.5:5070')
    local session = sipWaitForCallEstablished(sip, 20000)
    if session == '' then error('Player: the call was not answered') end
    print('Player call established, playing music.wav')
    -- The player reports on the call's session.
    local finished = false
    for _ = 1, 300 do
        if string.match(getEvent(player .. '/' .. session, 100), '^finished ') then finished = true break end
    end
    sipBye(sip, session)
    if not finished then error('Player: music.wav did not finish within 30 seconds') end
    print('Player played music.wav into the call and hung up')
end
