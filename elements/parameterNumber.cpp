#include "elements/parameterNumber.h"

namespace vq {

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool readNumber(const std::string& text, int base, int64_t low, int64_t high, int64_t& value) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return false;
    int64_t number = 0;
    bool huge = false;
    for (; at < text.size(); ++at) {
        const int d = digitValue(text[at]);
        if (d < 0 || d >= base) return false;
        // Beyond 64 bits: stop growing, the value is refused.
        if (huge || number > (INT64_MAX - d) / base) huge = true;
        else number = number * base + d;
    }
    if (negative) number = -number;
    if (huge || number < low || number > high) return false;
    value = number;
    return true;
}

bool readLeadingNumber(const std::string& text, int base, bool noDigitsIsZero, int64_t low, int64_t high,
                       int64_t& value) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int64_t number = 0;
    bool huge = false, digits = false;
    for (; at < text.size(); ++at) {
        const int d = digitValue(text[at]);
        if (d < 0 || d >= base) break;
        digits = true;
        if (huge || number > (INT64_MAX - d) / base) huge = true;
        else number = number * base + d;
    }
    if (!digits && !noDigitsIsZero) return false;
    if (negative) number = -number;
    if (huge || number < low || number > high) return false;
    value = number;
    return true;
}

bool storeFlag(const std::string& text, bool& member) {
    int64_t n = 0;
    if (!readNumber(text, 10, INT64_MIN, INT64_MAX, n)) return false;
    member = n != 0;
    return true;
}

std::string numberRefusal(const std::string& text, int64_t low, int64_t high) {
    return "\"" + text + "\" is not a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

} // namespace vq
