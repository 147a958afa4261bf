#include "elements/elementGuard.h"

namespace vq {

namespace {

std::mutex hookMutex;
elementGuard::releaseHook hookFn = nullptr;
void* hookContext = nullptr;

} // namespace

elementGuard::access::access(elementGuard* g) : guard(g) {
    if (guard) hold = std::unique_lock<std::mutex>(guard->mutex);
}

bool elementGuard::alive() {
    std::lock_guard<std::mutex> hold(mutex);
    return element != nullptr;
}

void elementGuard::release() {
    {
        std::lock_guard<std::mutex> hold(mutex);
        element = nullptr;
    }
    std::lock_guard<std::mutex> hold(hookMutex);
    if (hookFn) hookFn(hookContext);
}

void elementGuard::setReleaseHook(releaseHook hook, void* context) {
    std::lock_guard<std::mutex> hold(hookMutex);
    hookFn = hook;
    hookContext = context;
}

} // namespace vq
