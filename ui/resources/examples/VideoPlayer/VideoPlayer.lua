-- VideoPlayer: answers a video call and plays a clip.
-- The stack sits on the adapter end VQM-agent (192.168.21.23) and answers calls to port 5060 by
-- itself; once the call's media stands it plays resources/video.mov into it, the pictures as H.264
-- on the call's video stream, then hangs up. Call it with a video phone at sip:192.168.21.23.
function main()
    local sip, player = 'VideoPlayer_s1', 'VideoPlayer_p1'
    print('VideoPlayer answers video calls at sip:192.168.21.23:5060')
    local session
    for _ = 1, 600 do
        session = string.match(getEvent(sip, 100), '^invite_ack (%x+)')
        if session then break end
    end
    if not session then error('VideoPlayer: no call came within a minute') end
    print('VideoPlayer answered a call, playing video.mov')
    -- The player reports on the call's session.
    local finished = false
    for _ = 1, 300 do
        if string.match(getEvent(player .. '/' .. session, 100), '^finished ') then finished = true break end
    end
    sipBye(sip, session)
    if not finished then error('VideoPlayer: video.mov did not finish within 30 seconds') end
    print('VideoPlayer played video.mov into the call and hung up')
end
