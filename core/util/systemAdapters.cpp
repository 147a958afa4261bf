#include "core/util/systemAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace vq {

namespace {

int linkTypeFromSysfs(const std::string& name, int fallback)
{
    std::ifstream in("/sys/class/net/" + name + "/type");
    std::ostringstream text;
    text << in.rdbuf();
    return linkTypeText(text.str(), fallback);
}

bool isWireless(const std::string& name)
{
    struct stat st;
    const std::string base = "/sys/class/net/" + name;
    return stat((base + "/wireless").c_str(), &st) == 0 || stat((base + "/phy80211").c_str(), &st) == 0;
}

int adapterType(int linkType, bool wireless)
{
    if (wireless || linkType == ARPHRD_IEEE80211 || linkType == ARPHRD_IEEE80211_RADIOTAP)
        return ADAPTER_TYPE_WIRELESS;
    switch (linkType) {
    case ARPHRD_LOOPBACK:
        return ADAPTER_TYPE_LOOPBACK;
    case ARPHRD_ETHER:
        return ADAPTER_TYPE_ETHERNET;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823: // IPv6 GRE
    case ARPHRD_NONE:
        return ADAPTER_TYPE_TUNNEL;
    default:
        return ADAPTER_TYPE_OTHER;
    }
}

// Default gateways per interface name from the kernel's IPv4 routing table.
std::map<std::string, std::string> defaultGateways()
{
    std::ifstream in("/proc/net/route");
    std::ostringstream text;
    text << in.rdbuf();
    return defaultGatewaysOf(text.str());
}

bool allDigits(const char* begin, const char* end)
{
    if (begin == end)
        return false;
    for (const char* p = begin; p != end; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

long digitsValue(const char* begin, const char* end)
{
    long value = 0;
    for (const char* p = begin; p != end && value <= 0xFFFFFFFFL; ++p)
        value = value * 10 + (*p - '0');
    return value;
}

} // namespace

int linkTypeText(const std::string& text, int fallback)
{
    std::istringstream in(text);
    int value = 0;
    if (in >> value)
        return value;
    return fallback;
}

std::map<std::string, std::string> defaultGatewaysOf(const std::string& routeTable)
{
    std::map<std::string, std::string> result;
    std::istringstream in(routeTable);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        const unsigned long destination = std::strtoul(dest.c_str(), nullptr, 16);
        const unsigned long netmask = std::strtoul(mask.c_str(), nullptr, 16);
        const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        if (destination != 0 || netmask != 0 || !(flagBits & RTF_GATEWAY) || result.count(iface))
            continue;
        in_addr address{};
        address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        result[iface] = text;
    }
    return result;
}

int systemInterfaceCount()
{
    std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> list(if_nameindex(), if_freenameindex);
    if (!list)
        return -1;
    int count = 0;
    for (const struct if_nameindex* item = list.get(); item->if_index != 0 || item->if_name; ++item)
        ++count;
    return count;
}

bool listSystemAdapters(std::vector<SystemAdapter>& adapters)
{
    adapters.clear();
    std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> names(if_nameindex(), if_freenameindex);
    if (!names)
        return false;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return false;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> addresses(raw, freeifaddrs);

    std::map<std::string, size_t> byName;
    for (const struct if_nameindex* item = names.get(); item->if_index != 0 || item->if_name; ++item) {
        SystemAdapter adapter;
        adapter.name = item->if_name;
        adapter.index = item->if_index;
        adapters.push_back(adapter);
    }
    std::sort(adapters.begin(), adapters.end(),
              [](const SystemAdapter& a, const SystemAdapter& b) { return a.index < b.index; });
    for (size_t i = 0; i < adapters.size(); ++i)
        byName[adapters[i].name] = i;

    std::map<std::string, int> packetTypes;
    for (const ifaddrs* entry = addresses.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_name)
            continue;
        // IPv4 addresses with a label ("eth0:1") belong to the interface before the ':'.
        std::string name = entry->ifa_name;
        auto found = byName.find(name);
        if (found == byName.end()) {
            name = name.substr(0, name.find(':'));
            found = byName.find(name);
            if (found == byName.end())
                continue;
        }
        SystemAdapter& adapter = adapters[found->second];
        switch (entry->ifa_addr->sa_family) {
        case AF_PACKET: {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
            adapter.hardware.assign(link->sll_addr, link->sll_addr + length);
            packetTypes[name] = link->sll_hatype;
            break;
        }
        case AF_INET: {
            SystemAdapter::Ipv4 address;
            address.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
            if (entry->ifa_netmask && entry->ifa_netmask->sa_family == AF_INET)
                address.mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr;
            adapter.ipv4.push_back(address);
            break;
        }
        case AF_INET6:
            adapter.ipv6.push_back(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
            break;
        default:
            break;
        }
    }

    const auto gateways = defaultGateways();
    for (SystemAdapter& adapter : adapters) {
        auto packet = packetTypes.find(adapter.name);
        const int linkType = linkTypeFromSysfs(adapter.name, packet == packetTypes.end() ? -1 : packet->second);
        adapter.type = adapterType(linkType, isWireless(adapter.name));
        auto gateway = gateways.find(adapter.name);
        if (gateway != gateways.end())
            adapter.gateway = gateway->second;
    }
    return true;
}

bool parseAddressText(int family, const char* text, sockaddr_storage& out)
{
    if (!text)
        return false;
    const char* end = text + std::strlen(text);
    if (family == AF_INET) {
        const char* colon = std::strchr(text, ':');
        const char* addressEnd = colon ? colon : end;
        long port = 0;
        if (colon) {
            if (!allDigits(colon + 1, end))
                return false;
            port = digitsValue(colon + 1, end);
            if (port > 65535)
                return false;
        }
        const std::string address(text, addressEnd);
        sockaddr_in record{};
        record.sin_family = AF_INET;
        if (inet_pton(AF_INET, address.c_str(), &record.sin_addr) != 1)
            return false;
        record.sin_port = htons(static_cast<uint16_t>(port));
        std::memset(&out, 0, sizeof out);
        std::memcpy(&out, &record, sizeof record);
        return true;
    }
    if (family != AF_INET6)
        return false;

    const char* addressBegin = text;
    const char* addressEnd = end;
    long port = 0;
    if (*text == '[') {
        const char* close = std::strchr(text, ']');
        if (!close)
            return false;
        addressBegin = text + 1;
        addressEnd = close;
        if (close + 1 != end) {
            if (close[1] != ':' || !allDigits(close + 2, end))
                return false;
            port = digitsValue(close + 2, end);
            if (port > 65535)
                return false;
        }
    }
    std::string address(addressBegin, addressEnd);
    unsigned long scope = 0;
    const size_t percent = address.find('%');
    if (percent != std::string::npos) {
        const char* scopeText = address.c_str() + percent + 1;
        if (!allDigits(scopeText, address.c_str() + address.size()))
            return false;
        scope = static_cast<unsigned long>(digitsValue(scopeText, address.c_str() + address.size()));
        if (scope > 0xFFFFFFFFUL)
            return false;
        address.resize(percent);
    }
    sockaddr_in6 record{};
    record.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address.c_str(), &record.sin6_addr) != 1)
        return false;
    record.sin6_port = htons(static_cast<uint16_t>(port));
    record.sin6_scope_id = static_cast<uint32_t>(scope);
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, &record, sizeof record);
    return true;
}

} // namespace vq
