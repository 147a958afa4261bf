/* lwIP's input hooks of Velotra Quillmar (lwipopts.h names this file as LWIP_HOOK_FILENAME).
 * They run on lwIP's thread, under the core lock, before lwIP looks at an IPv4 or IPv6 packet. */
#ifndef VQ_LWIP_ARCH_TIMEWAIT_H
#define VQ_LWIP_ARCH_TIMEWAIT_H

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;

/* A SYN that opens a new connection on the address pair of one that lwIP still holds in
 * TIME_WAIT (its owner gone) makes the old one give way, when its sequence number lies beyond
 * what the old connection received; the packet then goes on to the listener. The IPv4 hook
 * always answers 0: the packet is never taken from lwIP. The IPv6 hook also drops (frees, and
 * answers 1 for) a fragment whose datagram would reassemble to more than a packet buffer's
 * 65535 bytes, which lwIP cannot hold; every other packet goes on (0). */
int vq_lwip_ip4_input(struct pbuf* p, struct netif* inp);
int vq_lwip_ip6_input(struct pbuf* p, struct netif* inp);

/* The initial sequence number of a new connection on the address pair (RFC 6528). */
struct ip_addr;
unsigned int vq_lwip_tcp_isn(const struct ip_addr* local, unsigned short localPort, const struct ip_addr* remote,
                             unsigned short remotePort);

/* The route of an IPv4 packet from an address of this machine's stacks: none (lwIP's own
 * choice) when the destination is on the subnet of an interface, or when the source is no
 * interface's address with a gateway; otherwise the interface of the source. */
struct ip4_addr;
struct netif* vq_lwip_ip4_route_src(const struct ip4_addr* src, const struct ip4_addr* dest);

/* The route of an IPv6 packet from an address of this machine's stacks to a destination on
 * that address's own /64 prefix: the interface of the source; none (lwIP's own choice)
 * otherwise. */
struct ip6_addr;
struct netif* vq_lwip_ip6_route(const struct ip6_addr* src, const struct ip6_addr* dest);

/* Seen before lwIP takes a segment of a connection: keeps lwIP's fast recovery going until all
 * data outstanding at its start is acknowledged, and resends the segment each partial
 * acknowledgement points to, and counts a duplicate that reports data beyond the hole even when
 * its window grew (lwip-port/fastRecovery.cpp). Always 0: the segment goes on. */
struct tcp_pcb;
struct tcp_hdr;
int vq_lwip_tcp_inpacket(struct tcp_pcb* pcb, const struct tcp_hdr* header, unsigned short optionLength,
                         unsigned short firstLength, const unsigned char* second, const struct pbuf* p);

#ifdef __cplusplus
}
#endif

#endif /* VQ_LWIP_ARCH_TIMEWAIT_H */
