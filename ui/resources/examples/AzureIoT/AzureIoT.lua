-- AzureIoT: a sensor that reports to an Azure-style IoT hub.
-- The configuration holds the virtual interface; the example's own layers (tcp, tls, mqtt and azure)
-- are added to it once the agent offers them.
function main()
    print("AzureIoT: a sensor that reports to an Azure-style IoT hub")
    print("AzureIoT waits for the tcp, tls, mqtt and azure layers of its configuration")
end
