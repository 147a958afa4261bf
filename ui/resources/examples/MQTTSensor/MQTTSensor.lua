-- MQTTSensor: a temperature sensor that publishes by MQTT.
-- The configuration holds the virtual interface; the example's own layers (tcp, mqtt and iotSensor)
-- are added to it once the agent offers them.
function main()
    print("MQTTSensor: a temperature sensor that publishes by MQTT")
    print("MQTTSensor waits for the tcp, mqtt and iotSensor layers of its configuration")
end
