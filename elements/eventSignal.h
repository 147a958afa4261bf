#pragma once
// One process-wide signal for the waits of scripts: it is raised whenever an element files an
// event into one of its queues and whenever a coordinator's run state changes. A waiter takes
// the count first, then looks at what it waits for, then waits for the count to move; so nothing
// that happens between its look and its wait is missed.
#include <chrono>
#include <cstdint>

namespace vq {

class eventSignal {
public:
    using clock = std::chrono::steady_clock;

    // The number of times the signal was raised so far.
    static uint64_t current();
    // Raises the signal: every waiter wakes and looks again.
    static void raise();
    // Waits until the signal was raised after `seen` or the deadline passed; true when raised.
    static bool waitUntil(uint64_t seen, clock::time_point deadline);
    // Waits without a limit until the signal was raised after `seen`.
    static void wait(uint64_t seen);
};

} // namespace vq
