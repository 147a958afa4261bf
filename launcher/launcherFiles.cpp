/*
 * Finds the private folder and writes the launcher's two files in it, the log and the hand-over
 * file. Both files go through the same write loop and are kept at mode 0600. Failures come back as
 * false or an empty string, and the caller decides whether to go on.
 */
#include "launcher/launcherFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vq {

namespace {

// An existing folder is accepted, then examined with lstat so that a symbolic link fails the
// folder test. The owner is checked before the mode is tightened: 0755 & 077 is 055, so chmod
// makes it 0700.
bool privateFolderOk(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

// write may take only part of the text: if 4 of 10 bytes went out, the next call starts at offset
// 4 with 6 left. An interrupted call is repeated, and a result of 0 counts as failure so the loop
// cannot spin.
bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

std::string launcherTempFolder()
{
    // An unset, empty or unsuitable runtime folder falls through to the temporary one.
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
        const std::string p = std::string(r) + "/velotra-quillmar";
        if (privateFolderOk(p)) return p;
    }
    const char* t = std::getenv("TMPDIR");
    const std::string base = (t && *t) ? t : "/tmp";
    // The user id keeps users apart in a shared folder: id 1000 gives
    // "/tmp/velotra-quillmar-1000".
    const std::string p = base + "/velotra-quillmar-" + std::to_string(::getuid());
    if (privateFolderOk(p)) return p;
    return std::string();
}

bool launcherLog::open(const std::string& path)
{
    close();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    // A file left by someone else, or something other than a plain file, is not written.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
        close();
        return false;
    }
    return true;
}

void launcherLog::write(const std::string& text)
{
    if (fd >= 0) writeAll(fd, text);
}

void launcherLog::close()
{
    if (fd >= 0) ::close(fd);
    // Resetting to -1 makes a second close harmless and turns later writes into no-ops.
    fd = -1;
}

std::string ownProgramPath()
{
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path without saying so, so a full buffer counts as failure. It adds no
    // terminator either, hence the explicit length.
    if (n <= 0 || size_t(n) >= buffer.size()) return std::string();
    return std::string(buffer.data(), size_t(n));
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // A bare name such as "vqm" belongs to the current folder.
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool writeHandOverFile(const std::string& folder, const std::string& launcherPath)
{
    if (folder.empty() || launcherPath.empty()) return false;
    std::string name = folder + "/.path.vq.XXXXXX";
    // mkostemp replaces the X characters in place and needs a writable, null-terminated buffer.
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back('\0');
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const std::string fresh(pattern.data());
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, "\"" + launcherPath + "\"");
    // Closed even after a failed write, and its result counts because a write error may only show
    // up here.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(fresh.c_str(), (folder + "/path.vq").c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}

} // namespace vq
