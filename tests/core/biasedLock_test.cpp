// The biased lock excludes as a mutex does, whichever thread is favoured at the moment: a
// thread that takes it without cease is favoured, others take it now and then in between.
#include "core/biasedLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

using namespace vq;

namespace {

// Two fields that every holder keeps equal, changed with a pause between the read and the
// write, so that two holders at once lose a step or see them apart.
struct guarded {
    biasedLock lock;
    uint64_t steps = 0;
    uint64_t mirror = 0;
    void step() {
        std::lock_guard g(lock);
        const uint64_t seen = steps;
        for (volatile int i = 0; i < 20; i = i + 1) {
        }
        steps = seen + 1;
        mirror = seen + 1;
    }
    bool consistent() {
        std::lock_guard g(lock);
        return steps == mirror;
    }
};

} // namespace

TEST(BiasedLock, ExcludesWhileTheFavourMovesBetweenABusyThreadAndOccasionalOnes) {
    struct mix {
        int occasionalThreads;
        int pauseMicroseconds;   // between the occasional takes
    };
    for (const mix m : {mix{1, 0}, mix{2, 50}, mix{3, 500}}) {
        guarded g;
        constexpr int busyTakes = 300000;
        std::atomic<bool> busyDone{false};
        std::atomic<int> occasionalTakes{0}, apart{0};
        std::thread busy([&] {
            for (int i = 0; i < busyTakes; ++i) g.step();
            busyDone = true;
        });
        std::vector<std::thread> others;
        for (int t = 0; t < m.occasionalThreads; ++t)
            others.emplace_back([&] {
                // At least a few takes each, however soon the busy thread ends.
                for (int i = 0; i < 20 || !busyDone; ++i) {
                    g.step();
                    if (!g.consistent()) ++apart;
                    ++occasionalTakes;
                    if (m.pauseMicroseconds > 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(m.pauseMicroseconds));
                    else
                        std::this_thread::yield();
                }
            });
        busy.join();
        for (std::thread& t : others) t.join();
        EXPECT_EQ(apart.load(), 0) << m.occasionalThreads << " occasional threads";
        EXPECT_EQ(g.steps, uint64_t(busyTakes) + uint64_t(occasionalTakes.load()))
            << m.occasionalThreads << " occasional threads";
        EXPECT_TRUE(g.consistent());
    }
}
