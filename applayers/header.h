#pragma once
// Base of the text-message layers (sip, http): reassembles whole messages from what the layer
// below delivers and hands each to onMessage. Stream text is kept per connection (source and
// destination address and port); a datagram from a udp layer is one message on its own.
//
// A message is a start line, header lines, an empty line and a body. The body length comes
// from "Content-Length" (or "l"), from chunked transfer coding, or is 0 for a GET or HEAD request; text
// without any of these waits (a datagram's body is the rest of the datagram).
//
// Limits: a reassembly buffer grows with the data up to maxBuffer (an append beyond it empties
// the buffer), text without length information goes once it passes maxUnframed, at most
// maxBuffers buffers wait at a time (the oldest goes first), and a buffer goes when the tcp
// layer below reports its connection closed. A length that is no number, negative, above
// maxBuffer, or a chunk size that does not fit 32 bits drops the connection's text.
#include "core/protocol.h"

#include <list>
#include <mutex>
#include <string>

namespace vq {

class header : public protocol {
public:
    static constexpr size_t maxBuffer = 1048576;
    static constexpr size_t maxUnframed = 524288;
    static constexpr size_t maxBuffers = 64;
    static constexpr size_t maxHeaderLine = 512;

    explicit header(const std::string& name);
    ~header() override;

    // Reassembles and calls onMessage for every whole message; always 2 (consumed).
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    // Follows the connections of the tcp layer below (their text goes when they close).
    bool init() override;
    // "Disconnected" from a tcp layer drops the text of that connection.
    void onNotification(const std::string& name, protocol* source, void* data) override;
    // One whole message, NUL-terminated in the packet, with its body position and length set;
    // the base logs it.
    virtual int onMessage(msg& packet);
    // The text of a stream connection had to be dropped (packet: the data that arrived last):
    // status 413 when a length or the buffer would pass maxBuffer, 414 when the start line
    // passes maxHeaderLine, 400 for anything else. True when the layer answered it and closes the
    // connection: what else comes on it is dropped. The base answers nothing (false).
    virtual bool onRefused(msg& packet, int status);

    // Bytes waiting in all reassembly buffers.
    size_t pendingBytes();

    // Where the first whole message of the text ends: length > 0 with the length of its
    // header block (through the empty line); 0 while incomplete; -1 when the text can never
    // become a message. The text starts with the start line. A datagram's message without
    // length information runs to the end of the text.
    struct framing {
        long length = 0;
        long headerLength = 0;
        bool unframed = false;   // incomplete, and no length information so far
        int status = 0;          // with length -1: why, as onRefused has it
    };
    static framing frame(const std::string& text, bool datagram);

private:
    // Cuts and delivers every whole message of text; false when the text must be dropped.
    bool deliver(std::string& text, msg& packet, bool datagram, int& status);
    void unfollow();

    std::mutex buffersMutex;   // leaf lock: nothing is called while it is held
    struct buffer {
        std::string key;
        void* connection = nullptr;
        std::string text;
        bool refused = false;   // answered and closing: its data is dropped
    };
    std::list<buffer> buffers;
    protocol* followedTcp = nullptr;
    int followedTcpNumber = 0;
};

} // namespace vq
