-- UdpSender: sends UDP datagrams at a steady rate.
-- The configuration holds the virtual interface; the example's own layers (udp)
-- are added to it once the agent offers them.
function main()
    print("UdpSender: sends UDP datagrams at a steady rate")
    print("UdpSender waits for the udp layers of its configuration")
end
