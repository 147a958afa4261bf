#include "framework/util/urlText.h"

#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "framework/util/addresses.h"
#include "framework/util/textEncodings.h"
#include "framework/util/textFields.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

namespace vq {

namespace {

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

size_t findNoCase(const std::string& text, const std::string& what)
{
    if (what.size() > text.size())
        return std::string::npos;
    for (size_t i = 0; i + what.size() <= text.size(); ++i)
        if (equalsNoCase(text.substr(i, what.size()), what))
            return i;
    return std::string::npos;
}

// Base64 bytes of the first length characters (decoding stops at the first character outside
// the alphabet).
std::vector<uint8_t> base64DecodePrefix(const char* text, int length)
{
    const size_t n = text && length > 0 ? strnlen(text, size_t(length)) : 0;
    return base64Decode(std::string_view(text ? text : "", n));
}

std::string md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return std::string();
    std::string hex;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::mutex headerCacheLock;
bool headerCacheFilled = false;
std::string headerCache;

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

} // namespace

// ---- URLs and addresses

void splitUrl(const char* url, std::string& scheme, std::string& user, std::string& host, std::string& path, int& port,
              std::string& params, int defaultPort)
{
    scheme.clear();
    user.clear();
    host.clear();
    path.clear();
    params.clear();
    port = defaultPort;
    std::string text = url ? url : "";
    for (char& c : text)
        c = lowerAscii(c);

    int state = 0;
    int depth = 0;
    bool lettersOnly = true;
    std::string piece;
    auto add = [&](char c) {
        piece += c;
        if (c < 'a' || c > 'z')
            lettersOnly = false;
    };
    auto take = [&]() {
        std::string value = piece;
        piece.clear();
        lettersOnly = true;
        return value;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '[') {
            ++depth;
            continue;
        }
        if (c == ']') {
            if (depth > 0)
                --depth;
            continue;
        }
        if (depth > 0) {
            add(c);
            continue;
        }
        if (c == ':' && state == 0 && lettersOnly) {
            scheme = take();
            if (text.compare(i + 1, 2, "//") == 0)
                i += 2;
            state = 1;
        } else if (c == '@' && state <= 1) {
            user = take();
            state = 2;
        } else if (c == ':' && !lettersOnly && state <= 2) {
            host = take();
            state = 3;
        } else if (c == '/' && !lettersOnly && state <= 2) {
            host = take();
            state = 4;
        } else if (c == '/' && !lettersOnly && state == 3) {
            port = strToInt(take().c_str());
            state = 4;
        } else if (c == ';' && !lettersOnly && state <= 2) {
            host = take();
            state = 5;
        } else if (c == ';' && !lettersOnly && state == 3) {
            port = strToInt(take().c_str());
            state = 5;
        } else if (c == ';' && !lettersOnly && state == 4) {
            path = take();
            state = 5;
        } else {
            add(c);
        }
    }
    switch (state) {
    case 3:
        port = strToInt(piece.c_str());
        break;
    case 4:
        path = piece;
        break;
    case 5:
        params = piece;
        break;
    default:
        host = piece;
        break;
    }
}

void joinUrl(const char* scheme, const char* user, const char* host, const char* path, int port, const char* params,
             std::string& out)
{
    out.clear();
    if (scheme && *scheme)
        out += std::string(scheme) + "://";
    if (user && *user)
        out += std::string(user) + "@";
    if (host && *host)
        out += host;
    out += ":" + std::to_string(port);
    if (path && *path)
        out += std::string("/") + path;
    if (params && *params)
        out += std::string(";") + params;
}

void buildUserHostPort(const char* user, const char* host, int port, std::string& out, const char* suffix,
                       int defaultPort)
{
    out.clear();
    if (user && *user)
        out += std::string(user) + "@";
    out += host ? host : "";
    if (port != defaultPort)
        out += ":" + std::to_string(port);
    if (suffix)
        out += suffix;
}

void urlEncodeParams(const char* uri, std::string& out)
{
    out.clear();
    if (!uri)
        return;
    bool inParams = false, inValue = false, seenQuestion = false;
    char code[4];
    for (const char* p = uri; *p; ++p) {
        const char c = *p;
        const auto byte = static_cast<unsigned char>(c);
        if ((c == '?' && !seenQuestion) || c == ';') {
            seenQuestion = seenQuestion || c == '?';
            inParams = true;
            inValue = false;
            out += c;
            continue;
        }
        if (c == '=' && inParams && !inValue) {
            inValue = true;
            out += c;
            continue;
        }
        const bool plain = (c >= '0' && c <= '9') || (byte >= 'A' && byte <= 0x7F) || std::strchr("-_!.~*'()", c);
        if (inParams && inValue && !plain) {
            std::snprintf(code, sizeof code, "%%%02X", byte);
            out += code;
        } else {
            out += c;
        }
    }
}

bool isIpAddress(const char* text, bool& ipv6)
{
    if (!text)
        return false;
    if (std::strcmp(text, "::1") == 0) {
        ipv6 = true;
        return true;
    }
    if (std::strcmp(text, "127.0.0.1") == 0) {
        ipv6 = false;
        return true;
    }
    uint8_t bytes[16] = {};
    sockaddr_storage address;
    const int size = parseSockaddr(text, 0, &ipv6, bytes, address);
    if (size == 0)
        return false;
    const int length = size == sizeof(sockaddr_in6) ? 16 : 4;
    for (int i = 0; i < length; ++i)
        if (bytes[i] != 0)
            return true;
    return false;
}

bool isAbsoluteOrUrl(const char* path)
{
    if (!path)
        return false;
    const std::string text = path;
    return (!text.empty() && (text[0] == '\\' || text[0] == '/')) || text.find(':') != std::string::npos ||
           findNoCase(text, "http://") != std::string::npos || findNoCase(text, "file://") != std::string::npos;
}

// ---- Lists and parameters

bool getParamPair(const char* list, int n, std::string& name, std::string& value)
{
    const std::string text = list ? list : "";
    if (n < 0)
        return false;
    size_t start = 0;
    for (int item = 0; item < n; ++item) {
        const size_t semicolon = text.find(';', start);
        if (semicolon == std::string::npos)
            return false;
        start = semicolon + 1;
    }
    std::string item = text.substr(start, text.find(';', start) - start);
    std::string compact;
    for (char c : item)
        if (c != ' ' && c != '\t')
            compact += c;
    const size_t equals = compact.find('=');
    name = compact.substr(0, equals);
    value = equals == std::string::npos ? std::string() : compact.substr(equals + 1);
    return true;
}

bool isInRangeList(const char* list, int number)
{
    if (!list)
        return false;
    const std::string text = list;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t dash = item.find('-', 1);
        if (dash == std::string::npos) {
            if (!item.empty() && strToInt(item.c_str()) == number)
                return true;
        } else if (strToInt(item.substr(0, dash).c_str()) <= number && number <= strToInt(item.c_str() + dash + 1)) {
            return true;
        }
        if (comma == std::string::npos)
            return false;
        start = comma + 1;
    }
}

bool sameFirstField(const char* a, const char* b, char separator)
{
    std::string first, second;
    strGetField(a ? a : "", first, 1, separator, 0);
    strGetField(b ? b : "", second, 1, separator, 0);
    return equalsNoCase(first, second);
}

bool containsNumber(const char* text, int number)
{
    // Only the first 1024 numbers of the list are looked at.
    std::vector<int> values;
    parseIntList(text ? text : "", values);
    if (values.size() > 1024)
        values.resize(1024);
    for (int value : values)
        if (value == number)
            return true;
    return false;
}

bool intArrayContains(int value, const int* array, int count)
{
    for (int i = 0; array && i < count; ++i)
        if (array[i] == value)
            return true;
    return false;
}

int findStartingText(const char* text, const char* const* array, int count)
{
    const std::string input = text ? text : "";
    for (int i = 0; array && i < count; ++i)
        if (array[i] && startsWithNoCase(input, array[i]))
            return i;
    return -1;
}

void splitHashPrefix(const char* text, std::string& prefix, std::string& rest)
{
    const std::string input = text ? text : "";
    const size_t hash = input.find('#');
    prefix = input.substr(0, hash);
    rest = hash == std::string::npos ? std::string() : input.substr(hash + 1);
}

bool decodeNumberList(const char* text, char& kind, int& count, std::vector<int>& values)
{
    count = 0;
    values.clear();
    if (!text || text[0] != '|')
        return false;
    kind = text[1];
    if (text[1] == '\0')
        return false;
    const std::string input = text;
    const size_t close = input.find('>', 2);
    if (close == std::string::npos)
        return false;
    for (size_t i = 2; i < close; i += 3) {
        const std::string group = input.substr(i, std::min<size_t>(3, close - i));
        values.push_back(strToInt(group.c_str()));
    }
    count = static_cast<int>(values.size());
    return true;
}

void encodeNumberList(std::string& out, char kind, int count, int* values)
{
    out = "|";
    out += kind;
    char number[8];
    for (int i = 0; values && i < count; ++i) {
        values[i] = std::max(0, std::min(999, values[i]));
        std::snprintf(number, sizeof number, "%03d", values[i]);
        out += number;
    }
    out += '>';
}

// ---- Text and numbers

int strToInt(const char* text)
{
    if (!text || !*text)
        return 0;
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

int strCountChar(const char* text, char c)
{
    int count = 0;
    for (const char* p = text; p && *p; ++p)
        count += *p == c;
    return count;
}

int strCharSum(const char* text)
{
    int sum = 0;
    for (const char* p = text; p && *p; ++p)
        sum += static_cast<signed char>(*p);
    return sum;
}

unsigned strHashSum(const char* text)
{
    return static_cast<unsigned>(strCharSum(text));
}

void strPrepend(std::string& text, const char* prefix)
{
    if (prefix)
        text.insert(0, prefix);
}

void expandTabEscapes(const char* text, std::string& out)
{
    out.clear();
    for (const char* p = text; p && *p; ++p) {
        if (p[0] == '\\' && p[1] == 't') {
            out += '\t';
            ++p;
        } else {
            out += *p;
        }
    }
}

void formatHms(const time_t* seconds, std::string& out)
{
    const long long total = seconds ? static_cast<long long>(*seconds) : 0;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
    out = buffer;
}

int binaryTextToInt(const char* text)
{
    unsigned value = 0;
    for (const char* p = text; p && *p; ++p)
        value = (value << 1) | (*p == '1' ? 1u : 0u);
    return static_cast<int>(value);
}

void intToBinaryText(std::string& out, int value, int n)
{
    out.clear();
    for (int bit = n - 1; bit >= 0; --bit)
        out += (bit < 32 && ((static_cast<unsigned>(value) >> bit) & 1u)) ? '1' : '0';
}

uint8_t reverseBits8(uint8_t byte)
{
    uint8_t result = 0;
    for (int i = 0; i < 8; ++i)
        if (byte & (1u << i))
            result = static_cast<uint8_t>(result | (0x80u >> i));
    return result;
}

int seqDistance16(int a, int b)
{
    a &= 0xFFFF;
    b &= 0xFFFF;
    return a > b ? a - b : a - b + 65535;
}

bool seqIsAfter(int a, int b)
{
    return seqDistance16(a, b) < seqDistance16(b, a);
}

int intMean(const int* array, int count)
{
    if (!array || count <= 0)
        return 0;
    long long sum = 0;
    for (int i = 0; i < count; ++i)
        sum += array[i];
    return static_cast<int>(sum / count);
}

int rootSumSquares(const int* array, int count)
{
    if (!array || count <= 0)
        return 0;
    const long long mean = intMean(array, count);
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        const double difference = static_cast<double>(array[i] - mean);
        sum += difference * difference;
    }
    return static_cast<int>(std::sqrt(sum));
}

int min3(int a, int b, int c)
{
    return std::min(a, std::min(b, c));
}

int max3(int a, int b, int c)
{
    return std::max(a, std::max(b, c));
}

int median3(int a, int b, int c)
{
    return static_cast<int>(static_cast<long long>(a) + b + c - min3(a, b, c) - max3(a, b, c));
}

void computeDigestHex(const char* a, const char* b, std::string& out)
{
    const std::string first = a ? a : "", second = b ? b : "";
    const std::string ha1 = md5Hex(first + ":" + second + ":" + first);
    const std::string ha2 = md5Hex(second + ":" + first);
    out = md5Hex(ha1 + ":" + second + ":" + ha2);
    for (char& c : out)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
}

// ---- Base64

int base64DecodedLength(const char* text, int length)
{
    return static_cast<int>(base64DecodePrefix(text, length).size());
}

int base64DecodeText(std::string& out, const char* text, int length)
{
    const std::vector<uint8_t> bytes = base64DecodePrefix(text, length);
    out.assign(bytes.begin(), bytes.end());
    return static_cast<int>(out.size());
}

int base64EncodeText(std::string& out, const uint8_t* data, int length)
{
    out = data && length > 0 ? base64Encode(std::span<const uint8_t>(data, size_t(length))) : std::string();
    return static_cast<int>(out.size()) + 1;
}

// ---- Header constants

int lookupHeaderConstant(const char* path, const char* name, std::string* value)
{
    std::lock_guard<std::mutex> guard(headerCacheLock);
    if (!path) {
        headerCacheFilled = false;
        headerCache.clear();
        return 0;
    }
    if (!headerCacheFilled) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return -1;
        headerCache.assign(65536, '\0');
        in.read(headerCache.data(), static_cast<std::streamsize>(headerCache.size()));
        headerCache.resize(static_cast<size_t>(in.gcount()));
        headerCacheFilled = true;
    }
    if (!name || name[0] < 'A' || name[0] > 'Z')
        return -1;
    const std::string key = name;
    const std::string& text = headerCache;
    auto lineEnd = [&](size_t from) {
        const size_t end = text.find_first_of("\r\n", from);
        return end == std::string::npos ? text.size() : end;
    };
    size_t found = text.find(" " + key + " ");
    if (found == std::string::npos)
        found = text.find(" " + key + "\t");
    if (found != std::string::npos) {
        size_t start = found + key.size() + 2;
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
            ++start;
        const std::string result = text.substr(start, lineEnd(start) - start);
        if (value)
            *value = result;
        // Quotes are dropped before the expression is cut to 1023 characters.
        std::string expression;
        for (const char c : result)
            if (c != '"' && c != '\'' && expression.size() < 1023)
                expression += c;
        return evalIntExpr(expression.c_str(), 0);
    }
    found = text.find(key);
    if (found == std::string::npos)
        return -1;
    const std::string rest = text.substr(found + key.size(), lineEnd(found + key.size()) - found - key.size());
    const size_t quote = rest.find('"');
    if (findNoCase(rest, "BINARY") == std::string::npos || quote == std::string::npos)
        return -1;
    if (value) {
        value->clear();
        for (char c : rest.substr(quote))
            if (c != '"' && c != '\r' && c != '\n')
                *value += c;
    }
    return 0;
}

bool substituteHeaderConstants(const char* sourcePath, const char* targetPath, const char* headerPath)
{
    if (!sourcePath || !targetPath)
        return false;
    std::ifstream source(sourcePath);
    if (!source)
        return false;
    ReplacementFile replacement(targetPath, 0600);
    if (!replacement.file())
        return false;
    const int fd = fileno(replacement.file());

    bool ok = true;
    std::string line;
    while (ok && std::getline(source, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string out;
        for (size_t i = 0; i < line.size();) {
            const char c = line[i];
            if (c != '\'' && c != '"') {
                out += c;
                ++i;
                continue;
            }
            const size_t close = line.find_first_of("'\"", i + 1);
            if (close == std::string::npos) {
                out += line.substr(i);
                break;
            }
            const std::string name = line.substr(i + 1, close - i - 1);
            std::string valueText;
            const int value = lookupHeaderConstant(headerPath, name.c_str(), &valueText);
            std::string replacement = name;
            if (value == 0) {
                replacement = valueText;
            } else if (value != -1) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(value));
                replacement = hex;
            }
            out += c + replacement + line[close];
            i = close + 1;
        }
        ok = writeAll(fd, out + "\n");
    }
    // The target is made only when it does not exist yet (an existing one is left as it is),
    // and never half-written.
    return ok && (replacement.commitNoReplace() || errno == EEXIST);
}

bool moveExtensionPairFirst(const char* list, std::string& out, const char* fileName, char separator)
{
    const std::string text = list ? list : "";
    const std::string name = fileName ? fileName : "";
    const size_t dot = name.find_last_of('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    std::string field;
    const int count = strGetField(text.c_str(), field, 1, separator, 0);
    std::string result;
    for (int i = 1; i <= count; i += 2) {
        std::string first, second;
        strGetField(text.c_str(), first, i, separator, 0);
        if (i + 1 <= count)
            strGetField(text.c_str(), second, i + 1, separator, 0);
        if (first.empty() && second.empty())
            continue;
        const std::string pair = first + separator + second + separator;
        if (!extension.empty() && first.size() > 1 && startsWithNoCase(first.substr(1), extension))
            result = pair + result;
        else
            result += pair;
    }
    out = result;
    return true;
}

} // namespace vq
