-- VideoPlayer: answers a video call and plays a clip.
-- The configuration holds the virtual interface; the example's own layers (sip, rtp and player)
-- are added to it once the agent offers them.
function main()
    print("VideoPlayer: answers a video call and plays a clip")
    print("VideoPlayer waits for the sip, rtp and player layers of its configuration")
end
