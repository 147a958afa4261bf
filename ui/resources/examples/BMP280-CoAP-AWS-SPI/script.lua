-- BMP280-CoAP-AWS-SPI (script): a BMP280 on SPI reported through a CoAP gateway to a cloud hub.
-- The configuration holds the virtual interface; the example's own layers (spi, bmp280, coap and aws)
-- are added to it once the agent offers them.
function main()
    print("BMP280-CoAP-AWS-SPI (script): a BMP280 on SPI reported through a CoAP gateway to a cloud hub")
    print("BMP280-CoAP-AWS-SPI (script) waits for the spi, bmp280, coap and aws layers of its configuration")
end
