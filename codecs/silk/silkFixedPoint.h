#pragma once
// Fixed-point arithmetic of the speech codec. Where the codec's arithmetic wraps around in 32 bits,
// the helpers compute in unsigned arithmetic so that the wrap is defined behaviour.
#include <bit>
#include <cstdint>

namespace vq::silk {

inline int32_t addW(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t subW(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t mulW(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t lshW(int32_t a, int n)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) << n);
}

// (int16)a x (int16)b
inline int32_t smulbb(int32_t a, int32_t b)
{
    return static_cast<int16_t>(a) * static_cast<int16_t>(b);
}
// (a x (int16)b) >> 16, an exact floor
inline int32_t smulwb(int32_t a, int32_t b)
{
    return static_cast<int32_t>((static_cast<int64_t>(a) * static_cast<int16_t>(b)) >> 16);
}
inline int32_t smlawb(int32_t c, int32_t a, int32_t b)
{
    return addW(c, smulwb(a, b));
}
// (a x b) >> 16 with a 64-bit product, kept to 32 bits
inline int32_t smulww(int32_t a, int32_t b)
{
    return static_cast<int32_t>(
        static_cast<uint32_t>(static_cast<uint64_t>((static_cast<int64_t>(a) * b) >> 16)));
}
// (a x b) >> 32 with a 64-bit product
inline int32_t smmul(int32_t a, int32_t b)
{
    return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 32);
}

inline int32_t rshiftRound(int32_t x, int n)
{
    return n == 1 ? static_cast<int32_t>((static_cast<int64_t>(x) + 1) >> 1)
                  : ((x >> (n - 1)) + 1) >> 1;
}
inline int64_t rshiftRound64(int64_t x, int n)
{
    return ((x >> (n - 1)) + 1) >> 1;
}

inline int16_t sat16(int32_t x)
{
    return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}
inline int32_t sat32(int64_t x)
{
    return static_cast<int32_t>(x > INT32_MAX ? INT32_MAX : (x < INT32_MIN ? INT32_MIN : x));
}
// Left shift with saturation to 32 bits.
inline int32_t lshSat32(int32_t x, int n)
{
    if (n >= 31)
        return x > 0 ? INT32_MAX : (x < 0 ? INT32_MIN : 0);
    return sat32(static_cast<int64_t>(x) << n);
}

inline int clz16(int32_t x)
{
    return std::countl_zero(static_cast<uint16_t>(x));
}
inline int clz32(int32_t x)
{
    return std::countl_zero(static_cast<uint32_t>(x));
}
inline uint32_t absU(int32_t x)
{
    return x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
}

inline int minInt(int a, int b)
{
    return a < b ? a : b;
}
inline int maxInt(int a, int b)
{
    return a > b ? a : b;
}

}  // namespace vq::silk
