#pragma once
// Addresses as bytes (network order) and as text: IPv4, IPv6, MAC/EUI-64, address with
// port, and the host's IPv4 adapters.
#include <cstdint>
#include <string>

namespace vq {

// Dotted decimal of four bytes.
bool ipv4ToText(const uint8_t address[4], std::string& text);
// Reads up to four dot-separated decimal numbers, each stored modulo 256; missing parts are 0.
// Always true: telling whether a text is an address is isIpAddress's job.
bool textToIpv4(const char* text, uint8_t address[4]);
// "a.b.c.d:port": the port is the number after the first ':' (0 without ':'); the address
// part before it is written only when it has exactly three dots (else the output is empty).
bool splitAddressPort(const char* text, std::string& address, uint16_t& port);
// True when the text is an IPv4 or IPv6 address, with or without a port ("[v6]:port").
bool isAddressWithPort(const char* text, bool& ipv6);

// Six groups "%02x" (or "%02X") joined by ':'; reversed writes the last byte first.
bool macToText(const uint8_t mac[6], std::string& text, bool lowerCase, bool reversed);
// Six (MAC) or eight (EUI-64) hexadecimal groups joined by ':'. Writes 6 or 8 bytes;
// the output is untouched on failure.
bool textToMac(const char* text, uint8_t* bytes, bool reversed);
// Every one of `groups` (6 or 8) groups must be exactly two hexadecimal digits.
bool isValidMacText(const char* text, int groups);
// A MAC address in any of the forms isValidMacText takes, in either case, read to its six bytes
// and written back in the one form addresses are compared and keyed by ("02:00:00:00:00:aa").
// False, the output untouched, for any other text.
bool canonicalMacText(const std::string& text, std::string& canonical);

// Full IPv6 form: eight lower-case groups without leading zeros, no "::".
bool ipv6ToText(const uint8_t address[16], std::string& text);
// Parses an IPv6 text (scope and brackets with port accepted); output untouched on failure.
bool textToIpv6(const char* text, uint8_t address[16]);
// Rewrites a valid IPv6 text in the full form; invalid text stays unchanged and gives false.
bool normalizeIpv6Text(std::string& text);
// Rewrites a valid IPv6 text in the short form: the longest run of zero groups (the first
// of equally long runs, a single group included) becomes "::".
bool compressIpv6Text(std::string& text);

// Number of interfaces of the host, as one byte.
bool getInterfaceCount(uint8_t& count);
// First IPv4 address (and mask) of the adapter at that position of the adapter list
// (loopback is not part of it; an adapter without IPv4 address gives "0.0.0.0").
bool getAdapterIpv4Address(uint8_t adapter, std::string& address, std::string* mask);

} // namespace vq
