-- TcpClient: connects to a TCP server and sends lines.
-- The configuration holds the virtual interface; the example's own layers (tcp)
-- are added to it once the agent offers them.
function main()
    print("TcpClient: connects to a TCP server and sends lines")
    print("TcpClient waits for the tcp layers of its configuration")
end
