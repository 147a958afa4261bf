#include "link/SIM7080g.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include <arpa/inet.h>

#include <algorithm>

namespace vq {

namespace {

std::string trimmed(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// What follows the marker in the first line that holds it; false when no line does.
bool afterMarker(const std::vector<std::string>& lines, const char* marker, std::string& rest) {
    for (const std::string& line : lines) {
        size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        rest = line.substr(at + std::char_traits<char>::length(marker));
        return true;
    }
    return false;
}

} // namespace

SIM7080g::SIM7080g(const std::string& portName, logCallback log) : serialDevice(portName), logFn(std::move(log)) {
    lock.create();
}

void SIM7080g::setLogCallback(logCallback log) {
    std::lock_guard g(logMutex);
    logFn = std::move(log);
}

void SIM7080g::trace(const std::string& text) {
    std::lock_guard g(logMutex);
    if (logFn) logFn(text);
}

bool SIM7080g::sendCommand(const std::string& command) {
    localLockGuard hold(lock);
    std::string line = command + "\r\n";
    trace("SIM7080g > " + command);
    return write(line.data(), line.size());
}

bool SIM7080g::checkModel() {
    if (!sendCommand("AT+CGMR")) return false;
    return collectAnswer("SIM7080").find("SIM7080") != std::string::npos;
}

bool SIM7080g::setNetworkMode(bool nbIot) {
    if (!sendCommand("AT+CNMP=38")) return false;
    return sendCommand(std::string("AT+CMNB=") + (nbIot ? "2" : "1"));
}

void SIM7080g::resetState() {
    localLockGuard hold(lock);
    statusFn = nullptr;
    context = nullptr;
    status = 0;
    active = false;
    nextQueryTime = 0;
}

void SIM7080g::setStatusCallback(statusCallback callback, void* userData) {
    localLockGuard hold(lock);
    statusFn = std::move(callback);
    context = userData;
}

void SIM7080g::setActive(bool flag) {
    localLockGuard hold(lock);
    active = flag;
}

bool SIM7080g::isActive() {
    localLockGuard hold(lock);
    return active;
}

std::vector<std::string> SIM7080g::getAddresses() {
    localLockGuard hold(lock);
    return addresses;
}

void SIM7080g::setLocalPort(uint16_t port) {
    localLockGuard hold(lock);
    localPort = port;
}

uint16_t SIM7080g::getLocalPort() {
    localLockGuard hold(lock);
    return localPort;
}

SIM7080g::Status SIM7080g::getStatus() {
    localLockGuard hold(lock);
    return status;
}

std::string SIM7080g::getApn() {
    localLockGuard hold(lock);
    return apn;
}

std::string SIM7080g::getSystemMode() {
    localLockGuard hold(lock);
    return systemMode;
}

bool SIM7080g::isSafeHost(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1)
        return true;
    // A host name: labels of letters, digits and hyphens, joined by dots.
    size_t labelLength = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '.') {
            if (labelLength == 0) return false;
            labelLength = 0;
            continue;
        }
        bool letterOrDigit = isAsciiLetter(c) || isAsciiDigit(c);
        if (!letterOrDigit && !(c == '-' && labelLength > 0)) return false;
        if (++labelLength > 63) return false;
    }
    return host.back() != '-';
}

bool SIM7080g::isSafePort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (!isAsciiDigit(c)) return false;
    long value = std::strtol(port.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

bool SIM7080g::sendTo(const std::string& host, const std::string& port, const uint8_t* data, int length) {
    if (!isSafeHost(host) || !isSafePort(port)) {
        std::string shown = host + ":" + port;
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        trace("SIM7080g: datagram to an unusable destination not sent: " + shown);
        return false;
    }
    if (length < 0 || (length > 0 && !data)) return false;
    // The whole exchange runs under the lock: a datagram of another thread can come neither
    // between "AT+CASEND" and its bytes nor between the periodic queries of poll.
    localLockGuard hold(lock);
    const std::string key = host + ":" + port;
    int identifier;
    bool ok = true;
    auto known = connections.find(key);
    if (known == connections.end()) {
        identifier = nextIdentifier++;
        connections[key] = identifier;
        ok = sendCommand("AT+CAOPEN= " + std::to_string(identifier) + ",0,\"UDP\",\"" + host + "\"," + port);
    } else {
        identifier = known->second;
    }
    active = false;
    ok = sendCommand("AT+CASEND=" + std::to_string(identifier) + "," + std::to_string(length)) && ok;
    ok = write(data, size_t(length)) && ok;
    trace("SIM7080g > " + std::to_string(length) + " data bytes on connection " + std::to_string(identifier));
    active = true;
    return ok;
}

void SIM7080g::close() {
    localLockGuard hold(lock);
    if (localPort != 0) sendCommand("AT+CACLOSE=0");
    for (const auto& [key, identifier] : connections) sendCommand("AT+CACLOSE=" + std::to_string(identifier));
    sendCommand("AT+CNACT=0,0");
    connections.clear();
    nextIdentifier = 1;
}

bool SIM7080g::poll(const receiveCallback& onData) {
    {
        localLockGuard hold(lock);
        int64_t now = radioSeconds();
        if (active && now > nextQueryTime) {
            nextQueryTime = now + queryIntervalSeconds;
            sendCommand("AT+CSQ");
            sendCommand("AT+CGREG?");
        }
    }
    // The wait for input runs without the lock, so the layers' commands never wait for a read.
    char buffer[1024];
    int got = readAvailable(buffer, int(sizeof buffer), readTotalMs);
    takeInput(buffer, got, onData);
    return false;
}

void SIM7080g::takeInput(const char* bytes, int count, const receiveCallback& onData) {
    localLockGuard hold(lock);
    reports.feed(bytes, count > 0 ? size_t(count) : 0);
    std::vector<std::string> lines;
    radioReport report;
    while (reports.next(report)) {
        if (report.what == radioReport::data) {
            trace("SIM7080g < +CARECV " + std::to_string(report.text.size()) + " bytes" +
                  (report.clamped ? " (shorter than its count)" : ""));
            if (onData) onData(reinterpret_cast<const uint8_t*>(report.text.data()), int(report.text.size()));
            continue;
        }
        trace("SIM7080g < " + report.text);
        lines.push_back(report.text);
    }
    if (!lines.empty()) react(lines);
}

// The callback runs from a copy: it may replace itself (a layer that closes from its event).
void SIM7080g::notifyStatus(Status value) {
    statusCallback callback = statusFn;
    void* userData = context;
    if (callback) callback(value, userData);
}

// The reactions to the lines that one poll completed, in this order.
void SIM7080g::react(const std::vector<std::string>& lines) {
    // Data waiting on a connection: fetch it.
    for (const std::string& line : lines) {
        size_t at = line.find("+CADATAIND:");
        if (at == std::string::npos) continue;
        int identifier = toInt(line.c_str() + at + 11);
        sendCommand("AT+CARECV=" + std::to_string(identifier) + ",1000");
    }

    // The data context changed (the echo of its activation, or the modem's "PDP:" report).
    for (const std::string& line : lines) {
        if (line.find("AT+CNACT=") == std::string::npos && line.find("PDP:") == std::string::npos) continue;
        addresses.clear();
        sendCommand("AT+CNACT?");
        break;
    }

    // The contexts and their addresses.
    bool contexts = false;
    for (const std::string& line : lines) {
        size_t at = line.find("CNACT:");
        if (at == std::string::npos) continue;
        contexts = true;
        std::vector<std::string> fields;
        if (!matchPattern(line.substr(at + 6), "#,#,#", fields) || fields.size() < 3) continue;
        std::string address = fields[2];
        removeChar(address, '"');
        address = trimmed(address);
        // A context already listed (the answers to two queries) is listed once.
        if (!address.empty() && address != "0.0.0.0" &&
            std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    if (contexts) {
        notifyStatus(status);
        if (localPort != 0) sendCommand("AT+CASERVER=0,0,\"UDP\"," + std::to_string(localPort) + ",1");
    }

    std::string rest;
    std::vector<std::string> fields;
    if (afterMarker(lines, "CPSI:", rest) && matchPattern(rest, "#,#,#", fields) && fields.size() >= 3) {
        systemMode = trimmed(fields[0]);
        sendCommand("AT+CNACT=0,1");
    }
    fields.clear();
    if (afterMarker(lines, "CGNAPN:", rest) && matchPattern(rest, "#,#", fields) && fields.size() >= 2 &&
        toInt(fields[0].c_str()) != 0) {
        apn = trimmed(fields[1]);
        sendCommand("AT+CPSI?");
    }
    fields.clear();
    if (afterMarker(lines, "CGREG:", rest) && matchPattern(rest, "#,#", fields) && fields.size() >= 2) {
        int state = toInt(fields[1].c_str());
        // 1 is the home network, 5 roaming: both are registrations.
        bool registered = state == 1 || state == 5;
        if (registered && status == 0) {
            status = 1;
            notifyStatus(1);
            sendCommand("AT+CGNAPN");
        } else if (!registered && status == 1) {
            status = 0;
            notifyStatus(0);
        }
    }
}

} // namespace vq
