// The codec library manager: the empty slot table, and the frame loop with its carry-over driven
// through a stand-in module with the EVRC slot's frame sizes.
#include "media/CodecLibHandle.h"

#include "amrEvrcModule.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace vq {
namespace {

constexpr int SLOT = 7;

std::vector<std::vector<int16_t>>& encodedFrames = test::evrcStandIn::encoded();

class codecLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::evrcStandIn::install());
        ASSERT_EQ(codecLibOpen(&encoder, SLOT, 0, 0), 0);
        ASSERT_EQ(codecLibOpen(&decoder, SLOT, 1, 0), 0);
    }
    void TearDown() override
    {
        codecLibClose(encoder, 0);
        codecLibClose(decoder, 0);
        CodecMngInit(0);
    }
    int encode(std::vector<int16_t> samples, int capacity, int& written)
    {
        int count = int(samples.size());
        std::vector<uint8_t> out(size_t(std::max(capacity, 1)));
        written = capacity;
        return codecLibEncode(encoder, samples.data(), &count, out.data(), &written, &options, 0);
    }
    int decode(const std::vector<uint8_t>& bytes, int capacity, int& samples)
    {
        int size = int(bytes.size());
        std::vector<int16_t> out(size_t(std::max(capacity, 1)));
        samples = capacity;
        return codecLibDecode(decoder, bytes.data(), &size, out.data(), &samples, &options, 0);
    }
    static std::vector<int16_t> ramp(int n, int from)
    {
        std::vector<int16_t> v(static_cast<size_t>(n));
        std::iota(v.begin(), v.end(), int16_t(from));
        return v;
    }
    CodecLibHandle* encoder = nullptr;
    CodecLibHandle* decoder = nullptr;
    CodecLibOptions options;
};

TEST(codecLibTable, EveryDebianSlotIsEmpty)
{
    CodecMngInit(0);
    for (int slot = -1; slot <= CODECLIB_SLOTS; ++slot) {
        CodecLibHandle* h = reinterpret_cast<CodecLibHandle*>(&slot);
        EXPECT_EQ(codecLibOpen(&h, slot, 0, 0), CODECLIB_ERR_NO_MODULE) << slot;
        EXPECT_EQ(h, nullptr);
        CodecLibInfo info;
        CodecLibOptions options;
        EXPECT_EQ(codecLibQuery(nullptr, slot, 0, &info, &options, 0), CODECLIB_ERR_NO_QUERY) << slot;
    }
    for (int slot : {5, 8, 23, 24, -1, 36})
        EXPECT_FALSE(codecLibInstall(slot, CodecLibModule{})) << slot;
}

TEST_F(codecLib, EncodeKeepsWhatDoesNotFillAFrame)
{
    int written = 0;
    EXPECT_EQ(encode(ramp(100, 0), 64, written), 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(encoder->carrySize, 200);
    EXPECT_EQ(encode(ramp(60, 100), 64, written), 0);
    EXPECT_EQ(written, 23);
    EXPECT_EQ(encoder->carrySize, 0);
    ASSERT_EQ(encodedFrames.size(), 1u);
    EXPECT_EQ(encodedFrames[0], ramp(160, 0));

    // A flush pads the kept samples with zeros to a frame; with nothing kept it writes nothing.
    EXPECT_EQ(encode(ramp(100, 7), 64, written), 0);
    EXPECT_EQ(encode({}, 64, written), 0);
    EXPECT_EQ(written, 23);
    std::vector<int16_t> padded = ramp(100, 7);
    padded.resize(160, 0);
    EXPECT_EQ(encodedFrames.back(), padded);
    EXPECT_EQ(encode({}, 64, written), 0);
    EXPECT_EQ(written, 0);

    // No room for one frame: -110 and nothing kept; a part frame is simply kept.
    EXPECT_EQ(encode(ramp(160, 0), 22, written), CODECLIB_ERR_ENCODE_OUTPUT);
    EXPECT_EQ(encoder->carrySize, 0);
    EXPECT_EQ(encode(ramp(100, 0), 22, written), 0);
    EXPECT_EQ(encoder->carrySize, 200);
}

TEST_F(codecLib, EncodeOutputFullDropsTheRest)
{
    int written = 0;
    EXPECT_EQ(encode(ramp(800, 0), 50, written), CODECLIB_ERR_OUTPUT_FULL);
    EXPECT_EQ(written, 46);
    EXPECT_EQ(encoder->carrySize, 0);
    int count = 0, size = 0;
    EXPECT_EQ(codecLibEncode(encoder, nullptr, &count, nullptr, &size, &options, 0), CODECLIB_ERR_NULL);
}

TEST_F(codecLib, DecodeCarriesAPartFrame)
{
    std::vector<uint8_t> full(23, 0x11);
    full[0] = 4;
    std::vector<uint8_t> input = full;
    input.insert(input.end(), full.begin(), full.begin() + 5);
    int samples = 0;
    EXPECT_EQ(decode(input, 400, samples), 0);
    EXPECT_EQ(samples, 160);
    EXPECT_EQ(decoder->carrySize, 5);
    EXPECT_EQ(decode(std::vector<uint8_t>(full.begin() + 5, full.end()), 400, samples), 0);
    EXPECT_EQ(samples, 160);
    EXPECT_EQ(decoder->carrySize, 0);

    // Mixed rates in one call.
    EXPECT_EQ(decode({0, 1, 9, 9, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}, 1000, samples), 0);
    EXPECT_EQ(samples, 480);
    EXPECT_EQ(decoder->carrySize, 1);

    int reset = -1, out = 0;
    EXPECT_EQ(codecLibDecode(decoder, nullptr, &reset, nullptr, &out, &options, 0), 0);
    EXPECT_EQ(decoder->carrySize, 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(decode(full, 159, samples), CODECLIB_ERR_DECODE_OUTPUT);
}

// The carry-over never grows beyond one frame: output full, a frame the module does not take, a
// rate byte without a size.
TEST_F(codecLib, DecodeCarryOverStaysBounded)
{
    std::vector<uint8_t> frames;
    for (int i = 0; i < 4; ++i) {
        frames.push_back(4);
        frames.resize(frames.size() + 22, 0);
    }
    struct boundCase {
        const char* what;
        std::vector<uint8_t> input;
        int capacity;
        int result;
        int samples;
    };
    const boundCase cases[] = {
        {"output full after two frames", frames, 320, CODECLIB_ERR_OUTPUT_FULL, 320},
        {"a frame the module does not take", {0, 9, 4, 4, 4}, 1000, CODECLIB_ERR_NO_PROGRESS, 160},
        {"a rate byte without a size", {1, 0, 0, 2, 4, 4}, 1000, 0, 160},
    };
    for (const boundCase& c : cases) {
        int samples = 0;
        EXPECT_EQ(decode(c.input, c.capacity, samples), c.result) << c.what;
        EXPECT_EQ(samples, c.samples) << c.what;
        EXPECT_EQ(decoder->carrySize, 0) << c.what;
        int afterwards = 0;
        EXPECT_EQ(decode({0}, 1000, afterwards), 0) << c.what;
        EXPECT_EQ(afterwards, 160) << c.what;
    }
}

} // namespace
} // namespace vq
