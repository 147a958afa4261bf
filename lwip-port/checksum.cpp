// lwIP's Internet checksum (RFC 1071), eight bytes at a time: lwIP's own version adds two
// bytes per step, and every segment of a bulk transfer is summed twice (checked on the way in,
// made on the way out).
#include "lwip/opt.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" u16_t vq_lwip_chksum(const void* data, int length)
{
    static_assert(BYTE_ORDER == LITTLE_ENDIAN || BYTE_ORDER == BIG_ENDIAN, "a byte order of 16-bit words");
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t left = length > 0 ? size_t(length) : 0;
    // Each 32-bit half of a 64-bit word counts alike modulo 0xffff (2^16 = 1 there), so the sum
    // of the halves is that of the 16-bit words in the order they lie in memory. 64 bits hold
    // the halves of far more than the longest datagram without overflow.
    uint64_t sum = 0;
    auto add64 = [&sum](const unsigned char* at) {
        uint64_t w;
        std::memcpy(&w, at, sizeof w);
        sum += (w & 0xffffffffu) + (w >> 32);
    };
    while (left >= 32) {
        add64(p);
        add64(p + 8);
        add64(p + 16);
        add64(p + 24);
        p += 32;
        left -= 32;
    }
    while (left >= 8) {
        add64(p);
        p += 8;
        left -= 8;
    }
    if (left >= 4) {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
        sum += w;
        p += 4;
        left -= 4;
    }
    if (left >= 2) {
        uint16_t w;
        std::memcpy(&w, p, sizeof w);
        sum += w;
        p += 2;
        left -= 2;
    }
    // A last odd byte is the first byte of a word whose second byte is zero.
    if (left) sum += BYTE_ORDER == LITTLE_ENDIAN ? uint64_t(*p) : uint64_t(*p) << 8;
    // End-around carries down to 16 bits: the value stays the same modulo 0xffff and is 0 only
    // for a sum of zeros, as lwIP's folding leaves it.
    sum = (sum >> 32) + (sum & 0xffffffffu);
    sum = (sum >> 32) + (sum & 0xffffffffu);
    sum = (sum >> 16) + (sum & 0xffffu);
    sum = (sum >> 16) + (sum & 0xffffu);
    return u16_t(sum);
}
