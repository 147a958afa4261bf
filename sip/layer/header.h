#pragma once
// Base of the text-message layers (sip, http): reassembles whole messages from what the layer
// below delivers and hands each to onMessage. Stream text is kept per connection (source and
// destination address and port); a datagram from a udp layer is one message on its own.
//
// Limits: a reassembly buffer holds at most 512 KB, at most 64 buffers wait at a time (the
// oldest goes first), and a buffer goes when the tcp layer reports its connection closed.
#include "core/protocol.h"

#include <list>
#include <mutex>
#include <string>

namespace vq {

class header : public protocol {
public:
    static constexpr size_t maxBuffer = 512 * 1024;
    static constexpr size_t maxBuffers = 64;
    static constexpr size_t maxHeaderLine = 512;

    explicit header(const std::string& name);

    // Reassembles and calls onMessage for every whole message; always 2 (consumed).
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    // "Disconnected" from a tcp layer drops the text of that connection.
    void onNotification(const std::string& name, protocol* source, void* data) override;
    // One whole message, NUL-terminated in the packet; the base logs it.
    virtual int onMessage(msg& packet);

    // Bytes waiting in all reassembly buffers.
    size_t pendingBytes();

private:
    struct buffer {
        std::string key;
        void* connection = nullptr;
        std::string text;
    };
    // Length of the first whole message of text: 0 while incomplete, -1 when the text can never
    // become a message.
    static long messageLength(const std::string& text);
    // Cuts and delivers every whole message of text; false when the text must be dropped.
    bool deliver(std::string& text, msg& packet);

    std::mutex buffersMutex;
    std::list<buffer> buffers;
};

} // namespace vq
