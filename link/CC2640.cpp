#include "link/CC2640.h"

#include "core/util/textTokens.h"

#include <hidapi.h>

#include <chrono>
#include <cwchar>
#include <thread>

namespace vq {

namespace {

class hidapiTransport : public hidTransport {
public:
    ~hidapiTransport() override { close(); }
    bool open(const std::string& path) override {
        close();
        device = hid_open_path(path.c_str());
        return device != nullptr;
    }
    int read(uint8_t* buffer, size_t size, int timeoutMs) override {
        return device ? hid_read_timeout(device, buffer, size, timeoutMs) : -1;
    }
    int write(const uint8_t* data, size_t length) override { return device ? hid_write(device, data, length) : -1; }
    std::string lastError() override {
        const wchar_t* text = hid_error(device);
        std::string out;
        if (!text) return out;
        std::mbstate_t state{};
        char buffer[8];
        for (; *text; ++text) {
            size_t n = std::wcrtomb(buffer, *text, &state);
            if (n == size_t(-1)) out += '?';
            else out.append(buffer, n);
        }
        return out;
    }
    void close() override {
        if (device) hid_close(device);
        device = nullptr;
    }
    void exit() override { hid_exit(); }

private:
    hid_device* device = nullptr;
};

} // namespace

std::unique_ptr<hidTransport> makeHidapiTransport() {
    return std::make_unique<hidapiTransport>();
}

CC2640::CC2640(const std::string& path, logCallback log, std::unique_ptr<hidTransport> t)
    : devicePath(path), transport(t ? std::move(t) : makeHidapiTransport()), logFn(std::move(log)) {}

CC2640::~CC2640() {
    std::lock_guard g(deviceMutex);
    if (opened) transport->close();
    opened = false;
}

void CC2640::setLogCallback(logCallback log) {
    std::lock_guard g(logMutex);
    logFn = std::move(log);
}

void CC2640::trace(const std::string& text) {
    std::lock_guard g(logMutex);
    if (logFn) logFn(text);
}

bool CC2640::open() {
    {
        std::lock_guard g(deviceMutex);
        if (!transport->open(devicePath)) {
            trace("CC2640: cannot open " + devicePath);
            return false;
        }
        opened = true;
    }
    sendCommand("AT+ORGL");
    return true;
}

void CC2640::close() {
    std::lock_guard g(deviceMutex);
    if (opened) transport->close();
    opened = false;
    transport->exit();
}

bool CC2640::isOpen() {
    return opened.load();
}

bool CC2640::sendCommand(const std::string& command) {
    if (command.size() > maxCommandLength) {
        trace("CC2640: command too long: " + command);
        return false;
    }
    std::vector<uint8_t> report;
    report.push_back(uint8_t(command.size() + 2));
    report.insert(report.end(), command.begin(), command.end());
    report.push_back('\r');
    report.push_back('\n');
    std::lock_guard g(deviceMutex);
    if (!opened) return false;
    trace("CC2640 > " + command);
    if (transport->write(report.data(), report.size()) == -1) {
        trace("CC2640: write failed: " + transport->lastError());
        return false;
    }
    return true;
}

bool CC2640::poll(const receiveCallback&) {
    uint8_t report[1024];
    int got = -1;
    if (opened) got = transport->read(report, sizeof report, reportWaitMs);
    if (got < 0) {
        // No bridge, or it went away: wait as a read would, so a polling reader does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
    }
    if (got == 0) return false;
    takeReport(report, got);
    return true;
}

void CC2640::takeReport(const uint8_t* report, int length) {
    if (!report || length < 1) return;
    size_t count = report[0];
    if (count > size_t(length - 1)) count = size_t(length - 1);
    lineBuffer.append(reinterpret_cast<const char*>(report + 1), count);
    size_t end = lineBuffer.find("\r\n");
    if (end == std::string::npos) {
        if (lineBuffer.size() >= lineCapacity) {
            lineBuffer.clear();
            ++discarded;
            trace("CC2640: text without a line end discarded");
        }
        return;
    }
    std::string line = lineBuffer.substr(0, end);
    lineBuffer.erase(0, end + 2);
    trace("CC2640 < " + line);
    handleLine(line);
}

void CC2640::handleLine(const std::string& line) {
    if (line.find("+RDY") != std::string::npos) {
        sendCommand("AT+LAS=0");
        return;
    }
    if (line.find("AT+LAS") != std::string::npos) {
        sendCommand("AT+NM?");
        return;
    }
    if (line.find("+NM:") == std::string::npos) return;
    std::vector<std::string> fields;
    if (!matchPattern(line, "+NM:#,#,#,#", fields) || fields.size() != 4) return;
    central = fields[0] == "DXM";
    const std::string& s = fields[2];
    if (s.size() < 12) return;
    std::string address;
    for (size_t i = 0; i < 12; i += 2) {
        if (i) address += ':';
        address += s.substr(i, 2);
    }
    std::lock_guard g(stateMutex);
    ownAddress = address;
}

bool CC2640::scan() {
    if (!central) return false;
    scanning = true;
    {
        std::lock_guard g(stateMutex);
        scanList.clear();
    }
    return sendCommand("AT+LSCAN");
}

std::string CC2640::getOwnAddress() {
    std::lock_guard g(stateMutex);
    return ownAddress;
}

std::vector<std::string> CC2640::getScanList() {
    std::lock_guard g(stateMutex);
    return scanList;
}

} // namespace vq
