#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "codecs/silk/silkDequantise.h"
#include "codecs/silk/silkQuantisers.h"

using namespace vq;

namespace {

struct gainCase {
    const char* name;
    int prev;
    int conditional;
    int32_t gainQ16;  // all four subframes
    int indices[4];
    int prevAfter;
};

TEST(SilkGainQuantiser, IndexLimits)
{
    const int32_t tiny = 1;
    const int32_t huge = 32767 << 16;
    const gainCase cases[] = {
        // Below the scale: index 0, unless the previous index minus 4 is larger.
        {"below the scale", 0, 0, tiny, {0, 0, 0, 0}, -12},
        {"below, high memory", 10, 0, tiny, {6, 0, 0, 0}, -6},
        // Above the scale: 63 for an absolute index; deltas rise by at most 40 per subframe. The
        // running index follows the deltas beyond the scale, as the decoder's does.
        {"above the scale", 0, 0, huge, {63, 7, 4, 4}, 66},
        {"jump within a packet", 0, 1, huge, {44, 30, 4, 4}, 66},
    };
    for (const gainCase& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t gains[4] = {c.gainQ16, c.gainQ16, c.gainQ16, c.gainQ16};
        int prev = c.prev;
        int indices[4];
        silk::quantiseGains(indices, gains, &prev, c.conditional);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(indices[k], c.indices[k]) << k;
        EXPECT_EQ(prev, c.prevAfter);
        for (int k = 0; k < 4; ++k) {
            EXPECT_GE(indices[k], 0);
            EXPECT_LE(indices[k], k == 0 && !c.conditional ? 63 : 44);
        }
    }
}

TEST(SilkGainQuantiser, QuantisedGainsAreWhatTheDecoderRebuilds)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> logGain(-2.0, 16.0);
    int encPrev = 1, decPrev = 1;
    for (int frame = 0; frame < 200; ++frame) {
        int32_t gains[4];
        for (int32_t& g : gains)
            g = static_cast<int32_t>(std::exp2(logGain(rng)) * 65536.0);
        const int conditional = frame % 3 != 0;
        int indices[4];
        silk::quantiseGains(indices, gains, &encPrev, conditional);
        int32_t decoded[4];
        silk::dequantiseGains(decoded, indices, &decPrev, conditional);
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(decoded[k], gains[k]) << "frame " << frame << " subframe " << k;
        ASSERT_EQ(encPrev, decPrev);
    }
}

}  // namespace
