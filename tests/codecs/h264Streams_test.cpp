// Streams made by ffmpeg with libx264 as the peer: parameter sets, sequence starts and the
// refusal of what the decoder does not implement.
#include "h264TestStreams.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::TestDecoder;

struct Units {
    std::vector<std::vector<uint8_t>> sps, pps, slices, idr;
};

Units classify(const std::vector<std::vector<uint8_t>>& nals) {
    Units u;
    for (const auto& n : nals) {
        const int type = n[0] & 0x1F;
        if (type == 7) u.sps.push_back(n);
        if (type == 8) u.pps.push_back(n);
        if (type == 1 || type == 5) u.slices.push_back(n);
        if (type == 5) u.idr.push_back(n);
    }
    return u;
}

class H264StreamTest : public ::testing::TestWithParam<int32_t> {
protected:
    // The NAL unit as the payload mode under test lays it out.
    std::vector<uint8_t> packet(const std::vector<uint8_t>& nal) const {
        return GetParam() == 1 ? nal : test::withStartCode(nal);
    }
};

TEST_P(H264StreamTest, SequenceSizeFollowsTheActiveSps) {
    const auto first = test::x264Stream(432, 240, 3, "baseline");
    const auto second = test::x264Stream(176, 144, 3, "baseline");
    if (first.empty() || second.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    TestDecoder dec;
    h264DecoderApi.setPayloadMode(dec.handle, GetParam());
    h264DecoderApi.setBatchCapacity(dec.handle, 128);

    auto size = [&] {
        int32_t w = -1, h = -1;
        h264DecoderApi.getPictureSize(dec.handle, &w, &h);
        return std::make_pair(w, h);
    };
    const std::vector<std::pair<const std::vector<std::vector<uint8_t>>*, std::pair<int32_t, int32_t>>> steps = {
        {&first, {432, 240}}, {&second, {176, 144}}};
    for (const auto& [stream, expected] : steps) {
        const Units u = classify(*stream);
        ASSERT_FALSE(u.sps.empty());
        ASSERT_FALSE(u.pps.empty());
        ASSERT_GE(u.slices.size(), 3u);
        EXPECT_EQ(dec.decode(packet(u.sps[0])), 1000);
        EXPECT_EQ(dec.decode(packet(u.pps[0])), 1000);
        for (const auto& slice : u.slices) {
            const int32_t status = dec.decode(packet(slice));
            EXPECT_NE(status, 1) << "slice of type " << (slice[0] & 0x1F);
        }
        EXPECT_EQ(size(), expected);
    }
}

TEST_P(H264StreamTest, CabacStreamIsRefused) {
    const auto nals = test::x264Stream(176, 144, 3, "main");
    if (nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    const Units u = classify(nals);
    ASSERT_FALSE(u.slices.empty());
    TestDecoder dec;
    h264DecoderApi.setPayloadMode(dec.handle, GetParam());
    EXPECT_EQ(dec.decode(packet(u.sps[0])), 1000);
    EXPECT_EQ(dec.decode(packet(u.pps[0])), 1) << "entropy_coding_mode_flag 1";
    for (const auto& slice : u.slices) {
        EXPECT_EQ(dec.decode(packet(slice)), 1);
        EXPECT_EQ(dec.picture, nullptr);
    }
}

TEST_P(H264StreamTest, StreamStartingWithPSliceWaitsForIntra) {
    const auto nals = test::x264Stream(176, 144, 3, "baseline");
    if (nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    const Units u = classify(nals);
    ASSERT_GE(u.slices.size(), 3u);
    TestDecoder dec;
    h264DecoderApi.setPayloadMode(dec.handle, GetParam());
    dec.decode(packet(u.sps[0]));
    dec.decode(packet(u.pps[0]));
    EXPECT_EQ(dec.decode(packet(u.slices[1])), 1) << "a P slice before any I slice";
    EXPECT_NE(dec.decode(packet(u.slices[0])), 1);
    EXPECT_NE(dec.decode(packet(u.slices[1])), 1);
    h264DecoderApi.waitForIntra(dec.handle);
    EXPECT_EQ(dec.decode(packet(u.slices[2])), 1);
}

INSTANTIATE_TEST_SUITE_P(PayloadModes, H264StreamTest, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param == 1 ? "Rfc3984" : "StartCode"; });

} // namespace
} // namespace vq
