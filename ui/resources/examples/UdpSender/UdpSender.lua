-- UdpSender: sends UDP datagrams at a steady rate.
-- The stack sits on the adapter end VQM-agent (192.168.21.10); the datagrams go from port 5000
-- to port 5001 of the host's end of the adapter, 192.168.21.5, one every 200 ms.
-- Watch them with: socat -u UDP4-RECV:5001 -
function main()
    local sent = 0
    for i = 1, 10 do
        if send('UdpSender_u1', 'UdpSender datagram ' .. i .. '\n', '192.168.21.5') then sent = sent + 1 end
        sleep(200)
    end
    print('UdpSender sent ' .. sent .. ' datagrams to 192.168.21.5:5001')
end
