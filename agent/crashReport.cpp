#include "agent/crashReport.h"

#include "core/util/platform.h"
#include "framework/util/fileArchive.h"
#include "framework/util/network.h"
#include "framework/util/registry.h"
#include "framework/util/zpipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace vq {

namespace {

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int signalCount = int(sizeof crashSignals / sizeof crashSignals[0]);
constexpr size_t labelSize = 64;
constexpr size_t reportHeaderBytes = 4096;

// What the handler needs, prepared outside it. Two slots, so that installing again never
// changes the one a handler may be reading.
struct reporterSlot {
    char tempFolder[PATH_MAX];    // with a trailing '/', empty when there is none
    char profileFolder[PATH_MAX]; // with a trailing '/'
    char label[labelSize];
};
reporterSlot slots[2];
std::atomic<int> currentSlot{-1};

std::mutex installLock;
bool installed = false;
struct sigaction previousActions[signalCount];
std::atomic<int> reporting{0};
std::once_flag pendingReportsHandled;

void copyText(char* target, size_t size, const std::string& text)
{
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

// ---- signal context: no allocation, no stdio, no locks ----

// Appends text to the buffer at position; false when it does not fit.
bool append(char* buffer, size_t size, size_t& position, const char* text)
{
    const size_t n = std::strlen(text);
    if (position + n >= size)
        return false;
    std::memcpy(buffer + position, text, n);
    position += n;
    buffer[position] = '\0';
    return true;
}

bool appendDecimal(char* buffer, size_t size, size_t& position, uint32_t value)
{
    char digits[12];
    size_t n = 0;
    do {
        digits[sizeof digits - 2 - n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    digits[sizeof digits - 1] = '\0';
    return append(buffer, size, position, digits + sizeof digits - 1 - n);
}

// folder + "Velotra Quillmar" + t + ".dmp"
bool reportPath(char* buffer, size_t size, const char* folder, uint32_t t)
{
    size_t position = 0;
    buffer[0] = '\0';
    return append(buffer, size, position, folder) && append(buffer, size, position, CRASH_PRODUCT_NAME) &&
           appendDecimal(buffer, size, position, t) && append(buffer, size, position, ".dmp");
}

// Copies the open file from its start into a new file at path (mode 0600).
bool copyInto(int from, const char* path)
{
    const int to = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0)
        return false;
    bool ok = ::fchmod(to, 0600) == 0;
    char block[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(from, block, sizeof block, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = ok && n == 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, block + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
        offset += n;
    }
    return ::close(to) == 0 && ok;
}

void crashHandler(int signal, siginfo_t* info, void* context)
{
    int expected = 0;
    if (!reporting.compare_exchange_strong(expected, 1)) {
        // Another thread is writing the report; the process ends when it is done.
        for (;;)
            ::pause();
    }
    exceptionRecord record;
    record.code = uint32_t(signal);
    record.flags = info ? uint32_t(info->si_code) : 0;
    // A signal sent by a process (si_code <= 0) carries no fault address.
    record.address = info && info->si_code > 0 ? uintptr_t(info->si_addr) : 0;
    exceptionPointers pointers{&record, context};
    const int slot = currentSlot.load();
    reportCrash(slot >= 0 ? slots[slot].label : "", &pointers);

    // End as the process would have without the reporter: the handler that was there before,
    // or the default action.
    int index = 0;
    while (index < signalCount && crashSignals[index] != signal)
        ++index;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (index < signalCount) {
        const struct sigaction& before = previousActions[index];
        const bool isHandler = (before.sa_flags & SA_SIGINFO)
                                   ? before.sa_sigaction != nullptr
                                   : before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN;
        if (isHandler) {
            ::sigaction(signal, &before, nullptr);
            if (before.sa_flags & SA_SIGINFO)
                before.sa_sigaction(signal, info, context);
            else
                before.sa_handler(signal);
        }
    }
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

// ---- next start ----

std::string registryText(const char* key, const char* name)
{
    char value[REGISTRY_DATA_MAX + 1] = {};
    if (!readRegistryValue(key, name, value, REGISTRY_DATA_MAX, REGISTRY_CURRENT_USER))
        return std::string();
    return std::string(value, strnlen(value, REGISTRY_DATA_MAX));
}

// The value after "\n<key>: " in the report header, up to the line end; empty when missing.
std::string headerValue(const std::string& header, const char* key)
{
    const std::string marker = std::string("\n") + key + ": ";
    const size_t at = header.find(marker);
    if (at == std::string::npos)
        return std::string();
    const size_t begin = at + marker.size();
    const size_t end = header.find('\n', begin);
    if (end == std::string::npos)
        return std::string();
    return header.substr(begin, end - begin);
}

bool plainLabel(const std::string& label)
{
    if (label.empty() || label.size() >= labelSize)
        return false;
    for (unsigned char c : label)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

// "Velotra Quillmar<digits>.dmp": the crash time, or false.
bool reportName(const char* name, uint32_t& t)
{
    const size_t prefix = std::strlen(CRASH_PRODUCT_NAME);
    if (std::strncmp(name, CRASH_PRODUCT_NAME, prefix) != 0)
        return false;
    const char* digits = name + prefix;
    const char* end = digits;
    while (*end >= '0' && *end <= '9')
        ++end;
    if (end == digits || end - digits > 10 || std::strcmp(end, ".dmp") != 0)
        return false;
    const unsigned long long value = std::strtoull(std::string(digits, end).c_str(), nullptr, 10);
    if (value > UINT32_MAX)
        return false;
    t = uint32_t(value);
    return true;
}

// Creates an empty file for the compressed report in the temporary folder (mode 0600).
bool makeCompressedName(std::string& path)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        makeUniqueFileName(attempt == 0 ? std::string(CRASH_PRODUCT_NAME)
                                        : std::string(CRASH_PRODUCT_NAME) + std::to_string(attempt) + "-",
                           ".dz", path, true);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool handleReport(const std::string& folder, const std::string& name, uint32_t t, const std::string& fallbackLabel)
{
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Another program starting at the same time may be at it: whoever holds the lock goes on.
    struct stat opened{}, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || !S_ISREG(opened.st_mode) ||
        opened.st_uid != ::getuid()) {
        ::close(fd);
        return false;
    }
    std::string header(reportHeaderBytes, '\0');
    ssize_t got = ::pread(fd, header.data(), header.size(), 0);
    header.resize(got > 0 ? size_t(got) : 0);

    const crashReportHeader read = readCrashReportHeader(header, fallbackLabel);
    const std::string& label = read.label;
    const exceptionRecord& record = read.record;

    std::string compressed;
    if (opened.st_size > 0) {
        if (!makeCompressedName(compressed)) {
            ::close(fd);
            return false; // tried again at the next start
        }
        if (zpipeFile(0, path, compressed) != 0) {
            ::unlink(compressed.c_str());
            ::close(fd);
            return false;
        }
    }
    // A report that could not be written leaves no compressed file; the question still comes.
    ::unlink(path.c_str());
    ::close(fd);

    const std::string support = registryText(SUPPORT_SETTINGS_KEY, "Address");
    if (support.empty())
        return true; // nothing leaves the machine; the files stay
    char question[1024];
    std::snprintf(question, sizeof question,
                  "%s (%s) has detected an application problem.\n\nA report file that captures the system "
                  "status at the moment has been created.\n\nDo you wish to send the report to %s for "
                  "further analysis?",
                  CRASH_PRODUCT_NAME, label.c_str(), CRASH_COMPANY_NAME);
    if (messageBoxUtf(nullptr, question, CRASH_PRODUCT_NAME, BOX_YES_NO | BOX_ICON_QUESTION) != ANSWER_YES)
        return true;
    const std::string text = crashReportText(&record);
    const std::string subject = std::string(CRASH_PRODUCT_NAME) + " (" + label + ") Defect Report";
    const std::string shown = crashAttachmentName(t);
    const char* paths[] = {compressed.c_str(), nullptr};
    const char* names[] = {shown.c_str(), nullptr};
    mapiSendMail(CRASH_PRODUCT_NAME, support.c_str(), CRASH_PRODUCT_NAME, support.c_str(), subject.c_str(),
                 text.c_str(), compressed.empty() ? nullptr : paths, compressed.empty() ? nullptr : names);
    return true;
}

uint16_t architectureCode(const char* machine)
{
    const std::string m = machine;
    if (m == "x86_64")
        return 9;
    if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86")
        return 0;
    if (m == "aarch64" || m == "arm64")
        return 12;
    if (m.compare(0, 3, "arm") == 0)
        return 5;
    return 0xFFFF;
}

} // namespace

void installCrashReporter(const char* label)
{
    {
        std::lock_guard g(installLock);
        const int slot = currentSlot.load() == 0 ? 1 : 0;
        reporterSlot& s = slots[slot];
        std::string temp = privateTempFolder();
        if (!temp.empty() && temp.back() != '/')
            temp += '/';
        std::string profile;
        getProfileFolder(profile, true);
        copyText(s.tempFolder, sizeof s.tempFolder, temp);
        copyText(s.profileFolder, sizeof s.profileFolder, profile);
        copyText(s.label, sizeof s.label, label ? label : "");
        currentSlot = slot;

        prepareMiniDump();
        // This thread's own stack, and one for every thread the program starts from now on.
        ensureSignalStack();
        setThreadSignalStacks(true);
        if (!installed) {
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_sigaction = crashHandler;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            // A second fault while reporting ends the process at once instead of waiting here.
            sigemptyset(&action.sa_mask);
            for (int signal : crashSignals)
                sigaddset(&action.sa_mask, signal);
            for (int i = 0; i < signalCount; ++i)
                ::sigaction(crashSignals[i], &action, &previousActions[i]);
            installed = true;
        }
    }
    const std::string firstLabel = label ? label : "";
    std::call_once(pendingReportsHandled, [&] { processCrashReports(firstLabel); });
}

void removeCrashReporter()
{
    std::lock_guard g(installLock);
    if (!installed)
        return;
    for (int i = 0; i < signalCount; ++i)
        ::sigaction(crashSignals[i], &previousActions[i], nullptr);
    setThreadSignalStacks(false);
    installed = false;
}

bool crashReporterInstalled()
{
    std::lock_guard g(installLock);
    return installed;
}

int reportCrash(const char* label, const exceptionPointers* exception)
{
    const uint32_t t = uint32_t(time(nullptr));
    const int slot = currentSlot.load();
    const char* temp = slot >= 0 ? slots[slot].tempFolder : "";
    const char* profile = slot >= 0 ? slots[slot].profileFolder : "";
    char tempPath[PATH_MAX], profilePath[PATH_MAX];
    const bool haveTemp = temp[0] && reportPath(tempPath, sizeof tempPath, temp, t);
    const bool haveProfile = profile[0] && reportPath(profilePath, sizeof profilePath, profile, t);

    miniDumpExceptionInformation information;
    information.threadId = pid_t(::syscall(SYS_gettid));
    information.pointers = exception;
    information.clientPointers = true;
    if (haveTemp) {
        ::unlink(tempPath); // always a new file
        const int fd = ::open(tempPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            writeMiniDump(::getpid(), fd, 1, &information, label);
            if (haveProfile)
                copyInto(fd, profilePath);
            ::close(fd);
        }
    } else if (haveProfile) {
        // No private temporary folder: at least the kept copy.
        const int fd = ::open(profilePath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            writeMiniDump(::getpid(), fd, 1, &information, label);
            ::close(fd);
        }
    }
    return 1;
}

crashReportHeader readCrashReportHeader(const std::string& header, const std::string& fallbackLabel)
{
    crashReportHeader read;
    read.label = headerValue(header, "Label");
    if (!plainLabel(read.label))
        read.label = fallbackLabel;
    read.record.code = uint32_t(std::strtoul(headerValue(header, "Signal").c_str(), nullptr, 10));
    read.record.flags = uint32_t(std::strtol(headerValue(header, "Code").c_str(), nullptr, 10));
    read.record.address = uintptr_t(std::strtoull(headerValue(header, "Address").c_str(), nullptr, 16));
    return read;
}

bool isCrashReportName(const std::string& name, uint32_t& crashTime)
{
    return reportName(name.c_str(), crashTime);
}

int processCrashReports(const std::string& label)
{
    const std::string folder = privateTempFolder();
    if (folder.empty())
        return 0;
    std::vector<std::pair<std::string, uint32_t>> reports;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            uint32_t t = 0;
            if (reportName(e->d_name, t))
                reports.emplace_back(e->d_name, t);
        }
        ::closedir(d);
    }
    int handled = 0;
    for (const auto& [name, t] : reports)
        if (handleReport(folder, name, t, label))
            ++handled;
    return handled;
}

std::string crashReportText(const exceptionRecord* chain)
{
    std::string text = std::string(CRASH_PRODUCT_NAME) + " v" + CRASH_PRODUCT_VERSION + " Linux\r\n\r\n";
    char line[128];
    int records = 0;
    for (const exceptionRecord* r = chain; r && records < 64; r = r->nested, ++records) {
        std::snprintf(line, sizeof line, "ExceptionCode: %X\r\nExceptionFlags: %X\r\n", r->code, r->flags);
        text += line;
        std::snprintf(line, sizeof line, "ExceptionAddress: %" PRIXPTR "\r\nNumberParameters: %X\r\n", r->address,
                      r->numberParameters);
        text += line;
        for (uint32_t i = 0; i < r->numberParameters && i < 15; ++i) {
            std::snprintf(line, sizeof line, "%" PRIXPTR " ", r->parameters[i]);
            text += line;
        }
        text += "\r\n";
    }
    text += "\r\n";

    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0])
        text += std::string("ComputerName: ") + host + "\r\n";
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        text += "UserName: " + std::string(found->pw_name).substr(0, 256) + "\r\n";
    std::string address;
    networkStartup();
    getAdapterInfoV4(address, 0, nullptr, nullptr, -1, true, nullptr);
    text += "Address: " + address + "\r\n";

    utsname system{};
    int32_t version = 0;
    uint8_t info[36] = {};
    if (::uname(&system) == 0) {
        unsigned major = 0, minor = 0, patch = 0;
        std::sscanf(system.release, "%u.%u.%u", &major, &minor, &patch);
        version = int32_t((major & 0xFF) | (minor & 0xFF) << 8 | (patch & 0xFFFF) << 16);
        const uint16_t architecture = architectureCode(system.machine);
        info[0] = uint8_t(architecture);
        info[1] = uint8_t(architecture >> 8);
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    auto put32 = [&info](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            info[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put32(4, page > 0 ? uint32_t(page) : 0);
    put32(20, processors > 0 ? uint32_t(processors) : 0);
    std::snprintf(line, sizeof line, "Version: %d\r\n\r\n", version);
    text += line;
    text += "System Info:\r\n";
    for (uint8_t b : info) {
        std::snprintf(line, sizeof line, "%X ", b);
        text += line;
    }
    text += "\r\n";
    return text;
}

std::string crashAttachmentName(uint32_t crashTime)
{
    char name[128];
    std::snprintf(name, sizeof name, "%s_%x%s", CRASH_PRODUCT_NAME, crashTime, ".dz");
    std::string shown = name;
    for (char& c : shown)
        if (c == ' ')
            c = '_';
    return shown;
}

} // namespace vq
