-- AWSIoT: a sensor that reports to a cloud IoT hub.
-- The configuration holds the virtual interface; the example's own layers (tcp, tls, mqtt and aws)
-- are added to it once the agent offers them.
function main()
    print("AWSIoT: a sensor that reports to a cloud IoT hub")
    print("AWSIoT waits for the tcp, tls, mqtt and aws layers of its configuration")
end
