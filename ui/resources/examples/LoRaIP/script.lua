-- LoRaIP (script): IP over a LoRa link.
-- Node 10 carries IPv6 (fd00::a) over its LoRa link with 6LoBTLE header compression and sends
-- three UDP datagrams from port 5000 to port 5001 of fd00::b. Node 11, a plain LoRa node on the
-- same virtual LoRa medium (the agent offers it with virtual_media = 1 in its agent.conf),
-- receives them as LoRa frames, each a compressed IPv6 packet ending in the datagram's text.
function main()
    local sent = 0
    for i = 1, 3 do
        if send('config_u1', 'LoRaIP datagram ' .. i .. '\n', 'fd00::b') then sent = sent + 1 end
        sleep(200)
    end
    print('LoRaIP node 10 sent ' .. sent .. ' datagrams over LoRa to [fd00::b]:5001')
    -- Node 10's IPv6 also sends messages of its own on the link (neighbour discovery, listener
    -- reports) whenever its timers say so: node 11 must have received every frame node 10 put
    -- on the air, the three datagrams among them.
    local datagrams, onAir, received = 0, 0, 0
    for i = 1, 50 do
        datagrams = tonumber(getStats('config_u1', 'Downstream_Packet_Count'))
        onAir = tonumber(getStats('config_l1', 'Downstream_Packet_Count'))
        received = tonumber(getStats('config_l2', 'Upstream_Packet_Count'))
        if datagrams == 3 and onAir >= datagrams and received >= onAir then break end
        sleep(100)
    end
    if datagrams ~= 3 or onAir < datagrams or received < onAir then
        error('LoRaIP node 11 received ' .. received .. ' of the ' .. onAir .. ' frames node 10 sent (' ..
              datagrams .. ' datagrams)')
    end
    print('LoRaIP node 11 received 3 datagrams from node 10')
end
