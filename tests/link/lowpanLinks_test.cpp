// The IEEE 802.15.4 and BLE link layers and the interfaces of their dongles: the 802.15.4 receive
// filter, the CC2531 interface's frames in both directions with FEC, acknowledgements, local echo
// and Mirror (against the CC2531 simulator), the ble layer over Ethernet, the virtual medium, the
// NRF52840 and the CC2540 dongles, and the capture files of both layers read back by tshark.
#include "link/ble.h"
#include "link/ieee802154.h"
#include "link/linkTestUtil.h"
#include "link/lowLevelDongleIf.h"
#include "link/lowLevelIfList.h"
#include "link/lowLevelVirtualIf.h"
#include "link/radioTestUtil.h"
#include "sim/cc2531Simulator.h"
#include "sim/cc2540Simulator.h"
#include "sim/nrf52840Simulator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace vq;
using vq::sim::cc2531Simulator;
using vq::sim::cc2540Simulator;
using vq::sim::nrf52840Simulator;
using vq::test::eventLog;
using vq::test::eventuallyTrue;
using vq::test::frameOf;
using vq::test::recordLayer;

namespace {

using bytes = std::vector<uint8_t>;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
        pclose(p);
    }
    return out;
}

bool haveTshark() {
    return commandOutput("command -v tshark >/dev/null 2>&1 && echo yes") == "yes\n";
}

// The link type and records of a classic pcap file as the layers write it.
std::vector<bytes> records(const std::string& path, uint32_t& linkType) {
    std::string data = readFile(path);
    std::vector<bytes> out;
    linkType = 0;
    if (data.size() < 24) return out;
    std::memcpy(&linkType, data.data() + 20, 4);
    for (size_t at = 24; at + 16 <= data.size();) {
        uint32_t captured, original;
        std::memcpy(&captured, data.data() + at + 8, 4);
        std::memcpy(&original, data.data() + at + 12, 4);
        EXPECT_EQ(captured, original);
        at += 16;
        if (captured > data.size() - at) break;
        out.emplace_back(data.begin() + long(at), data.begin() + long(at + captured));
        at += captured;
    }
    return out;
}

std::string listed(const std::string& listing, const std::string& name) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string mode, id, key, value;
        words >> mode >> id >> key;
        std::getline(words, value);
        if (key == name) return mode + ":" + (value.empty() ? value : value.substr(1));
    }
    return std::string();
}

// A frame with its FCS.
bytes withFcs(bytes frame) {
    uint16_t fcs = lowLevelCC2531If::fcs16(frame.data(), frame.size());
    frame.push_back(uint8_t(fcs));
    frame.push_back(uint8_t(fcs >> 8));
    return frame;
}

// A layer below that keeps what is sent down to it, under the type name it is given.
class sinkBelow : public protocol {
public:
    explicit sinkBelow(const std::string& type) : protocol(type) {}
    int sendDown(std::unique_ptr<msg> packet) override {
        std::lock_guard g(m);
        sent.push_back(std::move(packet));
        return 1;
    }
    std::vector<std::unique_ptr<msg>> take() {
        std::lock_guard g(m);
        return std::move(sent);
    }

private:
    std::mutex m;
    std::vector<std::unique_ptr<msg>> sent;
};

// An interface that keeps the frames handed to it, for the Mirror.
class mirrorTarget : public lowLevelIf {
public:
    explicit mirrorTarget(const std::string& name) { setDeviceName(name); }
    int sendDown(std::unique_ptr<msg> packet) override {
        std::lock_guard g(m);
        const uint8_t* p = packet->getData(-1);
        frames.emplace_back(p, p + packet->getLength(-1));
        return 1;
    }
    std::vector<bytes> kept() {
        std::lock_guard g(m);
        return frames;
    }

private:
    std::mutex m;
    std::vector<bytes> frames;
};

} // namespace

// ---- IEEE 802.15.4 -----------------------------------------------------------------------------

// The receive filter: broadcast whatever the PAN, the node's short and extended addresses, the
// sequence-number suppression bit, and frames too short for their destination.
TEST(ieee802154Layer, receiveFilter) {
    sinkBelow below("phy");
    ieee802154 layer;
    below.addProtocol("01:02:03:04:05:06", &layer);
    layer.setRadio(0x0001, 0x0777, 11);
    struct caseRow {
        const char* name;
        bytes frame;
        bool accepted;
    };
    const caseRow rows[] = {
        {"short broadcast, another PAN", {0x41, 0x88, 7, 0x34, 0x12, 0xFF, 0xFF, 0x02, 0x00}, true},
        {"extended broadcast", {0x41, 0xCC, 7, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {"own short", {0x41, 0x88, 7, 0x77, 0x07, 0x01, 0x00, 0x02, 0x00}, true},
        {"another short", {0x41, 0x88, 7, 0x77, 0x07, 0x02, 0x00, 0x01, 0x00}, false},
        {"own extended", {0x41, 0xCC, 7, 0x77, 0x07, 0x06, 0x05, 0x04, 0xFF, 0xFF, 0x03, 0x02, 0x01}, true},
        {"another extended", {0x41, 0xCC, 7, 0x77, 0x07, 0x06, 0x05, 0x04, 0xFF, 0xFE, 0x03, 0x02, 0x01}, false},
        {"no sequence number", {0x41, 0xA9, 0x77, 0x07, 0x01, 0x00}, true},
        {"no sequence number, read one late", {0x41, 0xA8, 0x77, 0x07, 0x01, 0x00}, false},
        {"too short for the short address", {0x41, 0x88, 7, 0x77, 0x07, 0x01}, false},
        {"too short for the extended address", {0x41, 0xCC, 7, 0x77, 0x07, 0x06, 0x05, 0x04, 0xFF}, false},
        {"one byte", {0x41}, false},
    };
    for (const caseRow& row : rows) {
        auto packet = frameOf(row.frame);
        std::string key;
        int index = layer.getIndex(key, *packet);
        EXPECT_EQ(index == 1, row.accepted) << row.name;
        if (row.accepted) {
            EXPECT_EQ(key, "01:02:03:04:05:06") << row.name;
        }
    }
    // Without an address in its name only broadcasts and its short address reach the layer.
    ieee802154 unnamed;
    below.addProtocol("node", &unnamed);
    unnamed.setRadio(1, 0x0777, 11);
    std::string key;
    EXPECT_EQ(unnamed.getIndex(key, *frameOf(rows[4].frame)), 0);
    EXPECT_EQ(unnamed.getIndex(key, *frameOf(rows[2].frame)), 1);
    EXPECT_FALSE(unnamed.extendedAddress());
}

// A name of eight bytes is the extended address itself (most significant byte first): frames to
// it pass the filter, frames to the address six bytes would give do not.
TEST(ieee802154Layer, anEightByteNameIsTheExtendedAddress) {
    sinkBelow below("phy");
    ieee802154 layer;
    below.addProtocol("02:00:00:00:00:00:21:0c", &layer);
    layer.setRadio(0x210c, 0x0023, 26);
    struct caseRow {
        const char* name;
        bytes frame;
        bool accepted;
    };
    const caseRow rows[] = {
        {"own extended", {0x41, 0xCC, 7, 0x23, 0x00, 0x0C, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, true},
        {"as six bytes would give it", {0x41, 0xCC, 7, 0x23, 0x00, 0x0C, 0x21, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x02}, false},
        {"most significant byte first", {0x41, 0xCC, 7, 0x23, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x0C}, false},
        {"own short", {0x41, 0x88, 7, 0x23, 0x00, 0x0C, 0x21, 0x02, 0x00}, true},
    };
    for (const caseRow& row : rows) {
        std::string key;
        EXPECT_EQ(layer.getIndex(key, *frameOf(row.frame)) == 1, row.accepted) << row.name;
    }
}

// Frames sent down are tagged, name their sender and raise "datadown"; frames coming up raise
// "dataup"; the capture file (link type 195) holds both directions but no local echo, and tshark
// reads it as IEEE 802.15.4 with a valid FCS carrying 6LoWPAN.
TEST(ieee802154Layer, eventsAndCapture) {
    sinkBelow below("phy");
    ieee802154 layer;
    below.addProtocol("01:02:03:04:05:06", &layer);
    eventLog events;
    events.attach(layer);
    std::string result;
    EXPECT_FALSE(layer.query({"Start_PCAP"}, result));
    ASSERT_TRUE(layer.set("PCAP_Filename", "wpan.pcap"));
    ASSERT_TRUE(layer.query({"Start_PCAP"}, result));
    EXPECT_EQ(result, "started");
    EXPECT_FALSE(layer.query({"Start_PCAP"}, result)) << "a second start opens nothing";

    // 6LoWPAN: an uncompressed IPv6 header (dispatch 0x41) and an ICMPv6 echo request.
    bytes lowpan = {0x41, 0x60, 0, 0, 0, 0, 8, 58, 64};
    bytes source = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 1};
    bytes destination = source;
    destination[15] = 2;
    lowpan.insert(lowpan.end(), source.begin(), source.end());
    lowpan.insert(lowpan.end(), destination.begin(), destination.end());
    lowpan.insert(lowpan.end(), {128, 0, 0, 0, 0, 1, 0, 1});
    bytes frame = {0x41, 0x88, 0, 0x77, 0x07, 0x02, 0x00, 0x01, 0x00};
    frame.insert(frame.end(), lowpan.begin(), lowpan.end());
    frame = withFcs(frame);

    layer.down(nullptr, frameOf(frame));
    auto sent = below.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->getProtocol(), "802154");
    EXPECT_EQ(sent[0]->getOrigin(), &layer);
    auto up = frameOf(frame);
    EXPECT_EQ(layer.sendUp(*up), 1);
    auto echo = frameOf(frame);
    echo->setNoCapture(true);
    layer.sendUp(*echo);
    EXPECT_EQ(events.all(), (std::vector<std::string>{"datadown " + std::to_string(frame.size()),
                                                      "dataup " + std::to_string(frame.size()),
                                                      "dataup " + std::to_string(frame.size())}));
    ASSERT_TRUE(layer.query({"Stop_PCAP"}, result));
    EXPECT_EQ(result, "stopped");
    EXPECT_FALSE(layer.query({"Stop_PCAP"}, result));

    const std::string file = listed(layer.get(), "PCAP_TempFilename").substr(4);
    uint32_t linkType = 0;
    auto kept = records(file, linkType);
    EXPECT_EQ(linkType, 195u);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], frame);
    if (!haveTshark()) GTEST_SKIP() << "tshark missing";
    std::string decoded = commandOutput("tshark -r '" + file +
                                        "' -T fields -e wpan.dst16 -e wpan.fcs_ok -e 6lowpan.pattern -e ipv6.dst "
                                        "-e icmpv6.type 2>/dev/null");
    EXPECT_EQ(decoded, "0x0002\t1\t0x41\tfd00::ff:fe00:2\t128\n0x0002\t1\t0x41\tfd00::ff:fe00:2\t128\n") << decoded;
    unlink(file.c_str());
}

// ---- CC2531 interface --------------------------------------------------------------------------

class cc2531Interface : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device.start());
        itf = std::make_shared<lowLevelCC2531If>(device.path());
        list.append(itf);
        list.append(mirror);
        ASSERT_TRUE(itf->init());
        itf->open("CC2531+IEEE802-15-4+1");
        itf->addProtocol("01:02:03:04:05:06", &radio);
        radio.addProtocol("rec", &above);
        radio.setRadio(1, 0x0777, 15);
        ASSERT_TRUE(radio.init());
        ASSERT_TRUE(device.waitCommand("23 22 03 00 00 00 00 77 07 0F 00 0F 0F" + zeros(25)));
    }
    void TearDown() override {
        itf->detachAll();
        itf->close();
    }
    static std::string zeros(int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += " 00";
        return text;
    }

    lowLevelIfList list;
    cc2531Simulator device;
    std::shared_ptr<lowLevelCC2531If> itf;
    std::shared_ptr<mirrorTarget> mirror = std::make_shared<mirrorTarget>("mirror0");
    ieee802154 radio;
    recordLayer above;
};

// The 802.15.4 layer gives the dongle its addresses, PAN and channel; a frame with PAN ID
// compression, short broadcast destination and extended source reaches the dongle "FEC_Level"
// times with the modes, addresses and acknowledgement flag, comes back up as a local echo, and
// reaches the Mirror once, behind the 14-byte header.
TEST_F(cc2531Interface, framesSentDown) {
    EXPECT_EQ(device.shortAddress(), 1);
    EXPECT_EQ(device.panId(), 0x0777);
    EXPECT_EQ(device.extendedAddress(), (std::array<uint8_t, 8>{6, 5, 4, 0xFF, 0xFF, 3, 2, 1}));
    EXPECT_EQ(itf->getPanId(), 0x0777);
    EXPECT_EQ(itf->getChannel(), 15);

    ASSERT_TRUE(itf->set("FEC_Level", "3"));
    ASSERT_TRUE(itf->set("Send_Acks", "1"));
    ASSERT_TRUE(itf->set("Mirror", "mirror0"));
    const bytes frame = withFcs({0x41, 0xC8, 0x09, 0x77, 0x07, 0xFF, 0xFF, 0x06, 0x05, 0x04, 0xFF, 0xFF, 0x03, 0x02,
                                 0x01, 0x41, 0xAA, 0xBB});
    radio.down(nullptr, frameOf(frame));
    ASSERT_TRUE(eventuallyTrue([&] { return device.dataRequests().size() == 3; }));
    for (const bytes& request : device.dataRequests()) {
        EXPECT_EQ(request[3], 2) << "destination mode";
        EXPECT_EQ(bytes(request.begin() + 4, request.begin() + 12), (bytes{0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(request[12], 0x77);
        EXPECT_EQ(request[13], 0x07);
        EXPECT_EQ(request[14], 3) << "source mode";
        EXPECT_EQ(request[16], 1) << "acknowledgement asked";
        EXPECT_EQ(request[30], 3);
        EXPECT_EQ(bytes(request.begin() + 31, request.end()), (bytes{0x41, 0xAA, 0xBB}));
    }
    // The local echo went up past the filter (broadcast) and is marked.
    ASSERT_TRUE(above.waitCount(1));
    EXPECT_EQ(above.kept()[0], frame);
    auto mirrored = mirror->kept();
    ASSERT_EQ(mirrored.size(), 1u);
    bytes header(14, 0);
    header[12] = 0x80;
    header[13] = 0x9A;
    header.insert(header.end(), frame.begin(), frame.end());
    EXPECT_EQ(mirrored[0], header);

    // A frame too short for its header and FCS is not sent.
    itf->set("FEC_Level", "1");
    radio.down(nullptr, frameOf({0x41, 0xCC, 0x01, 0x77, 0x07, 0xFF}));
    ASSERT_TRUE(eventuallyTrue([&] { return itf->getMalformedFrames() == 1; }));
    EXPECT_EQ(device.dataRequests().size(), 3u);
}

// A layer named with eight bytes gives the dongle those eight as its extended address.
TEST_F(cc2531Interface, anEightByteNameIsTheDonglesExtendedAddress) {
    ieee802154 node;
    itf->addProtocol("02:00:00:00:00:00:21:0c", &node);
    node.setRadio(0x210c, 0x0023, 26);
    ASSERT_TRUE(node.init());
    EXPECT_TRUE(eventuallyTrue([&] {
        return device.extendedAddress() == std::array<uint8_t, 8>{0x0C, 0x21, 0, 0, 0, 0, 0, 0x02};
    }));
    itf->removeProtocol("02:00:00:00:00:00:21:0c");
}

// A received payload with two short addresses becomes a frame 0x01 0x88, numbered from 0, with the
// FCS low byte first; with a Mirror it reaches the Mirror twice (behind the header and unchanged);
// a frame for another short address stops at the 802.15.4 layer.
TEST_F(cc2531Interface, framesReceived) {
    ASSERT_TRUE(itf->set("Mirror", "mirror0"));
    device.indicate(2, {0x02, 0x00}, 2, {0x01, 0x00}, 0x0777, {0x41, 0x01});
    device.indicate(2, {0x02, 0x00}, 2, {0x05, 0x00}, 0x0777, {0x41, 0x02});
    device.indicate(2, {0x02, 0x00}, 2, {0xFF, 0xFF}, 0x0777, {0x41, 0x03});
    ASSERT_TRUE(above.waitCount(2));
    ASSERT_TRUE(eventuallyTrue([&] { return mirror->kept().size() == 6; }));
    auto got = above.kept();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], withFcs({0x01, 0x88, 0x00, 0x77, 0x07, 0x01, 0x00, 0x77, 0x07, 0x02, 0x00, 0x41, 0x01}));
    EXPECT_EQ(got[1], withFcs({0x01, 0x88, 0x02, 0x77, 0x07, 0xFF, 0xFF, 0x77, 0x07, 0x02, 0x00, 0x41, 0x03}));
    auto mirrored = mirror->kept();
    EXPECT_EQ(bytes(mirrored[0].begin() + 12, mirrored[0].begin() + 14), (bytes{0x80, 0x9A}));
    EXPECT_EQ(bytes(mirrored[0].begin() + 14, mirrored[0].end()), got[0]);
    EXPECT_EQ(mirrored[1], got[0]);
}

// ---- ble ---------------------------------------------------------------------------------------

// Over Ethernet: broadcast frames tagged "ble" behind the 10-byte header (access address, 02,
// P + 4, P, 0x0040); received frames lose the header, the own broadcast and other tags are
// consumed, a frame shorter than the header too.
TEST(bleLayer, ethernetTransport) {
    sinkBelow eth("ethernet");
    ble layer;
    eth.addProtocol("ble", &layer);
    layer.setAccessAddress(0x11223344);
    const bytes payload(20, 0xAB);
    ASSERT_EQ(layer.down(nullptr, frameOf(payload)), 1);
    auto sent = eth.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->getL2Destination(), "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(sent[0]->getProtocol(), "ble");
    bytes expected = {0x11, 0x22, 0x33, 0x44, 0x02, 0x18, 0x00, 0x14, 0x00, 0x40};
    expected.insert(expected.end(), payload.begin(), payload.end());
    const uint8_t* p = sent[0]->getData(-1);
    EXPECT_EQ(bytes(p, p + sent[0]->getLength(-1)), expected);

    bytes fromPeer = expected;
    fromPeer[0] = 0x55;
    auto other = frameOf(fromPeer);
    other->setProtocol("ble");
    EXPECT_EQ(layer.sendUp(*other), 1);
    EXPECT_EQ(bytes(other->getData(-1), other->getData(-1) + other->getLength(-1)), payload);
    auto own = frameOf(expected);
    own->setProtocol("ble");
    EXPECT_EQ(layer.sendUp(*own), 2);
    auto ipv6 = frameOf(fromPeer);
    ipv6->setProtocol("ipv6");
    EXPECT_EQ(layer.sendUp(*ipv6), 2);
    auto shortFrame = frameOf({0x55, 0x22, 0x33});
    shortFrame->setProtocol("ble");
    EXPECT_EQ(layer.sendUp(*shortFrame), 2);
    EXPECT_EQ(layer.getShortFrames(), 1u);

    // Without a transport below nothing goes.
    ble alone;
    EXPECT_EQ(alone.sendDown(frameOf(payload)), 0);
}

// The capture of a 20-byte payload is a 33-byte record (link type 251) that tshark reads as a BLE
// data PDU with L2CAP length 20 on channel 0x0040.
TEST(bleLayer, captureReadsInTshark) {
    sinkBelow eth("ethernet");
    ble layer;
    eth.addProtocol("ble", &layer);
    layer.setAccessAddress(0x50654321);
    std::string result;
    EXPECT_FALSE(layer.query({"Start_PCAP"}, result));
    ASSERT_TRUE(layer.set("PCAP_Filename", "ble.pcap"));
    ASSERT_TRUE(layer.query({"Start_PCAP"}, result));
    EXPECT_EQ(result, "started");
    layer.down(nullptr, frameOf(bytes(20, 0x5A)));
    ASSERT_TRUE(layer.query({"Stop_PCAP"}, result));
    EXPECT_EQ(result, "stopped");
    const std::string file = listed(layer.get(), "PCAP_TempFilename").substr(4);
    uint32_t linkType = 0;
    auto kept = records(file, linkType);
    EXPECT_EQ(linkType, 251u);
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(kept[0].size(), 33u);
    EXPECT_EQ(bytes(kept[0].begin(), kept[0].begin() + 10), (bytes{0x21, 0x43, 0x65, 0x50, 0x02, 24, 20, 0, 0x40, 0}));
    EXPECT_EQ(bytes(kept[0].end() - 3, kept[0].end()), (bytes{0, 0, 0}));
    if (!haveTshark()) GTEST_SKIP() << "tshark missing";
    std::string decoded = commandOutput("tshark -r '" + file +
                                        "' -T fields -e btle.access_address -e btle.data_header.length "
                                        "-e btl2cap.length -e btl2cap.cid 2>/dev/null");
    EXPECT_EQ(decoded, "0x50654321\t24\t20\t0x0040\n") << decoded;
    unlink(file.c_str());
}

// On the virtual BLE medium a node does not hear its own frames.
TEST(bleLayer, virtualMediumLeavesOutTheSender) {
    auto medium = std::make_shared<lowLevelVirtualBLEIf>();
    ASSERT_TRUE(medium->init());
    ble a, b;
    recordLayer aboveA, aboveB;
    medium->addProtocol("ble", &a);
    medium->addProtocol("ble", &b);
    a.addProtocol("rec", &aboveA);
    b.addProtocol("rec", &aboveB);
    a.down(nullptr, frameOf({1, 2, 3}));
    ASSERT_TRUE(aboveB.waitCount(1));
    EXPECT_EQ(aboveB.kept()[0], (bytes{1, 2, 3}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(aboveA.kept().empty());
    medium->detachAll();
}

// Over an NRF52840: "Connect" leads to gap_connected, l2cap_setup and data_ready; a packet goes
// out as "ble send" with data_down; "evt:data" brings three bytes up with data_in; Disconnect,
// Scan and Scanned_List; "Role" is only reported; close stops while connected.
TEST(bleLayer, nrf52840Dongle) {
    nrf52840Simulator device;
    ASSERT_TRUE(device.start());
    auto itf = std::make_shared<lowLevelNRF52840If>(device.path());
    ASSERT_TRUE(itf->init());
    itf->open("NRF52840+BLE+1");
    itf->getDriver()->setDelays(200, 200);
    ble layer;
    recordLayer above;
    eventLog events;
    itf->addProtocol("ble", &layer);
    layer.addProtocol("rec", &above);
    events.attach(layer);
    layer.setOwnAddress("C0:00:00:00:00:01");
    ASSERT_TRUE(layer.init());
    EXPECT_TRUE(device.waitCommand("ble set_address C0:00:00:00:00:01"));
    EXPECT_TRUE(device.waitCommand("ble adv")) << "a slave advertises";
    EXPECT_EQ(listed(layer.get(), "Role"), "read:1");
    EXPECT_FALSE(layer.set("Role", "0"));
    EXPECT_FALSE(layer.isL2capUp());

    // Before the channel is up a packet is dropped, yet reported.
    ASSERT_EQ(layer.down(nullptr, frameOf({1})), 1);
    EXPECT_TRUE(events.waitFor("data_down C0:00:00:00:00:01"));

    ASSERT_TRUE(layer.set("Dest_BD_Address", "C0:00:00:00:00:02"));
    std::string result;
    ASSERT_TRUE(layer.query({"Connect"}, result));
    EXPECT_EQ(result, "ok");
    EXPECT_TRUE(device.waitCommand("ble connect C0:00:00:00:00:02"));
    ASSERT_TRUE(events.waitFor("data_ready C0:00:00:00:00:01"));
    EXPECT_TRUE(device.waitCommand("ble receive"));
    EXPECT_TRUE(layer.isL2capUp());
    EXPECT_EQ(listed(layer.get(), "Data_Ready"), "read:1");
    EXPECT_EQ(listed(layer.get(), "Connected"), "read:1");
    ASSERT_TRUE(layer.query({"Connect", "none", "C0:00:00:00:00:03"}, result));
    EXPECT_TRUE(device.waitCommand("ble connect C0:00:00:00:00:03"));

    ASSERT_EQ(layer.down(nullptr, frameOf({0x0A, 0x0B, 0x0C})), 1);
    EXPECT_TRUE(device.waitCommand("ble send 0A0B0C"));
    device.report("evt:data 0A0B0C");   // what the other node sent
    ASSERT_TRUE(above.waitCount(1));
    EXPECT_EQ(above.kept()[0], (bytes{0x0A, 0x0B, 0x0C}));
    EXPECT_TRUE(events.waitFor("data_in C0:00:00:00:00:01"));
    EXPECT_TRUE(events.waitFor("data_out C0:00:00:00:00:01"));
    auto all = events.all();
    std::vector<std::string> connection;
    for (const auto& e : all)
        if (e.find("gap_connected") == 0 || e.find("l2cap_setup") == 0 || e.find("data_ready") == 0)
            connection.push_back(e.substr(0, e.find(' ')));
    EXPECT_EQ(std::vector<std::string>(connection.begin(), connection.begin() + 3),
              (std::vector<std::string>{"gap_connected", "l2cap_setup", "data_ready"}));

    device.setScanned({"0:D0:00:00:00:00:01", "2:D0:00:00:00:00:02"});
    ASSERT_TRUE(layer.query({"Scan"}, result));
    ASSERT_TRUE(eventuallyTrue([&] { return listed(layer.get(), "Scanned_List") != ""; }));
    EXPECT_EQ(listed(layer.get(), "Scanned_List"), "read:\"public:[D0:00:00:00:00:01]/private:[D0:00:00:00:00:02]\"");

    ASSERT_TRUE(layer.query({"Disconnect"}, result));
    EXPECT_TRUE(device.waitCommand("ble l2cap_release"));
    EXPECT_TRUE(events.waitFor("l2cap_released C0:00:00:00:00:01"));
    EXPECT_TRUE(events.waitFor("gap_disconnected C0:00:00:00:00:01"));
    EXPECT_FALSE(layer.isL2capUp());

    layer.close();
    EXPECT_TRUE(device.waitCommand("ble reset"));
    events.clear();
    device.report("evt:c:x");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(events.all().empty()) << "a closed layer hears nothing";
    itf->detachAll();
    itf->close();
}

// Over a CC2540: the dongle's state as attributes, "Role" re-initialises it, "Connect" with an
// address or with "Dest_BD_Address", loopback, and every sighting in "Scanned_List".
TEST(bleLayer, cc2540Dongle) {
    cc2540Simulator device;
    ASSERT_TRUE(device.start());
    auto itf = std::make_shared<lowLevelCC2540If>(device.path());
    ASSERT_TRUE(itf->init());
    ble layer;
    itf->addProtocol("ble", &layer);
    layer.setTag("b1");
    ASSERT_TRUE(layer.init());
    ASSERT_TRUE(eventuallyTrue([&] { return listed(layer.get(), "BD_Address") == "read:00:1A:7D:DA:71:13"; }));
    std::string listing = layer.get();
    EXPECT_EQ(listed(listing, "Role"), "set:0");
    EXPECT_EQ(listed(listing, "Connected"), "read:0");
    EXPECT_EQ(listed(listing, "Scanned_List"), "") << "no line for an empty list";
    EXPECT_EQ(listing.substr(listing.rfind('\n') + 1), "set b1 Dest_BD_Address ");

    // The peripheral role advertises the layer's tag.
    ASSERT_TRUE(layer.set("Role", "1"));
    EXPECT_TRUE(device.waitCommand("07 FE 06 01 04 03 09 62 31"));
    EXPECT_EQ(listed(layer.get(), "Role"), "set:1");
    std::string result;
    ASSERT_TRUE(layer.set("Dest_BD_Address", "01:02:03:04:05:06"));
    ASSERT_TRUE(layer.query({"Connect"}, result));
    EXPECT_TRUE(device.waitCommand("09 FE 09 00 00 00 06 05 04 03 02 01"));
    ASSERT_TRUE(layer.query({"Connect", "AA:BB:CC:DD:EE:FF"}, result));
    EXPECT_TRUE(device.waitCommand("09 FE 09 00 00 00 FF EE DD CC BB AA"));
    ASSERT_TRUE(eventuallyTrue([&] { return listed(layer.get(), "Connected") == "read:1"; }));
    EXPECT_EQ(listed(layer.get(), "ConnHandle"), "read:66");
    ASSERT_TRUE(layer.query({"Disconnect"}, result));
    EXPECT_TRUE(device.waitCommand("0A FE 03 42 00 13"));

    ASSERT_TRUE(layer.query({"Enable_Loopback"}, result));
    ASSERT_TRUE(eventuallyTrue([&] { return listed(layer.get(), "Loopback") == "read:1"; }));
    ASSERT_TRUE(layer.query({"Disable_Loopback"}, result));
    EXPECT_TRUE(device.waitCommand("02 18 01 00"));

    ASSERT_TRUE(layer.set("Role", "0"));
    device.setDevices({{{1, 2, 3, 4, 5, 6}, 0}, {{1, 2, 3, 4, 5, 6}, 0}});
    ASSERT_TRUE(layer.query({"Scan"}, result));
    ASSERT_TRUE(eventuallyTrue([&] { return listed(layer.get(), "Scanning") == "read:0" &&
                                            listed(layer.get(), "Scanned_List") != ""; }));
    EXPECT_EQ(listed(layer.get(), "Scanned_List"), "read:\"public:[06:05:04:03:02:01]/public:[06:05:04:03:02:01]\"");

    // A packet from above is only passed back as a local echo; the layer has no data path here.
    EXPECT_EQ(layer.sendDown(frameOf({1, 2})), 0);
    layer.close();
    itf->detachAll();
    itf->close();
}
