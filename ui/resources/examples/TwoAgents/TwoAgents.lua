-- TwoAgents: two agents that talk to each other.
-- The configuration holds the virtual interface; the example's own layers (udp)
-- are added to it once the agent offers them.
function main()
    print("TwoAgents: two agents that talk to each other")
    print("TwoAgents waits for the udp layers of its configuration")
end
