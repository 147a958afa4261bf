#pragma once
// The steps of the shared 15-bit generator (platform.h) inline, for the packet paths that draw
// a few values per packet: the same sequence as rand15 and rand15Run, without a call.
#include <atomic>
#include <cstdint>

namespace vq {

namespace detail {
// The generator's state. One step is one atomic exchange of it, so the packet threads that
// draw never wait for a lock and every draw still gets the next value of one sequence.
extern std::atomic<uint32_t> rand15State;
} // namespace detail

// The next `count` values of the sequence, taken in one step: what rand15Run gives.
inline void rand15Steps(int* values, int count)
{
    if (count <= 0)
        return;
    uint32_t state = detail::rand15State.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = state;
        for (int i = 0; i < count; ++i) {
            next = next * 214013u + 2531011u;
            values[i] = int((next >> 16) & 0x7fff);
        }
    } while (!detail::rand15State.compare_exchange_weak(state, next, std::memory_order_relaxed));
}

} // namespace vq
