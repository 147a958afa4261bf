-- ADS1015CoAP (Sensor): an ADS1015 converter read over CoAP.
-- The configuration holds the virtual interface; the example's own layers (i2c, ads1015, udp and coap)
-- are added to it once the agent offers them.
function main()
    print("ADS1015CoAP (Sensor): an ADS1015 converter read over CoAP")
    print("ADS1015CoAP (Sensor) waits for the i2c, ads1015, udp and coap layers of its configuration")
end
