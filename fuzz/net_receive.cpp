// Received frames of any content go up through the ethernet layer (header, EtherType, address
// range) to the ip layers' demultiplexing and address filters, and UDP datagrams of any content
// through the udp layers' port lookup and header handling. lwIP is never started: the ip layers
// are not initialised, so nothing is handed to its thread.
// The first byte chooses the path: even, the rest is an Ethernet frame from the wire; odd, the
// rest is a datagram handed up by the layer below the udp layers.
#include "net/ethernet.h"
#include "net/ip.h"
#include "net/udp.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// Takes every packet offered to it under its own name.
class sink : public vq::protocol {
public:
    explicit sink(const std::string& type) : protocol(type) {}
    int getIndex(std::string& key, vq::msg&) override
    {
        key = getName();
        return 1;
    }
    int sendUp(vq::msg& packet) override
    {
        // Touch every byte handed up, so that a length beyond the data shows.
        const uint8_t* p = packet.getData(-1);
        int n = packet.getLength(-1);
        for (int i = 0; p && i < n; ++i) sum += p[i];
        return 2;
    }
    unsigned sum = 0;
};

struct stack {
    vq::protocol wire{"phy"};
    vq::ethernet eth{3};
    vq::ip v4{false}, v6{true}, dhcp4{false};
    sink arp{"arp"}, radio{"802154"}, ble{"ble"};

    vq::protocol below{"ip"};
    vq::udp sip, dns, any;
    sink app1{"app"}, app2{"app"}, app3{"app"}, icmp{"icmp"};

    stack()
    {
        wire.addProtocol("02:00:00:00:00:10", &eth);
        v4.setAddressParameters(4, 2);
        v6.setAddressParameters(2, 1);
        dhcp4.setDhcp(true);
        eth.addProtocol("192.168.21.10", &v4);
        eth.addProtocol("fe80::10", &v6);
        eth.addProtocol("0.0.0.0", &dhcp4);
        eth.addProtocol("arp", &arp);
        eth.addProtocol("802154", &radio);
        eth.addProtocol("ble", &ble);

        sip.setPortRange(10);
        sip.setPortSkip(2);
        below.addProtocol("udp/5060", &sip);
        below.addProtocol("udp/53", &dns);
        below.addProtocol("udp/0", &any);
        below.addProtocol("icmp", &icmp);
        sip.addProtocol("app", &app1);
        dns.addProtocol("app", &app2);
        any.addProtocol("app", &app3);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static stack* s = new stack();
    if (size < 1) return 0;
    auto packet = std::make_unique<vq::msg>();
    packet->setData(data + 1, int(size - 1));
    if (data[0] & 1) {
        packet->setProtocol("udp");
        packet->setL3Source("192.168.21.1");
        packet->setL3Destination("192.168.21.10");
        s->below.in(std::move(packet), false);
    } else {
        s->wire.in(std::move(packet), false);
    }
    return 0;
}
