-- TelnetServer: a line server on a TCP port.
-- The stack sits on the adapter end VQM-agent (192.168.21.15) and listens on port 23; the script
-- greets the first client, answers every line it types and ends when the client types "quit".
-- Connect with: telnet 192.168.21.15 (or socat - TCP4:192.168.21.15:23)
local function fromHex(hex)
    return (string.gsub(hex, '%x%x', function(byte) return string.char(tonumber(byte, 16)) end))
end

function main()
    local tcp = 'TelnetServer_t1'
    print('TelnetServer listens on 192.168.21.15:23')
    -- The connection may be made before this line runs: the queue of events is read.
    local connection
    for _ = 1, 600 do
        connection = string.match(getEvent(tcp, 100), '^connected (%S+)')
        if connection then break end
    end
    if not connection then error('TelnetServer: no client within a minute') end
    print('TelnetServer: a client connected: ' .. connection)
    local client = tcp .. '/' .. connection
    send(client, 'Velotra Quillmar TelnetServer: type a line, "quit" ends\r\n')

    local pending, answered = '', 0
    for _ = 1, 600 do
        local data = string.match(getEvent(tcp, 100), '^data (%x+)')
        if data then
            pending = pending .. fromHex(data)
            for line in string.gmatch(pending, '([^\n]*)\n') do
                line = string.gsub(line, '\r$', '')
                if line == 'quit' then
                    send(client, 'bye\r\n')
                    sleep(500)
                    tcpClose(tcp)
                    print('TelnetServer answered ' .. answered .. ' lines')
                    return
                end
                answered = answered + 1
                send(client, 'you said: ' .. line .. '\r\n')
            end
            pending = string.match(pending, '[^\n]*$')
        end
    end
    error('TelnetServer: the client did not type "quit" within a minute')
end
