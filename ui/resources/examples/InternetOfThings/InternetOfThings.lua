-- InternetOfThings: a sensor that publishes its readouts to an MQTT broker.
-- The stack sits on the adapter end VQM-agent (192.168.21.41) and connects to the broker at the
-- host's end, 192.168.21.5:1883; each readout goes out on the topic of its name. The script ends
-- after four readouts. Watch with: mosquitto_sub -h 192.168.21.5 -t '#' -v
local mqtt, sensor = 'InternetOfThings_m1', 'InternetOfThings_s1'

-- Prints a readout that came in; whether there was one.
local function readout(ms)
    local name, value = string.match(getEvent(sensor, ms), '^readout (%S+) (%S+)')
    if name then print('InternetOfThings readout ' .. name .. ' ' .. value) end
    return name ~= nil
end

function main()
    print('InternetOfThings publishes to 192.168.21.5:1883')
    local connected
    for _ = 1, 300 do
        connected = string.match(getEvent(mqtt, 100), '^connected (%d+)')
        if connected then break end
    end
    if connected ~= '0' then
        error('InternetOfThings: not connected to the broker at 192.168.21.5:1883 (' .. (connected or 'no answer within 30 s') ..
              '; start one there first, e.g. mosquitto)')
    end
    print('InternetOfThings connected to the broker')
    -- Readouts made while the layer was still connecting were not published (the layer drops
    -- what it cannot send): they are passed over, so every readout printed reaches the broker.
    while string.match(getEvent(sensor, 10), '^readout ') do end
    local count = 0
    for _ = 1, 600 do
        if readout(100) then count = count + 1 end
        if count == 4 then
            while readout(50) do end
            -- The last publication leaves before the stack is taken down.
            sleep(500)
            return
        end
    end
    error('InternetOfThings: ' .. count .. ' readouts within a minute')
end
