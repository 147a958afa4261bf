#include "link/RYLR896.h"

#include "core/util/textConversion.h"

namespace vq {

RYLR896::RYLR896(const std::string& portName, logCallback log)
    : serialDevice(portName), logFn(std::move(log)), lastCommandTime(radioSeconds()) {
    lock.create();
}

void RYLR896::setLogCallback(logCallback log) {
    std::lock_guard g(logMutex);
    logFn = std::move(log);
}

void RYLR896::trace(const std::string& text) {
    std::lock_guard g(logMutex);
    if (logFn) logFn(text);
}

bool RYLR896::sendCommand(const std::string& command) {
    localLockGuard hold(lock);
    std::string line = command + "\r\n";
    lastCommandTime = radioSeconds();
    trace("RYLR896 > " + command);
    return write(line.data(), line.size());
}

bool RYLR896::checkVersion() {
    if (!sendCommand("AT+VER?")) return false;
    std::string answer = collectAnswer("+VER=");
    return answer.find("+VER=") != std::string::npos;
}

bool RYLR896::configure(unsigned networkId, unsigned address, unsigned spreadingFactor, unsigned codingRate,
                        unsigned preamble, unsigned bandwidth, unsigned) {
    const std::string commands[] = {
        "AT+RESET",
        "AT+MODE=0",
        "AT+ADDRESS=" + std::to_string(address),
        "AT+NETWORKID=" + std::to_string(networkId & 0xff),
        "AT+BAND=" + std::to_string(bandHz),
        "AT+PARAMETER=" + std::to_string(spreadingFactor & 0xff) + "," + std::to_string(bandwidth & 0xff) + "," +
            std::to_string(codingRate & 0xff) + "," + std::to_string(preamble & 0xff),
    };
    bool result = false;
    for (const std::string& command : commands) {
        result = sendCommand(command);
        if (!result) return false;
    }
    return result;
}

bool RYLR896::send(uint16_t destination, const uint8_t* payload, int length) {
    if (length < 0 || (length > 0 && !payload)) return false;
    std::string line = "AT+SEND=" + std::to_string(destination) + "," + std::to_string(length) + ",";
    line.append(reinterpret_cast<const char*>(payload), size_t(length));
    line += "\r\n";
    localLockGuard hold(lock);
    bool written = write(line.data(), line.size());
    lastCommandTime = radioSeconds();
    trace("RYLR896 > AT+SEND=" + std::to_string(destination) + "," + std::to_string(length) + "," +
          bytesToHexText(payload, size_t(length)));
    return written;
}

bool RYLR896::poll(const receiveCallback& onPayload) {
    // The wait for input runs without the lock, so commands and sends never wait for a read.
    char buffer[1024];
    int got = readAvailable(buffer, int(sizeof buffer), readTotalMs);
    return takeInput(buffer, got, onPayload);
}

bool RYLR896::takeInput(const char* bytes, int count, const receiveCallback& onPayload) {
    localLockGuard hold(lock);
    reports.feed(bytes, count > 0 ? size_t(count) : 0);
    bool delivered = false;
    radioReport report;
    while (reports.next(report)) {
        if (report.what == radioReport::line) {
            // "+OK", "+READY", "+ERR=..." and anything else are only traced.
            trace("RYLR896 < " + report.text);
            continue;
        }
        if (report.clamped) ++clampedReports;
        trace("RYLR896 < +RCV payload " + std::to_string(report.text.size()) + " bytes" +
              (report.clamped ? " (shorter than its count)" : ""));
        if (onPayload) onPayload(reinterpret_cast<const uint8_t*>(report.text.data()), int(report.text.size()));
        delivered = true;
    }
    return delivered;
}

bool RYLR896::isReady() {
    localLockGuard hold(lock);
    return radioSeconds() > lastCommandTime + quietSeconds;
}

bool RYLR896::close() {
    return true;
}

} // namespace vq
