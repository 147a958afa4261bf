#pragma once
// Numbers in the parameter and query words of the emulated devices.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace vq {

// The text read as a decimal integer: leading blanks and a sign allowed, reading stops at the
// first non-digit, a text without digits gives 0. False when the number lies outside
// [low, high] (also when it does not fit 64 bits).
inline bool readDecimal(const std::string& text, long long low, long long high, long long& value) {
    errno = 0;
    const long long number = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || number < low || number > high) return false;
    value = number;
    return true;
}

// Values of 32 bits that are shown unsigned: any value that fits 32 bits, signed or not.
constexpr long long min32 = INT32_MIN;
constexpr long long max32 = UINT32_MAX;

// Replaces control characters by "." in text for an event or reply line.
inline std::string printableText(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    return text;
}

} // namespace vq
