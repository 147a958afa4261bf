#include "framework/util/libraryLoader.h"

#include "framework/util/fileHelpers.h"
#include "framework/util/processSettings.h"
#include "framework/util/registry.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace vq {

namespace {

struct registeredLibrary {
    std::string name;
    moduleHandle module = nullptr;
    uint32_t userValue = 0;
};

std::mutex listLock;
std::vector<registeredLibrary> registered;

bool isRegisteredModule(moduleHandle module, const std::string& fileName)
{
    std::lock_guard<std::mutex> g(listLock);
    for (const auto& r : registered)
        if (r.module == module || r.name == fileName || linuxLibraryName(r.name) == fileName)
            return true;
    return false;
}

} // namespace

moduleHandle loadLibrary(const std::string& name, uint32_t callerValue, bool skipRegistered)
{
    if (name.empty() || name.size() >= LIBRARY_PATH_BUFFER)
        return nullptr;
    if (!skipRegistered)
        if (moduleHandle m = findRegisteredLibrary(name))
            return m;
    char buffer[LIBRARY_PATH_BUFFER];
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    std::string toLoad = getFileName(name);
    auto hook = getLibraryPathCallback();
    if (hook.function && hook.function(buffer, 1, hook.registeredValue, callerValue)) {
        buffer[LIBRARY_PATH_BUFFER - 1] = '\0';
        std::string path = buffer;
        if (isSystemLibraryPath(path))
            toLoad = path;
    }
    return openSystemLibrary(toLoad);
}

int freeLibrary(moduleHandle module, uint32_t callerValue, bool skipRegistered)
{
    if (!module)
        return 0;
    std::string fileName = systemLibraryFileName(module);
    if (!skipRegistered && isRegisteredModule(module, fileName))
        return 0;
    int result = closeSystemLibrary(module) ? 1 : 0;
    auto hook = getLibraryPathCallback();
    if (hook.function) {
        char buffer[LIBRARY_PATH_BUFFER];
        std::snprintf(buffer, sizeof buffer, "%s", fileName.c_str());
        hook.function(buffer, 0, hook.registeredValue, callerValue);
    }
    return result;
}

bool registerLibrary(const std::string& name)
{
    if (findRegisteredLibrary(name))
        return false;
    uint32_t value = getPerformanceCount();
    moduleHandle m = loadLibrary(name, value, false);
    if (!m)
        return false;
    std::lock_guard<std::mutex> g(listLock);
    registered.push_back({name, m, value});
    return true;
}

moduleHandle findRegisteredLibrary(const std::string& name)
{
    std::lock_guard<std::mutex> g(listLock);
    for (const auto& r : registered)
        if (r.name == name)
            return r.module;
    return nullptr;
}

void freeRegisteredLibraries()
{
    std::vector<registeredLibrary> copy;
    {
        std::lock_guard<std::mutex> g(listLock);
        copy = registered;
    }
    for (const auto& r : copy)
        freeLibrary(r.module, r.userValue, true);
}

void* getLibraryEntry(moduleHandle module, const char* entry)
{
    return systemLibraryEntry(module, entry);
}

} // namespace vq
