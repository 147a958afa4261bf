-- WebServer2: serves generated pages over HTTPS.
-- The configuration holds the virtual interface; the example's own layers (tcp, tls and http)
-- are added to it once the agent offers them.
function main()
    print("WebServer2: serves generated pages over HTTPS")
    print("WebServer2 waits for the tcp, tls and http layers of its configuration")
end
