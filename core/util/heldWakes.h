#pragma once
// Wake-ups that a thread puts off while it still has work at hand, so that the thread it hands
// work to takes several pieces per wake-up instead of one. They run when the holding thread is
// about to wait (the waits of the lwIP port call runHeldWakes), after a few more pieces of its
// own work, or when it ends.
#include <condition_variable>
#include <memory>

namespace vq {

// Notifies one waiter of `waiter` once the calling thread runs its held wake-ups; a condition
// already held is held once.
void holdWakeOne(const std::shared_ptr<std::condition_variable>& waiter);
// Runs the calling thread's held wake-ups now (cheap when there are none).
void runHeldWakes();
// The calling thread takes another piece of work while it holds wake-ups: after `most` pieces
// they are run, so that work handed over never waits long behind work still coming in.
void heldWakesNextWork(int most);

} // namespace vq
