-- CoAPClient: asks a CoAP server for a resource, once and as an observer.
-- The stack sits on the adapter end VQM-agent (192.168.21.31); it GETs /example_data from the
-- CoAP server at the host's end, 192.168.21.5, then observes /time for three notifications.
-- Serve them with: coap-server -A 192.168.21.5
local coap = 'CoAPClient_c1'
local server = 'coap://192.168.21.5'

-- The responses to one request (its token), up to count of them within ms milliseconds.
local function responses(token, count, ms)
    local got = {}
    for _ = 1, ms / 100 do
        local code, data = string.match(getEvent(coap, 100), '^response ' .. token .. ' (%S+) "(.*)"')
        if code then
            got[#got + 1] = {code = code, data = data}
            if #got == count then break end
        end
    end
    return got
end

-- Sends a request through the layer; its token, or nil while the stack has no address yet.
local function request(send, word, ...)
    local ok, reply = pcall(send, coap, ...)
    return ok and string.match(reply, '^' .. word .. ' (%x+)') or nil
end

function main()
    local url = server .. '/example_data'
    print('CoAPClient asks ' .. url)
    local answer
    for _ = 1, 20 do
        local token = request(coapGetConfirmable, 'GetConfirmable', url)
        if token then
            answer = responses(token, 1, 15000)[1]
            if answer then break end
        else
            sleep(1000)
        end
    end
    if not answer then error('CoAPClient: ' .. url .. ' did not answer') end
    print('CoAPClient got ' .. answer.code .. ' from ' .. url .. ': ' .. answer.data)
    if answer.code ~= '2.05' then error('CoAPClient: ' .. url .. ' answered ' .. answer.code) end

    local clock = server .. '/time'
    local token = request(coapGetConfirmableObserve, 'GetConfirmableObserve', clock)
    if not token then error('CoAPClient: could not observe ' .. clock) end
    local seen = responses(token, 3, 15000)
    coapGetConfirmableCancel(coap, clock, token)
    if #seen < 3 then error('CoAPClient: ' .. clock .. ' notified ' .. #seen .. ' times') end
    for i, r in ipairs(seen) do print('CoAPClient ' .. clock .. ' ' .. i .. ': ' .. r.code .. ' ' .. r.data) end
    print('CoAPClient observed ' .. clock .. ' 3 times, then cancelled')
end
