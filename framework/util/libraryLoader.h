#pragma once
// Loading of libraries bound at run time, with the process-wide list of registered libraries.
// Names are given as the program knows them ("zlib1.dll", "avcodec.dll", or with a folder in
// front); each is mapped to its Linux soname and loaded from the system library folders only.
#include "core/util/systemLibrary.h"

#include <cstdint>
#include <string>

namespace vq {

// Loads a library. Unless skipRegistered is set, a registered library of that name is returned
// without loading. The folder in front of the name is dropped; a library-path callback may
// replace the name by a full path, which is used only when it lies in a system library folder
// (otherwise the bare name is loaded). Null when the library is missing.
moduleHandle loadLibrary(const std::string& name, uint32_t callerValue = 0,
                         bool skipRegistered = false);
// Releases a module. Unless skipRegistered is set, a registered library is not released (0).
// After releasing, the library-path callback is told (loading flag 0). 1 when released, else 0.
int freeLibrary(moduleHandle module, uint32_t callerValue = 0, bool skipRegistered = false);
// Loads and registers a library; false when the name is registered already or the load fails.
bool registerLibrary(const std::string& name);
// The module of a registered name (exact comparison), null when there is none.
moduleHandle findRegisteredLibrary(const std::string& name);
// Releases every registered library once; the list itself stays.
void freeRegisteredLibraries();
// The address of an entry point of a loaded module; null when module or entry is missing.
void* getLibraryEntry(moduleHandle module, const char* entry);

} // namespace vq
