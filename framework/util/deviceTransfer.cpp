#include "framework/util/deviceTransfer.h"

#include "framework/util/fileArchive.h"
#include "framework/util/fileHelpers.h"
#include "framework/util/libraryLoader.h"
#include "framework/util/textEncodings.h"
#include "core/util/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace vq {

namespace {

constexpr const char* libraryPath = "/usr/lib/rapi.dll";
constexpr int operationTimeoutMs = 5000;
constexpr size_t toDeviceBlock = 327680;
constexpr uint32_t fromDeviceBlock = 1024;
constexpr size_t pathCharacters = 1024;

std::atomic<const rapiEntryPoints*> testTable{nullptr};

// Calls the entry point (the test table's, or the library's looked up by name), loading and
// releasing the library around the call; `missing` when either is missing.
template <typename R, typename... P, typename... A>
R callEntry(R (*rapiEntryPoints::*member)(P...), const char* name, R missing, A&&... args)
{
    if (const rapiEntryPoints* table = testTable.load()) {
        auto function = table->*member;
        return function ? function(std::forward<A>(args)...) : missing;
    }
    moduleHandle module = loadLibrary(libraryPath, 0, true);
    if (!module)
        return missing;
    R result = missing;
    if (auto function = reinterpret_cast<R (*)(P...)>(getLibraryEntry(module, name)))
        result = function(std::forward<A>(args)...);
    freeLibrary(module, 0, true);
    return result;
}

// Device paths are converted to wide texts of at most 1023 characters.
std::u16string devicePathText(const std::string& path)
{
    std::u16string wide;
    strToWide(wide, path.c_str());
    if (wide.size() >= pathCharacters)
        wide.resize(pathCharacters - 1);
    return wide;
}

// Connected for the length of one operation.
class connection {
public:
    connection() : ok(rapiConnect(operationTimeoutMs) == 0) {}
    ~connection()
    {
        if (ok)
            rapiUninit();
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    explicit operator bool() const { return ok; }

private:
    bool ok;
};

struct fileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

void setRapiEntryPoints(const rapiEntryPoints* table)
{
    testTable = table;
}

int32_t rapiInitEx(rapiInitRecord* init)
{
    return callEntry(&rapiEntryPoints::CeRapiInitEx, "CeRapiInitEx", RAPI_MISSING, init);
}

int32_t rapiUninit()
{
    return callEntry(&rapiEntryPoints::CeRapiUninit, "CeRapiUninit", RAPI_MISSING);
}

void rapiGetSystemInfo(rapiSystemInfo* info)
{
    if (const rapiEntryPoints* table = testTable.load()) {
        if (table->CeGetSystemInfo)
            table->CeGetSystemInfo(info);
        return;
    }
    moduleHandle module = loadLibrary(libraryPath, 0, true);
    if (!module)
        return;
    if (auto function = reinterpret_cast<void (*)(rapiSystemInfo*)>(getLibraryEntry(module, "CeGetSystemInfo")))
        function(info);
    freeLibrary(module, 0, true);
}

int32_t rapiGetDesktopDeviceCaps(int32_t index)
{
    return callEntry(&rapiEntryPoints::CeGetDesktopDeviceCaps, "CeGetDesktopDeviceCaps", RAPI_MISSING, index);
}

int32_t rapiFindAllFiles(const char16_t* pattern, uint32_t flags, uint32_t* count, rapiFindData** found)
{
    return callEntry(&rapiEntryPoints::CeFindAllFiles, "CeFindAllFiles", RAPI_MISSING, pattern, flags,
                     count, found);
}

intptr_t rapiCreateFile(const char16_t* path, uint32_t access, uint32_t shareMode, void* security,
                        uint32_t creation, uint32_t flags, intptr_t templateFile)
{
    return callEntry(&rapiEntryPoints::CeCreateFile, "CeCreateFile", intptr_t(RAPI_MISSING), path, access,
                     shareMode, security, creation, flags, templateFile);
}

int32_t rapiCreateDirectory(const char16_t* path, void* security)
{
    return callEntry(&rapiEntryPoints::CeCreateDirectory, "CeCreateDirectory", RAPI_MISSING, path, security);
}

int32_t rapiCloseHandle(intptr_t handle)
{
    return callEntry(&rapiEntryPoints::CeCloseHandle, "CeCloseHandle", RAPI_MISSING, handle);
}

int32_t rapiWriteFile(intptr_t handle, const void* data, uint32_t count, uint32_t* written, void* overlapped)
{
    return callEntry(&rapiEntryPoints::CeWriteFile, "CeWriteFile", RAPI_MISSING, handle, data, count, written,
                     overlapped);
}

int32_t rapiReadFile(intptr_t handle, void* buffer, uint32_t count, uint32_t* read, void* overlapped)
{
    return callEntry(&rapiEntryPoints::CeReadFile, "CeReadFile", RAPI_MISSING, handle, buffer, count, read,
                     overlapped);
}

int32_t rapiDeleteFile(const char16_t* path)
{
    return callEntry(&rapiEntryPoints::CeDeleteFile, "CeDeleteFile", RAPI_MISSING, path);
}

uint32_t rapiGetFileSize(intptr_t handle, uint32_t* high)
{
    return callEntry(&rapiEntryPoints::CeGetFileSize, "CeGetFileSize", uint32_t(RAPI_MISSING), handle, high);
}

int32_t rapiRemoveDirectory(const char16_t* path)
{
    return callEntry(&rapiEntryPoints::CeRemoveDirectory, "CeRemoveDirectory", RAPI_MISSING, path);
}

// ---- transfer operations ----

int32_t rapiConnect(int timeoutMs)
{
    rapiInitRecord init;
    init.size = 12;
    const int32_t started = rapiInitEx(&init);
    if (started < 0)
        return started;
    int32_t result;
    pollfd p{init.event, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    int ready;
    for (;;) {
        // Rounded up, so that the wait never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        ready = ::poll(&p, 1, int(std::max<int64_t>(left, 0)));
        if ((ready < 0 && errno == EINTR) || (ready == 0 && std::chrono::steady_clock::now() < deadline))
            continue;
        break;
    }
    if (ready > 0 && (p.revents & POLLIN))
        result = init.result;
    else if (ready == 0)
        result = RAPI_CONNECT_TIMEOUT;
    else // HRESULT_FROM_WIN32 of the system error
        result = int32_t(0x80070000u | (uint32_t(ready < 0 ? errno : EBADF) & 0xFFFFu));
    if (result < 0)
        rapiUninit();
    return result;
}

bool rapiCopyToDevice(const std::string& localPath, const std::string& devicePath, rapiProgress progress)
{
    const uint32_t size = getFileSize(localPath);
    connection connected;
    if (!connected)
        return false;
    const std::u16string path = devicePathText(devicePath);
    const intptr_t device = rapiCreateFile(path.c_str(), RAPI_GENERIC_WRITE, RAPI_FILE_SHARE_WRITE, nullptr,
                                           RAPI_CREATE_ALWAYS, RAPI_FILE_ATTRIBUTE_NORMAL, 0);
    if (device == RAPI_INVALID_HANDLE || device == RAPI_MISSING)
        return false;
    bool result = false;
    if (std::unique_ptr<FILE, fileCloser> local{std::fopen(localPath.c_str(), "rb")}) {
        std::vector<uint8_t> block(toDeviceBlock);
        uint64_t sent = 0;
        int reported = -1;
        size_t n;
        while ((n = std::fread(block.data(), 1, block.size(), local.get())) > 0) {
            uint32_t written = 0;
            rapiWriteFile(device, block.data(), uint32_t(n), &written, nullptr);
            sent += n;
            if (progress && size != 0) {
                const int percent = int(std::min<uint64_t>(sent * 100 / size, 100));
                if (percent != reported) {
                    reported = percent;
                    if (progress(percent) != 0)
                        break;
                }
            }
        }
        result = true;
    }
    rapiCloseHandle(device);
    return result;
}

bool rapiCopyFromDevice(const std::string& devicePath, const std::string& localPath, rapiProgress progress)
{
    connection connected;
    if (!connected)
        return false;
    const std::u16string path = devicePathText(devicePath);
    const intptr_t device = rapiCreateFile(path.c_str(), RAPI_GENERIC_READ, RAPI_FILE_SHARE_READ, nullptr,
                                           RAPI_OPEN_EXISTING, RAPI_FILE_ATTRIBUTE_NORMAL, 0);
    if (device == RAPI_INVALID_HANDLE || device == RAPI_MISSING)
        return false;
    uint32_t high = 0;
    const uint64_t size = uint64_t(rapiGetFileSize(device, &high)) | (uint64_t(high) << 32);
    // The copy goes to a temporary name beside the target and replaces it only when complete.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        uint32_t tag = 0;
        randomBytes(&tag, sizeof tag);
        temporary = localPath + ".part" + std::to_string(tag);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    bool complete = false;
    if (fd >= 0) {
        std::unique_ptr<FILE, fileCloser> local{::fdopen(fd, "wb")};
        if (!local)
            ::close(fd);
        uint64_t received = 0;
        char block[fromDeviceBlock];
        bool writeFailed = !local;
        while (local && received < size) {
            uint32_t got = 0;
            if (!rapiReadFile(device, block, fromDeviceBlock, &got, nullptr) || got == 0)
                break;
            got = std::min(got, fromDeviceBlock);
            if (std::fwrite(block, 1, got, local.get()) != got)
                writeFailed = true;
            received += got;
            if (progress && size != 0)
                progress(int(std::min<uint64_t>(received * 100 / size, 100)));
        }
        if (local && std::fclose(local.release()) != 0)
            writeFailed = true;
        complete = !writeFailed && received >= size &&
                   ::rename(temporary.c_str(), localPath.c_str()) == 0;
        if (!complete)
            ::unlink(temporary.c_str());
    }
    rapiCloseHandle(device);
    return complete;
}

bool rapiWriteTextFile(const std::string& devicePath, const std::string& text)
{
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        makeUniqueFileName(attempt ? "temp" + std::to_string(attempt) + "-" : "temp", "tmp", temporary, true);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return false;
    const std::string content = std::to_string(text.size() + 2) + "#\"" + text + "\"";
    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    ok = ::close(fd) == 0 && ok;
    const bool copied = ok && rapiCopyToDevice(temporary, devicePath, nullptr);
    ::unlink(temporary.c_str());
    return copied;
}

bool rapiCreateDirectory(const std::string& devicePath)
{
    connection connected;
    if (!connected)
        return false;
    rapiCreateDirectory(devicePathText(devicePath).c_str(), nullptr);
    return true;
}

bool rapiRemoveDirectory(const std::string& devicePath)
{
    connection connected;
    if (!connected)
        return false;
    rapiRemoveDirectory(devicePathText(devicePath).c_str());
    return true;
}

bool rapiDeleteFile(const std::string& devicePath)
{
    connection connected;
    if (!connected)
        return false;
    rapiDeleteFile(devicePathText(devicePath).c_str());
    return true;
}

bool rapiFindAllFiles(const std::string& pattern)
{
    connection connected;
    if (!connected)
        return false;
    uint32_t count = 0;
    rapiFindData* found = nullptr;
    rapiFindAllFiles(devicePathText(pattern).c_str(), RAPI_FIND_NAMES_ONLY, &count, &found);
    return true;
}

bool rapiGetSystemInfo(rapiSystemInfo& info)
{
    connection connected;
    if (!connected)
        return false;
    rapiGetSystemInfo(&info);
    return true;
}

int32_t rapiGetDeviceCaps(int32_t index)
{
    connection connected;
    if (!connected)
        return 0;
    return rapiGetDesktopDeviceCaps(index);
}

} // namespace vq
