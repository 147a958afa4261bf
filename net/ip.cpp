// The ip layer: addresses, demultiplexing and the lwIP interfaces of one emulated host.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/ip.h"

#include "net/ethernet.h"
#include "net/ipHandOverRecord.h"
#include "net/loWPAN.h"
#include "net/router.h"

#include "core/util/addressText.h"
#include "core/util/platform.h"
#include "core/util/process.h"
#include "link/ble.h"
#include "link/lora.h"
#include "link/lowLevelIf.h"

#include "lwip/autoip.h"
#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/igmp.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/ip_addr.h"
#include "lwip/mem.h"
#include "lwip/nd6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/dhcp.h"
#include "lwip/raw.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "netif/ethernet.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <vector>

namespace vq {

struct ip::lwipInterface {
    struct netif nif {};
};

namespace {

// ---- process-wide state -----------------------------------------------------------------

std::mutex startMutex;            // held while lwIP's thread is being started
int32_t startCount = 0;           // ip layers whose start-up has begun; under startMutex
sys_sem_t startSemaphore;         // signalled by the start-up that runs on lwIP's thread
bool startOnLwipThread = false;   // under startMutex

std::atomic<ip::echoReplyFn> echoHandler{nullptr};
struct raw_pcb* echoEndpoint4 = nullptr;   // made once, on lwIP's thread or under the core lock
struct raw_pcb* echoEndpoint6 = nullptr;

// The interfaces that ip layers made, with their layers: lwIP's list may also hold interfaces
// of others, whose state pointer is none of ours. lwIP's thread runs until the process is gone
// and its timers look here, also while the process exits: these tables are never destroyed.
std::mutex& ownNetifLock = *new std::mutex;
std::map<struct netif*, ip*>& ownNetifs = *new std::map<struct netif*, ip*>;

std::mutex& pingOwnerLock = *new std::mutex;
std::map<uint16_t, protocol*>& pingOwners = *new std::map<uint16_t, protocol*>;

bool lwipRunning()
{
    return sys_mutex_valid(&lock_tcpip_core);
}

// lwIP's core lock for one scope; nothing is taken while lwIP has not been started (then no
// interface exists and no lwIP call is made).
class coreGuard {
public:
    coreGuard() : held(lwipRunning())
    {
        if (held) LOCK_TCPIP_CORE();
    }
    ~coreGuard()
    {
        if (held) UNLOCK_TCPIP_CORE();
    }
    coreGuard(const coreGuard&) = delete;
    coreGuard& operator=(const coreGuard&) = delete;

private:
    bool held;
};

uint32_t readBig32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void writeBig32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// True when a frame (Ethernet framed, or a bare IP packet) holds the whole header of what it
// says it carries, so lwIP never reads past its end: ARP 28 bytes, IPv4 its header length
// (at least 20), IPv6 40 bytes, behind the 14-byte Ethernet header when there is one.
// Frames of other types are not taken.
bool holdsHeaders(const uint8_t* frame, size_t length, bool ethernetFramed)
{
    size_t at = 0;
    uint16_t type;
    if (ethernetFramed) {
        if (length < 14) return false;
        type = uint16_t(frame[12] << 8 | frame[13]);
        at = 14;
    } else {
        if (length < 1) return false;
        int version = frame[0] >> 4;
        type = version == 4 ? 0x0800 : version == 6 ? 0x86dd : 0;
    }
    size_t rest = length - at;
    switch (type) {
    case 0x0806:
        return rest >= 28;
    case 0x0800:
        return rest >= 20 && (frame[at] >> 4) == 4 && size_t(frame[at] & 0x0f) * 4 >= 20 &&
               size_t(frame[at] & 0x0f) * 4 <= rest;
    case 0x86dd:
        return rest >= 40 && (frame[at] >> 4) == 6;
    default:
        return false;
    }
}

// A UDP datagram to the DHCP client port (IPv4 header first): an answer of a DHCP server to a
// client that has no address yet.
bool isDhcpClientDatagram(const uint8_t* header, int length)
{
    if (length < 20 || header[9] != 17) return false;
    const int headerLength = (header[0] & 0x0f) * 4;
    if (headerLength < 20 || length < headerLength + 8) return false;
    return (header[headerLength + 2] << 8 | header[headerLength + 3]) == 68;
}

bool isLinkScopeMulticast(const uint8_t* a)
{
    return a[0] == 0xff && (a[1] & 0x8f) == 0x02;
}

std::string ip4Text(const ip4_addr_t* address)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &address->addr, 4);
    std::string text;
    ipv4ToText(bytes, text);
    return text;
}

// Echo replies reach the ip layer of the receiving interface before lwIP drops them; the
// endpoints never take a packet away from lwIP.
u8_t echoReplySeen(void*, struct raw_pcb*, struct pbuf* buffer, const ip_addr_t*)
{
    ip::echoReplyFn handler = echoHandler.load();
    ip* layer = ip::getNetifLayer(ip_current_input_netif());
    if (!handler || !layer || !buffer) return 0;
    bool ipv6 = ip_current_is_v6();
    size_t header = ip_current_header_tot_len();
    if (!ipv6 && header < 20) return 0;
    if (buffer->tot_len <= header) return 0;
    size_t length = buffer->tot_len - header;
    if (length < (ipv6 ? 8u : 4u)) return 0;
    std::vector<uint8_t> message(length);
    if (pbuf_copy_partial(buffer, message.data(), u16_t(length), u16_t(header)) != length) return 0;
    if (message[0] != (ipv6 ? 129 : 0)) return 0;
    handler(layer, message.data(), message.size(), ipv6);
    return 0;
}

// Runs on lwIP's thread; caller holds the core lock.
void makeEchoEndpoints()
{
    if (!echoEndpoint4) {
        echoEndpoint4 = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
        if (echoEndpoint4) raw_recv(echoEndpoint4, echoReplySeen, nullptr);
    }
    if (!echoEndpoint6) {
        echoEndpoint6 = raw_new_ip_type(IPADDR_TYPE_V6, IP6_NEXTH_ICMP6);
        if (echoEndpoint6) raw_recv(echoEndpoint6, echoReplySeen, nullptr);
    }
}

void statusHandler(protocol* layer, struct netif* interface)
{
    if (ip* self = dynamic_cast<ip*>(layer)) self->onNetifStatus(interface);
}

// Waits until lwIP's thread has run everything queued to it so far. Must not be called with
// the core lock held. On lwIP's own thread it returns at once: the thread cannot wait for
// itself, and what is queued for interfaces that are gone is dropped when it is taken.
void drainLwipQueue()
{
    if (!lwipRunning() || vq_lwip_on_tcpip_thread()) return;
    sys_sem_t done;
    if (sys_sem_new(&done, 0) != ERR_OK) return;
    if (tcpip_callback([](void* arg) { sys_sem_signal(static_cast<sys_sem_t*>(arg)); }, &done) == ERR_OK)
        sys_arch_sem_wait(&done, 0);
    sys_sem_free(&done);
}

} // namespace

// ---- ping owners and echo replies ---------------------------------------------------------

void ip::setEchoReplyHandler(echoReplyFn handler)
{
    echoHandler = handler;
}

void ip::notePingOwner(uint16_t identifier, protocol* owner)
{
    std::lock_guard g(pingOwnerLock);
    pingOwners[identifier] = owner;
}

protocol* ip::findPingOwner(uint16_t identifier)
{
    std::lock_guard g(pingOwnerLock);
    auto it = pingOwners.find(identifier);
    return it == pingOwners.end() ? nullptr : it->second;
}

void ip::forgetPingOwner(uint16_t identifier)
{
    std::lock_guard g(pingOwnerLock);
    pingOwners.erase(identifier);
}

void ip::forgetPingOwner(protocol* owner)
{
    std::lock_guard g(pingOwnerLock);
    for (auto it = pingOwners.begin(); it != pingOwners.end();)
        it = it->second == owner ? pingOwners.erase(it) : std::next(it);
}

// ---- construction -------------------------------------------------------------------------

ip::ip(bool ipv6) : protocol("ip"), timer(std::make_unique<eventTimer>()), ipv6Mode(ipv6)
{
    addressLock.create();
    ethernet::setNetifStatusHandler(&statusHandler);
}

ip::~ip()
{
    // The layers above reach this one by its number (to leave its subscribers): they let go
    // before anything here goes.
    retire();
    timer->clearEvents();
    if (ready) {
        removeInterfaces();
        drainLwipQueue();
    }
    forgetPingOwner(static_cast<protocol*>(this));
    std::lock_guard g(ownNetifLock);
    for (auto it = ownNetifs.begin(); it != ownNetifs.end();)
        it = it->second == this ? ownNetifs.erase(it) : std::next(it);
}

// ---- text fields ----------------------------------------------------------------------------

std::string ip::getDestAddress()
{
    std::lock_guard g(textLock);
    return destAddress;
}

void ip::setDestAddress(const std::string& address)
{
    std::lock_guard g(textLock);
    destAddress = address;
}

std::string ip::getMask()
{
    std::lock_guard g(textLock);
    return mask;
}

void ip::setMask(const std::string& value)
{
    std::lock_guard g(textLock);
    mask = value;
}

std::string ip::getDefaultGateway()
{
    std::lock_guard g(textLock);
    return defaultGateway;
}

void ip::setDefaultGateway(const std::string& gateway)
{
    std::lock_guard g(textLock);
    defaultGateway = gateway;
}

void ip::setDomainName(const std::string& name)
{
    std::lock_guard g(textLock);
    domainName = name;
}

std::string ip::getDomainName()
{
    std::lock_guard g(textLock);
    return domainName;
}

// ---- address conversion -----------------------------------------------------------------

bool ip::addressToString(std::span<const uint8_t> address, std::string& text)
{
    if (ipv6Mode) return address.size() >= 16 && ipv6ToText(address.data(), text);
    return address.size() >= 4 && ipv4ToText(address.data(), text);
}

bool ip::stringToAddress(const std::string& text, std::span<uint8_t> address)
{
    if (ipv6Mode) return address.size() >= 16 && textToIpv6(text.c_str(), address.data());
    return address.size() >= 4 && textToIpv4(text.c_str(), address.data());
}

bool ip::isSameAddress(const std::string& a, const std::string& b)
{
    uint8_t x[16] = {}, y[16] = {};
    stringToAddress(a, x);
    stringToAddress(b, y);
    return std::memcmp(x, y, ipv6Mode ? 16 : 4) == 0;
}

// ---- the address and how it changes ------------------------------------------------------

std::string ip::pickRandomAddress(const std::string& address)
{
    srand15(currentTickMs());
    int r = rand15() * 255 / RAND15_MAX;
    if (r == 0) r = 1;
    uint8_t bytes[16] = {};
    size_t size = ipv6Mode ? 16 : 4;
    stringToAddress(address, std::span<uint8_t>(bytes, size));
    bytes[size - 1] = uint8_t(bytes[size - 1] + r);
    std::string text;
    addressToString(std::span<const uint8_t>(bytes, size), text);
    return text;
}

void ip::setName(const std::string& requested)
{
    bool bare;
    {
        localLockGuard hold(lwipLock);
        bare = interfaces.empty();
        if (bare) protocol::setName(requested);
    }
    if (bare) {
        // Over a modem the address comes with the network's registration: the layers above learn
        // it as they learn an address that lwIP brought up.
        if (onModemLink() && !requested.empty() && requested != "0.0.0.0") {
            event("%s %s ()\n", "ifup", requested.c_str());
            notify("NewAddress", nullptr);
        }
        return;
    }

    std::string text = requested;
    bool conflict = false;
    bool exhausted = false;
    if (!isPhyOsTransport(this)) {
        protocol* phyLayer = findLower("phy");
        if (phyLayer && avoidL3Overlapping) {
            localLockGuard hold(addressLock);
            std::vector<std::string> hostAddresses;
            if (auto* device = dynamic_cast<lowLevelIf*>(phyLayer)) hostAddresses = device->getAddresses();
            // The search for a free address is bounded: once every try has met a taken
            // address, the address counts as taken and no random one is used.
            int tries = 0;
            bool again = true;
            while (again && !exhausted) {
                again = false;
                for (const std::string& taken : hostAddresses) {
                    if (taken != text) continue;
                    conflict = true;
                    if (++tries > maxRandomTries) {
                        exhausted = true;
                        break;
                    }
                    text = pickRandomAddress(text);
                    again = true;
                    break;
                }
            }
            while (!exhausted) {
                protocol* holder = findByTag(text);
                if (!holder) break;
                conflict = true;
                if (++tries > maxRandomTries) {
                    exhausted = true;
                    break;
                }
                text = pickRandomAddress(text);
            }
        }
        if (conflict && (!allowRandomAddresses || exhausted)) {
            event("%s %s 0 \"Overlapping Address. Enable random address support.\"\n", "Fatal_Error",
                  getTag().c_str());
            text = ipv6Mode ? "::" : "0.0.0.0";
        }
    }

    protocol::setName(text);
    {
        coreGuard core;
        localLockGuard hold(lwipLock);
        if (!interfaces.empty() && dhcp && ready) {
            struct netif* nif = &interfaces[0]->nif;
            if (!ipv6Mode) {
                if (conflict) {
                    ip4_addr_t value;
                    if (ip4addr_aton(text.c_str(), &value)) {
                        ip4_addr_set(ip_2_ip4(&nif->ip_addr), &value);
                        IP_SET_TYPE_VAL(nif->ip_addr, IPADDR_TYPE_V4);
                    }
                } else {
                    text = ip4Text(netif_ip4_addr(nif));
                }
            } else {
                if (conflict) {
                    ip6_addr_t value;
                    if (ip6addr_aton(text.c_str(), &value)) netif_add_ip6_address(nif, &value, nullptr);
                } else {
                    char buffer[IP6ADDR_STRLEN_MAX];
                    text = ip6addr_ntoa_r(netif_ip6_addr(nif, 0), buffer, sizeof buffer);
                }
            }
            nif->flags |= NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
        }
    }

    event("%s %s ()\n", text == "0.0.0.0" ? "ifdown" : "ifup", text.c_str());
    notify("NewAddress", nullptr);
}

bool ip::hasAddress(bool checkRadio)
{
    if (nameNow() == "0.0.0.0") return false;
    if (checkRadio) {
        // A BLE link is ready once its L2CAP channel is up.
        if (auto* link = dynamic_cast<ble*>(findLower("ble"))) return link->isL2capUp();
        // A LoRa module takes the next payload only after a quiet spell.
        if (auto* radio = dynamic_cast<lora*>(findLower("lora"))) return radio->isReadyToSend();
    }
    return true;
}

bool ip::subscribeNewAddress(protocol* upper)
{
    if (!upper) return true;
    if (hasAddress(false)) upper->onNotification("NewAddress", this, nullptr);
    upper->subscribe("NewAddress", this);
    return true;
}

// ---- demultiplexing -------------------------------------------------------------------------

int ip::filterIp(std::string& key, const uint8_t destination[4])
{
    key.clear();
    ipv4ToText(destination, key);
    if (range <= 1) return -1;
    uint8_t own[4] = {};
    textToIpv4(nameNow().c_str(), own);
    uint32_t candidate = readBig32(own);
    uint32_t wanted = readBig32(destination);
    for (int i = 0; i < range; ++i) {
        if (candidate == wanted) {
            log(7, "%s: dest ip is %s, local ip is %s", "ip::filterIp", key.c_str(), nameNow().c_str());
            key = getName();
            return i;
        }
        candidate += uint32_t(skip);
    }
    return -1;
}

int ip::getIndex(std::string& key, msg& packet)
{
    if (findNbIot() || findFourG()) {
        key = getName();
        return 2;
    }
    if (packet.getProtocol() == "arp") return 2;

    const uint8_t* header = packet.getData(-1);
    int length = packet.getLength(-1);
    if (!header || length < 1) return 0;
    int version = header[0] >> 4;
    // The mDNS group ff02::fb is this host's on either kind of layer: an mdns layer above gives
    // the interface a link-local IPv6 address and joins the group; lwIP keeps what it joined.
    static constexpr uint8_t mdnsGroup[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
    if (version == 6 && length >= 40 && std::memcmp(header + 24, mdnsGroup, 16) == 0) {
        key = getName();
        return protocol::getIndex(key, packet);
    }

    if (!ipv6Mode && version == 4) {
        if (length < 20) return 0;
        filterIp(key, header + 16);
        const std::string& own = getName();
        if (header[9] == 17 && dhcp && (own.empty() || own == "0.0.0.0")) return 2;
        if (header[16] >= 224 && header[16] <= 239) {
            key = own;
            return 1;
        }
        if (int routed = routerIndex(key, packet, own); routed >= 0) return routed;
        if (key == "255.255.255.255") {
            log(8, "%s: %s broadcast detected", "ip::getIndex", "ip");
            return 2;
        }
        return protocol::getIndex(key, packet);
    }

    if (ipv6Mode && version == 6) {
        if (length < 40) return 0;
        const uint8_t* destination = header + 24;
        key.clear();
        ipv6ToText(destination, key);
        uint8_t own[16] = {};
        textToIpv6(nameNow().c_str(), own);
        auto mine = [&]() {
            key = getName();
            return protocol::getIndex(key, packet);
        };
        bool linkScope = isLinkScopeMulticast(destination);
        if (own[0] == 0xfe && (own[1] & 0xc0) == 0x80 && linkScope) return mine();
        static constexpr uint8_t allNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(destination, allNodes, 16) == 0) return mine();
        if (destination[0] == 0xff && joinedGroup(destination)) return mine();
        uint32_t ownLast = readBig32(own + 12);
        uint32_t destinationLast = readBig32(destination + 12);
        if (linkScope) {
            for (int i = 0; i < range; ++i)
                if ((destinationLast & 0xffffff) == ((ownLast + uint32_t(i)) & 0xffffff)) return mine();
        }
        for (int i = 0; i < range; ++i) {
            uint8_t member[16];
            std::memcpy(member, own, 16);
            writeBig32(member + 12, ownLast + uint32_t(i));
            if (std::memcmp(member, destination, 16) == 0) return mine();
        }
        return 0;
    }
    return 0;
}

void ip::addJoinedGroup(const uint8_t group[16])
{
    std::array<uint8_t, 16> g;
    std::memcpy(g.data(), group, 16);
    std::lock_guard hold(joinedGroupLock);
    if (std::find(joinedGroups.begin(), joinedGroups.end(), g) == joinedGroups.end()) joinedGroups.push_back(g);
    anyJoinedGroup = true;
}

bool ip::joinedGroup(const uint8_t destination[16])
{
    if (!anyJoinedGroup.load(std::memory_order_relaxed)) return false;
    std::lock_guard hold(joinedGroupLock);
    for (const auto& g : joinedGroups)
        if (std::memcmp(g.data(), destination, 16) == 0) return true;
    return false;
}

router* ip::routerAbove()
{
    // Most processes have no router at all: no look-up under the lock for every packet then.
    if (!router::anyExists()) return nullptr;
    // The agent files a router under "router" on its ip layer.
    localLockGuard hold(upperLock);
    auto it = uppers.find("router");
    return it == uppers.end() ? nullptr : dynamic_cast<router*>(it->second);
}

// The router pair's part of the key (IPv4, header at the read offset); -1 when the packet
// goes on as usual.
int ip::routerIndex(std::string& key, msg& packet, const std::string& own)
{
    if (own == "0.0.0.0" || key == "255.255.255.255") return -1;
    if (key == own) {
        // Replies to a translated port or identifier reach the secondary side's own address.
        router* side = routerAbove();
        if (side && side->isSecondary() && side->getPeer() && side->getPeer()->translateBack(packet)) return 0;
        return -1;
    }
    protocol* link = findLower("ethernet");
    if (!link || packet.getL2Destination() != link->getName()) return -1;
    router* side = routerAbove();
    if (!side) return -1;
    if (!side->isSecondary()) {
        key = own;
        packet.setProtocol(packet.getProtocol() + "router");
        return 1;
    }
    if (side->getPeer() && side->getPeer()->forwardFromPeer(key, packet)) return 0;
    return -1;
}

// A packet marked for the router: its L3 texts from the IPv4 header, the read offset still at
// that header, link padding behind the packet cut off (2: not an IPv4 packet). The router
// checks the rest.
int ip::routeUp(msg& packet)
{
    const uint8_t* header = packet.getData(-1);
    const int available = packet.getLength(-1);
    if (!header || available < 20 || (header[0] >> 4) != 4) return 2;
    const int total = header[2] << 8 | header[3];
    if (total < 20 || total > available) return 2;
    std::string source, destination;
    ipv4ToText(header + 12, source);
    ipv4ToText(header + 16, destination);
    packet.setL3Source(source);
    packet.setL3Destination(destination);
    packet.setLength(packet.getReadOffset() + total);
    return 1;
}

bool ip::onUnknownIndex(std::string& key, msg&)
{
    // An unconfigured layer takes what nobody else claims: the layer below looks again under
    // "0.0.0.0", which is this layer's key. A key that is "0.0.0.0" already is not looked up
    // again, so the lookup always ends.
    if (nameNow() != "0.0.0.0" || key == "0.0.0.0") return false;
    key = "0.0.0.0";
    return true;
}

// ---- host names and DNS servers ------------------------------------------------------------

bool ip::isAddressLiteral(const std::string& text, bool& isIpv6)
{
    isIpv6 = false;
    if (std::count(text.begin(), text.end(), ':') >= 2) {
        isIpv6 = true;
        return true;
    }
    for (char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
    return true;
}

bool ip::translateAddress(std::string& name)
{
    if (name == loopbackLiteral()) {
        name = getName();
        return true;
    }
    bool literalIpv6 = false;
    if (isAddressLiteral(name, literalIpv6)) return false;
    std::string domain = getDomainName();
    if (name.find('.') == std::string::npos && !domain.empty()) name += "." + domain;
    protocol* resolver = findUpperByName("dns");
    if (!resolver) {
        log(7, "%s: failed to find DNS server %s", "ip::translateAddress", name.c_str());
        return false;
    }
    std::string answer;
    if (resolver->query({name}, answer)) {
        name = answer;
        return true;
    }
    log(7, "%s: failed to resolve DNS %s", "ip::translateAddress", name.c_str());
    return false;
}

bool ip::addAddress(const std::string& server)
{
    std::lock_guard g(textLock);
    dnsServers.push_back(server);
    return true;
}

bool ip::nextDnsServer(std::string& server)
{
    std::lock_guard g(textLock);
    if (dnsServers.empty()) return false;
    if (nextDnsIndex < 0 || size_t(nextDnsIndex) >= dnsServers.size()) nextDnsIndex = 0;
    server = dnsServers[size_t(nextDnsIndex)];
    if (size_t(++nextDnsIndex) >= dnsServers.size()) nextDnsIndex = 0;
    return true;
}

void ip::clearDnsServers()
{
    std::lock_guard g(textLock);
    dnsServers.clear();
    nextDnsIndex = 0;
}

// ---- address-resolution table ---------------------------------------------------------------

bool ip::arpInsert(const std::string& mac, const std::string& address)
{
    bool made = false;
    {
        std::lock_guard g(textLock);
        if (!arpTable.count(address)) {
            arpTable[address] = arpEntry{int64_t(std::time(nullptr)), mac, address};
            made = true;
        }
    }
    if (made) {
        log(7, "%s: %s linking %s to %s", "ip::arpInsert", nameNow().c_str(), mac.c_str(), address.c_str());
        checkPending(address);
    }
    return true;
}

std::map<std::string, ip::arpEntry> ip::getArpTable()
{
    std::lock_guard g(textLock);
    return arpTable;
}

bool ip::checkPending(const std::string& address)
{
    log(7, "%s: %s checking pending packets for %s", "ip::checkPending", nameNow().c_str(), address.c_str());
    std::list<std::unique_ptr<msg>> waiting;
    {
        std::lock_guard g(textLock);
        auto it = pending.find(address);
        if (it == pending.end()) {
            waiting.clear();
        } else {
            waiting = std::move(it->second);
            pending.erase(it);
        }
    }
    if (waiting.empty()) {
        log(7, "%s: %s no pending packets for %s", "ip::checkPending", nameNow().c_str(), address.c_str());
        return false;
    }
    for (auto& packet : waiting) {
        log(7, "%s: %s sending packet to %s", "ip::checkPending", nameNow().c_str(), address.c_str());
        down(nullptr, std::move(packet));
    }
    return true;
}

// ---- router helpers -------------------------------------------------------------------------

bool ip::isOffLink(const std::string& address, const std::string& reference)
{
    uint8_t maskBytes[4] = {}, referenceBytes[4] = {}, addressBytes[4] = {};
    textToIpv4(getMask().c_str(), maskBytes);
    textToIpv4((reference.empty() ? getDefaultGateway() : reference).c_str(), referenceBytes);
    textToIpv4(address.c_str(), addressBytes);
    if (nameNow() == "0.0.0.0") return false;
    for (int i = 0; i < 4; ++i)
        if ((referenceBytes[i] & maskBytes[i]) != (addressBytes[i] & maskBytes[i])) return true;
    return false;
}

void ip::retagByProtocol(msg& packet)
{
    // Nothing is read or skipped unless a whole IPv4 header is present.
    const uint8_t* header = packet.getData(-1);
    if (!header || packet.getLength(-1) < 20) return;
    uint8_t number = header[9];
    packet.setReadOffset(packet.getReadOffset() + 20);
    if (number == 1) packet.setProtocol("icmp");
    else if (number == 17) packet.setProtocol("udp");
    else if (number == 6) packet.setProtocol("tcp");
}

// ---- lwIP interfaces --------------------------------------------------------------------------

struct netif* ip::getNetif(int i)
{
    localLockGuard hold(lwipLock);
    if (i < 0 || size_t(i) >= interfaces.size()) return nullptr;
    return &interfaces[size_t(i)]->nif;
}

size_t ip::netifCount()
{
    localLockGuard hold(lwipLock);
    return interfaces.size();
}

ip* ip::getNetifLayer(struct netif* interface)
{
    if (!interface) return nullptr;
    std::lock_guard g(ownNetifLock);
    auto it = ownNetifs.find(interface);
    return it == ownNetifs.end() ? nullptr : it->second;
}

void ip::cellLinkBelow(bool& modem, bool& virtualMedium)
{
    modem = virtualMedium = false;
    // Asked for every packet: the interface's name is looked at only below a cellular layer.
    const bool nbIot = findNbIot() != nullptr, fourG = findFourG() != nullptr;
    if (!nbIot && !fourG) return;
    protocol* phyLayer = findLower("phy");
    std::string phyName;
    if (auto* device = dynamic_cast<lowLevelIf*>(phyLayer)) phyName = device->getPhyName();
    modem = (nbIot && phyName != "Virtual-NB-IoT") || (fourG && phyName != "Virtual-4G");
    virtualMedium = (nbIot && phyName == "Virtual-NB-IoT") || (fourG && phyName == "Virtual-4G");
}

bool ip::onModemLink()
{
    bool modem, virtualMedium;
    cellLinkBelow(modem, virtualMedium);
    return modem;
}

bool ip::init()
{
    if (onModemLink() || isPhyOsTransport(this)) return true;
    {
        localLockGuard hold(lwipLock);
        // Interfaces still in lwIP's list are never added a second time.
        if (ready) return protocol::init();
        interfaces.clear();
        for (int i = 0; i < range; ++i) interfaces.push_back(std::make_unique<lwipInterface>());
    }

    std::unique_lock starting(startMutex);
    ++startCount;
    if (!lwipRunning()) {
        if (sys_sem_new(&startSemaphore, 0) == ERR_OK) {
            startOnLwipThread = true;
            tcpip_init(&ip::lwipStart, this);
            sys_arch_sem_wait(&startSemaphore, 0);
            sys_sem_free(&startSemaphore);
            startOnLwipThread = false;
        }
    } else {
        starting.unlock();
        LOCK_TCPIP_CORE();
        lwipStart(this);
        UNLOCK_TCPIP_CORE();
    }
    {
        // No interface could be added (a second 6LoWPAN station of the process, say): the layer
        // would list an address and answer nothing, so it is refused.
        localLockGuard hold(lwipLock);
        if (!ready && range > 0) {
            log(3, "%s: %s has no interface", "ip::init", getName().c_str());
            return false;
        }
    }
    return protocol::init();
}

void ip::lwipStart(void* layer)
{
    ip* self = static_cast<ip*>(layer);
    makeEchoEndpoints();
    bool radioLink = self->findLower("802154") != nullptr;
    std::string own = self->getName();
    for (int i = 0; i < self->range; ++i) {
        localLockGuard hold(self->lwipLock);
        if (size_t(i) >= self->interfaces.size()) break;
        struct netif* nif = &self->interfaces[size_t(i)]->nif;
        {
            std::lock_guard g(ownNetifLock);
            ownNetifs[nif] = self;
        }
        ip4_addr_t address{}, netmask{}, gateway{};
        if (!self->dhcp && !self->ipv6Mode) {
            uint8_t bytes[4] = {};
            textToIpv4(own.c_str(), bytes);
            writeBig32(bytes, readBig32(bytes) + uint32_t(i));
            std::memcpy(&address.addr, bytes, 4);
            ip4addr_aton(self->getMask().c_str(), &netmask);
            ip4addr_aton(self->getDefaultGateway().c_str(), &gateway);
        }
        if (!netif_add(nif, &address, &netmask, &gateway, static_cast<protocol*>(self), &ip::netifInit,
                       tcpip_input)) {
            self->log(3, "%s: %s interface %d could not be added", "ip::lwipStart", own.c_str(), i);
            std::lock_guard g(ownNetifLock);
            ownNetifs.erase(nif);
            continue;
        }
        netif_set_default(nif);
        if (self->ipv6Mode) {
            // Neighbour solicitations come to the solicited-node groups, which MLD joins.
            nif->flags |= NETIF_FLAG_MLD6;
            if (self->linkLocal && nif->hwaddr_len == 8) {
                // An 802.15.4 link: the interface identifier is the extended address with its
                // universal/local bit inverted (RFC 4944 section 6). Made whole before it is set:
                // setting it reports the interface's status.
                const uint8_t* h = nif->hwaddr;
                ip6_addr_t local;
                IP6_ADDR(&local, PP_HTONL(0xfe800000UL), 0,
                         lwip_htonl(uint32_t(h[0] ^ 0x02) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3]),
                         lwip_htonl(uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7]));
                ip6_addr_assign_zone(&local, IP6_UNICAST, nif);
                netif_ip6_addr_set(nif, 0, &local);
                netif_ip6_addr_set_state(nif, 0, LWIP_IPV6_DUP_DETECT_ATTEMPTS ? IP6_ADDR_TENTATIVE : IP6_ADDR_PREFERRED);
            } else if (self->linkLocal) {
                netif_create_ip6_linklocal_address(nif, 1);
            } else {
                ip6_addr_t address6;
                uint8_t bytes[16] = {};
                textToIpv6(own.c_str(), bytes);
                writeBig32(bytes + 12, readBig32(bytes + 12) + uint32_t(i));
                char text[IP6ADDR_STRLEN_MAX];
                std::string memberText;
                ipv6ToText(bytes, memberText);
                std::snprintf(text, sizeof text, "%s", memberText.c_str());
                if (ip6addr_aton(text, &address6)) netif_add_ip6_address(nif, &address6, nullptr);
                // lwIP's IPv4 address field is left as it is: in a dual-stack lwIP it holds the
                // interface's IPv4 address, and the receive filter reads the IPv6 addresses.
            }
        }
        if (!radioLink) nif->flags |= NETIF_FLAG_ETHERNET | NETIF_FLAG_ETHARP;
        if (!self->dhcp) {
            nif->flags |= NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
            // IPv4 link-local addresses are claimed with ARP: only on an IPv4 Ethernet interface
            // (an IPv6 layer has its link-local address already, a radio link has no ARP).
            if (self->linkLocal && !self->ipv6Mode && (nif->flags & NETIF_FLAG_ETHARP)) autoip_start(nif);
        } else {
            nif->flags |= NETIF_FLAG_LINK_UP;
            dhcp_start(nif);
        }
        self->ready = true;
        self->log(7, "lwip init done");
    }
    // The start-up on lwIP's thread signals once, after the last interface, so no later
    // signal can reach a freed semaphore.
    if (!self->dhcp && self->ready) {
        for (int i = 0; i < self->range; ++i) self->setName(own);
    }
    if (startOnLwipThread) sys_sem_signal(&startSemaphore);
}

int8_t ip::netifInit(struct netif* interface)
{
    ip* self = getNetifLayer(interface);
    if (!self) return ERR_IF;
    if (self->findLower("ethernet")) {
        int8_t result = ethernet::netifInit(interface);
        if (result != ERR_OK) return result;
        interface->output = &ip::netifOutputIPv4;
        interface->output_ip6 = &ip::netifOutputIPv6;
    }
    if (auto* adaptation = dynamic_cast<loWPAN*>(self->findLoWPAN())) {
        if (!adaptation->lwipInit(interface)) return ERR_IF;
    }
    protocol* phyLayer = self->findLower("phy");
    std::string phyName;
    if (auto* device = dynamic_cast<lowLevelIf*>(phyLayer)) phyName = device->getPhyName();
    if (phyName == "Virtual-NB-IoT") {
        interface->output = &ip::nbiotLinkOutput;
        interface->output_ip6 = &ip::discardOutput;
    }
    if (phyName == "Virtual-4G") {
        interface->output = &ip::fourGLinkOutput;
        interface->output_ip6 = &ip::discardOutput;
    }
    if (auto* adaptation = dynamic_cast<loBTLE*>(self->findLoBTLE())) {
        if (!adaptation->lwipInit(interface)) return ERR_IF;
    }
    igmp_init();
    interface->flags |= NETIF_FLAG_IGMP;
    igmp_start(interface);
    return ERR_OK;
}

int8_t ip::netifOutputIPv4(struct netif* interface, struct pbuf* buffer, const struct ip4_addr* nextHop)
{
    ip* self = getNetifLayer(interface);
    if (!self || !self->ready || !buffer) return ERR_OK;
    auto record = std::make_shared<ipHandOverRecord>(interface, buffer);
    if (nextHop) record->nextHop4 = *nextHop;
    record->ipv6 = false;
    auto carrier = std::make_unique<msg>();
    carrier->setHandOver(record);
    if (!self->lower) return ERR_IF;
    // The carrier holds no datagram and goes down in nobody's name: the datagram is booked on
    // this layer when its frame leaves (ethernet::linkOutput), also after lwIP has waited for the
    // next hop's address.
    self->lower->down(nullptr, std::move(carrier));
    // What the link made of it: a frame it could not send is lwIP's error too.
    return record->result;
}

int8_t ip::netifOutputIPv6(struct netif* interface, struct pbuf* buffer, const struct ip6_addr* nextHop)
{
    ip* self = getNetifLayer(interface);
    if (!self || !buffer) return ERR_OK;
    auto record = std::make_shared<ipHandOverRecord>(interface, buffer);
    if (nextHop) record->nextHop6 = *nextHop;
    record->ipv6 = true;
    auto carrier = std::make_unique<msg>();
    carrier->setHandOver(record);
    if (!self->lower) return ERR_IF;
    // Booked when its frame leaves, as in netifOutputIPv4.
    self->lower->down(nullptr, std::move(carrier));
    return record->result;
}

int8_t ip::cellOutput(const char* layerType, struct pbuf* buffer)
{
    protocol* link = findLower(layerType);
    if (!link || !buffer) return ERR_OK;
    auto packet = std::make_unique<msg>();
    if (!buffer->next) {
        packet->setData(buffer->payload, buffer->len);
    } else {
        // A chained datagram (headers in one segment, data in others) leaves whole.
        std::vector<uint8_t> bytes(buffer->tot_len);
        pbuf_copy_partial(buffer, bytes.data(), buffer->tot_len, 0);
        packet->setData(bytes.data(), int(bytes.size()));
    }
    // The datagram skips protocol::down: this layer books what it sends here.
    countDown(*packet);
    return link->sendDown(std::move(packet)) ? int8_t(ERR_OK) : int8_t(ERR_IF);
}

int8_t ip::nbiotLinkOutput(struct netif* interface, struct pbuf* buffer, const struct ip4_addr*)
{
    ip* self = getNetifLayer(interface);
    return self ? self->cellOutput("nbiot", buffer) : int8_t(ERR_OK);
}

int8_t ip::fourGLinkOutput(struct netif* interface, struct pbuf* buffer, const struct ip4_addr*)
{
    ip* self = getNetifLayer(interface);
    return self ? self->cellOutput("4g", buffer) : int8_t(ERR_OK);
}

int8_t ip::discardOutput(struct netif*, struct pbuf*, const struct ip6_addr*)
{
    return ERR_OK;
}

// ---- receiving ---------------------------------------------------------------------------------

void ip::pinSender(const uint8_t* frame, size_t length)
{
    if (length < 30) return;
    ip4_addr_t sender;
    std::memcpy(&sender.addr, frame + 26, 4);
    for (size_t slot = 0; slot < ARP_TABLE_SIZE; ++slot) {
        ip4_addr_t* address = nullptr;
        struct netif* owner = nullptr;
        struct eth_addr* hardware = nullptr;
        if (etharp_get_entry(slot, &address, &owner, &hardware) && ip4_addr_cmp(address, &sender) &&
            std::memcmp(hardware->addr, frame + 6, 6) == 0)
            return;
    }
    // Only this layer's own pinned entry makes room: the static entries of other layers (other
    // hosts on the same link) stay where they are.
    if (pinnedSender) {
        ip4_addr_t pinned;
        pinned.addr = pinnedSender;
        etharp_remove_static_entry(&pinned);
        pinnedSender = 0;
    }
    struct eth_addr hardware;
    std::memcpy(hardware.addr, frame + 6, 6);
    if (etharp_add_static_entry(&sender, &hardware) == ERR_OK)
        pinnedSender = sender.addr;
    else
        log(7, "%s: no room to pin %s", "ip::pinSender", ip4Text(&sender).c_str());
}

// On lwIP's thread: frames of interfaces that have gone in the meantime are dropped; IPv4
// frames pin their sender first, then the frame takes lwIP's ordinary input path.
int8_t ip::inputOnLwipThread(struct pbuf* buffer, struct netif* interface)
{
    bool listed = false;
    struct netif* each;
    NETIF_FOREACH(each)
    {
        if (each == interface) listed = true;
    }
    ip* self = listed ? getNetifLayer(interface) : nullptr;
    if (!self) {
        pbuf_free(buffer);
        return ERR_OK;
    }
    if (buffer->len >= 30) {
        const uint8_t* frame = static_cast<const uint8_t*>(buffer->payload);
        if (((frame[12] << 8) | frame[13]) == 0x0800) self->pinSender(frame, buffer->len);
    }
    if (interface->flags & (NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET))
        return ethernet_input(buffer, interface);
    return ip_input(buffer, interface);
}

// The same for a bare IP packet of the virtual NB-IoT and 4G links.
int8_t ip::ipInputOnLwipThread(struct pbuf* buffer, struct netif* interface)
{
    bool listed = false;
    struct netif* each;
    NETIF_FOREACH(each)
    {
        if (each == interface) listed = true;
    }
    if (!listed || !getNetifLayer(interface) ||
        !holdsHeaders(static_cast<const uint8_t*>(buffer->payload), buffer->len, false)) {
        pbuf_free(buffer);
        return ERR_OK;
    }
    return ip_input(buffer, interface);
}

void ip::inputToLwip(struct netif* interface, struct pbuf* buffer)
{
    if (tcpip_inpkt(buffer, interface, &ip::inputOnLwipThread) != ERR_OK) pbuf_free(buffer);
}

int ip::sendUp(msg& packet)
{
    // One look below per packet for both questions.
    bool modemLink, virtualCellLink;
    cellLinkBelow(modemLink, virtualCellLink);
    if (modemLink) return 1;
    if (virtualCellLink) {
        int length = packet.getLength(-1);
        if (length <= 0 || length > 0xffff) return 1;
        struct pbuf* buffer = pbuf_alloc(PBUF_TRANSPORT, u16_t(length), PBUF_RAM);
        if (!buffer) return 1;
        buffer->len = buffer->tot_len;
        event("%s %d\n", "dataup", length);
        buffer->vq_owner = this;
        std::memcpy(buffer->payload, packet.getData(-1), size_t(length));
        struct netif* first = getNetif(0);
        if (first && ready) {
            if (tcpip_inpkt(buffer, first, &ip::ipInputOnLwipThread) != ERR_OK) pbuf_free(buffer);
        } else {
            pbuf_free(buffer);
        }
        return 1;
    }

    const std::string& tag = packet.getProtocol();
    if (tag.size() > 6 && tag.compare(tag.size() - 6, 6, "router") == 0) return routeUp(packet);
    const uint8_t* header = packet.getData(-1);
    const int headerLength = packet.getLength(-1);
    const uint8_t* frame = packet.getData(0);
    const int frameLength = packet.getLength(0);
    if (!frame || frameLength <= 0 || frameLength > 0xffff - 8) return 2;
    const std::string own = getName();
    // A frame shorter than the headers it announces never reaches lwIP, whose input reads
    // those headers unchecked (a cut ARP request would be read past its end).
    const bool ethernetFramed = findLower("802154") == nullptr;   // as lwipStart flags the interfaces
    if (!holdsHeaders(frame, size_t(frameLength), ethernetFramed)) {
        log(8, "%s: frame of %d bytes dropped: shorter than its headers", "ip::sendUp", frameLength);
        return 2;
    }
    // The frame starts a few bytes into its buffer, so that the IP header (over which lwIP
    // writes the pointers that link the fragments of a datagram in reassembly) lies on an
    // 8-byte boundary: pointers where the leak checker, and the processor, expect them. IPv6
    // puts its record 4 bytes before the fragment header.
    const u16_t alignment = !ethernetFramed ? 0 : ((frame[12] << 8) | frame[13]) == 0x86dd ? 6 : 2;

    for (int i = 0; i < range; ++i) {
        struct netif* nif = nullptr;
        {
            // The lock guards the interface list and the addresses; the frame is copied and
            // handed to lwIP after it (lwIP's thread drops frames of interfaces gone meanwhile),
            // so that the send path, which takes the same lock, does not wait for the copy.
            localLockGuard hold(lwipLock);
            if (!ready || size_t(i) >= interfaces.size()) continue;
            nif = &interfaces[size_t(i)]->nif;
            if (!nif->input) continue;
            if (tag == "ipv6") {
                if (!header || headerLength < 40) continue;
                const uint8_t* destination = header + 24;
                bool take = destination[0] == 0xff && destination[1] == 0x02;
                for (int k = 0; !take && k < LWIP_IPV6_NUM_ADDRESSES; ++k)
                    take = ip6_addr_isvalid(netif_ip6_addr_state(nif, k)) &&
                           std::memcmp(netif_ip6_addr(nif, k)->addr, destination, 16) == 0;
                if (!take) continue;
            } else if (tag == "ip") {
                if (!header || headerLength < 20) continue;
                const uint8_t* destination = header + 16;
                static constexpr uint8_t broadcast[4] = {255, 255, 255, 255};
                // Multicast datagrams go on to lwIP, which keeps those of the groups it joined
                // (IGMP), as mDNS queries to 224.0.0.251.
                bool take = std::memcmp(destination, &netif_ip4_addr(nif)->addr, 4) == 0 ||
                            std::memcmp(destination, broadcast, 4) == 0 || (destination[0] & 0xf0) == 0xe0 ||
                            (dhcp && (own.empty() || own == "0.0.0.0")) ||
                            (own == "0.0.0.0" && isDhcpClientDatagram(header, headerLength));
                if (!take) continue;
            }
        }
        struct pbuf* buffer = pbuf_alloc(PBUF_RAW, u16_t(frameLength + alignment), PBUF_RAM);
        if (!buffer) continue;
        pbuf_remove_header(buffer, alignment);
        buffer->vq_owner = this;
        std::memcpy(buffer->payload, frame, size_t(frameLength));
        event("%s %d\n", "dataup", int(buffer->tot_len));
        inputToLwip(nif, buffer);
    }
    return 2;
}

// ---- sending -------------------------------------------------------------------------------------

int ip::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet) return 0;
    if (packet->getL3Destination().empty()) packet->setL3Destination(getDestAddress());
    if (packet->getL3Source().empty()) packet->setL3Source(getName());

    ip_addr_t source{}, destination{};
    if (ipv6Mode) {
        if (!ip6addr_aton(packet->getL3Source().c_str(), ip_2_ip6(&source))) ip_addr_set_zero_ip6(&source);
        if (!ip6addr_aton(packet->getL3Destination().c_str(), ip_2_ip6(&destination)))
            ip_addr_set_zero_ip6(&destination);
        IP_SET_TYPE_VAL(source, IPADDR_TYPE_V6);
        IP_SET_TYPE_VAL(destination, IPADDR_TYPE_V6);
    } else {
        if (!ip4addr_aton(packet->getL3Source().c_str(), ip_2_ip4(&source))) ip_addr_set_zero_ip4(&source);
        if (!ip4addr_aton(packet->getL3Destination().c_str(), ip_2_ip4(&destination)))
            ip_addr_set_zero_ip4(&destination);
        IP_SET_TYPE_VAL(source, IPADDR_TYPE_V4);
        IP_SET_TYPE_VAL(destination, IPADDR_TYPE_V4);
    }
    // Nothing can be sent while lwIP does not run or the layer has no interface: a failure.
    if (!lwipRunning()) {
        noteSendFailure("ip " + getId() + ": the IP stack is not running");
        return 0;
    }

    int length = packet->getEnd();
    if (length < 0 || length > 0xffff) return 0;
    coreGuard core;
    const pbuf_layer layer = length + PBUF_LINK_HLEN + PBUF_IP_HLEN <= 0xffff ? PBUF_IP : PBUF_RAW;
    struct pbuf* buffer = pbuf_alloc(layer, u16_t(length), PBUF_RAM);
    if (!buffer) return 0;
    buffer->len = buffer->tot_len;
    if (length > 0) std::memcpy(buffer->payload, packet->getData(0), size_t(length));
    err_t result = ERR_IF;
    {
        localLockGuard hold(lwipLock);
        struct netif* first = ready && !interfaces.empty() ? &interfaces[0]->nif : nullptr;
        const std::string& tag = packet->getProtocol();
        if (tag == "icmp6") protocolNumber = 58;
        else if (tag == "icmp") protocolNumber = 1;
        // Segments of the own TCP engine and forwarded packets go out with their transport's
        // number; the stored Protocol is left as it is.
        uint8_t number = protocolNumber;
        if (tag == "tcp" || tag == "tcprouter") number = 6;
        else if (tag == "udp" || tag == "udprouter") number = 17;
        else if (tag == "icmprouter") number = 1;
        if (first) {
            if (ipv6Mode)
                result = ip6_output_if(buffer, ip_2_ip6(&source), ip_2_ip6(&destination), 255, 0, number, first);
            else
                result = ip4_output_if(buffer, ip_2_ip4(&source), ip_2_ip4(&destination), 255, 0, number, first);
        }
    }
    pbuf_free(buffer);
    if (result != ERR_OK) log(7, "%s: packet to %s not sent (%d)", "ip::sendDown", packet->getL3Destination().c_str(),
                              int(result));
    return result == ERR_OK ? 1 : 0;
}

// ---- addresses from lwIP -------------------------------------------------------------------------

void ip::onNetifStatus(struct netif* interface)
{
    // Only this layer's own interfaces rename it.
    if (!interface || interface->state != static_cast<protocol*>(this)) return;
    struct dhcp* client = netif_dhcp_data(interface);
    bool bound = dhcp && client && client->state == DHCP_STATE_BOUND;
    if (!bound && !linkLocal) return;

    std::string text;
    if (ipv6Mode) {
        char buffer[IP6ADDR_STRLEN_MAX];
        text = ip6addr_ntoa_r(netif_ip6_addr(interface, 0), buffer, sizeof buffer);
    } else {
        text = ip4Text(netif_ip4_addr(interface));
        setMask(ip4Text(netif_ip4_netmask(interface)));
        setDefaultGateway(ip4Text(netif_ip4_gw(interface)));
    }

    std::vector<protocol*> ipLayers;
    getBottom()->collectUpper("ip", ipLayers, true);
    for (protocol* layer : ipLayers) {
        ip* other = dynamic_cast<ip*>(layer);
        if (!other || other == this || !other->isDhcp() || other->nameNow() != text) continue;
        dhcp_stop(interface);
        dhcp_start(interface);
        return;
    }

    // Over an adaptation layer the ethernet layer further down carries radio frames: the layer
    // stays where it is.
    protocol* link = findLower("ethernet");
    if (!link || findLower("6lowpan") || findLower("6lobtle")) {
        setName(text);
        return;
    }
    link->removeProtocol(getName(), false);   // relinked at once; this also clears the lower link
    setLower(link);
    setName(text);
    link->addProtocol(getName(), this);   // with the lower link set, this records a second lower
    setSecondLower(nullptr);
}

// ---- stop ----------------------------------------------------------------------------------------

void ip::removeInterfaces()
{
    coreGuard core;
    for (size_t i = 0; i < size_t(range); ++i) {
        localLockGuard hold(lwipLock);
        if (i >= interfaces.size()) break;
        struct netif* nif = &interfaces[i]->nif;
        etharp_cleanup_netif(nif);
        igmp_stop(nif);
        // Stopping DHCP reports a status change; a layer that is going away takes no more
        // (the report would reach for locks that a receive thread may hold while it waits for
        // this layer's lwIP lock).
        nif->status_callback = nullptr;
        if (dhcp) dhcp_stop(nif);
        else if (linkLocal) autoip_stop(nif);
    }
    if (pinnedSender) {
        ip4_addr_t pinned;
        pinned.addr = pinnedSender;
        etharp_remove_static_entry(&pinned);
        pinnedSender = 0;
    }
    if (!ready) return;
    for (size_t i = 0; i < interfaces.size(); ++i) {
        localLockGuard hold(lwipLock);
        struct netif* nif = &interfaces[i]->nif;
        // The callbacks go first, so taking the interface down reports to nobody.
        nif->status_callback = nullptr;
        nif->link_callback = nullptr;
        nif->remove_callback = nullptr;
        netif_set_down(nif);
        ready = false;
        netif_remove(nif);
        {
            std::lock_guard g(ownNetifLock);
            ownNetifs.erase(nif);
        }
        dhcp_cleanup(nif);
        if (struct autoip* state = netif_autoip_data(nif)) {
            netif_set_client_data(nif, LWIP_NETIF_CLIENT_DATA_INDEX_AUTOIP, nullptr);
            mem_free(state);
        }
    }
}

bool ip::close()
{
    // A "Ping" series ends before any layer goes: its tick calls the icmp layer above, which
    // may be deleted before this one. Waits for a tick in progress.
    timer->clearEvents();
    if (onModemLink()) return true;
    removeInterfaces();
    // Frames queued to lwIP's thread for the removed interfaces are dropped there.
    drainLwipQueue();
    return true;
}

} // namespace vq
