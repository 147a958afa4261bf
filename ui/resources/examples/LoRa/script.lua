-- LoRa (script): node 10 of two LoRa nodes on the virtual LoRa medium
-- (the agent offers it with virtual_media = 1 in its agent.conf).
-- It sends three frames to node 11 (configuration config2), then waits for the
-- answer node 11 sends back once it has received them.
function main()
    local sent = 0
    for i = 1, 3 do
        if send('config_l1', 'LoRa frame ' .. i) then sent = sent + 1 end
        sleep(200)
    end
    print('LoRa node 10 sent ' .. sent .. ' frames to node 11')
    for i = 1, 100 do
        if tonumber(getStats('config_l1', 'Upstream_Packet_Count')) >= 1 then
            print('LoRa node 10 received the answer of node 11')
            return
        end
        sleep(100)
    end
    error('LoRa node 10 received no answer')
end
