-- CoAPSensor: a sensor that answers CoAP requests.
-- The configuration holds the virtual interface; the example's own layers (udp, coap and iotSensor)
-- are added to it once the agent offers them.
function main()
    print("CoAPSensor: a sensor that answers CoAP requests")
    print("CoAPSensor waits for the udp, coap and iotSensor layers of its configuration")
end
