-- BMP280-LoRa-AWS-SPI: a BMP280 on an emulated SPI bus whose readings LoRa node 10 sends to the gateway's node 11
-- on the virtual LoRa medium; the gateway reports them to an AWS IoT hub by MQTT over TLS from the loopback
-- adapter VQM (192.168.21.55); without the hub it prints "not connected: <reason>".
local name = 'BMP280-LoRa-AWS-SPI'
local chip, node, gateway, mqtt, aws = 'sensor_s1', 'sensor_l1', 'gateway_l2', 'gateway_m3', 'gateway_a3'

-- The chip's next readout sent over LoRa from node 10 to the gateway's node 11: what the
-- gateway received (a temperature in C or a pressure in hPA), nil when nothing came within 30 s.
local function reading()
    for _ = 1, 10 do
        local value
        for _ = 1, 20 do
            value = string.match(getEvent(chip, 100), '^readout %S+ (%S+)')
            if value then break end
        end
        if value then
            send(node, value)
            for _ = 1, 20 do
                local hex = string.match(getEvent(gateway, 100), '^data (%x+)')
                if hex then
                    local text = string.gsub(hex, '%x%x', function(byte) return string.char(tonumber(byte, 16)) end)
                    print(name .. ' reading ' .. text)
                    return text
                end
            end
        end
    end
end

-- What the engine's connection status means.
local refusals = {
    ['1'] = 'the hub refused the protocol version', ['2'] = 'the hub refused the client id',
    ['3'] = 'the hub is unavailable', ['4'] = 'the hub refused the user name or password',
    ['5'] = 'the hub did not authorise the client',
    ['256'] = 'the connection closed before the hub accepted it (TCP or TLS refused)',
    ['257'] = 'the hub did not answer the CONNECT in time'}

-- The first event of the mqtt layer that matches pattern within ms milliseconds.
local function mqttEvent(pattern, ms)
    for _ = 1, ms / 100 do
        local found = string.match(getEvent(mqtt, 100), pattern)
        if found then return found end
    end
end

function main()
    local hub = get(mqtt, 'Url')
    local host = string.match(hub, '^[^:]+')
    print(name .. ' reports the readings of its BMP280 to ' .. hub)
    local first = reading()
    if not first then error(name .. ': the gateway got no reading from the sensor within 30 s') end
    if not pcall(resolveAddress, host) then
        print(name .. ': not connected: ' .. host .. ' does not resolve')
        return
    end
    -- The first reading sent to the aws layer opens the connection.
    send(aws, first)
    local status = mqttEvent('^connected (%d+)', 30000)
    if status ~= '0' then
        print(name .. ': not connected: ' .. (status and (refusals[status] or 'status ' .. status) or 'no answer within 30 s'))
        return
    end
    print(name .. ' connected to ' .. hub)
    for published = 1, 3 do
        local value = reading()
        if not value then error(name .. ': the gateway got no reading from the sensor within 30 s') end
        send(aws, value)
        if not mqttEvent('^request (0)', 10000) then
            error(name .. ': reading ' .. published .. ' was not published within 10 s')
        end
    end
    print(name .. ' published 3 readings to ' .. hub)
end
