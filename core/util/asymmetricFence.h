#pragma once
// Fences for a pair of sides of which one runs on every packet and the other rarely (a removal,
// a statistics reader). Each side stores its own flag and then reads the other's (Dekker's
// pattern); to see at least one of the two stores, both need a full fence between the store and
// the load. Here the frequent side's fence only keeps the compiler from moving memory accesses
// across it, and the rare side's makes every running thread of the process execute a full
// barrier (membarrier(2)); where the system offers no such call, both are full fences.
#include <atomic>

namespace vq {

namespace detail {
// Set once the process is registered for expedited private membarriers.
extern std::atomic<bool> asymmetricFences;
} // namespace detail

// ThreadSanitizer models neither membarrier nor stand-alone fences: under it, the flags of
// both sides are stored and read with sequentially consistent operations instead, which order
// them for the sanitizer and for the processor alike.
#if defined(__SANITIZE_THREAD__)
#define VQ_FENCE_PAIR_SC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VQ_FENCE_PAIR_SC 1
#endif
#endif

// fencedOrder: the store of a side's own flag and the load of the other's, around the fences.
// fencedAcquire: a later load of the other side's flag that must see what that side wrote before
// it cleared the flag.
#ifdef VQ_FENCE_PAIR_SC
inline constexpr std::memory_order fencedOrder = std::memory_order_seq_cst;
inline constexpr std::memory_order fencedAcquire = std::memory_order_seq_cst;
#else
inline constexpr std::memory_order fencedOrder = std::memory_order_relaxed;
inline constexpr std::memory_order fencedAcquire = std::memory_order_acquire;
#endif

// The frequent side's fence, between the store of its flag and the load of the other side's.
inline void lightFence() {
#ifndef VQ_FENCE_PAIR_SC
    if (detail::asymmetricFences.load(std::memory_order_relaxed))
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The rare side's fence: costs a system call that interrupts the process's running threads.
void heavyFence();

} // namespace vq
