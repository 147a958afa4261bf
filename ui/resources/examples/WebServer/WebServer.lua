-- WebServer: serves a page over HTTPS.
-- The configuration holds the virtual interface; the example's own layers (tcp, tls and http)
-- are added to it once the agent offers them.
function main()
    print("WebServer: serves a page over HTTPS")
    print("WebServer waits for the tcp, tls and http layers of its configuration")
end
