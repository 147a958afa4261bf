#include "framework/UDPCollector.h"

#include "framework/TransportStack.h"
#include "framework/util/registry.h"

#include <cstdio>

namespace vq {

UDPCollector::UDPCollector(TransportStack* stack, int debugLevel)
    : BasicObject(nullptr, 0, nullptr, debugLevel, "Collector", false), templateStack(stack)
{
}

UDPCollector::~UDPCollector()
{
    CloseAll();
}

TransportStack* UDPCollector::FindStack(int port)
{
    for (BasicObject* o = stacks ? stacks->GetFirst() : nullptr; o; o = o->GetNext()) {
        auto* stack = static_cast<TransportStack*>(o);
        if (stack->GetLocalPort() == port)
            return stack;
    }
    return nullptr;
}

int UDPCollector::GetSocket(int port)
{
    TransportStack* stack = FindStack(port);
    return stack ? stack->GetUdpSocket() : -1;
}

void UDPCollector::ReleaseSocket(int port)
{
    if (TransportStack* stack = FindStack(port))
        stack->SetUdpSocket(-1);
}

bool UDPCollector::Open(int port)
{
    if (!templateStack || FindStack(port))
        return false;
    char name[32];
    std::snprintf(name, sizeof name, "Collector%X", getPerformanceCount());
    auto* stack = new TransportStack(name, port, templateStack->GetEffectiveLocalAddress().c_str(), port,
                                     templateStack->GetDebugLevel(), templateStack->GetInterfaceIndex(),
                                     templateStack->GetConfiguredLocalAddress().c_str());
    stack->SetBindAny(templateStack->GetBindAnyUdp());
    stack->SetIPv6(templateStack->IsIPv6());
    stack->SetLogFile(templateStack->GetLogFile());
    if (!stack->OpenSockets()) {
        delete stack;
        return false;
    }
    stack->InsertAfter(stacks);
    stacks = stack;
    return true;
}

bool UDPCollector::Close(TransportStack* stack)
{
    TransportStack* own = stack ? FindStack(stack->GetLocalPort()) : nullptr;
    if (!own)
        return false;
    own->CloseSockets();
    BasicObject* rest = own->Unlink();
    if (own == stacks)
        stacks = static_cast<TransportStack*>(rest);
    delete own;
    return true;
}

bool UDPCollector::CloseAll()
{
    if (!stacks)
        return false;
    for (BasicObject* o = stacks->GetFirst(); o;) {
        BasicObject* following = o->GetNext();
        static_cast<TransportStack*>(o)->CloseSockets();
        o->Unlink();
        delete o;
        o = following;
    }
    stacks = nullptr;
    return true;
}

} // namespace vq
