-- NRF52840BLECoAP: an nRF52840 BLE node answering CoAP.
-- The configuration holds the virtual interface; the example's own layers (ble, 6lobtle, udp and coap)
-- are added to it once the agent offers them.
function main()
    print("NRF52840BLECoAP: an nRF52840 BLE node answering CoAP")
    print("NRF52840BLECoAP waits for the ble, 6lobtle, udp and coap layers of its configuration")
end
