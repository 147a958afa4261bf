// Every layer's transmit and receive statistics against what really went through it: one packet
// along each path of the layer graph (sent from above, by nobody, by a layer through itself,
// through a passthrough layer, through a binder, into a layer that sends by its own means, into
// the interface, to a destination peer, up from the wire), over an interface whose wire is a
// list of the frames it was given.
#include "link/lowLevelIf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vq {
namespace {

constexpr int payloadSize = 10;

std::unique_ptr<msg> payload(protocol* binder = nullptr) {
    auto m = std::make_unique<msg>();
    const std::string text(payloadSize, 'p');
    m->setData(text.data(), payloadSize);
    m->setBinder(binder);
    return m;
}

// The interface's own send path (lowLevelIf::sendDown) onto a wire that keeps the frame lengths.
class fakeWire : public lowLevelIf {
public:
    std::vector<int> frames;
    bool sendRaw(const uint8_t*, int length) override {
        frames.push_back(length);
        return true;
    }
};

// Puts a header of its own in front of what it sends into its lower layer and takes it off
// what comes up; with `consume` it keeps what comes up (the top of a stack).
class framer : public protocol {
public:
    framer(const std::string& type, int header, bool consume = false)
        : protocol(type), header(header), consume(consume) {}
    int getIndex(std::string&, msg&) override { return 2; }
    int sendUp(msg& packet) override {
        packet.setReadOffset(packet.getReadOffset() + header);
        return consume ? 2 : 1;
    }
    int sendDown(std::unique_ptr<msg> packet) override {
        if (!packet->insertBytes(0, header)) return 0;
        return lower ? lower->down(this, std::move(packet)) : 0;
    }

private:
    const int header;
    const bool consume;
};

// Sends what it gets by its own means (as udp does through a socket) and books it itself.
class ownSender : public protocol {
public:
    ownSender() : protocol("own") { setCountsOwnSends(true); }
    int sent = 0;
    int sendDown(std::unique_ptr<msg> packet) override {
        ++sent;
        countDown(*packet);
        return 1;
    }
};

// Two stacks: wire <- link (4-byte header) <- other <- app, with own and end beside other on
// link; and wire2 <- bind (2-byte header), the binder that packets of the first stack may carry.
// lone has nothing below it.
struct graph {
    fakeWire wire, wire2;
    framer link{"link", 4};
    framer other{"other", 0};
    framer app{"app", 0, true};
    framer bind{"bind", 2};
    framer end{"end", 0};
    framer lone{"lone", 0};
    ownSender own;

    graph() {
        wire.init();
        wire2.init();
        wire.addProtocol("link", &link);
        link.addProtocol("other", &other);
        link.addProtocol("own", &own);
        other.addProtocol("app", &app);
        wire2.addProtocol("bind", &bind);
        layers = {{"wire", &wire}, {"wire2", &wire2}, {"link", &link}, {"other", &other}, {"app", &app},
                  {"bind", &bind}, {"end", &end},     {"lone", &lone},   {"own", &own}};
    }
    std::map<std::string, protocol*> layers;
};

// What a layer booked: packets and the length of the last one, per direction.
struct booked {
    int downs = 0, downBytes = 0, ups = 0, upBytes = 0;
    bool operator==(const booked&) const = default;
};

std::ostream& operator<<(std::ostream& out, const booked& b) {
    return out << "down " << b.downs << "/" << b.downBytes << " up " << b.ups << "/" << b.upBytes;
}

booked bookingsOf(protocol& layer) {
    std::string downs, ups;
    EXPECT_TRUE(layer.getStats(downs, "Downstream_Packet_Count"));
    EXPECT_TRUE(layer.getStats(ups, "Upstream_Packet_Count"));
    return {std::stoi(downs), layer.getLastDownPacket().getLength(), std::stoi(ups),
            layer.getLastUpPacket().getLength()};
}

struct journey {
    const char* path;
    std::function<void(graph&)> send;
    std::map<std::string, booked> expected;   // layers not named book nothing
};

TEST(packetBooking, everyLayerBooksWhatWentThroughItOnce) {
    const std::string target = "bookingTarget" + std::to_string(getpid());
    const std::vector<journey> journeys = {
        {"sent by the layer above",
         [](graph& g) { g.link.down(&g.other, payload()); },
         {{"other", {1, 10, 0, 0}}, {"link", {1, 14, 0, 0}}, {"wire", {1, 14, 0, 0}}}},
        {"sent into a layer by nobody (a command, a layer's own answer)",
         [](graph& g) { g.link.down(nullptr, payload()); },
         {{"link", {1, 14, 0, 0}}, {"wire", {1, 14, 0, 0}}}},
        {"sent by a layer through its own down",
         [](graph& g) { g.link.down(&g.link, payload()); },
         {{"link", {1, 14, 0, 0}}, {"wire", {1, 14, 0, 0}}}},
        {"down two layers from the top",
         [](graph& g) { g.other.down(&g.app, payload()); },
         {{"app", {1, 10, 0, 0}}, {"other", {1, 10, 0, 0}}, {"link", {1, 14, 0, 0}}, {"wire", {1, 14, 0, 0}}}},
        {"into a passthrough layer from above",
         [](graph& g) {
             g.link.setPassthrough(true);
             g.link.down(&g.other, payload());
         },
         {{"other", {1, 10, 0, 0}}, {"link", {1, 10, 0, 0}}, {"wire", {1, 10, 0, 0}}}},
        {"into a passthrough layer by nobody",
         [](graph& g) {
             g.link.setPassthrough(true);
             g.link.down(nullptr, payload());
         },
         {{"link", {1, 10, 0, 0}}, {"wire", {1, 10, 0, 0}}}},
        {"into the interface from above",
         [](graph& g) { g.wire.down(&g.link, payload()); },
         {{"link", {1, 10, 0, 0}}, {"wire", {1, 10, 0, 0}}}},
        {"into the interface by nobody",
         [](graph& g) { g.wire.down(nullptr, payload()); },
         {{"wire", {1, 10, 0, 0}}}},
        {"through a binder, from above",
         [](graph& g) { g.other.down(&g.app, payload(&g.bind)); },
         {{"app", {1, 10, 0, 0}}, {"bind", {1, 12, 0, 0}}, {"wire2", {1, 12, 0, 0}}}},
        {"through a binder, by nobody",
         [](graph& g) { g.other.down(nullptr, payload(&g.bind)); },
         {{"other", {1, 10, 0, 0}}, {"bind", {1, 12, 0, 0}}, {"wire2", {1, 12, 0, 0}}}},
        {"through a binder and a passthrough layer",
         [](graph& g) {
             g.bind.setPassthrough(true);
             g.other.down(&g.app, payload(&g.bind));
         },
         {{"app", {1, 10, 0, 0}}, {"bind", {1, 10, 0, 0}}, {"wire2", {1, 10, 0, 0}}}},
        {"into a layer that sends by its own means, from above",
         [](graph& g) { g.own.down(&g.app, payload()); },
         {{"app", {1, 10, 0, 0}}, {"own", {1, 10, 0, 0}}}},
        {"into a layer that sends by its own means, by nobody",
         [](graph& g) { g.own.down(nullptr, payload()); },
         {{"own", {1, 10, 0, 0}}}},
        {"into a layer with nothing below it",
         [](graph& g) { g.lone.down(nullptr, payload()); },
         {{"lone", {1, 10, 0, 0}}}},
        {"unclaimed above, on to the destination peer",
         [&target](graph& g) {
             g.link.setTag(target);
             g.end.set("Destination_Peer", target);
             g.end.in(payload(), true);
         },
         {{"end", {0, 0, 1, 10}}, {"link", {1, 14, 0, 0}}, {"wire", {1, 14, 0, 0}}}},
        {"up from the wire",
         [](graph& g) {
             const std::vector<uint8_t> frame(14, 'f');
             g.wire.onFrame(frame.data(), int(frame.size()));
         },
         {{"wire", {0, 0, 1, 14}},
          {"link", {0, 0, 1, 14}},
          {"other", {0, 0, 1, 10}},
          {"own", {0, 0, 1, 10}},
          {"app", {0, 0, 1, 10}}}},
    };

    for (const journey& j : journeys) {
        SCOPED_TRACE(j.path);
        graph g;
        j.send(g);
        for (auto& [name, layer] : g.layers) {
            auto it = j.expected.find(name);
            EXPECT_EQ(bookingsOf(*layer), it == j.expected.end() ? booked{} : it->second) << name;
        }
        // What the interfaces booked is what they put on their wires.
        for (fakeWire* w : {&g.wire, &g.wire2}) {
            const booked b = bookingsOf(*w);
            EXPECT_EQ(int(w->frames.size()), b.downs);
            if (!w->frames.empty()) {
                EXPECT_EQ(w->frames.back(), b.downBytes);
            }
        }
        EXPECT_EQ(g.own.sent, j.expected.count("own") ? j.expected.at("own").downs : 0);
    }
}

} // namespace
} // namespace vq
