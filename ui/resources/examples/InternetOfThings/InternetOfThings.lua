-- InternetOfThings: a sensor that publishes by MQTT.
-- The configuration holds the virtual interface; the example's own layers (tcp, mqtt and iotSensor)
-- are added to it once the agent offers them.
function main()
    print("InternetOfThings: a sensor that publishes by MQTT")
    print("InternetOfThings waits for the tcp, mqtt and iotSensor layers of its configuration")
end
