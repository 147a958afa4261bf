#include "core/localThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

// A holder destroyed by its own thread lets the thread end by itself instead of ending the
// process.
TEST(localThread, holderDestroyedOnItsOwnThreadLetsTheThreadEnd)
{
    std::atomic<bool> finished{false};
    std::atomic<bool> go{false};
    auto* holder = new vq::localThread;
    ASSERT_TRUE(holder->start([&](void* self) {
        while (!go.load())
            std::this_thread::yield();
        delete static_cast<vq::localThread*>(self);
        finished = true;
    }, holder));
    go = true;
    for (int i = 0; i < 10000 && !finished.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(finished.load());
}
