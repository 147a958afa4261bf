// Data segments per second into one established connection: through the own TCP engine
// (tcpEngineProcess with its IPv4 checks, the state machine and the acknowledgement it builds),
// beside lwIP's input (ip4_input and tcp_input, with the application taking the data) on the
// same segments: the same payload sizes, sequence numbers advancing, checksums made afresh for
// each segment in both runs.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/tcpEngine.h"

#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

const uint8_t peer[4] = {192, 0, 2, 1};
const uint8_t host[4] = {192, 0, 2, 10};

uint16_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// An IPv4/TCP packet from the peer's port 40000 to the host's port 8080 (no link header).
class segmentMaker {
public:
    explicit segmentMaker(size_t payload) : packet(40 + payload, 0)
    {
        uint8_t* ip = packet.data();
        ip[0] = 0x45;
        put16(ip + 2, uint16_t(packet.size()));
        ip[8] = 64;
        ip[9] = 6;
        std::memcpy(ip + 12, peer, 4);
        std::memcpy(ip + 16, host, 4);
        put16(ip + 10, uint16_t(~sum16(ip, 20)));
        uint8_t* tcp = ip + 20;
        put16(tcp, 40000);
        put16(tcp + 2, 8080);
        tcp[12] = 0x50;
        put16(tcp + 14, 65535);
        for (size_t i = 0; i < payload; ++i) tcp[20 + i] = uint8_t('a' + i % 26);
    }
    // The segment with its numbers and control bits, its checksum made (40 + payload bytes).
    const std::vector<uint8_t>& make(uint32_t sequence, uint32_t acknowledgement, uint8_t control, size_t payload)
    {
        uint8_t* ip = packet.data();
        put16(ip + 2, uint16_t(40 + payload));
        ip[10] = ip[11] = 0;
        put16(ip + 10, uint16_t(~sum16(ip, 20)));
        uint8_t* tcp = ip + 20;
        put32(tcp + 4, sequence);
        put32(tcp + 8, acknowledgement);
        tcp[13] = control;
        tcp[16] = tcp[17] = 0;
        uint8_t pseudoHeader[12] = {};
        std::memcpy(pseudoHeader, peer, 4);
        std::memcpy(pseudoHeader + 4, host, 4);
        pseudoHeader[9] = 6;
        put16(pseudoHeader + 10, uint16_t(20 + payload));
        put16(tcp + 16, uint16_t(~sum16(tcp, 20 + payload, sum16(pseudoHeader, 12))));
        return packet;
    }

private:
    std::vector<uint8_t> packet;
};

// ---- the own engine ---------------------------------------------------------------------------

void feedEngine(const std::vector<uint8_t>& packet, size_t length)
{
    std::memset(vq::tcpEngine.buffer, 0, 14);
    std::memcpy(vq::tcpEngine.buffer + 14, packet.data(), length);
    vq::tcpEngine.length = uint16_t(14 + length);
    vq::tcpEngine.current = nullptr;
    vq::tcpEngineProcess(vq::kindInput);
}

void BM_ownEngineSegments(benchmark::State& state)
{
    const size_t payload = size_t(state.range(0));
    std::lock_guard hold(vq::tcpEngineLock());
    vq::tcpEngineAppFn savedApp;
    vq::tcpEngineLogFn savedLog;
    vq::tcpEngineGetCallbacks(savedApp, savedLog);
    vq::tcpEngineSetCallbacks(nullptr, nullptr);
    vq::tcpEngineInit();
    vq::tcpEngineSetIss(5000);
    std::memcpy(vq::tcpEngine.hostAddress, host, 4);
    vq::tcpEngineListen(htons(8080));
    segmentMaker maker(payload);
    feedEngine(maker.make(1000, 0, 0x02, 0), 40);
    feedEngine(maker.make(1001, 5001, 0x10, 0), 40);
    if (vq::tcpEngine.connections[0].state != vq::engineEstablished) state.SkipWithError("no connection");
    uint32_t sequence = 1001;
    for (auto _ : state) {
        feedEngine(maker.make(sequence, 5001, 0x18, payload), 40 + payload);
        if (vq::tcpEngine.length == 0) {
            state.SkipWithError("the engine did not acknowledge");
            break;
        }
        sequence += uint32_t(payload);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(payload));
    vq::tcpEngineInit();
    vq::tcpEngine.issFixed = false;
    vq::tcpEngineSetCallbacks(savedApp, savedLog);
}

// ---- lwIP ---------------------------------------------------------------------------------------

struct lwipSide {
    struct netif nif {};
    uint32_t hostIss = 0;
    bool accepted = false;
};
lwipSide* side = nullptr;

err_t discardOutput(struct netif*, struct pbuf* p, const ip4_addr_t*)
{
    // The SYN+ACK names lwIP's initial sequence number.
    if (side && p && p->len >= 40) {
        const uint8_t* ip = static_cast<const uint8_t*>(p->payload);
        const uint8_t* tcp = ip + (ip[0] & 0x0f) * 4;
        if ((tcp[13] & 0x12) == 0x12) side->hostIss = get32(tcp + 4);
    }
    return ERR_OK;
}

err_t netifSetUp(struct netif* n)
{
    n->output = &discardOutput;
    n->mtu = 4000;
    n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

err_t taken(void*, struct tcp_pcb* pcb, struct pbuf* p, err_t)
{
    if (!p) return ERR_OK;
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

err_t acceptConnection(void*, struct tcp_pcb* pcb, err_t)
{
    tcp_recv(pcb, &taken);
    side->accepted = true;
    return ERR_OK;
}

void feedLwip(const std::vector<uint8_t>& packet, size_t length)
{
    struct pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(length), PBUF_POOL);
    if (!p) return;
    pbuf_take(p, packet.data(), uint16_t(length));
    ip4_input(p, &side->nif);
}

void BM_lwipTcpInputSegments(benchmark::State& state)
{
    const size_t payload = size_t(state.range(0));
    static std::once_flag started;
    std::call_once(started, [] { tcpip_init(nullptr, nullptr); });
    lwipSide here;
    side = &here;
    LOCK_TCPIP_CORE();
    ip4_addr_t address, mask, gateway;
    std::memcpy(&address.addr, host, 4);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    ip4_addr_set_zero(&gateway);
    netif_add(&here.nif, &address, &mask, &gateway, nullptr, &netifSetUp, &ip4_input);
    struct tcp_pcb* listener = tcp_new();
    tcp_bind(listener, IP_ADDR_ANY, 8080);
    listener = tcp_listen(listener);
    tcp_accept(listener, &acceptConnection);
    segmentMaker maker(payload);
    feedLwip(maker.make(1000, 0, 0x02, 0), 40);
    feedLwip(maker.make(1001, here.hostIss + 1, 0x10, 0), 40);
    UNLOCK_TCPIP_CORE();
    if (!here.accepted) {
        state.SkipWithError("lwIP did not accept the connection");
    } else {
        uint32_t sequence = 1001;
        for (auto _ : state) {
            LOCK_TCPIP_CORE();
            feedLwip(maker.make(sequence, here.hostIss + 1, 0x18, payload), 40 + payload);
            UNLOCK_TCPIP_CORE();
            sequence += uint32_t(payload);
        }
        state.SetItemsProcessed(state.iterations());
        state.SetBytesProcessed(state.iterations() * int64_t(payload));
    }
    LOCK_TCPIP_CORE();
    tcp_close(listener);
    netif_remove(&here.nif);
    UNLOCK_TCPIP_CORE();
    side = nullptr;
}

} // namespace

BENCHMARK(BM_ownEngineSegments)->Arg(64)->Arg(1400);
BENCHMARK(BM_lwipTcpInputSegments)->Arg(64)->Arg(1400);
