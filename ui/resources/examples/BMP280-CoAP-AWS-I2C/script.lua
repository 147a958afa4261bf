-- BMP280-CoAP-AWS-I2C (script): a BMP280 on I2C reported through a CoAP gateway to a cloud hub.
-- The configuration holds the virtual interface; the example's own layers (i2c, bmp280, coap and aws)
-- are added to it once the agent offers them.
function main()
    print("BMP280-CoAP-AWS-I2C (script): a BMP280 on I2C reported through a CoAP gateway to a cloud hub")
    print("BMP280-CoAP-AWS-I2C (script) waits for the i2c, bmp280, coap and aws layers of its configuration")
end
