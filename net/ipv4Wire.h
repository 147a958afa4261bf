#pragma once
// IPv4, ICMP and the transport fields that a router reads and rewrites: field offsets, the
// Internet checksum with its incremental update (RFC 1624), and an IPv4 header view checked
// against the bytes present. No logic of the router lives here.
#include <cstddef>
#include <cstdint>

namespace vq::ipv4 {

// ---- IPv4 header (RFC 791) ---------------------------------------------------------------------
constexpr size_t minimumHeader = 20;
constexpr size_t totalLengthAt = 2;
constexpr size_t identificationAt = 4;
constexpr size_t flagsAt = 6;   // three flag bits and the 13-bit fragment offset
constexpr size_t ttlAt = 8;
constexpr size_t protocolAt = 9;
constexpr size_t checksumAt = 10;
constexpr size_t sourceAt = 12;
constexpr size_t destinationAt = 16;
constexpr uint16_t dontFragment = 0x4000;
constexpr uint16_t moreFragments = 0x2000;
constexpr uint16_t offsetMask = 0x1fff;

constexpr uint8_t icmpNumber = 1;
constexpr uint8_t tcpNumber = 6;
constexpr uint8_t udpNumber = 17;

// ---- ICMP (RFC 792) ----------------------------------------------------------------------------
constexpr size_t icmpHeader = 8;   // type, code, checksum, four bytes that depend on the type
constexpr uint8_t echoReply = 0;
constexpr uint8_t destinationUnreachable = 3;
constexpr uint8_t sourceQuench = 4;
constexpr uint8_t redirect = 5;
constexpr uint8_t echoRequest = 8;
constexpr uint8_t timeExceeded = 11;
constexpr uint8_t parameterProblem = 12;
constexpr uint8_t fragmentationNeeded = 4;   // code of destinationUnreachable
// An error quotes the datagram it answers: its IP header and the first 8 bytes behind it.
constexpr size_t quotedData = 8;

inline bool isIcmpError(uint8_t type)
{
    return type == destinationUnreachable || type == sourceQuench || type == redirect || type == timeExceeded ||
           type == parameterProblem;
}

// ---- TCP flags (RFC 793) -----------------------------------------------------------------------
constexpr size_t tcpFlagsAt = 13;
constexpr uint8_t tcpFin = 0x01;
constexpr uint8_t tcpRst = 0x04;

// ---- bytes -------------------------------------------------------------------------------------
inline uint16_t read16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

inline void write16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline uint32_t read32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void write32(uint8_t* p, uint32_t v)
{
    write16(p, uint16_t(v >> 16));
    write16(p + 2, uint16_t(v));
}

// The ones' complement sum of the bytes (an odd last byte padded with zero), folded to 16 bits.
inline uint16_t onesSum(const uint8_t* p, size_t n, uint32_t start = 0)
{
    uint64_t sum = start;
    for (size_t i = 0; i + 1 < n; i += 2) sum += read16(p + i);
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

inline uint16_t checksumOf(const uint8_t* p, size_t n)
{
    return uint16_t(~onesSum(p, n));
}

// RFC 1624, equation 3: the checksum at `field` once the 16-bit word `before` has become `after`.
inline void adjustChecksum(uint8_t* field, uint16_t before, uint16_t after)
{
    uint32_t sum = uint32_t(uint16_t(~read16(field))) + uint16_t(~before) + after;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    write16(field, uint16_t(~sum));
}

inline void adjustChecksum32(uint8_t* field, uint32_t before, uint32_t after)
{
    adjustChecksum(field, uint16_t(before >> 16), uint16_t(after >> 16));
    adjustChecksum(field, uint16_t(before), uint16_t(after));
}

// ---- the header view ---------------------------------------------------------------------------
enum class fault { none, tooShort, notVersion4, badHeaderLength, badTotalLength, badChecksum };

inline const char* describe(fault f)
{
    switch (f) {
    case fault::none: return "none";
    case fault::tooShort: return "shorter than an IPv4 header";
    case fault::notVersion4: return "not IPv4";
    case fault::badHeaderLength: return "header length out of bounds";
    case fault::badTotalLength: return "total length out of bounds";
    case fault::badChecksum: return "header checksum wrong";
    }
    return "?";
}

struct header {
    size_t headerLength = 0;
    size_t totalLength = 0;
    uint16_t identification = 0;
    uint16_t fragmentOffset = 0;   // in 8-byte units
    bool more = false;
    bool dontFragment = false;
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    uint32_t source = 0;
    uint32_t destination = 0;

    bool isFragment() const { return more || fragmentOffset != 0; }
    bool firstFragment() const { return fragmentOffset == 0; }
};

// Reads the header at p. Whole: the total length lies within the `available` bytes (else the
// packet counts as cut); quoted (an ICMP error's copy): only the header itself must be present.
inline fault parse(const uint8_t* p, size_t available, header& out, bool whole = true)
{
    if (!p || available < minimumHeader) return fault::tooShort;
    if ((p[0] >> 4) != 4) return fault::notVersion4;
    out.headerLength = size_t(p[0] & 0x0f) * 4;
    out.totalLength = read16(p + totalLengthAt);
    if (out.headerLength < minimumHeader || out.headerLength > available) return fault::badHeaderLength;
    if (out.totalLength < out.headerLength || (whole && out.totalLength > available)) return fault::badTotalLength;
    if (whole && onesSum(p, out.headerLength) != 0xffff) return fault::badChecksum;
    out.identification = read16(p + identificationAt);
    const uint16_t flags = read16(p + flagsAt);
    out.fragmentOffset = flags & offsetMask;
    out.more = flags & moreFragments;
    out.dontFragment = flags & dontFragment;
    out.ttl = p[ttlAt];
    out.protocol = p[protocolAt];
    out.source = read32(p + sourceAt);
    out.destination = read32(p + destinationAt);
    return fault::none;
}

// A source that no ICMP error may be sent to (RFC 1812 4.3.2.7): unset, loopback, multicast,
// experimental or broadcast.
inline bool isUnanswerableSource(uint32_t address)
{
    const uint8_t first = uint8_t(address >> 24);
    return address == 0 || first == 127 || first >= 224;
}

} // namespace vq::ipv4
