#pragma once
// A lock for sections of a few dozen instructions that many threads rarely want at once (a
// layer's packet statistics): taking and releasing it free costs one exchange and one store,
// without a call into the thread library. A waiter spins briefly, then yields, then naps, so a
// holder that was preempted on the waiter's own CPU gets to run and release it.
#include <atomic>
#include <chrono>
#include <thread>

namespace vq {

class spinLock {
public:
    spinLock() = default;
    spinLock(const spinLock&) = delete;
    spinLock& operator=(const spinLock&) = delete;

    void lock() noexcept
    {
        while (held.exchange(true, std::memory_order_acquire))
            waitFree();
    }
    bool try_lock() noexcept
    {
        return !held.load(std::memory_order_relaxed) && !held.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { held.store(false, std::memory_order_release); }

private:
    void waitFree() noexcept
    {
        for (int round = 0; held.load(std::memory_order_relaxed); ++round) {
            if (round < 64) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else if (round < 128) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
    std::atomic<bool> held{false};
};

} // namespace vq
