-- CoAPSensor: a sensor whose readouts a CoAP client reads and observes.
-- The stack sits on the adapter end VQM-agent (192.168.21.30), port 5683; it serves a temperature
-- and a light level as /temperature and /light, printing each readout until a client has asked
-- and four more went out. Ask with: coap-client -s 20 coap://192.168.21.30/temperature
function main()
    local sensor, server = 'CoAPSensor_s1', 'CoAPSensor_c1'
    print('CoAPSensor serves coap://192.168.21.30/temperature and /light')
    local requests, after = 0, 0
    for _ = 1, 600 do
        local up = string.match(getEvent(server, 50), '^up (%d+)')
        if up then requests = requests + 1 end
        local name, value = string.match(getEvent(sensor, 50), '^readout (%S+) (%S+)')
        if name then
            print('CoAPSensor readout ' .. name .. ' ' .. value)
            if requests > 0 then after = after + 1 end
            if after == 4 then
                -- The readouts still queued went out too.
                for _ = 1, 20 do
                    local more, moreValue = string.match(getEvent(sensor, 50), '^readout (%S+) (%S+)')
                    if not more then break end
                    print('CoAPSensor readout ' .. more .. ' ' .. moreValue)
                end
                print('CoAPSensor answered a client; ' .. after .. ' readouts published since')
                return
            end
        end
    end
    error('CoAPSensor: no client asked within a minute')
end
