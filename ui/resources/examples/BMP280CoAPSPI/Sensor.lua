-- BMP280CoAPSPI (Sensor): a BMP280 chip on an emulated SPI bus, its readings served over CoAP.
-- The stack sits on the virtual Ethernet medium (192.168.21.36); the chip on SPI mode 0 measures
-- temperature and pressure in turn every 500 ms into the resource /bmp280, printed here until
-- sixty more followed the first request of the Client configuration.
function main()
    local chip, server = 'Sensor_s1', 'Sensor_c1'
    print('BMP280CoAPSPI sensor serves coap://192.168.21.36/bmp280')
    local asked, after = false, 0
    for _ = 1, 900 do
        if string.match(getEvent(server, 50), '^up ') then asked = true end
        local value = string.match(getEvent(chip, 50), '^readout %S+ (%S+)')
        if value then
            print('BMP280CoAPSPI sensor readout ' .. value)
            if asked then after = after + 1 end
            if after == 60 then return end
        end
    end
    error('BMP280CoAPSPI sensor: no request within a minute and a half')
end
