// Datagrams of any content to the SNMP agent's port go the whole way a received one goes: the
// snmp layer's check in front of the agent, then lwIP's decoder, the MIB-2 handlers and the
// encoding of the answer (which finds no route and goes nowhere). Communities: "public" to
// read, "private" to write.
#include <arpa/inet.h>   // the system's socket headers before lwIP's

#include "applayers/snmp.h"
#include "net/tcpLwipAccess.h"

#include "lwip/apps/snmp.h"
#include "lwip/pbuf.h"
#include "lwip/prot/iana.h"
#include "lwip/udp.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xffff)
        return 0;
    vq::lwipCore core;
    static bool started = [] {
        vq::snmp::startAgent();
        snmp_set_community("public");
        snmp_set_community_write("private");
        return true;
    }();
    (void)started;
    struct udp_pcb* agent = udp_pcbs;
    while (agent && agent->local_port != LWIP_IANA_PORT_SNMP)
        agent = agent->next;
    if (!agent || !agent->recv)
        __builtin_trap();
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(size), PBUF_RAM);
    if (!p)
        return 0;
    pbuf_take(p, data, u16_t(size));
    ip_addr_t source;
    ipaddr_aton("192.0.2.1", &source);
    agent->recv(agent->recv_arg, agent, p, &source, 40000);   // the receiver frees the buffer
    return 0;
}
