-- NRF52840BLECoAP: IPv6 over BLE (6LoBTLE) on an nRF52840 dongle. The node (fd00::212a) connects to
-- the BLE node 02:00:00:00:21:2B, a CoAP sensor at fd00::212b (for instance a second agent with a
-- dongle of its own), then GETs and observes its /temperature, printing the answers.
local link, client = 'NRF52840BLECoAP_b1', 'NRF52840BLECoAP_c1'
local url = 'coap://[fd00::212b]/temperature'

-- Waits up to ms milliseconds for an event of the ble layer that begins with word.
local function bleEvent(word, ms)
    for _ = 1, ms / 100 do
        local e = getEvent(link, 100)
        if string.match(e, '^' .. word .. ' ') then return e end
    end
end

-- The responses to one request (its token), up to count of them within ms milliseconds.
local function responses(token, count, ms)
    local got = {}
    for _ = 1, ms / 100 do
        local code, data = string.match(getEvent(client, 100), '^response ' .. token .. ' (%S+) "(.*)"')
        if code then
            got[#got + 1] = {code = code, data = data}
            if #got == count then break end
        end
    end
    return got
end

-- Sends a request through the coap layer; its token, or nil while the stack is not up.
local function request(send, word, ...)
    local ok, reply = pcall(send, client, ...)
    return ok and string.match(reply, '^' .. word .. ' (%x+)') or nil
end

function main()
    local ready
    for _ = 1, 10 do
        pcall(bleConnect, link, '02:00:00:00:21:2B')
        ready = bleEvent('data_ready', 5000)
        if ready then break end
    end
    if not ready then
        error('NRF52840BLECoAP: no L2CAP channel to 02:00:00:00:21:2B (it needs an nRF52840 dongle, NRF52840+BLE+1, and a BLE' ..
              ' CoAP node at that address; radio_sim nrf52840 --pair plays both dongles)')
    end
    print('NRF52840BLECoAP: BLE connection and L2CAP channel to 02:00:00:00:21:2B are up')

    print('NRF52840BLECoAP asks ' .. url)
    local answer
    for _ = 1, 20 do
        local token = request(coapGetConfirmable, 'GetConfirmable', url)
        if token then answer = responses(token, 1, 5000)[1] end
        if answer then break end
        sleep(1000)
    end
    if not answer then error('NRF52840BLECoAP: ' .. url .. ' did not answer') end
    print('NRF52840BLECoAP got ' .. answer.code .. ': ' .. answer.data)
    if answer.code ~= '2.05' then error('NRF52840BLECoAP: ' .. url .. ' answered ' .. answer.code) end

    local token = request(coapGetConfirmableObserve, 'GetConfirmableObserve', url)
    if not token then error('NRF52840BLECoAP: could not observe ' .. url) end
    local seen = responses(token, 3, 20000)
    coapGetConfirmableCancel(client, url, token)
    if #seen < 3 then error('NRF52840BLECoAP: ' .. url .. ' notified ' .. #seen .. ' times') end
    for i, r in ipairs(seen) do print('NRF52840BLECoAP notification ' .. i .. ': ' .. r.code .. ' ' .. r.data) end
    print('NRF52840BLECoAP read the sensor over BLE and observed it 3 times')
end
