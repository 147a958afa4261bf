-- SNMPAgent: an SNMP agent with a few values.
-- The configuration holds the virtual interface; the example's own layers (udp and snmp)
-- are added to it once the agent offers them.
function main()
    print("SNMPAgent: an SNMP agent with a few values")
    print("SNMPAgent waits for the udp and snmp layers of its configuration")
end
