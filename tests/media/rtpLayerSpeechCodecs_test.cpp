// Speech codec classes over the frame-engine stacks: their engines take the class's rate and
// packet time, a remote fmtp reaches the engine's parser, and an engine whose coder this build
// lacks keeps the codec from starting.
#include "media/codec/codecCatalogue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vq {
namespace {

template <class Codec> auto* engineOf(const std::shared_ptr<baseCodec>& codec)
{
    auto* typed = dynamic_cast<Codec*>(codec.get());
    return typed ? typed->getEngine() : nullptr;
}

TEST(rtpLayerSpeechCodecs, RemoteFmtpReachesTheEngine)
{
    auto g723 = makeCodecByClassName("g7231");
    auto wideband = makeCodecByClassName("g7221");
    auto g729codec = makeCodecByClassName("g729");
    for (const auto& codec : {g723, wideband, g729codec}) {
        ASSERT_TRUE(codec);
        codec->processSdp("annexa=yes", "G723/8000", 1); // no engine yet: nothing to reach
        ASSERT_TRUE(codec->createStack());
    }
    EXPECT_EQ(engineOf<g7231>(g723)->GetCompressionRate(), 1);
    EXPECT_FALSE(engineOf<g7231>(g723)->GetAnnexA());
    g723->processSdp("annexa=yes", "G723/8000", 1);
    EXPECT_TRUE(engineOf<g7231>(g723)->GetAnnexA());

    wideband->processSdp("bitrate=24000", "G7221/16000", 0);
    EXPECT_EQ(engineOf<g7221>(wideband)->GetCompressionRate(), 0);
    wideband->processSdp("bitrate=32000", "G7221/16000", 0);
    EXPECT_EQ(engineOf<g7221>(wideband)->GetCompressionRate(), 1);

    g729codec->processSdp("annexb=yes", "G729/8000", 0);
    EXPECT_EQ(engineOf<g729>(g729codec)->GetVAD(), 1);
    g729codec->processSdp("annexb=no", "G729/8000", 0);
    EXPECT_EQ(engineOf<g729>(g729codec)->GetVAD(), 0);
}

TEST(rtpLayerSpeechCodecs, EngineWithoutItsCoderDoesNotStart)
{
    for (const char* name : {"g7231", "g7221", "g728"}) {
        SCOPED_TRACE(name);
        auto codec = makeCodecByClassName(name);
        ASSERT_TRUE(codec->createStack());
        EXPECT_TRUE(codec->isOffered());
        EXPECT_FALSE(codec->start());
        EXPECT_FALSE(codec->stop());
        EXPECT_TRUE(codec->set("Activate", "1")); // answers true whatever the engine does
        std::vector<int16_t> pcm(240);
        std::vector<uint8_t> payload(4096);
        codecFrame in, out;
        in.data = reinterpret_cast<uint8_t*>(pcm.data());
        in.length = int32_t(pcm.size() * 2);
        out.data = payload.data();
        EXPECT_EQ(codec->encode(in, out), 0);
    }
}

} // namespace
} // namespace vq
