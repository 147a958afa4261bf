#include "sim/ptySimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vq::sim {

ptySimulator::ptySimulator(options s) : settings(s), random(s.seed) {}

ptySimulator::~ptySimulator() {
    stop();
}

bool ptySimulator::start() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    // Writes never block for good: with nobody reading the slave, what does not fit is dropped.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        master = -1;
        return false;
    }
    slavePath = name;
    // The slave starts in raw mode, so nothing the simulator writes is echoed back to it before
    // the driver has set the port up.
    slaveHold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveHold >= 0) {
        termios t{};
        if (tcgetattr(slaveHold, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slaveHold, TCSANOW, &t);
        }
    }
    stopping = false;
    server = std::thread([this] { serve(); });
    return true;
}

void ptySimulator::stop() {
    stopping = true;
    if (server.joinable()) server.join();
    if (slaveHold >= 0) ::close(slaveHold);
    if (master >= 0) ::close(master);
    slaveHold = master = -1;
}

void ptySimulator::serve() {
    std::string input;
    char buffer[4096];
    while (!stopping) {
        pollfd p{master, POLLIN, 0};
        int n = ::poll(&p, 1, 20);
        if (n <= 0 || !(p.revents & POLLIN)) {
            if (n > 0) ::poll(nullptr, 0, 20);   // a hang-up: wait for the driver to come back
            continue;
        }
        ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) continue;
        input.append(buffer, size_t(got));
        consume(input);
    }
}

void ptySimulator::noteCommand(const std::string& command) {
    {
        std::lock_guard g(commandMutex);
        received.push_back(command);
    }
    commandArrived.notify_all();
}

std::vector<std::string> ptySimulator::commands() {
    std::lock_guard g(commandMutex);
    return received;
}

void ptySimulator::clearCommands() {
    std::lock_guard g(commandMutex);
    received.clear();
}

size_t ptySimulator::countCommand(const std::string& command) {
    std::lock_guard g(commandMutex);
    return size_t(std::count(received.begin(), received.end(), command));
}

bool ptySimulator::waitCommand(const std::string& command, int timeoutMs) {
    return waitCommandCount(command, 1, timeoutMs);
}

bool ptySimulator::waitCommandCount(const std::string& command, size_t count, int timeoutMs) {
    std::unique_lock g(commandMutex);
    return commandArrived.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        return size_t(std::count(received.begin(), received.end(), command)) >= count;
    });
}

void ptySimulator::setOptions(options s) {
    std::lock_guard g(writeMutex);
    settings = s;
    random.seed(s.seed);
}

ptySimulator::options ptySimulator::currentOptions() {
    std::lock_guard g(writeMutex);
    return settings;
}

void ptySimulator::writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size() && master >= 0) {
        ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{master, POLLOUT, 0};
            if (::poll(&p, 1, 200) <= 0) return;
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

void ptySimulator::writeRaw(const std::string& bytes) {
    std::lock_guard g(writeMutex);
    writeAll(bytes);
}

void ptySimulator::report(const std::string& text) {
    std::lock_guard g(writeMutex);
    std::string whole = text + "\r\n";
    if (settings.noise && random() % 3 == 0) whole = "\r\n" + noiseLine() + "\r\n" + whole;
    if (!settings.split || whole.size() < 2) {
        writeAll(whole);
        return;
    }
    // Two or three pieces, cut at random places.
    size_t pieces = 2 + random() % 2;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < pieces; ++i) cuts.push_back(1 + random() % (whole.size() - 1));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    size_t from = 0;
    for (size_t cut : cuts) {
        writeAll(whole.substr(from, cut - from));
        from = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.splitDelayMs));
    }
    writeAll(whole.substr(from));
}

} // namespace vq::sim
