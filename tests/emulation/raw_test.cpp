// The raw data layer: payloads from below become "data <hex>" events and end there.
#include "emulation/raw.h"
#include "core/testLayer.h"
#include "emuEventLog.h"
#include "emuTestLayers.h"

#include <gtest/gtest.h>

using namespace vq;
using vq::test::eventLog;
using vq::test::testLayer;
using strings = std::vector<std::string>;

namespace {

std::unique_ptr<msg> packetOfBytes(const std::vector<uint8_t>& bytes) {
    auto m = std::make_unique<msg>();
    m->setData(bytes.data(), int(bytes.size()));
    return m;
}

struct rawFixture : ::testing::Test {
    vq::test::keepingLayer udp{"udp"};
    raw layer;
    testLayer above{"app"};
    eventLog events;
    rawFixture() {
        udp.addProtocol("raw", &layer);
        layer.addProtocol("app", &above);
        udp.indexResult = 1;
        udp.useBaseIndex = false;
        layer.setTag("r1");
        events.attach(layer);
    }
    // Delivers a packet from below the way the udp layer hands it on.
    void deliver(std::unique_ptr<msg> packet) { udp.in(std::move(packet), false); }
};

} // namespace

TEST_F(rawFixture, RaisesDataEventWithUpperCaseHexAndConsumes) {
    deliver(packetOfBytes({0x01, 0xAB, 0xFF}));
    EXPECT_EQ(events.snapshot(), strings{"event r1 data 01ABFF\n"});
    EXPECT_TRUE(above.upPayloads.empty());   // never passed above
}

TEST_F(rawFixture, EmptyPacketRaisesNothing) {
    deliver(packetOfBytes({}));
    EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(rawFixture, AccessIdRaisesTheEventOnceMoreForThatPeer) {
    layer.setPeerId("p7");
    auto packet = packetOfBytes({0x10, 0x20});
    packet->setAccessId("a42");
    deliver(std::move(packet));
    EXPECT_EQ(events.snapshot(), (strings{"event r1/p7 data 1020\n", "event r1/a42 data 1020\n"}));
}

TEST_F(rawFixture, NoEventsSilencesTheLayer) {
    ASSERT_TRUE(layer.set("No_Events", "1"));
    deliver(packetOfBytes({0x01}));
    EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(rawFixture, LargePayloadIsReportedWhole) {
    // 40000 bytes give 80000 hex digits, more than a formatted event text may hold.
    std::vector<uint8_t> bytes(40000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    deliver(packetOfBytes(bytes));
    auto lines = events.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "event r1 data ";
    ASSERT_EQ(lines[0].size(), prefix.size() + 80000 + 1);
    EXPECT_EQ(lines[0].substr(prefix.size(), 6), "00070E");
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "B9\n");   // 39999 * 7 mod 256 = 0xB9
}

TEST_F(rawFixture, SendDownTagsRawAndKeepsTheData) {
    udp.indexResult = 0;
    auto packet = packetOfBytes({'h', 'i'});
    EXPECT_EQ(layer.down(&above, std::move(packet)), 1);
    EXPECT_EQ(udp.downPayloads, strings{"hi"});
    ASSERT_EQ(udp.sent.size(), 1u);
    EXPECT_EQ(udp.sent[0]->getProtocol(), "raw");
}

TEST(Raw, DeliveredUnderTheKeyRaw) {
    raw layer;
    std::string key;
    msg packet;
    EXPECT_EQ(layer.getIndex(key, packet), 1);
    EXPECT_EQ(key, "raw");
}
