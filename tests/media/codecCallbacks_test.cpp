// The codec log callback and the power of sample blocks against the digital milliwatt.
#include "media/codecCallbacks.h"

#include "framework/BasicObject.h"
#include "media/RTPStack.h"
#include "media/signalPower.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace vq {
namespace {

class lineRecorder : public BasicObject {
public:
    lineRecorder() : BasicObject(nullptr, 0, nullptr, 2, "rec") {}
    void WriteLogLine(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

TEST(codecCallbacks, LogCallbackWritesOneLineOfTheObject)
{
    lineRecorder object;
    EXPECT_TRUE(codecLogCallback("srtp: key expired", 7, &object));
    ASSERT_EQ(object.lines.size(), 1u);
    EXPECT_NE(object.lines[0].find("rec srtp: key expired"), std::string::npos) << object.lines[0];
    EXPECT_FALSE(codecLogCallback("nobody", 0, nullptr));
}

TEST(codecCallbacks, MilliwattPower)
{
    const uint8_t octets[8] = {0x1E, 0x0B, 0x0B, 0x1E, 0x9E, 0x8B, 0x8B, 0x9E};
    const int expanded[8] = {-8828, -20860, -20860, -8828, 8828, 20860, 20860, 8828};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ulawToLinear(octets[i]), expanded[i]) << i;
    EXPECT_EQ(milliwattPower(), 256536);
}

TEST(codecCallbacks, MilliwattLevel)
{
    // The milliwatt itself is level 0; a tenth of its amplitude 10 ln(1/100) = -46.
    std::vector<int16_t> milliwatt(160), tenth(160);
    const uint8_t octets[8] = {0x1E, 0x0B, 0x0B, 0x1E, 0x9E, 0x8B, 0x8B, 0x9E};
    for (size_t i = 0; i < 160; ++i) {
        milliwatt[i] = ulawToLinear(octets[i % 8]);
        tenth[i] = int16_t(milliwatt[i] / 10);
    }
    EXPECT_EQ(milliwattLevel(milliwatt.data(), 160), 0);
    EXPECT_EQ(milliwattLevel(tenth.data(), 160), -46);
    // Silence and blocks too quiet to have power answer the lowest level, not the log of 0.
    const std::vector<int16_t> silence(160, 0), quiet(160, 31);
    EXPECT_EQ(milliwattLevel(silence.data(), 160), INT_MIN);
    EXPECT_EQ(milliwattLevel(quiet.data(), 160), INT_MIN);
    EXPECT_EQ(milliwattLevel(nullptr, 0), INT_MIN);
}

TEST(codecCallbacks, SignalPowerEdges)
{
    const std::vector<int16_t> thousand(160, 1000), small(160, 31), pair = {1000, -1000};
    EXPECT_EQ(signalPower(thousand.data(), 160), 1000);
    EXPECT_EQ(signalPower(small.data(), 160), 0);
    EXPECT_EQ(signalPower(pair.data(), 2), 1000);
}

} // namespace
} // namespace vq
