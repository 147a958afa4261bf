#pragma once
// Text encodings, numbers and bytes of the stack framework: narrow (UTF-8) and wide (UTF-16)
// texts, numeric character references, hexadecimal text, small integer expressions, Base64,
// random bytes for key material and byte-block helpers. Results only, no logging.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

class BasicObject;

// Narrow and wide texts (the narrow code page is UTF-8; invalid sequences become U+FFFD)
// False (out emptied) for a null text.
bool toWideAlloc(const char* text, std::u16string& out);
bool toNarrowAlloc(const char16_t* text, std::string& out);
void strToWide(std::u16string& out, const char* text);
int strFromWide(std::string& out, const char16_t* text);
bool containsEntity(const char* text);
// Decodes "&#value;" references, two- and three-byte UTF-8 sequences and single bytes from the
// first 32768 bytes of text into UTF-16 code units.
void textToUtf16(const char* text, std::u16string& out);
// Appends the code point as UTF-8.
void appendUtf8(std::string& out, uint32_t cp);

// Hexadecimal text and numbers
// Hex digits read from the right, each worth sixteen times the one to its right; any other
// character is skipped ('0x1F', '1F' and '1 F' are 31). Wraps at 32 bits.
int32_t hexToInt(const char* text);
// Each two characters from the left (the last piece may be one) give one byte; out holds the bytes
// (its terminating zero follows them). Always true.
bool hexToBytes(const char* hex, std::string& out);
// As hexToBytes into a byte vector; returns the number of bytes.
size_t hexToBytesN(const char* hex, std::vector<uint8_t>& out);
bool bytesToHex(const uint8_t* bytes, size_t count, std::string& out);
bool textToHex(const char* text, std::string& out);
// Integer expression with '+', '-', '*' and '<' (left shift), "%n" (n percent of base) and
// "0x" hexadecimal terms; quotes are ignored, at most 1023 characters are read.
int32_t evalIntExpr(const char* text, int32_t base);
// length rounded up to a multiple of block (unchanged for a block of 0 or less).
int64_t roundUpToMultiple(int64_t length, int64_t block);
// Sum of the bytes as signed 8-bit values.
int strByteSum(const char* text);

// Base64 (RFC 4648, standard alphabet, '=' padding; decoding stops at the first character
// outside the alphabet).
// Exactly the given bytes (none give an empty text).
std::string base64Encode(std::span<const uint8_t> bytes);
// n alphabet characters before the first other character give n * 3 / 4 bytes.
std::vector<uint8_t> base64Decode(std::string_view text);
// A count of 0 means the bytes are a zero-terminated text.
std::string base64EncodeAlloc(const uint8_t* bytes, size_t count);
// Decoded bytes (a zero follows them in the string); *length receives their number.
std::string base64DecodeAlloc(const char* text, size_t* length);
// Returns the encoded size including the terminator.
size_t base64EncodeTo(const uint8_t* bytes, size_t count, std::string& out);
size_t base64DecodeTo(const char* text, std::vector<uint8_t>& out);
size_t base64ToBinary(const char* text, std::vector<uint8_t>& out);
void base64WriteText(const uint8_t* bytes, size_t count, std::string& out);
// The two blocks joined, encoded (master key and salt of an SDP crypto attribute).
void base64EncodePair(const uint8_t* first, size_t firstCount, const uint8_t* second, size_t secondCount,
                      std::string& out);
// Decodes text and splits the first firstCount bytes and the next secondCount bytes into the two
// outputs (bytes the text does not supply are zero); returns firstCount + secondCount.
size_t base64DecodePair(const char* text, uint8_t* first, size_t firstCount, uint8_t* second, size_t secondCount);

// Random bytes and byte blocks
// Fills out with unpredictable bytes (key material). The bytes are never logged; the log target
// and prefix are accepted for the callers' sake. False only when the system cannot supply them.
bool generateRandomBytes(size_t count, uint8_t* out, BasicObject* log, const char* prefix);
bool xorBytes(const uint8_t* mask, uint8_t* buffer, size_t count);
bool copyBytes(const uint8_t* source, uint8_t* destination, size_t count);
bool equalBytes(const uint8_t* a, const uint8_t* b, size_t count);
// Writes widthBits / 8 zero bytes at buffer[position]; returns the position after them.
size_t zeroBytesField(uint8_t* buffer, size_t position, int widthBits);
// Writes widthBits / 8 - 4 zero bytes and then value, most significant byte first; returns the
// number of bytes written. Widths below 32 count as 32.
int writeUInt32Field(uint32_t value, int widthBits, uint8_t* buffer);

} // namespace vq
