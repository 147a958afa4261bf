// The UDP layer's lwIP endpoints: binding on the addresses that the ip layer below announces,
// receiving through lwIP's callbacks and sending from the endpoint of the source port.
//
// Locking: lwIP's core lock first, then the ip layer's lwIP lock (the ip layer's order). The
// endpoint list changes only under the core lock, so an endpoint found under it stays valid
// until the lock is released; endpointMutex lets readers outside lwIP list the ports.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/udp.h"

#include "core/util/textConversion.h"
#include "link/lowLevelIf.h"
#include "net/ip.h"

#include "lwip/igmp.h"
#include "lwip/ip_addr.h"
#include "lwip/mld6.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace vq {

namespace {

// lwIP's core lock for one scope; nothing is taken while lwIP has not been started.
class coreLock {
public:
    coreLock() : held(sys_mutex_valid(&lock_tcpip_core))
    {
        if (held) LOCK_TCPIP_CORE();
    }
    ~coreLock()
    {
        if (held) UNLOCK_TCPIP_CORE();
    }
    coreLock(const coreLock&) = delete;
    coreLock& operator=(const coreLock&) = delete;
    bool ok() const { return held; }

private:
    bool held;
};

std::string addressText(const ip_addr_t* address)
{
    char text[IPADDR_STRLEN_MAX] = "";
    if (address) ipaddr_ntoa_r(address, text, sizeof text);
    return text;
}

// The layers of the radio links, whose frames never carry the 2 bytes that a single-segment
// 6LoWPAN buffer ends with otherwise.
bool isRadioPhy(const std::string& name)
{
    static const char* const names[] = {"CC2531+IEEE802-15-4", "NRF52840+BLE", "RYLR896+LoRa", "Virtual-IEEE802-15-4",
                                        "Virtual-BLE"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

} // namespace

ip* udp::findIp()
{
    return dynamic_cast<ip*>(findLower("ip"));
}

void udp::fillFromIp(msg& packet, ip* ipLayer)
{
    if (!ipLayer) return;
    if (packet.getL3Destination().empty()) packet.setL3Destination(ipLayer->getDestAddress());
    if (nameNow().find('/') == std::string::npos) return;
    if (packet.getL3Source().empty()) packet.setL3Source(ipLayer->getName());
    if (packet.getL4Source().empty()) packet.setL4Source(portText());
}

void udp::subscribeToIp()
{
    if (ip* ipLayer = findIp()) {
        subscribedIp = ipLayer;
        subscribedIpNumber = ipLayer->getInstanceId();
        ipLayer->subscribeNewAddress(this);
    }
}

void udp::onNotification(const std::string& name, protocol*, void*)
{
    if (name == "NewAddress") bindEndpoints();
}

void udp::bindEndpoints()
{
    ip* ipLayer = findIp();
    std::string own = ipLayer ? ipLayer->getName() : std::string();
    bool ipv6 = ipLayer && ipLayer->isIPv6();

    coreLock core;
    if (!core.ok()) return;
    std::optional<localLockGuard> hold;
    if (ipLayer) hold.emplace(ipLayer->getLwipLock());
    // Every announcement binds the range afresh: the endpoints of the previous address go first,
    // so neither the list nor lwIP's endpoints grow with each announcement.
    removeEndpoints();

    ip_addr_t address;
    ip_addr_set_zero(&address);
    if (ipv6) {
        if (!ip6addr_aton(own.c_str(), ip_2_ip6(&address))) ip_addr_set_zero_ip6(&address);
        // lwIP gives a received link-local destination its interface's zone: so must the
        // endpoint's address, or nothing matches it.
        else if (struct netif* nif = ipLayer->getNetif(0)) ip6_addr_assign_zone(ip_2_ip6(&address), IP6_UNICAST, nif);
        IP_SET_TYPE_VAL(address, IPADDR_TYPE_V6);
    } else {
        if (!ip4addr_aton(own.c_str(), ip_2_ip4(&address))) ip_addr_set_zero_ip4(&address);
        IP_SET_TYPE_VAL(address, IPADDR_TYPE_V4);
    }
    for (int32_t i = 0; i < portRange; ++i) {
        uint16_t port = portAt(i);
        if (port == 5353 || port == 161) continue;
        struct udp_pcb* endpoint = udp_new();
        if (!endpoint) continue;
        ip_set_option(endpoint, SOF_REUSEADDR);
        if (udp_bind(endpoint, &address, port) != ERR_OK) {
            log(3, "%s: failed to bind %s:%d", "udp::onNotification", own.c_str(), port);
            udp_remove(endpoint);
            continue;
        }
        udp_recv(endpoint, &udp::lwipReceiveCallback, this);
        std::lock_guard g(endpointMutex);
        endpoints.push_back(endpoint);
    }
    std::vector<std::string> wanted;
    {
        std::lock_guard g(endpointMutex);
        wanted = groups;
    }
    if (ipLayer)
        for (const std::string& group : wanted) bindGroup(group, ipLayer);
}

namespace {

bool groupAddress(const std::string& text, bool ipv6, ip_addr_t& address)
{
    if (ipv6) {
        if (!ip6addr_aton(text.c_str(), ip_2_ip6(&address)) || !ip6_addr_ismulticast(ip_2_ip6(&address))) return false;
        IP_SET_TYPE_VAL(address, IPADDR_TYPE_V6);
        return true;
    }
    if (!ip4addr_aton(text.c_str(), ip_2_ip4(&address)) || !ip4_addr_ismulticast(ip_2_ip4(&address))) return false;
    IP_SET_TYPE_VAL(address, IPADDR_TYPE_V4);
    return true;
}

} // namespace

bool udp::joinGroup(const std::string& group)
{
    ip* ipLayer = findIp();
    ip_addr_t address;
    if (!ipLayer || !groupAddress(group, ipLayer->isIPv6(), address)) return false;
    {
        std::lock_guard g(endpointMutex);
        if (std::find(groups.begin(), groups.end(), group) != groups.end()) return true;
        groups.push_back(group);
    }
    coreLock core;
    if (!core.ok()) return true;   // bound once lwIP runs and the address is announced
    localLockGuard hold(ipLayer->getLwipLock());
    bool bound = false;
    {
        std::lock_guard g(endpointMutex);
        bound = !endpoints.empty();
    }
    if (bound) bindGroup(group, ipLayer);
    return true;
}

void udp::bindGroup(const std::string& group, ip* ipLayer)
{
    struct netif* nif = ipLayer->getNetif(0);
    ip_addr_t address;
    if (!nif || !groupAddress(group, ipLayer->isIPv6(), address)) return;
    // The interface joins once (a repeated join would only count up lwIP's use of the group);
    // the membership goes with the interface.
    if (IP_IS_V6_VAL(address)) {
        ip6_addr_assign_zone(ip_2_ip6(&address), IP6_MULTICAST, nif);
        if (!mld6_lookfor_group(nif, ip_2_ip6(&address)) && mld6_joingroup_netif(nif, ip_2_ip6(&address)) != ERR_OK) {
            log(3, "%s: cannot join %s", "udp::joinGroup", group.c_str());
            return;
        }
        ipLayer->addJoinedGroup(reinterpret_cast<const uint8_t*>(ip_2_ip6(&address)->addr));
    } else if (!igmp_lookfor_group(nif, ip_2_ip4(&address)) && igmp_joingroup_netif(nif, ip_2_ip4(&address)) != ERR_OK) {
        log(3, "%s: cannot join %s", "udp::joinGroup", group.c_str());
        return;
    }
    for (int32_t i = 0; i < portRange; ++i) {
        const uint16_t port = portAt(i);
        if (port == 5353 || port == 161) continue;
        struct udp_pcb* endpoint = udp_new();
        if (!endpoint) continue;
        ip_set_option(endpoint, SOF_REUSEADDR);
        // Only this stack's interface: another stack of the agent in the same group has its own.
        udp_bind_netif(endpoint, nif);
        if (udp_bind(endpoint, &address, port) != ERR_OK) {
            log(3, "%s: failed to bind %s:%d", "udp::joinGroup", group.c_str(), port);
            udp_remove(endpoint);
            continue;
        }
        udp_recv(endpoint, &udp::lwipReceiveCallback, this);
        std::lock_guard g(endpointMutex);
        endpoints.push_back(endpoint);
    }
}

void udp::removeEndpoints()
{
    coreLock core;
    std::lock_guard g(endpointMutex);
    if (endpoints.empty()) return;
    if (!core.ok()) return;   // endpoints exist only while lwIP runs
    for (struct udp_pcb* endpoint : endpoints) {
        udp_disconnect(endpoint);
        udp_remove(endpoint);
    }
    endpoints.clear();
}

std::vector<uint16_t> udp::endpointPorts()
{
    std::lock_guard g(endpointMutex);
    std::vector<uint16_t> ports;
    for (auto* e : endpoints) ports.push_back(e->local_port);
    return ports;
}

std::string udp::endpointKey(const struct udp_pcb* endpoint, bool plus)
{
    std::string key = addressText(&endpoint->local_ip) + "/" + std::to_string(endpoint->local_port) + "-" +
                      addressText(&endpoint->remote_ip) + "/" + std::to_string(endpoint->remote_port);
    if (plus)
        for (char& c : key)
            if (c == '/') c = '+';
    return key;
}

int udp::sendLwip(std::unique_ptr<msg> packet, ip* ipLayer)
{
    int length = packet->getEnd();
    if (!ipLayer || length < 0 || length > 0xffff) return 0;
    coreLock core;
    if (!core.ok()) return 0;
    // Room for the headers in front when the datagram leaves room for them; the largest
    // datagrams get their headers in a buffer of their own (lwIP chains one in front).
    const pbuf_layer layer = length + PBUF_LINK_HLEN + PBUF_IP_HLEN + PBUF_TRANSPORT_HLEN <= 0xffff ? PBUF_TRANSPORT
                                                                                                : PBUF_RAW;
    struct pbuf* buffer = pbuf_alloc(layer, u16_t(length), PBUF_RAM);
    if (!buffer) return 0;
    struct udp_pcb* endpoint = nullptr;
    {
        std::lock_guard g(endpointMutex);
        // The endpoint of the source port; a port that the layer did not bind sends nothing
        // (never an endpoint outside the list).
        int sourcePort = toInt(packet->getL4Source().c_str());
        if (sourcePort == 0 && !endpoints.empty()) endpoint = endpoints.front();
        for (struct udp_pcb* e : endpoints)
            if (!endpoint && sourcePort > 0 && e->local_port == sourcePort) endpoint = e;
    }
    if (!endpoint) {
        pbuf_free(buffer);
        return 0;
    }
    if (length > 0) pbuf_take(buffer, packet->getData(0), u16_t(length));
    uint8_t portBytes[2] = {};
    stringToAddress(packet->getL4Destination(), portBytes);
    uint16_t port = uint16_t(portBytes[0] << 8 | portBytes[1]);

    // The datagram's own length: lwIP puts its headers in front of it in the same buffer.
    const int sentLength = buffer->tot_len;
    bool sent = false;
    ip_addr_t destination;
    bool converted = false;
    struct netif* first = nullptr;
    {
        localLockGuard hold(ipLayer->getLwipLock());
        const std::string& text = packet->getL3Destination();
        size_t colon = text.find(':'), dot = text.find('.');
        bool ipv6 = colon != std::string::npos && (dot == std::string::npos || colon < dot);
        converted = ipv6 ? ip6addr_aton(text.c_str(), ip_2_ip6(&destination)) != 0
                         : ip4addr_aton(text.c_str(), ip_2_ip4(&destination)) != 0;
        IP_SET_TYPE_VAL(destination, ipv6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
        first = ipLayer->getNetifAt(0);
    }
    // The send itself runs under lwIP's core lock alone, which keeps the interface in lwIP's
    // list meanwhile (it is removed only under that lock): frames that the ip layer receives in
    // the meantime need not wait for the frame to leave.
    // lwIP answers a datagram that waits for its next hop's address as sent, also when the
    // request for that address could not leave (an interface without a device): the link's
    // reason, told on this thread, makes it a datagram that was not sent.
    const bool toldBefore = sendFailureNoted();
    if (converted && first)
        sent = udp_sendto_if(endpoint, buffer, &destination, port, first) == ERR_OK && (toldBefore || !sendFailureNoted());
    // The endpoint's key only for a line that is written: it is read under the core lock, which
    // this thread still holds.
    const bool heard = sent && linesHeard();
    const std::string key = heard ? endpointKey(endpoint, true) : std::string();
    pbuf_free(buffer);
    if (!sent) {
        // A datagram that did not leave is not reported as sent.
        log(7, "%s: datagram to %s not sent", "udp::sendDown", packet->getL3Destination().c_str());
        return 0;
    }
    countDown(*packet);
    event("%s %d\n", "sent", sentLength);
    if (heard) peerEvent(key, "%s %d\n", "sent", sentLength);
    return 1;
}

void udp::lwipReceiveCallback(void* arg, struct udp_pcb* endpoint, struct pbuf* buffer, const struct ip_addr* address,
                              uint16_t port)
{
    if (!buffer) return;
    auto* self = static_cast<udp*>(arg);
    // Only what entered lwIP through a layer of this stack is ours. The same walk down the stack
    // finds the ip layer.
    void* owner = buffer->vq_owner;
    bool below = !owner;
    ip* ipLayer = nullptr;
    for (protocol* p = self->getLower(); p && !(below && ipLayer); p = p->getLower()) {
        below = below || dynamic_cast<void*>(p) == owner;
        if (!ipLayer) ipLayer = dynamic_cast<ip*>(p);
    }
    if (!below) {
        pbuf_free(buffer);
        return;
    }

    int length = buffer->tot_len;
    auto packet = std::make_unique<msg>();
    // The datagram goes straight into the packet (at most 65535 bytes: within its buffer).
    packet->setData(nullptr, length);
    if (length > 0) pbuf_copy_partial(buffer, packet->getData(0), u16_t(length), 0);
    if (ipLayer && ipLayer->findLoWPAN() && !buffer->next && length >= 2) {
        auto* phy = dynamic_cast<lowLevelIf*>(self->findLower("phy"));
        if (phy && !isRadioPhy(phy->getPhyName())) {
            // Cut off, and zero as a packet of the shorter length would read.
            length -= 2;
            std::memset(packet->getData(length), 0, 2);
            packet->setLength(length);
        }
    }
    packet->setFreeAfterSend(false);

    packet->setL3Source(addressText(address));
    // A datagram to a group the layer joined says so: the layers above answer such ones apart.
    if (endpoint && ip_addr_ismulticast(&endpoint->local_ip))
        packet->setL3Destination(addressText(&endpoint->local_ip));
    else
        packet->setL3Destination(ipLayer ? ipLayer->getName() : std::string());
    packet->setL4Source(std::to_string(port));
    packet->setL4Destination(endpoint && endpoint->local_port ? std::to_string(endpoint->local_port)
                                                              : self->portText());
    std::string key = packet->getL3Source() + "+" + packet->getL4Source();
    self->setPeerKey(key);
    packet->setAccessId(key);
    self->countUp(*packet);
    // The endpoint's key is read before the datagram climbs: a layer above may rebind or close
    // the layer meanwhile, which removes the endpoint. It is made only while its lines would be
    // written (not under "No_Events", nor while nobody would take them); a controller that comes
    // during the climb sees the datagram's lines without the endpoint's.
    const bool keyed = self->linesHeard();
    const std::string peer = keyed && endpoint ? endpointKey(endpoint, true) : std::string();
    self->in(std::move(packet), false);

    // The whole datagram: a reassembled one is a chain of buffers, one for each fragment.
    const int wholeLength = buffer->tot_len;
    self->event("%s %d\n", "recv", wholeLength);
    if (keyed) self->peerEvent(peer, "%s %d\n", "recv", wholeLength);
    // The hex text only when its lines are written. A line holds as many whole bytes as its
    // bound leaves room for ("data", a blank, two digits a byte, the line end); the "recv" line
    // tells the whole length.
    if (self->linesHeard()) {
        auto bytesFitting = [&](const std::string* who) {
            const size_t room = self->eventTextRoom(who);
            return std::min(size_t(wholeLength), room > 6 ? (room - 6) / 2 : 0);
        };
        const size_t ownBytes = bytesFitting(nullptr);
        const size_t peerBytes = keyed ? bytesFitting(&peer) : 0;
        const size_t bytes = std::max(ownBytes, peerBytes);
        std::string hex;
        if (!buffer->next) {
            hex = bytesToHexText(static_cast<const uint8_t*>(buffer->payload), bytes);
        } else {
            std::vector<uint8_t> whole(bytes);
            pbuf_copy_partial(buffer, whole.data(), u16_t(bytes), 0);
            hex = bytesToHexText(whole.data(), whole.size());
        }
        // Only the line with less room (when the datagram is cut at all) takes a shorter copy.
        std::string shorter;
        if (ownBytes != peerBytes && keyed) shorter = hex.substr(0, 2 * std::min(ownBytes, peerBytes));
        self->event("%s %s\n", "data", (ownBytes == bytes ? hex : shorter).c_str());
        if (keyed) self->peerEvent(peer, "%s %s\n", "data", (peerBytes == bytes ? hex : shorter).c_str());
    }
    pbuf_free(buffer);
}

} // namespace vq
