#include "core/util/heldWakes.h"

#include <vector>

namespace vq {

namespace {

struct heldList {
    std::vector<std::shared_ptr<std::condition_variable>> waiters;
    int work = 0;   // pieces of work taken since the first was held
    void run() {
        work = 0;
        // A notification may not reach back here, but the list is taken first all the same.
        std::vector<std::shared_ptr<std::condition_variable>> due;
        due.swap(waiters);
        for (auto& w : due) w->notify_one();
        due.clear();
        if (waiters.empty()) waiters.swap(due);   // keeps the storage
    }
    ~heldList() { run(); }
};

thread_local heldList held;

} // namespace

void holdWakeOne(const std::shared_ptr<std::condition_variable>& waiter) {
    for (const auto& w : held.waiters)
        if (w == waiter) return;
    held.waiters.push_back(waiter);
}

void runHeldWakes() {
    if (!held.waiters.empty()) held.run();
}

void heldWakesNextWork(int most) {
    if (!held.waiters.empty() && ++held.work >= most) held.run();
}

} // namespace vq
