// The codec catalogue: one prototype of each of the 34 classes with its identity, and the
// classes created by name.
#include "core/protocol.h"
#include "media/codec/codecCatalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace vq {
namespace {

TEST(codecCatalogue, ThirtyFourPrototypesWithTheirIdentities)
{
    const auto catalogue = buildCodecCatalogue();
    ASSERT_EQ(catalogue.size(), 34u);
    struct row {
        size_t index;
        const char* name;
        uint8_t pt;
        int32_t id;
        bool dynamic;
        int32_t rate;
        int32_t maxRate;
        const char* media;
    };
    const row cases[] = {
        {0, "pcmu", 0, 10, false, 8000, 8000, "audio"},
        {1, "pcma", 8, 11, false, 8000, 8000, "audio"},
        {2, "iLBC", 97, 2, true, 8000, 8000, "audio"},
        {6, "opus", 117, 34, true, 8000, 48000, "audio"},
        {12, "telephone-event", 101, 0, false, 8000, 48000, ""},
        {18, "g7221", 110, 26, true, 8000, 8000, "audio"},
        {19, "g726", 110, 6, false, 8000, 8000, "audio"},
        {20, "g722", 9, 5, false, 16000, 16000, "audio"},
        {23, "amr-wb", 111, 27, true, 8000, 16000, "audio"},
        {27, "h264", 99, 13, true, 90000, 8000, "video"},
        {33, "theora", 98, 16, true, 90000, 8000, "video"},
    };
    for (const row& c : cases) {
        const baseCodec& codec = *catalogue[c.index];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codec.getName(), c.name);
        EXPECT_EQ(codec.getPayloadTypeRx(), c.pt);
        EXPECT_EQ(codec.getPayloadTypeTx(), c.pt);
        EXPECT_EQ(codec.getCodecId(), c.id);
        EXPECT_EQ(codec.getAllowDynamicPt(), c.dynamic);
        EXPECT_EQ(codec.getSamplingRate(), c.rate);
        EXPECT_EQ(codec.getMaxSamplingRate(), c.maxRate);
        EXPECT_EQ(codec.getMediaType(), c.media);
    }
    // The dynamic flag follows the payload type but for g726 and telephone-event.
    for (const auto& codec : catalogue) {
        const bool exception = codec->getName() == "g726" || codec->getName() == "telephone-event";
        EXPECT_EQ(codec->getAllowDynamicPt(), codec->getPayloadTypeRx() >= 96 && !exception) << codec->getName();
        if (codec->getMediaType() == "video") {
            protocol layer("rtp");
            const std::string listing = codec->get(layer);
            const std::string prefix = "\nset " + std::to_string(layer.getInstanceId()) + " codec " + codec->getName();
            EXPECT_NE(listing.find(prefix + " Width 176\n" + prefix.substr(1) + " Height 144"), std::string::npos)
                << listing;
        }
    }
}

TEST(codecCatalogue, TwoCataloguesShareNoObject)
{
    const auto a = buildCodecCatalogue();
    const auto b = buildCodecCatalogue();
    std::set<const baseCodec*> seen;
    for (const auto& c : a)
        seen.insert(c.get());
    for (const auto& c : b)
        EXPECT_EQ(seen.count(c.get()), 0u) << c->getName();
    a[0]->set("Payload_Type_RX", "5");
    EXPECT_EQ(b[0]->getPayloadTypeRx(), 0);
}

TEST(codecCatalogue, EveryClassIsMadeByNameAndUnknownNamesAreNone)
{
    for (const codecClassInfo& row : codecClasses()) {
        auto codec = makeCodecByClassName(row.className);
        ASSERT_TRUE(codec) << row.className;
        EXPECT_EQ(codec->getName(), row.encodingName);
    }
    EXPECT_EQ(makeCodecByClassName("pcmu"), nullptr); // an encoding name is no class name
    EXPECT_EQ(makeCodecByClassName(""), nullptr);
}

TEST(codecCatalogue, ClassWithoutEngineIsListedButNotOffered)
{
    // Every class of the catalogue now has its engine: the engine-less form stands alone.
    auto codec = std::make_shared<engineLessCodec>(98, "theora", 16, true);
    EXPECT_TRUE(codec->isOffered());
    EXPECT_FALSE(codec->createStack());
    EXPECT_FALSE(codec->isOffered());
    EXPECT_FALSE(codec->start());
    auto g711 = makeCodecByClassName("g711u");
    EXPECT_TRUE(g711->createStack());
    EXPECT_TRUE(g711->isOffered());
}

} // namespace
} // namespace vq
