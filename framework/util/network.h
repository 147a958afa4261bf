#pragma once
// Network start-up, the adapter helpers (bound once by networkStartup), the adapters'
// addresses as the socket stacks and the agent list them, and the resolver configuration.
#include "core/util/systemAdapters.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace vq {

// Result of every adapter helper while they are not bound (before networkStartup or after
// releaseIpHelper).
constexpr int IPHLP_MISSING = -200;

// ---- Adapter helpers: 0 on success, an errno value on failure, IPHLP_MISSING when unbound.

// All interfaces with their unicast addresses of the family (AF_INET, AF_INET6 or AF_UNSPEC).
int iphlpGetAdaptersAddresses(int family, std::vector<SystemAdapter>& adapters);
// The IPv4 adapter list: every interface except the loopback one.
int iphlpGetAdaptersInfo(std::vector<SystemAdapter>& adapters);
// Number of interfaces, loopback included.
int iphlpGetNumberOfInterfaces(unsigned long* count);
// Index of the interface through which the system would send to the destination (its port
// is ignored).
int iphlpGetBestInterfaceEx(const sockaddr* destination, unsigned long* index);
// The same for an IPv4 destination in network byte order.
int iphlpGetBestInterface(in_addr_t destination, unsigned long* index);

struct IpAddrRow {
    in_addr address{};
    unsigned index = 0;
    in_addr mask{};
};
// Every IPv4 address of the host with its interface index, in adapter order.
int iphlpGetIpAddrTable(std::vector<IpAddrRow>& table);

// Index and name of every interface except the loopback one, in index order.
struct InterfaceInfoRow {
    unsigned index = 0;
    std::string name;
};
int iphlpGetInterfaceInfo(std::vector<InterfaceInfoRow>& table);

// One interface's row (from /sys/class/net/<name>); `index` selects the interface.
struct IfRow {
    unsigned index = 0;
    std::string name;
    int type = ADAPTER_TYPE_OTHER;   // ADAPTER_TYPE_* numbers
    unsigned mtu = 0;
    uint64_t speed = 0;              // bits per second; 0 when the link does not tell
    std::vector<uint8_t> hardware;   // link-layer address
    int adminStatus = 2;             // 1 up, 2 down
    int operStatus = 0;              // 5 operational (running), 0 not operational
    std::string operState;           // the kernel's word: "up", "down", "unknown", ...
    uint64_t inOctets = 0, inPackets = 0, inErrors = 0, inDiscards = 0;
    uint64_t outOctets = 0, outPackets = 0, outErrors = 0, outDiscards = 0;
};
// ENODEV when no interface has that index.
int iphlpGetIfEntry(IfRow& row);

// The IPv4 route the kernel picks for a destination (addresses in network byte order).
struct IpForwardRow {
    in_addr destination{};
    in_addr nextHop{};        // 0.0.0.0 for a destination on the link
    in_addr preferredSource{};
    unsigned index = 0;       // outgoing interface
};
// `source` 0 for any; ENETUNREACH (or the kernel's error) when no route leads there.
int iphlpGetBestRoute(in_addr_t destination, in_addr_t source, IpForwardRow& row);

// ---- Start-up

// First call only: empties the web-proxy texts (address, user name, secret word) and seeds the
// 15-bit generator with the time. Every call binds the adapter helpers. True.
bool networkStartup();
// Unbinds the adapter helpers. True.
bool releaseIpHelper();

// ---- Adapter addresses

// IPv4: the number of interfaces (IPHLP_MISSING when unbound). IPv6: the number of addresses
// getAdapterAddress lists, or the IPv4 result when the IPv6 listing is unavailable.
int getAdapterCount(bool ipv6);
// The IPv4 adapter at the position (or with the interface index, -1 for none): its first
// address, hardware address ("%02X" per byte), first gateway and wireless flag. Adapters
// without an address are listed only when a hardware output is given. A later matching
// adapter overwrites the outputs.
bool getAdapterInfoV4(std::string& address, int position, std::string* hardware, std::string* gateway,
                      int interfaceIndex, bool skipLow, bool* wireless);
// The address at the position (-1: count only). IPv4: `inOut` is the interface index to match
// (-1 for none). IPv6: `inOut` returns the number of addresses listed; loopback and tunnel
// adapters and "::1" are skipped; link-local addresses get "%<interface index>" with
// appendScope.
bool getAdapterAddress(bool ipv6, std::string* address, int position, int& inOut, bool appendScope,
                       std::string* hardware, bool skipLow, bool* wireless);
// Position of the first listed address that begins with the text (letter case ignored), -1.
int findAdapterByAddress(const char* address, bool ipv6);
// The DNS server of the adapter with that IPv4 address: the first name server of the
// resolver configuration (one configuration serves every adapter). Always true.
bool getAdapterDnsServer(std::string& server, const char* ipv4Address);
// Programs may always set the type-of-service byte here; nothing to change. 0.
int enableUserTosSetting();

// ---- Resolver configuration

struct ResolverConfig {
    std::vector<std::string> servers;   // "nameserver" values in order (at most 3)
    int timeoutSeconds = 5;             // "options timeout:n"
    int attempts = 2;                   // "options attempts:n"
};
// Where the resolver configuration is read from; null restores "/etc/resolv.conf".
// A name server may carry a port as an address with port ("127.0.0.1:5353", "[::1]:5353").
void setResolverConfigPath(const char* path);
ResolverConfig readResolverConfig();

} // namespace vq
