-- LTE-M-CoAP-AWS: a CoAP sensor over LTE-M reported to a cloud hub.
-- The configuration holds the virtual interface; the example's own layers (ltem, udp, coap and aws)
-- are added to it once the agent offers them.
function main()
    print("LTE-M-CoAP-AWS: a CoAP sensor over LTE-M reported to a cloud hub")
    print("LTE-M-CoAP-AWS waits for the ltem, udp, coap and aws layers of its configuration")
end
