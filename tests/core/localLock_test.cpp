#include "core/localLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

TEST(localLock, createsOnceWithItsName)
{
    vq::localLock lock;
    EXPECT_FALSE(lock.isCreated());
    EXPECT_TRUE(lock.create());
    EXPECT_FALSE(lock.create());
    EXPECT_TRUE(std::regex_match(lock.getLockName(), std::regex(R"(vyxLock-?\d+--?\d+--?\d+)"))) << lock.getLockName();
}

TEST(localLock, lockCreatesOnFirstUseAndValueRoundTrips)
{
    vq::localLock lock;
    EXPECT_EQ(lock.getValue(), 0);
    EXPECT_TRUE(lock.isCreated());
    EXPECT_TRUE(lock.setValue(42));
    EXPECT_EQ(lock.getValue(), 42);
}

TEST(localLock, ownerMayTakeItAgainAndOthersWaitForTheLastRelease)
{
    vq::localLock lock;
    ASSERT_TRUE(lock.lock());
    ASSERT_TRUE(lock.lock());
    EXPECT_TRUE(lock.setValue(1));  // re-entrant through the value too
    std::atomic<bool> done{false};
    std::thread other([&] {
        lock.setValue(5);
        done = true;
    });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());  // still held once
    EXPECT_EQ(lock.getValue(), 1);
    lock.unlock();
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(lock.getValue(), 5);
    EXPECT_FALSE(lock.isLocked());
}

TEST(localLock, lockAbandonedByAnEndedThreadIsTakenByTheNextCaller)
{
    vq::localLock lock;
    std::thread quitter([&] {
        lock.lock();
        lock.lock();
    });
    quitter.join();
    ASSERT_TRUE(lock.lock());
    EXPECT_TRUE(lock.isLocked());
    lock.unlock();
    EXPECT_FALSE(lock.isLocked());
    // Released for good: another thread gets it.
    std::thread other([&] { EXPECT_TRUE(lock.setValue(3)); });
    other.join();
    EXPECT_EQ(lock.getValue(), 3);
}

TEST(localLock, everyLockAnEndedThreadHeldIsTakenOver)
{
    vq::localLock first, second, released;
    std::thread quitter([&] {
        first.lock();
        released.lock();
        second.lock();
        first.lock();
        released.unlock();
    });
    quitter.join();
    // Taken by other threads, each at once: none of them is still held.
    for (vq::localLock* lock : {&first, &second, &released}) {
        std::thread other([&] { EXPECT_TRUE(lock->setValue(4)); });
        other.join();
        EXPECT_EQ(lock->getValue(), 4);
        EXPECT_FALSE(lock->isLocked());
    }
}

TEST(localLock, waitValueBlocksUntilAnotherThreadStoresIt)
{
    vq::localLock lock;
    lock.setValue(1);
    std::thread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.setValue(0);
    });
    EXPECT_TRUE(lock.waitValue(0, -1));
    answer.join();
    EXPECT_FALSE(lock.waitValue(7, 30));
    EXPECT_TRUE(lock.waitValue(0, 0));

    // A caller that holds the lock is not put to sleep.
    lock.lock();
    EXPECT_FALSE(lock.waitValue(9, -1));
    lock.unlock();
    EXPECT_FALSE(lock.isLocked());
}
