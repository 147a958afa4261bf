// Datagrams of any content to the mDNS port go the whole way a received one goes: lwIP's IPv4
// and UDP input on an interface the responder announces a host and a service on (once its
// probing is over), the mdns layer's receiver, lwIP's question and answer parsing, and the
// answers (times to live capped for legacy queriers by the layer) to an interface that drops
// them. The first byte chooses the source port (even: 5353, odd: a legacy querier's) and the
// destination (bit 1: the host's own address, else 224.0.0.251); the rest is the DNS message.
#include <arpa/inet.h>   // the system's socket headers before lwIP's

#include "applayers/mdns.h"
#include "net/tcpLwipAccess.h"

#include "lwip/apps/mdns.h"
#include "lwip/igmp.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct netif device;
std::atomic<bool> named{false};

err_t drop4(struct netif*, struct pbuf*, const ip4_addr_t*) { return ERR_OK; }
err_t drop6(struct netif*, struct pbuf*, const ip6_addr_t*) { return ERR_OK; }

err_t deviceInit(struct netif* n)
{
    n->name[0] = 'f';
    n->name[1] = 'z';
    n->output = drop4;
    n->output_ip6 = drop6;
    n->mtu = 1500;
    n->hwaddr_len = 6;
    const uint8_t mac[6] = {2, 0, 0, 0, 2, 0x10};
    std::memcpy(n->hwaddr, mac, 6);
    n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
    return ERR_OK;
}

void txt(struct mdns_service* service, void*) { mdns_resp_add_service_txtitem(service, "path=/", 6); }

bool start()
{
    tcpip_init(nullptr, nullptr);
    {
        vq::lwipCore core;
        ip4_addr_t address, mask, gateway;
        IP4_ADDR(&address, 192, 0, 2, 10);
        IP4_ADDR(&mask, 255, 255, 255, 0);
        IP4_ADDR(&gateway, 192, 0, 2, 1);
        netif_add(&device, &address, &mask, &gateway, nullptr, deviceInit, ip4_input);
        netif_create_ip6_linklocal_address(&device, 1);
        vq::mdns::startResponder();
        mdns_resp_register_name_result_cb([](struct netif*, u8_t result) { named = result == MDNS_PROBING_SUCCESSFUL; });
        mdns_resp_add_netif(&device, "fuzzdevice", 3600);
        mdns_resp_add_service(&device, "fuzzweb", "_http", DNSSD_PROTO_TCP, 80, 3600, txt, nullptr);
    }
    // Questions are answered once probing is over (about a second).
    for (int i = 0; i < 200 && !named; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return named;
}

uint16_t checksum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = start();
    if (!ready)
        __builtin_trap();
    if (size < 1 || size > 1400)
        return 0;
    const size_t payload = size - 1;
    std::vector<uint8_t> d(28 + payload);
    d[0] = 0x45;
    d[2] = uint8_t(d.size() >> 8);
    d[3] = uint8_t(d.size());
    d[8] = 255;
    d[9] = 17;
    const uint8_t source[4] = {192, 0, 2, 1}, own[4] = {192, 0, 2, 10}, group[4] = {224, 0, 0, 251};
    std::memcpy(&d[12], source, 4);
    std::memcpy(&d[16], (data[0] & 2) ? own : group, 4);
    const uint16_t ip = checksum(d.data(), 20);
    d[10] = uint8_t(ip >> 8);
    d[11] = uint8_t(ip);
    const uint16_t from = (data[0] & 1) ? 40000 : 5353;
    d[20] = uint8_t(from >> 8);
    d[21] = uint8_t(from);
    d[22] = 5353 >> 8;
    d[23] = 5353 & 0xff;
    d[24] = uint8_t((8 + payload) >> 8);
    d[25] = uint8_t(8 + payload);   // checksum 0: none (RFC 768)
    if (payload)
        std::memcpy(&d[28], data + 1, payload);
    vq::lwipCore core;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(d.size()), PBUF_RAM);
    if (!p)
        return 0;
    pbuf_take(p, d.data(), u16_t(d.size()));
    ip4_input(p, &device);   // frees the buffer
    return 0;
}
