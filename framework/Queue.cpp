#include "framework/Queue.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace vq {

namespace {

// The wait-table tag of a data id.
std::string hexId(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", id);
    return text;
}

// Polls of the text's waiting Insert (each 100 ms) before it gives up.
constexpr int WAIT_POLLS = 101;
constexpr int WAIT_TABLE_SECONDS = 30;

} // namespace

Queue::Queue(const char* queueName, BasicObject* list, int level)
    : BasicObject(nullptr, 0, list, level, queueName, true)
{
    SetTimerRate(20);
}

Queue::~Queue()
{
    // The timer thread calls this queue's OnTimer: it ends before the queue's parts go.
    StopTimer();
    if (waitTable) {
        waitTable->DeleteList();
        delete waitTable;
    }
    if (messages) {
        messages->DeleteList();
        delete messages;
    }
}

bool Queue::Insert(int id, uintptr_t payload, bool wait)
{
    uint32_t dataId;
    {
        LockHold hold(queueLock);
        auto* message = new BasicObject(nullptr, 0, nullptr, 0, "", false);
        message->SetTag(std::to_string(id).c_str());
        message->SetKey(payload);
        message->InsertAfter(messages);
        messages = message;
        dataId = message->GetId();
        Log(this, "Inserting msg '%d' [DataId: %X]", id, dataId);
        if (wait) {
            // Before the timer thread can take the message (lock order queueLock, waitTableLock).
            LockHold awaiting(waitTableLock);
            awaited.insert(dataId);
        }
    }

    if (wait) {
        const std::string tag = hexId(dataId);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 * WAIT_POLLS);
        for (;;) {
            uint64_t seen;
            {
                std::lock_guard<std::mutex> g(doneMutex);
                seen = doneCount;
            }
            bool looked = false, found = false;
            {
                LockHold hold(waitTableLock, 100);
                if (hold.ok()) {
                    looked = true;
                    found = waitTable && waitTable->FindByTag(tag.c_str());
                }
            }
            if (found) {
                Log(this, "Found '%X' for '%d'", dataId, id);
                break;
            }
            bool inTime;
            {
                std::unique_lock<std::mutex> g(doneMutex);
                if (looked)
                    inTime = doneSignal.wait_until(g, deadline, [&] { return doneCount != seen; });
                else
                    inTime = std::chrono::steady_clock::now() < deadline;  // look again at once
            }
            if (!inTime) {
                Log(this, "Timeout: Looking for '%X' for '%d', failed", dataId, id);
                break;
            }
        }
    }

    LockHold hold(waitTableLock);
    if (wait)
        awaited.erase(dataId);
    const int64_t now = frameworkTime();
    if (now == lastPrune)
        return true;
    lastPrune = now;
    if (waitTable && waitTable->PruneOlderThan(WAIT_TABLE_SECONDS)) {
        Log(this, "WaitTable WOLQremoved");
        delete waitTable;
        waitTable = nullptr;
    }
    return true;
}

void Queue::Wake()
{
    if (Lock* lock = GetLock(); lock && !GetSharedTimerMode())
        lock->Wake();
}

bool Queue::Process(int, uintptr_t)
{
    return true;
}

bool Queue::Activate()
{
    const bool ok = BasicObject::Activate();
    Log(this, ok ? "Queue activated" : "Cannot activate Queue");
    return ok;
}

void Queue::Deactivate()
{
    Insert(QUEUE_MSG_END, 0, false);
    BasicObject::Deactivate();
    Log(this, "Queue deactivated");
}

void Queue::OnTimer()
{
    // The taken messages go with the pass, also when Process throws.
    std::vector<std::unique_ptr<BasicObject>> batch;
    {
        LockHold hold(queueLock, 200);
        if (!hold.ok() || !messages)
            return;
        batch.reserve(size_t(messages->GetCount()));
        for (BasicObject* o = messages->GetFirst(); o; o = o->GetNext())
            batch.emplace_back(o);
        messages = nullptr;
    }
    for (const auto& message : batch) {
        const int id = std::atoi(message->GetTag().c_str());
        const uintptr_t payload = message->GetKey();
        Log(this, "Processing '%d'", id);
        if (Process(id, payload)) {
            Log(this, "Done '%d' [DataId: %X]", id, message->GetId());
            {
                // Nobody reads the entry of a message that no one waits for (any more).
                LockHold hold(waitTableLock);
                if (awaited.count(message->GetId()) == 0)
                    continue;
                auto* entry = new BasicObject(nullptr, 0, nullptr, 0, "", false);
                entry->SetTag(hexId(message->GetId()).c_str());
                entry->InsertAfter(waitTable);
                waitTable = entry;
            }
            {
                std::lock_guard<std::mutex> g(doneMutex);
                ++doneCount;
            }
            doneSignal.notify_all();
        } else if (id == QUEUE_MSG_END) {
            Log(this, "QUEUE_MSG_END: Terminating thread");
            if (Lock* lock = GetLock())
                lock->SetFlag(1);
        } else {
            Log(this, "Not Done '%d' [DataId: %X]", id, message->GetId());
            BasicObject* copy = message->Clone();
            LockHold hold(queueLock);
            copy->InsertAfter(messages);
            messages = copy;
        }
    }
}

} // namespace vq
