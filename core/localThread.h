#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace vq {

// Holder of one thread that runs an object's thread procedure. The thread gets the platform's
// default stack and normal priority. The holder joins the thread when it goes, so an object that
// holds a running thread must make it end first; a holder destroyed on its own thread lets the
// thread go instead (it ends when its procedure returns).
class localThread {
public:
    using procedure = std::function<void(void*)>;

    localThread() = default;
    virtual ~localThread();
    localThread(const localThread&) = delete;
    localThread& operator=(const localThread&) = delete;

    // Starts the procedure with the parameter on a new thread. False when a thread is already held
    // or the system could not create one (the holder then has no thread).
    bool start(procedure proc, void* parameter);
    // Waits without time-out until the thread ends and forgets it; false when there is no thread
    // or when called from the thread itself.
    bool join();

    bool isRunning() const { return threadHandle.joinable(); }
    // The system's id of the thread; 0 until the thread has begun to run.
    uint32_t getThreadId() const { return threadId.load(); }
    // 1 normal; 2 asks for time-critical priority, which this platform does not apply.
    void setPriority(int value) { priority = value; }
    int getPriority() const { return priority; }

private:
    std::thread threadHandle;
    std::atomic<uint32_t> threadId{0};
    int priority = 1;
};

} // namespace vq
