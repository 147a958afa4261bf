#pragma once
// One packet of a socket stack: the payload in the object's data block plus where and how the
// stack sends it (destination, transport, send delay, interval after it, repeat count). Protocol
// stacks derive their packet classes from it and create them through TransportStack::NewData.
#include "framework/BasicObject.h"

#include <cstdint>
#include <string>

namespace vq {

class TransportStack;

// Transport mask bits of packets and stacks.
enum : int32_t { TRANSPORT_ANY = -1, TRANSPORT_UDP = 1, TRANSPORT_TCP = 2, TRANSPORT_TLS = 4 };

class TransportData : public BasicObject {
public:
    // A copy of the data, linked after list. With a stack the packet counts itself in the stack's
    // live packets and takes the stack's remote address and port as its destination; without one
    // its destination is empty.
    TransportData(TransportStack* stack, const void* data, uint32_t length, BasicObject* list);
    ~TransportData() override;

    void SetAddress(const std::string& address) { destinationAddress = address.substr(0, 1023); }
    const std::string& GetAddress() const { return destinationAddress; }
    void SetPort(int32_t port) { destinationPort = port; }
    int32_t GetPort() const { return destinationPort; }
    // -1: the stack chooses; otherwise a mask of TRANSPORT_UDP, TRANSPORT_TCP, TRANSPORT_TLS.
    void SetTransport(int32_t transport) { transportMask = transport; }
    int32_t GetTransport() const { return transportMask; }
    // Milliseconds to wait before the first sending.
    void SetSendDelay(int32_t ms) { sendDelay = ms; }
    int32_t GetSendDelay() const { return sendDelay; }
    // Milliseconds the next packet of the buffer waits after this one's last sending.
    void SetInterval(int32_t ms) { interval = ms; }
    int32_t GetInterval() const { return interval; }
    void SetRepeatCount(int32_t count) { repeatCount = count; }
    int32_t GetRepeatCount() const { return repeatCount; }
    // Moves the packet to another stack's count of live packets.
    void SetStack(TransportStack* stack);
    TransportStack* GetStack() const { return owner; }
    bool WasSent() const { return sent; }
    // The owning stack's clock (ms) when the packet was made.
    uint32_t GetTimeStamp() const { return timeStamp; }

    // Sets the sent flag and counts one sending; true when no sending remains.
    bool MarkSent();
    // A new packet of the owning stack's packet class (NewData) with the same data, key, tag,
    // destination and transport; delay, interval, repeat count and the sent flag start fresh.
    TransportData* Clone();

private:
    uint32_t timeStamp = 0;
    int32_t transportMask = TRANSPORT_ANY;
    bool sent = false;
    std::string destinationAddress;
    int32_t destinationPort = 0;
    TransportStack* owner = nullptr;
    int32_t sendDelay = 0;
    int32_t interval = 0;
    int32_t repeatCount = 1;
};

} // namespace vq
