-- Player: plays music into a call.
-- The configuration holds the virtual interface; the example's own layers (sip, rtp and player)
-- are added to it once the agent offers them.
function main()
    print("Player: plays music into a call")
    print("Player waits for the sip, rtp and player layers of its configuration")
end
