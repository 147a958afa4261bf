-- MQTTActuator: a switch that subscribes by MQTT.
-- The configuration holds the virtual interface; the example's own layers (tcp, mqtt and iotActuator)
-- are added to it once the agent offers them.
function main()
    print("MQTTActuator: a switch that subscribes by MQTT")
    print("MQTTActuator waits for the tcp, mqtt and iotActuator layers of its configuration")
end
