#include "core/util/textConversion.h"

#include "core/util/platform.h"

#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

locale_t cLocale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

} // namespace

std::string toLowerCopy(const std::string& text)
{
    std::string out(text);
    return toLowerInPlace(out);
}

std::string toUpperCopy(const std::string& text)
{
    std::string out(text);
    return toUpperInPlace(out);
}

std::string& toLowerInPlace(std::string& text)
{
    for (char& c : text)
        c = lowerAscii(c);
    return text;
}

std::string& toUpperInPlace(std::string& text)
{
    for (char& c : text)
        c = upperAscii(c);
    return text;
}

char* lowerCaseInPlace(char* text)
{
    if (text)
        for (char* p = text; *p; ++p)
            *p = lowerAscii(*p);
    return text;
}

char* upperCaseInPlace(char* text)
{
    if (text)
        for (char* p = text; *p; ++p)
            *p = upperAscii(*p);
    return text;
}

int compareNoCase(const char* a, const char* b)
{
    if (!a)
        a = "";
    if (!b)
        b = "";
    for (;; ++a, ++b) {
        const unsigned char ca = static_cast<unsigned char>(lowerAscii(*a));
        const unsigned char cb = static_cast<unsigned char>(lowerAscii(*b));
        if (ca != cb || ca == 0)
            return static_cast<int>(ca) - static_cast<int>(cb);
    }
}

bool equalsNoCase(const char* a, const char* b)
{
    if (!a || !b)
        return a == b;
    for (;; ++a, ++b) {
        if (upperAscii(*a) != upperAscii(*b))
            return false;
        if (*a == 0)
            return true;
    }
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

void removeChar(std::string& text, char c)
{
    std::erase(text, c);
}

void replaceChar(std::string& text, char c, char replacement)
{
    for (char& x : text)
        if (x == c)
            x = replacement;
}

bool replaceAll(std::string& text, const std::string& search, const std::string& replacement)
{
    if (search.empty())
        return true;
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(search, from)) != std::string::npos; from = at + search.size()) {
        out.append(text, from, at - from);
        out += replacement;
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
    return true;
}

std::string underscoresToSpaces(const std::string& text)
{
    std::string out(text);
    replaceChar(out, '_', ' ');
    return out;
}

std::string spacesToUnderscores(const std::string& text)
{
    std::string out(text);
    replaceChar(out, ' ', '_');
    return out;
}

int countChar(const char* text, char c)
{
    int n = 0;
    if (text)
        for (; *text; ++text)
            n += *text == c;
    return n;
}

std::string escapeQuotes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

std::string quoteCommandWord(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool parsePortNumber(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535)
        return false;
    port = value;
    return true;
}

bool hasLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string quoteArgument(const std::string& text, bool bare)
{
    std::string out;
    if (!bare)
        out += '"';
    for (char c : text) {
        if (c == '\\')
            out += '\\';
        out += c;
    }
    if (!bare)
        out += '"';
    return out;
}

std::string commandWord(const std::string& text)
{
    bool plain = !text.empty();
    for (char c : text)
        if (c == ' ' || c == '"' || c == '\\' || c == '\n' || c == '\r' || (c >= 'A' && c <= 'Z'))
            plain = false;
    return plain ? text : quoteCommandWord(text);
}

std::string randomText(int length, bool upperOnly, bool lettersOnly)
{
    std::string out;
    for (int i = 0; i < length; ++i) {
        int code;
        if (!lettersOnly)
            code = rand15() * 80 / RAND15_MAX + 42;
        else if (upperOnly || rand15() * 10 / RAND15_MAX <= 5)
            code = rand15() * 25 / RAND15_MAX + 65;
        else
            code = rand15() * 25 / RAND15_MAX + 97;
        out += static_cast<char>(code);
    }
    return out;
}

int hexDigitValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int toInt(const char* text)
{
    return text ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
}

double toDouble(const char* text)
{
    return text ? strtod_l(text, nullptr, cLocale()) : 0.0;
}

int hexTextToInt(const char* text)
{
    uint32_t value = 0;
    if (text)
        for (; *text; ++text) {
            int d = hexDigitValue(*text);
            if (d >= 0)
                value = value * 16 + static_cast<uint32_t>(d);
        }
    return static_cast<int>(value);
}

int hexPairsToBytes(const char* text, uint8_t* output)
{
    int n = 0;
    if (text) {
        const size_t len = std::strlen(text);
        for (size_t i = 0; i < len; i += 2) {
            char piece[3] = {text[i], i + 1 < len ? text[i + 1] : '\0', '\0'};
            output[n++] = static_cast<uint8_t>(hexTextToInt(piece));
        }
    }
    output[n] = 0;
    return n;
}

uint32_t hexToNumber(const std::string& text, bool& overflow, int width)
{
    overflow = false;
    std::string bytes((text.size() + 1) / 2 + 1, '\0');
    const int n = hexPairsToBytes(text.c_str(), reinterpret_cast<uint8_t*>(bytes.data()));
    int size = width / 8;
    if (size > 4)
        size = 4;
    if (size < 0)
        size = 0;
    if (n > size) {
        overflow = true;
        return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | (i < n ? static_cast<uint8_t>(bytes[i]) : 0u);
    return value;
}

std::string numberToHex(uint32_t number, int width)
{
    if (width < 32 && width >= 0 && static_cast<uint64_t>(number) >= (uint64_t{1} << width))
        return std::string();
    char text[16];
    std::snprintf(text, sizeof text, "%x", number);
    return text;
}

std::string bytesToHexText(const uint8_t* bytes, size_t count)
{
    std::string out(2 * count + 1, '\0');
    bytesToHexBuffer(bytes, count, out.data());
    out.resize(2 * count);
    return out;
}

bool bytesToHexBuffer(const uint8_t* bytes, size_t count, char* output)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        output[2 * i] = digits[bytes[i] >> 4];
        output[2 * i + 1] = digits[bytes[i] & 15];
    }
    output[2 * count] = '\0';
    return true;
}

bool hexTextToBytes(const std::string& text, uint8_t* output, int& count)
{
    count = static_cast<int>(text.size() / 2);
    for (int i = 0; i < count; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
        output[i] = static_cast<uint8_t>(hexTextToInt(pair));
    }
    return true;
}

bool formatHexDump(std::string& output, const uint8_t* bytes, size_t count, int headLines, int tailLines)
{
    const size_t lines = (count + 15) / 16;
    bool markerWritten = false;
    char cell[32];
    for (size_t i = 0; i < lines; ++i) {
        const size_t offset = i * 16;
        const bool written = headLines == 0 || i < static_cast<size_t>(headLines < 0 ? 0 : headLines) ||
                             (tailLines >= 0 && (static_cast<size_t>(tailLines) >= lines ||
                                                 i >= lines - static_cast<size_t>(tailLines)));
        if (!written) {
            if (!markerWritten) {
                std::snprintf(cell, sizeof cell, "\n%04X/%04X] ", static_cast<unsigned>(offset),
                              static_cast<unsigned>(count));
                output += cell;
                output.append(66, '.');
                markerWritten = true;
            }
            continue;
        }
        std::snprintf(cell, sizeof cell, "\n%04X/%04X] ", static_cast<unsigned>(offset), static_cast<unsigned>(count));
        output += cell;
        for (size_t j = 0; j < 16; ++j) {
            std::snprintf(cell, sizeof cell, "%02X ", offset + j < count ? bytes[offset + j] : 0u);
            output += cell;
        }
        output += '[';
        for (size_t j = 0; j < 16; ++j) {
            const unsigned b = offset + j < count ? bytes[offset + j] : 0u;
            const bool printable = offset + j < count && b >= 32 && b <= 126 && b != '%';
            output += printable ? static_cast<char>(b) : '.';
        }
        output += ']';
    }
    return true;
}

} // namespace vq
