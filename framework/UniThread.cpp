#include "framework/UniThread.h"

#include "core/util/platform.h"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace vq {

UniThread::UniThread() : BasicObject(nullptr, 0, nullptr, 0, "", false) {}

UniThread::~UniThread()
{
    if (handle.joinable()) {
        if (IsCurrentThread())
            handle.detach();
        else
            handle.join();
    }
}

bool UniThread::Start(threadRoutine startRoutine, void* startParameter)
{
    if (handle.joinable()) {
        if (!Wait(0))
            return false;  // the previous thread still runs: it stays the running one
        handle.join();
    }
    SetActiveFlag(false);
    if (!startRoutine)
        return false;
    routine = startRoutine;
    parameter = startParameter;
    auto s = std::make_shared<state>();
    // The state is in place before the thread runs: the thread may ask IsCurrentThread at once.
    std::shared_ptr<state> previous = std::exchange(shared, s);
    try {
        handle = std::thread([s, startRoutine, startParameter]() {
            prepareThreadSignalStack();
            s->threadId.store(static_cast<uint32_t>(gettid()));
            s->runningId.store(std::this_thread::get_id());
            const uint32_t code = startRoutine(startParameter);
            s->runningId.store(std::thread::id());
            {
                std::lock_guard<std::mutex> g(s->lock);
                s->finished = true;
                s->exitCode = code;
            }
            s->ended.notify_all();
        });
    } catch (const std::system_error&) {
        shared = std::move(previous);
        return false;
    }
    SetActiveFlag(true);
    return true;
}

bool UniThread::Join(uint32_t* exitCode)
{
    if (IsActive() && handle.joinable()) {
        if (IsCurrentThread()) {
            handle.detach();
        } else {
            handle.join();
            if (exitCode && shared)
                *exitCode = shared->exitCode;
        }
        SetActiveFlag(false);
    } else if (exitCode && shared && Wait(0)) {
        *exitCode = shared->exitCode;
    }
    return true;
}

bool UniThread::Wait(int ms, uint32_t* exitCode)
{
    const std::shared_ptr<state> s = shared;
    if (!s)
        return false;
    std::unique_lock<std::mutex> g(s->lock);
    if (ms < 0)
        s->ended.wait(g, [&s] { return s->finished; });
    else
        s->ended.wait_for(g, std::chrono::milliseconds(ms), [&s] { return s->finished; });
    if (s->finished && exitCode)
        *exitCode = s->exitCode;
    return s->finished;
}

bool UniThread::SetPriority(int)
{
    return true;
}

uint32_t UniThread::GetThreadId() const
{
    return shared ? shared->threadId.load() : 0;
}

bool UniThread::IsCurrentThread() const
{
    const std::shared_ptr<state> s = shared;
    return s && s->runningId.load() == std::this_thread::get_id();
}

} // namespace vq
