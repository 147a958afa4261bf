/*
 * Converts between UTF-8, UTF-16, hexadecimal and Base64, evaluates small integer expressions and
 * handles raw byte blocks. The converters are small loops over the input, and many public
 * functions are thin forms of a shared one: the Base64 variants end in one encoder and one
 * decoder, and numeric references in a text go through the expression evaluator. Most functions
 * taking a text treat null as empty. The byte-block helpers work on buffers of the caller, who
 * must supply enough room.
 */
#include "core/util/textConversion.h"
#include "framework/util/textEncodings.h"

#include "core/util/platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

constexpr char16_t replacementChar = 0xFFFD;
constexpr size_t utf16ScanLimit = 32768;
constexpr size_t exprLimit = 1023;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Strict UTF-8 to UTF-16; every invalid sequence gives one U+FFFD.
void utf8ToUtf16(const char* text, std::u16string& out)
{
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // Looking ahead at p[1] to p[3] stays inside the text: the terminating zero is no continuation
    // byte, and && stops at the first one that fails.
    while (*p) {
        const unsigned char c = *p;
        uint32_t cp = replacementChar;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && isContinuation(p[1])) {
            const uint32_t v = (uint32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
            // Rejects overlong forms. The bytes C0 80 give v = 0, so cp stays U+FFFD and both
            // bytes are consumed as one sequence.
            if (v >= 0x80)
                cp = v;
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && isContinuation(p[1]) && isContinuation(p[2])) {
            const uint32_t v = (uint32_t(c & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            // Besides overlong forms this rejects encoded surrogates, which are not characters in
            // UTF-8.
            if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF))
                cp = v;
            len = 3;
        } else if ((c & 0xF8) == 0xF0 && isContinuation(p[1]) && isContinuation(p[2]) && isContinuation(p[3])) {
            const uint32_t v = (uint32_t(c & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
                               (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
            if (v >= 0x10000 && v <= 0x10FFFF)
                cp = v;
            len = 4;
        }
        if (cp >= 0x10000) {
            // Splits the code point into a surrogate pair of ten bits each. U+1F600 leaves 0xF600,
            // which gives D83D and DE00.
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        p += len;
    }
}

} // namespace

// The lead byte carries the sequence length and the top bits, and each further byte carries six
// bits: U+20AC becomes E2 82 AC. The range of cp is not checked here, so callers pass valid code
// points.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

namespace {

// UTF-16 to UTF-8; an unpaired surrogate gives U+FFFD.
void utf16ToUtf8(const char16_t* text, std::string& out)
{
    out.clear();
    for (const char16_t* p = text; *p; ++p) {
        uint32_t cp = *p;
        // Reading p[1] is within the text because *p is not the terminator. The pair D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and the extra step of p passes over its second
        // half.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(p[1]) - 0xDC00);
            ++p;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = replacementChar;
        }
        appendUtf8(out, cp);
    }
}

uint32_t evalTerm(const std::string& term, uint32_t base)
{
    // A percentage multiplies before it divides, so small values are not lost to rounding: "%50"
    // with a base of 200 is 50 * 200 / 100 = 100. The product wraps at 32 bits.
    if (!term.empty() && term[0] == '%')
        return evalTerm(term.substr(1), base) * base / 100u;
    if (term.size() >= 2 && term[0] == '0' && (term[1] == 'x' || term[1] == 'X'))
        return uint32_t(hexToInt(term.c_str() + 2));
    return uint32_t(std::strtol(term.c_str(), nullptr, 10));
}

// Splits the text at an operator and evaluates both sides by recursion. Operators are tried in the
// listed order, so those tried first bind loosest: "2+3*4" splits at '+' and gives 2 + 12 = 14. An
// empty side counts as 0, which makes "-5" come out as 0 - 5. The arithmetic is unsigned, so
// overflow wraps and is well defined.
uint32_t evalExpr(const std::string& text, uint32_t base)
{
    for (char op : {'+', '-', '*', '<'}) {
        const size_t at = text.find(op);
        if (at == std::string::npos)
            continue;
        const uint32_t left = evalExpr(text.substr(0, at), base);
        const uint32_t right = evalExpr(text.substr(at + 1), base);
        switch (op) {
        case '+':
            return left + right;
        case '-':
            return left - right;
        case '*':
            return left * right;
        default:
            // The remainder keeps the shift count below 32, since a larger one would be undefined.
            return left << (right % 32u);
        }
    }
    return evalTerm(text, base);
}

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// A count of 0 means the bytes are a zero-terminated text.
std::string base64EncodeCounted(const uint8_t* bytes, size_t count)
{
    // A zero count stands for "measure it yourself", so a caller with an empty binary block must
    // not come here; base64EncodePair goes straight to base64Encode for that reason.
    if (count == 0)
        count = bytes ? std::strlen(reinterpret_cast<const char*>(bytes)) : 0;
    return count == 0 ? std::string() : base64Encode(std::span<const uint8_t>(bytes, count));
}

} // namespace

std::string base64Encode(std::span<const uint8_t> bytes)
{
    const size_t count = bytes.size();
    std::string out;
    // Each started group of three bytes takes four characters, so 4 bytes reserve 8.
    out.reserve((count + 2) / 3 * 4);
    for (size_t i = 0; i < count; i += 3) {
        const uint32_t b0 = bytes[i];
        const uint32_t b1 = i + 1 < count ? bytes[i + 1] : 0;
        const uint32_t b2 = i + 2 < count ? bytes[i + 2] : 0;
        // Missing bytes of the last group count as zero, and '=' then replaces the characters that
        // carry none of the input. The single byte 0x4D gives the values 19 and 16, hence "TQ==".
        const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
        out += i + 1 < count ? base64Alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < count ? base64Alphabet[v & 63] : '=';
    }
    return out;
}

std::vector<uint8_t> base64Decode(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        const int v = base64Value(c);
        if (v < 0)
            break;
        // Each character adds six bits, and a byte is taken from the top once eight are held. For
        // "TQ==" the 12 bits 1232 give 1232 >> 4 = 77 (0x4D); the four bits left over are dropped
        // when '=' ends the loop.
        bits = (bits << 6) | uint32_t(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(uint8_t(bits >> held));
            // Clears the bits already given out, so that bits stays small however long the text
            // is.
            bits &= (1u << held) - 1u;
        }
    }
    return out;
}

bool toWideAlloc(const char* text, std::u16string& out)
{
    out.clear();
    if (!text)
        return false;
    utf8ToUtf16(text, out);
    return true;
}

bool toNarrowAlloc(const char16_t* text, std::string& out)
{
    out.clear();
    if (!text)
        return false;
    utf16ToUtf8(text, out);
    return true;
}

// A null text leaves out empty, as the result of toWideAlloc is not passed on.
void strToWide(std::u16string& out, const char* text)
{
    std::u16string wide;
    toWideAlloc(text, wide);
    out = std::move(wide);
}

int strFromWide(std::string& out, const char16_t* text)
{
    std::string narrow;
    toNarrowAlloc(text, narrow);
    out = std::move(narrow);
    return 0;
}

bool containsEntity(const char* text) { return text && std::strstr(text, "&#") != nullptr; }

// Works on at most utf16ScanLimit bytes, and a sequence cut off by that limit falls through to the
// single-byte case. A four-byte UTF-8 sequence has no case here, so each of its bytes becomes
// U+FFFD, unlike in utf8ToUtf16.
void textToUtf16(const char* text, std::u16string& out)
{
    std::u16string result;
    const char* t = text ? text : "";
    const size_t n = strnlen(t, utf16ScanLimit);
    const auto* u = reinterpret_cast<const unsigned char*>(t);
    size_t i = 0;
    while (i < n) {
        if (u[i] == '&' && i + 1 < n && u[i + 1] == '#') {
            size_t v = i + 2;
            while (v < n && u[v] == ' ')
                ++v;
            size_t end = v;
            while (end < n && u[end] != ';')
                ++end;
            const std::string value(t + v, end - v);
            // The value may be an expression: "&#65;" and "&#0x41;" both give 'A'. The base is 0,
            // so percentage terms count as 0. Only the low 16 bits are kept, as one code unit.
            result += char16_t(uint32_t(evalIntExpr(value.c_str(), 0)) & 0xFFFF);
            // Without a closing ';' the reference takes the rest of the scanned text.
            i = end < n ? end + 1 : n;
        } else if ((u[i] & 0xE0) == 0xC0 && i + 1 < n && isContinuation(u[i + 1])) {
            result += char16_t(((u[i] & 0x1F) << 6) | (u[i + 1] & 0x3F));
            i += 2;
        } else if ((u[i] & 0xF0) == 0xE0 && i + 2 < n && isContinuation(u[i + 1]) && isContinuation(u[i + 2])) {
            result += char16_t(((u[i] & 0x0F) << 12) | ((u[i + 1] & 0x3F) << 6) | (u[i + 2] & 0x3F));
            i += 3;
        } else {
            // A single byte in the narrow code page (UTF-8): ASCII stands for itself, a lone
            // byte from 128 is no character of its own.
            result += u[i] < 0x80 ? char16_t(u[i]) : replacementChar;
            ++i;
        }
    }
    out = std::move(result);
}

int32_t hexToInt(const char* text) { return int32_t(hexTextToInt(text)); }

size_t hexToBytesN(const char* hex, std::vector<uint8_t>& out)
{
    out.clear();
    const size_t n = hex ? std::strlen(hex) : 0;
    for (size_t i = 0; i < n; i += 2) {
        // Each piece is copied because hexToInt needs a terminated text. "ABC" is cut into "AB"
        // and "C" and gives 0xAB and 0x0C.
        const std::string piece(hex + i, std::min<size_t>(2, n - i));
        out.push_back(uint8_t(hexToInt(piece.c_str())));
    }
    return out.size();
}

bool hexToBytes(const char* hex, std::string& out)
{
    std::vector<uint8_t> bytes;
    hexToBytesN(hex, bytes);
    out.assign(bytes.begin(), bytes.end());
    return true;
}

// Writes upper-case digits, the high half of each byte first. Null bytes give an empty text
// whatever the count.
bool bytesToHex(const uint8_t* bytes, size_t count, std::string& out)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    out.clear();
    out.reserve(count * 2);
    for (size_t i = 0; bytes && i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return true;
}

bool textToHex(const char* text, std::string& out)
{
    return bytesToHex(reinterpret_cast<const uint8_t*>(text ? text : ""), text ? std::strlen(text) : 0, out);
}

int32_t evalIntExpr(const char* text, int32_t base)
{
    std::string copy(text ? text : "");
    // The cut comes before the quotes are removed, so quotes use up part of the limit. It also
    // bounds how deep evalExpr can recurse, since each split hands on shorter texts.
    if (copy.size() > exprLimit)
        copy.resize(exprLimit);
    std::erase_if(copy, [](char c) { return c == '"' || c == '\''; });
    return int32_t(evalExpr(copy, uint32_t(base)));
}

int64_t roundUpToMultiple(int64_t length, int64_t block)
{
    if (block <= 0)
        return length;
    const int64_t rest = length % block;
    // With a block of 4, a length of 10 has a rest of 2 and becomes 12, while 12 stays as it is.
    return rest == 0 ? length : length + (block - rest);
}

int strByteSum(const char* text)
{
    int sum = 0;
    // The cast fixes the sign whatever plain char is on the platform: the byte 0xE9 counts as -23.
    for (const char* p = text ? text : ""; *p; ++p)
        sum += static_cast<signed char>(*p);
    return sum;
}

std::string base64EncodeAlloc(const uint8_t* bytes, size_t count) { return base64EncodeCounted(bytes, count); }

std::string base64DecodeAlloc(const char* text, size_t* length)
{
    const std::vector<uint8_t> bytes = base64Decode(text ? text : "");
    if (length)
        *length = bytes.size();
    return std::string(bytes.begin(), bytes.end());
}

size_t base64EncodeTo(const uint8_t* bytes, size_t count, std::string& out)
{
    out = base64EncodeCounted(bytes, count);
    return out.size() + 1;
}

size_t base64DecodeTo(const char* text, std::vector<uint8_t>& out)
{
    out = base64Decode(text ? text : "");
    return out.size();
}

size_t base64ToBinary(const char* text, std::vector<uint8_t>& out) { return base64DecodeTo(text, out); }

void base64WriteText(const uint8_t* bytes, size_t count, std::string& out) { base64EncodeTo(bytes, count, out); }

void base64EncodePair(const uint8_t* first, size_t firstCount, const uint8_t* second, size_t secondCount,
                      std::string& out)
{
    std::vector<uint8_t> joined;
    if (first)
        joined.insert(joined.end(), first, first + firstCount);
    if (second)
        joined.insert(joined.end(), second, second + secondCount);
    // An empty pair is encoded as nothing (a count of 0 would mean "a text" here).
    out = joined.empty() ? std::string() : base64Encode(joined);
}

size_t base64DecodePair(const char* text, uint8_t* first, size_t firstCount, uint8_t* second, size_t secondCount)
{
    std::vector<uint8_t> bytes = base64Decode(text ? text : "");
    // Pads a short result with zeros and cuts a long one, so both copies below stay in range. With
    // counts of 16 and 14, bytes 0 to 15 go to first and 16 to 29 to second. A null output is
    // skipped, but its bytes still take their place.
    bytes.resize(firstCount + secondCount, 0);
    if (first)
        std::copy_n(bytes.begin(), firstCount, first);
    if (second)
        std::copy_n(bytes.begin() + std::ptrdiff_t(firstCount), secondCount, second);
    return firstCount + secondCount;
}

bool generateRandomBytes(size_t count, uint8_t* out, BasicObject* /*log*/, const char* /*prefix*/)
{
    // Comes before the check of out, so asking for no bytes succeeds even with a null buffer.
    if (count == 0)
        return true;
    return out && randomBytes(out, count);
}

// Changes buffer in place; applying the same mask again restores it. The mask must hold at least
// count bytes, as it is not repeated.
bool xorBytes(const uint8_t* mask, uint8_t* buffer, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        buffer[i] ^= mask[i];
    return true;
}

bool copyBytes(const uint8_t* source, uint8_t* destination, size_t count)
{
    if (count)
        std::memmove(destination, source, count);
    return true;
}

bool equalBytes(const uint8_t* a, const uint8_t* b, size_t count) { return count == 0 || std::memcmp(a, b, count) == 0; }

size_t zeroBytesField(uint8_t* buffer, size_t position, int widthBits)
{
    // Bits that do not fill a byte are dropped. A width of 48 at position 2 clears bytes 2 to 7
    // and returns 8.
    const size_t n = widthBits > 0 ? size_t(widthBits) / 8 : 0;
    if (n)
        std::memset(buffer + position, 0, n);
    return position + n;
}

int writeUInt32Field(uint32_t value, int widthBits, uint8_t* buffer)
{
    // The buffer needs at least 4 bytes even for a narrower width. With a width of 64 and a value
    // of 1, four zero bytes come first, then 00 00 00 01, and 8 is returned.
    const int bytes = std::max(widthBits, 32) / 8;
    const size_t zeros = size_t(bytes - 4);
    if (zeros)
        std::memset(buffer, 0, zeros);
    buffer[zeros] = uint8_t(value >> 24);
    buffer[zeros + 1] = uint8_t(value >> 16);
    buffer[zeros + 2] = uint8_t(value >> 8);
    buffer[zeros + 3] = uint8_t(value);
    return bytes;
}

} // namespace vq
