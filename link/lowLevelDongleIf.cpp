#include "link/lowLevelDongleIf.h"

namespace vq {

// ---- common part ---------------------------------------------------------------------------

lowLevelDongleIf::lowLevelDongleIf(std::string name) : portName(std::move(name)) {}

lowLevelDongleIf::~lowLevelDongleIf() {
    stopReader();
}

bool lowLevelDongleIf::open(const std::string& device) {
    deviceName = device;
    return true;
}

bool lowLevelDongleIf::listen() {
    return true;
}

bool lowLevelDongleIf::terminate() {
    return true;
}

bool lowLevelDongleIf::isReading() const {
    std::lock_guard g(readerMutex);
    return reader.joinable();
}

bool lowLevelDongleIf::startReader(std::function<void()> pollOnce) {
    std::lock_guard g(readerMutex);
    if (reader.joinable()) return true;
    stopFlag = false;
    try {
        reader = std::thread([this, pollOnce = std::move(pollOnce)] {
            while (!stopFlag.load()) pollOnce();
        });
    } catch (const std::system_error&) {
        log(3, "%s: failed to start the reader of %s", "lowLevelDongleIf::init", portName.c_str());
        return false;
    }
    return true;
}

void lowLevelDongleIf::stopThreads() {
    stopReader();
    lowLevelIf::stopThreads();
}

void lowLevelDongleIf::stopReader() {
    std::lock_guard g(readerMutex);
    stopFlag = true;
    // A layer that closes the interface from a frame it received (on this very thread) cannot
    // wait for it; the thread ends after that poll and is joined by the next stop.
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
}

void lowLevelDongleIf::traceLine(const std::string& text) {
    int level = getLogLevel();
    if (level > 0) log(level, "%s", text.c_str());
}

// ---- RYLR896 ----------------------------------------------------------------------------------

lowLevelRYLR896If::lowLevelRYLR896If(const std::string& port)
    : lowLevelDongleIf(port), driver(std::make_shared<RYLR896>(port, [this](const std::string& t) { traceLine(t); })) {
    driver->open();
}

lowLevelRYLR896If::~lowLevelRYLR896If() {
    stopReader();
    // Layers may keep the driver: it must not write into the log of an interface that is gone.
    driver->setLogCallback(nullptr);
    driver->serialDevice::close();
}

bool lowLevelRYLR896If::init() {
    lowLevelIf::init();
    return startReader([this] { driver->poll([this](const uint8_t* payload, int length) { onFrame(payload, length); }); });
}

bool lowLevelRYLR896If::close() {
    stopReader();
    driver->serialDevice::close();
    return lowLevelIf::close();
}

// ---- SIM7080g ---------------------------------------------------------------------------------

lowLevelSIM7080gIf::lowLevelSIM7080gIf(const std::string& port)
    : lowLevelDongleIf(port), driver(std::make_shared<SIM7080g>(port, [this](const std::string& t) { traceLine(t); })) {
    driver->open();
}

lowLevelSIM7080gIf::~lowLevelSIM7080gIf() {
    stopReader();
    driver->setLogCallback(nullptr);
    driver->serialDevice::close();
}

bool lowLevelSIM7080gIf::init() {
    lowLevelIf::init();
    return startReader([this] { driver->poll([this](const uint8_t* data, int length) { onFrame(data, length); }); });
}

bool lowLevelSIM7080gIf::close() {
    stopReader();
    return lowLevelIf::close();
}

// ---- probes ---------------------------------------------------------------------------------------

bool probeRYLR896(const std::string& port) {
    RYLR896 driver(port, nullptr);
    if (!driver.open()) return false;
    bool found = driver.checkVersion();
    driver.serialDevice::close();
    return found;
}

bool probeSIM7080g(const std::string& port) {
    SIM7080g driver(port, nullptr);
    if (!driver.open()) return false;
    bool found = driver.checkModel();
    driver.serialDevice::close();
    return found;
}

} // namespace vq
