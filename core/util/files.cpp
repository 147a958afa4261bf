#include "core/util/files.h"

#include "core/util/platform.h"
#include "core/util/safePath.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

namespace {

constexpr size_t BLOCK = 32768;
constexpr uint32_t NAME_MAX_BYTES = 1023;

// The folder part: cut at the first '"', then at the last separator; "." when nothing is left.
std::string folderOf(const std::string& path)
{
    std::string p = path.substr(0, path.find('"'));
    size_t cut = p.find_last_of("\\/");
    p = cut == std::string::npos ? std::string() : p.substr(0, cut);
    return p.empty() ? std::string(".") : p;
}

std::string fileOf(const std::string& path)
{
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool writeAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Reads up to size bytes; fewer only at the end of the file. -1 on a read error.
ssize_t readFull(int fd, void* data, size_t size)
{
    auto* p = static_cast<unsigned char*>(data);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    return ssize_t(got);
}

void putLe32(unsigned char* b, uint32_t v)
{
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}

uint32_t getLe32(const unsigned char* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

std::atomic<unsigned> tempCounter{0};

} // namespace

std::string toDiskPath(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string getTempFolder()
{
    std::string t = privateTempFolder();
    return t.empty() ? t : t + "/";
}

std::string makeTempFileName()
{
    std::string folder = getTempFolder();
    if (folder.empty())
        return folder;
    unsigned long number = (unsigned long)(std::time(nullptr)) + (unsigned long)(std::clock());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = folder + "temp" + std::to_string(number + attempt + tempCounter++) + ".tmp";
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST)
            break;
    }
    return std::string();
}

FILE* openFileOrTemp(const char* path, const char* mode)
{
    if (!path || !mode)
        return nullptr;
    std::string disk = toDiskPath(path);
    if (FILE* f = std::fopen(disk.c_str(), mode))
        return f;
    std::string folder = getTempFolder();
    if (folder.empty())
        return nullptr;
    return std::fopen((folder + disk).c_str(), mode);
}

std::string resolveFileOrTemp(const std::string& path)
{
    std::string disk = toDiskPath(path);
    if (FILE* f = std::fopen(disk.c_str(), "rb")) {
        std::fclose(f);
        return path;
    }
    return getTempFolder() + disk;
}

std::string parentFolder(std::string_view path)
{
    auto p = path.find_last_of("/\\");
    if (p == std::string_view::npos)
        return ".";
    if (p == 0)
        return "/";
    return std::string(path.substr(0, p));
}

int createSiblingTempFile(const std::string& target, std::string& tempPath, mode_t mode)
{
    std::string disk = toDiskPath(target);
    std::string folder = parentFolder(disk);
    if (folder == "/")
        folder.clear();
    std::string base = fileOf(disk);
    // open() applies the umask to the mode.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char r[6];
        if (!randomBytes(r, sizeof r))
            return -1;
        char hex[13];
        for (int i = 0; i < 6; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", r[i]);
        tempPath = folder + "/." + base.substr(0, 200) + "." + hex + ".tmp";
        int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    tempPath.clear();
    return -1;
}

ReplacementFile::ReplacementFile(const std::string& target, mode_t newFileMode) : target_(toDiskPath(target))
{
    int fd = createSiblingTempFile(target_, temp_, newFileMode);
    if (fd < 0)
        return;
    struct stat st{};
    if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::fchmod(fd, st.st_mode & 07777);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        ::close(fd);
        ::unlink(temp_.c_str());
    }
}

ReplacementFile::~ReplacementFile()
{
    if (file_) {
        std::fclose(file_);
        ::unlink(temp_.c_str());
    }
}

bool ReplacementFile::commit() { return finish(true); }

bool ReplacementFile::commitNoReplace() { return finish(false); }

bool ReplacementFile::finish(bool replace)
{
    if (!file_)
        return false;
    bool ok = std::fflush(file_) == 0 && !std::ferror(file_) && ::fsync(fileno(file_)) == 0;
    ok = (std::fclose(file_) == 0) && ok;
    file_ = nullptr;
    // link() fails when the target appeared meanwhile: never overwrite in that mode.
    if (ok)
        ok = replace ? std::rename(temp_.c_str(), target_.c_str()) == 0 : ::link(temp_.c_str(), target_.c_str()) == 0;
    if (!ok || !replace) {
        const int error = errno; // what made it fail, for the caller
        ::unlink(temp_.c_str());
        errno = error;
    }
    return ok;
}

bool replaceFileWithCopy(const std::string& source, const std::string& target, bool noReplace)
{
    std::string src = toDiskPath(source);
    std::string dst = toDiskPath(target);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st{};
    if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(in);
        return false;
    }
    if (noReplace && ::access(dst.c_str(), F_OK) == 0) {
        ::close(in);
        return false;
    }
    ReplacementFile out(dst, 0666);
    if (!out.file()) {
        ::close(in);
        return false;
    }
    std::vector<unsigned char> buf(BLOCK);
    bool ok = true;
    for (;;) {
        ssize_t n = readFull(in, buf.data(), buf.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!writeAll(fileno(out.file()), buf.data(), size_t(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok && (noReplace ? out.commitNoReplace() : out.commit());
}

bool copyFile(const std::string& source, const std::string& target)
{
    return replaceFileWithCopy(source, target);
}

uint64_t fileSize(const char* path)
{
    if (!path)
        return 0;
    int fd = ::open(toDiskPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st{};
    uint64_t size = (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? uint64_t(st.st_size) : 0;
    ::close(fd);
    return size;
}

std::string readWholeFile(const std::string& path)
{
    std::string out;
    FILE* f = std::fopen(toDiskPath(path).c_str(), "rb");
    if (!f)
        return out;
    char block[1024];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        out.append(block, strnlen(block, n));
    std::fclose(f);
    return out;
}

bool listDirectory(const std::string& pattern, std::vector<std::string>& names)
{
    std::string disk = toDiskPath(pattern);
    size_t cut = disk.rfind('/');
    std::string folder = cut == std::string::npos ? std::string(".") : disk.substr(0, cut);
    std::string mask = cut == std::string::npos ? disk : disk.substr(cut + 1);
    if (folder.empty())
        folder = "/";
    if (mask == "*.*")
        mask = "*"; // every name, also those without a '.'
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return false;
    bool any = false;
    while (dirent* e = ::readdir(d)) {
        if (::fnmatch(mask.c_str(), e->d_name, 0) != 0)
            continue;
        any = true;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return any;
}

FILE* createFileWithFolders(const std::string& path)
{
    std::string disk = toDiskPath(path);
    std::string folder = folderOf(disk);
    std::string sofar;
    size_t i = 0;
    while (i <= folder.size()) {
        size_t j = folder.find('/', i);
        if (j == std::string::npos)
            j = folder.size();
        sofar += folder.substr(i, j - i);
        if (!sofar.empty())
            ::mkdir(sofar.c_str(), 0777); // a folder that exists already is no error
        sofar += '/';
        i = j + 1;
    }
    return std::fopen(disk.c_str(), "wb");
}

bool bundleFiles(std::string& bundlePath, const std::string& sourceFolder,
                 const std::vector<std::string>& names, bool useGivenPath)
{
    for (const auto& n : names)
        if (n.empty() || n.size() > NAME_MAX_BYTES)
            return false;
    if (!useGivenPath) {
        bundlePath = makeTempFileName();
        if (bundlePath.empty())
            return false;
    }
    ReplacementFile replacement(toDiskPath(bundlePath), 0666);
    if (!replacement.file())
        return false;
    const int out = fileno(replacement.file());
    std::vector<unsigned char> buf(BLOCK);
    bool ok = true;
    for (const auto& name : names) {
        unsigned char len[4];
        putLe32(len, uint32_t(name.size()));
        std::string src = toDiskPath(sourceFolder + "/" + name);
        int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        uint64_t size = 0;
        if (in >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode))
            size = uint64_t(st.st_size);
        if (size > 0xffffffffu) {
            ok = false;
        } else {
            unsigned char clen[4];
            putLe32(clen, uint32_t(size));
            ok = writeAll(out, len, 4) && writeAll(out, name.data(), name.size()) &&
                 writeAll(out, clen, 4);
            uint64_t left = size;
            while (ok && left > 0) {
                size_t want = size_t(std::min<uint64_t>(left, BLOCK));
                ssize_t n = readFull(in, buf.data(), want);
                if (n <= 0) {
                    // The file shrank while it was read: keep the record length the bundle
                    // announced, so the records after it stay readable.
                    std::fill(buf.begin(), buf.begin() + long(want), 0);
                    n = ssize_t(want);
                }
                ok = writeAll(out, buf.data(), size_t(n));
                left -= uint64_t(n);
            }
        }
        if (in >= 0)
            ::close(in);
        if (!ok)
            break;
    }
    if (ok && replacement.commit())
        return true;
    // A bundle that could not be written leaves no empty reservation under the fresh name.
    if (!useGivenPath)
        ::unlink(toDiskPath(bundlePath).c_str());
    return false;
}

namespace {

struct bundleRecord {
    std::string name;
    uint32_t length = 0;
};

// Reads a record head; false at the end of the bundle, at an empty name, or when the bundle
// ends inside the head.
bool readRecordHead(FILE* f, bundleRecord& rec, bool& tooLong)
{
    unsigned char b[4];
    tooLong = false;
    if (std::fread(b, 1, 4, f) != 4)
        return false;
    uint32_t nameLen = getLe32(b);
    if (nameLen == 0)
        return false;
    if (nameLen > NAME_MAX_BYTES) {
        tooLong = true;
        return false;
    }
    rec.name.assign(nameLen, '\0');
    if (std::fread(rec.name.data(), 1, nameLen, f) != nameLen)
        return false;
    if (std::fread(b, 1, 4, f) != 4) {
        rec.length = 0;
        return true;
    }
    rec.length = getLe32(b);
    return true;
}

// Gives the first record name that contains `match` (none when it is empty) the name
// `replacement`; `replaced` remembers across records that this has happened.
void replaceFirstMatch(std::string& name, const std::string& match, const std::string& replacement,
                       bool& replaced)
{
    if (!replaced && !match.empty() && name.find(match) != std::string::npos) {
        name = replacement;
        replaced = true;
    }
}

} // namespace

bool unbundleFiles(const std::string& bundlePath, const std::string& targetFolder,
                   std::vector<std::string>& names, const std::string& match,
                   const std::string& replacement)
{
    FILE* f = std::fopen(toDiskPath(bundlePath).c_str(), "rb");
    if (!f)
        return false;

    // First pass: every name that would be written must stay inside the target folder.
    {
        bool replaced = false;
        bundleRecord rec;
        bool tooLong = false;
        while (readRecordHead(f, rec, tooLong)) {
            replaceFirstMatch(rec.name, match, replacement, replaced);
            if (!isSafeRelativeName(rec.name)) {
                std::fclose(f);
                return false;
            }
            if (std::fseek(f, long(rec.length), SEEK_CUR) != 0)
                break;
        }
        if (tooLong) {
            std::fclose(f);
            return false;
        }
        std::rewind(f);
    }

    std::string target = toDiskPath(targetFolder);
    std::vector<unsigned char> buf(BLOCK);
    bool replaced = false;
    bundleRecord rec;
    bool tooLong = false;
    while (readRecordHead(f, rec, tooLong)) {
        replaceFirstMatch(rec.name, match, replacement, replaced);
        std::string disk = target + "/" + toDiskPath(rec.name);
        int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
        int out = ::open(disk.c_str(), flags, 0666);
        if (out < 0) {
            ::mkdir((target + "/" + toDiskPath(folderOf(rec.name))).c_str(), 0777);
            out = ::open(disk.c_str(), flags, 0666);
        }
        if (out < 0) {
            if (std::fseek(f, long(rec.length), SEEK_CUR) != 0)
                break;
            continue;
        }
        names.push_back(rec.name);
        uint32_t left = rec.length;
        bool more = true;
        while (left > 0) {
            size_t want = std::min<size_t>(left, BLOCK);
            size_t n = std::fread(buf.data(), 1, want, f);
            if (n > 0 && !writeAll(out, buf.data(), n))
                break;
            left -= uint32_t(n);
            if (n < want) {
                more = false;
                break;
            }
        }
        ::close(out);
        if (!more)
            break;
    }
    std::fclose(f);
    return true;
}

} // namespace vq
