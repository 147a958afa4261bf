#include "core/localThread.h"

#include <gtest/gtest.h>

#include <atomic>

TEST(localThread, joinWithoutThreadFails)
{
    vq::localThread t;
    EXPECT_FALSE(t.join());
    EXPECT_EQ(t.getPriority(), 1);
}

TEST(localThread, runsTheProcedureWithItsParameterAndJoinsOnce)
{
    vq::localThread t;
    std::atomic<int> seen{0};
    int parameter = 17;
    ASSERT_TRUE(t.start([&](void* p) { seen = *static_cast<int*>(p); }, &parameter));
    EXPECT_TRUE(t.join());
    EXPECT_EQ(seen.load(), 17);
    EXPECT_NE(t.getThreadId(), 0u);
    EXPECT_FALSE(t.join());
    // The holder can run a new thread after the join.
    ASSERT_TRUE(t.start([&](void*) { seen = 2; }, nullptr));
    EXPECT_TRUE(t.join());
    EXPECT_EQ(seen.load(), 2);
}

TEST(localThread, refusesASecondStartWhileRunning)
{
    std::atomic<bool> release{false};
    vq::localThread t;
    ASSERT_TRUE(t.start([&](void*) {
        while (!release.load())
            std::this_thread::yield();
    }, nullptr));
    EXPECT_FALSE(t.start([](void*) {}, nullptr));
    release = true;
    EXPECT_TRUE(t.join());
}

TEST(localThread, destructorJoins)
{
    std::atomic<int> ran{0};
    {
        vq::localThread t;
        t.start([&](void*) { ran = 1; }, nullptr);
    }
    EXPECT_EQ(ran.load(), 1);
}
