-- AWSIoT: a temperature sensor that reports to an AWS IoT hub by MQTT over TLS.
-- Its stack on the adapter end VQM-agent (192.168.21.50) connects to the endpoint of its aws layer with
-- the home folder's example certificates; without that hub it prints "not connected: <reason>".
local mqtt, sensor = 'AWSIoT_m1', 'AWSIoT_s2'

-- What the engine's connection status means.
local refusals = {
    ['1'] = 'the hub refused the protocol version', ['2'] = 'the hub refused the client id',
    ['3'] = 'the hub is unavailable', ['4'] = 'the hub refused the user name or password',
    ['5'] = 'the hub did not authorise the client',
    ['256'] = 'the connection closed before the hub accepted it (TCP or TLS refused)',
    ['257'] = 'the hub did not answer the CONNECT in time'}

-- Prints the sensor's readouts so far (each one the sensor layer publishes).
local function readings()
    while true do
        local value = string.match(getEvent(sensor, 0), '^readout %S+ (%S+)')
        if not value then return end
        print('AWSIoT reading ' .. value)
    end
end

-- The next status or publication the mqtt layer reports within ms milliseconds.
local function next(pattern, ms)
    for _ = 1, ms / 100 do
        readings()
        local found = string.match(getEvent(mqtt, 100), pattern)
        if found then return found end
    end
end

function main()
    local url = get(mqtt, 'Url')
    local host = string.match(url, '^[^:]+')
    print('AWSIoT reports Temperature to ' .. url)
    if not pcall(resolveAddress, host) then
        print('AWSIoT: not connected: ' .. host .. ' does not resolve')
        return
    end
    -- The first readout opens the connection; the ones after it are published.
    local status = next('^connected (%d+)', 30000)
    if status ~= '0' then
        print('AWSIoT: not connected: ' .. (status and (refusals[status] or 'status ' .. status) or 'no answer within 30 s'))
        return
    end
    print('AWSIoT connected to ' .. url)
    for published = 1, 3 do
        if not next('^request (0)', 10000) then
            error('AWSIoT: reading ' .. published .. ' was not published within 10 s')
        end
    end
    readings()
    print('AWSIoT published 3 readings to ' .. url)
end
