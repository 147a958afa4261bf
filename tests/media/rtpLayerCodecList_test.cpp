// The rtp layer's codec list: entries by receive payload type in ascending order, the first codec
// of an entry speaking for it, streams served by the codec at their position.
#include "media/codec/codecCatalogue.h"
#include "media/codec/codecList.h"
#include "media/layers/rtpInfo.h"

#include <gtest/gtest.h>

#include <array>

namespace vq {
namespace {

using names = std::vector<std::string>;

// Stand-in streams: the list only keeps them and compares them by identity.
std::shared_ptr<rtpInfo> stream()
{
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<rtpInfo>(owner, reinterpret_cast<rtpInfo*>(owner.get()));
}

TEST(rtpLayerCodecList, EntriesInPayloadTypeOrder)
{
    codecList list;
    auto te = makeCodecByClassName("rfc4733");
    list.addCodec(te);
    list.addCodec(makeCodecByClassName("g711a"));
    list.addCodec(makeCodecByClassName("g711u"));
    EXPECT_EQ(list.names(), (names{"pcmu", "pcma", "telephone-event"}));
    EXPECT_EQ(list.getCodecByIndex(2), te);
    EXPECT_EQ(list.getCodecByIndex(3), nullptr);
    EXPECT_EQ(list.getCodecByPayloadType(101), te);
    EXPECT_EQ(list.findCodec("telephone-event"), te);
    EXPECT_EQ(list.findCodec("PCMU"), nullptr); // the name counts exactly
}

TEST(rtpLayerCodecList, PayloadTypeArgumentChangesOnlyTheReceiveSide)
{
    codecList list;
    auto codec = makeCodecByClassName("g711u");
    list.addCodec(codec, 96);
    EXPECT_EQ(codec->getPayloadTypeRx(), 96);
    EXPECT_EQ(codec->getPayloadTypeTx(), 0);
    EXPECT_EQ(list.getCodecByPayloadType(96), codec);
    EXPECT_EQ(list.getCodecByPayloadType(0), nullptr);
}

TEST(rtpLayerCodecList, SecondCodecUnderOnePayloadTypeServesLaterStreams)
{
    codecList list;
    auto first = makeCodecByClassName("g7221");
    auto second = makeCodecByClassName("g726"); // also payload type 110
    EXPECT_EQ(list.addCodec(first), first);
    EXPECT_EQ(list.addCodec(second), first);
    EXPECT_EQ(list.names(), names{"g7221"});
    EXPECT_EQ(list.findCodec("g726"), nullptr);

    auto entry = list.findCodecInfo(110);
    ASSERT_TRUE(entry);
    auto a = stream();
    auto b = stream();
    auto c = stream();
    entry->setStreams({a, b, c});
    EXPECT_EQ(entry->getCodecForStream(a), first);
    EXPECT_EQ(entry->getCodecForStream(b), second);
    EXPECT_EQ(entry->getCodecForStream(c), second);
    EXPECT_EQ(entry->getCodecForStream(stream()), second);
}

TEST(rtpLayerCodecList, RemoveAndPutBack)
{
    codecList list;
    list.addCodec(makeCodecByClassName("g711u"));
    list.addCodec(makeCodecByClassName("g711a"));
    EXPECT_FALSE(list.removeCodec(9));
    auto entry = list.findCodecInfo(8);
    ASSERT_TRUE(list.removeCodec(8));
    EXPECT_EQ(list.names(), names{"pcmu"});
    EXPECT_FALSE(list.removeCodec(8));

    // Negotiation puts the entry back under another payload type; a taken one keeps its entry.
    list.addEntry(entry, 97);
    EXPECT_EQ(list.getCodecByPayloadType(97), entry->first());
    list.addEntry(std::make_shared<codecInfo>(makeCodecByClassName("g722")), 97);
    EXPECT_EQ(list.getCodecByPayloadType(97)->getName(), "pcma");
}

TEST(rtpLayerCodecList, SwitchingOffSparesCodecsWithStreams)
{
    codecList list;
    auto used = makeCodecByClassName("g711u");
    auto unused = makeCodecByClassName("g711a");
    list.addCodec(used);
    list.addCodec(unused);
    list.findCodecInfo(0)->addStream(stream());
    list.enableCodecs(false);
    EXPECT_TRUE(used->isEnabled());
    EXPECT_FALSE(unused->isEnabled());
    list.enableCodecs(true);
    EXPECT_TRUE(unused->isEnabled());
    EXPECT_EQ(codecList().getCodecByIndex(0), nullptr);
}

// The streams of a leg found by its addresses: over random starts and ends of legs (a leg started
// twice, streams set as a whole, ends of legs that are not there), each end takes exactly the
// streams a walk comparing the four addresses would take, in their order, and leaves the others'
// order as it was.
TEST(rtpLayerCodecList, AnEndedLegTakesExactlyItsStreamsAndKeepsTheOthersOrder)
{
    codecInfo entry(makeCodecByClassName("g711u"));
    std::vector<std::shared_ptr<rtpInfo>> plain;
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto legOf = [](uint32_t i) {
        return std::array<std::string, 4>{"192.0.2.10", std::to_string(40000 + 2 * (i % 7)), "192.0.2." + std::to_string(1 + i % 3),
                                          std::to_string(6000 + i % 5)};
    };
    for (int step = 0; step < 4000; ++step) {
        const auto leg = legOf(next(40));
        const uint32_t what = next(10);
        if (what < 5) {
            auto s = std::make_shared<rtpInfo>();
            s->localAddress = leg[0];
            s->localPort = leg[1];
            s->remoteAddress = leg[2];
            s->remotePort = leg[3];
            entry.addStream(s);
            plain.push_back(s);
        } else if (what == 5) {
            // Set as a whole (the order kept), as after a reset.
            entry.setStreams(plain);
        } else {
            std::vector<std::shared_ptr<rtpInfo>> expected, kept;
            for (const auto& s : plain)
                (s->localAddress == leg[0] && s->localPort == leg[1] && s->remoteAddress == leg[2] &&
                         s->remotePort == leg[3]
                     ? expected
                     : kept)
                    .push_back(s);
            const std::string key = codecInfo::legKey(leg[0], leg[1], leg[2], leg[3]);
            EXPECT_EQ(entry.holdsLeg(key), !expected.empty());
            std::vector<std::shared_ptr<rtpInfo>> taken;
            EXPECT_EQ(entry.removeLeg(key, [&](const std::shared_ptr<rtpInfo>& s) { taken.push_back(s); }),
                      expected.size());
            EXPECT_EQ(taken, expected);
            plain = kept;
            EXPECT_FALSE(entry.holdsLeg(key));
        }
        ASSERT_EQ(entry.streamList(), plain) << "step " << step;
    }
}

} // namespace
} // namespace vq
