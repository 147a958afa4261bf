#pragma once
// Text lines exchanged with another process over TCP on the loopback address: a request that
// waits for its one-line reply, and a line server (OnLine) that answers the lines it receives.
// It listens on 127.0.0.1 only.
#include "framework/Lock.h"
#include "framework/TransportStack.h"

#include <atomic>
#include <mutex>
#include <string>

namespace vq {

// Longest text the line buffer holds; what goes beyond is cut.
constexpr size_t IPC_LINE_MAX = 32767;
// Most bytes of received chunks the receive buffer keeps for a subclass to take; a chunk that
// would go beyond is dropped and counted.
constexpr size_t IPC_RECEIVE_QUEUE_MAX = 32768;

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
    // Received chunks the full receive buffer did not take.
    uint32_t GetDroppedChunks() const { return droppedChunks.load(); }

private:
    // True when the receive buffer has room for the bytes (called while a chunk is delivered,
    // which happens one at a time).
    bool ReceiveQueueHasRoom(size_t bytes);

    std::mutex lineMutex;
    std::string lineBuffer;
    std::string replyText;
    // Its flag is 1 while a request waits for its reply.
    Lock requestLock{false};
    // Bytes added to the receive buffer since it was last counted: never less than it holds.
    size_t queuedEstimate = 0;
    std::atomic<uint32_t> droppedChunks{0};
};

} // namespace vq
