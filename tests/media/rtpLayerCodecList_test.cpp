// The rtp layer's codec list: entries by receive payload type in ascending order, the first codec
// of an entry speaking for it, streams served by the codec at their position.
#include "media/codec/codecCatalogue.h"
#include "media/codec/codecList.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace vq
