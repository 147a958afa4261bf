#include "elements/eventSignal.h"

#include <condition_variable>
#include <mutex>

namespace vq {

namespace {

struct signalState {
    std::mutex mutex;
    std::condition_variable raised;
    uint64_t count = 0;
};

signalState& state() {
    static signalState s;
    return s;
}

} // namespace

uint64_t eventSignal::current() {
    signalState& s = state();
    std::lock_guard g(s.mutex);
    return s.count;
}

void eventSignal::raise() {
    signalState& s = state();
    {
        std::lock_guard g(s.mutex);
        ++s.count;
    }
    s.raised.notify_all();
}

bool eventSignal::waitUntil(uint64_t seen, clock::time_point deadline) {
    signalState& s = state();
    std::unique_lock g(s.mutex);
    return s.raised.wait_until(g, deadline, [&] { return s.count != seen; });
}

void eventSignal::wait(uint64_t seen) {
    signalState& s = state();
    std::unique_lock g(s.mutex);
    s.raised.wait(g, [&] { return s.count != seen; });
}

} // namespace vq
