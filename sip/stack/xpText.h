#pragma once
// Letter-case-blind text helpers of the message layer (ASCII only).
#include <cstddef>
#include <string_view>

namespace vq {

inline char xpLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

inline bool xpEqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (xpLower(a[i]) != xpLower(b[i]))
            return false;
    return true;
}

inline bool xpStartsNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && xpEqualNoCase(text.substr(0, prefix.size()), prefix);
}

// Position of the first occurrence of pattern in text, letter case aside; npos when none.
inline size_t xpFindNoCase(std::string_view text, std::string_view pattern, size_t from = 0)
{
    if (pattern.empty())
        return from <= text.size() ? from : std::string_view::npos;
    if (text.size() < pattern.size())
        return std::string_view::npos;
    const char first = xpLower(pattern[0]);
    for (size_t i = from; i + pattern.size() <= text.size(); ++i) {
        if (xpLower(text[i]) != first)
            continue;
        if (xpEqualNoCase(text.substr(i, pattern.size()), pattern))
            return i;
    }
    return std::string_view::npos;
}

} // namespace vq
