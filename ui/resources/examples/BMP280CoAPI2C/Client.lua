-- BMP280CoAPI2C (Client): reads the BMP280 of the Sensor configuration over CoAP.
-- The stack sits on the virtual Ethernet medium (192.168.21.35); it GETs the sensor's resource
-- coap://192.168.21.34/bmp280 three times, a second apart, and prints each reading (a
-- temperature in C or a pressure in hPA).
local coap = 'Client_c2'
local url = 'coap://192.168.21.34/bmp280'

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
        -- Before the chip's first measurement the resource says "unknown".
        if code == '2.05' and string.match(data, '^%d+%.%d+') then
            readings = readings + 1
            print('BMP280CoAPI2C client read ' .. data)
            if readings == 3 then return end
        end
        sleep(1000)
    end
    error('BMP280CoAPI2C client: ' .. url .. ' gave ' .. readings .. ' readings')
end
