// Frames of any content reach the router pair from both sides without reading outside them:
// from the primary side's network (marked for the router, checked, TTL lowered, translated by the
// primary router) and from the secondary side's (forwarded into the primary subnet, or translated
// back when they answer a translated port, quote a translated packet in an ICMP error or are a
// later fragment of such a datagram). lwIP is never started, so forwarded packets and ICMP errors
// end where they would be handed to it.
// The first byte: bit 0 the side the frame arrives on, bit 1 address translation on; the rest is
// the frame's IP packet, behind an Ethernet header to the receiving layer's own address.
#include "net/ethernet.h"
#include "net/ip.h"
#include "net/router.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

struct side {
    vq::protocol wire{"phy"};
    vq::ethernet eth{1};
    vq::ip layer{false};
    vq::router pairLayer;
    side(const char* mac, const char* address)
    {
        wire.addProtocol(mac, &eth);
        eth.addProtocol(address, &layer);
        layer.setMask("255.255.255.0");
        layer.addProtocol("router", &pairLayer);
    }
};

struct pair {
    side inner{"02:00:00:00:01:10", "192.0.2.10"};
    side outside{"02:00:00:00:02:10", "198.51.100.10"};
    pair()
    {
        outside.pairLayer.setSecondary(true);
        inner.pairLayer.setPeer(&outside.pairLayer);
        outside.pairLayer.setPeer(&inner.pairLayer);
        // A translation to answer: udp 192.0.2.1:5000 <-> 198.51.100.10:2048.
        inner.pairLayer.addNatPair({"udp", "192.0.2.1", "5000"}, {"udp", "198.51.100.10", "2048"});
        inner.pairLayer.addNatPair({"icmp", "192.0.2.1", "7"}, {"icmp", "198.51.100.10", "2048"});
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static pair* p = new pair();
    if (size < 1) return 0;
    const bool fromOutside = data[0] & 1;
    p->inner.pairLayer.set("NAT", data[0] & 2 ? "1" : "0");
    side& s = fromOutside ? p->outside : p->inner;
    std::vector<uint8_t> frame(14);
    s.eth.stringToAddress(s.eth.getName(), std::span<uint8_t>(frame.data(), 6));   // to the layer's own address
    const uint8_t source[6] = {0x02, 0, 0, 0, 0x09, 0x01};
    std::memcpy(&frame[6], source, 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    frame.insert(frame.end(), data + 1, data + size);
    auto packet = std::make_unique<vq::msg>();
    packet->setData(frame.data(), int(frame.size()));
    s.wire.in(std::move(packet), false);
    return 0;
}
