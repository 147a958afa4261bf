-- MQTTSensor: a temperature sensor that publishes its readings by MQTT.
-- The stack sits on the adapter end VQM-agent (192.168.21.17); its sensor layer takes a reading
-- every two seconds, which its mqtt layer publishes on the topic Temperature to the broker at the
-- host's end, 192.168.21.5:1883. The script ends once three readings went out.
-- Start a broker there first (mosquitto), then watch: mosquitto_sub -h 192.168.21.5 -t Temperature
function main()
    local mqtt = 'MQTTSensor_m1'
    print('MQTTSensor publishes its Temperature readings to 192.168.21.5:1883')
    -- The first reading opens the connection; the readings after it are published.
    local published = 0
    for _ = 1, 600 do
        local event = getEvent(mqtt, 100)
        local status = string.match(event, '^connected (%d+)')
        if status == '0' then
            print('MQTTSensor connected to the broker')
        elseif status then
            error('MQTTSensor: the broker at 192.168.21.5:1883 refused or failed the connection (' .. status .. ')')
        end
        if string.match(event, '^request 0') then
            published = published + 1
            print('MQTTSensor: reading ' .. published .. ' went out')
            if published == 3 then break end
        end
    end
    if published < 3 then error('MQTTSensor: only ' .. published .. ' readings went out within a minute') end
    print('MQTTSensor published 3 readings of Temperature to 192.168.21.5:1883')
end
