// The speech codec classes over the stacks of the remaining codecs: each creates its stack, a
// second codec object of the class decodes what the first encodes, and a 1000-Hz tone comes back
// as a 1000-Hz tone; the classes whose coder this system lacks are listed but neither offered
// nor started.
#include "media/codec/codecCatalogue.h"

#include "codecStackTools.h"

#include <gtest/gtest.h>

#include <vector>

namespace vq {
namespace {

using test::Samples;

// Encodes the tone block by block through one codec object and decodes each payload through
// another of the same class, as the two ends of a call do.
Samples throughTwoCodecs(baseCodec& sender, baseCodec& receiver, const Samples& tone, int block, int& payloads)
{
    Samples back;
    payloads = 0;
    uint16_t sequence = 0;
    for (size_t at = 0; at + size_t(block) <= tone.size(); at += size_t(block)) {
        Samples pcm(tone.begin() + long(at), tone.begin() + long(at) + block);
        std::vector<uint8_t> payload(8192);
        codecFrame in, out;
        in.data = reinterpret_cast<uint8_t*>(pcm.data());
        in.length = int32_t(pcm.size() * 2);
        out.data = payload.data();
        const int n = sender.encode(in, out);
        if (n <= 0)
            continue;
        ++payloads;
        codecFrame received, decoded;
        received.data = payload.data();
        received.length = n;
        const uint8_t header[12] = {0x80, uint8_t(receiver.getPayloadTypeRx()), uint8_t(sequence >> 8), uint8_t(sequence),
                                    0, 0, 0, 0, 1, 2, 3, 4};
        ++sequence;
        std::copy(header, header + 12, received.rtpHeader);
        std::vector<int16_t> samples(32768);
        decoded.data = reinterpret_cast<uint8_t*>(samples.data());
        const int bytes = receiver.decode(received, decoded);
        back.insert(back.end(), samples.begin(), samples.begin() + bytes / 2);
    }
    return back;
}

TEST(codecClassStacks, EachClassCarriesATone)
{
    struct row {
        const char* className;
        int block; // samples per encode call at 8000 Hz
    };
    const row cases[] = {{"g7231", 240}, {"speex", 160}, {"gsmfr", 160}, {"silk", 160}, {"aac", 160}, {"mpa", 160}};
    const Samples tone = test::sine(16000, 8000);
    for (const row& c : cases) {
        SCOPED_TRACE(c.className);
        auto sender = makeCodecByClassName(c.className);
        auto receiver = makeCodecByClassName(c.className);
        ASSERT_TRUE(sender && receiver);
        ASSERT_TRUE(sender->createStack());
        ASSERT_TRUE(receiver->createStack());
        if (!sender->start() || !receiver->start()) {
            ADD_FAILURE() << "the codec does not start";
            continue;
        }
        int payloads = 0;
        const Samples back = throughTwoCodecs(*sender, *receiver, tone, c.block, payloads);
        EXPECT_GT(payloads, 0);
        ASSERT_GT(back.size(), 8000u) << payloads << " payloads";
        EXPECT_NEAR(test::peakFrequency(Samples(back.begin() + long(back.size() / 2), back.end()), 8000), 1000, 30);
        EXPECT_TRUE(sender->stop());
        EXPECT_TRUE(receiver->stop());
    }
}

// A layer built from its plain definition never sets "Activate": the codecs made as the agent
// makes them (engine created, not started) encode and decode all the same.
TEST(codecClassStacks, ClassesCodeWithoutActivate)
{
    struct row {
        const char* className;
        int rate;
        int block; // samples per encode call at the codec's rate
    };
    const row cases[] = {{"g711u", 8000, 160}, {"gsmfr", 8000, 160}, {"speex", 8000, 160}, {"g729", 8000, 160},
                         {"g7231", 8000, 240},  {"g726", 8000, 160},  {"g722", 16000, 320}, {"amr", 8000, 160},
                         {"amrwb", 16000, 320}, {"gsmefr", 8000, 160}, {"silk", 8000, 160}, {"opus", 8000, 160},
                         {"aac", 8000, 160}};
    for (const row& c : cases) {
        SCOPED_TRACE(c.className);
        const Samples tone = test::sine(2 * c.rate, c.rate, 440);
        auto sender = makeCodecByClassName(c.className);
        auto receiver = makeCodecByClassName(c.className);
        ASSERT_TRUE(sender && receiver);
        ASSERT_TRUE(sender->createStack());
        ASSERT_TRUE(receiver->createStack());
        int payloads = 0;
        const Samples back = throughTwoCodecs(*sender, *receiver, tone, c.block, payloads);
        EXPECT_GT(payloads, 0);
        ASSERT_GT(back.size(), size_t(c.rate)) << payloads << " payloads";
        EXPECT_NEAR(test::peakFrequency(Samples(back.begin() + long(back.size() / 2), back.end()), c.rate), 440, 10);
        // Started by its first frame: "Activate" now finds it running.
        EXPECT_FALSE(sender->start());
        EXPECT_TRUE(sender->stop());
    }
}

// The far end's AAC configuration goes to the decoder; one the decoder refuses (object type 0)
// leaves ours in its place, and the codec still codes and decodes.
TEST(codecClassStacks, AacCodesWhateverConfigTheFarEndGives)
{
    const Samples tone = test::sine(16384, 8000, 440);
    for (const char* fmtp : {"profile-level-id=40;cpresent=0;config=40002b103fc0", "cpresent=0;config=400000103fc0"}) {
        SCOPED_TRACE(fmtp);
        auto sender = makeCodecByClassName("aac");
        auto receiver = makeCodecByClassName("aac");
        ASSERT_TRUE(sender->createStack());
        ASSERT_TRUE(receiver->createStack());
        receiver->processSdp(fmtp, "MP4A-LATM/8000", 0);
        int payloads = 0;
        const Samples back = throughTwoCodecs(*sender, *receiver, tone, 1024, payloads);
        EXPECT_GT(payloads, 10);
        ASSERT_GT(back.size(), 8000u);
        EXPECT_NEAR(test::peakFrequency(Samples(back.begin() + long(back.size() / 2), back.end()), 8000), 440, 10);
    }
}

TEST(codecClassStacks, ClassesWithoutTheirCoderAreListedButNotOffered)
{
    for (const char* name : {"rta", "g718", "isac", "g7221", "g728", "evs"}) {
        SCOPED_TRACE(name);
        auto codec = makeCodecByClassName(name);
        ASSERT_TRUE(codec);
        EXPECT_TRUE(codec->isOffered());
        ASSERT_TRUE(codec->createStack());
        EXPECT_FALSE(codec->isOffered());
        EXPECT_FALSE(codec->start());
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
