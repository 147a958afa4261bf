-- TelnetServer: a line server on a TCP port.
-- The configuration holds the virtual interface; the example's own layers (tcp)
-- are added to it once the agent offers them.
function main()
    print("TelnetServer: a line server on a TCP port")
    print("TelnetServer waits for the tcp layers of its configuration")
end
