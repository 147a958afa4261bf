-- BMP280-LoRa-AWS-I2C (script): a BMP280 on I2C reported over LoRa to a cloud hub.
-- The configuration holds the virtual interface; the example's own layers (i2c, bmp280, lora and aws)
-- are added to it once the agent offers them.
function main()
    print("BMP280-LoRa-AWS-I2C (script): a BMP280 on I2C reported over LoRa to a cloud hub")
    print("BMP280-LoRa-AWS-I2C (script) waits for the i2c, bmp280, lora and aws layers of its configuration")
end
