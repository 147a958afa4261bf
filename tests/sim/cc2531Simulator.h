#pragma once
// A CC2531 IEEE 802.15.4 dongle on a pseudo-terminal, speaking MT frames (0xFE, LEN, CMD0, CMD1,
// payload, exclusive-or check byte): answers the version request and every command with its
// response, keeps the addresses, PAN and channel it was given, and takes data requests. Two
// simulators can be paired: a data request of one arrives at the other as a data indication, with
// the sender's short or extended address as source. Frames are recorded as their bodies in hex
// ("00 21 02"). With the noise option, junk bytes (never 0xFE) go in front of frames; with the
// split option, frames reach the driver in pieces.
#include "sim/ptySimulator.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vq::sim {

class cc2531Simulator : public ptySimulator {
public:
    // Whole frames without noise unless asked.
    static options quiet() { return {false, 20, false, 1}; }

    explicit cc2531Simulator(options settings = quiet()) : ptySimulator(settings), noiseRandom(settings.seed) {}
    ~cc2531Simulator() override;

    // Data requests of each go to the other as data indications.
    void pair(cc2531Simulator& other);
    // Writes one frame for the body (LEN CMD0 CMD1 payload); with a wrong check byte when asked.
    void sendBody(const std::vector<uint8_t>& body, bool corruptCheck = false);
    // A data indication as if another node sent the payload.
    void indicate(uint8_t sourceMode, const std::vector<uint8_t>& source, uint8_t destinationMode,
                  const std::vector<uint8_t>& destination, uint16_t panId, const std::vector<uint8_t>& payload,
                  bool corruptCheck = false);
    // The bodies of the data requests taken so far.
    std::vector<std::vector<uint8_t>> dataRequests();
    // Frames that came with a wrong check byte.
    size_t badFrames() const { return bad.load(); }

    uint16_t shortAddress();
    uint16_t panId();
    std::array<uint8_t, 8> extendedAddress();   // as the attribute carried it
    bool started() const { return macStarted.load(); }
    void setSilent(bool flag) { silent = flag; }

    // The body in the recorded form.
    static std::string hex(const std::vector<uint8_t>& body);

protected:
    void consume(std::string& input) override;
    std::string noiseLine() override { return std::string(); }

private:
    void answer(const std::vector<uint8_t>& body);
    void deliverFrom(const std::vector<uint8_t>& request, uint16_t senderShort, const std::array<uint8_t, 8>& senderExtended);

    std::atomic<bool> silent{false};
    std::atomic<size_t> bad{0};
    std::atomic<bool> macStarted{false};
    std::mutex frameMutex;   // one frame's pieces are never interleaved with another's
    std::mt19937 noiseRandom;   // under frameMutex
    std::mutex stateMutex;
    uint16_t ownShort = 0;                     // under stateMutex
    uint16_t ownPan = 0;                       // under stateMutex
    std::array<uint8_t, 8> ownExtended{};      // under stateMutex
    std::vector<std::vector<uint8_t>> requests;   // under stateMutex
    cc2531Simulator* peer = nullptr;              // under stateMutex
};

} // namespace vq::sim
