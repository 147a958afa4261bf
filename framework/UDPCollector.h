#pragma once
// UDP sockets opened in advance, one per port, each by a stack of its own that copies the
// settings of a template stack. A TransportStack with this collector set takes its UDP socket
// from here instead of opening one. Meant for the owner's thread; nothing is locked.
#include "framework/BasicObject.h"

namespace vq {

class TransportStack;

class UDPCollector : public BasicObject {
public:
    UDPCollector(TransportStack* templateStack, int debugLevel);
    // Closes and deletes what CloseAll has not.
    ~UDPCollector() override;

    // The collector stack of that UDP port, or null.
    TransportStack* FindStack(int port);
    // Its UDP socket, or -1.
    int GetSocket(int port);
    // The socket now belongs to the stack that took it.
    void ReleaseSocket(int port);
    // Opens a socket for the port; false when the port has one already or it cannot be opened.
    bool Open(int port);
    // Closes and deletes the collector stack with that stack's UDP port; false when none.
    bool Close(TransportStack* stack);
    // Closes and deletes every collector stack; false when there was none.
    bool CloseAll();

private:
    TransportStack* templateStack;
    TransportStack* stacks = nullptr;  // newest collector stack
};

} // namespace vq
