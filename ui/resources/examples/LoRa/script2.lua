-- LoRa (script2): two LoRa nodes exchanging frames.
-- The configuration holds the virtual interface; the example's own layers (lora)
-- are added to it once the agent offers them.
function main()
    print("LoRa (script2): two LoRa nodes exchanging frames")
    print("LoRa (script2) waits for the lora layers of its configuration")
end
