#pragma once
// Interfaces of the radio dongles, modules and modems on serial ports and the USB-HID bridge.
// Each owns the driver of its device (handed to the radio layers above through getDevice) and runs
// one reader thread that keeps the driver polling; what the driver receives goes up as a frame
// (onFrame). Frames sent down take the base path, which has nothing to inject into: the radio
// layers transmit through the driver. Only the IEEE 802.15.4 dongle transmits the frames sent down
// to it, and the CC2540 dongle passes them back up as local echoes.
#include "link/CC2531.h"
#include "link/CC2540.h"
#include "link/CC2640.h"
#include "link/NRF52840.h"
#include "link/RYLR896.h"
#include "link/SIM7080g.h"
#include "link/lowLevelIf.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq {

class lowLevelDongleIf : public lowLevelIf {
public:
    ~lowLevelDongleIf() override;

    // Records the device name (the interface's name in the list); true.
    bool open(const std::string& device) override;
    bool listen() override;
    bool terminate() override;
    // The reader thread carries the device's frames up: it ends before any destructor runs
    // (interfaces made with lowLevelIf::make).
    void stopThreads() override;

    const std::string& getPortName() const { return portName; }
    bool isReading() const;
    // Nothing is injected: the radio layers above send through the device's driver, and what
    // they hand down here is a copy for the capture paths. False, and no failure to report.
    bool sendRaw(const uint8_t* bytes, int length) override;

protected:
    explicit lowLevelDongleIf(std::string portName);

    // Starts the reader thread unless it runs: it calls pollOnce until the stop flag is set.
    bool startReader(std::function<void()> pollOnce);
    // Sets the stop flag and waits for the reader thread to finish its poll and end.
    void stopReader();
    // A trace line of the driver, written to this interface's log at its own level.
    void traceLine(const std::string& text);

    const std::string portName;
    std::atomic<bool> stopFlag{false};

private:
    mutable std::mutex readerMutex;
    std::thread reader;   // under readerMutex
};

// The RYLR896 LoRa module.
class lowLevelRYLR896If final : public lowLevelDongleIf {
public:
    explicit lowLevelRYLR896If(const std::string& portName);
    ~lowLevelRYLR896If() override;

    // Starts the reader thread; true.
    bool init() override;
    // Ends the reader thread and closes the module's port.
    bool close() override;
    std::string getPhyName() override { return "RYLR896+LoRa"; }
    std::shared_ptr<radioDevice> getDevice() override { return driver; }
    const std::shared_ptr<RYLR896>& getDriver() const { return driver; }

private:
    std::shared_ptr<RYLR896> driver;
};

// The SIM7080G LTE-M / NB-IoT modem.
class lowLevelSIM7080gIf final : public lowLevelDongleIf {
public:
    explicit lowLevelSIM7080gIf(const std::string& portName);
    ~lowLevelSIM7080gIf() override;

    // Starts the reader thread; true.
    bool init() override;
    // Ends the reader thread; the port stays open (the layers may still close their sockets).
    bool close() override;
    std::string getPhyName() override { return "SIM7080g+LTE-M+NB-IoT"; }
    std::shared_ptr<radioDevice> getDevice() override { return driver; }
    const std::shared_ptr<SIM7080g>& getDriver() const { return driver; }

private:
    std::shared_ptr<SIM7080g> driver;
};

// The CC2531 IEEE 802.15.4 dongle. Frames sent down are MAC frames with their FCS: they are passed
// back up as local echoes, taken apart and handed to the dongle ("FEC_Level" times, with the
// "Send_Acks" flag); received data comes up as MAC frames built here. With a Mirror, both
// directions also reach the Mirror interface behind a 14-byte header with EtherType 0x809A.
class lowLevelCC2531If final : public lowLevelDongleIf {
public:
    static constexpr const char* phyName = "CC2531+IEEE802-15-4";
    static constexpr int mirrorHeaderSize = 14;
    // Frames are built in a buffer of this size on reception.
    static constexpr int maxFrame = 1024;

    explicit lowLevelCC2531If(const std::string& portName);
    ~lowLevelCC2531If() override;

    // Sequence number 0, the reader thread, then the dongle's configuration; its result.
    bool init() override;
    // Ends the reader thread (a read in progress included); the port stays open until destruction.
    bool close() override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getPhyName() override { return phyName; }
    std::shared_ptr<radioDevice> getDevice() override { return driver; }
    const std::shared_ptr<CC2531>& getDriver() const { return driver; }

    // The PAN and channel of the frames built here, also given to the dongle (MAC start).
    void setRadio(uint16_t panId, uint8_t channel);
    // The dongle's addresses (CC2531::setAddresses).
    void setAddresses(const uint8_t mac[6], uint16_t shortAddress, uint16_t panId, uint8_t channel);
    void setAddresses(const std::array<uint8_t, 8>& extended, uint16_t shortAddress, uint16_t panId, uint8_t channel);
    uint16_t getPanId() const { return panId.load(); }
    uint8_t getChannel() const { return uint8_t(channel.load()); }
    // A data indication of the dongle: a MAC data frame is built and goes up.
    void onDongleFrame(const CC2531::addrInfo& source, const CC2531::addrInfo& destination, const uint8_t* payload,
                       int length);
    // Frames sent down that were too short for their header and FCS.
    uint32_t getMalformedFrames() const { return malformed.load(); }

    // The IEEE 802.15.4 frame check sequence (ITU-T CRC-16, reflected, initial value 0).
    static uint16_t fcs16(const uint8_t* bytes, size_t count);

private:
    // A copy of the frame behind the 14-byte header with EtherType 0x809A, to the Mirror.
    void mirrorWithHeader(std::unique_ptr<msg> frame);

    std::shared_ptr<CC2531> driver;
    std::atomic<uint8_t> sequence{0};
    // Until the 802.15.4 layer sets them: the broadcast PAN and the dongle's logical channel.
    std::atomic<uint16_t> panId{0xFFFF};
    std::atomic<uint32_t> channel{26};
    std::atomic<uint32_t> malformed{0};
};

// The CC2540 BLE dongle: connections, scans and roles through its driver; no data path.
class lowLevelCC2540If final : public lowLevelDongleIf {
public:
    static constexpr const char* phyName = "CC2540+BLE";

    explicit lowLevelCC2540If(const std::string& portName);
    ~lowLevelCC2540If() override;

    // The reader thread, then the dongle's reset; its result.
    bool init() override;
    bool close() override;
    // Passes the frame back up as a local echo and releases it.
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getPhyName() override { return phyName; }
    std::shared_ptr<radioDevice> getDevice() override { return driver; }
    const std::shared_ptr<CC2540>& getDriver() const { return driver; }

private:
    std::shared_ptr<CC2540> driver;
};

// The CC2640 BLE module behind a CP2110 USB-HID bridge, created for the bridge's device path.
class lowLevelCC2640If final : public lowLevelDongleIf {
public:
    static constexpr const char* phyName = "CC2640+BLE";

    // Without a transport the machine's hidapi is used.
    explicit lowLevelCC2640If(const std::string& devicePath, std::unique_ptr<hidTransport> transport = nullptr);
    ~lowLevelCC2640If() override;

    // The reader thread, then the bridge is opened; that result.
    bool init() override;
    // Ends the reader thread and closes the bridge.
    bool close() override;
    std::string getPhyName() override { return phyName; }
    std::shared_ptr<radioDevice> getDevice() override { return driver; }
    const std::shared_ptr<CC2640>& getDriver() const { return driver; }

private:
    std::shared_ptr<CC2640> driver;
};

// The NRF52840 BLE dongle: received data comes up as frames; the ble layer sends through the driver.
class lowLevelNRF52840If final : public lowLevelDongleIf {
public:
    static constexpr const char* phyName = "NRF52840+BLE";

    explicit lowLevelNRF52840If(const std::string& portName);
    ~lowLevelNRF52840If() override;

    // The reader thread, then the role is asked; that result.
    bool init() override;
    // Ends the reader thread and closes the dongle's port.
    bool close() override;
    // The base lines and "Role": 0 once the dongle reported the master role, else 1.
    std::string get() override;
    std::string getPhyName() override { return phyName; }
    std::shared_ptr<radioDevice> getDevice() override { return driver; }
    const std::shared_ptr<NRF52840>& getDriver() const { return driver; }

private:
    std::shared_ptr<NRF52840> driver;
};

// The USB-HID bridges of CC2640 modules that the enumeration offers: none (a CC2640 interface is
// made only for a path that someone names).
std::vector<std::string> listCC2640Modules();

// Identification of a port: a driver of the kind opens it, asks the device who it is and closes
// it again. True only when the port opened and the device answered as that kind.
bool probeNRF52840(const std::string& port);
bool probeRYLR896(const std::string& port);
bool probeSIM7080g(const std::string& port);
bool probeCC2540(const std::string& port);
bool probeCC2531(const std::string& port);

} // namespace vq
