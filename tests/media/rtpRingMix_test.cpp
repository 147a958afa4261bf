// The mix of a mixing ring of call legs: when a frame of it is complete, what it holds, and how
// legs that fall silent or leave stop holding the others back.
#include "media/layers/rtpInfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vq {
namespace {

// One block of 4 samples of a leg, written in turn.
struct write {
    uint64_t leg;
    int16_t value;
};

TEST(ringMix, FramesLeaveWhenEveryWritingLegWroteThemOrOneIsTwoFramesAhead)
{
    const std::vector<uint64_t> members{1, 2};
    const struct {
        const char* name;
        std::vector<write> writes;
        // The first sample of each frame taken, in order.
        std::vector<int16_t> frames;
    } cases[] = {
        // The first block of a ring has nobody to wait for; from its first block on, a leg is
        // waited for.
        {"the second leg joins the first", {{1, 10}, {2, 20}, {1, 11}, {2, 21}, {1, 12}}, {10, 31, 33}},
        {"a leg a frame ahead is mixed with the other's next block",
         {{1, 10}, {2, 20}, {1, 11}, {1, 12}, {2, 21}, {2, 22}},
         {10, 31, 33}},
        {"a silent leg holds the mix back two frames at most, then no longer",
         {{1, 10}, {2, 20}, {1, 11}, {1, 12}, {1, 13}, {1, 14}},
         {10, 31, 12, 13, 14}},
        {"sums beyond 16 bits are clipped", {{1, 30000}, {2, 30000}, {1, 30000}}, {30000, 32767}},
    };
    for (const auto& c : cases) {
        ringMix mix;
        std::vector<int16_t> frame, firsts;
        for (const write& w : c.writes) {
            const std::vector<int16_t> block(4, w.value);
            mix.add(w.leg, block.data(), block.size(), members);
            while (mix.takeFrame(4, frame)) {
                ASSERT_EQ(frame.size(), 4u) << c.name;
                EXPECT_EQ(frame[3], frame[0]) << c.name;
                firsts.push_back(frame[0]);
            }
        }
        EXPECT_EQ(firsts, c.frames) << c.name;
    }
}

TEST(ringMix, ALegThatFellBehindOrLeftHoldsNoFrameBack)
{
    const std::vector<int16_t> block(4, 1);
    std::vector<int16_t> frame;
    {
        // Leg 2 wrote once, then fell silent: once left behind it no longer delays the frames.
        ringMix mix;
        mix.add(1, block.data(), 4, {1, 2});
        mix.add(2, block.data(), 4, {1, 2});
        ASSERT_TRUE(mix.takeFrame(4, frame));
        for (int i = 0; i < 3; ++i)
            mix.add(1, block.data(), 4, {1, 2});
        EXPECT_TRUE(mix.takeFrame(4, frame));
        mix.add(1, block.data(), 4, {1, 2});
        EXPECT_TRUE(mix.takeFrame(4, frame));
        // When it writes again, it is waited for.
        mix.add(2, block.data(), 4, {1, 2});
        while (mix.takeFrame(4, frame)) {
        }
        mix.add(1, block.data(), 4, {1, 2});
        EXPECT_FALSE(mix.takeFrame(4, frame));
    }
    {
        // Leg 2 left the ring: its share is forgotten at the next block.
        ringMix mix;
        mix.add(1, block.data(), 4, {1, 2});
        mix.add(2, block.data(), 4, {1, 2});
        ASSERT_TRUE(mix.takeFrame(4, frame));
        mix.add(2, block.data(), 4, {1, 2});
        mix.add(1, block.data(), 4, {1});
        EXPECT_TRUE(mix.takeFrame(4, frame));
        mix.add(1, block.data(), 4, {1});
        EXPECT_TRUE(mix.takeFrame(4, frame));
    }
}

} // namespace
} // namespace vq
