// A client that opens connection after connection to one server, each closed by the server
// first, soon draws a local port again whose last connection lwIP still keeps in TIME_WAIT
// (two minutes). lwIP answers the new SYN with an acknowledgement of the old connection, the
// client answers that with a reset, and the exchange repeats until the wait ends: the request
// is never answered. Other stacks let such a SYN reopen the pair from TIME_WAIT when its
// sequence number lies beyond the old connection's (RFC 1122, 4.2.2.13); these hooks do the
// same from outside lwIP, before lwIP's input sees the packet; they also bound how many
// connections wait in TIME_WAIT.
#include "arch/timeWait.h"

#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcp.h"

#include <cstdint>
#include <cstring>

namespace {

uint16_t read16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

uint32_t read32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool sameAddress(const ip_addr_t& a, const ip_addr_t& b)
{
    if (IP_GET_TYPE(&a) != IP_GET_TYPE(&b)) return false;
    if (IP_IS_V6_VAL(a)) return ip6_addr_cmp_zoneless(ip_2_ip6(&a), ip_2_ip6(&b));
    return ip4_addr_cmp(ip_2_ip4(&a), ip_2_ip4(&b));
}

// Connections in TIME_WAIT that no layer owns, kept at most. lwIP keeps them two minutes on one
// list that it walks for every segment that matches no open connection (each SYN among them), so a
// server answering thousands of short connections a second would spend its time walking. Beyond
// the bound the oldest give way, as a system stack drops TIME_WAIT entries beyond its own bound;
// a SYN that reuses an address pair whose entry went opens a new connection as usual.
constexpr int keptTimeWait = 256;

// tcp: the first 20 bytes of the TCP header.
void reopen(const ip_addr_t& source, const ip_addr_t& destination, const uint8_t* tcp)
{
    if ((tcp[13] & (TCP_SYN | TCP_ACK | TCP_RST | TCP_FIN)) != TCP_SYN) return;
    const uint16_t sourcePort = read16(tcp), destinationPort = read16(tcp + 2);
    const uint32_t sequence = read32(tcp + 4);
    bool matched = false;
    int kept = 0;
    // Newest first: lwIP puts a connection entering TIME_WAIT at the head of the list.
    for (tcp_pcb* pcb = tcp_tw_pcbs; pcb;) {
        tcp_pcb* const next = pcb->next;
        // A connection a layer still owns is left to lwIP.
        const bool owned = pcb->callback_arg != nullptr;
        if (!matched && pcb->remote_port == sourcePort && pcb->local_port == destinationPort &&
            sameAddress(pcb->remote_ip, source) && sameAddress(pcb->local_ip, destination)) {
            matched = true;
            // An old duplicate SYN is left to lwIP too.
            if (!owned && TCP_SEQ_GT(sequence, pcb->rcv_nxt)) {
                tcp_abort(pcb);
                pcb = next;
                continue;
            }
        }
        if (!owned && ++kept > keptTimeWait) tcp_abort(pcb);
        pcb = next;
    }
}

} // namespace

extern "C" {

int vq_lwip_ip4_input(struct pbuf* p, struct netif*)
{
    if (!tcp_tw_pcbs) return 0;
    uint8_t head[60 + 20];
    const uint16_t got = pbuf_copy_partial(p, head, sizeof head, 0);
    if (got < 40 || (head[0] >> 4) != 4 || head[9] != IP_PROTO_TCP) return 0;
    const unsigned headerLength = unsigned(head[0] & 0x0f) * 4;
    // Only a whole datagram: a fragment after the first holds no TCP header.
    if (headerLength < 20 || got < headerLength + 20 || (read16(head + 6) & 0x3fff) != 0) return 0;
    ip_addr_t source, destination;
    IP_ADDR4(&source, head[12], head[13], head[14], head[15]);
    IP_ADDR4(&destination, head[16], head[17], head[18], head[19]);
    reopen(source, destination, head + headerLength);
    return 0;
}

int vq_lwip_ip6_input(struct pbuf* p, struct netif*)
{
    if (!tcp_tw_pcbs) return 0;
    uint8_t head[40 + 20];
    // A TCP header right behind the fixed header; one behind extension headers is left alone.
    if (pbuf_copy_partial(p, head, sizeof head, 0) != sizeof head || (head[0] >> 4) != 6 || head[6] != IP_PROTO_TCP)
        return 0;
    ip_addr_t source, destination;
    ip_addr_set_zero_ip6(&source);
    ip_addr_set_zero_ip6(&destination);
    std::memcpy(ip_2_ip6(&source)->addr, head + 8, 16);
    std::memcpy(ip_2_ip6(&destination)->addr, head + 24, 16);
    reopen(source, destination, head + 40);
    return 0;
}

} // extern "C"
