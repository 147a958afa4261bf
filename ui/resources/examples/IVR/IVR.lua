-- IVR: an answering service: callers hear a menu and leave a message.
-- The configuration holds the virtual interface; the example's own layers (sip, rtp and player)
-- are added to it once the agent offers them.
function main()
    print("IVR: an answering service: callers hear a menu and leave a message")
    print("IVR waits for the sip, rtp and player layers of its configuration")
end
