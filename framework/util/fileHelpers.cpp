#include "framework/util/fileHelpers.h"

#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/process.h"
#include "framework/util/WOLQtime.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vq {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

size_t findNoCase(const std::string& hay, const std::string& needle)
{
    if (needle.size() > hay.size())
        return std::string::npos;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && lowerAscii(hay[i + k]) == lowerAscii(needle[k]))
            ++k;
        if (k == needle.size())
            return i;
    }
    return std::string::npos;
}

} // namespace

std::string getFileName(const std::string& path)
{
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string getBaseName(const std::string& path) { return getFileName(path); }

std::string getDirectory(const std::string& path)
{
    std::string p = path.substr(0, path.find('"'));
    size_t cut = p.find_last_of("\\/");
    p = cut == std::string::npos ? std::string() : p.substr(0, cut);
    return p.empty() ? std::string(".") : p;
}

std::string stripDirectory(const std::string& path)
{
    std::string out = path;
    std::string folder = getDirectory(path);
    if (folder != ".") {
        size_t at = findNoCase(path, folder);
        if (at != std::string::npos) {
            size_t from = at + folder.size();
            if (from < path.size())
                ++from; // the separator after the folder
            out = path.substr(from);
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '"'))
        out.pop_back();
    return out;
}

std::string stripExtension(const std::string& name) { return name.substr(0, name.find('.')); }

std::string getFileExtension(const std::string& path) { return extractExtension(path); }

std::string extractExtension(const std::string& path)
{
    size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return std::string();
    std::string ext = path.substr(dot + 1);
    return ext.substr(0, ext.find_first_of("?;=/"));
}

void setFileExtension(std::string& path, const std::string& extension)
{
    std::string ext = (!extension.empty() && extension[0] == '.') ? extension.substr(1) : extension;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        path += "." + ext;
    else
        path = path.substr(0, dot + 1) + ext;
}

bool insertBeforeExtension(const std::string& name, const std::string& text, std::string& output)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    output = name.substr(0, dot) + text + name.substr(dot);
    return true;
}

std::string fileNameWithSuffixChar(const std::string& path, char character, int mode)
{
    std::string p = (!path.empty() && path[0] == '"') ? path.substr(1) : path;
    std::string folder = getDirectory(p);
    std::string name = stripDirectory(p);
    std::string ext = getFileExtension(name);
    if (ext.empty())
        ext = "exe";
    std::string base = stripExtension(name);
    std::string lead = folder.empty() ? std::string() : folder + "/";
    if (mode == 1) {
        if (character)
            return lead + base + character + "." + ext;
        return lead + base + "." + ext;
    }
    if (!base.empty())
        base.pop_back();
    return lead + base + "." + ext;
}

std::string makeStampedFileName(const std::string& path, int stampFlag, int number)
{
    std::string insert;
    if (stampFlag == 1) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%m%d%y-%H%M%S", &local);
        const long ms = WOLQclock() % 1000;
        char msText[16];
        std::snprintf(msText, sizeof msText, "s%03d", int(ms));
        insert = std::string(stamp) + msText;
    } else {
        char n[32];
        std::snprintf(n, sizeof n, "%04d", number);
        insert = n;
    }
    std::string name = getFileName(path);
    std::string out = path.substr(0, path.size() - name.size());
    bool dotSeen = false;
    for (char c : name) {
        if (c == '.') {
            out += insert;
            dotSeen = true;
        }
        out += c;
    }
    if (!dotSeen)
        out += insert;
    return out;
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty() || isSeparator(folder.back()))
        return folder + name;
    return folder + "/" + name;
}

uint32_t getFileSize(const std::string& path)
{
    uint64_t size = fileSize(path.c_str());
    return size > 0xffffffffu ? 0xffffffffu : uint32_t(size);
}

bool isNonEmptyFile(const std::string& path) { return getFileSize(path) != 0; }

uint16_t readLe16(FILE* file)
{
    unsigned char b[2] = {0, 0};
    if (std::fread(b, 1, 2, file) != 2)
        return 0;
    return uint16_t(b[0] | b[1] << 8);
}

uint32_t readLe32(FILE* file)
{
    unsigned char b[4] = {0, 0, 0, 0};
    if (std::fread(b, 1, 4, file) != 4)
        return 0;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint32_t readLe64Low(FILE* file)
{
    uint32_t low = readLe32(file);
    readLe32(file);
    return low;
}

void writeLe16(FILE* file, uint16_t value)
{
    unsigned char b[2] = {uint8_t(value), uint8_t(value >> 8)};
    std::fwrite(b, 1, 2, file);
}

void writeLe32(FILE* file, uint32_t value)
{
    unsigned char b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                          uint8_t(value >> 24)};
    std::fwrite(b, 1, 4, file);
}

void writeLe64(FILE* file, uint32_t value)
{
    writeLe32(file, value);
    writeLe32(file, 0);
}

bool readBytesText(FILE* file, char* buffer, size_t count)
{
    size_t n = std::fread(buffer, 1, count, file);
    buffer[n] = '\0';
    return true;
}

bool writeBytes(FILE* file, const void* data, size_t count)
{
    std::fwrite(data, 1, count, file);
    return true;
}

int copyFileOverwrite(const std::string& source, const std::string& target)
{
    return replaceFileWithCopy(source, target) ? 1 : 0;
}

int copyFileChecked(const std::string& source, const std::string& target, bool failIfExists)
{
    return replaceFileWithCopy(source, target, failIfExists) ? 1 : 0;
}

bool copyFileBytes(const std::string& source, const std::string& target)
{
    return replaceFileWithCopy(source, target);
}

int deleteFile(const std::string& path) { return ::unlink(toDiskPath(path).c_str()) == 0 ? 0 : 1; }

int createDirectory(const std::string& path)
{
    return ::mkdir(toDiskPath(path).c_str(), 0777) == 0 ? 1 : 0;
}

bool removeDirectory(const std::string& path) { return ::rmdir(toDiskPath(path).c_str()) == 0; }

bool findFileInTree(const std::string& folder, const std::string& name, std::string& output)
{
    std::string dir = toDiskPath(folder);
    std::string mask = toDiskPath(name);
    std::string sub = getDirectory(mask) == "." ? std::string() : getDirectory(mask);
    std::string leaf = getFileName(mask);
    std::string searchIn = sub.empty() ? dir : joinPath(dir, sub);
    std::vector<std::string> folders;
    if (DIR* d = ::opendir(searchIn.c_str())) {
        bool found = false;
        std::string hit;
        while (dirent* e = ::readdir(d)) {
            if (!found && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                ::fnmatch(leaf.c_str(), e->d_name, 0) == 0) {
                found = true;
                hit = e->d_name;
            }
        }
        ::closedir(d);
        if (found) {
            output = joinPath(dir, sub.empty() ? hit : joinPath(sub, hit));
            return true;
        }
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::string child = joinPath(dir, e->d_name);
        struct stat st{};
        if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            folders.push_back(child);
    }
    ::closedir(d);
    for (const auto& f : folders)
        if (findFileInTree(f, name, output))
            return true;
    return false;
}

namespace {
std::mutex resourceLock;
std::map<std::pair<int, std::string>, std::vector<uint8_t>> resources;
} // namespace

void registerResource(int id, const std::string& type, std::span<const uint8_t> data)
{
    std::lock_guard<std::mutex> g(resourceLock);
    resources[{id, type}] = std::vector<uint8_t>(data.begin(), data.end());
}

uint32_t getResourceSize(moduleHandle, int id, const std::string& type)
{
    std::lock_guard<std::mutex> g(resourceLock);
    auto it = resources.find({id, type});
    return it == resources.end() ? 0 : uint32_t(it->second.size());
}

bool loadResourceData(moduleHandle, int id, const std::string& type, std::vector<uint8_t>& buffer,
                      uint32_t& size)
{
    std::lock_guard<std::mutex> g(resourceLock);
    auto it = resources.find({id, type});
    if (it == resources.end())
        return false;
    buffer = it->second;
    size = uint32_t(buffer.size());
    return true;
}

bool extractResourceFile(moduleHandle module, int id, const std::string& type,
                         const std::string& path, std::vector<uint8_t>& buffer, bool overwrite,
                         bool replaceWhenSizeDiffers)
{
    std::string disk = toDiskPath(path);
    struct stat st{};
    if (!overwrite && ::stat(disk.c_str(), &st) == 0) {
        if (!replaceWhenSizeDiffers)
            return false;
        if (getFileSize(disk) == getResourceSize(module, id, type))
            return false;
    }
    uint32_t size = 0;
    if (!loadResourceData(module, id, type, buffer, size))
        return false;
    std::string folder = getDirectory(disk);
    if (!folder.empty() && folder != ".")
        ::mkdir(folder.c_str(), 0777);
    ReplacementFile out(disk, 0666);
    if (!out.file())
        return false;
    return (size == 0 || std::fwrite(buffer.data(), 1, size, out.file()) == size) && out.commit();
}

pid_t shellExecute(void*, const std::string&, const std::string& file, const std::string& parameters,
                   const std::string& folder, int)
{
    if (file.empty())
        return 0;
    std::string disk = toDiskPath(file);
    std::vector<std::string> args;
    struct stat st{};
    if (::stat(disk.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(disk.c_str(), X_OK) == 0) {
        args.push_back(disk);
        for (auto& w : splitCommandLine(parameters))
            args.push_back(w);
    } else {
        args = {"xdg-open", disk};
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, toDiskPath(folder).c_str());
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

void closeProcessHandle(pid_t process)
{
    if (process <= 0)
        return;
    if (::waitpid(process, nullptr, WNOHANG) == 0)
        std::thread([process] {
            prepareThreadSignalStack();
            ::waitpid(process, nullptr, 0);
        }).detach();
}

} // namespace vq
