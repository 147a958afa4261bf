// The 6LoWPAN and IPv6-over-BLE adaptation layers with lwIP in the process: an echo request that
// arrives over IEEE 802.15.4, BLE over Ethernet or LoRa is answered through the layer graph;
// neighbour resolution over 6LoWPAN works with 8-byte link addresses; one interface of each kind
// per process; frames without an ip layer above are dropped.
#include <gtest/gtest.h>

#include "ipTestUtil.h"
#include "link/ble.h"
#include "link/ieee802154.h"
#include "link/linkTestUtil.h"
#include "link/radioTestUtil.h"
#include "link/lowLevelDongleIf.h"
#include "link/pcapFile.h"
#include "common/commandTools.h"
#include "core/util/addressText.h"
#include "net/ethernet.h"
#include "net/ip.h"
#include "net/loWPAN.h"
#include "net/udp.h"

#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

#include <cstring>
#include <unistd.h>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vq {
namespace {

using bytes = std::vector<uint8_t>;
using test::eventuallyTrue;
using test::lockedWire;

bytes address6(const char* text) {
    bytes out(16);
    EXPECT_TRUE(textToIpv6(text, out.data())) << text;
    return out;
}

uint16_t checksum6(const bytes& source, const bytes& destination, uint8_t nextHeader, const bytes& message) {
    bytes pseudo = source;
    pseudo.insert(pseudo.end(), destination.begin(), destination.end());
    const uint32_t length = uint32_t(message.size());
    pseudo.insert(pseudo.end(), {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
    pseudo.insert(pseudo.end(), {0, 0, 0, nextHeader});
    pseudo.insert(pseudo.end(), message.begin(), message.end());
    if (pseudo.size() % 2) pseudo.push_back(0);
    uint32_t sum = 0;
    for (size_t i = 0; i < pseudo.size(); i += 2) sum += uint32_t(pseudo[i] << 8 | pseudo[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// An IPv6 packet with an ICMPv6 message whose checksum is filled in.
bytes icmp6Packet(const char* from, const char* to, bytes message, uint8_t hopLimit = 64) {
    const bytes source = address6(from), destination = address6(to);
    message[2] = message[3] = 0;
    const uint16_t sum = checksum6(source, destination, 58, message);
    message[2] = uint8_t(sum >> 8);
    message[3] = uint8_t(sum);
    bytes packet = {0x60, 0, 0, 0, uint8_t(message.size() >> 8), uint8_t(message.size()), 58, hopLimit};
    packet.insert(packet.end(), source.begin(), source.end());
    packet.insert(packet.end(), destination.begin(), destination.end());
    packet.insert(packet.end(), message.begin(), message.end());
    return packet;
}

bytes echoRequest(uint16_t sequence) {
    return {128, 0, 0, 0, 0x12, 0x34, uint8_t(sequence >> 8), uint8_t(sequence), 'v', 'q'};
}

// An IEEE 802.15.4 data frame (PAN ID compression) with the packet as uncompressed 6LoWPAN and
// its FCS; addresses of 2 or 8 bytes in frame order.
bytes lowpanFrame(const bytes& source, const bytes& destination, uint16_t pan, const bytes& packet) {
    bytes frame = {0x41, uint8_t((destination.size() == 8 ? 0x0C : 0x08) | (source.size() == 8 ? 0xC0 : 0x80)), 0x33,
                   uint8_t(pan), uint8_t(pan >> 8)};
    frame.insert(frame.end(), destination.begin(), destination.end());
    frame.insert(frame.end(), source.begin(), source.end());
    frame.push_back(0x41);
    frame.insert(frame.end(), packet.begin(), packet.end());
    const uint16_t fcs = lowLevelCC2531If::fcs16(frame.data(), frame.size());
    frame.push_back(uint8_t(fcs));
    frame.push_back(uint8_t(fcs >> 8));
    return frame;
}

std::unique_ptr<msg> packetOf(const bytes& data, const char* tag) {
    auto m = std::make_unique<msg>();
    m->setData(data.data(), int(data.size()));
    m->setProtocol(tag);
    return m;
}

bool fcsHolds(const bytes& frame) {
    if (frame.size() < 3) return false;
    const uint16_t fcs = lowLevelCC2531If::fcs16(frame.data(), frame.size() - 2);
    return frame[frame.size() - 2] == uint8_t(fcs) && frame[frame.size() - 1] == uint8_t(fcs >> 8);
}

std::string listed(const std::string& listing, const std::string& name) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string mode, id, key, value;
        words >> mode >> id >> key;
        std::getline(words, value);
        if (key == name) return value.empty() ? value : value.substr(1);
    }
    return std::string();
}

// wire ("phy") / 802154 / 6lowpan / ip, the ip layer's address given.
struct lowpanStack {
    lockedWire wire;
    ieee802154 radio;
    loWPAN adaptation;
    ip host{true};

    lowpanStack(const char* mac, uint16_t shortAddress, const char* address) {
        wire.addProtocol(mac, &radio);
        radio.setRadio(shortAddress, 0x0777, 11);
        radio.addProtocol("6lowpan", &adaptation);
        adaptation.addProtocol(address, &host);
        host.setIpv6(true);
        host.setPrefixLength(64);
    }
    bool start() { return radio.init() && adaptation.init() && host.init(); }
    ~lowpanStack() { host.close(); }
    void receive(const bytes& frame) { wire.in(packetOf(frame, "802154"), true); }
};

int downstreamCount(protocol& layer) {
    std::string count;
    return layer.getStats(count, "Downstream_Packet_Count") ? std::stoi(count) : -1;
}

// The frames on the wire that are not broadcasts (lwIP's own neighbour and listener reports).
std::vector<bytes> unicastFrames(lockedWire& wire) {
    std::vector<bytes> out;
    for (const bytes& f : wire.frames()) {
        const int header = ieee802154HeaderLength(f.data(), int(f.size()) - 2);
        if (header < 0) continue;
        const bool shortBroadcast = ((f[1] >> 2) & 3) == 2 && f[5] == 0xFF && f[6] == 0xFF;
        if (!shortBroadcast) out.push_back(f);
    }
    return out;
}

// The datagrams that began on the wire: every frame but the following fragments.
int datagramsBegun(const std::vector<bytes>& frames) {
    int count = 0;
    for (const bytes& f : frames) {
        const int header = ieee802154HeaderLength(f.data(), int(f.size()) - 2);
        if (header >= 0 && size_t(header) < f.size() && (f[size_t(header)] & 0xF8) != 0xE0) ++count;
    }
    return count;
}

// What the ip layer booked as sent and the datagrams that began on the wire, read together under
// lwIP's core lock (frames leave and are booked under it).
std::pair<int, int> bookedAndBegun(lowpanStack& s) {
    LOCK_TCPIP_CORE();
    const int booked = downstreamCount(s.host);
    const auto frames = s.wire.frames();
    UNLOCK_TCPIP_CORE();
    return {booked, datagramsBegun(frames)};
}

// Keeps offering the frame until the wire carries a unicast frame (lwIP takes packets for its
// address once duplicate-address detection has passed).
bool answeredOnWire(lowpanStack& s, const bytes& frame) {
    return eventuallyTrue(
        [&] {
            if (!unicastFrames(s.wire).empty()) return true;
            s.receive(frame);
            return eventuallyTrue([&] { return !unicastFrames(s.wire).empty(); }, 200);
        },
        8000);
}

} // namespace

// An echo request from short address 2 is answered to short address 2 from short address 1 (lwIP
// infers both from the addresses fd00::ff:fe00:N), PAN 0x0777, with a valid FCS; the adaptation
// layer took its short address and PAN from the 802.15.4 layer.
TEST(lowpanAdaptation, echoIsAnsweredOverIeee802154) {
    lowpanStack s("02:00:00:00:00:01", 1, "fd00::ff:fe00:1");
    ASSERT_TRUE(s.adaptation.set("PanId", "5"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.host.interfacesReady());
    EXPECT_EQ(listed(s.adaptation.get(), "Address"), "1");
    EXPECT_EQ(listed(s.adaptation.get(), "PanId"), "1911");
    const bytes request =
        lowpanFrame({0x02, 0x00}, {0x01, 0x00}, 0x0777, icmp6Packet("fd00::ff:fe00:2", "fd00::ff:fe00:1", echoRequest(1)));
    ASSERT_TRUE(answeredOnWire(s, request));
    const bytes reply = unicastFrames(s.wire).front();
    EXPECT_TRUE(fcsHolds(reply));
    EXPECT_EQ(reply[1], 0x88) << "short destination and source";
    EXPECT_EQ(bytes(reply.begin() + 3, reply.begin() + 9), (bytes{0x77, 0x07, 0x02, 0x00, 0x01, 0x00}));
    // Every frame lwIP sent left with the FCS it computed.
    for (const bytes& f : s.wire.frames()) EXPECT_TRUE(fcsHolds(f));
}

// With addresses lwIP cannot map onto short addresses, the reply waits for neighbour resolution:
// the solicitation carries the node's 8-byte extended address (m0 m1 m2 FF FF m3 m4 m5), and the
// advertised 8-byte address of the peer is where the reply goes.
TEST(lowpanAdaptation, neighbourResolutionUsesEightByteAddresses) {
    lowpanStack s("02:00:00:00:00:01", 1, "fd00::1");
    ASSERT_TRUE(s.start());
    const bytes peer = {0x12, 0x34, 0x56, 0xFF, 0xFE, 0x78, 0x9A, 0xBC};   // as lwIP keeps it
    const bytes peerInFrame(peer.rbegin(), peer.rend());
    const bytes request = lowpanFrame(peerInFrame, {0x01, 0x00}, 0x0777, icmp6Packet("fd00::2", "fd00::1", echoRequest(1)));
    // The solicitation for fd00::2 goes to everyone with the node's own extended address.
    const bytes target = address6("fd00::2");
    auto solicits = [&] {
        for (const bytes& f : s.wire.frames())
            if (std::search(f.begin(), f.end(), target.begin(), target.end()) != f.end() && f.size() > 20) return true;
        return false;
    };
    ASSERT_TRUE(eventuallyTrue(
        [&] {
            if (solicits()) return true;
            s.receive(request);
            return eventuallyTrue(solicits, 200);
        },
        8000));
    const bytes own = {0x02, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01};
    bool optionFound = false;
    for (const bytes& f : s.wire.frames())
        optionFound = optionFound || std::search(f.begin(), f.end(), own.begin(), own.end()) != f.end();
    EXPECT_TRUE(optionFound) << "the source link-layer option holds the 8-byte address";

    // Neighbour advertisement: solicited, override, with the peer's 8-byte address.
    bytes advert = {136, 0, 0, 0, 0x60, 0, 0, 0};
    advert.insert(advert.end(), target.begin(), target.end());
    advert.insert(advert.end(), {2, 2});
    advert.insert(advert.end(), peer.begin(), peer.end());
    advert.insert(advert.end(), 6, 0);
    s.receive(lowpanFrame(peerInFrame, {0x01, 0x00}, 0x0777, icmp6Packet("fd00::2", "fd00::1", advert, 255)));
    ASSERT_TRUE(eventuallyTrue([&] {
        for (const bytes& f : s.wire.frames())
            if (f.size() > 13 && ((f[1] >> 2) & 3) == 3 && bytes(f.begin() + 5, f.begin() + 13) == peerInFrame) return true;
        return false;
    })) << "the reply goes to the advertised extended address";
    // The replies that waited for the advertisement were booked once each, as they left.
    const auto [booked, begun] = bookedAndBegun(s);
    EXPECT_EQ(booked, begun);
}

// A link-local address takes the 802.15.4 layer's extended address, here given as eight bytes,
// with the universal/local bit inverted as its interface identifier (RFC 4944 section 6): lwIP's
// duplicate-address probes leave with that extended source, and tshark reads the probed target.
TEST(lowpanAdaptation, linkLocalAddressIsMadeOfTheExtendedAddress) {
    if (!test::haveTool("tshark")) GTEST_SKIP() << "tshark missing";
    lowpanStack s("12:34:56:78:9a:bc:de:01", 1, "0.0.0.0");
    s.host.setLinkLocal(true);
    ASSERT_TRUE(s.start());
    // What tshark reads of the probes on the wire so far.
    auto probes = [&] {
        pcapFile pcap{pcapFile::linkIeee802154};
        pcap.setFilename("wire.pcap");
        if (!pcap.start()) return std::string();
        for (const bytes& f : s.wire.frames()) pcap.write(f);
        pcap.stop();
        const std::string file = pcap.getTempFilename();
        const std::string seen = test::commandOutput("tshark -r '" + file + "' -Y 'icmpv6.type == 135' -T fields "
                                                     "-e wpan.src64 -e icmpv6.nd.ns.target_address 2>/dev/null");
        unlink(file.c_str());
        return seen;
    };
    std::string seen;
    EXPECT_TRUE(eventuallyTrue([&] { return !(seen = probes()).empty(); }, 8000));
    EXPECT_EQ(seen.substr(0, seen.find('\n') + 1), "12:34:56:78:9a:bc:de:01\tfe80::1034:5678:9abc:de01\n");
}

// An IEEE 802.15.4 frame (PAN ID compression, short addresses 2 to 1) around a 6LoWPAN fragment.
bytes fragmentFrame(const bytes& fragment) {
    bytes frame = {0x41, 0x88, 0x44, 0x77, 0x07, 0x01, 0x00, 0x02, 0x00};
    frame.insert(frame.end(), fragment.begin(), fragment.end());
    const uint16_t fcs = lowLevelCC2531If::fcs16(frame.data(), frame.size());
    frame.push_back(uint8_t(fcs));
    frame.push_back(uint8_t(fcs >> 8));
    return frame;
}

bytes fragmentHeader(bool first, size_t size, uint16_t tag, size_t offset = 0) {
    bytes h = {uint8_t((first ? 0xC0 : 0xE0) | (size >> 8)), uint8_t(size), uint8_t(tag >> 8), uint8_t(tag)};
    if (!first) h.push_back(uint8_t(offset / 8));
    return h;
}

// A datagram in two fragments is reassembled and answered (the answer leaves in fragments too).
// Fragments that lwIP's reassembly would lose or free twice never reach it: a first fragment
// whose compressed header cannot be expanded, one with no IPv6 header, and a following fragment
// for a place before the one already held. (The sanitizers of the test build tell a buffer freed
// twice or lost.)
TEST(lowpanAdaptation, fragmentsAreReassembledAndHarmfulOnesKeptFromLwip) {
    lowpanStack s("02:00:00:00:00:01", 1, "fd00::ff:fe00:1");
    ASSERT_TRUE(s.start());
    bytes request = echoRequest(3);
    request.resize(8 + 150, 0x5A);
    const bytes packet = icmp6Packet("fd00::ff:fe00:2", "fd00::ff:fe00:1", request);
    ASSERT_EQ(packet.size(), 198u);

    // Harmful: an IPHC header with a next-header compression lwIP does not know, no IPv6
    // header at all, and a following fragment before the one held.
    bytes broken = fragmentHeader(true, 198, 0x0101);
    broken.insert(broken.end(), {0x7C, 0x33, 0x3A, 0x01, 0x02, 0x03, 0x04, 0x05});
    s.receive(fragmentFrame(broken));
    bytes nothing = fragmentHeader(true, 198, 0x0102);
    nothing.insert(nothing.end(), 40, 0x00);
    s.receive(fragmentFrame(nothing));
    bytes firstOfThree = fragmentHeader(true, 198, 0x0103);
    firstOfThree.push_back(0x41);
    firstOfThree.insert(firstOfThree.end(), packet.begin(), packet.begin() + 48);
    bytes third = fragmentHeader(false, 198, 0x0103, 96);
    third.insert(third.end(), packet.begin() + 96, packet.end());
    bytes second = fragmentHeader(false, 198, 0x0103, 48);
    second.insert(second.end(), packet.begin() + 48, packet.begin() + 96);
    for (const bytes& f : {firstOfThree, third, second}) s.receive(fragmentFrame(f));

    // The datagram in order: FRAG1 with the first 96 bytes, FRAGN with the rest.
    bytes first = fragmentHeader(true, 198, 0x0200);
    first.push_back(0x41);
    first.insert(first.end(), packet.begin(), packet.begin() + 96);
    bytes rest = fragmentHeader(false, 198, 0x0200, 96);
    rest.insert(rest.end(), packet.begin() + 96, packet.end());
    ASSERT_TRUE(eventuallyTrue(
        [&] {
            if (unicastFrames(s.wire).size() >= 2) return true;
            s.receive(fragmentFrame(first));
            s.receive(fragmentFrame(rest));
            return eventuallyTrue([&] { return unicastFrames(s.wire).size() >= 2; }, 300);
        },
        8000));
    for (const bytes& f : unicastFrames(s.wire)) {
        EXPECT_TRUE(fcsHolds(f));
        const int header = ieee802154HeaderLength(f.data(), int(f.size()) - 2);
        ASSERT_GT(header, 0);
        EXPECT_TRUE((f[size_t(header)] & 0xD8) == 0xC0) << "a fragment of the answer";
    }
    // lwIP's reassembly timer gives up the incomplete datagrams within two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
}

// What lwIP hands to the link output leaves whole, also as a chain of buffers.
TEST(lowpanAdaptation, linkOutputCarriesTheWholeChain) {
    lowpanStack s("02:00:00:00:00:01", 1, "fd00::ff:fe00:1");
    ASSERT_TRUE(s.start());
    const size_t before = s.wire.frames().size();
    const int bookedBefore = downstreamCount(s.adaptation);
    bytes expected;
    struct pbuf* chain = nullptr;
    for (uint16_t size : {uint16_t(9), uint16_t(30), uint16_t(17)}) {
        struct pbuf* part = pbuf_alloc(PBUF_RAW, size, PBUF_RAM);
        ASSERT_TRUE(part);
        auto* data = static_cast<uint8_t*>(part->payload);
        for (uint16_t i = 0; i < size; ++i) data[i] = uint8_t(expected.size() + i);
        expected.insert(expected.end(), data, data + size);
        if (chain) pbuf_cat(chain, part);
        else chain = part;
    }
    EXPECT_EQ(loWPAN::linkOutput(s.host.getNetif(0), chain), 0);
    pbuf_free(chain);
    auto frames = s.wire.frames();
    EXPECT_NE(std::find(frames.begin() + long(before), frames.end(), expected), frames.end());
    EXPECT_GT(downstreamCount(s.adaptation), bookedBefore) << "the layer books what it sends";
}

// A udp layer on the 6LoWPAN stack's ip layer.
struct udpOverLowpan {
    lowpanStack s{"02:00:00:00:00:01", 1, "fd00::ff:fe00:1"};
    udp transport;
    udpOverLowpan() { s.host.addProtocol("udp/5683", &transport); }
    ~udpOverLowpan() {
        transport.close();
        s.host.removeProtocol("udp/5683");
    }
};

// The ip layer books a datagram once, with its own bytes, however many frames carry it; so do
// the datagrams lwIP sends by itself (neighbour discovery, listener reports): its bookings are
// the datagrams that began on the wire.
TEST(lowpanAdaptation, theIpLayerBooksEachDatagramOnceHoweverManyFramesCarryIt) {
    udpOverLowpan stack;
    lowpanStack& s = stack.s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(stack.transport.init());
    const std::string payload(150, 'u');
    // Sent, and read with what the wire carries, under lwIP's core lock: nothing else leaves
    // meanwhile. lwIP sends from the address once duplicate-address detection has passed.
    std::string count;
    protocol::lastPacketCopy last;
    std::vector<bytes> frames;
    size_t before = 0;
    ASSERT_TRUE(eventuallyTrue(
        [&] {
            LOCK_TCPIP_CORE();
            before = s.wire.frames().size();
            auto m = std::make_unique<msg>();
            m->setData(payload.data(), int(payload.size()));
            m->setL3Destination("fd00::ff:fe00:2");
            m->setL4Destination("5683");
            const bool sent = stack.transport.down(nullptr, std::move(m)) == 1;
            if (sent) {
                EXPECT_TRUE(s.host.getStats(count, "Downstream_Packet_Count"));
                last = s.host.getLastDownPacket();
                frames = s.wire.frames();
            }
            UNLOCK_TCPIP_CORE();
            return sent;
        },
        8000));
    EXPECT_GE(frames.size() - before, 2u) << "the datagram leaves in fragments";
    EXPECT_EQ(count, std::to_string(datagramsBegun(frames)));
    // IPv6 header, UDP header, payload.
    ASSERT_EQ(last.getLength(), 40 + 8 + 150);
    EXPECT_EQ(last.bytes[0] >> 4, 6);
    EXPECT_EQ(last.bytes[6], 17);
    EXPECT_EQ(std::string(last.bytes.begin() + 48, last.bytes.end()), payload);
}

// One 6LoWPAN interface per process: a second stack's ip layer gets no interface while the first
// runs, and frames reaching it are dropped; once the first is closed a new stack starts. Without an
// ip layer above, frames are dropped and no buffer stays.
TEST(lowpanAdaptation, oneInterfacePerProcess) {
    auto first = std::make_unique<lowpanStack>("02:00:00:00:00:01", 1, "fd00::ff:fe00:1");
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(first->host.interfacesReady());
    {
        lowpanStack second("02:00:00:00:00:02", 2, "fd00::ff:fe00:2");
        second.start();
        EXPECT_FALSE(second.host.interfacesReady());
        second.receive(lowpanFrame({0x01, 0x00}, {0x02, 0x00}, 0x0777,
                                   icmp6Packet("fd00::ff:fe00:1", "fd00::ff:fe00:2", echoRequest(1))));
        EXPECT_EQ(second.adaptation.getDropped(), 1u);
    }
    first.reset();
    lowpanStack third("02:00:00:00:00:03", 3, "fd00::ff:fe00:3");
    ASSERT_TRUE(third.start());
    EXPECT_TRUE(third.host.interfacesReady());

    lockedWire wire;
    ieee802154 radio;
    loWPAN alone;
    wire.addProtocol("02:00:00:00:00:04", &radio);
    radio.setRadio(4, 0x0777, 11);
    radio.addProtocol("6lowpan", &alone);
    const bytes frame = lowpanFrame({0x01, 0x00}, {0x04, 0x00}, 0x0777,
                                    icmp6Packet("fd00::ff:fe00:1", "fd00::ff:fe00:4", echoRequest(1)));
    wire.in(packetOf(frame, "802154"), true);
    EXPECT_EQ(alone.getDropped(), 1u);
    // Frames too short for their header, or tagged otherwise, never reach lwIP.
    auto tiny = packetOf({0x41}, "802154");
    EXPECT_EQ(third.adaptation.sendUp(*tiny), 2);
    auto other = packetOf(frame, "ipv6");
    EXPECT_EQ(third.adaptation.sendUp(*other), 2);
    EXPECT_EQ(third.adaptation.getDropped(), 1u);
}

namespace {

// A layer below with the type name it is given, keeping what is sent down.
class keptBelow : public protocol {
public:
    explicit keptBelow(const std::string& type) : protocol(type) {}
    int sendDown(std::unique_ptr<msg> packet) override {
        const uint8_t* p = packet->getData(-1);
        std::lock_guard g(m);
        frames.emplace_back(p, p + packet->getLength(-1));
        tags.push_back(packet->getProtocol());
        return 1;
    }
    std::vector<bytes> kept() {
        std::lock_guard g(m);
        return frames;
    }

private:
    std::mutex m;
    std::vector<bytes> frames;
    std::vector<std::string> tags;
};

} // namespace

// Over BLE on Ethernet: an echo request behind another node's link header is answered behind this
// node's header (its access address, 02, length + 4, length, 0x0040) with an RFC 7668 packet, in a
// broadcast Ethernet frame with EtherType 0x8890; the ip layer's State stays "down", as only a
// dongle's L2CAP channel makes BLE ready.
TEST(bleAdaptation, echoIsAnsweredOverBleOnEthernet) {
    lockedWire wire;
    ethernet eth;
    ble link;
    loBTLE adaptation;
    ip host(true);
    wire.addProtocol("02:00:00:00:00:01", &eth);
    eth.addProtocol("ble", &link);
    link.setOwnAddress("02:00:00:00:00:01");
    link.set("Dest_BD_Address", "02:00:00:00:00:02");
    link.setAccessAddress(0x0A0B0C0D);
    link.addProtocol("6lobtle", &adaptation);
    adaptation.addProtocol("fd00::1", &host);
    host.setIpv6(true);
    ASSERT_TRUE(eth.init() && link.init() && adaptation.init() && host.init());
    ASSERT_TRUE(host.interfacesReady());
    EXPECT_EQ(listed(host.get(), "State"), "down");

    bytes frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 0x02, 0x88, 0x90,
                   0x01, 0x02, 0x03, 0x04, 0x02, 0, 0, 0, 0x00, 0x40, 0x41};
    const bytes packet = icmp6Packet("fd00::2", "fd00::1", echoRequest(7));
    frame.insert(frame.end(), packet.begin(), packet.end());
    auto replied = [&] {
        for (const bytes& f : wire.frames())
            if (f.size() > 24 && bytes(f.begin() + 14, f.begin() + 18) == bytes{0x0A, 0x0B, 0x0C, 0x0D} &&
                std::search(f.begin(), f.end(), packet.end() - 6, packet.end()) != f.end())
                return true;
        return false;
    };
    ASSERT_TRUE(eventuallyTrue(
        [&] {
            if (replied()) return true;
            wire.in(packetOf(frame, ""), true);
            return eventuallyTrue(replied, 200);
        },
        8000));
    for (const bytes& f : wire.frames()) {
        ASSERT_GT(f.size(), 24u);
        EXPECT_EQ(bytes(f.begin(), f.begin() + 6), bytes(6, 0xFF));
        EXPECT_EQ(f[12], 0x88);
        EXPECT_EQ(f[13], 0x90);
        const bytes h(f.begin() + 14, f.begin() + 24);
        const size_t payload = f.size() - 24;
        EXPECT_EQ(h[4], 0x02);
        EXPECT_EQ(h[5], uint8_t((payload + 4) % 256));
        EXPECT_EQ(size_t(h[6] << 8 | h[7]), payload);
        EXPECT_EQ(h[8], 0x00);
        EXPECT_EQ(h[9], 0x40);
        EXPECT_EQ(f[24] & 0xE0, 0x60) << "IPHC";
    }
    EXPECT_GT(downstreamCount(adaptation), 0) << "the layer books what it sends";
    // One frame per datagram here; the ip layer booked each datagram that left.
    LOCK_TCPIP_CORE();
    const int booked = downstreamCount(host);
    const auto frames = wire.frames();
    UNLOCK_TCPIP_CORE();
    EXPECT_EQ(size_t(booked), frames.size());
    host.close();
}

// Over LoRa the IPv6-over-BLE layer takes the frames whole and sends through the lora layer.
TEST(bleAdaptation, loraFramesGoToLwipWhole) {
    keptBelow radio("lora");
    loBTLE adaptation;
    ip host(true);
    radio.addProtocol("6lobtle", &adaptation);
    adaptation.addProtocol("fd00::1", &host);
    host.setIpv6(true);
    ASSERT_TRUE(adaptation.init() && host.init());
    ASSERT_TRUE(host.interfacesReady());
    bytes frame = {0x41};
    const bytes packet = icmp6Packet("fd00::2", "fd00::1", echoRequest(9));
    frame.insert(frame.end(), packet.begin(), packet.end());
    auto replied = [&] {
        for (const bytes& f : radio.kept())
            if (std::search(f.begin(), f.end(), packet.end() - 6, packet.end()) != f.end()) return true;
        return false;
    };
    ASSERT_TRUE(eventuallyTrue(
        [&] {
            if (replied()) return true;
            radio.in(packetOf(frame, "lora"), true);
            return eventuallyTrue(replied, 200);
        },
        8000));
    host.close();
}

} // namespace vq
