-- LoRaIP (script): IP over a LoRa link.
-- The configuration holds the virtual interface; the example's own layers (lora, ip and udp)
-- are added to it once the agent offers them.
function main()
    print("LoRaIP (script): IP over a LoRa link")
    print("LoRaIP (script) waits for the lora, ip and udp layers of its configuration")
end
