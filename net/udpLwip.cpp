// The UDP layer's lwIP endpoints.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/udp.h"

#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"

namespace vq {

ip* udp::findIp()
{
    return nullptr;
}

void udp::fillFromIp(msg&) {}

void udp::subscribeToIp() {}

void udp::onNotification(const std::string&, protocol*, void*) {}

void udp::bindEndpoints() {}

void udp::removeEndpoints() {}

std::vector<uint16_t> udp::endpointPorts()
{
    std::lock_guard g(endpointMutex);
    std::vector<uint16_t> ports;
    for (auto* e : endpoints) ports.push_back(e->local_port);
    return ports;
}

std::string udp::endpointKey(const struct udp_pcb* endpoint, bool plus)
{
    char local[IPADDR_STRLEN_MAX] = "", remote[IPADDR_STRLEN_MAX] = "";
    ipaddr_ntoa_r(&endpoint->local_ip, local, sizeof local);
    ipaddr_ntoa_r(&endpoint->remote_ip, remote, sizeof remote);
    std::string key = std::string(local) + "/" + std::to_string(endpoint->local_port) + "-" + remote + "/" +
                      std::to_string(endpoint->remote_port);
    if (plus)
        for (char& c : key)
            if (c == '/') c = '+';
    return key;
}

int udp::sendLwip(std::unique_ptr<msg>)
{
    return 0;
}

void udp::lwipReceiveCallback(void*, struct udp_pcb*, struct pbuf* buffer, const struct ip_addr*, uint16_t)
{
    pbuf_free(buffer);
}

} // namespace vq
