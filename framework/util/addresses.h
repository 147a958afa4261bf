#pragma once
// Address texts and socket addresses, host and port pairs, the pieces of SIP-style URIs,
// name resolution through DNS, and DNS names in wire form.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

// ---- Address texts and socket addresses

// IPv4: dotted decimal; IPv6: "[groups]" with "%scope" when the scope id is above 1. The
// port (host order) is stored when `port` is given. True.
bool sockaddrToText(const sockaddr* address, std::string& text, int* port);
// Eight groups (host order) in lower-case hex without leading zeros; the first run of zero
// groups (one group included) becomes "::", later zero groups are written "0".
bool ipv6GroupsToText(const uint16_t groups[8], std::string& text);
// A socket address from a port (host order) and an address text (null: the any-address).
// A text with ':' is IPv6 ("%scope" overrides `scope`, "/prefix" is dropped, brackets are
// removed). Result: 28 (IPv6), 16 (IPv4) or 0 when the text is not an address.
int buildSockaddr(int port, const char* text, sockaddr_storage& address, uint32_t scope);
// Parses an address text (IPv6 when it holds more than one ':'; brackets and "%" scope
// removed) into `address`; the port value is stored in the port field as given. The address
// bytes go to `bytes` (16 or 4) when given. Result: 28, 16 or 0.
int parseSockaddr(const char* text, uint16_t port, bool* ipv6, uint8_t* bytes, sockaddr_storage& address);
// Four decimal parts (missing parts count as 0) into a host-order value.
uint32_t ipv4TextToInt(const char* text);
bool ipv4IntToText(uint32_t value, std::string& text);
// Wraps an IPv6 text in "[" "]" (when it holds ':' and is not bracketed yet).
std::string& bracketIPv6(std::string& text);
// "host:port", "[v6]:port" or a bare IPv6 address; the port is written only when present.
bool splitHostPort(const char* text, std::string& host, int& port);
void joinHostPort(const char* host, int port, std::string& text);
// The local IPv4 address the host uses toward the destination.
bool localAddressFor(const char* destination, std::string& address);
// Position of the adapter address equal to the text (letter case ignored), or -1.
int adapterIndexByAddress(const char* address, bool ipv6);

// ---- URI pieces

bool uriSplitScheme(const char* text, std::string& scheme, std::string& rest);
void uriGetHostPort(const char* text, std::string& host, int* port);
void uriGetHost(const char* text, std::string& host);
void uriGetUser(const char* text, std::string& user);
void uriGetParams(const char* text, std::string& params);
void uriStripUserDots(const char* text, std::string& out, bool stripWithoutUser);
void uriUserAlnumOnly(const char* text, std::string& out);

// ---- Name resolution

enum : uint16_t { DNS_TYPE_A = 1, DNS_TYPE_AAAA = 28 };

// Status of a DNS query.
enum : int {
    DNS_STATUS_OK = 0,
    DNS_STATUS_INVALID_NAME = 123,
    DNS_STATUS_TIMEOUT = 1460,
    DNS_STATUS_FORMAT_ERROR = 9001,
    DNS_STATUS_SERVER_FAILURE = 9002,
    DNS_STATUS_NAME_ERROR = 9003,
    DNS_STATUS_NOT_IMPLEMENTED = 9004,
    DNS_STATUS_REFUSED = 9005,
    DNS_STATUS_NO_RECORDS = 9501,
    DNS_STATUS_BAD_PACKET = 9502,
    DNS_STATUS_NO_SERVERS = 9852,
};

// One resource record of an answer; records form a list through `next`.
struct DnsRecord {
    DnsRecord* next = nullptr;
    std::string name;
    uint16_t type = 0;
    uint32_t ttl = 0;
    std::vector<uint8_t> data;
};

// Queries the servers (null: those of the resolver configuration, with its time-out and
// attempts) for the name and record type. On DNS_STATUS_OK `*results` holds the answer
// records, freed with dnsFreeRecords.
int dnsQuery(const char* name, uint16_t type, unsigned options, const std::vector<std::string>* servers,
             DnsRecord** results, void* reserved);
void dnsFreeRecords(DnsRecord* list, int unused);
// The first A (or AAAA with `ipv6`) answer as text ("2001:db8:0:0:0:0:0:1" for AAAA): the hosts
// file's entry for the name when it has one, otherwise the DNS answer.
// False for a name that already is an address (nothing is sent) and when the query fails.
bool resolveHostName(const char* name, std::string& address, bool ipv6);
// The first address of the family that the hosts file at `path` lists for the name (any case).
bool lookUpHostsFile(const char* name, std::string& address, bool ipv6, const char* path);
// The resolved IPv4 address text, or the name itself.
void resolveOrKeep(const char* name, std::string& out);
// True when both names resolve (IPv4) to the same text; an unresolved name stands for itself.
bool sameHost(const char* a, const char* b);

// ---- DNS names in wire form

// Appends '.' to the name when missing and writes every label as a length byte and its
// characters (no final zero label). Result: bytes written; 0 for an empty name, a label
// longer than 63 characters or more than 1024 bytes.
int dnsNameToLabels(std::string& name, std::vector<uint8_t>& out);

// Reads a name in wire form from an object with a byte reader (`ReadBits(8)` and
// `GetRemaining()`), positioned on the name. A zero byte ends the name (its final '.' is
// removed); a compression pointer is consumed but not followed (the name keeps its final
// '.'). A label that runs past the data gives an empty name; nothing beyond the data is read.
template <class Reader>
void dnsNameFromLabels(Reader& object, std::string& out)
{
    out.clear();
    for (;;) {
        if (object.GetRemaining() < 1) {
            out.clear();
            return;
        }
        const unsigned length = static_cast<unsigned>(object.ReadBits(8)) & 0xFF;
        if (length == 0) {
            if (!out.empty() && out.back() == '.')
                out.pop_back();
            return;
        }
        if ((length & 0xC0) == 0xC0) {
            if (object.GetRemaining() < 1) {
                out.clear();
                return;
            }
            object.ReadBits(8);
            return;
        }
        if (static_cast<long long>(object.GetRemaining()) < static_cast<long long>(length)) {
            out.clear();
            return;
        }
        for (unsigned i = 0; i < length; ++i)
            out += static_cast<char>(object.ReadBits(8) & 0xFF);
        out += '.';
    }
}

} // namespace vq
