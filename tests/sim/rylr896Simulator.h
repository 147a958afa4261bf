#pragma once
// An RYLR896 LoRa module on a pseudo-terminal: answers its AT commands ("+OK", "+VER=",
// "+READY"), keeps the radio settings it was given and the payloads it was asked to send, and
// reports received payloads as "+RCV=<address>,<length>,<payload>,<rssi>,<snr>".
#include "sim/ptySimulator.h"

#include <string>
#include <vector>

namespace vq::sim {

class rylr896Simulator : public ptySimulator {
public:
    struct sent {
        unsigned address;
        std::string payload;
    };

    explicit rylr896Simulator(options settings = {}) : ptySimulator(settings) {}
    ~rylr896Simulator() override { stop(); }

    // A payload from another module arrives.
    void receive(unsigned fromAddress, const std::string& payload, int rssi = -99, int snr = 40);
    std::vector<sent> sentPayloads();
    // Whether the module answers at all (a silent port).
    void setSilent(bool flag) { silent = flag; }

protected:
    void consume(std::string& input) override;
    std::string noiseLine() override;

private:
    void answer(const std::string& command);

    std::atomic<bool> silent{false};
    std::mutex sentMutex;
    std::vector<sent> payloads;
};

} // namespace vq::sim
