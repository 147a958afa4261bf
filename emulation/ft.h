#pragma once
// The file transfer layer (type "ft"): moves a file through a stack as plain traffic. "Start_TX"
// sends the file "Filename_TX" down in packets of at most 1000 bytes, one every 20 ms, each with
// the L3 and L4 destination "L3_Dst" and "L4_Dst"; "Start_RX" appends the payload of every
// packet that reaches the layer to "Filename_RX". No header, sequence number or end mark is
// added: the stream is the file's bytes.
#include "core/eventTimer.h"
#include "core/protocol.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace vq {

class ft : public protocol {
public:
    static constexpr size_t chunk = 1000;
    static constexpr uint32_t periodMs = 20;

    ft();
    ~ft() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    // Takes packets tagged "ft", and what the transport below hands up as it is (untagged, or
    // tagged with the transport's own type or "pass"); other layers' packets are not for it.
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    // Ends the sender's tick: nothing is sent down once the layer is closed.
    bool close() override;

    eventTimer& getTimer() { return *timer; }
    bool isSending();
    bool isReceiving();
    // One tick of the sender: the next piece of the file, or the end of the transfer.
    void tick();

private:
    std::unique_ptr<eventTimer> timer;
    std::mutex streamMutex;                // guards the two streams and the texts
    std::string sendName, receiveName;     // as set
    std::string sendPath, receivePath;     // resolved
    std::string l3Destination, l4Destination;
    FILE* sendFile = nullptr;
    FILE* receiveFile = nullptr;
};

} // namespace vq
