-- TcpClient: connects to a TCP server and sends lines.
-- The stack sits on the adapter end VQM-agent (192.168.21.11); it connects to port 7000 of the
-- host's end of the adapter, 192.168.21.5, sends three lines on that connection and closes.
-- Start a server first, e.g.: socat -u TCP4-LISTEN:7000 -
function main()
    local tcp = 'TcpClient_t1'
    tcpConnect(tcp, '192.168.21.5', 7000)
    -- The event names the connection; data addressed to it goes on it. It may come before
    -- tcpConnect returns, so the queue is read (waitForEvent would count only later events).
    local connection
    for _ = 1, 200 do
        local event = getEvent(tcp, 100)
        connection = string.match(event, '^connected (%S+)')
        if connection then break end
    end
    if not connection then
        error('TcpClient: no connection to 192.168.21.5:7000 (start a server there first, e.g. socat -u TCP4-LISTEN:7000 -)')
    end
    print('TcpClient connected: ' .. connection)
    for i = 1, 3 do
        send(tcp .. '/' .. connection, 'TcpClient line ' .. i .. '\n')
        sleep(100)
    end
    sleep(500)
    tcpClose(tcp)
    print('TcpClient sent 3 lines to 192.168.21.5:7000')
end
