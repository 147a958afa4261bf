-- BMP280CoAPI2C (Sensor): a BMP280 sensor on I2C read over CoAP.
-- The configuration holds the virtual interface; the example's own layers (i2c, bmp280, udp and coap)
-- are added to it once the agent offers them.
function main()
    print("BMP280CoAPI2C (Sensor): a BMP280 sensor on I2C read over CoAP")
    print("BMP280CoAPI2C (Sensor) waits for the i2c, bmp280, udp and coap layers of its configuration")
end
