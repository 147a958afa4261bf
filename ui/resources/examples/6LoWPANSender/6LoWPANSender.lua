-- 6LoWPANSender: sends UDP over IEEE 802.15.4 and 6LoWPAN.
-- The configuration holds the virtual interface; the example's own layers (802154, 6lowpan and udp)
-- are added to it once the agent offers them.
function main()
    print("6LoWPANSender: sends UDP over IEEE 802.15.4 and 6LoWPAN")
    print("6LoWPANSender waits for the 802154, 6lowpan and udp layers of its configuration")
end
