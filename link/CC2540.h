#pragma once
// Driver of the CC2540 BLE dongle, which runs a network-processor firmware spoken to with
// Bluetooth HCI command packets (0x01, opcode, length, parameters) and the vendor's GAP commands,
// and answers with HCI event packets (0x04, event code, length, parameters). It covers the GAP
// side only (address, role, advertising, scanning, connections, loopback) and carries no data.
// Commands go out without waiting for answers; the events reach poll on the owning interface's
// reader thread, which keeps the state below.
#include "link/serialDevice.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vq {

// Collects HCI events from a byte stream: the third byte of an event is the count of bytes that
// follow it, so an event is 3 + that count bytes, counted from whatever byte comes first.
class hciEventAssembler {
public:
    // Takes one byte; true when it completed an event (event() holds it).
    bool take(uint8_t byte);
    const std::vector<uint8_t>& event() const { return bytes; }
    bool inEvent() const { return !bytes.empty() && !complete; }
    void reset();

private:
    std::vector<uint8_t> bytes;
    size_t remaining = 0;
    bool complete = false;
};

class CC2540 : public serialDevice {
public:
    using receiveCallback = std::function<void(const uint8_t* bytes, int length)>;
    struct sighting {
        std::string address;   // six upper-case hex groups joined by ':'
        uint8_t type = 0;
    };

    // The advertised name is one AD structure within the 31 bytes of advertising data.
    static constexpr size_t maxNameLength = 29;
    // Sightings kept between two scans.
    static constexpr size_t maxSightings = 256;

    CC2540(const std::string& portName, logCallback log);
    ~CC2540() override;

    // Read_Local_Version_Information; true when an answer of at least 12 bytes came within a second.
    bool checkVersion();
    // Reset, then Read_BD_ADDR (its answer is configured back as the device address); always true.
    bool resetDongle();
    // Reset, stop, GAP device init in the role; as peripheral also the advertising data and
    // advertising.
    void initialise();
    // Stores the role and the advertised name (cut to 29 bytes), then initialise.
    void setRole(bool central, const std::string& deviceName);
    // Device discovery, only as central.
    void scan();
    // Terminates a link left over, then establishes one to the address (six hex groups joined
    // by ':'); an address of another form is not sent.
    bool connect(const std::string& address);
    bool disconnect();
    bool setLoopback(bool on);
    // Disconnects a live link; as peripheral also ends advertising.
    void stop();
    // One read: every whole event in what has come is handled. True when an event was read.
    bool poll(const receiveCallback& unused = nullptr);
    // What one read brought, as poll takes it; true when an event was completed.
    bool takeInput(const uint8_t* bytes, size_t count);
    void handleEvent(const std::vector<uint8_t>& event);

    // 0x01 in front of the bytes, one write; the write result.
    bool writeCommand(uint8_t opcodeLow, uint8_t opcodeHigh, uint8_t length, const uint8_t* parameters,
                      size_t parameterCount);
    bool writeCommand(std::initializer_list<uint8_t> bytes);
    // One event, or what came of it before the idle time-out (whole seconds, -1 for none) or the
    // stop; always true, with count 0 when nothing came.
    bool readEvent(std::vector<uint8_t>& event, int timeoutSeconds);

    // Ends an event read in progress and every later one (the interface is closing).
    void requestStop() { stopFlag = true; }
    // Reading may start again (the interface starts its reader).
    void resume() { stopFlag = false; }

    // State, for the ble layer.
    std::string getOwnAddress();
    bool isLoopback() const { return loopback.load(); }
    bool isCentral() const { return central.load(); }
    bool isScanning() const { return scanning.load(); }
    bool isConnected() const { return connected.load(); }
    uint16_t getConnectionHandle() const { return connectionHandle.load(); }
    std::string getDeviceName();
    std::vector<sighting> getScanList();

    void setLogCallback(logCallback log);

private:
    void trace(const std::string& text);
    bool nextEvent(std::vector<uint8_t>& event);

    std::mutex logMutex;
    logCallback logFn;   // under logMutex
    std::mutex writeMutex;
    std::mutex readMutex;
    std::vector<uint8_t> pending;   // under readMutex
    size_t pendingAt = 0;           // under readMutex
    hciEventAssembler assembler;    // under readMutex
    std::atomic<bool> stopFlag{false};

    std::mutex stateMutex;
    std::string ownAddress;            // under stateMutex
    std::string deviceName;            // under stateMutex
    std::vector<sighting> scanList;    // under stateMutex
    std::atomic<bool> loopback{false};
    std::atomic<bool> central{true};
    std::atomic<bool> scanning{false};
    std::atomic<bool> connected{false};
    std::atomic<uint16_t> connectionHandle{0};
};

} // namespace vq
