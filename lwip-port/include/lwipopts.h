/* lwIP options of Velotra Quillmar.
 *
 * lwIP runs with an operating system (NO_SYS 0): one "tcpip_thread" runs the timers and the
 * input processing, and other threads call into the core under the core lock
 * (LOCK_TCPIP_CORE/UNLOCK_TCPIP_CORE). Applications use the raw callback APIs; lwIP's
 * sequential and socket APIs are off, so none of lwIP's socket names meet the system's.
 *
 * Each emulated host address is one lwIP network interface, and every ip layer of the process
 * adds its own, so the stack serves many interfaces at once (lwIP numbers them with 8 bits:
 * at most 254 can exist at the same time).
 */
#ifndef VQ_LWIPOPTS_H
#define VQ_LWIPOPTS_H

#include <stdlib.h>

/* ---- operating system ---- */
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TIMERS 1
#define LWIP_TCPIP_CORE_LOCKING 1
/* Frames from the receive threads are queued to tcpip_thread (tcpip_input), never
 * processed on the caller's thread. */
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define TCPIP_THREAD_NAME "tcpip_thread"
#define TCPIP_THREAD_STACKSIZE 0 /* the platform's default */
#define TCPIP_THREAD_PRIO 0      /* priorities are not changed */
/* Frames waiting for tcpip_thread; beyond this tcpip_input refuses them (ERR_MEM). */
#define TCPIP_MBOX_SIZE 4096
#define LWIP_ASSERT_CORE_LOCKED() vq_lwip_assert_core_locked()

#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_NETIF_API 0
/* lwIP's htons/ntohs/htonl/ntohl macros would replace the C library's. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

/* ---- memory ----
 * The heap and every pool come from the C library's allocator: no fixed pool limits, and
 * the address sanitizer sees every buffer. Allocations are zeroed so that the member added
 * to the packet buffer (below) starts as null in every buffer lwIP makes. Blocks up to a
 * frame's size are kept for reuse after they are freed (sys_arch.cpp): a receive thread
 * makes the buffers and messages of every frame it hands over, and lwIP's thread frees them,
 * which the C library serves from its shared arenas each time. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#ifdef __cplusplus
extern "C" {
#endif
void* vq_lwip_calloc(size_t count, size_t size);
void vq_lwip_free(void* block);
#ifdef __cplusplus
}
#endif
#define mem_clib_malloc(size) vq_lwip_calloc(1, (size))
#define mem_clib_calloc(count, size) vq_lwip_calloc((count), (size))
#define mem_clib_free(block) vq_lwip_free(block)

/* One member beyond lwIP's own: the layer that handed the buffer to lwIP
 * (null in buffers that lwIP or another layer made). */
#define LWIP_PBUF_CUSTOM_DATA void* vq_owner;

/* ---- network interfaces ---- */
#define LWIP_SINGLE_NETIF 0
#define LWIP_HAVE_LOOPIF 0
/* Traffic to an interface's own address (and to 127/8 and ::1) is looped back inside lwIP:
 * an mqtt layer's client reaches the broker of its own stack. */
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 1
#define LWIP_NETIF_REMOVE_CALLBACK 1
#define LWIP_NETIF_HOSTNAME 1
/* One slot for the mDNS responder. */
#define LWIP_NUM_NETIF_CLIENT_DATA 1
/* Ethernet interfaces have 6-byte addresses, 6LoWPAN interfaces their 8-byte extended address
 * (lwIP's 6LoWPAN output takes only 2- or 8-byte neighbour addresses). */
#define NETIF_MAX_HWADDR_LEN 8U

/* ---- link layer ---- */
#define LWIP_ETHERNET 1
#define LWIP_ARP 1
#define ARP_TABLE_SIZE 10
#define ARP_QUEUEING 1
#define ETHARP_SUPPORT_STATIC_ENTRIES 1

/* ---- IPv4 ---- */
#define LWIP_IPV4 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
/* Fragments waiting for reassembly, all datagrams together (IPv4 and IPv6 count apart): room
 * for two of the largest datagrams at once. 65,535 bytes come in 45 fragments over Ethernet,
 * and IPv6 over a link of the minimum MTU (1280) needs 54. */
#define IP_REASS_MAX_PBUFS 128
#define LWIP_ICMP 1
#define LWIP_RAW 1 /* raw ICMP/ICMPv6 endpoints see the echo replies before lwIP drops them */
#define LWIP_DHCP 1
#define LWIP_AUTOIP 1
#define LWIP_DHCP_AUTOIP_COOP 0
#define LWIP_IGMP 1

/* ---- IPv6 ---- */
#define LWIP_IPV6 1
#define LWIP_IPV6_NUM_ADDRESSES 3 /* link-local or static address, plus room for more */
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
/* Pointers are 8 bytes here: the reassembly helper does not fit into the fragment header. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_ND6_QUEUEING 1
#define LWIP_IPV6_DHCP6 0

/* ---- transport ---- */
#define LWIP_UDP 1
#define LWIP_UDPLITE 0
#define LWIP_TCP 1
/* The tcp and udp layers ask for address reuse, so a listener can come back on a port that a
   closed connection still holds in TIME_WAIT. */
#define SO_REUSE 1
#define TCP_MSS 1460
/* Window scaling (RFC 7323) with a receive window beyond 64 KB; the send buffer stays within
   16 bits, as the raw and altcp APIs report its room in 16 bits. */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 2
#define TCP_WND (128 * TCP_MSS)
#define TCP_SND_BUF (44 * TCP_MSS)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
/* Out-of-order segments are kept and reported to the sender in SACK blocks (RFC 2018). */
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
/* The TCP timers tick every 50 ms (retransmission time-outs in steps of 100 ms, at least
   300 ms; delayed acknowledgements within 50 ms) instead of lwIP's 250 ms, so a time-out waits
   about as long as with a system stack, not a second or more. */
#define TCP_TMR_INTERVAL 50
/* One extension slot per connection: the fast-recovery state (lwip-port/fastRecovery.cpp). */
#define LWIP_TCP_PCB_NUM_EXT_ARGS 1
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
    vq_lwip_tcp_inpacket((pcb), (hdr), (optlen), (opt1len), (opt2), (p))
#define LWIP_DNS 1
/* A new SYN may reopen an address pair from TIME_WAIT (lwip-port/timeWait.cpp). */
#define LWIP_HOOK_FILENAME "arch/timeWait.h"
#define LWIP_HOOK_IP4_INPUT(p, inp) vq_lwip_ip4_input((p), (inp))
#define LWIP_HOOK_IP6_INPUT(p, inp) vq_lwip_ip6_input((p), (inp))
/* Initial sequence numbers as RFC 6528 makes them: a 4-microsecond clock plus a keyed hash of
   the address pair, so that no two connections of one tick start alike and no peer can guess
   one (lwip-port/timeWait.cpp). */
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
    vq_lwip_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))
/* Traffic from an address of one stack to an address off every stack's subnet leaves through
   that stack's interface (to its gateway), not through whichever interface came last
   (lwip-port/sourceRoute.cpp). */
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) vq_lwip_ip4_route_src((src), (dest))
/* The same for IPv6 on a prefix that several stacks share (lwip-port/sourceRoute.cpp). */
#define LWIP_HOOK_IP6_ROUTE(src, dest) vq_lwip_ip6_route((src), (dest))

/* Checksums are made and checked in software on every interface, eight bytes at a time
   (lwip-port/checksum.cpp). */
#define LWIP_CHKSUM vq_lwip_chksum
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1
#define CHECKSUM_CHECK_ICMP6 1

/* ---- statistics (the SNMP agent's MIB-2 counters) ---- */
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0
#define MIB2_STATS 1
#define MIB2_COPY_SYSUPTIME_TO(ptrToVal) vq_lwip_uptime(ptrToVal)

/* ---- applications ---- */
#define LWIP_SNMP 1
#define SNMP_USE_NETCONN 0
#define SNMP_USE_RAW 1
#define LWIP_SNMP_V3 0
/* Communities of up to 64 bytes (the snmp layer refuses longer ones). */
#define SNMP_MAX_COMMUNITY_STR_LEN 64
#define LWIP_MDNS_RESPONDER 1
/* Services the responder publishes per interface. */
#define MDNS_MAX_SERVICES 10

/* ---- MQTT client ----
 * The client opens its connections through the TLS-adapter entry, which the mqtt layer supplies
 * (iot/mqttTransport.cpp): it binds them to the stack's address and port, or carries them
 * through the layer graph. */
#define LWIP_ALTCP 1
#define LWIP_ALTCP_TLS 1
#define MQTT_REQ_MAX_IN_FLIGHT 48
#define MQTT_VAR_HEADER_BUFFER_LEN 128
#define MQTT_OUTPUT_RINGBUF_SIZE 256
#define MQTT_REQ_TIMEOUT 30
#define MQTT_CYCLIC_TIMER_INTERVAL 5
#define MQTT_CONNECT_TIMOUT 100

#endif /* VQ_LWIPOPTS_H */
