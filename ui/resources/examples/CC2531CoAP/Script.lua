-- CC2531CoAP: two CC2531 radio nodes, one per agent, IPv6 over 802.15.4 and 6LoWPAN between them.
-- Application (127.0.0.1:2105, fd00::ff:fe00:2129) GETs and then observes /temperature of the
-- Sensor node (127.0.0.1:2106, fd00::ff:fe00:2128), printing the sensor's readouts and the answers.
local client, sensor = 'Application_c2', 'Sensor_s1'
local url = 'coap://[fd00::ff:fe00:2128]/temperature'

-- Prints the readouts the sensor made since the last call, waiting up to ms for each (none:
-- only those already here).
local function readouts(ms)
    for _ = 1, 20 do
        local name, value = string.match(ms and getEvent(sensor, ms) or getEvent(sensor), '^readout (%S+) (%S+)')
        if not name then return end
        print('CC2531CoAP sensor readout ' .. name .. ' ' .. value)
    end
end

-- The responses to one request (its token), up to count of them within ms milliseconds.
local function responses(token, count, ms)
    local got = {}
    for _ = 1, ms / 100 do
        readouts()
        local code, data = string.match(getEvent(client, 100), '^response ' .. token .. ' (%S+) "(.*)"')
        if code then
            got[#got + 1] = {code = code, data = data}
            if #got == count then break end
        end
    end
    return got
end

-- Sends a request through the client's coap layer; its token, or nil while the stack is not up.
local function request(send, word, ...)
    local ok, reply = pcall(send, client, ...)
    return ok and string.match(reply, '^' .. word .. ' (%x+)') or nil
end

function main()
    print('CC2531CoAP application asks ' .. url)
    local answer
    for _ = 1, 20 do
        local token = request(coapGetConfirmable, 'GetConfirmable', url)
        if token then answer = responses(token, 1, 5000)[1] end
        if answer then break end
        readouts()
        sleep(1000)
    end
    if not answer then error('CC2531CoAP: ' .. url .. ' did not answer') end
    print('CC2531CoAP application got ' .. answer.code .. ': ' .. answer.data)
    if answer.code ~= '2.05' then error('CC2531CoAP: ' .. url .. ' answered ' .. answer.code) end

    local token = request(coapGetConfirmableObserve, 'GetConfirmableObserve', url)
    if not token then error('CC2531CoAP: could not observe ' .. url) end
    local seen = responses(token, 3, 20000)
    coapGetConfirmableCancel(client, url, token)
    -- The sensor's agent reports its last readout on its own connection, which may come after
    -- the notification that carried it.
    readouts(2000)
    if #seen < 3 then error('CC2531CoAP: ' .. url .. ' notified ' .. #seen .. ' times') end
    for i, r in ipairs(seen) do print('CC2531CoAP application notification ' .. i .. ': ' .. r.code .. ' ' .. r.data) end
    print('CC2531CoAP application read the sensor over 6LoWPAN and observed it 3 times')
end
