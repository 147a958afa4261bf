-- CC2531CoAP (Script): a CC2531 radio node answering CoAP.
-- The configuration holds the virtual interface; the example's own layers (802154, 6lowpan, udp and coap)
-- are added to it once the agent offers them.
function main()
    print("CC2531CoAP (Script): a CC2531 radio node answering CoAP")
    print("CC2531CoAP (Script) waits for the 802154, 6lowpan, udp and coap layers of its configuration")
end
