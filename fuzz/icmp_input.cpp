// Received ICMP and ICMPv6 messages (and datagrams handed over for "port unreachable") of
// any content and length go through the icmp and icmp6 layers without reading out of bounds.
// The first byte chooses the layer and, for redirected datagrams, the read offset.
#include "net/ethernet.h"
#include "net/icmp.h"
#include "net/ip.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

// Answers are dropped instead of going to lwIP.
class quietIp : public vq::ip {
public:
    explicit quietIp(bool ipv6) : ip(ipv6) {}
    int sendDown(std::unique_ptr<vq::msg>) override { return 1; }
};

struct stack {
    vq::protocol wire{"phy"};
    vq::ethernet eth{1};
    quietIp v4{false}, v6{true};
    vq::icmp layer4;
    vq::icmp6 layer6;
    stack()
    {
        wire.addProtocol("02:00:00:00:00:10", &eth);
        eth.addProtocol("192.168.21.10", &v4);
        eth.addProtocol("fe80::10", &v6);
        v4.addProtocol("icmp", &layer4);
        v6.addProtocol("icmp6", &layer6);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static stack* s = new stack();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    vq::msg packet;
    packet.setData(data + 1, int(size - 1));
    packet.setL3Source(mode & 1 ? "fe80::1" : "192.168.21.1");
    packet.setL3Destination(mode & 1 ? "fe80::10" : "192.168.21.10");
    switch (mode % 3) {
    case 0:
        packet.setProtocol("icmp");
        s->layer4.sendUp(packet);
        break;
    case 1:
        packet.setProtocol("icmp6");
        s->layer6.sendUp(packet);
        break;
    default:
        packet.setProtocol("udp");
        packet.setReadOffset(int(mode >> 2) % (int(size - 1) + 1));
        s->layer4.sendUp(packet);
        break;
    }
    if (vq::pingTables::pendingCount() > 1000) vq::pingTables::clear();
    return 0;
}
