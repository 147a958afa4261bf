#include "core/localThread.h"

#include "core/util/platform.h"

#include <unistd.h>

#include <system_error>

namespace vq {

localThread::~localThread()
{
    // A holder destroyed by its own thread cannot wait for that thread: the thread is let go
    // and ends by itself (the lambda started below touches nothing of the holder after the
    // procedure returns).
    if (threadHandle.joinable() && threadHandle.get_id() == std::this_thread::get_id())
        threadHandle.detach();
    join();
}

bool localThread::start(procedure proc, void* parameter)
{
    if (threadHandle.joinable() || !proc)
        return false;
    threadId.store(0);
    try {
        threadHandle = std::thread([this, proc = std::move(proc), parameter]() {
            prepareThreadSignalStack();
            threadId.store(static_cast<uint32_t>(gettid()));
            proc(parameter);
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool localThread::join()
{
    if (!threadHandle.joinable() || threadHandle.get_id() == std::this_thread::get_id())
        return false;
    threadHandle.join();
    threadHandle = std::thread();
    return true;
}

} // namespace vq
