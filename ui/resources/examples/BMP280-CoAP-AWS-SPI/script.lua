-- BMP280-CoAP-AWS-SPI: a BMP280 on an emulated SPI bus whose readings a gateway takes over CoAP and reports to an
-- AWS IoT hub by MQTT over TLS. The sensor serves coap://192.168.22.34/bmp280 on the virtual Ethernet medium; the
-- gateway publishes from the adapter end VQM-agent (192.168.21.53); without the hub: "not connected: <reason>".
local name = 'BMP280-CoAP-AWS-SPI'
local coap, mqtt, aws = 'gateway_c2', 'gateway_m3', 'gateway_a3'
local url = 'coap://192.168.22.34/bmp280'

-- The sensor's next reading over CoAP (a temperature in C or a pressure in hPA), nil when none
-- came within 30 s; before the chip's first measurement the resource says "unknown".
local function reading()
    for _ = 1, 30 do
        local ok, reply = pcall(coapGetConfirmable, coap, url)
        local token = ok and string.match(reply, '^GetConfirmable (%x+)')
        -- The layer's other events come first; a second without any ends the wait.
        local quiet = 0
        while token and quiet < 10 do
            local event = getEvent(coap, 100)
            if event == '' then quiet = quiet + 1 end
            local code, data = string.match(event, '^response ' .. token .. ' (%S+) "(.*)"')
            if code == '2.05' and string.match(data, '^%d+%.%d+') then
                print(name .. ' reading ' .. data)
                return data
            end
            if code then break end
        end
        sleep(1000)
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
