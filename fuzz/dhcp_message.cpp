// DHCP messages of any content and length go through the server step and the client step of
// the dhcp layer without reading outside them. The first byte chooses the step: even, the rest
// is a request to a server with a pool of four; odd, it answers a client that has sent its
// discovery (the message's transaction id is made the client's, and it is given twice, the second
// time as an acknowledgement when it was an offer, so that the whole exchange is followed). What the layer sends goes nowhere.
#include "net/dhcpLayer.h"
#include "net/ethernet.h"
#include "net/ip.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class dropping : public vq::protocol {
public:
    dropping() : protocol("udp") {}
    int sendDown(std::unique_ptr<vq::msg>) override { return 1; }
};

struct serverStack {
    vq::protocol wire{"phy"};
    vq::ethernet eth{1};
    vq::ip layer{false};
    dropping port;
    vq::dhcpLayer server;
    serverStack()
    {
        wire.addProtocol("02:00:00:00:00:10", &eth);
        eth.addProtocol("192.0.2.10", &layer);
        layer.addProtocol("udp/67", &port);
        port.addProtocol("dhcp", &server);
        server.setServerSupport(true);
        server.set("Address", "192.0.2.100");
        server.set("Range", "4");
        server.set("Netmask", "255.255.255.0");
        server.set("DNS", "192.0.2.53");
        server.set("Domain_Name", "example.test");
    }
};

// A fresh client for every message: an acknowledgement renames its ip layer and adds layers.
void clientStep(const std::vector<uint8_t>& message)
{
    vq::protocol wire{"phy"};
    vq::ethernet eth{1};
    vq::ip layer{false};
    dropping port;
    wire.addProtocol("02:00:00:00:00:20", &eth);
    eth.addProtocol("0.0.0.0", &layer);
    layer.addProtocol("udp/68", &port);
    {
        vq::dhcpLayer client;
        port.addProtocol("dhcp", &client);
        client.discover();
        std::vector<uint8_t> bytes = message;
        auto ids = client.pendingIds();
        if (bytes.size() >= 8 && !ids.empty())
            for (int i = 0; i < 4; ++i) bytes[4 + size_t(i)] = uint8_t(ids[0] >> (24 - 8 * i));
        for (int round = 0; round < 2; ++round) {
            // The second round answers the request: an offer becomes an acknowledgement.
            if (round == 1)
                for (size_t i = 240; i + 2 < bytes.size(); ++i)
                    if (bytes[i] == 53 && bytes[i + 1] == 1 && bytes[i + 2] == 2) bytes[i + 2] = 5;
            vq::msg packet;
            packet.setData(bytes.data(), int(bytes.size()));
            packet.setL3Source("192.0.2.10");
            client.sendUp(packet);
        }
        port.removeProtocol("dhcp");
    }
    // The resolver layers an acknowledgement made belong to the graph's owner: here, to us.
    if (vq::protocol* resolverPort = layer.findUpperByName("udp/53")) {
        vq::protocol* resolver = resolverPort->findUpperByName("dns");
        resolverPort->removeProtocol("dns");
        layer.removeProtocol("udp/53");
        resolverPort->close();
        delete resolver;
        delete resolverPort;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static serverStack* server = new serverStack();
    if (size < 1) return 0;
    std::vector<uint8_t> message(data + 1, data + size);
    if (data[0] & 1) {
        clientStep(message);
        return 0;
    }
    vq::msg packet;
    packet.setData(message.data(), int(message.size()));
    packet.setL3Source("0.0.0.0");
    packet.setL4Source("68");
    packet.setL3Destination("192.0.2.10");
    packet.setL4Destination("67");
    server->server.sendUp(packet);
    return 0;
}
