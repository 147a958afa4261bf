#pragma once
// The record in which the ip layer's lwIP interfaces hand an IP packet to the ethernet layer
// before lwIP has resolved the next hop's hardware address. It rides beside a packet
// (msg::setHandOver), never inside its bytes, so nothing a peer or a script sends can pass for
// one; the ethernet layer lets lwIP resolve the address and emit the frame, under lwIP's core
// lock: at once when the thread that brings the record down holds it, else on lwIP's thread.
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

    // Takes one reference on the buffer for the record. A layer between may keep the record
    // beyond lwIP's call (a delay queue), so a chain holding bytes that lwIP lets their owner
    // reuse once the call returns is copied instead, as lwIP's own ARP queue does.
    ipHandOverRecord(struct netif* interface, struct pbuf* buffer) : netif(interface)
    {
        if (!buffer) return;
        for (struct pbuf* part = buffer; part; part = part->next) {
            if (PBUF_NEEDS_COPY(part)) {
                packetBuffer = pbuf_clone(PBUF_LINK, PBUF_RAM, buffer);
                return;
            }
        }
        pbuf_ref(buffer);
        packetBuffer = buffer;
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
