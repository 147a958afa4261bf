-- BMP280CoAPSPI (Sensor): a BMP280 sensor on SPI read over CoAP.
-- The configuration holds the virtual interface; the example's own layers (spi, bmp280, udp and coap)
-- are added to it once the agent offers them.
function main()
    print("BMP280CoAPSPI (Sensor): a BMP280 sensor on SPI read over CoAP")
    print("BMP280CoAPSPI (Sensor) waits for the spi, bmp280, udp and coap layers of its configuration")
end
