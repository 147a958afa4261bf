-- CoAPClient: asks a CoAP server for a resource.
-- The configuration holds the virtual interface; the example's own layers (udp and coap)
-- are added to it once the agent offers them.
function main()
    print("CoAPClient: asks a CoAP server for a resource")
    print("CoAPClient waits for the udp and coap layers of its configuration")
end
