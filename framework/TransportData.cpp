#include "framework/TransportData.h"

#include "framework/TransportStack.h"

namespace vq {

TransportData::TransportData(TransportStack* stack, const void* data, uint32_t length, BasicObject* list)
    : BasicObject(data, length, list, 0, "", true), owner(stack)
{
    if (stack) {
        stack->AddLive(1);
        destinationAddress = stack->GetRemoteAddress();
        destinationPort = stack->GetRemotePort();
        transportMask = TRANSPORT_ANY;
        Log(stack, "New TransportData [Id %X] %d", GetId(), stack->GetDataCount());
        timeStamp = stack->GetClock();
    }
}

TransportData::~TransportData()
{
    if (owner) {
        Log(owner, "Removing TransportData [Id %X]", GetId());
        owner->AddLive(-1);
    }
}

void TransportData::SetStack(TransportStack* stack)
{
    if (stack == owner)
        return;
    if (owner)
        owner->AddLive(-1);
    owner = stack;
    if (owner)
        owner->AddLive(1);
}

bool TransportData::MarkSent()
{
    sent = true;
    --repeatCount;
    return repeatCount < 1;
}

TransportData* TransportData::Clone()
{
    const uint8_t* bytes = GetDataBytes();
    TransportData* copy = owner ? owner->NewData(bytes, GetDataLength(), nullptr)
                                : new TransportData(nullptr, bytes, GetDataLength(), nullptr);
    copy->SetKey(GetKey());
    copy->SetTag(GetTag().c_str());
    copy->destinationPort = destinationPort;
    copy->destinationAddress = destinationAddress;
    copy->transportMask = transportMask;
    return copy;
}

} // namespace vq
