#pragma once
// A CC2540 BLE dongle on a pseudo-terminal, speaking HCI: takes command packets (0x01, opcode,
// length, parameters) and answers with event packets (0x04, code, length, parameters): the
// version, reset, its address (00:1A:7D:DA:71:13), loopback mode, and the vendor's GAP commands
// (device init, advertising, discovery with the devices it is given, link establishment and
// termination). Commands are recorded in hex without the leading 0x01 ("01 10 00").
#include "sim/ptySimulator.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vq::sim {

class cc2540Simulator : public ptySimulator {
public:
    struct device {
        std::array<uint8_t, 6> address;   // as the event carries it (last byte first)
        uint8_t type;
    };

    static options quiet() { return {false, 20, false, 1}; }
    explicit cc2540Simulator(options settings = quiet()) : ptySimulator(settings) {}
    ~cc2540Simulator() override { stop(); }

    // What a discovery finds.
    void setDevices(std::vector<device> found);
    // The status of the loopback answers (0 success).
    void setLoopbackStatus(uint8_t status) { loopbackStatus = status; }
    // Whether link establishment succeeds.
    void setConnectStatus(uint8_t status) { connectStatus = status; }
    // The link ends from the other side.
    void dropLink();
    bool isConnected() const { return connected.load(); }
    void setSilent(bool flag) { silent = flag; }
    // Writes one event packet (0x04, code, length, parameters).
    void sendEvent(uint8_t code, const std::vector<uint8_t>& parameters);

    static constexpr uint16_t linkHandle = 0x0042;

protected:
    void consume(std::string& input) override;
    std::string noiseLine() override { return std::string(); }

private:
    void answer(const std::vector<uint8_t>& command);
    void complete(uint8_t opcodeLow, uint8_t opcodeHigh, std::vector<uint8_t> returned);
    void vendor(uint16_t event, uint8_t status, const std::vector<uint8_t>& rest);

    std::atomic<bool> silent{false};
    std::atomic<uint8_t> loopbackStatus{0};
    std::atomic<uint8_t> connectStatus{0};
    std::atomic<bool> connected{false};
    std::mutex stateMutex;
    std::vector<device> devices;   // under stateMutex
};

} // namespace vq::sim
