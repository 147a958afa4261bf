#pragma once
// Interfaces of the radio dongles and modems on serial ports. Each owns the driver of its device
// (handed to the radio layers above through getDevice) and runs one reader thread that keeps the
// driver polling; what the driver receives goes up as a frame (onFrame). Frames sent down take
// the base path, which has nothing to inject into: the radio layers transmit through the driver.
#include "link/RYLR896.h"
#include "link/SIM7080g.h"
#include "link/lowLevelIf.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// Identification of a port: a driver of the kind opens it, asks the device who it is and closes
// it again. True only when the port opened and the device answered as that kind.
bool probeRYLR896(const std::string& port);
bool probeSIM7080g(const std::string& port);

} // namespace vq
