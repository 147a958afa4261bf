#pragma once
// A handle on an element that outlives it: views keep the guard instead of the element's
// address, and the element clears it as it is destroyed. A reader holds the guard's lock while
// it uses the element, so the element is not destroyed under it; the destroying thread waits
// until the reader is done. Whoever wants to hear of destroyed elements (the main window, to
// take their entries out of its selectors) registers a process-wide release hook.
#include <memory>
#include <mutex>

namespace vq {

class networkElement;

class elementGuard {
public:
    // Called after a guard was cleared, on the thread that destroyed the element.
    using releaseHook = void (*)(void* context);

    explicit elementGuard(networkElement* element) : element(element) {}
    elementGuard(const elementGuard&) = delete;
    elementGuard& operator=(const elementGuard&) = delete;

    // Holds the guard's lock for one scope; get() is the element, or null once it is gone.
    class access {
    public:
        explicit access(elementGuard* guard);
        networkElement* get() const { return guard ? guard->element : nullptr; }
        access(const access&) = delete;
        access& operator=(const access&) = delete;

    private:
        elementGuard* guard;
        std::unique_lock<std::mutex> hold;
    };

    bool alive();
    // The element is going: waits for a reader in progress, clears the guard, calls the hook.
    void release();

    // One hook for the whole process; null removes it. A hook call in progress ends first.
    static void setReleaseHook(releaseHook hook, void* context);

private:
    std::mutex mutex;
    networkElement* element;
};

} // namespace vq
