-- LoRa (script2): node 11 of two LoRa nodes on the virtual LoRa medium
-- (the agent offers it with virtual_media = 1 in its agent.conf).
-- It waits for the three frames of node 10 (configuration config), then answers.
function main()
    for i = 1, 100 do
        if tonumber(getStats('config2_l2', 'Upstream_Packet_Count')) >= 3 then
            print('LoRa node 11 received 3 frames from node 10')
            send('config2_l2', 'LoRa answer')
            return
        end
        sleep(100)
    end
    error('LoRa node 11 received ' .. getStats('config2_l2', 'Upstream_Packet_Count') .. ' frames')
end
