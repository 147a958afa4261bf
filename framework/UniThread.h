#pragma once
// Thread wrapper of the older framework: runs one routine with its parameter on a thread of its
// own (platform default stack, priority unchanged) and hands back the routine's result.
#include "framework/BasicObject.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace vq {

using threadRoutine = uint32_t (*)(void* parameter);

class UniThread : public BasicObject {
public:
    UniThread();
    // Joins a thread that is still held; one that deletes its own wrapper is let go.
    ~UniThread() override;

    using BasicObject::Start;
    // Starts the routine. False when the thread cannot be created or the previous one still
    // runs (a previous one that has ended is joined first); otherwise the running flag is set.
    bool Start(threadRoutine routine, void* parameter);
    // Waits without limit for the thread and clears the running flag; exitCode receives the
    // routine's result. Called from the thread itself it lets the thread go instead. True.
    bool Join(uint32_t* exitCode = nullptr);
    // True when the thread has ended within ms (-1: no limit); exitCode then receives its result.
    bool Wait(int ms, uint32_t* exitCode = nullptr);
    // Priorities are not changed on this platform; reports success.
    bool SetPriority(int priority);
    // Kernel id of the thread; 0 before it began to run.
    uint32_t GetThreadId() const;
    // True on the thread this wrapper started, while its routine runs.
    bool IsCurrentThread() const;

private:
    struct state {
        std::mutex lock;
        std::condition_variable ended;
        bool finished = false;
        uint32_t exitCode = 0;
        std::atomic<uint32_t> threadId{0};
        // The thread's own id while its routine runs: set by the thread itself, so that it
        // knows itself before Start has stored the handle.
        std::atomic<std::thread::id> runningId{};
    };
    threadRoutine routine = nullptr;
    void* parameter = nullptr;
    std::shared_ptr<state> shared;
    std::thread handle;
};

} // namespace vq
