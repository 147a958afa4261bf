#include "sip/stack/XPMessage.h"

#include <algorithm>

namespace vq {

XPMessage::XPMessage(TransportStack* stack, XPTransaction* t) : TransportData(stack, nullptr, 0, nullptr), transaction(t)
{
}

void XPMessage::Clear()
{
    head.clear();
    body.clear();
    SetData(nullptr, 0);
}

bool XPMessage::AppendLine(std::string_view line)
{
    if (head.size() + line.size() + 2 > XP_MESSAGE_TEXT_MAX)
        return false;
    head.append(line).append("\r\n");
    return true;
}

void XPMessage::SetBody(std::string_view text) { body.assign(text.substr(0, XP_MESSAGE_TEXT_MAX)); }

void XPMessage::Compose()
{
    std::string packet;
    packet.reserve(head.size() + 2 + body.size());
    packet.append(head).append("\r\n").append(body);
    const size_t n = std::min(packet.size(), XP_PACKET_MAX);
    SetData(packet.data(), uint32_t(n));
}

XPMessage* XPMessage::Clone()
{
    auto* copy = new XPMessage(GetStack(), transaction);
    copy->SetData(GetDataBytes(), GetDataLength());
    copy->SetTag(GetTag().c_str());
    copy->SetAddress(GetAddress());
    copy->SetPort(GetPort());
    copy->SetTransport(GetTransport());
    copy->head = head;
    copy->body = body;
    return copy;
}

} // namespace vq
