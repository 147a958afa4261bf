-- mDNS: a multicast DNS responder that answers for the name vqm-example.local.
-- The stack sits on the adapter end VQM-agent (192.168.21.16), its responder on udp port 5353;
-- the script answers queries for 20 seconds.
-- Ask it with: dig -p 5353 @192.168.21.16 vqm-example.local (or avahi-resolve -n vqm-example.local)
function main()
    print('mDNS answers for vqm-example.local at 192.168.21.16')
    sleep(20000)
    print('mDNS answered queries for 20 seconds')
end
