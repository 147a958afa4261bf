-- ADS1015CoAP (Client): reads the ADS1015 of the Sensor configuration over CoAP.
-- The stack sits on the virtual Ethernet medium (192.168.21.33); it GETs the sensor's resource
-- coap://192.168.21.32/ads1015 three times, a second apart, and prints each reading, a
-- voltage in V.
local coap = 'Client_c2'
local url = 'coap://192.168.21.32/ads1015'

-- One confirmable GET: the code and payload of its response, or nil within ms milliseconds.
local function get(ms)
    local ok, reply = pcall(coapGetConfirmable, coap, url)
    local token = ok and string.match(reply, '^GetConfirmable (%x+)')
    if not token then return nil end
    for _ = 1, ms / 100 do
        local code, data = string.match(getEvent(coap, 100), '^response ' .. token .. ' (%S+) "(.*)"')
        if code then return code, data end
    end
end

function main()
    local readings = 0
    for _ = 1, 60 do
        local code, data = get(10000)
        -- Before the sensor's first reading the resource says "unknown".
        if code == '2.05' and string.match(data, '^%d+%.%d+') then
            readings = readings + 1
            print('ADS1015CoAP client read ' .. data)
            if readings == 3 then return end
        end
        sleep(1000)
    end
    error('ADS1015CoAP client: ' .. url .. ' gave ' .. readings .. ' readings')
end
