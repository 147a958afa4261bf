// The control surface of the ip layer: the DHCP and "Ping" commands, the parameter listing and
// setting, the statistics, the status and definition texts and reset.
#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/icmp.h"
#include "net/ip.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include "lwip/dhcp.h"
#include "lwip/netif.h"
#include "lwip/prot/dhcp.h"
#include "lwip/tcpip.h"

#include <cstdio>
#include <cstdlib>

namespace vq {

struct ip::pingJob {
    std::string address;
    ip* layer = nullptr;
};

namespace {

constexpr uint32_t pingInterval = 100;   // ms between the requests of a repeated ping

// lwIP's core lock for one scope, when lwIP runs (without it no interface exists).
//
// The DHCP calls below run under the core lock alone: the interfaces keep their place while the
// layer exists, and the lwIP lock is not held across them, because lwIP reports the address
// change of a release to the ethernet layer, which takes its graph lock, while a receive
// thread holding that graph lock may wait for the lwIP lock.
class coreLockScope {
public:
    coreLockScope() : held(sys_mutex_valid(&lock_tcpip_core))
    {
        if (held) LOCK_TCPIP_CORE();
    }
    ~coreLockScope()
    {
        if (held) UNLOCK_TCPIP_CORE();
    }
    coreLockScope(const coreLockScope&) = delete;
    coreLockScope& operator=(const coreLockScope&) = delete;

private:
    bool held;
};

// Asks the lease of the interface's DHCP client anew. A client that holds a lease renews it; a
// client that gave its lease back (or never ran) starts over with a discovery, since a renewal
// needs the server and address that the release forgot; a client in the middle of getting a
// lease is left to finish. Caller holds the core lock.
void askLease(struct netif* interface)
{
    struct dhcp* client = netif_dhcp_data(interface);
    if (!client || client->state == DHCP_STATE_OFF) {
        dhcp_start(interface);
        return;
    }
    if (client->state == DHCP_STATE_BOUND || client->state == DHCP_STATE_RENEWING ||
        client->state == DHCP_STATE_REBINDING)
        dhcp_renew(interface);
}

std::string decimalText(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

} // namespace

// The icmp6 (IPv6 mode) or icmp layer above, of that type; none otherwise.
static icmp* icmpAbove(ip& layer)
{
    if (layer.isIPv6()) return nullptr;
    return dynamic_cast<icmp*>(layer.findUpperByName("icmp"));
}

static icmp6* icmp6Above(ip& layer)
{
    if (!layer.isIPv6()) return nullptr;
    return dynamic_cast<icmp6*>(layer.findUpperByName("icmp6"));
}

// ---- commands ----------------------------------------------------------------------------------

bool ip::query(const std::vector<std::string>& given, std::string& result)
{
    protocol* link = findLower("ethernet");
    if (link && dhcp && given.size() == 1) {
        const std::string& command = given[0];
        if (command == "Release_IP") {
            // Under lwIP's core lock throughout: a lease that lwIP binds meanwhile relinks the
            // layer under its new name on lwIP's thread, which holds that lock.
            coreLockScope core;
            if (getName() != "0.0.0.0") {
                link->removeProtocol(getName(), false);   // relinked at once; this also clears the lower link
                setLower(link);
                if (struct netif* first = getNetif(0)) dhcp_release_and_stop(first);
                setName("0.0.0.0");
                link->addProtocol(getName(), this);   // with the lower link set, this records a second lower
                setSecondLower(nullptr);
            }
            result = "released";
            return true;
        }
        if (command == "Get_IP") {
            if (getName() != "0.0.0.0") return true;
            {
                coreLockScope core;
                if (struct netif* first = getNetif(0)) askLease(first);
            }
            result = "issued";
            return true;
        }
        if (command == "Renew_IP") {
            {
                coreLockScope core;
                if (struct netif* first = getNetif(0)) askLease(first);
            }
            result = "renewed";
            return true;
        }
    }

    std::vector<std::string> words = given;
    if (given.size() == 1 && given[0].find("Ping") != std::string::npos) {
        std::string counted;
        const int count = getToken(given[0].c_str(), counted, 0, ' ', 0);
        words.clear();
        for (int i = 1; i <= count; ++i) {
            std::string word;
            getToken(given[0].c_str(), word, i, ' ', 0);
            words.push_back(word);
        }
    }

    if (words.size() >= 2 && words[0] == "Ping") {
        if (words.size() == 2) {
            if (icmp6* layer6 = icmp6Above(*this)) {
                result = std::to_string(unsigned(layer6->ping(words[1])));
                return true;
            }
            if (icmp* layer4 = icmpAbove(*this)) {
                result = std::to_string(unsigned(layer4->ping(words[1])));
                return true;
            }
        } else if (words.size() == 3) {
            const long count = std::atol(words[2].c_str());
            if (count > 0) {
                pingsLeft = int32_t(count > INT32_MAX ? INT32_MAX : count);
                auto job = std::make_shared<pingJob>();
                job->address = words[1];
                job->layer = this;
                timer->addEvent(
                    1, pingInterval, [this, job](vq::event& e) { return pingTick(e, job); }, job.get());
                result = words[2];
                return true;
            }
        }
    }
    return protocol::query(words, result);
}

bool ip::pingTick(vq::event& e, const std::shared_ptr<pingJob>& job)
{
    if (!e.data || !job) return false;
    if (icmp6* layer6 = icmp6Above(*this)) layer6->ping(job->address);
    else if (icmp* layer4 = icmpAbove(*this)) layer4->ping(job->address);
    if (--pingsLeft < 1) e.kind = 0;   // not scheduled again; the job goes with the event
    return true;
}

// ---- parameters --------------------------------------------------------------------------------

std::string ip::get()
{
    std::string out = protocol::get();
    const std::string id = getId();
    const std::string domain = getDomainName();
    if (!domain.empty() && !findUpperByName("dhcp")) {
        if (!out.empty()) out += "\n";
        out += "set " + id + " Domain_Name " + domain;
    }
    if (!out.empty()) out += "\n";
    auto line = [&](const char* verb, const char* name, const std::string& value) {
        out += std::string(verb) + " " + id + " " + name + " " + value + "\n";
    };
    auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
    line("read", "Range", std::to_string(range));
    line("read", "State", hasAddress(true) ? "up" : "down");
    line("read", "Address", getName());
    line("set", "Dest_Address", getDestAddress());
    line("set", "Protocol", std::to_string(unsigned(getProtocolNumber())));
    line("read", "Skip", std::to_string(skip));
    line("read", "DHCP", flag(dhcp));
    line("set", "Allow_Random_Addresses", flag(allowRandomAddresses));
    line("set", "Loopback", flag(loopback));
    line("set", "Avoid_L3_Overlapping", flag(avoidL3Overlapping));
    line("set", "OS_ICMP", flag(osIcmp));
    const std::string netmask = getMask();
    if (!netmask.empty()) line("read", "Mask", netmask);
    std::string server;
    if (nextDnsServer(server) && !server.empty()) line("read", "DNS_Server", server);
    const std::string gateway = getDefaultGateway();
    if (!gateway.empty()) line("read", "Default_Gateway", gateway);

    double rtt = 0, loss = 0;
    bool timed = false;
    if (icmp6* layer6 = icmp6Above(*this)) {
        rtt = layer6->averageRtt();
        loss = layer6->lossRate();
        timed = true;
    } else if (icmp* layer4 = icmpAbove(*this)) {
        rtt = layer4->averageRtt();
        loss = layer4->lossRate();
        timed = true;
    }
    if (timed) {
        out += "read " + id + " RTT " + decimalText(rtt) + "\n";
        out += "read " + id + " Loss_Rate " + decimalText(loss);
    }
    return out;
}

bool ip::parameterValue(const std::string& key, std::string& value)
{
    // Read on the packet paths of the layers above (the echo's answers).
    if (key == "Dest_Address") {
        value = getDestAddress();
        return true;
    }
    return protocol::parameterValue(key, value);
}

bool ip::set(const std::string& key, const std::string& value)
{
    if (icmp6* layer6 = icmp6Above(*this)) layer6->set(key, value);
    else if (icmp* layer4 = icmpAbove(*this)) layer4->set(key, value);

    if (key == "Domain_Name") {
        setDomainName(value);
    } else if (key == "Dest_Address") {
        setDestAddress(value);
    } else if (key == "Protocol") {
        setProtocolNumber(uint8_t(std::atol(value.c_str()) & 0xFF));
    } else if (key == "Loopback") {
        loopback = value == "1";
    } else if (key == "Allow_Random_Addresses") {
        allowRandomAddresses = value == "1";
    } else if (key == "Avoid_L3_Overlapping") {
        avoidL3Overlapping = value == "1";
    } else if (key == "OS_ICMP") {
        osIcmp = value == "1";
    } else {
        return protocol::set(key, value);
    }
    return true;
}

// ---- statistics, status and definition ---------------------------------------------------------

bool ip::getStats(std::string& result, const std::string& statName)
{
    if (protocol::getStats(result, statName)) {
        if (statName.empty()) result += "\nIn_ARP_Packets\nOut_ARP_Packets";
        return true;
    }
    if (statName == "In_ARP_Packets") {
        result = std::to_string(inArpPackets);
        return true;
    }
    if (statName == "Out_ARP_Packets") {
        result = std::to_string(outArpPackets);
        return true;
    }
    return false;
}

std::string ip::describe()
{
    std::string text = protocol::describe();
    if (ipv6Mode) return text + "/" + std::to_string(prefixLength);
    text += " " + getDefaultGateway() + " " + getMask();
    const std::string domain = getDomainName();
    if (!domain.empty()) text += " " + domain;
    std::lock_guard g(textLock);
    for (const std::string& server : dnsServers) text += " " + server;
    return text;
}

std::string ip::getDefinition()
{
    // The later addresses of a range come back with the range's first layer.
    if (rangeMembers == 0) return std::string();
    std::string text = newCommandPrefix() + " " + idOf() + (ipv6Mode ? " ipv6" : " ip");
    if (dhcp) return text + " dhcp";
    if (linkLocal) return text + " " + quoteCommandWord("Link-Local");
    const std::string gateway = getDefaultGateway(), netmask = getMask();
    // An IPv6 address with its prefix length (the four-word form sets no gateway or mask).
    if (ipv6Mode && gateway.empty() && netmask.empty())
        return text + " " + commandWord(getName() + "/" + std::to_string(prefixLength));
    // The address form: address[/count][#range/skip], gateway, mask and the DNS server.
    std::string address = getName();
    if (rangeMembers > 1) address += "/" + std::to_string(rangeMembers);
    if (range != 1 || skip != 1) address += "#" + std::to_string(range) + "/" + std::to_string(skip);
    text += " " + commandWord(address) + " " + commandWord(gateway) + " " + commandWord(netmask);
    std::string server;
    {
        std::lock_guard g(textLock);
        if (!dnsServers.empty()) server = dnsServers.front();
    }
    if (findUpperByName("dns") && !server.empty()) text += " " + commandWord(server);
    return text;
}

void ip::reset()
{
    if (icmp6* layer6 = icmp6Above(*this)) layer6->reset();
    else if (icmp* layer4 = icmpAbove(*this)) layer4->reset();
}

} // namespace vq
