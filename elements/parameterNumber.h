#pragma once
// The one reading of the numbers element parameters take, for set, load and the editor alike.
#include <cstdint>
#include <limits>
#include <string>

namespace vq {

// A whole number in the base (10 or 16), the whole text: an optional sign, then digits and
// nothing else. False when the text is anything else or the value lies outside [low, high];
// the value is then left as it was.
bool readNumber(const std::string& text, int base, int64_t low, int64_t high, int64_t& value);

// A whole decimal number within [low, high] stored into the member; false, the member untouched,
// for any other text. The range defaults to what the member holds.
template <typename T>
bool storeNumber(const std::string& text, T& member, int64_t low = int64_t(std::numeric_limits<T>::min()),
                 int64_t high = int64_t(std::numeric_limits<T>::max())) {
    int64_t n = 0;
    if (!readNumber(text, 10, low, high, n)) return false;
    member = T(n);
    return true;
}

// The number at the start of the text: blanks skipped, an optional sign, then the digits of the
// base up to the first other character. A text without digits reads 0 when noDigitsIsZero and is
// refused otherwise. False, the value left as it was, for a number outside [low, high].
bool readLeadingNumber(const std::string& text, int base, bool noDigitsIsZero, int64_t low, int64_t high,
                       int64_t& value);

// A flag: on for any whole number but 0; any other text is refused.
bool storeFlag(const std::string& text, bool& member);

// Why a text was refused for a member of the range, as the editor and the load report it.
std::string numberRefusal(const std::string& text, int64_t low, int64_t high);

} // namespace vq
