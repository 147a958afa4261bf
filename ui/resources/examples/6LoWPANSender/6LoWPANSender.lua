-- 6LoWPANSender: sends UDP over IEEE 802.15.4 and 6LoWPAN.
-- The stack fd00::210c (802.15.4 short address 0x210C, PAN 0x0023) sits on the loopback adapter
-- VQM, whose Ethernet frames carry the 802.15.4 frames (EtherType 0x809A). It sends ten UDP
-- datagrams from port 5000 to port 5001 of the all-nodes address ff02::1, one every 200 ms, as
-- 802.15.4 broadcasts with compressed IPv6 and UDP headers.
-- Watch them on the host's end with: tcpdump -i <host end> -X ether proto 0x809a
function main()
    local sent = 0
    for i = 1, 10 do
        if send('6LoWPANSender_u1', '6LoWPANSender datagram ' .. i .. '\n', 'ff02::1') then sent = sent + 1 end
        sleep(200)
    end
    print('6LoWPANSender sent ' .. sent .. ' datagrams to [ff02::1]:5001')
end
