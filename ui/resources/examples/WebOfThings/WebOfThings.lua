-- WebOfThings: a sensor that answers over HTTP.
-- The configuration holds the virtual interface; the example's own layers (tcp, http and iotSensor)
-- are added to it once the agent offers them.
function main()
    print("WebOfThings: a sensor that answers over HTTP")
    print("WebOfThings waits for the tcp, http and iotSensor layers of its configuration")
end
