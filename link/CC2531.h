#pragma once
// Driver of the CC2531 IEEE 802.15.4 dongle, which runs a MAC co-processor firmware spoken to with
// binary MT frames over a serial port: 0xFE, LEN, CMD0, CMD1, LEN payload bytes and an
// exclusive-or check byte. Inside the driver a frame is handled as its body (LEN, CMD0, CMD1 and
// the payload). Commands go out without waiting for their answers; the answers and the received
// data reach poll, which the owning interface's reader thread calls in a loop.
#include "link/serialDevice.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

// Collects MT frames from a byte stream: bytes before a start byte are skipped, a start byte
// inside a frame is data, and a frame is complete with its check byte.
class mtFrameAssembler {
public:
    enum result { none, frame, badCheck };
    // Takes one byte; `frame` when it completed a frame whose check byte is right (body() holds
    // it), `badCheck` when it completed one whose check byte is wrong.
    result take(uint8_t byte);
    const std::vector<uint8_t>& body() const { return frameBody; }
    bool inFrame() const { return started; }
    void reset();

private:
    bool started = false;
    bool haveLength = false;
    size_t remaining = 0;
    uint8_t check = 0;
    std::vector<uint8_t> frameBody;
};

class CC2531 : public serialDevice {
public:
    // The source or destination of a frame.
    struct addrInfo {
        int32_t mode = 0;          // 2 short, 3 extended
        uint8_t address[8] = {};   // see sendData and poll for the byte order
        uint16_t panId = 0;
    };
    using receiveCallback =
        std::function<void(const addrInfo& source, const addrInfo& destination, const uint8_t* payload, int length)>;

    static constexpr uint8_t startByte = 0xFE;
    // The dongle's clock counts from here (thirty years of 365 days).
    static constexpr int64_t clockOffset = 946080000;
    // Offsets into the body of a data indication.
    static constexpr size_t dataIndicationPayloadAt = 47;
    // The longest payload a data request can carry (its LEN is payload + 28).
    static constexpr int maxPayload = 255 - 28;

    CC2531(const std::string& portName, logCallback log);
    ~CC2531() override;

    // SYS_VERSION; true when any frame answers within a second.
    bool checkVersion();
    // Clock, MAC reset, callbacks, promiscuous mode, receiver on, transmit power; always true.
    bool configure();
    // MAC_START_REQ with the PAN and the channel; the write result.
    bool configureRadio(uint16_t panId, uint8_t channel);
    // Logical channel 26, short address, PAN, extended address (m5 m4 m3 FF FF m2 m1 m0).
    void setAddresses(const uint8_t mac[6], uint16_t shortAddress, uint16_t panId, uint8_t channel);
    // The same with the whole extended address, in frame byte order (least significant first).
    void setAddresses(const std::array<uint8_t, 8>& extended, uint16_t shortAddress, uint16_t panId, uint8_t channel);
    // MAC_DATA_REQ; the write result (false for a payload longer than maxPayload).
    bool sendData(const addrInfo& source, const addrInfo& destination, const uint8_t* payload, int length,
                  bool acknowledge);
    // One read: every whole frame in what has come is handled (data indications go to the
    // callback). True when a frame was read.
    bool poll(const receiveCallback& onData);
    // What one read brought, as poll takes it; true when a frame was completed.
    bool takeInput(const uint8_t* bytes, size_t count, const receiveCallback& onData);
    // Handles one body by its CMD1.
    void handleFrame(const std::vector<uint8_t>& body, const receiveCallback& onData);

    bool writeFrame(const uint8_t* body, int length);
    // One whole frame; false when none came within the idle time-out (whole seconds, -1 for none)
    // or the reader was stopped.
    bool readFrame(std::vector<uint8_t>& body, int timeoutSeconds);
    static uint8_t frameCheck(const uint8_t* bytes, int count);

    // Ends a frame read in progress and every later one (the interface is closing).
    void stop() { stopFlag = true; }
    // Reading may start again (the interface starts its reader).
    void resume() { stopFlag = false; }
    bool isStopped() const { return stopFlag.load(); }

    void setLogCallback(logCallback log);
    // Where errors go (the interface logs them at level 3); none: they are traced.
    void setErrorCallback(logCallback log);
    // Frames dropped for a wrong check byte, data indications dropped for a wrong length.
    uint32_t getBadFrames() const { return badFrames.load(); }
    uint32_t getBadIndications() const { return badIndications.load(); }

private:
    void trace(const std::string& text);
    void error(const std::string& text);
    bool writeBody(std::initializer_list<uint8_t> body);
    // Takes bytes of `pending` into the assembler until a frame is complete.
    bool nextFrame(std::vector<uint8_t>& body);

    std::mutex logMutex;
    logCallback logFn;     // under logMutex
    logCallback errorFn;   // under logMutex
    std::mutex writeMutex;   // one frame per write, never interleaved
    std::mutex readMutex;    // the reading side: pending bytes and the assembler
    std::vector<uint8_t> pending;   // under readMutex
    size_t pendingAt = 0;           // under readMutex
    mtFrameAssembler assembler;     // under readMutex
    std::atomic<bool> stopFlag{false};
    std::atomic<uint32_t> badFrames{0};
    std::atomic<uint32_t> badIndications{0};
};

} // namespace vq
