-- SNMPAgent: an SNMP agent that answers a manager with its system values.
-- The stack sits on the adapter end VQM-agent (192.168.21.17), its agent on udp port 161; the
-- script sends a cold-start trap to 192.168.21.5, then answers managers for 20 seconds.
-- Ask it with: snmpget -v2c -c public 192.168.21.17 sysName.0 sysContact.0 sysLocation.0 sysDescr.0
function main()
    local agent = 'SNMPAgent_n1'
    print('SNMPAgent answers at 192.168.21.17 as vqm-agent (community public)')
    snmpSendGenericTrap(agent, 0)
    print('SNMPAgent sent a cold-start trap to 192.168.21.5')
    sleep(20000)
    print('SNMPAgent answered managers for 20 seconds')
end
