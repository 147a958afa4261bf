#include "applayers/mdns.h"

#include "core/msg.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "link/lowLevelIf.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "net/tcpLwipAccess.h"
#include "net/udp.h"

#include "lwip/apps/mdns.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/prot/iana.h"
#include "lwip/udp.h"

#include <algorithm>
#include <tuple>
#include <map>
#include <set>
#include <vector>

namespace vq {

namespace {

// Under lwIP's core lock: whether the responder runs, and the interfaces an mdns layer announces
// on (the responder takes each interface once).
bool responderStarted = false;
std::set<netif*>& announcedInterfaces()
{
    static std::set<netif*> s;
    return s;
}

// The layer that announces on each interface, for the responder's probing results.
std::map<netif*, mdns*>& interfaceOwners()
{
    static std::map<netif*, mdns*> owners;
    return owners;
}

void probingResult(struct netif* interface, u8_t result)
{
    auto found = interfaceOwners().find(interface);
    if (found == interfaceOwners().end())
        return;
    if (result == MDNS_PROBING_CONFLICT)
        found->second->onNameConflict();
    else
        found->second->onProbingDone();
}

// The responder's answers pass through here on their way to the interface while the layer
// wants their times to live changed: capped at 10 s for a legacy querier (RFC 6762 6.7), 0 for
// the goodbye of a withdrawn interface (10.1). Under lwIP's core lock, for one interface at a
// time.
struct ttlRewrite {
    struct netif* interface = nullptr;
    netif_output_fn output4 = nullptr;
    netif_output_ip6_fn output6 = nullptr;
    uint32_t cap = 0;
};
ttlRewrite rewrite;

udp_recv_fn responderReceive = nullptr;
void* responderArgument = nullptr;

uint16_t big16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Past the name at `at` (labels or a compression pointer); false when it runs out of bytes.
bool skipName(const std::vector<uint8_t>& b, size_t& at)
{
    while (at < b.size()) {
        const uint8_t length = b[at];
        if (length == 0) {
            ++at;
            return true;
        }
        if ((length & 0xc0) == 0xc0) {
            at += 2;
            return at <= b.size();
        }
        at += size_t(length) + 1;
    }
    return false;
}

// The name at `at` in lower case, dot-separated, following compression pointers; `at` goes past
// it where it stands. False when it runs out of bytes or points in a loop.
bool readName(const std::vector<uint8_t>& b, size_t& at, std::string& name)
{
    name.clear();
    size_t p = at;
    bool jumped = false;
    for (int steps = 0; steps < 128 && p < b.size(); ++steps) {
        const uint8_t length = b[p];
        if (length == 0) {
            if (!jumped)
                at = p + 1;
            return true;
        }
        if ((length & 0xc0) == 0xc0) {
            if (p + 1 >= b.size())
                return false;
            if (!jumped)
                at = p + 2;
            jumped = true;
            p = size_t(length & 0x3f) << 8 | b[p + 1];
            continue;
        }
        if ((length & 0xc0) != 0 || p + 1 + length > b.size())
            return false;
        if (!name.empty())
            name += '.';
        for (size_t i = 0; i < length; ++i) {
            const char c = char(b[p + 1 + i]);
            name += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }
        p += size_t(length) + 1;
    }
    return false;
}

// An address record for the host name: class (without the cache-flush bit), type and data, in
// the order of RFC 6762 8.2's comparison.
using hostRecord = std::tuple<uint16_t, uint16_t, std::vector<uint8_t>>;

// Caps every time to live of the DNS message at `dns` in the IP datagram, and makes the UDP
// checksum again; false (nothing changed) when the datagram is not one of the responder's.
bool capTimesToLive(std::vector<uint8_t>& b, bool ipv6, uint32_t cap)
{
    size_t udp;
    if (ipv6) {
        if (b.size() < 48 || b[6] != 17)
            return false;
        udp = 40;
    } else {
        if (b.size() < 28 || b[9] != 17)
            return false;
        udp = size_t(b[0] & 0x0f) * 4;
    }
    if (b.size() < udp + 8 + 12 || big16(&b[udp]) != LWIP_IANA_PORT_MDNS)
        return false;
    const size_t dns = udp + 8;
    size_t at = dns + 12;
    for (unsigned q = big16(&b[dns + 4]); q > 0; --q) {
        if (!skipName(b, at) || at + 4 > b.size())
            return false;
        at += 4;
    }
    unsigned records = unsigned(big16(&b[dns + 6])) + big16(&b[dns + 8]) + big16(&b[dns + 10]);
    for (; records > 0; --records) {
        if (!skipName(b, at) || at + 10 > b.size())
            return false;
        const uint32_t ttl = uint32_t(b[at + 4]) << 24 | uint32_t(b[at + 5]) << 16 | uint32_t(b[at + 6]) << 8 | b[at + 7];
        const uint32_t capped = std::min(ttl, cap);
        for (int i = 0; i < 4; ++i)
            b[at + 4 + size_t(i)] = uint8_t(capped >> (24 - 8 * i));
        at += 10 + big16(&b[at + 8]);
        if (at > b.size())
            return false;
    }
    // The checksum over the pseudo header and the datagram (RFC 768, RFC 8200 8.1).
    const size_t length = b.size() - udp;
    uint32_t sum = 17 + uint32_t(length);
    const size_t from = ipv6 ? 8 : 12, to = ipv6 ? 40 : 20;
    for (size_t i = from; i < to; i += 2)
        sum += big16(&b[i]);
    b[udp + 6] = b[udp + 7] = 0;
    for (size_t i = udp; i + 1 < b.size(); i += 2)
        sum += big16(&b[i]);
    if ((b.size() - udp) & 1)
        sum += uint32_t(b.back()) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    uint16_t checksum = uint16_t(~sum);
    if (checksum == 0)
        checksum = 0xffff;
    b[udp + 6] = uint8_t(checksum >> 8);
    b[udp + 7] = uint8_t(checksum);
    return true;
}

void rewriteBuffer(struct pbuf* p, bool ipv6)
{
    std::vector<uint8_t> bytes(p->tot_len);
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    if (capTimesToLive(bytes, ipv6, rewrite.cap))
        pbuf_take(p, bytes.data(), p->tot_len);
}

err_t rewrittenOutput4(struct netif* interface, struct pbuf* p, const ip4_addr_t* address)
{
    if (interface == rewrite.interface && p)
        rewriteBuffer(p, false);
    return rewrite.output4 ? rewrite.output4(interface, p, address) : err_t(ERR_IF);
}

err_t rewrittenOutput6(struct netif* interface, struct pbuf* p, const ip6_addr_t* address)
{
    if (interface == rewrite.interface && p)
        rewriteBuffer(p, true);
    return rewrite.output6 ? rewrite.output6(interface, p, address) : err_t(ERR_IF);
}

// While it lives, what the responder sends on the interface has its times to live capped.
class ttlCap {
public:
    ttlCap(struct netif* interface, uint32_t cap)
    {
        if (!interface || rewrite.interface)
            return;
        rewrite = {interface, interface->output, interface->output_ip6, cap};
        interface->output = &rewrittenOutput4;
        interface->output_ip6 = &rewrittenOutput6;
        active = true;
    }
    ~ttlCap()
    {
        if (!active)
            return;
        rewrite.interface->output = rewrite.output4;
        rewrite.interface->output_ip6 = rewrite.output6;
        rewrite = ttlRewrite();
    }
    ttlCap(const ttlCap&) = delete;
    ttlCap& operator=(const ttlCap&) = delete;

private:
    bool active = false;
};

// The responder's port: a query from another port than 5353 is a legacy one, answered by unicast
// with times to live of at most 10 s.
void receive(void* argument, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* address, u16_t port)
{
    (void)argument;
    if (!responderReceive) {
        pbuf_free(p);
        return;
    }
    auto owner = interfaceOwners().find(ip_current_input_netif());
    if (owner != interfaceOwners().end() && p) {
        std::vector<uint8_t> message(p->tot_len);
        pbuf_copy_partial(p, message.data(), p->tot_len, 0);
        owner->second->onMessage(message);
    }
    if (port == LWIP_IANA_PORT_MDNS) {
        responderReceive(responderArgument, pcb, p, address, port);
        return;
    }
    ttlCap cap(ip_current_input_netif(), mdns::legacyTimeToLive);
    responderReceive(responderArgument, pcb, p, address, port);
}

void txtCallback(struct mdns_service* service, void* data)
{
    const auto* record = static_cast<const mdns::serviceRecord*>(data);
    for (const std::string& text : record->texts)
        mdns_resp_add_service_txtitem(service, text.c_str(), uint8_t(text.size()));
}

} // namespace

mdns::mdns(const std::string& name) : protocol("mdns"), hostName(name) {}

mdns::~mdns() { withdraw(); }

std::string mdns::labelOf(const std::string& name) { return name.substr(0, maxLabel); }

bool mdns::addressToString(std::span<const uint8_t>, std::string&) { return false; }
bool mdns::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }
int mdns::sendUp(msg&) { return 2; }
int mdns::getIndex(std::string&, msg&) { return 1; }

int mdns::sendDown(std::unique_ptr<msg> packet)
{
    protocol* below = getLower();
    return below ? below->down(this, std::move(packet)) : 0;
}

netif* mdns::getNetif()
{
    protocol* layer = findLower("ip");
    if (!layer)
        layer = findLower("ipv6");
    auto* ipLayer = dynamic_cast<ip*>(layer);
    return ipLayer ? ipLayer->getNetifAt(0) : nullptr;
}

bool mdns::init()
{
    if (isPhyOsTransport(this)) {
        log(3, "%s: dns requires regular transprot", "mdns::init");
        return false;
    }
    if (hostName.size() > maxLabel) {
        log(4, "%s: host name cut to %zu bytes", "mdns::init", maxLabel);
        hostName = labelOf(hostName);
    }
    {
        lwipCore core;
        startResponder();
        netif* interface = getNetif();
        if (interface && !announced) {
            if (announcedInterfaces().count(interface)) {
                log(3, "%s: failed to add netif", "mdns::init");
                return false;
            }
            // The responder counts a probe only once it went out over IPv4 and IPv6: an interface
            // without an IPv6 address would probe for ever and never answer. It gets its link-local
            // one, as hosts that speak mDNS have, and reports its groups with MLD as with IGMP.
            bool hasIpv6 = false;
            for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i)
                hasIpv6 = hasIpv6 || !ip6_addr_isinvalid(netif_ip6_addr_state(interface, i));
            if (!hasIpv6) {
                interface->flags |= NETIF_FLAG_MLD6;
                netif_create_ip6_linklocal_address(interface, 1);
            }
            if (mdns_resp_add_netif(interface, hostName.c_str(), timeToLive) != ERR_OK) {
                log(3, "%s: failed to add netif", "mdns::init");
                return false;
            }
            announcedInterfaces().insert(interface);
            interfaceOwners()[interface] = this;
            announced = interface;
            probing = true;
        }
    }
    return protocol::init();
}

void mdns::startResponder()
{
    lwipCore core;
    if (responderStarted)
        return;
    mdns_resp_init();
    mdns_resp_register_name_result_cb(&probingResult);
    responderStarted = true;
    for (struct udp_pcb* pcb = udp_pcbs; pcb; pcb = pcb->next) {
        if (pcb->local_port != LWIP_IANA_PORT_MDNS || pcb->recv == &receive)
            continue;
        responderReceive = pcb->recv;
        responderArgument = pcb->recv_arg;
        udp_recv(pcb, &receive, nullptr);
        break;
    }
}

void mdns::withdraw()
{
    lwipCore core;
    if (announced) {
        {
            // Goodbye: every record once more, with time to live 0, so that caches drop them.
            ttlCap goodbye(announced, 0);
            mdns_resp_announce(announced);
        }
        if (mdns_resp_remove_netif(announced) != ERR_OK)
            log(3, "%s: failed to remove netif", "mdns::close");
        announcedInterfaces().erase(announced);
        interfaceOwners().erase(announced);
        announced = nullptr;
    }
    records.clear();
}

bool mdns::close()
{
    withdraw();
    return protocol::close();
}

std::string mdns::getDefinition()
{
    return newCommandPrefix() + " " + idOf(getLower()) + " mdns " + quoteCommandWord(getHostName());
}

std::string mdns::get()
{
    std::string text = protocol::get();
    if (!text.empty())
        text += "\n";
    // Read only: listed as such, so that a saved session does not set it again.
    return text + "read " + getId() + " Hostname " + quoteCommandWord(getHostName());
}

std::string mdns::getHostName()
{
    lwipCore core;
    return hostName;
}

void mdns::onNameConflict()
{
    // Another host holds the name: the next one of "<name>-2", "<name>-3", ... is probed for
    // (RFC 6762 9), then announced and answered; the user learns the new name.
    if (!announced)
        return;
    if (conflicts >= maxConflicts) {
        log(3, "%s: %s taken, no further name tried", "mdns::onNameConflict", hostName.c_str());
        return;
    }
    ++conflicts;
    if (baseName.empty())
        baseName = hostName;
    const std::string suffix = "-" + std::to_string(conflicts + 1);
    const std::string renamed = labelOf(baseName.substr(0, maxLabel - std::min(maxLabel, suffix.size())) + suffix);
    const std::string previous = hostName;
    if (mdns_resp_rename_netif(announced, renamed.c_str()) != ERR_OK) {
        log(3, "%s: cannot rename %s", "mdns::onNameConflict", previous.c_str());
        return;
    }
    hostName = renamed;
    probing = true;
    log(4, "%s: %s is taken, now %s", "mdns::onNameConflict", previous.c_str(), renamed.c_str());
    event("%s %s %s\n", "conflict", previous.c_str(), renamed.c_str());
}

void mdns::onMessage(const std::vector<uint8_t>& b)
{
    if (!announced || b.size() < 12)
        return;
    const bool response = (b[2] & 0x80) != 0;
    const std::string own = hostName + ".local";
    std::string lowerOwn;
    for (char c : own)
        lowerOwn += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    // This host's address records, sorted.
    std::vector<hostRecord> ours;
    const ip4_addr_t* v4 = netif_ip4_addr(announced);
    if (v4 && !ip4_addr_isany(v4)) {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&v4->addr);
        ours.emplace_back(uint16_t(1), uint16_t(1), std::vector<uint8_t>(a, a + 4));
    }
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
        if (!ip6_addr_isvalid(netif_ip6_addr_state(announced, i)))
            continue;
        const uint8_t* a = reinterpret_cast<const uint8_t*>(netif_ip6_addr(announced, i)->addr);
        ours.emplace_back(uint16_t(1), uint16_t(28), std::vector<uint8_t>(a, a + 16));
    }
    std::sort(ours.begin(), ours.end());

    size_t at = 12;
    std::string name;
    for (unsigned q = big16(&b[4]); q > 0; --q) {
        if (!readName(b, at, name) || at + 4 > b.size())
            return;
        at += 4;
    }
    const unsigned answers = big16(&b[6]), authorities = big16(&b[8]);
    std::vector<hostRecord> claimed;   // response: its answers; query: its authority records
    for (unsigned r = 0; r < answers + authorities; ++r) {
        if (!readName(b, at, name) || at + 10 > b.size())
            return;
        const uint16_t type = big16(&b[at]), klass = uint16_t(big16(&b[at + 2]) & 0x7fff);
        const size_t length = big16(&b[at + 8]);
        if (at + 10 + length > b.size())
            return;
        const bool wanted = response ? r < answers : r >= answers;
        if (wanted && name == lowerOwn && klass == 1 && (type == 1 || type == 28))
            claimed.emplace_back(klass, type, std::vector<uint8_t>(b.begin() + long(at + 10), b.begin() + long(at + 10 + length)));
        at += 10 + length;
    }
    if (claimed.empty())
        return;
    std::sort(claimed.begin(), claimed.end());
    if (response) {
        // Records of ours (our own message heard again) are no conflict.
        bool foreign = false;
        for (const hostRecord& record : claimed)
            foreign = foreign || !std::binary_search(ours.begin(), ours.end(), record);
        if (!foreign || probing)
            return;   // while probing, lwIP's responder takes an answer for the name as a conflict
        log(4, "%s: another host claims %s, probing again", "mdns::onMessage", hostName.c_str());
        probing = true;
        mdns_resp_restart(announced);
        return;
    }
    if (!probing || claimed == ours)
        return;
    // Simultaneous probes: the lexicographically later records win; the loser probes again and
    // then finds the name answered by the winner.
    if (std::lexicographical_compare(ours.begin(), ours.end(), claimed.begin(), claimed.end())) {
        log(4, "%s: another host probes for %s too and wins the tie, probing again", "mdns::onMessage",
            hostName.c_str());
        mdns_resp_restart(announced);
    }
}

bool mdns::set(const std::string& key, const std::string& value)
{
    if (key == "Services") {
        std::vector<std::string> items;
        splitList(value, items);
        // A tag already in the list is not published twice.
        for (const std::string& item : items)
            if (std::find(serviceList.begin(), serviceList.end(), item) == serviceList.end())
                serviceList.push_back(item);
        return registerServices();
    }
    return protocol::set(key, value);
}

bool mdns::registerServices()
{
    protocol* bottom = getBottom();
    lwipCore core;
    if (!announced)
        return true;
    // What was registered before goes: every item of the list is registered anew.
    for (const auto& r : records)
        if (r->slot >= 0)
            mdns_resp_del_service(announced, r->slot);
    records.clear();
    for (const std::string& item : serviceList) {
        protocol* layer = bottom ? bottom->findUpperByTag(item) : nullptr;
        if (!layer)
            continue;
        enum mdns_sd_proto proto;
        int port;
        if (auto* u = dynamic_cast<udp*>(layer->findLower("udp"))) {
            proto = DNSSD_PROTO_UDP;
            port = u->portFromName();
        } else if (auto* t = dynamic_cast<tcp*>(layer->findLower("tcp"))) {
            proto = DNSSD_PROTO_TCP;
            port = t->portFromName();
        } else {
            continue;
        }
        std::string name = layer->getDnsInstance().empty() ? hostName : layer->getDnsInstance();
        std::string type = "_" + layer->baseObject::getName();
        if (name.size() > maxLabel || type.size() > maxLabel)
            log(4, "%s: service name or type of %s cut to %zu bytes", "mdns::registerServices", item.c_str(), maxLabel);
        name = labelOf(name);
        type = labelOf(type);
        auto record = std::make_unique<serviceRecord>();
        for (const std::string& text : layer->getTxtDns())
            record->texts.push_back(labelOf(text));
        record->description = name + " " + type + " " + (proto == DNSSD_PROTO_TCP ? "tcp" : "udp") + " " +
                              std::to_string(port);
        record->slot = mdns_resp_add_service(announced, name.c_str(), type.c_str(), proto, uint16_t(port), timeToLive,
                                             txtCallback, record.get());
        if (record->slot < 0)
            log(4, "%s: the responder refused %s", "mdns::registerServices", record->description.c_str());
        records.push_back(std::move(record));
    }
    return true;
}

std::vector<std::string> mdns::registeredServices()
{
    lwipCore core;
    std::vector<std::string> out;
    for (const auto& r : records)
        if (r->slot >= 0)
            out.push_back(r->description);
    return out;
}

} // namespace vq
