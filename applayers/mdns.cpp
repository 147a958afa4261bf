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
#include "lwip/netif.h"

#include <algorithm>
#include <set>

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
        if (!responderStarted) {
            mdns_resp_init();
            responderStarted = true;
        }
        netif* interface = getNetif();
        if (interface && !announced) {
            if (announcedInterfaces().count(interface) ||
                mdns_resp_add_netif(interface, hostName.c_str(), timeToLive) != ERR_OK) {
                log(3, "%s: failed to add netif", "mdns::init");
                return false;
            }
            // The responder counts a probe only once it went out over IPv4 and IPv6: an interface
            // without an IPv6 address would probe for ever and never answer. It gets its link-local
            // one, as hosts that speak mDNS have.
            bool hasIpv6 = false;
            for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i)
                hasIpv6 = hasIpv6 || !ip6_addr_isinvalid(netif_ip6_addr_state(interface, i));
            if (!hasIpv6)
                netif_create_ip6_linklocal_address(interface, 1);
            announcedInterfaces().insert(interface);
            announced = interface;
        }
    }
    return protocol::init();
}

void mdns::withdraw()
{
    lwipCore core;
    if (announced) {
        if (mdns_resp_remove_netif(announced) != ERR_OK)
            log(3, "%s: failed to remove netif", "mdns::close");
        announcedInterfaces().erase(announced);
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
    return newCommandPrefix() + " " + idOf(getLower()) + " mdns " + quoteCommandWord(hostName);
}

std::string mdns::get()
{
    std::string text = protocol::get();
    if (!text.empty())
        text += "\n";
    // Read only: listed as such, so that a saved session does not set it again.
    return text + "read " + getId() + " Hostname " + quoteCommandWord(hostName);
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
