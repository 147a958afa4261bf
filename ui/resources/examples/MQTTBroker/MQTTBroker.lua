-- MQTTBroker: an MQTT broker for the clients of the host.
-- The stack sits on the adapter end VQM-agent (192.168.21.16); its mqtt layer serves MQTT on port
-- 1883. The script reads what clients send as the tcp layer reports it and ends once a client has
-- subscribed and another has published.
-- Try: mosquitto_sub -h 192.168.21.16 -t 'vq/#', then mosquitto_pub -h 192.168.21.16 -t vq/hello -m hi
local function fromHex(hex)
    return (string.gsub(hex, '%x%x', function(byte) return string.char(tonumber(byte, 16)) end))
end

-- A text with its two-byte length in front, from position at; the text and the position after it.
local function lengthText(bytes, at)
    local length = string.byte(bytes, at) * 256 + string.byte(bytes, at + 1)
    return string.sub(bytes, at + 2, at + 1 + length), at + 2 + length
end

-- The MQTT control packets of a segment: a list of {kind, flags, body}.
local function packets(bytes)
    local list, at = {}, 1
    while at + 1 <= #bytes do
        local first = string.byte(bytes, at)
        local length, scale, i = 0, 1, at + 1
        repeat
            local b = string.byte(bytes, i)
            if not b then return list end
            length = length + (b % 128) * scale
            scale = scale * 128
            i = i + 1
        until b < 128
        list[#list + 1] = {kind = math.floor(first / 16), flags = first % 16, body = string.sub(bytes, i, i + length - 1)}
        at = i + length
    end
    return list
end

function main()
    local tcp = 'MQTTBroker_t1'
    print('MQTTBroker serves MQTT on 192.168.21.16:1883')
    local clients, subscriptions, publication = 0, 0, nil
    for _ = 1, 600 do
        local event = getEvent(tcp, 100)
        local data = string.match(event, '^data (%x+)')
        for _, p in ipairs(data and packets(fromHex(data)) or {}) do
            if p.kind == 1 then
                -- CONNECT: protocol name, level, flags and keep-alive, then the client identifier.
                local _, at = lengthText(p.body, 1)
                local id = lengthText(p.body, at + 4)
                clients = clients + 1
                print('MQTTBroker: client "' .. id .. '" connected')
            elseif p.kind == 8 then
                local topic = lengthText(p.body, 3)
                subscriptions = subscriptions + 1
                print('MQTTBroker: a client subscribed to ' .. topic)
            elseif p.kind == 3 and subscriptions > 0 then
                local topic, at = lengthText(p.body, 1)
                if math.floor(p.flags / 2) % 4 > 0 then at = at + 2 end   -- the packet identifier
                publication = topic .. ' = ' .. string.sub(p.body, at)
                print('MQTTBroker: a client published ' .. publication)
            end
        end
        if publication then break end
    end
    if not publication then error('MQTTBroker: no client subscribed and published within a minute') end
    -- The broker hands publications to their subscribers on its next tick.
    sleep(1000)
    print('MQTTBroker served ' .. clients .. ' clients, ' .. subscriptions .. ' subscription and relayed ' .. publication)
end
