#pragma once
// Small text conversions: ASCII case folding and comparison, removing and replacing characters,
// quoting, random text, number parsing, hexadecimal text both ways and the hex dump of packet logs.
// No locale is used; results only, no logging.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

// Case and comparison (ASCII letters only).
std::string toLowerCopy(const std::string& text);
std::string toUpperCopy(const std::string& text);
std::string& toLowerInPlace(std::string& text);
std::string& toUpperInPlace(std::string& text);
char* lowerCaseInPlace(char* text);
char* upperCaseInPlace(char* text);
// Negative, 0 or positive: byte comparison of the lower-case forms.
int compareNoCase(const char* a, const char* b);
bool equalsNoCase(const char* a, const char* b);
// Same length and the same bytes once ASCII letters are folded (zero bytes are compared too).
bool equalsNoCase(std::string_view a, std::string_view b);

// Characters and quoting.
void removeChar(std::string& text, char c);
void replaceChar(std::string& text, char c, char replacement);
// Left to right, without overlap; replaced text is not searched again; an empty search changes nothing.
bool replaceAll(std::string& text, const std::string& search, const std::string& replacement);
std::string underscoresToSpaces(const std::string& text);
std::string spacesToUnderscores(const std::string& text);
int countChar(const char* text, char c);
// Every '"' becomes '\"'.
std::string escapeQuotes(const std::string& text);
// Every backslash doubled; enclosed in double quotes unless bare.
std::string quoteArgument(const std::string& text, bool bare);
// One word of an agent command line: enclosed in double quotes, every backslash and double quote
// inside preceded by a backslash, so that the agent's word splitter reads back exactly the text
// (case, blanks and quotes kept). Line breaks are left as they are: a word holding one is never
// sent (hasLineBreak).
std::string quoteCommandWord(const std::string& text);
// The same, but left bare when the word splitter reads the text unchanged anyway: not empty,
// and no blank, double quote, backslash or capital letter (which the splitter would fold).
std::string commandWord(const std::string& text);
// A port number: the whole text a decimal number from 0 to 65535. False (port unchanged) for
// anything else, so that a value out of range is refused instead of cut or stored.
bool parsePortNumber(const std::string& text, int& port);
// True when the text holds a line feed or a carriage return.
bool hasLineBreak(std::string_view text);
// Characters from the shared 15-bit generator: '*'..'z', or letters ('A'..'Z' only when upperOnly).
std::string randomText(int length, bool upperOnly, bool lettersOnly);

// Numbers and hexadecimal.
int toInt(const char* text);
double toDouble(const char* text);
// The value 0-15 of one hexadecimal digit (either case); -1 for any other character.
int hexDigitValue(int c);
// Hex digits read from the right, every other character skipped ("0x1F" is 31).
int hexTextToInt(const char* text);
// Two characters per byte from the left (the last piece may be one character), each through
// hexTextToInt; a zero byte follows. output needs (strlen(text) + 1) / 2 + 1 bytes. Returns the byte count.
int hexPairsToBytes(const char* text, uint8_t* output);
// The bytes of hexPairsToBytes read most significant first into a number of width 8, 16 or 32 bits;
// missing bytes at the end count as 0; more bytes than the width holds set overflow and give 0.
uint32_t hexToNumber(const std::string& text, bool& overflow, int width);
// Lower-case hex without leading zeros; empty when the number does not fit the width.
std::string numberToHex(uint32_t number, int width);
// "%02X" per byte, no separators.
std::string bytesToHexText(const uint8_t* bytes, size_t count);
// The same into output, which holds 2 * count + 1 bytes.
bool bytesToHexBuffer(const uint8_t* bytes, size_t count, char* output);
// count = half the text length; each pair of characters gives one byte. output holds text.size() / 2 bytes.
bool hexTextToBytes(const std::string& text, uint8_t* output, int& count);

// Hex dump: lines of 16 bytes, each "\n%04X/%04X] " (offset/count), 16 cells "%02X " and the
// printable characters in brackets. With headLines 0 every line is written; otherwise the first
// headLines and the last tailLines lines, the first line left out replaced once by a marker line.
// The text is appended to output.
bool formatHexDump(std::string& output, const uint8_t* bytes, size_t count, int headLines, int tailLines);

} // namespace vq
