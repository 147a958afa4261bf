-- ADS1015CoAP (Sensor): an ADS1015 converter on an emulated I2C bus, read over CoAP.
-- The stack sits on the virtual Ethernet medium (192.168.21.32); every 500 ms the script reads
-- the chip's conversion register at 0x48 and serves its voltage (2 mV a step) as /ads1015,
-- until twenty more followed the first request of the Client configuration.
function main()
    local bus, server = 'Sensor_b1', 'Sensor_c1'
    print('ADS1015CoAP sensor serves coap://192.168.21.32/ads1015')
    local asked, after = false, 0
    for _ = 1, 120 do
        -- The conversion register: a 12-bit two's complement value in the upper bits.
        local bytes = i2cRead(bus, 2) or ''
        local high, low = string.byte(bytes, 1, 2)
        local raw = math.floor(((high or 0) * 256 + (low or 0)) / 16)
        if raw >= 2048 then raw = raw - 4096 end
        local reading = string.format('%.3fV', raw * 0.002)
        set(bus, 'Readout', reading)
        print('ADS1015CoAP sensor readout ' .. reading)
        if asked then after = after + 1 end
        if after == 20 then return end
        for _ = 1, 5 do
            if string.match(getEvent(server, 100), '^up ') then asked = true end
        end
    end
    error('ADS1015CoAP sensor: no request within a minute')
end
