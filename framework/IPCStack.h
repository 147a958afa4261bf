#pragma once
// Text lines exchanged with another process over TCP on the loopback address: a request that
// waits for its one-line reply, and a line server (OnLine) that answers the lines it receives.
// It listens on 127.0.0.1 only.
#include "framework/Lock.h"
#include "framework/TransportStack.h"

#include <mutex>
#include <string>

namespace vq {

// Longest text the line buffer holds; what goes beyond is cut.
constexpr size_t IPC_LINE_MAX = 32767;

class IPCStack : public TransportStack {
public:
    IPCStack(int localPort, int remotePort, int debugLevel);
    ~IPCStack() override;

    // Sends the text to 127.0.0.1 at the remote port over TCP. True.
    bool SendLine(const std::string& text);
    // Sends the text and waits (checking every 100 ms) for the reply line; false when a request
    // is waiting already or no reply came within the time-out. The reply comes without CR and LF.
    bool Request(const std::string& text, std::string& reply, int timeoutMs);
    void OnReceive() override;
    // A received line (with its line end) when no request waits; a reply that is not empty
    // (at most 1023 characters) is sent back to the sender.
    virtual void OnLine(const std::string& line, std::string& reply);

private:
    std::mutex lineMutex;
    std::string lineBuffer;
    std::string replyText;
    // Its flag is 1 while a request waits for its reply.
    Lock requestLock{false};
};

} // namespace vq
