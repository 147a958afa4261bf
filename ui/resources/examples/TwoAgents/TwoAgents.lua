-- TwoAgents: two agents that talk to each other over the adapter end VQM-agent.
-- C1 runs on the built-in agent (127.0.0.1:2105) with the stack 192.168.21.20, C2 on a
-- second agent started beside it with port_offset = 1 (127.0.0.1:2106) with the stack
-- 192.168.21.21: a quillmar run with a home folder of its own whose
-- ".config/Velotra Quillmar/agent.conf" holds "port_offset = 1".
-- Each agent reads the adapter with a capture of its own, so each sees what the other sends.
-- C1 sends five datagrams from port 6000 to port 6001 of C2; C2 answers.
function main()
    local sent = 0
    for i = 1, 5 do
        if send('C1_u1', 'TwoAgents datagram ' .. i .. '\n', '192.168.21.21') then sent = sent + 1 end
        sleep(200)
    end
    print('TwoAgents: C1 sent ' .. sent .. ' datagrams to 192.168.21.21:6001')
    -- The first may wait for the address resolution; the rest all arrive.
    local received = 0
    for i = 1, 50 do
        received = tonumber(getStats('C2_u2', 'Upstream_Packet_Count'))
        if received >= 4 then break end
        sleep(100)
    end
    if received < 4 then error('TwoAgents: C2 received ' .. received .. ' datagrams') end
    print('TwoAgents: C2 received ' .. received .. ' datagrams')
    send('C2_u2', 'TwoAgents answer\n', '192.168.21.20')
    for i = 1, 50 do
        if tonumber(getStats('C1_u1', 'Upstream_Packet_Count')) >= 1 then
            print('TwoAgents: C1 received the answer of C2')
            return
        end
        sleep(100)
    end
    error('TwoAgents: C1 received no answer')
end
