#include "link/NRF52840.h"

#include "core/util/addressText.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "framework/util/textFields.h"

#include <chrono>
#include <cstdlib>

namespace vq {

namespace {

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One thing a report asks of the layer above, given once the driver's lock is released.
struct outcome {
    std::string status;
    std::vector<uint8_t> data;
};

} // namespace

NRF52840::NRF52840(const std::string& portName, logCallback log) : serialDevice(portName), logFn(std::move(log)) {
    lock.create();
}

NRF52840::~NRF52840() {
    {
        std::lock_guard g(delayedMutex);
        goingAway = true;
    }
    cancelled.notify_all();
    std::list<delayed> left;
    {
        std::lock_guard g(delayedMutex);
        left.swap(delayedActions);
    }
    for (delayed& d : left)
        if (d.worker.joinable()) d.worker.join();
}

void NRF52840::setLogCallback(logCallback log) {
    std::lock_guard g(logMutex);
    logFn = std::move(log);
}

void NRF52840::trace(const std::string& text) {
    std::lock_guard g(logMutex);
    if (logFn) logFn(text);
}

void NRF52840::setStatusCallback(statusCallback callback) {
    std::lock_guard g(statusMutex);
    statusFn = std::move(callback);
}

void NRF52840::status(const std::string& word) {
    std::lock_guard g(statusMutex);
    if (statusFn) statusFn(word);
}

// ---- delayed actions ---------------------------------------------------------------------------

void NRF52840::reapDelayed() {
    for (auto it = delayedActions.begin(); it != delayedActions.end();) {
        if (it->done.load()) {
            if (it->worker.joinable()) it->worker.join();
            it = delayedActions.erase(it);
        } else {
            ++it;
        }
    }
}

void NRF52840::runLater(int delayMs, std::function<void()> action) {
    std::lock_guard g(delayedMutex);
    if (goingAway) return;
    reapDelayed();
    delayed& d = delayedActions.emplace_back();
    d.worker = std::thread([this, &d, delayMs, action = std::move(action)] {
        prepareThreadSignalStack();
        {
            std::unique_lock hold(delayedMutex);
            if (cancelled.wait_for(hold, std::chrono::milliseconds(delayMs), [this] { return goingAway; })) {
                d.done = true;
                return;
            }
        }
        action();
        d.done = true;
    });
}

// ---- shell commands ----------------------------------------------------------------------------

bool NRF52840::sendLine(const std::string& command) {
    localLockGuard hold(lock);
    const std::string line = "\r\n" + command + "\r\n";
    if (!command.empty()) trace("NRF52840 > " + command);
    // Without a port nothing goes out and there is nothing to pace.
    if (!isOpen()) return true;
    for (size_t at = 0; at < line.size(); at += pieceSize) {
        write(line.data() + at, std::min(pieceSize, line.size() - at));
        pause(piecePauseMs);
    }
    return true;
}

bool NRF52840::checkId() {
    sendLine("ble id");
    char buffer[1024];
    int got = read(buffer, int(sizeof buffer));
    return got > 0 && std::string(buffer, size_t(got)).find("l7tr") != std::string::npos;
}

bool NRF52840::queryRole() {
    return sendLine("ble role");
}

bool NRF52840::reset() {
    return sendLine("ble reset");
}

bool NRF52840::setAddress(const std::string& address) {
    if (!isValidMacText(address.c_str(), 6)) {
        trace("NRF52840: address '" + address + "' is not six hex pairs; not set");
        return false;
    }
    stopPending = false;
    sendLine("ble set_address " + address);
    if (!master) runLater(advertiseDelay.load(), [this] { sendLine("ble adv"); });
    return true;
}

void NRF52840::scan() {
    {
        localLockGuard hold(lock);
        scanList.clear();
    }
    sendLine("ble scan");
    scanning = true;
    runLater(listDelay.load(), [this] {
        list();
        scanning = false;
    });
}

void NRF52840::list() {
    sendLine("ble list");
}

bool NRF52840::connect(const std::string& address) {
    if (!isValidMacText(address.c_str(), 6)) {
        trace("NRF52840: address '" + address + "' is not six hex pairs; no connection");
        return false;
    }
    sendLine("ble connect " + address);
    return true;
}

void NRF52840::disconnect() {
    sendLine(l2capUp ? "ble l2cap_release" : "ble disconnect 0");
}

void NRF52840::stop() {
    if (connected) {
        stopPending = true;
        disconnect();
        return;
    }
    if (master) {
        sendLine("ble scan_stop");
        return;
    }
    reset();
    if (!isOpen()) return;
    pause(resetPauseMs);
    serialDevice::close();
    serialDevice::open();
}

void NRF52840::send(const uint8_t* bytes, int count) {
    if (!l2capUp || !bytes || count <= 0) return;
    sendLine("ble send " + bytesToHexText(bytes, size_t(count)));
}

std::vector<NRF52840::sighting> NRF52840::getScanList() {
    localLockGuard hold(lock);
    return scanList;
}

// ---- reports -----------------------------------------------------------------------------------

bool NRF52840::poll(const receiveCallback& onData) {
    sendLine("");
    char buffer[1024];
    int got = read(buffer, int(sizeof buffer));
    takeInput(buffer, got, onData);
    return got > 0;
}

bool NRF52840::takeInput(const char* bytes, int count, const receiveCallback& onData) {
    std::vector<outcome> outcomes;
    {
        localLockGuard hold(lock);
        const bool quiet = count <= 0 || !bytes;
        if (!quiet) pendingText.append(bytes, size_t(count));
        std::vector<std::string> lines;
        for (;;) {
            size_t start = pendingText.find_first_not_of("\r\n");
            if (start == std::string::npos) {
                pendingText.clear();
                break;
            }
            size_t end = pendingText.find_first_of("\r\n", start);
            if (end == std::string::npos) {
                if (quiet) {
                    // Nothing more came: the text is taken as it is.
                    lines.push_back(pendingText.substr(start));
                    pendingText.clear();
                } else if (pendingText.size() - start > lineCapacity) {
                    pendingText.clear();
                    ++discarded;
                    trace("NRF52840: text without a line end discarded");
                } else {
                    pendingText.erase(0, start);
                }
                break;
            }
            lines.push_back(pendingText.substr(start, end - start));
            pendingText.erase(0, end);
        }
        for (const std::string& line : lines) {
            trace("NRF52840 < " + line);
            auto has = [&](const char* marker) { return line.find(marker) != std::string::npos; };
            if (has("role:master")) master = true;
            if (has("role:slave")) master = false;
            if (has("evt:c:")) {
                connected = true;
                outcomes.push_back({"connected", {}});
                sendLine("ble l2cap_setup");
            }
            if (has("evt:rd")) {
                outcomes.push_back({"ready", {}});
                sendLine("ble receive");
            }
            if (has("evt:tx:")) outcomes.push_back({"data_out", {}});
            if (size_t at = line.find("evt:data"); at != std::string::npos) {
                // The marker and one separator, then the bytes as hex up to the end of the line.
                std::string text = at + 9 <= line.size() ? line.substr(at + 9) : std::string();
                std::vector<uint8_t> payload((text.size() + 1) / 2 + 1);
                int n = hexPairsToBytes(text.c_str(), payload.data());
                payload.resize(size_t(n));
                outcomes.push_back({"data", std::move(payload)});
            }
            if (has("evt:s:")) {
                outcomes.push_back({"l2cap_setup", {}});
                l2capUp = true;
            }
            if (has("evt:rl:")) {
                outcomes.push_back({"l2cap_release", {}});
                l2capUp = false;
                disconnect();
            }
            if (has("evt:d:")) {
                outcomes.push_back({"disconnected", {}});
                connected = false;
                l2capUp = false;
                if (stopPending) {
                    stopPending = false;
                    stop();
                }
            }
            if (size_t at = line.find("scanned:"); at != std::string::npos) {
                const std::string text = line.substr(at + 8);
                std::string field;
                const int fields = strGetField(text.c_str(), field, 1, ',', 0);
                for (int i = 1; i <= fields; ++i) {
                    strGetField(text.c_str(), field, i, ',', 0);
                    std::vector<std::string> parts;
                    if (!matchPattern(field, "#:#", parts) || parts.size() != 2) continue;
                    int type = std::atoi(parts[0].c_str());
                    if (type < 0 || type > 2) type = 3;
                    scanList.push_back({parts[1], type});
                    sendLine("ble scan_stop");
                }
            }
        }
    }
    for (const outcome& o : outcomes) {
        status(o.status);
        if (o.status == "data" && onData) onData(o.data.data(), int(o.data.size()));
    }
    return !outcomes.empty();
}

} // namespace vq
