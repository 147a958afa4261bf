// Byte streams from a peer go up through a sip layer on stand-in transports: the first byte
// chooses a udp stack (each cut a datagram) or a tcp stack (the cuts are segments of one
// connection) and where the cuts fall; the header base reassembles, the layer's receive path
// hands every whole message to its endpoint, whose threads dispatch and answer it down the
// layer graph. Message mode is switched on for some inputs, so held messages are passed too.
#include "core/msg.h"
#include "core/protocol.h"
#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/sip.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

class standIn : public vq::protocol {
public:
    explicit standIn(const std::string& typeKey) : protocol(typeKey) {}
    int sendDown(std::unique_ptr<vq::msg>) override { return 1; }
};

struct stack {
    explicit stack(const std::string& kind) : address("ip"), transport(kind)
    {
        address.setInstanceName("192.0.2.10");
        address.addProtocol(kind + "/5060", &transport);
        transport.addProtocol("sip", &layer);
        layer.init();
    }
    standIn address;
    standIn transport;
    vq::sip layer;
};

void feed(vq::sip& layer, const uint8_t* data, size_t size)
{
    vq::msg p;
    p.setData(data, int(size));
    p.setL3Source("192.0.2.20");
    p.setL4Source("5070");
    p.setL3Destination("192.0.2.10");
    p.setL4Destination("5060");
    layer.sendUp(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static stack* udp = new stack("udp");
    static stack* tcp = new stack("tcp");
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    stack& s = (control & 1) ? *tcp : *udp;
    const bool held = (control & 2) != 0;
    s.layer.setMessageMode(held);
    // Cut points every (control >> 2) + 1 bytes * 16.
    const size_t step = size_t((control >> 2) + 1) * 16;
    for (size_t at = 0; at < size; at += step)
        feed(s.layer, data + at, std::min(step, size - at));
    if (held) {
        auto ep = s.layer.getEndpoint();
        for (uint32_t h : ep->GetHeldMessages()) {
            ep->GetHeldText(h);
            ep->PassMessage(h);
            ep->SendHeldMessage(h);
        }
        s.layer.setMessageMode(false);
    }
    return 0;
}
