#include "core/util/asymmetricFence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vq {

namespace detail {
std::atomic<bool> asymmetricFences{false};
} // namespace detail

namespace {

long membarrier(int command) {
    return syscall(__NR_membarrier, command, 0, 0);
}

// Registers the process before any thread relies on the light fence; until then (and where the
// call is missing) the light fence is a full one.
struct registration {
    registration() {
#ifndef VQ_FENCE_PAIR_SC
        long supported = membarrier(MEMBARRIER_CMD_QUERY);
        if (supported > 0 && (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
            membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0)
            detail::asymmetricFences.store(true);
#endif
    }
} registered;

} // namespace

void heavyFence() {
#ifndef VQ_FENCE_PAIR_SC
    if (detail::asymmetricFences.load(std::memory_order_relaxed)) {
        if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
        // A child after fork() starts unregistered: register it, then fence.
        if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
            membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
            return;
        detail::asymmetricFences.store(false);
    }
#endif
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // namespace vq
