// A client that opens connection after connection to one server, each closed by the server
// first, soon draws a local port again whose last connection lwIP still keeps in TIME_WAIT
// (two minutes). lwIP answers the new SYN with an acknowledgement of the old connection, the
// client answers that with a reset, and the exchange repeats until the wait ends: the request
// is never answered. Other stacks let such a SYN reopen the pair from TIME_WAIT when its
// sequence number lies beyond the old connection's (RFC 1122, 4.2.2.13); these hooks do the
// same from outside lwIP, before lwIP's input sees the packet; they also bound how many
// connections wait in TIME_WAIT. The initial sequence numbers of lwIP's connections are made here
// too (RFC 6528), so that a new connection on a pair starts beyond the old one, and no peer can
// guess where one starts.
#include "arch/timeWait.h"

#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip.h"
#include "lwip/prot/ip6.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcp.h"

#include <openssl/evp.h>

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>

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

// The address pair as hashed: type, addresses and ports, each in a fixed place.
constexpr size_t pairLength = 2 + 2 * 16 + 4;
void pairBytes(const ip_addr_t& local, uint16_t localPort, const ip_addr_t& remote, uint16_t remotePort, uint8_t* out)
{
    std::memset(out, 0, pairLength);
    out[0] = uint8_t(IP_GET_TYPE(&local));
    auto put = [&](const ip_addr_t& address, uint8_t* at) {
        if (IP_IS_V6_VAL(address))
            std::memcpy(at, ip_2_ip6(&address)->addr, 16);
        else
            std::memcpy(at, &ip_2_ip4(&address)->addr, 4);
    };
    put(local, out + 2);
    put(remote, out + 18);
    out[34] = uint8_t(localPort >> 8);
    out[35] = uint8_t(localPort);
    out[36] = uint8_t(remotePort >> 8);
    out[37] = uint8_t(remotePort);
}

// The secret of the process, drawn once.
const std::array<uint8_t, 32>& isnSecret()
{
    static const std::array<uint8_t, 32> secret = [] {
        std::array<uint8_t, 32> key{};
        size_t got = 0;
        while (got < key.size()) {
            const ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
            if (n > 0) got += size_t(n);
        }
        return key;
    }();
    return secret;
}

// An IPv6 fragment whose reassembled packet (the fixed header, the headers before the fragment
// header, and every byte up to this fragment's end) would be longer than a packet buffer holds
// (65535 bytes): lwIP would gather every fragment and then fail to hold the whole. Such a
// datagram cannot be delivered; its fragments are dropped as they come, and the fragments it
// left in reassembly age out there. Fragments whose headers run past the bytes present are left
// to lwIP, which drops them.
bool reassemblesTooLong(const pbuf* p)
{
    uint8_t fixed[IP6_HLEN];
    if (pbuf_copy_partial(p, fixed, sizeof fixed, 0) != sizeof fixed || (fixed[0] >> 4) != 6) return false;
    const unsigned payloadLength = read16(fixed + 4);
    uint8_t next = fixed[6];
    // The headers lwIP reads before a fragment header: hop-by-hop options, destination options,
    // routing; each is 8 bytes plus 8 for each unit its length byte gives.
    unsigned at = IP6_HLEN;
    while (next == IP6_NEXTH_HOPBYHOP || next == IP6_NEXTH_DESTOPTS || next == IP6_NEXTH_ROUTING) {
        uint8_t head[2];
        if (at + 2 > IP6_HLEN + payloadLength || pbuf_copy_partial(p, head, 2, u16_t(at)) != 2) return false;
        next = head[0];
        at += 8u * (1u + head[1]);
        if (at > 0xffff) return false;
    }
    if (next != IP6_NEXTH_FRAGMENT) return false;
    uint8_t fragment[IP6_FRAG_HLEN];
    if (at + IP6_FRAG_HLEN > IP6_HLEN + payloadLength ||
        pbuf_copy_partial(p, fragment, sizeof fragment, u16_t(at)) != sizeof fragment)
        return false;
    // The fragment's data follows its header and runs to the end of the payload.
    const unsigned offset = read16(fragment + 2) & IP6_FRAG_OFFSET_MASK;
    const unsigned dataLength = IP6_HLEN + payloadLength - (at + IP6_FRAG_HLEN);
    return unsigned(at) + offset + dataLength > 0xffff;
}

// Fragments dropped so far for that reason; the first and then each 1024th is logged.
unsigned long droppedLongFragments = 0;

} // namespace

extern "C" {

unsigned int vq_lwip_tcp_isn(const ip_addr_t* local, unsigned short localPort, const ip_addr_t* remote,
                             unsigned short remotePort)
{
    // F of RFC 6528 3: a hash of the secret and the address pair (fixed lengths), with a digest
    // fetched once, as this runs for every new connection on lwIP's thread.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const auto& secret = isnSecret();
    uint8_t input[sizeof secret + pairLength];
    std::memcpy(input, secret.data(), sizeof secret);
    pairBytes(*local, localPort, *remote, remotePort, input + sizeof secret);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int made = 0;
    uint32_t hash = 0;
    if (sha256 && EVP_Digest(input, sizeof input, digest, &made, sha256, nullptr) && made >= 4) hash = read32(digest);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ticks = (uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u) / 4u;
    return uint32_t(ticks) + hash;
}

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
    if (reassemblesTooLong(p)) {
        IP6_FRAG_STATS_INC(ip6_frag.recv);
        IP6_FRAG_STATS_INC(ip6_frag.proterr);
        IP6_FRAG_STATS_INC(ip6_frag.drop);
        if (droppedLongFragments++ % 1024 == 0)
            vq_lwip_diag("lwIP: IPv6 fragment dropped: its datagram reassembles to more than 65535 bytes "
                         "(%lu such fragments dropped)\n",
                         droppedLongFragments);
        pbuf_free(p);
        return 1;
    }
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
