-- CoAP-HTTP-Proxy: forwards HTTP requests to a CoAP server.
-- The configuration holds the virtual interface; the example's own layers (tcp, http, udp and coap)
-- are added to it once the agent offers them.
function main()
    print("CoAP-HTTP-Proxy: forwards HTTP requests to a CoAP server")
    print("CoAP-HTTP-Proxy waits for the tcp, http, udp and coap layers of its configuration")
end
