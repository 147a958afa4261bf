#pragma once
// The host's network adapters as one snapshot, and the address-text parser that the
// address helpers of both utility libraries share. Adapters come from getifaddrs, their
// kind from /sys/class/net and the IPv4 default gateways from /proc/net/route.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vq {

// Interface kinds, numbered as the adapter listings report them.
enum : int {
    ADAPTER_TYPE_OTHER = 1,
    ADAPTER_TYPE_ETHERNET = 6,
    ADAPTER_TYPE_LOOPBACK = 24,
    ADAPTER_TYPE_WIRELESS = 71,
    ADAPTER_TYPE_TUNNEL = 131,
};

struct SystemAdapter {
    std::string name;
    unsigned index = 0;                 // interface index (also the IPv6 scope of its link-local addresses)
    int type = ADAPTER_TYPE_OTHER;
    std::vector<uint8_t> hardware;      // link-layer address, as long as the link type has it
    struct Ipv4 {
        in_addr address{};
        in_addr mask{};
    };
    std::vector<Ipv4> ipv4;             // in the kernel's order
    std::vector<in6_addr> ipv6;         // unicast addresses, in the kernel's order
    std::string gateway;                // first IPv4 default gateway through this adapter, or empty
};

// Every interface of the current network namespace, ordered by interface index.
// False when the system refuses the listing.
bool listSystemAdapters(std::vector<SystemAdapter>& adapters);

// The readers of the kernel's texts: an interface's link type from the text of
// /sys/class/net/<name>/type (the fallback when it holds no number), and the first IPv4 default
// gateway of each interface from the text of /proc/net/route (header line first).
int linkTypeText(const std::string& text, int fallback);
std::map<std::string, std::string> defaultGatewaysOf(const std::string& routeTable);

// Number of interfaces of the current network namespace (loopback included); -1 on failure.
int systemInterfaceCount();

// The system's address-text parser as the address helpers use it: IPv4 is a dotted quad,
// optionally followed by ':' and a port; IPv6 is the usual text form, optionally with a
// numeric "%scope", optionally in square brackets followed by ':' and a port. On success the
// record (sockaddr_in or sockaddr_in6, port and scope included) is written to `out`.
bool parseAddressText(int family, const char* text, sockaddr_storage& out);

} // namespace vq
