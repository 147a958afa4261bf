#include "framework/util/processSettings.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vq {

namespace {

constexpr size_t TEXT_MAX = 1023;

std::mutex settingsLock;
webProxySetting proxy;
std::string mirrorAddress;
std::atomic<bool> mirrorEnabled{false};
// The content engine and the engines a log call is handing text to right now: an engine that
// goes away waits until no call still uses it.
std::mutex engineLock;
std::condition_variable engineIdle;
void* contentEngine = nullptr;
std::vector<void*> enginesInUse;
thread_local std::vector<void*> enginesInUseHere;
std::atomic<int> objectNameIndex{-1};
std::atomic<int> adapterOctetFloor{0};
std::atomic<bool> utilityFlag{false};
hookSetting<libraryPathCallback> libraryPathHook;
hookSetting<textExtentCallback> textExtentHook;
hookSetting<messageBoxFilter> messageBoxHook;
hookSetting<afterMessageBoxHook> afterMessageBox;
hookSetting<outOfMemoryHook> outOfMemory;

std::string cut(const std::string& s) { return s.substr(0, TEXT_MAX); }

template <typename F> void store(hookSetting<F>& slot, F function, uintptr_t value)
{
    std::lock_guard<std::mutex> g(settingsLock);
    slot.function = function;
    slot.registeredValue = value;
}

template <typename F> hookSetting<F> load(const hookSetting<F>& slot)
{
    std::lock_guard<std::mutex> g(settingsLock);
    return slot;
}

} // namespace

void setWebProxy(const std::string& address, const std::string& userName,
                 const std::string& credential, bool useSystemProxy)
{
    std::lock_guard<std::mutex> g(settingsLock);
    proxy = webProxySetting{cut(address), cut(userName), cut(credential), useSystemProxy};
}

webProxySetting getWebProxy()
{
    std::lock_guard<std::mutex> g(settingsLock);
    return proxy;
}

bool setGlobalMirrorAddress(const std::string& address)
{
    std::lock_guard<std::mutex> g(settingsLock);
    mirrorAddress = cut(address);
    mirrorEnabled = !mirrorAddress.empty();
    return true;
}

std::string getGlobalMirrorAddress()
{
    std::lock_guard<std::mutex> g(settingsLock);
    return mirrorAddress;
}

bool isGlobalMirrorEnabled() { return mirrorEnabled; }

void setGlobalContentEngine(void* engine)
{
    std::lock_guard<std::mutex> g(engineLock);
    contentEngine = engine;
}

void* getGlobalContentEngine()
{
    std::lock_guard<std::mutex> g(engineLock);
    return contentEngine;
}

bool useGlobalContentEngine(const std::function<void(void*)>& use)
{
    void* engine = nullptr;
    {
        std::lock_guard<std::mutex> g(engineLock);
        engine = contentEngine;
        if (!engine)
            return false;
        enginesInUse.push_back(engine);
    }
    enginesInUseHere.push_back(engine);
    use(engine);
    enginesInUseHere.pop_back();
    std::lock_guard<std::mutex> g(engineLock);
    enginesInUse.erase(std::find(enginesInUse.begin(), enginesInUse.end(), engine));
    engineIdle.notify_all();
    return true;
}

void releaseGlobalContentEngine(void* engine)
{
    std::unique_lock<std::mutex> g(engineLock);
    if (contentEngine == engine)
        contentEngine = nullptr;
    // A call of this very thread that is using the engine cannot end before this returns.
    const auto ownUses = std::count(enginesInUseHere.begin(), enginesInUseHere.end(), engine);
    engineIdle.wait(g, [&] {
        return std::count(enginesInUse.begin(), enginesInUse.end(), engine) <= ownUses;
    });
}

void setObjectNameIndex(int index) { objectNameIndex = index; }
int getObjectNameIndex() { return objectNameIndex; }

void setAdapterOctetFloor(int lowestFirstOctet) { adapterOctetFloor = lowestFirstOctet; }
int getAdapterOctetFloor() { return adapterOctetFloor; }

void setUtilityFlag(bool flag) { utilityFlag = flag; }
bool getUtilityFlag() { return utilityFlag; }

void setLibraryPathCallback(libraryPathCallback f, uintptr_t v) { store(libraryPathHook, f, v); }
void setTextExtentCallback(textExtentCallback f, uintptr_t v) { store(textExtentHook, f, v); }
void setMessageBoxFilter(messageBoxFilter f, uintptr_t v) { store(messageBoxHook, f, v); }
void setAfterMessageBoxHook(afterMessageBoxHook f, uintptr_t v) { store(afterMessageBox, f, v); }
void setOutOfMemoryHook(outOfMemoryHook f, uintptr_t v) { store(outOfMemory, f, v); }
hookSetting<libraryPathCallback> getLibraryPathCallback() { return load(libraryPathHook); }
hookSetting<textExtentCallback> getTextExtentCallback() { return load(textExtentHook); }
hookSetting<messageBoxFilter> getMessageBoxFilter() { return load(messageBoxHook); }
hookSetting<afterMessageBoxHook> getAfterMessageBoxHook() { return load(afterMessageBox); }
hookSetting<outOfMemoryHook> getOutOfMemoryHook() { return load(outOfMemory); }

void* allocZeroed(size_t size)
{
    // No block can be larger than the address space allows an object to be.
    void* block = size <= size_t(PTRDIFF_MAX) ? std::calloc(1, size ? size : 1) : nullptr;
    if (!block) {
        auto hook = getOutOfMemoryHook();
        if (hook.function)
            hook.function(hook.registeredValue);
    }
    return block;
}

int alwaysTrue() { return 1; }

} // namespace vq
