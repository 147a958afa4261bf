#pragma once
// Process-wide settings and hooks of the utility library: set once by the embedding program
// (normally during start-up) and consulted by library functions later.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vq {

// Hook signatures; registeredValue is whatever the registering code chose, passed back as is.
using libraryPathCallback = bool (*)(char* pathBuffer, int loading, uintptr_t registeredValue,
                                     uint32_t callerValue);
using textExtentCallback = bool (*)(int reserved, const char* text, int* width, int* height,
                                    uintptr_t registeredValue);
using messageBoxFilter = bool (*)(const char* text, uintptr_t registeredValue);
using afterMessageBoxHook = void (*)(uintptr_t registeredValue);
using outOfMemoryHook = void (*)(uintptr_t registeredValue);

// Size of the writable path buffer handed to the library-path callback.
constexpr size_t LIBRARY_PATH_BUFFER = 1024;

struct webProxySetting {
    std::string address;
    std::string userName;
    std::string credential;
    bool useSystemProxy = false;
};

// Texts longer than 1023 characters are cut to that length.
void setWebProxy(const std::string& address, const std::string& userName,
                 const std::string& credential, bool useSystemProxy);
webProxySetting getWebProxy();

// Every packet a socket stack sends is also sent to this address; an empty text disables it.
bool setGlobalMirrorAddress(const std::string& address);
std::string getGlobalMirrorAddress();
bool isGlobalMirrorEnabled();

// The media content engine that takes log texts (opaque here), or null.
void setGlobalContentEngine(void* engine);
void* getGlobalContentEngine();
// Calls use with the content engine, which stays alive until use returns; false without one.
bool useGlobalContentEngine(const std::function<void(void*)>& use);
// Clears the setting if it is engine, then waits until no other thread is using engine: an
// engine calls this before it goes away.
void releaseGlobalContentEngine(void* engine);

// Index appended to the names of objects created afterwards as "%s[%d]"; -1 for none.
void setObjectNameIndex(int index);
int getObjectNameIndex();

// Lowest first octet of the adapter addresses kept by a filtering adapter walk; 0 for none.
void setAdapterOctetFloor(int lowestFirstOctet);
int getAdapterOctetFloor();

void setUtilityFlag(bool flag);
bool getUtilityFlag();

template <typename F> struct hookSetting {
    F function = nullptr;
    uintptr_t registeredValue = 0;
};

// A null function removes the hook.
void setLibraryPathCallback(libraryPathCallback function, uintptr_t registeredValue);
void setTextExtentCallback(textExtentCallback function, uintptr_t registeredValue);
void setMessageBoxFilter(messageBoxFilter function, uintptr_t registeredValue);
void setAfterMessageBoxHook(afterMessageBoxHook function, uintptr_t registeredValue);
void setOutOfMemoryHook(outOfMemoryHook function, uintptr_t registeredValue);
hookSetting<libraryPathCallback> getLibraryPathCallback();
hookSetting<textExtentCallback> getTextExtentCallback();
hookSetting<messageBoxFilter> getMessageBoxFilter();
hookSetting<afterMessageBoxHook> getAfterMessageBoxHook();
hookSetting<outOfMemoryHook> getOutOfMemoryHook();

// A zero-filled block (release with free()), or null; on failure the out-of-memory hook runs.
void* allocZeroed(size_t size);

int alwaysTrue();

} // namespace vq
