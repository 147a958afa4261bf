-- MQTTActuator: a switch that follows an MQTT topic.
-- The stack sits on the adapter end VQM-agent (192.168.21.18); its mqtt layer subscribes to the
-- topic switch at the broker at the host's end, 192.168.21.5:1883, and every message there sets
-- the switch of its actuator layer. The script ends once a message has set the switch.
-- Start a broker there first (mosquitto), then: mosquitto_pub -h 192.168.21.5 -t switch -m off
function main()
    local mqtt, actuator = 'MQTTActuator_m1', 'MQTTActuator_a1'
    print('MQTTActuator: the switch follows the topic switch at 192.168.21.5:1883')
    local value
    for _ = 1, 600 do
        local event = getEvent(mqtt, 100)
        local status = string.match(event, '^connected (%d+)')
        if status == '0' then
            print('MQTTActuator connected to the broker')
        elseif status then
            error('MQTTActuator: the broker at 192.168.21.5:1883 refused or failed the connection (' .. status .. ')')
        end
        if string.match(event, '^request 0') then print('MQTTActuator subscribed to switch') end
        value = string.match(event, '^data (.-) 1%s*$')
        if value then break end
    end
    if not value then error('MQTTActuator: no message on switch within a minute') end
    -- The actuator layer lists its entries with the values they hold now.
    local list = get(actuator, 'List')
    if not string.find(list, 'switch:' .. value, 1, true) then
        error('MQTTActuator: the message "' .. value .. '" did not set the switch (' .. list .. ')')
    end
    print('MQTTActuator: the switch is now ' .. value)
end
