// The quic tagging layer: its option, the tag on the way down and the absorption on the way up.
#include <gtest/gtest.h>

#include "net/quic.h"
#include "net/udpTestLayers.h"

namespace vq {
namespace {

using test::appLayer;
using test::downTaker;

// Tests the quic layer between a recording layer below and an app layer above, linked with
// addProtocol() before packets move. The option goes in through set() and is read back from the
// end of the get() listing. A packet given to down() must reach the lower layer with its payload
// intact and its tag replaced, while packets given to in() must never reach the app layer.
TEST(quicLayer, optionIsListedAsZeroOrOne)
{
    struct {
        const char* value;
        const char* shown;
    } cases[] = {{"0", "0"}, {"5", "1"}, {"1", "1"}, {"x", "0"}};
    quic layer;
    const std::string tail = "set " + layer.getId() + " GQUIC ";
    EXPECT_NE(layer.get().find(tail + "1\n"), std::string::npos);
    for (const auto& c : cases) {
        EXPECT_TRUE(layer.set("GQUIC", c.value));
        std::string listing = layer.get();
        // The 2 covers the digit and the newline, so the option has to be the last line listed.
        EXPECT_EQ(listing.substr(listing.size() - tail.size() - 2), tail + c.shown + "\n") << c.value;
    }
}

TEST(quicLayer, sentPacketsArriveBelowTaggedAndUnchanged)
{
    downTaker below("udp");
    quic layer;
    below.addProtocol("quic", &layer);
    auto packet = std::make_unique<msg>();
    // Length 8 is the byte 0xc3 plus the seven letters.
    packet->setData("\xc3payload", 8);
    packet->setProtocol("app");
    EXPECT_EQ(layer.down(nullptr, std::move(packet)), 1);
    ASSERT_EQ(below.sent.size(), 1u);
    EXPECT_EQ(below.sent[0].tag, "quic");
    EXPECT_EQ(test::textOf(below.sent[0].payload), "\xc3payload");
}

TEST(quicLayer, packetsFromBelowGoNoFurther)
{
    downTaker below("udp");
    quic layer;
    appLayer app;
    below.addProtocol("quic", &layer);
    layer.addProtocol("app", &app);
    std::string key;
    msg probe;
    layer.setBlocked(true, false);
    EXPECT_EQ(layer.getIndex(key, probe), 1);
    EXPECT_EQ(key, "quic");
    auto packet = std::make_unique<msg>();
    packet->setData("abc", 3);
    EXPECT_TRUE(below.in(std::move(packet), false));
    auto direct = std::make_unique<msg>();
    direct->setData("def", 3);
    // Called directly, in() returns false, though the lower layer's in() returned true.
    EXPECT_FALSE(layer.in(std::move(direct), true));
    EXPECT_TRUE(app.got.empty());
}

} // namespace
} // namespace vq
