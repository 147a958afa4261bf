// Source-based choice of the interface for IPv4 traffic that leaves the machine's subnets.
//
// lwIP routes a packet to the first interface whose subnet holds the destination, and anything
// else to its default interface, which is the interface that was added last. With several
// stacks in one agent (a cell stack beside an Ethernet one) that sends the traffic of one
// stack through another's gateway. A host's routing table keeps the connected subnets first
// and then the route of the stack the traffic belongs to: an address's own interface, whose
// gateway is its default route. Where several stacks share a subnet, each one's traffic leaves
// through its own interface.
#include "arch/timeWait.h"

#include "lwip/ip4_addr.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"

extern "C" struct netif* vq_lwip_ip4_route_src(const ip4_addr_t* src, const ip4_addr_t* dest) {
    if (!src || !dest || ip4_addr_isany(src)) return nullptr;
    if (ip4_addr_ismulticast(dest)) return nullptr;
    struct netif* own = nullptr;
    bool connected = false;
    struct netif* n;
    NETIF_FOREACH(n) {
        if (!netif_is_up(n) || !netif_is_link_up(n) || ip4_addr_isany_val(*netif_ip4_addr(n))) continue;
        if (ip4_addr_netcmp(dest, netif_ip4_addr(n), netif_ip4_netmask(n))) connected = true;
        if (!own && ip4_addr_cmp(src, netif_ip4_addr(n))) own = n;
    }
    if (!own) return nullptr;
    // Several stacks on one subnet: the source address's own interface reaches it, not the first
    // one lwIP would find there.
    if (ip4_addr_netcmp(dest, netif_ip4_addr(own), netif_ip4_netmask(own))) return own;
    // Another connected subnet comes first: lwIP's own search finds it.
    if (connected) return nullptr;
    return ip4_addr_isany_val(*netif_ip4_gw(own)) ? nullptr : own;
}

// IPv6: where several stacks share an on-link prefix, a packet from one stack's address leaves
// through that stack's interface; everything else is left to lwIP's own choice (scoped
// addresses, other prefixes, its routers).
extern "C" struct netif* vq_lwip_ip6_route(const ip6_addr_t* src, const ip6_addr_t* dest) {
    if (!src || !dest || ip6_addr_isany(src) || ip6_addr_ismulticast(dest)) return nullptr;
    struct netif* n;
    NETIF_FOREACH(n) {
        if (!netif_is_up(n) || !netif_is_link_up(n)) continue;
        for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
            if (!ip6_addr_isvalid(netif_ip6_addr_state(n, i))) continue;
            const ip6_addr_t* own = netif_ip6_addr(n, i);
            if (ip6_addr_cmp_zoneless(src, own)) return ip6_addr_netcmp_zoneless(dest, own) ? n : nullptr;
        }
    }
    return nullptr;
}
