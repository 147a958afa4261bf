#pragma once
// Frames for the own TCP engine's tests: a 14-byte link area followed by an IPv4 or IPv6
// packet with valid checksums, and readers for the answers the engine builds.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vq::test {

using bytes = std::vector<uint8_t>;

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

inline uint32_t sumWords(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    return sum;
}
inline uint16_t fold(uint32_t sum)
{
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

// The ones'-complement sum over an upper-layer packet with its pseudo header; 0xffff when the
// checksum in it is right.
inline uint16_t upperSum(bool v6, const uint8_t* source, const uint8_t* destination, uint8_t protocol,
                         const uint8_t* upper, size_t length)
{
    const size_t n = v6 ? 16 : 4;
    uint32_t sum = sumWords(source, n);
    sum = sumWords(destination, n, sum);
    sum += protocol + uint32_t(length);
    sum = sumWords(upper, length, sum);
    return fold(sum);
}

struct segment {
    bool v6 = false;
    uint8_t source[16] = {192, 0, 2, 1};
    uint8_t destination[16] = {192, 0, 2, 10};
    uint16_t sourcePort = 40000, destinationPort = 8080;
    uint32_t sequence = 1000, acknowledgement = 0;
    uint8_t flags = 0x02;   // SYN
    uint16_t window = 65535;
    uint16_t urgent = 0;
    bytes options;          // a multiple of 4
    bytes data;
};

// The IP header (20 or 40 bytes) for an upper-layer packet of the given length.
inline bytes ipHeader(bool v6, const uint8_t* source, const uint8_t* destination, uint8_t protocol, size_t upper)
{
    if (v6) {
        bytes h(40, 0);
        h[0] = 0x60;
        put16(&h[4], uint16_t(upper));
        h[6] = protocol;
        h[7] = 64;
        std::memcpy(&h[8], source, 16);
        std::memcpy(&h[24], destination, 16);
        return h;
    }
    bytes h(20, 0);
    h[0] = 0x45;
    put16(&h[2], uint16_t(20 + upper));
    put16(&h[4], 0x1234);
    h[8] = 64;
    h[9] = protocol;
    std::memcpy(&h[12], source, 4);
    std::memcpy(&h[16], destination, 4);
    put16(&h[10], uint16_t(~fold(sumWords(h.data(), 20))));
    return h;
}

// Link area, IP header and the upper-layer packet.
inline bytes frameOf(bool v6, const uint8_t* source, const uint8_t* destination, uint8_t protocol, const bytes& upper)
{
    bytes f(14, 0);
    f[12] = v6 ? 0x86 : 0x08;
    f[13] = v6 ? 0xdd : 0x00;
    bytes h = ipHeader(v6, source, destination, protocol, upper.size());
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), upper.begin(), upper.end());
    return f;
}

inline bytes tcpFrame(const segment& s)
{
    bytes t(20 + s.options.size(), 0);
    put16(&t[0], s.sourcePort);
    put16(&t[2], s.destinationPort);
    put32(&t[4], s.sequence);
    put32(&t[8], s.acknowledgement);
    t[12] = uint8_t(((20 + s.options.size()) / 4) << 4);
    t[13] = s.flags;
    put16(&t[14], s.window);
    put16(&t[18], s.urgent);
    if (!s.options.empty()) std::memcpy(&t[20], s.options.data(), s.options.size());
    t.insert(t.end(), s.data.begin(), s.data.end());
    put16(&t[16], uint16_t(~upperSum(s.v6, s.source, s.destination, 6, t.data(), t.size())));
    return frameOf(s.v6, s.source, s.destination, 6, t);
}

// An echo request (IPv4 type 8 or ICMPv6 type 128) with a payload.
inline bytes echoRequest(bool v6, const uint8_t* source, const uint8_t* destination, uint16_t identifier)
{
    bytes m(8, 0);
    m[0] = v6 ? 128 : 8;
    put16(&m[4], identifier);
    put16(&m[6], 1);
    for (int i = 0; i < 24; ++i) m.push_back(uint8_t('a' + i));
    if (v6) put16(&m[2], uint16_t(~upperSum(true, source, destination, 58, m.data(), m.size())));
    else put16(&m[2], uint16_t(~fold(sumWords(m.data(), m.size()))));
    return frameOf(v6, source, destination, v6 ? 58 : 1, m);
}

// A neighbour solicitation for a target, with the sender's link address option.
inline bytes neighbourSolicitation(const uint8_t* source, const uint8_t* destination, const uint8_t* target,
                                   const uint8_t* link)
{
    bytes m(32, 0);
    m[0] = 135;
    std::memcpy(&m[8], target, 16);
    m[24] = 1;
    m[25] = 1;
    std::memcpy(&m[26], link, 6);
    put16(&m[2], uint16_t(~upperSum(true, source, destination, 58, m.data(), m.size())));
    return frameOf(true, source, destination, 58, m);
}

// The MSS option of a TCP header; 0 when there is none.
inline uint16_t mssOption(const uint8_t* tcp)
{
    const size_t header = size_t(tcp[12] >> 4) * 4;
    for (size_t i = 20; i + 3 < header;) {
        if (tcp[i] == 0) break;
        if (tcp[i] == 1) {
            ++i;
            continue;
        }
        if (tcp[i] == 2 && tcp[i + 1] == 4) return be16(tcp + i + 2);
        if (tcp[i + 1] == 0) break;
        i += tcp[i + 1];
    }
    return 0;
}

} // namespace vq::test
