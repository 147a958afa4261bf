#pragma once
// An NRF52840 BLE dongle on a pseudo-terminal, with its text shell: "ble id" is answered with
// "l7tr", "ble role" with the role, "ble connect" with "evt:c:" (and, when paired, "evt:c:" with
// its own address at the partner), "ble l2cap_setup" with "evt:s:" and "evt:rd", "ble send <hex>"
// with "evt:tx:" (and, when paired, "evt:data <hex>" at the partner), "ble l2cap_release" with
// "evt:rl:", "ble disconnect 0" with "evt:d:", "ble list" with "scanned:" and the devices it is
// given. Empty lines (the driver's polls) are not recorded.
#include "sim/ptySimulator.h"

#include <mutex>
#include <string>
#include <vector>

namespace vq::sim {

class nrf52840Simulator : public ptySimulator {
public:
    explicit nrf52840Simulator(options settings = {}) : ptySimulator(settings) {}
    ~nrf52840Simulator() override;

    // "ble send" of each arrives at the other as "evt:data".
    void pair(nrf52840Simulator& other);
    void setMaster(bool flag) { master = flag; }
    // The entries of the "scanned:" report ("0:AA:BB:CC:DD:EE:FF" ...).
    void setScanned(std::vector<std::string> entries);
    // Whether "ble l2cap_setup" is answered with the channel ("evt:s:" and "evt:rd").
    void setChannelAnswer(bool flag) { channelAnswer = flag; }
    void setSilent(bool flag) { silent = flag; }
    // The hex payloads of the "ble send" commands so far.
    std::vector<std::string> sentPayloads();

protected:
    void consume(std::string& input) override;
    std::string noiseLine() override { return "uart:~$ "; }

private:
    void answer(const std::string& command);

    std::atomic<bool> master{false};
    std::atomic<bool> channelAnswer{true};
    std::atomic<bool> silent{false};
    std::mutex stateMutex;
    std::vector<std::string> scanned;   // under stateMutex
    std::vector<std::string> payloads;  // under stateMutex
    std::string ownAddress;             // under stateMutex: of the last "ble set_address"
    nrf52840Simulator* peer = nullptr;  // under the pairing lock
};

} // namespace vq::sim
