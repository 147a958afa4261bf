#include "link/serialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace vq {

namespace {

using clock = std::chrono::steady_clock;

int msLeft(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Waits for the event on the descriptor; 1 ready, 0 time-out, -1 error or hang-up without it.
int waitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n;
        if (p.revents & events) return 1;
        return -1;
    }
}

void sleepUntil(clock::time_point deadline) {
    int left = msLeft(deadline);
    if (left > 0) ::poll(nullptr, 0, left);
}

std::atomic<radioSecondsFn> secondsSource{nullptr};

} // namespace

void setRadioClock(radioSecondsFn source) {
    secondsSource = source;
}

int64_t radioSeconds() {
    radioSecondsFn source = secondsSource.load();
    return source ? source() : int64_t(::time(nullptr));
}

namespace {

int64_t realMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
}

} // namespace

idleDeadline::idleDeadline(int s) : seconds(s) {
    touch();
}

void idleDeadline::touch() {
    lastSeconds = radioSeconds();
    lastRealMs = realMs();
}

bool idleDeadline::expired() const {
    if (seconds < 0) return false;
    return radioSeconds() > lastSeconds + seconds || realMs() - lastRealMs > (int64_t(seconds) + 1) * 1000;
}

serialDevice::serialDevice(std::string name) : portName(std::move(name)) {}

serialDevice::~serialDevice() {
    close();
}

bool serialDevice::open() {
    std::unique_lock hold(fdMutex);
    if (isOpen()) return true;
    // Non-blocking: every read and write waits with poll and its own time-out, and opening does
    // not wait for a carrier.
    int handle = ::open(portName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0) return false;
    termios settings{};
    bool ok = ::ioctl(handle, TIOCEXCL) == 0 && ::tcflush(handle, TCIOFLUSH) == 0 &&
              ::tcgetattr(handle, &settings) == 0;
    if (ok) {
        // Raw: no line editing, no CR/LF translation, no echo, 8 data bits, no parity.
        ::cfmakeraw(&settings);
        settings.c_cflag |= CLOCAL | CREAD;
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 0;
        ok = ::cfsetispeed(&settings, B115200) == 0 && ::cfsetospeed(&settings, B115200) == 0 &&
             ::tcsetattr(handle, TCSANOW, &settings) == 0;
    }
    if (!ok) {
        ::close(handle);
        return false;
    }
    // A pseudo-terminal has no modem lines: that is not an error.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(handle, TIOCMBIS, &lines);
    ::tcflush(handle, TCIOFLUSH);
    fd = handle;
    return true;
}

bool serialDevice::close() {
    std::unique_lock hold(fdMutex);
    int handle = fd.exchange(-1);
    if (handle < 0) return false;
    // The exclusive hold ends with this descriptor even when others keep the device open.
    (void)::ioctl(handle, TIOCNXCL);
    ::close(handle);
    return true;
}

bool serialDevice::write(const void* bytes, size_t count) {
    std::shared_lock hold(fdMutex);
    int handle = fd.load();
    if (handle < 0) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    const auto deadline = clock::now() + std::chrono::milliseconds(writeTotalMs);
    while (count > 0) {
        ssize_t n = ::write(handle, p, count);
        if (n > 0) {
            p += n;
            count -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        if (waitFor(handle, POLLOUT, msLeft(deadline)) != 1) return false;
    }
    return true;
}

int serialDevice::read(void* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    out[0] = 0;
    std::shared_lock hold(fdMutex);
    int handle = fd.load();
    if (handle < 0 || size < 2) return 0;
    const auto deadline = clock::now() + std::chrono::milliseconds(std::min(readTotalMs, readCapMs));
    int got = 0;
    while (got < size - 1) {
        int ready = waitFor(handle, POLLIN, msLeft(deadline));
        if (ready == 0) break;
        // (a hang-up or error without input sets no errno: it is no reason to try again)
        ssize_t n = ready == 1 ? ::read(handle, out + got, size_t(size - 1 - got)) : -1;
        if (n > 0) {
            got += int(n);
            continue;
        }
        if (ready == 1 && n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file, a hang-up or an error (the device went away, or nobody holds the other end
        // of a pseudo-terminal): the time-out still runs out, so a polling caller does not spin.
        sleepUntil(deadline);
        break;
    }
    out[got] = 0;
    return got;
}

int serialDevice::readAvailable(void* buffer, int size, int waitMs) {
    if (!buffer || size <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    out[0] = 0;
    const auto deadline = clock::now() + std::chrono::milliseconds(std::clamp(waitMs, 0, readCapMs));
    std::shared_lock hold(fdMutex);
    int handle = fd.load();
    if (handle < 0 || size < 2) {
        hold.unlock();
        sleepUntil(deadline);   // a reader thread polling a closed port does not spin
        return 0;
    }
    int ready = waitFor(handle, POLLIN, msLeft(deadline));
    if (ready == 0) return 0;
    ssize_t n = -1;
    if (ready == 1) {
        do {
            n = ::read(handle, out, size_t(size - 1));
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) return 0;
    }
    if (n <= 0) {
        hold.unlock();
        sleepUntil(deadline);   // as in read: a gone device does not make the caller spin
        return 0;
    }
    int got = int(n);
    out[got] = 0;
    return got;
}

std::string serialDevice::collectAnswer(const std::string& marker, int totalMs) {
    std::string text;
    const auto deadline = clock::now() + std::chrono::milliseconds(std::clamp(totalMs, 0, 10 * readCapMs));
    char buffer[1024];
    do {
        int got = read(buffer, int(sizeof buffer));
        if (got > 0) {
            text.append(buffer, size_t(got));
            if (text.find(marker) != std::string::npos) break;
        } else if (!text.empty()) {
            break;
        }
    } while (isOpen() && msLeft(deadline) > 0);
    return text;
}

} // namespace vq
