#pragma once
// Driver of the RYLR896 LoRa module, spoken to with AT commands over a serial port. Commands go
// out without waiting for the module's answers; received payloads come in as "+RCV=" reports,
// which the owning interface's reader thread collects by calling poll in a loop.
#include "core/localLock.h"
#include "link/radioText.h"
#include "link/serialDevice.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vq {

class RYLR896 : public serialDevice {
public:
    using receiveCallback = std::function<void(const uint8_t* payload, int length)>;
    // The frequency the module is always set to, in Hz.
    static constexpr uint32_t bandHz = 915000000;
    // The module counts as ready when nothing was written to it for more than this.
    static constexpr int64_t quietSeconds = 5;

    RYLR896(const std::string& portName, logCallback log);

    // "AT+VER?" answered with "+VER=".
    bool checkVersion();
    // Writes the command with CR LF; the write result.
    bool sendCommand(const std::string& command);
    // AT+RESET, AT+MODE=0, AT+ADDRESS, AT+NETWORKID, AT+BAND, AT+PARAMETER; stops at the first
    // failed write. The band is accepted and not used.
    bool configure(unsigned networkId, unsigned address, unsigned spreadingFactor, unsigned codingRate,
                   unsigned preamble, unsigned bandwidth, unsigned band);
    // "AT+SEND=<address>,<length>,<payload>" with CR LF; the write result.
    bool send(uint16_t destination, const uint8_t* payload, int length);
    // One read; each whole "+RCV=" report goes to the callback. True when a payload was delivered.
    bool poll(const receiveCallback& onPayload);
    // What one read brought (count 0: nothing came), as poll takes it.
    bool takeInput(const char* bytes, int count, const receiveCallback& onPayload);
    // True when nothing was written for more than five seconds.
    bool isReady();
    // The module and the port stay as they are (the interface closes the port); true.
    bool close();

    // The trace target; an interface that goes away clears it.
    void setLogCallback(logCallback log);
    // Reports seen by poll whose count said more bytes than came.
    size_t getClampedReports() const { return clampedReports; }

private:
    void trace(const std::string& text);

    std::mutex logMutex;
    logCallback logFn;   // under logMutex
    localLock lock;
    int64_t lastCommandTime;   // under lock
    radioTextAssembler reports{"+RCV=", 1};   // reader thread only
    size_t clampedReports = 0;
};

} // namespace vq
