#include "link/lowLevelDongleIf.h"

#include "core/util/platform.h"

#include <cstring>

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
            prepareThreadSignalStack();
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

// ---- CC2531 -----------------------------------------------------------------------------------

lowLevelCC2531If::lowLevelCC2531If(const std::string& port)
    : lowLevelDongleIf(port), driver(std::make_shared<CC2531>(port, [this](const std::string& t) { traceLine(t); })) {
    driver->setErrorCallback([this](const std::string& t) { log(3, "%s: %s", "lowLevelCC2531If", t.c_str()); });
    driver->open();
}

lowLevelCC2531If::~lowLevelCC2531If() {
    driver->stop();
    stopReader();
    driver->setLogCallback(nullptr);
    driver->setErrorCallback(nullptr);
    driver->serialDevice::close();
}

bool lowLevelCC2531If::init() {
    lowLevelIf::init();
    sequence = 0;
    driver->resume();
    startReader([this] {
        driver->poll([this](const CC2531::addrInfo& source, const CC2531::addrInfo& destination, const uint8_t* payload,
                            int length) { onDongleFrame(source, destination, payload, length); });
    });
    return driver->configure();
}

bool lowLevelCC2531If::close() {
    driver->stop();
    stopReader();
    return lowLevelIf::close();
}

void lowLevelCC2531If::setRadio(uint16_t pan, uint8_t radioChannel) {
    panId = pan;
    channel = radioChannel;
    driver->configureRadio(pan, radioChannel);
}

void lowLevelCC2531If::setAddresses(const uint8_t mac[6], uint16_t shortAddress, uint16_t pan, uint8_t radioChannel) {
    driver->setAddresses(mac, shortAddress, pan, radioChannel);
}

void lowLevelCC2531If::setAddresses(const std::array<uint8_t, 8>& extended, uint16_t shortAddress, uint16_t pan,
                                    uint8_t radioChannel) {
    driver->setAddresses(extended, shortAddress, pan, radioChannel);
}

uint16_t lowLevelCC2531If::fcs16(const uint8_t* bytes, size_t count) {
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        uint8_t data = bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = ((data ^ crc) & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
            data >>= 1;
        }
    }
    return crc;
}

void lowLevelCC2531If::mirrorWithHeader(std::unique_ptr<msg> frame) {
    std::shared_ptr<lowLevelIf> mirror = findMirror();
    if (!mirror) return;
    if (!frame->insertBytes(0, mirrorHeaderSize)) return;
    uint8_t* header = frame->getData(-1);
    header[12] = 0x80;
    header[13] = 0x9A;
    // Marks the frame as a mirror copy, so that the Mirror does not mirror it once more.
    frame->setOrigin(this);
    mirror->sendDown(std::move(frame));
}

void lowLevelCC2531If::onDongleFrame(const CC2531::addrInfo& source, const CC2531::addrInfo& destination,
                                     const uint8_t* payload, int length) {
    uint8_t frame[maxFrame];
    auto addressLength = [](const CC2531::addrInfo& a) { return a.mode == 3 ? 8 : 2; };
    const int header = 3 + 2 + addressLength(destination) + 2 + addressLength(source);
    if (length < 0 || (length > 0 && !payload) || header + length + 2 > maxFrame) {
        log(3, "%s: received payload of %d bytes dropped", "lowLevelCC2531If::onDongleFrame", length);
        return;
    }
    int at = 0;
    frame[at++] = 0x01;
    frame[at++] = uint8_t((destination.mode == 3 ? 0x0C : 0x08) | (source.mode == 3 ? 0xC0 : 0x80));
    frame[at++] = sequence.fetch_add(1);
    frame[at++] = uint8_t(destination.panId);
    frame[at++] = uint8_t(destination.panId >> 8);
    std::memcpy(frame + at, destination.address, size_t(addressLength(destination)));
    at += addressLength(destination);
    frame[at++] = uint8_t(source.panId);
    frame[at++] = uint8_t(source.panId >> 8);
    std::memcpy(frame + at, source.address, size_t(addressLength(source)));
    at += addressLength(source);
    if (length > 0) std::memcpy(frame + at, payload, size_t(length));
    at += length;
    const uint16_t fcs = fcs16(frame, size_t(at));
    frame[at++] = uint8_t(fcs);
    frame[at++] = uint8_t(fcs >> 8);

    if (findMirror()) {
        auto copy = std::make_unique<msg>();
        copy->setData(frame, at);
        mirrorWithHeader(std::move(copy));
    }
    onFrame(frame, at);
}

bool lowLevelDongleIf::sendRaw(const uint8_t*, int) {
    return false;
}

int lowLevelCC2531If::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 1;
    const int length = packet->getLength(-1);
    log(7, "%s: %s sends len = %d", "lowLevelCC2531If::sendDown", "phy", length);
    if (length > 0) logHex(9, packet->getData(-1), length, 0, 0);
    countDown(*packet);

    // The frame as sent, back up; capture writers leave it out.
    auto echo = std::make_unique<msg>(*packet);
    echo->setNoCapture(true);
    in(std::move(echo), true);

    const uint8_t* d = packet->getData(-1);
    CC2531::addrInfo source, destination;
    source.panId = destination.panId = panId.load();
    bool wellFormed = d && length >= 2;
    int position = 2;
    if (wellFormed) {
        const int destinationMode = (d[1] >> 2) & 3;
        const int sourceMode = (d[1] >> 6) & 3;
        const bool panCompression = (d[0] >> 6) & 1;
        if (!(d[1] & 1)) ++position;   // sequence number
        destination.mode = destinationMode;
        source.mode = sourceMode;
        auto need = [&](int count) { return (wellFormed = wellFormed && position + count <= length - 2); };
        auto readAddress = [&](CC2531::addrInfo& record, int mode) {
            if (mode == 3 && need(8)) {
                std::memcpy(record.address, d + position, 8);
                position += 8;
            } else if (mode == 2 && need(2)) {
                record.address[6] = d[position];
                record.address[7] = d[position + 1];
                position += 2;
            }
        };
        if (destinationMode == 2 || destinationMode == 3) {
            if (need(2)) {
                if (!panCompression) destination.panId = uint16_t(d[position] | (d[position + 1] << 8));
                position += 2;
            }
        }
        readAddress(destination, destinationMode);
        if (!panCompression && (sourceMode == 2 || sourceMode == 3) && need(2)) position += 2;
        readAddress(source, sourceMode);
        wellFormed = wellFormed && position <= length - 2;
    }
    if (!wellFormed) {
        ++malformed;
        log(3, "%s: frame of %d bytes too short for its header and FCS; not sent", "lowLevelCC2531If::sendDown",
            length);
    } else {
        const int fecLevel = getFecLevel();
        for (int i = 0; i < fecLevel; ++i)
            driver->sendData(source, destination, d + position, length - 2 - position, getSendAcks());
    }
    if (findMirror()) mirrorWithHeader(std::move(packet));
    return 1;
}

// ---- CC2540 -----------------------------------------------------------------------------------

lowLevelCC2540If::lowLevelCC2540If(const std::string& port)
    : lowLevelDongleIf(port), driver(std::make_shared<CC2540>(port, [this](const std::string& t) { traceLine(t); })) {
    driver->open();
}

lowLevelCC2540If::~lowLevelCC2540If() {
    driver->requestStop();
    stopReader();
    driver->setLogCallback(nullptr);
    driver->serialDevice::close();
}

bool lowLevelCC2540If::init() {
    lowLevelIf::init();
    driver->resume();
    startReader([this] { driver->poll(); });
    return driver->resetDongle();
}

bool lowLevelCC2540If::close() {
    driver->requestStop();
    stopReader();
    return lowLevelIf::close();
}

int lowLevelCC2540If::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 1;
    countDown(*packet);
    packet->setNoCapture(true);
    in(std::move(packet), true);
    return 1;
}

// ---- CC2640 -----------------------------------------------------------------------------------

lowLevelCC2640If::lowLevelCC2640If(const std::string& path, std::unique_ptr<hidTransport> transport)
    : lowLevelDongleIf(path),
      driver(std::make_shared<CC2640>(path, [this](const std::string& t) { traceLine(t); }, std::move(transport))) {}

lowLevelCC2640If::~lowLevelCC2640If() {
    stopReader();
    driver->setLogCallback(nullptr);
}

bool lowLevelCC2640If::init() {
    lowLevelIf::init();
    startReader([this] { driver->poll(); });
    return driver->open();
}

bool lowLevelCC2640If::close() {
    // The reader ends before the bridge goes, so no read runs on a closed device.
    stopReader();
    driver->close();
    return lowLevelIf::close();
}

std::vector<std::string> listCC2640Modules() {
    return {};
}

// ---- NRF52840 ---------------------------------------------------------------------------------

lowLevelNRF52840If::lowLevelNRF52840If(const std::string& port)
    : lowLevelDongleIf(port), driver(std::make_shared<NRF52840>(port, [this](const std::string& t) { traceLine(t); })) {
    driver->open();
}

lowLevelNRF52840If::~lowLevelNRF52840If() {
    stopReader();
    driver->setLogCallback(nullptr);
    driver->serialDevice::close();
}

bool lowLevelNRF52840If::init() {
    lowLevelIf::init();
    startReader([this] { driver->poll([this](const uint8_t* bytes, int length) { onFrame(bytes, length); }); });
    return driver->queryRole();
}

bool lowLevelNRF52840If::close() {
    stopReader();
    driver->serialDevice::close();
    return lowLevelIf::close();
}

std::string lowLevelNRF52840If::get() {
    std::string text = lowLevelIf::get();
    text += "set " + getId() + " Role " + (driver->isMaster() ? "0" : "1") + "\n";
    return text;
}

// ---- probes ---------------------------------------------------------------------------------------

bool probeNRF52840(const std::string& port) {
    NRF52840 driver(port, nullptr);
    if (!driver.open()) return false;
    bool found = driver.checkId();
    driver.serialDevice::close();
    return found;
}

bool probeCC2540(const std::string& port) {
    CC2540 driver(port, nullptr);
    if (!driver.open()) return false;
    bool found = driver.checkVersion();
    driver.serialDevice::close();
    return found;
}

bool probeCC2531(const std::string& port) {
    CC2531 driver(port, nullptr);
    if (!driver.open()) return false;
    bool found = driver.checkVersion();
    driver.serialDevice::close();
    return found;
}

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
