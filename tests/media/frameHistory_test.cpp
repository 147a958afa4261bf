// Frame-history matching: repeated frames leave as indexes and come back from the receiver's
// history; indexes a conforming sender never makes are refused.
#include "media/FrameHistory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace vq;

namespace {

constexpr int frameSize = 160;

// A voiced-sounding frame: three harmonics whose pitch and phase depend on seed.
std::vector<int16_t> voiced(int seed, int size = frameSize) {
    std::vector<int16_t> f(static_cast<size_t>(size));
    const double pitch = 110.0 + 23.0 * seed;
    for (int i = 0; i < size; ++i) {
        double v = 0;
        for (int h = 1; h <= 3; ++h) v += 6000.0 / h * std::sin(2 * 3.14159265 * pitch * h * i / 8000 + seed * h);
        f[size_t(i)] = int16_t(v);
    }
    return f;
}

struct historyLink {
    FrameHistory sender, receiver;
    explicit historyLink(float threshold = 0.5f, int size = frameSize) {
        EXPECT_TRUE(frameHistoryInit(sender, threshold, size));
        EXPECT_TRUE(frameHistoryInit(receiver, threshold, size));
    }
    // Sends one frame across: what went on the wire (frame size or 1) and what came out.
    int send(const std::vector<int16_t>& frame, std::vector<int16_t>& received) {
        std::vector<int16_t> wire(frame.size());
        const int n = frameHistoryMatch(sender, frame.data(), int(frame.size()), wire.data());
        received.assign(frame.size(), 0);
        if (n == 1) {
            uint8_t payload[frameHistoryIndexBytes];
            frameHistoryWriteIndex(uint16_t(wire[0]), payload);
            uint16_t index = 0;
            EXPECT_TRUE(frameHistoryReadIndex(payload, sizeof payload, index));
            const int16_t in = int16_t(index);
            EXPECT_EQ(frameHistoryDecode(receiver, &in, 1, received.data()), sender.frameSize);
        } else {
            EXPECT_EQ(frameHistoryDecode(receiver, wire.data(), n, nullptr), sender.frameSize);
            received = wire;
        }
        return n;
    }
};

} // namespace

TEST(FrameHistory, RepeatedFrameTravelsAsItsIndex) {
    historyLink l;
    const auto frame = voiced(1);
    std::vector<int16_t> received;
    EXPECT_EQ(l.send(frame, received), frameSize);   // the first frame has nothing to match
    for (int repeat = 0; repeat < 2; ++repeat) {
        EXPECT_EQ(l.send(frame, received), 1) << repeat;
        EXPECT_EQ(received, frame) << repeat;
    }
    EXPECT_EQ(l.sender.samplesAnalysed, 3u * frameSize);
    EXPECT_EQ(l.sender.samplesSent, frameSize + 2u);
}

TEST(FrameHistory, IndexNamesTheMatchingEarlierFrame) {
    historyLink l;
    const auto a = voiced(1), b = voiced(4), c = voiced(7);
    std::vector<int16_t> received, wire(frameSize);
    for (const auto& f : {a, b, c}) ASSERT_EQ(l.send(f, received), frameSize);
    std::vector<int16_t> sent(frameSize);
    ASSERT_EQ(frameHistoryMatch(l.sender, a.data(), frameSize, sent.data()), 1);
    EXPECT_EQ(sent[0], 3);   // a is three frames back
    // The receiver rebuilds a and averages it with the frame before (c), halved toward zero.
    const int16_t index = 3;
    ASSERT_EQ(frameHistoryDecode(l.receiver, &index, 1, received.data()), frameSize);
    for (int i = 0; i < frameSize; ++i) EXPECT_EQ(received[size_t(i)], (int32_t(a[size_t(i)]) + c[size_t(i)]) / 2) << i;
}

TEST(FrameHistory, HistoriesOfBothSidesStayAlike) {
    historyLink l;
    const int pattern[] = {1, 2, 2, 3, 1, 1, 4, 2, 5, 5, 5, 3, 0, 0, 6};
    std::vector<int16_t> received;
    int indexes = 0;
    for (int p : pattern) {
        const auto frame = p == 0 ? std::vector<int16_t>(frameSize, 0) : voiced(p);
        indexes += l.send(frame, received) == 1 ? 1 : 0;
        for (int k = 0; k < 16; ++k)
            ASSERT_EQ(std::vector<int16_t>(l.sender.frame(k), l.sender.frame(k) + frameSize),
                      std::vector<int16_t>(l.receiver.frame(k), l.receiver.frame(k) + frameSize))
                << k;
    }
    EXPECT_GE(indexes, 7);
}

TEST(FrameHistory, SilenceAfterSilenceIsAnIndex) {
    historyLink l;
    const std::vector<int16_t> silence(frameSize, 0);
    std::vector<int16_t> received;
    EXPECT_EQ(l.send(silence, received), frameSize);
    EXPECT_EQ(l.send(silence, received), 1);
    EXPECT_EQ(received, silence);
}

TEST(FrameHistory, ThresholdScalesWhatCountsAsAlike) {
    // A frame one step away in two samples from one ten frames back, after loud noise that raises
    // the history's level: alike at threshold 0, too far at 0.9 (the ratio shrinks tenfold).
    const auto a = voiced(2);
    auto near = a;
    near[80] = int16_t(near[80] + 1);
    near[81] = int16_t(near[81] - 1);
    struct thresholdCase {
        float threshold;
        int expected;
    };
    for (const auto& c : {thresholdCase{0.0f, 1}, thresholdCase{0.9f, frameSize}}) {
        FrameHistory h;
        ASSERT_TRUE(frameHistoryInit(h, c.threshold, frameSize));
        frameHistoryMatch(h, a.data(), frameSize, nullptr);
        uint32_t noise = 7;
        for (int f = 0; f < 10; ++f) {
            std::vector<int16_t> loud(frameSize);
            for (auto& s : loud) {
                noise = noise * 1103515245u + 12345u;
                s = int16_t(int((noise >> 8) % 60001) - 30000);
            }
            ASSERT_EQ(frameHistoryMatch(h, loud.data(), frameSize, nullptr), frameSize);
        }
        std::vector<int16_t> out(frameSize);
        EXPECT_EQ(frameHistoryMatch(h, near.data(), frameSize, out.data()), c.expected) << c.threshold;
        if (c.expected == 1) {
            EXPECT_EQ(out[0], 11);
        }
    }
}

TEST(FrameHistory, IndexesOutsideTheHistoryAreRefused) {
    historyLink l;
    std::vector<int16_t> received;
    for (int p = 1; p <= 3; ++p) l.send(voiced(p), received);
    for (int bad : {0, 257, 1000, 65535}) {
        const int16_t index = int16_t(uint16_t(bad));
        std::vector<int16_t> out(frameSize, 99);
        EXPECT_EQ(frameHistoryDecode(l.receiver, &index, 1, out.data()), 0) << bad;
        EXPECT_EQ(out, std::vector<int16_t>(frameSize, 99)) << bad;
    }
    // Nothing was recorded: the two sides still agree.
    EXPECT_EQ(l.send(voiced(2), received), 1);
    EXPECT_EQ(std::vector<int16_t>(l.receiver.frame(0), l.receiver.frame(0) + frameSize), voiced(2));
    // Index 256 names the oldest entry: allowed.
    const int16_t oldest = 256;
    std::vector<int16_t> out(frameSize);
    EXPECT_EQ(frameHistoryDecode(l.receiver, &oldest, 1, out.data()), frameSize);
}

TEST(FrameHistory, IndexPayloadIsLittleEndian) {
    uint8_t payload[2];
    frameHistoryWriteIndex(0x0102, payload);
    EXPECT_EQ(payload[0], 0x02);
    EXPECT_EQ(payload[1], 0x01);
    uint16_t index = 0;
    EXPECT_TRUE(frameHistoryReadIndex(payload, 2, index));
    EXPECT_EQ(index, 0x0102);
    EXPECT_FALSE(frameHistoryReadIndex(payload, 1, index));
    EXPECT_FALSE(frameHistoryReadIndex(nullptr, 2, index));
}

TEST(FrameHistory, FrameSizes) {
    FrameHistory h;
    for (int bad : {0, -5, 7, 485, 1000}) EXPECT_FALSE(frameHistoryInit(h, 0.5f, bad)) << bad;
    // 240 samples give a 384-point block, no power of two: matched all the same.
    historyLink l(0.5f, 240);
    const auto f = voiced(3, 240);
    std::vector<int16_t> received;
    EXPECT_EQ(l.send(f, received), 240);
    EXPECT_EQ(l.send(f, received), 1);
    EXPECT_EQ(received, f);
    // A count other than the frame size passes unrecorded.
    std::vector<int16_t> shortFrame(100, 5), out(100);
    EXPECT_EQ(frameHistoryMatch(l.sender, shortFrame.data(), 100, out.data()), 100);
    EXPECT_EQ(out, shortFrame);
    EXPECT_EQ(l.sender.framesAnalysed, 2u);
}

TEST(FrameHistory, HammingWindowEnds) {
    EXPECT_NEAR(hammingWindow(0, 160), 0.08, 1e-9);
    EXPECT_NEAR(hammingWindow(159, 160), 0.08, 1e-6);
    const float a[3] = {1, -2, 3}, b[3] = {-1, 1, 5};
    EXPECT_FLOAT_EQ(spectralDistance(a, b, 3), 3.0f);
}
