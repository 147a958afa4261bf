-- Phone: a phone with a dialpad.
-- The configuration holds the virtual interface; the example's own layers (sip and rtp)
-- are added to it once the agent offers them.
function main()
    print("Phone: a phone with a dialpad")
    print("Phone waits for the sip and rtp layers of its configuration")
end
