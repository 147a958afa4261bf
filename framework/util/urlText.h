#pragma once
// URLs, parameter lists, number lists, percent-encoding of URI parameters, the IP address
// test, a digest-based hex text, and small text and number helpers.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vq {

// ---- URLs and addresses

// scheme://user@host:port/path;params on a lower-cased copy; every output starts empty and
// the port at the default.
void splitUrl(const char* url, std::string& scheme, std::string& user, std::string& host, std::string& path, int& port,
              std::string& params, int defaultPort);
// [scheme "://"] [user "@"] [host] ":" port ["/" path] [";" params]
void joinUrl(const char* scheme, const char* user, const char* host, const char* path, int port, const char* params,
             std::string& out);
// [user "@"] host [":" port, unless it is the default] [suffix]
void buildUserHostPort(const char* user, const char* host, int port, std::string& out, const char* suffix,
                       int defaultPort);
// Percent-encodes ("%XX") what parameter values may not carry; names and the text before the
// first '?' or ';' are copied.
void urlEncodeParams(const char* uri, std::string& out);
// "::1" and "127.0.0.1", or any text that parses as a non-zero IPv4 or IPv6 address
// (brackets and "%scope" allowed); `ipv6` tells the family.
bool isIpAddress(const char* text, bool& ipv6);
// True for a rooted path ('\' or '/' first) or a text with ':' ("http://", "file://", drive).
bool isAbsoluteOrUrl(const char* path);

// ---- Lists and parameters

// Item n (from 0) of a ';' list split at '=' into name and value, blanks removed.
bool getParamPair(const char* list, int n, std::string& name, std::string& value);
// True when one ',' item of the list is the number or a range "a-b" holding it.
bool isInRangeList(const char* list, int number);
bool sameFirstField(const char* a, const char* b, char separator);
bool containsNumber(const char* text, int number);
bool intArrayContains(int value, const int* array, int count);
int findStartingText(const char* text, const char* const* array, int count);
void splitHashPrefix(const char* text, std::string& prefix, std::string& rest);
// Reads "|" kind, groups of three digits, ">" (the form encodeNumberList writes).
bool decodeNumberList(const char* text, char& kind, int& count, std::vector<int>& values);
// "|" kind, each value clamped to 0..999 (in place) as "%03d", then ">".
void encodeNumberList(std::string& out, char kind, int count, int* values);

// ---- Text and numbers

int strToInt(const char* text);
int strCountChar(const char* text, char c);
int strCharSum(const char* text);
unsigned strHashSum(const char* text);
void strPrepend(std::string& text, const char* prefix);
void expandTabEscapes(const char* text, std::string& out);
void formatHms(const time_t* seconds, std::string& out);
int binaryTextToInt(const char* text);
void intToBinaryText(std::string& out, int value, int n);
uint8_t reverseBits8(uint8_t byte);
int seqDistance16(int a, int b);
bool seqIsAfter(int a, int b);
int intMean(const int* array, int count);
int rootSumSquares(const int* array, int count);
int min3(int a, int b, int c);
int max3(int a, int b, int c);
int median3(int a, int b, int c);
// The RFC 2617 MD5 response for user a, realm b, secret a, nonce b, method b and URI a
// (no qop), as 32 upper-case hexadecimal digits.
void computeDigestHex(const char* a, const char* b, std::string& out);

// ---- Base64

int base64DecodedLength(const char* text, int length);
// Decoded bytes into `out` (a zero byte follows them in its storage); their count.
int base64DecodeText(std::string& out, const char* text, int length);
// Encoded text into `out`; its length plus one.
int base64EncodeText(std::string& out, const uint8_t* data, int length);

// ---- Header constants

// The value of a constant of a C header ("#define NAME value" or a BINARY entry). The file is
// read once into a process-wide cache; a null path empties the cache. Result: the value, 0
// for a BINARY entry, -1 when not found.
int lookupHeaderConstant(const char* path, const char* name, std::string* value);
// Copies the source to the target (only when the target does not exist yet), replacing every
// quoted name by the value of that constant in the header.
bool substituteHeaderConstants(const char* sourcePath, const char* targetPath, const char* headerPath);
// Copies pairs of fields; the pair whose first field (from its second character) begins with
// the file name's extension goes first. True.
bool moveExtensionPairFirst(const char* list, std::string& out, const char* fileName, char separator);

} // namespace vq
