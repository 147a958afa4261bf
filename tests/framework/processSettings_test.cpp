#include "framework/util/processSettings.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {
int hookCalls = 0;
uintptr_t hookValue = 0;
void onOutOfMemory(uintptr_t value)
{
    ++hookCalls;
    hookValue = value;
}
} // namespace

TEST(processSettings, allocZeroedAndTheOutOfMemoryHook)
{
    auto* p = static_cast<unsigned char*>(vq::allocZeroed(16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(p[i], 0);
    std::free(p);
    vq::setOutOfMemoryHook(onOutOfMemory, 42);
    EXPECT_EQ(vq::allocZeroed(SIZE_MAX), nullptr);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(hookValue, 42u);
    vq::setOutOfMemoryHook(nullptr, 0);
    EXPECT_EQ(vq::allocZeroed(SIZE_MAX), nullptr);
    EXPECT_EQ(hookCalls, 1);
}

TEST(processSettings, mirrorAndProxyTexts)
{
    EXPECT_TRUE(vq::setGlobalMirrorAddress("192.0.2.1:5000"));
    EXPECT_TRUE(vq::isGlobalMirrorEnabled());
    EXPECT_TRUE(vq::setGlobalMirrorAddress(""));
    EXPECT_FALSE(vq::isGlobalMirrorEnabled());
    vq::setWebProxy(std::string(2000, 'p'), "user", "pw", true);
    auto proxy = vq::getWebProxy();
    EXPECT_EQ(proxy.address.size(), 1023u);
    EXPECT_EQ(proxy.userName, "user");
    EXPECT_TRUE(proxy.useSystemProxy);
    EXPECT_EQ(vq::getObjectNameIndex(), -1);
    EXPECT_EQ(vq::alwaysTrue(), 1);
}
