#pragma once
// Run-time loading of system libraries. A library is asked for by the name the rest of the
// program uses (a DLL name such as "zlib1.dll", or a Linux soname such as "libz.so.1"); it is
// loaded only from the distribution's library folders, never from a folder the user can write.
#include <string>

namespace vq {

using moduleHandle = void*;

// The Linux soname of a library name: DLL names are mapped through a fixed table (case folded),
// sonames ("lib....so...") pass unchanged; empty when the name has no Linux counterpart.
std::string linuxLibraryName(const std::string& name);
// True when path names a file directly inside one of the system library folders.
bool isSystemLibraryPath(const std::string& path);
// Loads the library (name as above, or a full path inside a system library folder); null when
// it is missing, has no Linux counterpart or lies elsewhere.
moduleHandle openSystemLibrary(const std::string& name);
// The address of an entry point, null when the module or the entry is missing.
void* systemLibraryEntry(moduleHandle module, const char* entry);
// Releases one load of the module; true when the release succeeded.
bool closeSystemLibrary(moduleHandle module);
// The file name (without folder) the module was loaded from; empty when unknown.
std::string systemLibraryFileName(moduleHandle module);

} // namespace vq
