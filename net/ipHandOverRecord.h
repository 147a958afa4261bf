#pragma once
// The record in which the ip layer's lwIP interfaces hand an IP packet to the ethernet layer
// before lwIP has resolved the next hop's hardware address. It rides beside a packet
// (msg::setHandOver), never inside its bytes, so nothing a peer or a script sends can pass for
// one; the ethernet layer lets lwIP resolve the address and emit the frame.
//
// lwIP's headers come after the system's socket headers in every file that includes this one.
#include "lwip/ip4_addr.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"

#include <memory>

namespace vq {

struct ipHandOverRecord {
    struct netif* netif = nullptr;
    ip4_addr_t nextHop4{};   // IPv4 next hop, zero in an IPv6 record
    ip6_addr_t nextHop6{};   // IPv6 next hop (with its zone), zero in an IPv4 record
    bool ipv6 = false;
    // What lwIP's address resolution and the link made of it (ERR_OK: sent or queued for the
    // address); set by the layer that takes the record.
    err_t result = ERR_OK;

    // Takes one reference on the buffer for the record.
    ipHandOverRecord(struct netif* interface, struct pbuf* buffer) : netif(interface), packetBuffer(buffer)
    {
        if (packetBuffer) pbuf_ref(packetBuffer);
    }
    ~ipHandOverRecord() { release(); }
    ipHandOverRecord(const ipHandOverRecord&) = delete;
    ipHandOverRecord& operator=(const ipHandOverRecord&) = delete;

    struct pbuf* buffer() const { return packetBuffer; }
    // Gives the record's reference back to lwIP; later calls do nothing.
    void release()
    {
        if (packetBuffer) pbuf_free(packetBuffer);
        packetBuffer = nullptr;
    }

private:
    struct pbuf* packetBuffer = nullptr;
};

} // namespace vq
