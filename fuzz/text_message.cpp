// Text of any content reaches the message reassembly as a stream of segments whose cut points
// the input's first bytes choose, on two connections, and once as a datagram; every message
// handed on must lie inside what was received, with its body inside the message.
#include "applayers/header.h"
#include "core/msg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class checkingLayer : public vq::header {
public:
    checkingLayer() : header("fuzz") {}
    int onMessage(vq::msg& packet) override
    {
        const int length = packet.getLength(-1);
        const char* data = reinterpret_cast<const char*>(packet.getData(-1));
        if (length <= 0 || size_t(length) > maxBuffer || data[length] != 0)
            std::abort();
        const char* body = packet.getBody();
        if (body && (body < data || body + packet.getBodyLength() != data + length))
            std::abort();
        return 1;
    }
};

void feed(vq::header& layer, const uint8_t* bytes, size_t n, const char* port)
{
    vq::msg p;
    p.setData(bytes, int(n));
    p.setL3Source("10.0.0.1");
    p.setL4Source(port);
    p.setL3Destination("10.0.0.2");
    p.setL4Destination("80");
    layer.sendUp(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t step = 1 + data[0] % 64;
    const bool twoConnections = data[1] & 1;
    data += 2;
    size -= 2;
    checkingLayer layer;
    for (size_t at = 0, n = 0; at < size; at += step, ++n)
        feed(layer, data + at, std::min(step, size - at), twoConnections && (n & 1) ? "2" : "1");
    vq::protocol datagrams("udp");
    checkingLayer single;
    datagrams.addProtocol("header", &single);
    feed(single, data, size, "1");
    datagrams.removeProtocol("header");
    return 0;
}
