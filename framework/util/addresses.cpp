#include "framework/util/addresses.h"

#include "core/util/addressText.h"
#include "core/util/platform.h"
#include "core/util/systemAdapters.h"
#include "core/util/textConversion.h"
#include "framework/util/network.h"
#include "framework/util/urlText.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

bool isAlnumAscii(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string without(const std::string& text, const char* characters)
{
    std::string result;
    for (char c : text)
        if (!std::strchr(characters, c))
            result += c;
    return result;
}

// Digits at the position as a decimal value (the C library's conversion of what follows).
int decimalAt(const std::string& text, size_t position)
{
    if (position >= text.size())
        return 0;
    return static_cast<int>(std::strtol(text.c_str() + position, nullptr, 10));
}

// A question for one name in wire form; false when the name cannot be one.
bool buildQuestion(const char* name, uint16_t type, uint16_t id, std::vector<uint8_t>& packet)
{
    packet = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::string text = name;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    if (text.empty() || text.size() > 253)
        return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos)
            dot = text.size();
        const size_t length = dot - start;
        if (length == 0 || length > 63)
            return false;
        packet.push_back(static_cast<uint8_t>(length));
        packet.insert(packet.end(), text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    packet.push_back(0);
    packet.push_back(static_cast<uint8_t>(type >> 8));
    packet.push_back(static_cast<uint8_t>(type));
    packet.push_back(0);
    packet.push_back(1); // class IN
    return true;
}

int statusOfRcode(int rcode)
{
    switch (rcode) {
    case 1:
        return DNS_STATUS_FORMAT_ERROR;
    case 2:
        return DNS_STATUS_SERVER_FAILURE;
    case 3:
        return DNS_STATUS_NAME_ERROR;
    case 4:
        return DNS_STATUS_NOT_IMPLEMENTED;
    case 5:
        return DNS_STATUS_REFUSED;
    default:
        return DNS_STATUS_SERVER_FAILURE;
    }
}

// The answer records of a reply; the parser checks every length against the reply.
int readAnswer(const uint8_t* reply, size_t length, DnsRecord** results)
{
    ns_msg message;
    if (ns_initparse(reply, static_cast<int>(length), &message) != 0)
        return DNS_STATUS_BAD_PACKET;
    const int rcode = ns_msg_getflag(message, ns_f_rcode);
    if (rcode != 0)
        return statusOfRcode(rcode);
    DnsRecord* head = nullptr;
    DnsRecord** tail = &head;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) != 0) {
            dnsFreeRecords(head, 0);
            return DNS_STATUS_BAD_PACKET;
        }
        auto* item = new DnsRecord;
        item->name = ns_rr_name(record);
        item->type = ns_rr_type(record);
        item->ttl = ns_rr_ttl(record);
        item->data.assign(ns_rr_rdata(record), ns_rr_rdata(record) + ns_rr_rdlen(record));
        *tail = item;
        tail = &item->next;
    }
    if (!head)
        return DNS_STATUS_NO_RECORDS;
    *results = head;
    return DNS_STATUS_OK;
}

enum class Exchange { Answered, TimedOut, Failed };

// One question to one server over UDP, waiting at most `timeoutSeconds` for the reply.
Exchange exchange(const sockaddr_storage& server, socklen_t serverLength, const std::vector<uint8_t>& question,
                  int timeoutSeconds, std::vector<uint8_t>& reply)
{
    const int fd = ::socket(server.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Exchange::Failed;
    Exchange result = Exchange::Failed;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), serverLength) == 0 &&
        ::send(fd, question.data(), question.size(), 0) == static_cast<ssize_t>(question.size())) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        result = Exchange::TimedOut;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd wait{fd, POLLIN, 0};
            const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            reply.resize(65536);
            const ssize_t received = ::recv(fd, reply.data(), reply.size(), 0);
            if (received < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                result = Exchange::Failed; // e.g. the port is closed
                break;
            }
            reply.resize(static_cast<size_t>(received));
            // A reply to our question: same id and the response bit set.
            if (reply.size() >= 12 && reply[0] == question[0] && reply[1] == question[1] && (reply[2] & 0x80)) {
                result = Exchange::Answered;
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

} // namespace

// ---- Address texts and socket addresses

bool ipv6GroupsToText(const uint16_t groups[8], std::string& text)
{
    text.clear();
    bool compressed = false;
    bool inRun = false;
    char group[8];
    for (int i = 0; i < 8; ++i) {
        if (groups[i] == 0 && !compressed) {
            if (!inRun) {
                text += "::";
                inRun = true;
            }
            continue;
        }
        if (inRun) {
            inRun = false;
            compressed = true;
        } else if (i > 0) {
            text += ':';
        }
        std::snprintf(group, sizeof group, "%x", groups[i]);
        text += group;
    }
    return true;
}

bool sockaddrToText(const sockaddr* address, std::string& text, int* port)
{
    text.clear();
    if (address->sa_family == AF_INET) {
        const auto* record = reinterpret_cast<const sockaddr_in*>(address);
        char buffer[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &record->sin_addr, buffer, sizeof buffer);
        text = buffer;
        if (port)
            *port = ntohs(record->sin_port);
        return true;
    }
    const auto* record = reinterpret_cast<const sockaddr_in6*>(address);
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>((record->sin6_addr.s6_addr[2 * i] << 8) | record->sin6_addr.s6_addr[2 * i + 1]);
    std::string body;
    ipv6GroupsToText(groups, body);
    text = "[" + body;
    if (record->sin6_scope_id > 1)
        text += "%" + std::to_string(record->sin6_scope_id);
    text += "]";
    if (port)
        *port = ntohs(record->sin6_port);
    return true;
}

int buildSockaddr(int port, const char* text, sockaddr_storage& address, uint32_t scope)
{
    std::memset(&address, 0, sizeof address);
    if (text && std::strchr(text, ':')) {
        std::string copy = text;
        const size_t percent = copy.find('%');
        if (percent != std::string::npos) {
            scope = static_cast<uint32_t>(std::strtoul(copy.c_str() + percent + 1, nullptr, 10));
            copy.resize(percent);
        }
        const size_t slash = copy.find('/');
        if (slash != std::string::npos)
            copy.resize(slash);
        if (!copy.empty() && copy.front() == '[')
            copy.erase(0, 1);
        if (!copy.empty() && copy.back() == ']')
            copy.pop_back();
        sockaddr_storage parsed;
        if (!parseAddressText(AF_INET6, copy.c_str(), parsed))
            return 0;
        auto* record = reinterpret_cast<sockaddr_in6*>(&address);
        std::memcpy(record, &parsed, sizeof *record);
        record->sin6_port = htons(static_cast<uint16_t>(port));
        record->sin6_scope_id = scope;
        return sizeof(sockaddr_in6);
    }
    auto* record = reinterpret_cast<sockaddr_in*>(&address);
    record->sin_family = AF_INET;
    record->sin_port = htons(static_cast<uint16_t>(port));
    if (!text)
        record->sin_addr.s_addr = htonl(INADDR_ANY);
    else if (inet_aton(text, &record->sin_addr) == 0) {
        // An unparsable text is no address at all, never the broadcast address.
        std::memset(&address, 0, sizeof address);
        return 0;
    }
    return sizeof(sockaddr_in);
}

int parseSockaddr(const char* text, uint16_t port, bool* ipv6, uint8_t* bytes, sockaddr_storage& address)
{
    const std::string input = text ? text : "";
    size_t colons = 0;
    for (char c : input)
        colons += c == ':';
    const bool isV6 = colons > 1;
    if (ipv6)
        *ipv6 = isV6;
    std::string copy = without(input, "[]");
    const size_t percent = copy.find('%');
    if (percent != std::string::npos)
        copy.resize(percent);
    sockaddr_storage parsed;
    if (!text || !parseAddressText(isV6 ? AF_INET6 : AF_INET, copy.c_str(), parsed))
        return 0;
    std::memset(&address, 0, sizeof address);
    if (isV6) {
        auto* record = reinterpret_cast<sockaddr_in6*>(&address);
        std::memcpy(record, &parsed, sizeof *record);
        record->sin6_port = port;
        if (bytes)
            std::memcpy(bytes, record->sin6_addr.s6_addr, 16);
        return sizeof(sockaddr_in6);
    }
    auto* record = reinterpret_cast<sockaddr_in*>(&address);
    std::memcpy(record, &parsed, sizeof *record);
    record->sin_port = port;
    if (bytes)
        std::memcpy(bytes, &record->sin_addr, 4);
    return sizeof(sockaddr_in);
}

uint32_t ipv4TextToInt(const char* text)
{
    uint8_t bytes[4];
    textToIpv4(text, bytes);
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

bool ipv4IntToText(uint32_t value, std::string& text)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", (value >> 24) & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                  value & 0xFF);
    text = buffer;
    return true;
}

std::string& bracketIPv6(std::string& text)
{
    if (text.find(':') != std::string::npos && (text.empty() || text.front() != '['))
        text = "[" + text + "]";
    return text;
}

bool splitHostPort(const char* text, std::string& host, int& port)
{
    const std::string input = text ? text : "";
    if (!input.empty() && input.front() == '[') {
        const size_t close = input.find(']');
        host = input.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < input.size() && input[close + 1] == ':')
            port = decimalAt(input, close + 2);
        return true;
    }
    size_t colons = 0;
    for (char c : input)
        colons += c == ':';
    if (colons < 2) {
        const size_t colon = input.find(':');
        host = input.substr(0, colon);
        if (colon != std::string::npos)
            port = decimalAt(input, colon + 1);
        return true;
    }
    host = input;
    return true;
}

void joinHostPort(const char* host, int port, std::string& text)
{
    text = std::string(host ? host : "") + ":" + std::to_string(port);
}

bool localAddressFor(const char* destination, std::string& address)
{
    if (!destination)
        return false;
    const std::string target = destination;
    const std::string targetFirst = target.substr(0, target.find('.'));
    const int count = getAdapterCount(false);
    for (int position = 0; position < count; ++position) {
        std::string text;
        int index = -1;
        if (!getAdapterAddress(false, &text, position, index, false, nullptr, false, nullptr))
            continue;
        if (equalsNoCase(text.substr(0, text.find('.')), targetFirst)) {
            address = text;
            return true;
        }
    }
    in_addr target4{};
    if (inet_aton(destination, &target4) == 0)
        return false;
    unsigned long best = 0;
    if (iphlpGetBestInterface(target4.s_addr, &best) != 0)
        return false;
    std::vector<IpAddrRow> table;
    if (iphlpGetIpAddrTable(table) != 0)
        return false;
    for (const IpAddrRow& row : table)
        if (row.index == best) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &row.address, text, sizeof text);
            address = text;
            return true;
        }
    return false;
}

int adapterIndexByAddress(const char* address, bool ipv6)
{
    if (!address)
        return -1;
    const int count = getAdapterCount(ipv6);
    for (int position = 0; position < count; ++position) {
        std::string text;
        int index = -1;
        if (getAdapterAddress(ipv6, &text, position, index, true, nullptr, true, nullptr) && equalsNoCase(text, address))
            return position;
    }
    return -1;
}

// ---- URI pieces

bool uriSplitScheme(const char* text, std::string& scheme, std::string& rest)
{
    std::string copy = without(text ? text : "", "<>");
    const size_t at = copy.find('@');
    if (at != std::string::npos) {
        const size_t semicolon = copy.find(';', at);
        if (semicolon != std::string::npos)
            copy.resize(semicolon);
    }
    scheme.clear();
    rest = copy;
    const size_t colon = copy.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string after = copy.substr(colon + 1);
    bool digitsOnly = true;
    for (char c : after)
        digitsOnly = digitsOnly && c >= '0' && c <= '9';
    if (digitsOnly)
        return false;
    scheme = copy.substr(0, colon + 1);
    rest = after;
    return true;
}

void uriGetHostPort(const char* text, std::string& host, int* port)
{
    std::string copy = text ? text : "";
    const size_t at = copy.find('@');
    if ((!copy.empty() && copy.front() == '[') || (at != std::string::npos && at + 1 < copy.size() && copy[at + 1] == '[')) {
        int depth = 0;
        for (char& c : copy) {
            if (c == '[')
                ++depth;
            else if (c == ']' && depth > 0)
                --depth;
            else if (c == ':' && depth > 0)
                c = '^';
        }
    } else {
        size_t colons = 0;
        for (char c : copy)
            colons += c == ':';
        if (colons >= 3)
            for (char& c : copy)
                if (c == ':')
                    c = '^';
    }
    std::string scheme, rest;
    uriSplitScheme(copy.c_str(), scheme, rest);
    std::string part = rest;
    const size_t restAt = part.find('@');
    if (restAt != std::string::npos)
        part = part.substr(restAt + 1);
    size_t length = 0;
    while (length < part.size() && (isAlnumAscii(part[length]) || std::strchr("[]%^-.*#", part[length])))
        ++length;
    host = part.substr(0, length);
    if (port) {
        *port = 0;
        if (length < part.size() && part[length] == ':') {
            int value = 0;
            for (size_t i = length + 1; i < part.size() && part[i] >= '0' && part[i] <= '9' && value < 100000000; ++i)
                value = value * 10 + (part[i] - '0');
            *port = value;
        }
    }
    if (host.empty())
        host = rest;
    for (char& c : host)
        if (c == '^')
            c = ':';
}

void uriGetHost(const char* text, std::string& host)
{
    uriGetHostPort(text, host, nullptr);
}

void uriGetUser(const char* text, std::string& user)
{
    const std::string input = text ? text : "";
    user.clear();
    const size_t at = input.find('@');
    if (at == std::string::npos)
        return;
    std::string part = input.substr(0, at);
    const size_t colon = part.find(':');
    if (colon != std::string::npos)
        part = part.substr(colon + 1);
    user = part.substr(0, part.find(';'));
}

void uriGetParams(const char* text, std::string& params)
{
    const std::string input = text ? text : "";
    params.clear();
    const size_t at = input.find('@');
    const size_t semicolon = input.find(';', at == std::string::npos ? 0 : at);
    if (semicolon == std::string::npos)
        return;
    params = without(input.substr(semicolon), ">");
}

void uriStripUserDots(const char* text, std::string& out, bool stripWithoutUser)
{
    const std::string input = text ? text : "";
    const size_t at = input.find('@');
    if (at == std::string::npos) {
        out = stripWithoutUser ? without(input, "-.") : input;
        return;
    }
    std::string user;
    uriGetUser(input.c_str(), user);
    out = without(user, "-.") + input.substr(at);
}

void uriUserAlnumOnly(const char* text, std::string& out)
{
    const std::string input = text ? text : "";
    const size_t at = input.find('@');
    if (at == std::string::npos) {
        out = input;
        return;
    }
    std::string user, kept;
    uriGetUser(input.c_str(), user);
    for (char c : user)
        if (isAlnumAscii(c))
            kept += c;
    out = kept + input.substr(at);
}

// ---- Name resolution

int dnsQuery(const char* name, uint16_t type, unsigned /*options*/, const std::vector<std::string>* servers,
             DnsRecord** results, void* /*reserved*/)
{
    if (results)
        *results = nullptr;
    if (!name || !results)
        return DNS_STATUS_INVALID_NAME;
    ResolverConfig config = readResolverConfig();
    if (servers)
        config.servers = *servers;

    struct Server {
        sockaddr_storage address;
        socklen_t length;
    };
    std::vector<Server> targets;
    for (const std::string& text : config.servers) {
        std::string host;
        int port = 53;
        splitHostPort(text.c_str(), host, port);
        Server server{};
        const int length = buildSockaddr(port, host.c_str(), server.address, 0);
        if (length == 0)
            continue;
        server.length = static_cast<socklen_t>(length);
        targets.push_back(server);
    }
    if (targets.empty())
        return DNS_STATUS_NO_SERVERS;

    uint16_t id = 0;
    randomBytes(&id, sizeof id);
    std::vector<uint8_t> question;
    if (!buildQuestion(name, type, id, question))
        return DNS_STATUS_INVALID_NAME;

    bool timedOut = false;
    int lastStatus = DNS_STATUS_SERVER_FAILURE;
    for (int attempt = 0; attempt < config.attempts; ++attempt) {
        for (const Server& server : targets) {
            std::vector<uint8_t> reply;
            switch (exchange(server.address, server.length, question, config.timeoutSeconds, reply)) {
            case Exchange::Answered: {
                const int status = readAnswer(reply.data(), reply.size(), results);
                // A failing server makes way for the next one; any other answer is final.
                if (status != DNS_STATUS_SERVER_FAILURE && status != DNS_STATUS_REFUSED)
                    return status;
                lastStatus = status;
                break;
            }
            case Exchange::TimedOut:
                timedOut = true;
                break;
            case Exchange::Failed:
                break;
            }
        }
    }
    return timedOut ? DNS_STATUS_TIMEOUT : lastStatus;
}

void dnsFreeRecords(DnsRecord* list, int /*unused*/)
{
    while (list) {
        DnsRecord* next = list->next;
        delete list;
        list = next;
    }
}

bool lookUpHostsFile(const char* name, std::string& address, bool ipv6, const char* path)
{
    address.clear();
    FILE* file = std::fopen(path, "re");
    if (!file)
        return false;
    char line[1024];
    while (address.empty() && std::fgets(line, sizeof line, file)) {
        if (char* hash = std::strchr(line, '#'))
            *hash = 0;
        char* save = nullptr;
        const char* first = strtok_r(line, " \t\r\n", &save);
        if (!first)
            continue;
        uint8_t bytes[16];
        const bool familyMatches = inet_pton(ipv6 ? AF_INET6 : AF_INET, first, bytes) == 1;
        for (const char* alias = strtok_r(nullptr, " \t\r\n", &save); familyMatches && alias;
             alias = strtok_r(nullptr, " \t\r\n", &save)) {
            if (strcasecmp(alias, name) != 0)
                continue;
            if (ipv6)
                ipv6ToText(bytes, address);
            else
                address = first;
            break;
        }
    }
    std::fclose(file);
    return !address.empty();
}

bool resolveHostName(const char* name, std::string& address, bool ipv6)
{
    address.clear();
    bool numericV6 = false;
    if (!name || isIpAddress(name, numericV6))
        return false;
    // The hosts file answers first, as the system resolver does.
    if (lookUpHostsFile(name, address, ipv6, "/etc/hosts"))
        return true;
    DnsRecord* list = nullptr;
    if (dnsQuery(name, ipv6 ? DNS_TYPE_AAAA : DNS_TYPE_A, 0, nullptr, &list, nullptr) != DNS_STATUS_OK)
        return false;
    for (const DnsRecord* record = list; record; record = record->next) {
        if (record->type == DNS_TYPE_A && record->data.size() == 4) {
            char text[16];
            std::snprintf(text, sizeof text, "%d.%d.%d.%d", record->data[0], record->data[1], record->data[2],
                          record->data[3]);
            address = text;
            break;
        }
        if (record->type == DNS_TYPE_AAAA && record->data.size() == 16) {
            uint8_t bytes[16];
            std::memcpy(bytes, record->data.data(), 16);
            ipv6ToText(bytes, address);
            break;
        }
    }
    dnsFreeRecords(list, 0);
    return true;
}

void resolveOrKeep(const char* name, std::string& out)
{
    std::string resolved;
    resolveHostName(name, resolved, false);
    out = resolved.empty() ? std::string(name ? name : "") : resolved;
}

bool sameHost(const char* a, const char* b)
{
    std::string first, second;
    resolveOrKeep(a, first);
    resolveOrKeep(b, second);
    return equalsNoCase(first, second);
}

// ---- DNS names in wire form

int dnsNameToLabels(std::string& name, std::vector<uint8_t>& out)
{
    out.clear();
    if (name.empty())
        return 0;
    if (name.back() != '.')
        name += '.';
    if (name.size() > 1024)
        return 0;
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '.')
            continue;
        const size_t length = i - start;
        if (length > 63) {
            out.clear();
            return 0;
        }
        out.push_back(static_cast<uint8_t>(length));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(i));
        start = i + 1;
    }
    return static_cast<int>(out.size());
}

} // namespace vq
