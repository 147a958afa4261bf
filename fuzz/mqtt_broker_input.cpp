// Segments of several connections go into the mqtt layer's broker core, with connections coming
// and going and the keep-alive clock moving, without reading outside what arrived. The input is a
// list of records: a control byte and a length byte, then that many bytes (fewer at the end).
// Control: the low two bits pick one of four connections; 0x80 opens it, 0x40 ends it, 0x20
// moves the clock by 10 s and ticks; otherwise the bytes are a segment received on it.
#include "iot/mqttBroker.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vq::mqttBroker broker("fuzz");
    static const int ids[4] = {};
    uint64_t now = 1000;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        const void* connection = &ids[control & 3];
        if (control & 0x80)
            broker.connected(connection);
        else if (control & 0x40)
            broker.disconnected(connection);
        else if (control & 0x20)
            broker.tick(now += 10000);
        else
            broker.received(connection, data + at, length, now);
        at += length;
        broker.takeOutput();
    }
    return 0;
}
