#include "core/baseObject.h"
#include <gtest/gtest.h>

TEST(baseObject, keepsItsName)
{
    vq::baseObject o("udp");
    EXPECT_EQ(o.getName(), "udp");
}
