#pragma once
// Message queue of the older framework: any thread inserts messages (a numeric id and a
// pointer-sized payload); the queue's own timer thread takes them out 20 times a second, oldest
// first, and hands each to Process. A message that is not done is queued again for the next
// tick; a done one that an inserting thread waits for is remembered in the wait table, so that
// the thread can see its message has been processed. The id QUEUE_MSG_END ends the queue's
// thread when Process refuses it.
#include "framework/BasicObject.h"
#include "framework/Lock.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace vq {

constexpr int QUEUE_MSG_END = 0xffff;

class Queue : public BasicObject {
public:
    Queue(const char* name, BasicObject* list, int debugLevel);
    ~Queue() override;

    // Queues the message. With wait, returns once Process has done it, or after about 10 s
    // ("Timeout: ..." in the log); must not be called with wait from the queue's own thread.
    // Also drops wait-table entries 30 s old or older. True.
    bool Insert(int id, uintptr_t payload, bool wait);
    // Runs the next processing pass at once on the queue's timer thread instead of at its next
    // tick (nothing in the shared-timer mode, whose ticks come from the owner).
    void Wake();
    // True when the message is done. The base does every message.
    virtual bool Process(int id, uintptr_t payload);

    bool Activate() override;
    // Queues the end message, then stops the timer.
    void Deactivate() override;
    // The processing pass.
    void OnTimer() override;

protected:
    Lock queueLock{false};
    Lock waitTableLock{false};
    // Heads of the two lists (the newest member); null when empty.
    BasicObject* waitTable = nullptr;
    // The data ids of the queued messages a waiting Insert waits for (waitTableLock): only
    // these enter the wait table when done.
    std::unordered_set<uint32_t> awaited;
    // The second of the last pruning of the wait table: it is walked at most once a second.
    int64_t lastPrune = -1;
    BasicObject* messages = nullptr;

private:
    // Wakes waiting inserters when the wait table gains an entry.
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    uint64_t doneCount = 0;
};

} // namespace vq
