// The codec object's common parameters: their listing for a layer, the setter's keys and number
// reading, the sampling rate rule, and a G.711 codec running its engine on the caller's thread.
#include "media/codec/codecCatalogue.h"

#include "common/tempFolder.h"
#include "core/protocol.h"
#include "core/util/platform.h"
#include "media/SRTPContext.h"
#include "media/layers/rtp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace vq {
namespace {

// A newline at the end of the text yields no extra empty element, so comparing the split lines
// alone cannot show one. That is why the listing test looks at the last character of the text
// separately.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(codecObject, ListsTheTenCommonLinesForItsLayer)
{
    // A bare protocol object is enough here: the codec is never added to it, and its tag r1 is
    // what follows "set" in every expected line.
    protocol layer("rtp");
    layer.setTag("r1");
    g711u codec;
    const std::string text = codec.get(layer);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    const std::string tmp = codec.getEncodedDataTmpFilename();
    EXPECT_FALSE(tmp.empty());
    // The whole vector is compared, so the order and number of the lines count, as does the blank
    // left after Encoded_Data_Filename when its value is empty. The temporary name differs from
    // object to object, so it is read from the codec rather than written out.
    const std::vector<std::string> expected = {
        "set r1 codec pcmu Enabled 1",
        "set r1 codec pcmu Offer 1",
        "set r1 codec pcmu Save_Encoded_Data 0",
        "set r1 codec pcmu Encoded_Data_Filename ",
        "set r1 codec pcmu Encoded_Data_TmpFilename " + tmp,
        "set r1 codec pcmu Sampling_Rate 8000",
        "set r1 codec pcmu Packet_Duration 20",
        "set r1 codec pcmu Payload_Type_RX 0",
        "set r1 codec pcmu Payload_Type_TX 0",
        "set r1 codec pcmu Allow_Dynamic_PT 0",
    };
    EXPECT_EQ(lines(text), expected);
}

TEST(codecObject, TwoCodecsNeverShareTheirEncodedDataFile)
{
    g711u a;
    g711u b;
    EXPECT_NE(a.getEncodedDataTmpFilename(), b.getEncodedDataTmpFilename());
}

TEST(codecObject, EmptyEncodedDataFileGoesWithTheCodecWrittenOneStays)
{
    std::string unused;
    std::string written;
    {
        // The inner block ends the life of both codecs. Their file names are copied out first,
        // because the files are looked up after the destructors have run.
        g711u a;
        g711u b;
        unused = a.getEncodedDataTmpFilename();
        written = b.getEncodedDataTmpFilename();
        // Nothing is on disk until an engine makes the file; one made and left empty goes too.
        EXPECT_FALSE(std::filesystem::exists(unused));
        EXPECT_FALSE(std::filesystem::exists(written));
        // The temporary stream closes at the end of the statement and leaves a file of zero bytes.
        // The test makes both files itself, so the only difference between them is the six bytes
        // written to the second one.
        std::ofstream(unused).flush();
        ASSERT_TRUE(std::filesystem::exists(unused));
        std::ofstream(written) << "frames";
    }
    EXPECT_FALSE(std::filesystem::exists(unused));
    EXPECT_TRUE(std::filesystem::exists(written));
    // The written file outlives its codec, so the test has to remove it.
    std::filesystem::remove(written);
}

// Layers with a codec of every class, each in a call leg, made many times: the private temporary
// folder holds nothing more while they live (a process that ends without destroying them, killed
// or crashed, leaves nothing) nor after they went.
TEST(codecObject, CodecsOfEveryClassLeaveTheTemporaryFolderAsItWas)
{
    // Declared before the layers, so that if an assertion returns early the layers are destroyed
    // first and the scope last.
    test::privateTempScope scope;
    ASSERT_FALSE(privateTempFolder().empty());
    std::vector<std::unique_ptr<rtp>> layers;
    std::set<std::string> names;
    for (int round = 0; round < 20; ++round) {
        // The reference is to the layer itself, not to the pointer in the vector, so it holds
        // however the vector grows.
        auto& layer = *layers.emplace_back(std::make_unique<rtp>());
        layer.setMediaType("audio");
        for (const codecClassInfo& row : codecClasses()) {
            auto codec = makeCodecByClassName(row.className);
            ASSERT_NE(codec, nullptr) << row.className;
            codec->createStack();
            // The result is left unchecked because some classes, g728 for one, can be made but do
            // not start here.
            codec->set("Activate", "1");
            layer.addCodec(codec);
            // Equal names would collapse in the set, so its size reaches 20 times the number of
            // classes only if no two codecs share a name.
            names.insert(codec->getEncodedDataTmpFilename());
        }
        // The three lists run in parallel: PCMU/8000 has payload type 0 and no fmtp,
        // telephone-event/8000 has 101 and the fmtp 0-15.
        layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000",
                       {"PCMU/8000", "telephone-event/8000"}, {0, 101}, {"", "0-15"}, "leg");
        // The odd rounds end their leg, the even ones leave it open, so ten layers are later
        // destroyed in each state.
        if (round % 2)
            layer.endMedia("192.0.2.10", "4000", "192.0.2.1", "6000", "leg");
    }
    EXPECT_EQ(names.size(), 20 * codecClasses().size()) << "every codec has a name of its own";
    EXPECT_EQ(scope.entries(), std::vector<std::string>{});
    layers.clear();
    EXPECT_EQ(scope.entries(), std::vector<std::string>{});
}

TEST(codecObject, SetterKeysAndNumbers)
{
    g711a codec;
    // Payload types are kept in eight bits and the setter does not refuse larger numbers: 300
    // becomes 300 - 256 = 44, and -1 becomes 255.
    EXPECT_TRUE(codec.set("Payload_Type_RX", "300"));
    EXPECT_EQ(codec.getPayloadTypeRx(), 44);
    EXPECT_TRUE(codec.set("Payload_Type_TX", "-1"));
    EXPECT_EQ(codec.getPayloadTypeTx(), 255);
    // Reading skips leading blanks and a plus sign and stops at the first character that is no
    // digit, which leaves 97.
    EXPECT_TRUE(codec.set("Payload_Type_RX", "  +97xyz"));
    EXPECT_EQ(codec.getPayloadTypeRx(), 97);

    EXPECT_FALSE(codec.set("enabled", "0")); // case matters
    EXPECT_TRUE(codec.isEnabled());
    EXPECT_TRUE(codec.set("Enabled", "off")); // a word reads 0
    EXPECT_FALSE(codec.isEnabled());

    // The temporary name appears in the listing but cannot be set; the name on the next line can,
    // and keeps its slash and its blank.
    EXPECT_FALSE(codec.set("Encoded_Data_TmpFilename", "/tmp/x"));
    EXPECT_TRUE(codec.set("Encoded_Data_Filename", "calls/a b.raw"));
    EXPECT_EQ(codec.getEncodedDataFilename(), "calls/a b.raw");
    EXPECT_TRUE(codec.set("Offer", "0"));
    EXPECT_FALSE(codec.isOffered());
    EXPECT_TRUE(codec.set("Allow_Dynamic_PT", "1"));
    EXPECT_TRUE(codec.getAllowDynamicPt());
}

TEST(codecObject, PacketDurationOutsideItsRangeIsRefused)
{
    g711u codec;
    // Zero, a negative number, a value just too large and a word are all refused, and the duration
    // must still be 20 after each refusal.
    for (const char* bad : {"0", "-20", "201", "x"}) {
        EXPECT_FALSE(codec.set("Packet_Duration", bad)) << bad;
        EXPECT_EQ(codec.getPacketDuration(), 20) << bad;
    }
    EXPECT_TRUE(codec.set("Packet_Duration", "30"));
    EXPECT_EQ(codec.getPacketDuration(), 30);
}

TEST(codecObject, SamplingRateRule)
{
    struct row {
        const char* className;
        const char* value;
        int32_t expected;
    };
    // A small number is an index into a rate list (2 gives 32000, 3 gives 48000). Any other value
    // is taken only when it is below the maximum of the class; otherwise the rate becomes 8000, as
    // for amrwb with 16000.
    const row cases[] = {
        {"g711u", "2", 32000},    // an index ignores the maximum
        {"g711u", "3", 48000},
        {"g711u", "-1", 8000},    // a very large unsigned value
        {"g711u", "8000", 8000},  // equal to the maximum: not taken
        {"g711u", "4", 4},        // below the maximum
        {"amrwb", "12000", 12000},
        {"amrwb", "16000", 8000},
        {"opus", "44100", 44100},
    };
    for (const row& c : cases) {
        auto codec = makeCodecByClassName(c.className);
        ASSERT_TRUE(codec) << c.className;
        // The setter answers true in every row, even where the value is not taken, so only reading
        // the rate back tells what happened.
        EXPECT_TRUE(codec->set("Sampling_Rate", c.value));
        EXPECT_EQ(codec->getSamplingRate(), c.expected) << c.className << " " << c.value;
    }
}

TEST(codecObject, G711CodecEncodesOneFrameAndDecodesItBack)
{
    for (const bool muLaw : {true, false}) {
        // Both branches are converted to the base pointer, since pointers to two sibling classes
        // have no common type for the conditional operator.
        std::shared_ptr<baseCodec> codec = muLaw ? std::shared_ptr<baseCodec>(std::make_shared<g711u>())
                                                 : std::shared_ptr<baseCodec>(std::make_shared<g711a>());
        ASSERT_TRUE(codec->createStack());
        ASSERT_TRUE(codec->start());
        EXPECT_FALSE(codec->start()); // already running

        int16_t pcm[160];
        for (int i = 0; i < 160; ++i)
            pcm[i] = int16_t(12000 * std::sin(2 * M_PI * 440 * i / 8000.0));
        std::vector<uint8_t> payload(4096);
        codecFrame in;
        in.data = reinterpret_cast<uint8_t*>(pcm);
        in.length = sizeof pcm;
        codecFrame out;
        out.data = payload.data();
        // G.711 makes one byte of each 16-bit sample: 320 bytes go in, 160 come out. The length is
        // both returned and stored in the output frame.
        ASSERT_EQ(codec->encode(in, out), 160);
        EXPECT_EQ(out.length, 160);
        for (int i = 0; i < 160; ++i)
            ASSERT_EQ(payload[size_t(i)], muLaw ? linearToUlaw(pcm[i]) : linearToAlaw(pcm[i])) << i;

        codecFrame received;
        received.data = payload.data();
        received.length = 160;
        // An RTP header: version 2, payload type 0 for PCMU or 8 for PCMA, sequence number 1,
        // timestamp 160, then the source identifier.
        const uint8_t header[12] = {0x80, uint8_t(muLaw ? 0 : 8), 0, 1, 0, 0, 0, 160, 1, 2, 3, 4};
        std::copy(header, header + 12, received.rtpHeader);
        // The alignment is needed because the bytes are read as 16-bit samples below.
        alignas(int16_t) uint8_t samples[4096];
        codecFrame decoded;
        decoded.data = samples;
        ASSERT_EQ(codec->decode(received, decoded), 320);
        const int16_t* back = reinterpret_cast<const int16_t*>(samples);
        // The quantising steps of G.711 grow with the level, and so does the tolerance: 8 near
        // silence, 12000 / 16 + 8 = 758 at the peak.
        for (int i = 0; i < 160; ++i)
            EXPECT_LE(std::abs(back[i] - pcm[i]), std::abs(pcm[i]) / 16 + 8) << i;

        // Without SRTP the packet goes out as it is.
        uint8_t packet[172] = {};
        EXPECT_EQ(codec->protect(packet, 172), 172);
        EXPECT_TRUE(codec->stop());
        EXPECT_FALSE(codec->stop());
    }
}

// Each speech class with an engine: one 20 ms frame encodes into its payload size and decodes
// back into as many samples.
TEST(codecObject, SpeechClassesRunTheirEngines)
{
    struct row {
        const char* className;
        int samples;
        int payload;
    };
    // The sizes follow from the bit rates over 20 ms: G.722 packs 320 samples at 64 kbit/s into
    // 160 bytes, G.726 at 5 bits per sample gives 160 * 5 / 8 = 100, and G.729 gives two 10-byte
    // frames.
    const row cases[] = {{"g711u", 160, 160}, {"g711a", 160, 160}, {"g722", 320, 160}, {"g726", 160, 100}, {"g729", 160, 20}};
    for (const row& c : cases) {
        SCOPED_TRACE(c.className);
        auto codec = makeCodecByClassName(c.className);
        ASSERT_TRUE(codec);
        ASSERT_TRUE(codec->createStack());
        ASSERT_TRUE(codec->start());
        std::vector<int16_t> pcm(size_t(c.samples));
        // Fifty frames of 20 ms make a second, so samples * 50 is the rate: 8000 for 160 samples,
        // 16000 for the 320 of G.722. The tone is 440 Hz in each row.
        for (int i = 0; i < c.samples; ++i)
            pcm[size_t(i)] = int16_t(8000 * std::sin(2 * M_PI * 440 * i / (c.samples * 50.0)));
        std::vector<uint8_t> payload(4096);
        codecFrame in;
        in.data = reinterpret_cast<uint8_t*>(pcm.data());
        in.length = int32_t(pcm.size() * 2);
        codecFrame out;
        out.data = payload.data();
        ASSERT_EQ(codec->encode(in, out), c.payload);

        codecFrame received;
        received.data = payload.data();
        received.length = c.payload;
        received.rtpHeader[0] = 0x80;
        received.rtpHeader[1] = codec->getPayloadTypeRx();
        std::vector<int16_t> samples(8192);
        codecFrame decoded;
        decoded.data = reinterpret_cast<uint8_t*>(samples.data());
        EXPECT_EQ(codec->decode(received, decoded), 2 * c.samples);
        EXPECT_TRUE(codec->stop());
    }
}

// One codec protects what it sends, the other checks and decrypts what it receives; a packet that
// fails the check is dropped.
TEST(codecObject, SrtpProtectedPacketsDecodeTamperedOnesAreDropped)
{
    uint8_t key[16], salt[14];
    for (int i = 0; i < 16; ++i)
        key[i] = uint8_t(i * 7 + 1);
    for (int i = 0; i < 14; ++i)
        salt[i] = uint8_t(i * 13 + 5);
    g711u sender;
    g711u receiver;
    ASSERT_TRUE(sender.createStack());
    ASSERT_TRUE(receiver.createStack());
    // The order matters: the sender makes its keys, its transmit context writes them as a crypto
    // attribute, and the receiver negotiates from that text. Only then are both codecs started.
    ASSERT_TRUE(sender.getEngine()->InitiateSrtp(0, 10, key, salt, true, true));
    char attribute[256];
    ASSERT_TRUE(sender.getEngine()->GetTxSrtpContext()->MakeCryptoAttribute(false, attribute, sizeof attribute));
    ASSERT_TRUE(receiver.getEngine()->NegotiateSrtp(attribute, false, nullptr, nullptr));
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(receiver.start());

    for (uint16_t seq = 1; seq <= 2; ++seq) {
        // Protection works in place and lengthens the packet by a 10-byte authentication tag, so
        // 16 spare bytes follow the payload. Filling with the sequence number gives each packet a
        // known content.
        std::vector<uint8_t> packet(12 + 160 + 16, uint8_t(seq));
        const uint8_t header[12] = {0x80, 0, 0, uint8_t(seq), 0, 0, 0, 160, 0x11, 0x22, 0x33, 0x44};
        std::copy(header, header + 12, packet.begin());
        const int n = sender.protect(packet.data(), 12 + 160);
        ASSERT_EQ(n, 12 + 160 + 10);
        EXPECT_NE(packet[12], uint8_t(seq));
        // Byte 40 is payload byte 28, after the 12 header bytes. One changed bit is enough to fail
        // the authentication.
        if (seq == 2)
            packet[40] ^= 1;

        codecFrame in;
        std::copy(packet.begin(), packet.begin() + 12, in.rtpHeader);
        in.data = packet.data() + 12;
        // The tag is still counted here: 182 - 12 = 170 bytes go in, yet 160 samples come out, so
        // the decoder takes the tag off.
        in.length = n - 12;
        std::vector<int16_t> samples(1024);
        codecFrame out;
        out.data = reinterpret_cast<uint8_t*>(samples.data());
        if (seq == 2) {
            EXPECT_EQ(receiver.decode(in, out), 0);
            continue;
        }
        ASSERT_EQ(receiver.decode(in, out), 320);
        for (int i = 0; i < 160; ++i)
            ASSERT_EQ(samples[size_t(i)], ulawToLinear(uint8_t(seq))) << i;
    }
}

TEST(codecObject, G711CodecWithoutEngineDoesNothing)
{
    g711u codec;
    uint8_t buffer[400] = {};
    codecFrame in;
    in.data = buffer;
    in.length = 320;
    codecFrame out;
    out.data = buffer;
    // An unlikely value, to show that a codec without an engine returns 0 and leaves the output
    // length untouched.
    out.length = -7;
    EXPECT_EQ(codec.encode(in, out), 0);
    EXPECT_EQ(out.length, -7);
    EXPECT_EQ(codec.decode(in, out), 0);
    EXPECT_FALSE(codec.start());
    EXPECT_FALSE(codec.stop());
    EXPECT_EQ(codec.getClockRate(), 8000);
}

TEST(codecObject, OversizedPayloadIsDroppedNotDecoded)
{
    g711u codec;
    ASSERT_TRUE(codec.createStack());
    ASSERT_TRUE(codec.start());
    std::vector<uint8_t> big(SPEECH_DECODE_IMAGE);
    std::vector<uint8_t> samples(4 * SPEECH_DECODE_IMAGE);
    codecFrame in;
    in.data = big.data();
    in.length = int32_t(big.size());
    codecFrame out;
    out.data = samples.data();
    EXPECT_EQ(codec.decode(in, out), 0);
    // The limit covers the 12-byte RTP header as well, so this is the largest payload accepted.
    // Each byte decodes to a 2-byte sample, which the output buffer must have room for.
    in.length = SPEECH_DECODE_IMAGE - 12;
    EXPECT_EQ(codec.decode(in, out), 2 * (SPEECH_DECODE_IMAGE - 12));
}

} // namespace
} // namespace vq
