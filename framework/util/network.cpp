#include "framework/util/network.h"

#include "core/util/platform.h"
#include "framework/util/addresses.h"
#include "framework/util/processSettings.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace vq {

namespace {

std::atomic<bool> startedUp{false};
std::atomic<bool> helperBound{false};

std::mutex resolverPathLock;
std::string resolverPath = "/etc/resolv.conf";

// Lowest first octet of listed IPv4 addresses when a caller asks for filtering; kept by
// the process-wide settings.
int adapterOctetFloor()
{
    return getAdapterOctetFloor();
}

bool startsWithNoCase(const std::string& text, const char* prefix)
{
    const size_t length = std::strlen(prefix);
    if (text.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

std::string hardwareText(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char pair[3];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

std::string ipv4Text(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool isLinkLocal(const in6_addr& address)
{
    return address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
}

} // namespace

// ---- Adapter helpers

int iphlpGetAdaptersAddresses(int family, std::vector<SystemAdapter>& adapters)
{
    if (!helperBound)
        return IPHLP_MISSING;
    if (!listSystemAdapters(adapters))
        return errno ? errno : EIO;
    for (SystemAdapter& adapter : adapters) {
        if (family == AF_INET)
            adapter.ipv6.clear();
        else if (family == AF_INET6)
            adapter.ipv4.clear();
    }
    return 0;
}

int iphlpGetAdaptersInfo(std::vector<SystemAdapter>& adapters)
{
    const int result = iphlpGetAdaptersAddresses(AF_INET, adapters);
    if (result != 0)
        return result;
    std::erase_if(adapters, [](const SystemAdapter& adapter) { return adapter.type == ADAPTER_TYPE_LOOPBACK; });
    return 0;
}

int iphlpGetNumberOfInterfaces(unsigned long* count)
{
    if (!helperBound)
        return IPHLP_MISSING;
    const int interfaces = systemInterfaceCount();
    if (interfaces < 0)
        return errno ? errno : EIO;
    *count = static_cast<unsigned long>(interfaces);
    return 0;
}

int iphlpGetBestInterfaceEx(const sockaddr* destination, unsigned long* index)
{
    if (!helperBound)
        return IPHLP_MISSING;
    if (!destination || (destination->sa_family != AF_INET && destination->sa_family != AF_INET6))
        return EINVAL;
    sockaddr_storage target{};
    const socklen_t length = destination->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&target, destination, length);
    // Any port will do: connecting a datagram socket only chooses the route.
    if (target.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(9);
    else
        reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(9);
    const int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        error = errno;
    ::close(fd);
    if (error)
        return error;

    std::vector<SystemAdapter> adapters;
    if (!listSystemAdapters(adapters))
        return errno ? errno : EIO;
    for (const SystemAdapter& adapter : adapters) {
        if (local.ss_family == AF_INET) {
            const in_addr address = reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
            for (const auto& item : adapter.ipv4)
                if (item.address.s_addr == address.s_addr) {
                    *index = adapter.index;
                    return 0;
                }
        } else {
            const auto* local6 = reinterpret_cast<const sockaddr_in6*>(&local);
            for (const auto& item : adapter.ipv6)
                if (std::memcmp(&item, &local6->sin6_addr, sizeof item) == 0 &&
                    (!isLinkLocal(item) || local6->sin6_scope_id == 0 || local6->sin6_scope_id == adapter.index)) {
                    *index = adapter.index;
                    return 0;
                }
        }
    }
    return ENODEV;
}

int iphlpGetBestInterface(in_addr_t destination, unsigned long* index)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = destination;
    return iphlpGetBestInterfaceEx(reinterpret_cast<const sockaddr*>(&target), index);
}

int iphlpGetIpAddrTable(std::vector<IpAddrRow>& table)
{
    table.clear();
    std::vector<SystemAdapter> adapters;
    const int result = iphlpGetAdaptersAddresses(AF_INET, adapters);
    if (result != 0)
        return result;
    for (const SystemAdapter& adapter : adapters)
        for (const auto& item : adapter.ipv4)
            table.push_back({item.address, adapter.index, item.mask});
    return 0;
}

int iphlpGetInterfaceInfo(std::vector<InterfaceInfoRow>& table)
{
    table.clear();
    if (!helperBound)
        return IPHLP_MISSING;
    std::vector<SystemAdapter> adapters;
    if (!listSystemAdapters(adapters))
        return errno ? errno : EIO;
    for (const SystemAdapter& adapter : adapters)
        if (adapter.type != ADAPTER_TYPE_LOOPBACK)
            table.push_back({adapter.index, adapter.name});
    return 0;
}

namespace {

bool readSysValue(const std::string& path, std::string& value)
{
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, value));
}

uint64_t readSysNumber(const std::string& path)
{
    std::string value;
    if (!readSysValue(path, value))
        return 0;
    return std::strtoull(value.c_str(), nullptr, 0);
}

} // namespace

int iphlpGetIfEntry(IfRow& row)
{
    if (!helperBound)
        return IPHLP_MISSING;
    std::vector<SystemAdapter> adapters;
    if (!listSystemAdapters(adapters))
        return errno ? errno : EIO;
    const SystemAdapter* adapter = nullptr;
    for (const SystemAdapter& candidate : adapters)
        if (candidate.index == row.index)
            adapter = &candidate;
    if (!adapter)
        return ENODEV;
    const std::string base = "/sys/class/net/" + adapter->name + "/";
    row.name = adapter->name;
    row.type = adapter->type;
    row.hardware = adapter->hardware;
    row.mtu = static_cast<unsigned>(readSysNumber(base + "mtu"));
    std::string speed;
    // Virtual links have no speed (the file is missing, unreadable or says -1).
    row.speed = readSysValue(base + "speed", speed) && std::atoll(speed.c_str()) > 0
                    ? static_cast<uint64_t>(std::atoll(speed.c_str())) * 1000000u
                    : 0;
    const unsigned flags = static_cast<unsigned>(readSysNumber(base + "flags"));
    row.adminStatus = (flags & IFF_UP) ? 1 : 2;
    readSysValue(base + "operstate", row.operState);
    const bool running = row.operState == "up" || (row.operState == "unknown" && (flags & IFF_UP));
    row.operStatus = running ? 5 : 0;
    const std::string stats = base + "statistics/";
    row.inOctets = readSysNumber(stats + "rx_bytes");
    row.inPackets = readSysNumber(stats + "rx_packets");
    row.inErrors = readSysNumber(stats + "rx_errors");
    row.inDiscards = readSysNumber(stats + "rx_dropped");
    row.outOctets = readSysNumber(stats + "tx_bytes");
    row.outPackets = readSysNumber(stats + "tx_packets");
    row.outErrors = readSysNumber(stats + "tx_errors");
    row.outDiscards = readSysNumber(stats + "tx_dropped");
    return 0;
}

int iphlpGetBestRoute(in_addr_t destination, in_addr_t source, IpForwardRow& row)
{
    if (!helperBound)
        return IPHLP_MISSING;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return errno;
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    auto addAttribute = [&request](unsigned short type, const void* data, size_t length) {
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
        std::memcpy(RTA_DATA(attribute), data, length);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    };
    addAttribute(RTA_DST, &destination, sizeof destination);
    request.route.rtm_dst_len = 32;
    if (source) {
        addAttribute(RTA_SRC, &source, sizeof source);
        request.route.rtm_src_len = 32;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    std::vector<char> answer(8192);
    const ssize_t received = ::recv(fd, answer.data(), answer.size(), 0);
    const int receiveError = errno;
    ::close(fd);
    if (received < 0)
        return receiveError;
    row = IpForwardRow{};
    row.destination.s_addr = destination;
    const size_t total = static_cast<size_t>(received);
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= total;) {
        auto* header = reinterpret_cast<nlmsghdr*>(answer.data() + offset);
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > total - offset)
            break;
        offset += NLMSG_ALIGN(header->nlmsg_len);
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return EIO;
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            return error->error ? -error->error : ENETUNREACH;
        }
        if (header->nlmsg_type != RTM_NEWROUTE)
            continue;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
        int attributesLength = static_cast<int>(RTM_PAYLOAD(header));
        for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLength);
             attribute = RTA_NEXT(attribute, attributesLength)) {
            const size_t size = RTA_PAYLOAD(attribute);
            if (attribute->rta_type == RTA_OIF && size >= sizeof(int)) {
                int index = 0;
                std::memcpy(&index, RTA_DATA(attribute), sizeof index);
                row.index = static_cast<unsigned>(index);
            } else if (attribute->rta_type == RTA_GATEWAY && size >= sizeof(in_addr)) {
                std::memcpy(&row.nextHop, RTA_DATA(attribute), sizeof(in_addr));
            } else if (attribute->rta_type == RTA_PREFSRC && size >= sizeof(in_addr)) {
                std::memcpy(&row.preferredSource, RTA_DATA(attribute), sizeof(in_addr));
            }
        }
        return row.index ? 0 : ENETUNREACH;
    }
    return ENETUNREACH;
}

// ---- Start-up

bool networkStartup()
{
    if (!startedUp.exchange(true)) {
        // The web-proxy texts start empty; the use-system-proxy flag stays as it was set.
        setWebProxy("", "", "", getWebProxy().useSystemProxy);
        srand15(static_cast<unsigned>(static_cast<uint64_t>(std::time(nullptr)) & 0xFFFFFFFFu));
    }
    helperBound = true;
    return true;
}

bool releaseIpHelper()
{
    helperBound = false;
    return true;
}

// ---- Adapter addresses

int getAdapterCount(bool ipv6)
{
    if (ipv6 && helperBound) {
        int count = 0;
        getAdapterAddress(true, nullptr, -1, count, false, nullptr, false, nullptr);
        return count;
    }
    unsigned long count = 0;
    const int result = iphlpGetNumberOfInterfaces(&count);
    if (result == IPHLP_MISSING)
        return IPHLP_MISSING;
    return result == 0 ? static_cast<int>(count) : 0;
}

bool getAdapterInfoV4(std::string& address, int position, std::string* hardware, std::string* gateway,
                      int interfaceIndex, bool skipLow, bool* wireless)
{
    const int count = getAdapterCount(false);
    if (count == IPHLP_MISSING)
        return false;
    if (position >= count)
        position = count - 1;
    if (wireless)
        *wireless = false;
    std::vector<SystemAdapter> adapters;
    if (iphlpGetAdaptersInfo(adapters) != 0)
        return false;

    bool matched = false;
    int listed = 0;
    const int floor = adapterOctetFloor();
    for (const SystemAdapter& adapter : adapters) {
        const std::string first = ipv4Text(adapter.ipv4.empty() ? in_addr{} : adapter.ipv4.front().address);
        if (first == "0.0.0.0" && !hardware)
            continue;
        if (skipLow && floor != 0 && std::atoi(first.c_str()) < floor)
            continue;
        const int current = listed++;
        if (current != position && (interfaceIndex < 0 || adapter.index != static_cast<unsigned>(interfaceIndex)))
            continue;
        if (wireless && adapter.type == ADAPTER_TYPE_WIRELESS)
            *wireless = true;
        if (hardware)
            *hardware = hardwareText(adapter.hardware);
        if (gateway)
            *gateway = adapter.gateway;
        address = first;
        matched = true;
    }
    return matched;
}

bool getAdapterAddress(bool ipv6, std::string* address, int position, int& inOut, bool appendScope,
                       std::string* hardware, bool skipLow, bool* wireless)
{
    if (!ipv6) {
        std::string discardAddress, discardGateway;
        return getAdapterInfoV4(address ? *address : discardAddress, position, hardware, &discardGateway, inOut,
                                skipLow, wireless);
    }
    if (wireless)
        *wireless = false;
    if (position != -1) {
        const int count = getAdapterCount(true);
        if (position >= count)
            position = count - 1;
    }
    inOut = 0;
    std::vector<SystemAdapter> adapters;
    const int result = iphlpGetAdaptersAddresses(AF_INET6, adapters);
    if (result == IPHLP_MISSING)
        return getAdapterAddress(false, address, position, inOut, appendScope, hardware, true, nullptr);
    if (result != 0)
        return false;

    bool written = false;
    for (const SystemAdapter& adapter : adapters) {
        if (adapter.type == ADAPTER_TYPE_LOOPBACK || adapter.type == ADAPTER_TYPE_TUNNEL)
            continue;
        for (const in6_addr& item : adapter.ipv6) {
            uint16_t groups[8];
            for (int i = 0; i < 8; ++i)
                groups[i] = static_cast<uint16_t>((item.s6_addr[2 * i] << 8) | item.s6_addr[2 * i + 1]);
            std::string text;
            ipv6GroupsToText(groups, text);
            if (text == "0.0.0.0" || text == "::1" || text == "::")
                continue;
            if (inOut == position && address) {
                if (hardware)
                    *hardware = hardwareText(adapter.hardware);
                if (appendScope && isLinkLocal(item))
                    text += "%" + std::to_string(adapter.index);
                // Only the adapter of the address asked for is reported as wireless.
                if (wireless)
                    *wireless = adapter.type == ADAPTER_TYPE_WIRELESS;
                *address = text;
                written = true;
            }
            ++inOut;
        }
    }
    return written;
}

int findAdapterByAddress(const char* address, bool ipv6)
{
    if (!address)
        return -1;
    const int count = getAdapterCount(ipv6);
    for (int position = 0; position < count; ++position) {
        std::string text;
        int index = -1;
        if (getAdapterAddress(ipv6, &text, position, index, false, nullptr, false, nullptr) &&
            startsWithNoCase(text, address))
            return position;
    }
    return -1;
}

bool getAdapterDnsServer(std::string& server, const char* /*ipv4Address*/)
{
    server.clear();
    const ResolverConfig config = readResolverConfig();
    if (!config.servers.empty()) {
        std::istringstream fields(config.servers.front());
        fields >> server;
    }
    return true;
}

int enableUserTosSetting()
{
    return 0;
}

// ---- Resolver configuration

void setResolverConfigPath(const char* path)
{
    std::lock_guard<std::mutex> guard(resolverPathLock);
    resolverPath = path ? path : "/etc/resolv.conf";
}

ResolverConfig readResolverConfig()
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(resolverPathLock);
        path = resolverPath;
    }
    ResolverConfig config;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword) || keyword[0] == '#' || keyword[0] == ';')
            continue;
        if (keyword == "nameserver") {
            std::string value;
            if (words >> value && config.servers.size() < 3)
                config.servers.push_back(value);
        } else if (keyword == "options") {
            std::string option;
            while (words >> option) {
                if (option.rfind("timeout:", 0) == 0)
                    config.timeoutSeconds = std::max(1, std::min(30, std::atoi(option.c_str() + 8)));
                else if (option.rfind("attempts:", 0) == 0)
                    config.attempts = std::max(1, std::min(5, std::atoi(option.c_str() + 9)));
            }
        }
    }
    return config;
}

} // namespace vq
