#pragma once
// Driver of the SIM7080G LTE-M / NB-IoT modem, spoken to with AT commands over a serial port.
// It keeps the modem registered and its data context up by reacting to the modem's reports
// (registration, APN, system information, context addresses), sends UDP datagrams through the
// modem's own sockets (one connection per destination) and hands received datagrams to the
// owning interface. Everything the modem says is read by poll, which the interface's reader
// thread calls in a loop; the layers above call the rest from their own threads.
#include "core/localLock.h"
#include "link/radioText.h"
#include "link/serialDevice.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class SIM7080g : public serialDevice {
public:
    // 0 not registered, 1 registered.
    using Status = int;
    using statusCallback = std::function<void(Status status, void* context)>;
    using receiveCallback = std::function<void(const uint8_t* data, int length)>;
    // Signal and registration are asked again after this many seconds.
    static constexpr int64_t queryIntervalSeconds = 5;

    SIM7080g(const std::string& portName, logCallback log);

    // Writes the command with CR LF; the write result.
    bool sendCommand(const std::string& command);
    // "AT+CGMR" answered with a text that holds "SIM7080".
    bool checkModel();
    // "AT+CNMP=38" (LTE only), then "AT+CMNB=2" for NB-IoT or "AT+CMNB=1" for CAT-M.
    bool setNetworkMode(bool nbIot);
    // No status callback any more, not registered, no periodic queries. Once it returns, no
    // status callback is running on another thread.
    void resetState();
    void setStatusCallback(statusCallback callback, void* context);
    // Switches the periodic signal and registration queries on or off.
    void setActive(bool flag);
    bool isActive();
    // The data context's addresses from the last "CNACT:" report.
    std::vector<std::string> getAddresses();
    // With a port other than 0 a UDP server socket is opened on it after each "CNACT:" report.
    void setLocalPort(uint16_t port);
    uint16_t getLocalPort();
    // Sends one datagram through the modem connection of the destination, opening it first
    // when there is none. False (nothing sent) for a host that is neither an address nor a host
    // name, or a port that is not a decimal port number, and when a write fails.
    bool sendTo(const std::string& host, const std::string& port, const uint8_t* data, int length);
    // Closes the server socket and every connection and deactivates the data context; the
    // connections are forgotten, so the next datagram to a destination opens a new one.
    void close();
    // One read and the reactions to what it completed; always false (data go to the callback).
    bool poll(const receiveCallback& onData);
    // What one read brought (count 0: nothing came) and the reactions to it, as poll takes it.
    void takeInput(const char* bytes, int count, const receiveCallback& onData);

    Status getStatus();
    std::string getApn();
    std::string getSystemMode();
    void setLogCallback(logCallback log);

    // What may go into the quoted host and the port of "AT+CAOPEN": an IPv4 or IPv6 literal or
    // a host name; a decimal port from 1 to 65535.
    static bool isSafeHost(const std::string& host);
    static bool isSafePort(const std::string& port);

private:
    void react(const std::vector<std::string>& lines);
    void notifyStatus(Status value);
    void trace(const std::string& text);

    std::mutex logMutex;
    logCallback logFn;   // under logMutex
    // Everything below is used under the lock; it is re-entrant, so the reactions of poll send
    // their commands while holding it.
    localLock lock;
    int64_t nextQueryTime = 0;
    Status status = 0;
    statusCallback statusFn;
    void* context = nullptr;
    std::string apn;
    std::string systemMode;
    std::vector<std::string> addresses;
    std::map<std::string, int> connections;
    int nextIdentifier = 1;
    bool active = false;
    uint16_t localPort = 0;
    radioTextAssembler reports{"+CARECV:", 0};   // reader thread only
};

} // namespace vq
