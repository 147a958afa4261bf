-- MQTTBroker: an MQTT broker.
-- The configuration holds the virtual interface; the example's own layers (tcp and mqtt)
-- are added to it once the agent offers them.
function main()
    print("MQTTBroker: an MQTT broker")
    print("MQTTBroker waits for the tcp and mqtt layers of its configuration")
end
