#include "launcher/captureRights.h"
#include "launcher/launcherFiles.h"

#include <dlfcn.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

bool isAdmin()
{
    if (::geteuid() == 0) return true;
    cap_t caps = cap_get_proc();
    if (!caps) return false;
    cap_flag_value_t value = CAP_CLEAR;
    const bool ok = cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &value) == 0 && value == CAP_SET;
    cap_free(caps);
    return ok;
}

bool captureLibraryLoads(const char* soname)
{
    // A bare soname: only the system's library path is searched.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

bool hasCaptureCapabilities(const std::string& path)
{
    cap_t caps = cap_get_file(path.c_str());
    if (!caps) return false;
    bool all = true;
    for (cap_value_t c : {CAP_NET_RAW, CAP_NET_ADMIN}) {
        for (cap_flag_t f : {CAP_PERMITTED, CAP_EFFECTIVE}) {
            cap_flag_value_t value = CAP_CLEAR;
            if (cap_get_flag(caps, c, f, &value) != 0 || value != CAP_SET) all = false;
        }
    }
    cap_free(caps);
    return all;
}

bool capabilitiesSafe(const std::string& path, std::string& reason)
{
    struct stat file {}, folder {};
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        reason = path + " is not a plain file";
        return false;
    }
    const std::string dir = folderOf(path);
    if (::stat(dir.c_str(), &folder) != 0) {
        reason = dir + " cannot be read";
        return false;
    }
    if (file.st_uid != 0 || folder.st_uid != 0) {
        reason = path + " or its folder is not owned by root";
        return false;
    }
    if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = path + " or its folder may be written by other users";
        return false;
    }
    return true;
}

} // namespace vq
