-- mDNS: announces a service by multicast DNS.
-- The configuration holds the virtual interface; the example's own layers (udp and mdns)
-- are added to it once the agent offers them.
function main()
    print("mDNS: announces a service by multicast DNS")
    print("mDNS waits for the udp and mdns layers of its configuration")
end
