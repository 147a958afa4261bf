#include "core/util/systemLibrary.h"

#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vq {

namespace {

#if defined(__x86_64__)
#define VQ_MULTIARCH "x86_64-linux-gnu"
#elif defined(__aarch64__)
#define VQ_MULTIARCH "aarch64-linux-gnu"
#elif defined(__i386__)
#define VQ_MULTIARCH "i386-linux-gnu"
#elif defined(__arm__)
#define VQ_MULTIARCH "arm-linux-gnueabihf"
#else
#define VQ_MULTIARCH "unknown-linux-gnu"
#endif

const char* const systemFolders[] = {
    "/usr/lib/" VQ_MULTIARCH, "/lib/" VQ_MULTIARCH, "/usr/lib64", "/lib64", "/usr/lib", "/lib",
};

struct nameMap {
    const char* dll;
    const char* soname;
};

// The libraries the program binds by name at run time and their Debian counterparts.
const nameMap dllNames[] = {
    {"zlib1.dll", "libz.so.1"},
    {"avcodec.dll", "libavcodec.so.59"},
    {"avformat.dll", "libavformat.so.59"},
    {"avutil.dll", "libavutil.so.57"},
    {"swresample.dll", "libswresample.so.4"},
    {"libeay32.dll", "libcrypto.so.3"},
    {"ssleay32.dll", "libssl.so.3"},
    {"libssl32.dll", "libssl.so.3"},
    {"libtiff3.dll", "libtiff.so.6"},
    {"gsdll32.dll", "libgs.so.10"},
};

std::string lowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::string bareName(const std::string& path)
{
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool isSoname(const std::string& name)
{
    return name.size() > 6 && name.compare(0, 3, "lib") == 0 &&
           name.find(".so") != std::string::npos && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// A regular file owned by root and not writable by group or others.
bool trustedFile(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

} // namespace

std::string linuxLibraryName(const std::string& name)
{
    std::string bare = bareName(name);
    std::string low = lowerAscii(bare);
    for (const auto& m : dllNames)
        if (low == m.dll)
            return m.soname;
    return isSoname(bare) ? bare : std::string();
}

bool isSystemLibraryPath(const std::string& path)
{
    size_t cut = path.rfind('/');
    if (cut == std::string::npos || path.find("/../") != std::string::npos ||
        path.find("/./") != std::string::npos)
        return false;
    std::string folder = path.substr(0, cut);
    for (const char* f : systemFolders)
        if (folder == f)
            return trustedFile(path);
    return false;
}

moduleHandle openSystemLibrary(const std::string& name)
{
    if (!name.empty() && name[0] == '/') {
        if (!isSystemLibraryPath(name))
            return nullptr;
        return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    std::string soname = linuxLibraryName(name);
    if (soname.empty())
        return nullptr;
    for (const char* f : systemFolders) {
        std::string path = std::string(f) + "/" + soname;
        if (trustedFile(path))
            return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    return nullptr;
}

void* systemLibraryEntry(moduleHandle module, const char* entry)
{
    if (!module || !entry)
        return nullptr;
    return ::dlsym(module, entry);
}

bool closeSystemLibrary(moduleHandle module)
{
    return module && ::dlclose(module) == 0;
}

std::string systemLibraryFileName(moduleHandle module)
{
    if (!module)
        return std::string();
    link_map* map = nullptr;
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
        return std::string();
    return bareName(map->l_name);
}

} // namespace vq
