#include "core/util/addressText.h"

#include "core/util/systemAdapters.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace vq {

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The common form of a six-byte address, "hh:hh:hh:hh:hh:hh", read without the general
// pattern match (frames are addressed with it one by one); false for any other text.
bool readPlainMac(const char* text, uint8_t bytes[6])
{
    for (int i = 0; i < 6; ++i) {
        const char* group = text + 3 * i;
        const int high = hexValue(group[0]);
        if (high < 0) return false;
        const int low = hexValue(group[1]);
        if (low < 0) return false;
        if (group[2] != (i < 5 ? ':' : '\0')) return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// The address test of the utility library: "::1" and "127.0.0.1" at once; otherwise IPv6
// when the text holds more than one ':', brackets removed and a "%" scope cut off; the
// address must parse and must not be all zeros.
bool isIpAddressText(const std::string& text, bool& ipv6)
{
    if (text == "::1") {
        ipv6 = true;
        return true;
    }
    if (text == "127.0.0.1") {
        ipv6 = false;
        return true;
    }
    size_t colons = 0;
    std::string copy;
    for (char c : text) {
        colons += c == ':';
        if (c != '[' && c != ']')
            copy += c;
    }
    ipv6 = colons > 1;
    if (ipv6) {
        const size_t percent = copy.find('%');
        if (percent != std::string::npos)
            copy.resize(percent);
    }
    sockaddr_storage record;
    if (!parseAddressText(ipv6 ? AF_INET6 : AF_INET, copy.c_str(), record))
        return false;
    const uint8_t* bytes = ipv6 ? reinterpret_cast<const sockaddr_in6*>(&record)->sin6_addr.s6_addr
                                : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&record)->sin_addr);
    const size_t length = ipv6 ? 16 : 4;
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] != 0)
            return true;
    return false;
}

void readGroups(const uint8_t address[16], unsigned groups[8])
{
    for (int i = 0; i < 8; ++i)
        groups[i] = (static_cast<unsigned>(address[2 * i]) << 8) | address[2 * i + 1];
}

} // namespace

bool ipv4ToText(const uint8_t address[4], std::string& text)
{
    // Written digit by digit: the ip layer turns every packet's destination into text.
    char buffer[16];
    char* p = buffer;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *p++ = '.';
        unsigned v = address[i];
        if (v >= 100) {
            *p++ = char('0' + v / 100);
            v %= 100;
            *p++ = char('0' + v / 10);
            v %= 10;
        } else if (v >= 10) {
            *p++ = char('0' + v / 10);
            v %= 10;
        }
        *p++ = char('0' + v);
    }
    text.assign(buffer, p);
    return true;
}

bool textToIpv4(const char* text, uint8_t address[4])
{
    std::memset(address, 0, 4);
    const char* p = text ? text : "";
    for (int part = 0; part < 4; ++part) {
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            ++p;
        bool negative = false;
        if (*p == '+' || *p == '-')
            negative = *p++ == '-';
        if (*p < '0' || *p > '9')
            break;
        uint32_t value = 0;
        while (*p >= '0' && *p <= '9')
            value = value * 10 + static_cast<uint32_t>(*p++ - '0');
        address[part] = static_cast<uint8_t>(negative ? 0u - value : value);
        if (*p != '.')
            break;
        ++p;
    }
    return true;
}

bool splitAddressPort(const char* text, std::string& address, uint16_t& port)
{
    address.clear();
    port = 0;
    const std::string input = text ? text : "";
    // The text is an address and a port; nothing that long can be one.
    if (input.size() > 1023)
        return false;
    const size_t colon = input.find(':');
    if (colon != std::string::npos) {
        uint32_t value = 0;
        for (size_t i = colon + 1; i < input.size() && input[i] >= '0' && input[i] <= '9'; ++i)
            value = value * 10 + static_cast<uint32_t>(input[i] - '0');
        port = static_cast<uint16_t>(value);
    }
    const std::string part = input.substr(0, colon);
    size_t dots = 0;
    for (char c : part)
        dots += c == '.';
    if (dots != 3)
        return false;
    address = part;
    return true;
}

bool isAddressWithPort(const char* text, bool& ipv6)
{
    const std::string input = text ? text : "";
    std::string address;
    const size_t bracket = input.find("]:");
    if (bracket != std::string::npos)
        address = bracket > 0 ? input.substr(1, bracket - 1) : std::string();
    else if (input.find(':') != std::string::npos && input.find('.') != std::string::npos)
        address = input.substr(0, input.find(':'));
    else
        address = input;
    return isIpAddressText(address, ipv6);
}

bool macToText(const uint8_t mac[6], std::string& text, bool lowerCase, bool reversed)
{
    const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    char out[17];
    for (int i = 0; i < 6; ++i) {
        const uint8_t b = mac[reversed ? 5 - i : i];
        out[3 * i] = digits[b >> 4];
        out[3 * i + 1] = digits[b & 15];
        if (i < 5) out[3 * i + 2] = ':';
    }
    text.assign(out, sizeof out);
    return true;
}

bool textToMac(const char* text, uint8_t* bytes, bool reversed)
{
    uint8_t plain[6];
    if (text && readPlainMac(text, plain)) {
        for (int i = 0; i < 6; ++i) bytes[reversed ? 5 - i : i] = plain[i];
        return true;
    }
    const std::string input = text ? text : "";
    size_t groups = 1;
    for (char c : input)
        groups += c == ':';
    if (groups != 6 && groups != 8)
        return false;
    std::string pattern = "#:#:#:#:#:#";
    if (groups == 8)
        pattern += ":#:#";
    std::vector<std::string> fields;
    if (!matchPattern(input, pattern, fields) || fields.size() != groups)
        return false;
    for (size_t i = 0; i < groups; ++i)
        bytes[reversed ? groups - 1 - i : i] = static_cast<uint8_t>(hexTextToInt(fields[i].c_str()));
    return true;
}

bool isValidMacText(const char* text, int groups)
{
    if (!text || (groups != 6 && groups != 8))
        return false;
    uint8_t plain[6];
    if (groups == 6 && readPlainMac(text, plain))
        return true;
    std::string pattern = "#:#:#:#:#:#";
    if (groups == 8)
        pattern += ":#:#";
    std::vector<std::string> fields;
    if (!matchPattern(text, pattern, fields) || fields.size() != static_cast<size_t>(groups))
        return false;
    for (const std::string& field : fields)
        if (field.size() != 2 || !isHexDigit(field[0]) || !isHexDigit(field[1]))
            return false;
    return true;
}

bool canonicalMacText(const std::string& text, std::string& canonical)
{
    uint8_t bytes[6];
    if (text.size() != std::strlen(text.c_str()) || !isValidMacText(text.c_str(), 6) ||
        !textToMac(text.c_str(), bytes, false))
        return false;
    return macToText(bytes, canonical, true, false);
}

bool ipv6ToText(const uint8_t address[16], std::string& text)
{
    unsigned groups[8];
    readGroups(address, groups);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%x:%x:%x:%x:%x:%x:%x:%x", groups[0], groups[1], groups[2], groups[3],
                  groups[4], groups[5], groups[6], groups[7]);
    text = buffer;
    return true;
}

bool textToIpv6(const char* text, uint8_t address[16])
{
    sockaddr_storage record;
    if (!parseAddressText(AF_INET6, text, record))
        return false;
    std::memcpy(address, reinterpret_cast<const sockaddr_in6*>(&record)->sin6_addr.s6_addr, 16);
    return true;
}

bool normalizeIpv6Text(std::string& text)
{
    uint8_t address[16];
    if (!textToIpv6(text.c_str(), address))
        return false;
    return ipv6ToText(address, text);
}

bool compressIpv6Text(std::string& text)
{
    uint8_t address[16];
    if (!textToIpv6(text.c_str(), address))
        return false;
    unsigned groups[8];
    readGroups(address, groups);
    int bestStart = -1;
    int bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && groups[end] == 0)
            ++end;
        if (end - i > bestLength) {
            bestStart = i;
            bestLength = end - i;
        }
        i = end;
    }
    std::string result;
    char group[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            result += "::";
            i += bestLength - 1;
            continue;
        }
        if (!result.empty() && result.back() != ':')
            result += ':';
        std::snprintf(group, sizeof group, "%x", groups[i]);
        result += group;
    }
    text = result;
    return true;
}

bool getInterfaceCount(uint8_t& count)
{
    const int interfaces = systemInterfaceCount();
    if (interfaces < 0)
        return false;
    count = static_cast<uint8_t>(interfaces);
    return true;
}

bool getAdapterIpv4Address(uint8_t adapter, std::string& address, std::string* mask)
{
    address.clear();
    std::vector<SystemAdapter> adapters;
    if (!listSystemAdapters(adapters))
        return false;
    uint8_t position = 0;
    for (const SystemAdapter& item : adapters) {
        if (item.type == ADAPTER_TYPE_LOOPBACK)
            continue;
        if (position++ != adapter)
            continue;
        char text[INET_ADDRSTRLEN];
        const SystemAdapter::Ipv4 first = item.ipv4.empty() ? SystemAdapter::Ipv4{} : item.ipv4.front();
        inet_ntop(AF_INET, &first.address, text, sizeof text);
        address = text;
        if (mask) {
            inet_ntop(AF_INET, &first.mask, text, sizeof text);
            *mask = text;
        }
        return true;
    }
    return false;
}

} // namespace vq
