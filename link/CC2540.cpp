#include "link/CC2540.h"

#include "core/util/addressText.h"

#include <cstdio>

namespace vq {

namespace {

std::string hexBytes(const char* prefix, const uint8_t* bytes, size_t count) {
    std::string text = prefix;
    char cell[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
        text += cell;
    }
    return text;
}

} // namespace

// ---- event assembly -------------------------------------------------------------------------------

void hciEventAssembler::reset() {
    bytes.clear();
    remaining = 0;
    complete = false;
}

bool hciEventAssembler::take(uint8_t byte) {
    if (complete) reset();
    bytes.push_back(byte);
    if (bytes.size() == 3) {
        remaining = byte;
    } else if (bytes.size() > 3) {
        --remaining;
    } else {
        return false;
    }
    complete = remaining == 0;
    return complete;
}

// ---- driver ----------------------------------------------------------------------------------------

CC2540::CC2540(const std::string& portName, logCallback log) : serialDevice(portName), logFn(std::move(log)) {}

CC2540::~CC2540() = default;

void CC2540::setLogCallback(logCallback log) {
    std::lock_guard g(logMutex);
    logFn = std::move(log);
}

void CC2540::trace(const std::string& text) {
    std::lock_guard g(logMutex);
    if (logFn) logFn(text);
}

bool CC2540::writeCommand(uint8_t opcodeLow, uint8_t opcodeHigh, uint8_t length, const uint8_t* parameters,
                          size_t parameterCount) {
    std::vector<uint8_t> packet{0x01, opcodeLow, opcodeHigh, length};
    if (parameters && parameterCount) packet.insert(packet.end(), parameters, parameters + parameterCount);
    trace(hexBytes("TX: ", packet.data(), packet.size()));
    std::lock_guard g(writeMutex);
    return write(packet.data(), packet.size());
}

bool CC2540::writeCommand(std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> all(bytes);
    if (all.size() < 3) return false;
    return writeCommand(all[0], all[1], all[2], all.data() + 3, all.size() - 3);
}

bool CC2540::nextEvent(std::vector<uint8_t>& event) {
    while (pendingAt < pending.size()) {
        if (assembler.take(pending[pendingAt++])) {
            event = assembler.event();
            assembler.reset();
            if (pendingAt == pending.size()) {
                pending.clear();
                pendingAt = 0;
            }
            trace(hexBytes("RX: ", event.data(), event.size()));
            return true;
        }
    }
    pending.clear();
    pendingAt = 0;
    return false;
}

bool CC2540::readEvent(std::vector<uint8_t>& event, int timeoutSeconds) {
    std::lock_guard g(readMutex);
    event.clear();
    idleDeadline idle(timeoutSeconds);
    uint8_t buffer[256];
    while (!stopFlag) {
        if (nextEvent(event)) return true;
        if (idle.expired()) break;
        int got = readAvailable(buffer, int(sizeof buffer), readTotalMs);
        if (got > 0) {
            pending.insert(pending.end(), buffer, buffer + got);
            idle.touch();
        }
    }
    // What came of an event that was not completed.
    event = assembler.event();
    assembler.reset();
    trace(hexBytes("RX: ", event.data(), event.size()));
    return true;
}

bool CC2540::takeInput(const uint8_t* bytes, size_t count) {
    std::vector<std::vector<uint8_t>> events;
    {
        std::lock_guard g(readMutex);
        if (bytes && count) pending.insert(pending.end(), bytes, bytes + count);
        std::vector<uint8_t> event;
        while (nextEvent(event)) events.push_back(event);
    }
    for (const auto& event : events) handleEvent(event);
    return !events.empty();
}

bool CC2540::poll(const receiveCallback&) {
    if (stopFlag) return false;
    uint8_t buffer[512];
    int got = readAvailable(buffer, int(sizeof buffer), readTotalMs);
    return takeInput(buffer, got > 0 ? size_t(got) : 0);
}

bool CC2540::checkVersion() {
    if (!writeCommand({0x01, 0x10, 0x00})) return false;
    std::vector<uint8_t> event;
    readEvent(event, 1);
    if (event.size() < 12) return false;
    auto at = [&](size_t i) { return i < event.size() ? event[i] : 0; };
    char text[128];
    std::snprintf(text, sizeof text, "CC2540 Version: %d, Revision: %d, Maker: 0x%X\n\n", at(7), at(8) | (at(9) << 8),
                  at(11) | (at(12) << 8));
    trace(text);
    return true;
}

bool CC2540::resetDongle() {
    writeCommand({0x03, 0x0C, 0x00});
    writeCommand({0x09, 0x10, 0x00});
    return true;
}

void CC2540::initialise() {
    resetDongle();
    stop();
    const bool asCentral = central.load();
    uint8_t init[38] = {};
    init[0] = asCentral ? 8 : 4;
    init[1] = 5;      // maximum scan responses
    init[34] = 1;     // sign counter, low byte first
    writeCommand(0x00, 0xFE, 0x26, init, sizeof init);
    if (asCentral) return;

    std::string name = getDeviceName();
    std::vector<uint8_t> data;
    const uint8_t length = uint8_t(name.size() + 2);   // the AD structure
    data.push_back(0x01);                               // advertising data
    data.push_back(length);
    data.push_back(uint8_t(name.size() + 1));
    data.push_back(0x09);                               // complete local name
    data.insert(data.end(), name.begin(), name.end());
    writeCommand(0x07, 0xFE, uint8_t(length + 2), data.data(), data.size());
    writeCommand({0x08, 0xFE, 0x00});
    const uint8_t discoverable[10] = {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x07, 0x00};
    writeCommand(0x06, 0xFE, 0x0A, discoverable, sizeof discoverable);
}

void CC2540::setRole(bool asCentral, const std::string& name) {
    {
        std::lock_guard g(stateMutex);
        deviceName = name.substr(0, maxNameLength);
    }
    central = asCentral;
    initialise();
}

void CC2540::scan() {
    if (!central) return;
    scanning = true;
    {
        std::lock_guard g(stateMutex);
        scanList.clear();
    }
    writeCommand({0x04, 0xFE, 0x03, 0x03, 0x01, 0x00});
}

bool CC2540::connect(const std::string& address) {
    uint8_t peer[8];
    if (!isValidMacText(address.c_str(), 6) || !textToMac(address.c_str(), peer, true)) {
        trace("CC2540: no connection to '" + address + "': not an address");
        return false;
    }
    writeCommand({0x0A, 0xFE, 0x03, 0xFF, 0xFF, 0x13});
    const uint8_t establish[9] = {0x00, 0x00, 0x00, peer[0], peer[1], peer[2], peer[3], peer[4], peer[5]};
    return writeCommand(0x09, 0xFE, 0x09, establish, sizeof establish);
}

bool CC2540::disconnect() {
    const uint16_t handle = connectionHandle.load();
    return writeCommand({0x0A, 0xFE, 0x03, uint8_t(handle), uint8_t(handle >> 8), 0x13});
}

bool CC2540::setLoopback(bool on) {
    return writeCommand({0x02, 0x18, 0x01, uint8_t(on ? 1 : 0)});
}

void CC2540::stop() {
    if (connected) disconnect();
    if (!central) writeCommand({0x08, 0xFE, 0x00});
}

void CC2540::handleEvent(const std::vector<uint8_t>& e) {
    const size_t n = e.size();
    auto is = [&](size_t i, uint8_t a, uint8_t b) { return n > i + 1 && e[i] == a && e[i + 1] == b; };
    auto addressAt = [&](size_t from) {
        std::string text;
        macToText(e.data() + from, text, false, true);
        return text;
    };
    if (is(4, 0x09, 0x10)) {
        if (n < 13) return;
        std::string own = addressAt(7);
        {
            std::lock_guard g(stateMutex);
            ownAddress = own;
        }
        uint8_t bytes[8];
        textToMac(own.c_str(), bytes, false);
        const uint8_t configureAddress[7] = {0x00, bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]};
        writeCommand(0x03, 0xFE, 0x07, configureAddress, sizeof configureAddress);
        return;
    }
    if (is(4, 0x02, 0x18)) {
        if (n > 6 && e[6] == 0) loopback = !loopback.load();
        return;
    }
    if (n < 5 || e[1] != 0xFF) return;
    if (is(3, 0x0D, 0x06)) {
        if (n < 14) return;
        std::lock_guard g(stateMutex);
        if (scanList.size() < maxSightings) scanList.push_back({addressAt(8), e[7]});
        return;
    }
    if (is(3, 0x01, 0x06)) {
        scanning = false;
        return;
    }
    if (is(3, 0x05, 0x06)) {
        if (n > 5 && e[5] == 0 && n >= 15) {
            connectionHandle = uint16_t(e[13] | (e[14] << 8));
            connected = true;
        } else {
            connected = false;
            connectionHandle = 0;
        }
        return;
    }
    if (is(3, 0x06, 0x06)) {
        connected = false;
        connectionHandle = 0;
        initialise();
    }
}

std::string CC2540::getOwnAddress() {
    std::lock_guard g(stateMutex);
    return ownAddress;
}

std::string CC2540::getDeviceName() {
    std::lock_guard g(stateMutex);
    return deviceName;
}

std::vector<CC2540::sighting> CC2540::getScanList() {
    std::lock_guard g(stateMutex);
    return scanList;
}

} // namespace vq
