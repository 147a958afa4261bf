// The EVS stack with a stand-in coder: compact and header-full payloads for every rate, the
// AMR-WB IO compact layout and comfort noise, size protection, codec mode requests, the fmtp
// texts and the EVS storage file.
#include "media/EVSRTPStack.h"

#include "codecStackTools.h"
#include "common/tempFolder.h"
#include "core/util/platform.h"
#include "media/codec/codecCatalogue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

// Codes a frame as the bits its settings ask for (class bits in AMR-WB IO), filled from the
// samples; a silent frame with DTX is a SID (48 bits, AMR-WB IO 35). Decoding writes the frame's
// first octets as samples and keeps what it was given.
struct standInEvs : EVSEngine {
    bool Configure(const EVSEngineSettings& s) override
    {
        configured.push_back(s);
        return !refuse;
    }
    void Release() override { ++releases; }
    int EncodeFrame(const int16_t* samples, int count, uint8_t* bits, const EVSEngineSettings& s) override
    {
        if (fail)
            return -1;
        encodedRates.push_back(s.bitRate);
        bool silent = true;
        for (int i = 0; i < count && silent; ++i)
            silent = samples[i] == 0;
        const int index = evsRateIndex(s.bitRate);
        int n = s.amrwbIO ? EVSRTPStack::GetFrameBits(index) - 3 : EVSRTPStack::GetFrameBits(index);
        if (silent && s.dtx)
            n = s.amrwbIO ? 35 : 48;
        for (int i = 0; i < (n + 7) / 8; ++i)
            bits[i] = uint8_t(samples[i] ^ 0x5A);
        if (n % 8)
            bits[n / 8] &= uint8_t(0xFF << (8 - n % 8));
        return n;
    }
    bool DecodeFrame(const uint8_t* frame, int bits, int, int tocCode, bool, int16_t* samples, int count) override
    {
        decoded.push_back({tocCode, Bytes(frame, frame + (bits + 7) / 8)});
        for (int i = 0; i < count; ++i)
            samples[i] = i < (bits + 7) / 8 ? frame[i] : 0;
        return true;
    }
    bool refuse = false;
    bool fail = false;
    int releases = 0;
    std::vector<EVSEngineSettings> configured;
    std::vector<int> encodedRates;
    std::vector<evsStoredFrame> decoded;
};

struct evsStack : EVSRTPStack {
    explicit evsStack(int rate, int bandwidth = 3) : EVSRTPStack("evs", 0, "", 0, rate, bandwidth, 20, 119, 0, 0)
    {
        test::engineMode(*this);
        auto coder = std::make_unique<standInEvs>();
        engine = coder.get();
        SetEngine(std::move(coder));
    }
    Bytes encode(bool silent = false)
    {
        Samples block(GetSampleRate() / 50);
        for (size_t i = 0; i < block.size() && !silent; ++i)
            block[i] = int16_t(i * 7 + 1);
        uint8_t out[RTP_ENCODE_CAPACITY];
        const int n = OnEncode(block.data(), int(block.size()), out);
        return Bytes(out, out + std::max(0, n));
    }
    standInEvs* engine;
};

TEST(evsStack, NoCoderNoStart)
{
    EVSRTPStack stack("evs", 0, "", 0, 5, 0, 20, 119, 0, 0);
    test::engineMode(stack);
    EXPECT_FALSE(stack.Activate());
    Samples block(160, 100);
    uint8_t out[512];
    EXPECT_EQ(stack.OnEncode(block.data(), 160, out), 0);
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(33, 0x11)).empty());
    EXPECT_STREQ(stack.GetCodecName(), "EVS");
    EXPECT_EQ(stack.GetClockRate(), 16000u);
}

// Every rate in both formats: sizes, header octets, and the frame the receiver hands its coder.
TEST(evsStack, EveryRateCompactAndHeaderFull)
{
    for (int index = 0; index <= 21; ++index) {
        if (index == 11 || index == 12)
            continue; // 5.9 has no fixed size; 2.8 is only a receiver's case
        const bool io = index >= 13;
        const int octets = EVSRTPStack::GetFrameBits(index) / 8;
        for (int cmr : {0, 1}) {
            evsStack sender(index, io ? 1 : 3), receiver(index, io ? 1 : 3);
            for (evsStack* s : {&sender, &receiver}) {
                s->SetCompactFormat(true);
                s->SetCMR(cmr);
                s->SetAMRWBIO(io);
                ASSERT_TRUE(s->Activate());
            }
            const Bytes payload = sender.encode();
            if (cmr == 0 || io) {
                // Compact: the frame alone (AMR-WB IO: request bits in front, d(0) moved behind).
                ASSERT_EQ(int(payload.size()), octets) << index;
                if (io) {
                    EXPECT_EQ(payload[0] >> 5, evsCompactCmr(index)) << index;
                }
            } else {
                ASSERT_GE(int(payload.size()), 2 + octets) << index;
                EXPECT_EQ(payload[0], 0x80 | (evsCmrType(3, index) << 4) | evsTocCode(index)) << index;
                EXPECT_EQ(payload[1], evsTocCode(index)) << index;
                EXPECT_EQ(EVSRTPStack::GetIndexOfSize(int(payload.size()) * 8, true, false), EVS_RATE_UNSUPPORTED) << index;
            }
            ASSERT_EQ(test::decodeWrapped(receiver, payload).size(), receiver.GetSampleRate() / 50) << index;
            ASSERT_EQ(receiver.engine->decoded.size(), 1u);
            EXPECT_EQ(receiver.engine->decoded[0].tocCode, evsTocCode(index));
            // The coder on the far side gets the bits the near coder made.
            Samples block(sender.GetSampleRate() / 50);
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = int16_t(i * 7 + 1);
            const int bits = io ? EVSRTPStack::GetFrameBits(index) - 3 : EVSRTPStack::GetFrameBits(index);
            Bytes expected((size_t(bits) + 7) / 8);
            for (size_t i = 0; i < expected.size(); ++i)
                expected[i] = uint8_t(block[i] ^ 0x5A);
            if (bits % 8)
                expected.back() &= uint8_t(0xFF << (8 - bits % 8));
            EXPECT_EQ(receiver.engine->decoded[0].bytes, expected) << index << " cmr " << cmr;
        }
    }
}

TEST(evsStack, PayloadSizesOfTheFormat)
{
    struct sizeCase {
        const char* what;
        int rate;
        int bandwidth;
        int cmr;
        bool compact;
        bool io;
        bool silent;
        Bytes head;
        size_t size;
    };
    const sizeCase cases[] = {
        {"24.4 nb compact", 5, 0, 0, true, false, false, {}, 61},
        {"24.4 nb with a request", 5, 0, 1, true, false, false, {0x86, 0x06}, 63},
        {"a SID frame gets one octet of protection", 5, 0, 0, false, false, true, {0x0C}, 8},
        {"7.2 with a request and protection", 0, 0, 1, false, false, false, {0x81, 0x01}, 21},
        {"AMR-WB IO 12.65 compact", 15, 1, 0, true, true, false, {}, 32},
        {"AMR-WB IO comfort noise", 15, 1, 0, true, true, true, {0xFF, 0x39, 0xFF, 0xFF, 0xBF, 0xB2, 0x58}, 7},
        {"AMR-WB IO header-full without a request", 15, 1, 0, false, true, false, {0xFF, 0x32}, 34},
        {"96 kbit/s on narrow band is lowered to 24.4", 9, 0, 0, false, false, false, {0x06}, 62},
    };
    for (const sizeCase& c : cases) {
        evsStack stack(c.rate, c.bandwidth);
        stack.SetCMR(c.cmr);
        stack.SetCompactFormat(c.compact);
        stack.SetAMRWBIO(c.io);
        ASSERT_TRUE(stack.Activate()) << c.what;
        const Bytes payload = stack.encode(c.silent);
        EXPECT_EQ(payload.size(), c.size) << c.what;
        ASSERT_GE(payload.size(), c.head.size()) << c.what;
        EXPECT_EQ(Bytes(payload.begin(), payload.begin() + long(c.head.size())), c.head) << c.what;
    }
    evsStack io(15, 1);
    io.SetCompactFormat(true);
    io.SetAMRWBIO(true);
    ASSERT_TRUE(io.Activate());
    EXPECT_EQ(io.encode()[0] >> 5, 2) << "first 3 bits 010";
}

TEST(evsStack, ReceivedRequestsAndTableOfContents)
{
    {
        evsStack stack(5, 1);
        ASSERT_TRUE(stack.Activate());
        EXPECT_TRUE(test::decodeWrapped(stack, Bytes{0x0D, 1, 2, 3}).empty()) << "code 13: rate not supported";
    }
    {
        evsStack stack(5, 1);
        stack.SetEnforceRemoteCMR(true);
        ASSERT_TRUE(stack.Activate());
        Bytes payload = {0xFF, 0x04};
        payload.resize(2 + 33, 0x11);
        EXPECT_EQ(test::decodeWrapped(stack, payload).size(), 320u);
        EXPECT_EQ(stack.GetRate(), 5) << "FF requests nothing";
        EXPECT_EQ(stack.engine->configured.size(), 1u);
        payload[0] = 0x80 | (3 << 4) | 4; // super-wide band, 13.2
        EXPECT_EQ(test::decodeWrapped(stack, payload).size(), 320u);
        EXPECT_EQ(stack.GetRate(), 3);
        EXPECT_EQ(stack.GetBandwidth(), 2);
        EXPECT_EQ(stack.GetSampleRate(), 16000u) << "the sampling rate is left";
        EXPECT_EQ(stack.engine->configured.size(), 2u);
    }
    // A table of contents promising more than the payload holds decodes the whole frames only.
    evsStack stack(3, 1);
    ASSERT_TRUE(stack.Activate());
    Bytes two = {0x44, 0x04};
    two.resize(2 + 33 + 20, 0x22);
    EXPECT_EQ(test::decodeWrapped(stack, two).size(), 320u);
    Bytes onlyToc = {0x44, 0x44, 0x44};
    EXPECT_TRUE(test::decodeWrapped(stack, onlyToc).empty());
}

TEST(evsStack, SdpAndFmtp)
{
    evsStack stack(5, 0);
    EXPECT_FALSE(stack.ProcessSDP(""));
    EXPECT_TRUE(stack.ProcessSDP("br=13.2; bw=wb; hf-only=0", "EVS/16000/2"));
    EXPECT_EQ(stack.GetRate(), 3);
    EXPECT_EQ(stack.GetBandwidth(), 1);
    EXPECT_EQ(stack.GetSampleRate(), 16000u);
    EXPECT_TRUE(stack.GetCompactFormat());
    EXPECT_EQ(stack.GetChannels(), 2);
    EXPECT_TRUE(stack.ProcessSDP("br=9.6-24.4;dtx=0;cmr=-1;mode-set=2;evs-mode-switch=1;hf-only=1;bw=SWB"));
    EXPECT_EQ(stack.GetRate(), 15);
    EXPECT_FALSE(stack.GetDTX());
    EXPECT_EQ(stack.GetCMR(), -1);
    EXPECT_TRUE(stack.GetAMRWBIO());
    EXPECT_FALSE(stack.GetCompactFormat());
    EXPECT_EQ(stack.GetBandwidth(), 2);

    EXPECT_EQ(evsFmtpString(5, 1, true, false, false, 0, false), "dtx=1;br=24.4;bw=wb;evs-mode-switch=0;hf-only=0;cmr=0");
    EXPECT_EQ(evsFmtpString(6, 3, false, false, false, 1, true), "dtx=0;br=32;bw=fb;evs-mode-switch=0;hf-only=1;cmr=1");
    EXPECT_EQ(evsFmtpString(15, 1, true, true, false, 1, true), "dtx=1;mode-set=2;evs-mode-switch=1;hf-only=0;cmr=1");

    struct indexCase {
        int bitRate;
        int index;
    };
    for (const indexCase& c : {indexCase{2400, 22}, {5900, 11}, {23850, 21}, {7200, 0}, {12650, 15}, {1234, 21}})
        EXPECT_EQ(evsRateIndex(c.bitRate), c.index) << c.bitRate;
    EXPECT_EQ(EVSRTPStack::GetIndexOfSize(48, false, false), EVS_RATE_SID);
    EXPECT_EQ(EVSRTPStack::GetIndexOfSize(48, false, true), EVS_RATE_SID);
    EXPECT_EQ(EVSRTPStack::GetIndexOfSize(256, false, false), EVS_RATE_UNSUPPORTED);
    EXPECT_EQ(EVSRTPStack::GetIndexOfSize(256, true, false), 15);

    // A channel count whose payload could not fit codes nothing.
    evsStack many(3, 1);
    EXPECT_TRUE(many.ProcessSDP("dtx=1", "EVS/16000/100000000"));
    ASSERT_TRUE(many.Activate());
    EXPECT_TRUE(many.encode().empty());
    many.SetChannels(2);
    EXPECT_EQ(many.encode().size(), 1u + 2 + 2 * 33);
}

TEST(evsStack, CoderFailureStopsUntilReconfigured)
{
    evsStack stack(3, 1);
    ASSERT_TRUE(stack.Activate());
    stack.engine->fail = true;
    EXPECT_TRUE(stack.encode().empty());
    EXPECT_TRUE(EVSRTPStack::GetFailure());
    stack.engine->fail = false;
    EXPECT_TRUE(stack.encode().empty()) << "the flag holds";
    stack.SetRate(3);
    EXPECT_FALSE(EVSRTPStack::GetFailure());
    EXPECT_EQ(stack.encode().size(), 35u);
    stack.Deactivate();
    EXPECT_TRUE(stack.encode().empty());
}

// 50 received frames at 13.2 kbit/s are stored and read back frame for frame.
TEST(evsStack, StorageFileReadsBack)
{
    const std::string path = privateTempFolder() + "/evs-" + std::to_string(::getpid()) + ".evs";
    evsStack sender(3, 1), receiver(3, 1);
    sender.SetCompactFormat(true);
    sender.SetCMR(0);
    receiver.SetCompactFormat(true);
    receiver.SetCodecOptions(path.c_str());
    receiver.SetSaveEncoded(true);
    ASSERT_TRUE(sender.Activate());
    ASSERT_TRUE(receiver.Activate());
    std::vector<Bytes> sent;
    Samples block(320);
    for (int f = 0; f < 50; ++f) {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = int16_t(f * 31 + int(i));
        uint8_t out[512];
        const int n = sender.OnEncode(block.data(), 320, out);
        ASSERT_EQ(n, 33);
        sent.emplace_back(out, out + n);
        ASSERT_EQ(test::decodeWrapped(receiver, sent.back()).size(), 320u);
    }
    receiver.Deactivate();
    const Bytes file = test::readBytes(path);
    ::unlink(path.c_str());
    ASSERT_EQ(file.size(), 16u + 50 * 34);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 16), std::string("#!EVS_MC1.0\n\0\0\0\1", 16));
    std::vector<evsStoredFrame> frames;
    ASSERT_TRUE(readEvsStorageFile(file.data(), file.size(), frames));
    ASSERT_EQ(frames.size(), 50u);
    for (size_t f = 0; f < frames.size(); ++f) {
        EXPECT_EQ(frames[f].tocCode, 4);
        EXPECT_EQ(frames[f].bytes, sent[f]);
    }

    // A name outside the allowed folders stores nothing; decoding goes on.
    evsStack refused(3, 1);
    refused.SetCompactFormat(true);
    refused.SetCodecOptions("/etc/evs-refused.evs");
    refused.SetSaveEncoded(true);
    ASSERT_TRUE(refused.Activate());
    EXPECT_EQ(test::decodeWrapped(refused, sent[0]).size(), 320u);
    EXPECT_NE(::access("/etc/evs-refused.evs", F_OK), 0);
}

// The evs codec asked to save its encoded data: its engine makes the codec's encoded-data file when
// it starts, with nothing in the private temporary folder before; the file outlives the codec
// for the controller to fetch.
TEST(evsStack, TheCodecsEncodedDataFileIsMadeWhenItsEngineSavesAndStays)
{
    test::privateTempScope scope;
    std::string name;
    {
        evs codec;
        ASSERT_TRUE(codec.createStack());
        codec.getEngine()->SetEngine(std::make_unique<standInEvs>());
        ASSERT_TRUE(codec.set("Save_Encoded_Data", "1"));
        ASSERT_TRUE(codec.set("Encoded_Data_Filename", "saved.evs"));
        name = codec.getEncodedDataTmpFilename();
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(scope.entries(), std::vector<std::string>{});
        ASSERT_TRUE(codec.set("Activate", "1"));
        ASSERT_TRUE(codec.getEngine()->IsActive());
        EXPECT_EQ(scope.entries(), std::vector<std::string>{std::filesystem::path(name).filename().string()});
        codec.stop();
    }
    const Bytes file = test::readBytes(name);
    EXPECT_EQ(std::string(file.begin(), file.end()), std::string("#!EVS_MC1.0\n\0\0\0\1", 16));
}

TEST(evsStack, StorageFileReaderChecksItsInput)
{
    Bytes good = {'#', '!', 'E', 'V', 'S', '_', 'M', 'C', '1', '.', '0', '\n', 0, 0, 0, 1, 12, 1, 2, 3, 4, 5, 6};
    Bytes wrongMagic = good;
    wrongMagic[3] = 'W';
    Bytes twoChannels = good;
    twoChannels[15] = 2;
    Bytes cut(good.begin(), good.end() - 1);
    Bytes unknownCode = good;
    unknownCode[16] = 13;
    struct readCase {
        const char* what;
        Bytes file;
        bool ok;
        size_t frames;
    };
    const readCase cases[] = {{"one SID record", good, true, 1},   {"the header alone", Bytes(good.begin(), good.begin() + 16), true, 0},
                              {"wrong magic", wrongMagic, false, 0}, {"two channels", twoChannels, false, 0},
                              {"a record cut short", cut, false, 0}, {"a code without a size", unknownCode, false, 0},
                              {"empty", Bytes{}, false, 0}};
    for (const readCase& c : cases) {
        std::vector<evsStoredFrame> frames;
        EXPECT_EQ(readEvsStorageFile(c.file.data(), c.file.size(), frames), c.ok) << c.what;
        EXPECT_EQ(frames.size(), c.frames) << c.what;
    }
}

} // namespace
} // namespace vq
