#pragma once
// The packet that carries the wire text built from one transaction: a head (start line and
// header lines, each ended by CR LF) and a body, composed into the packet's data block.
#include "framework/TransportData.h"

#include <string>
#include <string_view>

namespace vq {

class XPTransaction;

// Head and body texts hold at most 32767 characters each, the composed packet 20479.
constexpr size_t XP_MESSAGE_TEXT_MAX = 32767;
constexpr size_t XP_PACKET_MAX = BASIC_OBJECT_BLOCK - 1;

class XPMessage : public TransportData {
public:
    XPMessage(TransportStack* stack, XPTransaction* transaction);

    void Clear();
    // Appends the line and CR LF to the head; a line that does not fit whole is left out and
    // false returned.
    bool AppendLine(std::string_view line);
    void SetBody(std::string_view text);
    // Head, CR LF and body into the data block (cut at 20479 bytes).
    void Compose();
    XPTransaction* GetTransaction() const { return transaction; }
    const std::string& GetHead() const { return head; }
    const std::string& GetBody() const { return body; }
    // A copy with the same data, tag, destination, head and body.
    XPMessage* Clone();

private:
    XPTransaction* transaction;
    std::string head;
    std::string body;
};

} // namespace vq
