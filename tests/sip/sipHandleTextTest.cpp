// Dialog and message handles as the controller writes them: bare hexadecimal digits as the
// layer prints them, or with the 0x prefix that the controller's session queries carry.
#include "sip/layer/localSipEndPoint.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

TEST(SipHandleText, ReadsBase16WithOrWithoutThePrefix)
{
    const struct {
        const char* text;
        uint32_t handle;
    } cases[] = {
        {"0A1B2C3D", 0x0A1B2C3Du}, {"0x0a1b2c3d", 0x0A1B2C3Du}, {"0X1F", 0x1Fu}, {" 0x7f", 0x7Fu},
        {"1f) rest", 0x1Fu},        {"0x", 0u},                  {"x12", 0u},    {"0xg1", 0u},
        {"", 0u},                   {"100000000", 0u},           {"0x100000000", 0u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localSipEndPoint::ReadHandle(c.text), c.handle) << c.text;
}

} // namespace
} // namespace vq
