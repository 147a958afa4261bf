-- SimpleCaller: places a call and hangs up.
-- The configuration holds the virtual interface; the example's own layers (sip and rtp)
-- are added to it once the agent offers them.
function main()
    print("SimpleCaller: places a call and hangs up")
    print("SimpleCaller waits for the sip and rtp layers of its configuration")
end
