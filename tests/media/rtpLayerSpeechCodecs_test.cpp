// Speech codec classes over the frame-engine stacks: their engines take the class's rate and
// packet time, a remote fmtp reaches the engine's parser, and an engine whose coder this build
// lacks keeps the codec from starting.
#include "media/codec/codecCatalogue.h"
#include "media/layers/rtp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>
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

TEST(rtpLayerSpeechCodecs, EncodedDataFileNameStaysInsideTheWorkFolders)
{
    auto codec = makeCodecByClassName("g711u");
    EXPECT_TRUE(codec->set("Encoded_Data_Filename", "calls/one.raw"));
    for (const char* outside : {"/etc/passwd", "../../one.raw", "calls/../../../x.raw"}) {
        EXPECT_FALSE(codec->set("Encoded_Data_Filename", outside)) << outside;
        EXPECT_EQ(codec->getEncodedDataFilename(), "calls/one.raw");
    }
    EXPECT_TRUE(codec->set("Encoded_Data_Filename", ""));
}

TEST(rtpLayerSpeechCodecs, EngineWithoutItsCoderDoesNotStart)
{
    for (const char* name : {"g7221", "g728"}) {
        SCOPED_TRACE(name);
        auto codec = makeCodecByClassName(name);
        ASSERT_TRUE(codec->createStack());
        EXPECT_FALSE(codec->isOffered());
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

// Two layers, each offering its own keys in its crypto attribute: a codec set up from one layer
// and the other's attribute protects with the suite of "SRTP_Cypher", and the codec on the other
// side decodes what it sent; a codec keyed otherwise drops it.
TEST(rtpLayerSpeechCodecs, SrtpFromTheLayerKeysAndTheRemoteAttribute)
{
    rtp near, far, stranger;
    for (rtp* layer : {&near, &far, &stranger}) {
        layer->init();
        layer->set("Negotiate_SRTP", "1");
    }
    struct {
        const char* cypher;
        int tag;
    } suites[] = {{"0", 10}, {"1", 4}, {"2", 10}, {"5", 4}};
    for (const auto& suite : suites) {
        SCOPED_TRACE(suite.cypher);
        std::string nearOffer, farOffer, strangerOffer;
        for (rtp* layer : {&near, &far, &stranger})
            layer->set("SRTP_Cypher", suite.cypher);
        ASSERT_TRUE(near.buildCryptoAttribute("audio", nearOffer));
        ASSERT_TRUE(far.buildCryptoAttribute("audio", farOffer));
        ASSERT_TRUE(stranger.buildCryptoAttribute("audio", strangerOffer));
        auto sender = makeCodecByClassName("g711u");
        auto receiver = makeCodecByClassName("g711u");
        auto wrongKeys = makeCodecByClassName("g711u");
        EXPECT_FALSE(sender->setupSrtp(farOffer, 0, near, nullptr, nullptr)); // no engine yet
        for (const auto& codec : {sender, receiver, wrongKeys})
            ASSERT_TRUE(codec->createStack());
        ASSERT_TRUE(sender->setupSrtp(farOffer, 0, near, nullptr, nullptr));
        ASSERT_TRUE(receiver->setupSrtp(nearOffer, 0, far, nullptr, nullptr));
        // Expects the stranger's keys, not the near layer's.
        ASSERT_TRUE(wrongKeys->setupSrtp(strangerOffer, 0, far, nullptr, nullptr));

        std::vector<int16_t> pcm(160, 1000);
        std::vector<uint8_t> packet(400, 0);
        packet[0] = 0x80;
        packet[3] = 1;
        codecFrame in, out;
        in.data = reinterpret_cast<uint8_t*>(pcm.data());
        in.length = 320;
        out.data = packet.data() + 12;
        ASSERT_EQ(sender->encode(in, out), 160);
        const int sent = sender->protect(packet.data(), 12 + 160);
        EXPECT_EQ(sent, 12 + 160 + suite.tag);

        std::vector<int16_t> samples(1024);
        codecFrame received, decoded;
        std::memcpy(received.rtpHeader, packet.data(), 12);
        received.data = packet.data() + 12;
        received.length = sent - 12;
        decoded.data = reinterpret_cast<uint8_t*>(samples.data());
        std::vector<uint8_t> kept(packet);
        EXPECT_EQ(wrongKeys->decode(received, decoded), 0);
        EXPECT_EQ(receiver->decode(received, decoded), 320);
        EXPECT_EQ(samples[0], samples[1]); // a steady level decodes steady
        // Tampered on the way: dropped.
        kept[20] ^= 0x40;
        received.data = kept.data() + 12;
        EXPECT_EQ(receiver->decode(received, decoded), 0);
    }
}

} // namespace
} // namespace vq
