#include "emulation/wireshark.h"

#include "core/util/platform.h"
#include "core/util/safePath.h"
#include "emulation/parameterText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vq {

namespace {

void put16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }
void put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

uint64_t wallClockMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// How long a record that went into the FIFO in part may wait for the reader to take the rest.
constexpr int partialWriteMs = 100;
// Room asked for the FIFO, so that bursts fit while the reader catches up.
constexpr int pipeCapacity = 1 << 20;

// writev that never raises SIGPIPE in a process that does not ignore it: the signal is blocked
// on this thread for the call and a SIGPIPE the call raised is taken back.
ssize_t writevQuiet(int fd, const iovec* parts, int count, bool sigpipeIgnored) {
    if (sigpipeIgnored) return ::writev(fd, parts, count);
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written = ::writev(fd, parts, count);
    int error = errno;
    if (written < 0 && error == EPIPE && !wasPending) {
        timespec none{};
        while (sigtimedwait(&pipeSet, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return written;
}

bool sigpipeIsIgnored() {
    struct sigaction current{};
    return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// A new file "temp<random>.tmp" in the private temporary folder, readable by the user only.
FILE* createCaptureFile(std::string& path) {
    std::string folder = privateTempFolder();
    if (folder.empty()) return nullptr;
    std::string pattern = folder + "/tempXXXXXX.tmp";
    int fd = mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        ::unlink(pattern.c_str());
        return nullptr;
    }
    path = pattern;
    return f;
}

// The FIFOs that layers wait on or serve, by path.
struct pipeClaims {
    std::mutex lock;
    std::map<std::string, const void*> owners;
};

pipeClaims& claims() {
    static pipeClaims* c = new pipeClaims;
    return *c;
}

} // namespace

wireshark::wireshark() : protocol("wireshark") {}

wireshark::~wireshark() {
    {
        std::lock_guard g(controlMutex);
        stopWaiting();
    }
    {
        std::lock_guard g(pipeMutex);
        if (pipeFd >= 0) ::close(pipeFd);
        pipeFd = -1;
        pipeOpen = false;
    }
    {
        std::lock_guard g(captureMutex);
        if (captureFile) std::fclose(captureFile);
        captureFile = nullptr;
    }
    std::lock_guard g(claims().lock);
    auto it = claims().owners.find(claimedPipe);
    if (it != claims().owners.end() && it->second == this) claims().owners.erase(it);
}

bool wireshark::init() {
    return true;
}

bool wireshark::close() {
    std::lock_guard g(controlMutex);
    stopWaiting();
    releaseIdlePipe();
    return true;
}

bool wireshark::claimPipe(const std::string& path) {
    std::lock_guard g(claims().lock);
    auto& owners = claims().owners;
    auto it = owners.find(path);
    if (it != owners.end() && it->second != this) return false;
    if (!claimedPipe.empty() && claimedPipe != path) {
        auto old = owners.find(claimedPipe);
        if (old != owners.end() && old->second == this) owners.erase(old);
    }
    owners[path] = this;
    claimedPipe = path;
    return true;
}

void wireshark::releasePipe(const std::string& path) {
    std::lock_guard g(claims().lock);
    auto it = claims().owners.find(path);
    if (it != claims().owners.end() && it->second == this) claims().owners.erase(it);
    if (claimedPipe == path) claimedPipe.clear();
}

// Gives the claimed FIFO up unless a reader is served there (controlMutex held, no wait running).
void wireshark::releaseIdlePipe() {
    std::string served;
    {
        std::lock_guard g(pipeMutex);
        if (pipeFd >= 0) served = pipePath;
    }
    std::string claimed;
    {
        std::lock_guard g(claims().lock);
        claimed = claimedPipe;
    }
    if (!claimed.empty() && claimed != served) releasePipe(claimed);
}

bool wireshark::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool wireshark::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

int wireshark::getIndex(std::string& key, msg&) {
    key = "wireshark";
    return 1;
}

int wireshark::sendUp(msg& packet) {
    writeRecord(packet);
    return 1;
}

int wireshark::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    writeRecord(*packet);
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

// ---- parameters -------------------------------------------------------------------------

std::string wireshark::get() {
    std::string out = protocol::get();
    std::string temp, pipe;
    {
        std::lock_guard g(captureMutex);
        temp = captureTemp;
    }
    {
        std::lock_guard g(controlMutex);
        pipe = pipeName;
    }
    const std::string id = getId();
    appendSetLine(out, id, "PCAP_TempFilename", quotedValue(temp));
    appendSetLine(out, id, "Pipe", quotedValue(pipe));
    return out;
}

bool wireshark::set(const std::string& key, const std::string& value) {
    if (key == "Pipe") {
        std::string path, error;
        if (!resolvePipe(value, path, error)) {
            log(3, "%s: pipe '%s' refused: %s", "wireshark::set", value.c_str(), error.c_str());
            return false;
        }
        std::lock_guard g(controlMutex);
        pipeName = value;
        return true;
    }
    if (key == "PCAP_Filename") {
        std::lock_guard g(captureMutex);
        captureTarget = value;
        return true;
    }
    return protocol::set(key, value);
}

bool wireshark::getStats(std::string& result, const std::string& statName) {
    if (protocol::getStats(result, statName)) {
        if (statName.empty()) result += "\nPipe_Dropped";
        return true;
    }
    if (statName == "Pipe_Dropped") {
        result = std::to_string(pipeDropped.load());
        return true;
    }
    return false;
}

bool wireshark::query(const std::vector<std::string>& words, std::string& result) {
    if (!words.empty()) {
        const std::string& command = words[0];
        if (command == "Init_Pipe" && initPipe()) {
            result = "initialized";
            return true;
        }
        if (command == "Start_PCAP" && startCapture()) {
            result = "started";
            return true;
        }
        if (command == "Stop_PCAP" && stopCapture()) {
            result = "stopped";
            return true;
        }
    }
    return protocol::query(words, result);
}

// ---- capture format -----------------------------------------------------------------------

uint32_t wireshark::chooseLinkType() {
    static const std::pair<const char*, uint32_t> order[] = {
        {"ethernet", linkEthernet}, {"802154", linkIeee802154}, {"ble", linkBle},
        {"lora", linkLora},         {"nbiot", linkUser0},
    };
    for (const auto& [type, link] : order) {
        std::vector<protocol*> found;
        collectUpper(type, found, true);
        if (!found.empty()) return link;
    }
    return linkUser1;
}

void wireshark::globalHeader(uint8_t* out, uint32_t linkType) {
    std::memset(out, 0, globalHeaderSize);
    put32(out, pcapMagic);
    put16(out + 4, 2);
    put16(out + 6, 4);
    put32(out + 16, 0xffffu);
    put32(out + 20, linkType);
}

void wireshark::writeRecord(msg& packet) {
    const bool toPipe = pipeOpen.load(std::memory_order_relaxed);
    const bool toFile = capturing.load(std::memory_order_relaxed);
    if (!toPipe && !toFile) return;

    const int length = std::max(packet.getLength(-1), 0);
    const uint8_t* data = length > 0 ? packet.getData(-1) : nullptr;
    const size_t n = data ? size_t(length) : 0;
    const uint64_t now = wallClockMs();
    uint8_t header[recordHeaderSize];
    put32(header, uint32_t(now / 1000));
    put32(header + 4, uint32_t((now % 1000) * 1000));
    put32(header + 8, uint32_t(n));
    put32(header + 12, uint32_t(n));

    if (toPipe) writeToPipe(header, data, n);
    if (toFile) {
        std::lock_guard g(captureMutex);
        if (captureFile) {
            // The capture lock serialises the writers: the stream's own lock is not needed.
            fwrite_unlocked(header, 1, sizeof header, captureFile);
            if (n) fwrite_unlocked(data, 1, n, captureFile);
        }
    }
}

void wireshark::writeToPipe(const uint8_t* header, const uint8_t* data, size_t length) {
    std::lock_guard g(pipeMutex);
    if (pipeFd < 0) return;
    iovec parts[2] = {{const_cast<uint8_t*>(header), recordHeaderSize},
                      {const_cast<uint8_t*>(data), length}};
    const size_t total = recordHeaderSize + length;
    ssize_t written = writevQuiet(pipeFd, parts, length ? 2 : 1, sigpipeIgnored);
    if (written < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The reader lags: the record is left out whole.
            ++pipeDropped;
            return;
        }
        if (errno == EPIPE) dropReader("the reader left");
        else dropReader(std::strerror(errno));
        return;
    }
    if (size_t(written) == total) return;

    // Only a record longer than PIPE_BUF can go in part: the rest must follow, or the reader's
    // stream would go on in the middle of a record.
    size_t done = size_t(written);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(partialWriteMs);
    while (done < total) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
        pollfd p{pipeFd, POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
        iovec rest[2];
        int count = 0;
        if (done < recordHeaderSize) {
            rest[count++] = {const_cast<uint8_t*>(header + done), recordHeaderSize - done};
            if (length) rest[count++] = {const_cast<uint8_t*>(data), length};
        } else {
            rest[count++] = {const_cast<uint8_t*>(data + (done - recordHeaderSize)), total - done};
        }
        written = writevQuiet(pipeFd, rest, count, sigpipeIgnored);
        if (written < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        done += size_t(written);
    }
    if (done < total) {
        // The stream cannot be continued: the reader gets its end instead of a broken record.
        ++pipeDropped;
        dropReader("the reader does not take a whole record");
    }
}

void wireshark::dropReader(const char* why) {
    log(5, "%s: closing %s: %s", "wireshark::writeRecord", pipePath.c_str(), why);
    ::close(pipeFd);
    pipeFd = -1;
    pipeOpen = false;
    releasePipe(pipePath);
}

bool wireshark::isReaderConnected() {
    std::lock_guard g(pipeMutex);
    if (pipeFd < 0) return false;
    pollfd p{pipeFd, POLLOUT, 0};
    return !(::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)));
}

// ---- the FIFO ------------------------------------------------------------------------------

bool wireshark::resolvePipe(const std::string& value, std::string& path, std::string& error) {
    static const std::string windowsForm = "\\\\.\\pipe\\";
    bool windows = value.size() > windowsForm.size();
    for (size_t i = 0; windows && i < windowsForm.size(); ++i)
        windows = std::tolower(static_cast<unsigned char>(value[i])) == windowsForm[i];
    const std::string temp = privateTempFolder();
    if (temp.empty()) {
        error = "no private temporary folder";
        return false;
    }
    if (windows) {
        std::string name = value.substr(windowsForm.size());
        if (!isSafeRelativeName(name, NAME_MAX) || name.find_first_of("/\\") != std::string::npos ||
            name == ".") {
            error = "not a plain pipe name";
            return false;
        }
        path = temp + "/" + name;
        return true;
    }
    return resolveSafePath(value, path, error, temp);
}

void wireshark::stopWaiting() {
    {
        std::lock_guard g(waitMutex);
        stopWait = true;
    }
    waitChanged.notify_all();
    if (waiter.joinable()) waiter.join();
}

bool wireshark::initPipe() {
    std::lock_guard control(controlMutex);
    std::string path, error;
    if (!resolvePipe(pipeName, path, error)) {
        log(3, "%s: pipe '%s' refused: %s", "wireshark::initPipe", pipeName.c_str(), error.c_str());
        return false;
    }
    if (::mkfifo(path.c_str(), 0600) != 0) {
        struct stat st{};
        if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
            log(3, "%s: %s exists and is no FIFO of ours", "wireshark::initPipe", path.c_str());
            return false;
        }
    }
    stopWaiting();
    bool kept = false;
    {
        std::lock_guard g(pipeMutex);
        if (pipeFd >= 0) {
            pollfd p{pipeFd, POLLOUT, 0};
            const bool gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP));
            // A reader still reading this FIFO is kept; any other connection ends here.
            if (!gone && pipePath == path) kept = true;
            else dropReader(gone ? "the reader left" : "the pipe changed");
        }
    }
    // Claimed once nothing earlier of this layer (a wait, a reader) can give the claim up.
    if (!kept && !claimPipe(path)) {
        log(3, "%s: %s is served by another capture layer", "wireshark::initPipe", path.c_str());
        releaseIdlePipe();
        return false;
    }
    {
        std::lock_guard g(waitMutex);
        stopWait = false;
        // Asked while a reader is still there (it may be leaving): the next reader is served too.
        serveNext = kept;
    }
    waiter = std::thread(&wireshark::waitForReader, this, path);
    log(7, "%s: waiting for a reader of %s", "wireshark::initPipe", path.c_str());
    return true;
}

// The pipe thread: waits for a reader and serves it until it leaves. The leaving is noticed at
// once and the pipe closed: were the write end kept, a new reader would join the old pipe and
// read records without the global header. A reader that comes later waits for the next
// "Init_Pipe", unless one was asked while this reader was still there.
void wireshark::waitForReader(std::string path) {
    prepareThreadSignalStack();
    for (;;) {
        int fd;
        {
            std::lock_guard g(pipeMutex);
            fd = pipeFd >= 0 && pipePath == path ? pipeFd : -1;
        }
        if (fd < 0 && (fd = connectReader(path)) < 0) return;
        if (!watchReader(fd)) return;
        {
            std::lock_guard g(waitMutex);
            if (!serveNext) return;
            serveNext = false;
        }
        if (!claimPipe(path)) return;   // another layer took the FIFO meanwhile
    }
}

// Waits until the served reader leaves (true) or the wait is stopped (false).
bool wireshark::watchReader(int fd) {
    for (;;) {
        {
            std::lock_guard g(waitMutex);
            if (stopWait) return false;
        }
        // No events asked: a write end reports only the error that no reader is left.
        pollfd p{fd, 0, 0};
        const int n = ::poll(&p, 1, 100);
        std::lock_guard g(pipeMutex);
        if (pipeFd != fd) return true;   // a write found the reader gone and closed the pipe
        if (n > 0 && (p.revents & (POLLERR | POLLHUP))) {
            dropReader("the reader left");
            return true;
        }
    }
}

// Opens the FIFO once a reader has it open and sends the global header: the descriptor, or -1
// when the wait was stopped or the FIFO cannot be served.
int wireshark::connectReader(const std::string& path) {
    for (;;) {
        {
            std::lock_guard g(waitMutex);
            if (stopWait) return -1;
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            struct stat st{};
            if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
                ::close(fd);
                log(3, "%s: %s is no FIFO", "wireshark::waitForReader", path.c_str());
                releasePipe(path);
                return -1;
            }
            fcntl(fd, F_SETPIPE_SZ, pipeCapacity);
            // Decided before the pipe lock is taken: the search takes the layers' locks, which
            // the packet paths hold while they write records.
            uint8_t header[globalHeaderSize];
            globalHeader(header, chooseLinkType());
            std::lock_guard g(pipeMutex);
            if (pipeFd >= 0) ::close(pipeFd);
            pipeFd = fd;
            pipePath = path;
            sigpipeIgnored = sigpipeIsIgnored();
            iovec part{header, sizeof header};
            if (writevQuiet(fd, &part, 1, sigpipeIgnored) != ssize_t(sizeof header)) {
                dropReader("the global header was not taken");
                return -1;
            }
            pipeOpen = true;
            log(7, "%s: reader of %s connected", "wireshark::waitForReader", path.c_str());
            return fd;
        }
        if (errno != ENXIO && errno != EINTR) {
            log(3, "%s: cannot open %s: %s", "wireshark::waitForReader", path.c_str(), std::strerror(errno));
            releasePipe(path);
            return -1;
        }
        std::unique_lock g(waitMutex);
        waitChanged.wait_for(g, std::chrono::milliseconds(100), [this] { return stopWait; });
    }
}

// ---- the capture file ----------------------------------------------------------------------

bool wireshark::startCapture() {
    const uint32_t linkType = chooseLinkType();   // before the capture lock, as for the pipe
    std::lock_guard g(captureMutex);
    if (captureFile || captureTarget.empty()) return false;
    std::string path;
    FILE* f = createCaptureFile(path);
    if (!f) {
        log(3, "%s: cannot create a capture file", "wireshark::startCapture");
        return false;
    }
    uint8_t header[globalHeaderSize];
    globalHeader(header, linkType);
    if (std::fwrite(header, 1, sizeof header, f) != sizeof header) {
        std::fclose(f);
        ::unlink(path.c_str());
        return false;
    }
    captureFile = f;
    captureTemp = path;
    capturing = true;
    return true;
}

bool wireshark::stopCapture() {
    std::lock_guard g(captureMutex);
    if (!captureFile) return false;
    capturing = false;
    if (std::fclose(captureFile) != 0)
        log(3, "%s: %s was not written whole: %s", "wireshark::stopCapture", captureTemp.c_str(),
            std::strerror(errno));
    captureFile = nullptr;
    return true;
}

} // namespace vq
