#include "framework/util/fileCipher.h"

#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "framework/util/WOLQtime.h"
#include "framework/util/aesBlock.h"
#include "framework/util/fileArchive.h"
#include "framework/util/registry.h"
#include "framework/util/textEncodings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <unistd.h>

namespace vq {

namespace {

struct FileCloser
{
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens the source for reading, then the target for writing; the target is not created when
// the source cannot be opened.
bool openPair(const std::string& source, const std::string& target, File& in, File& out)
{
    in.reset(std::fopen(source.c_str(), "rb"));
    if (!in)
        return false;
    out.reset(std::fopen(target.c_str(), "wb"));
    return bool(out);
}

// Reads hexadecimal text in digit pairs, skipping every other character.
class hexPairs
{
public:
    // True when `c` completes a pair; `byte` then holds its value.
    bool feed(int c, uint8_t& byte)
    {
        int v = hexDigitValue(c);
        if (v < 0)
            return false;
        if (high < 0) {
            high = v;
            return false;
        }
        byte = uint8_t(high * 16 + v);
        high = -1;
        return true;
    }

private:
    int high = -1;
};

// Key bytes are wiped when the key goes out of use.
bool prepareKey(std::string_view keyText, aesKeySchedule& schedule)
{
    std::vector<uint8_t> key = base64Decode(keyText);
    bool ok = (key.size() == 16 || key.size() == 24 || key.size() == 32) &&
              aesSetKey(schedule, key.data(), int(key.size() * 8)) == 0;
    if (!key.empty())
        OPENSSL_cleanse(key.data(), key.size());
    return ok;
}

// Runs every 16-byte block of the data through one block operation; a short last block is
// zero-filled first.
size_t blockwise(const aesKeySchedule& schedule, std::span<const uint8_t> data, std::vector<uint8_t>& out,
                 void (*operation)(const aesKeySchedule&, const uint8_t*, uint8_t*))
{
    size_t total = (data.size() + 15) / 16 * 16;
    out.resize(total);
    for (size_t off = 0; off < data.size(); off += 16) {
        uint8_t block[16] = {};
        std::memcpy(block, data.data() + off, std::min<size_t>(16, data.size() - off));
        operation(schedule, block, out.data() + off);
    }
    return total;
}

size_t encipher(const aesKeySchedule& schedule, std::span<const uint8_t> data, std::vector<uint8_t>& out)
{
    return blockwise(schedule, data, out, aesEncryptBlock);
}

size_t decipher(const aesKeySchedule& schedule, std::span<const uint8_t> data, std::vector<uint8_t>& out)
{
    return blockwise(schedule, data, out, aesDecryptBlock);
}

bool cipherFile(const std::string& source, const std::string& target, std::string_view keyText,
                bool encrypt)
{
    aesKeySchedule schedule;
    if (!prepareKey(keyText, schedule))
        return false;
    File in, out;
    if (!openPair(source, target, in, out))
        return false;
    uint8_t chunk[1024];
    std::vector<uint8_t> result;
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, in.get());
        if (n == 0)
            break;
        size_t m = encrypt ? encipher(schedule, {chunk, n}, result) : decipher(schedule, {chunk, n}, result);
        std::fwrite(result.data(), 1, m, out.get());
        if (n < sizeof chunk)
            break;
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return true;
}

// The bit permutation is its own inverse: it swaps bits 0/5, 1/3, 2/7 and 4/6.
uint8_t permute(uint8_t x)
{
    static constexpr int pairs[4][2] = {{0, 5}, {1, 3}, {2, 7}, {4, 6}};
    uint8_t y = 0;
    for (const auto& p : pairs) {
        y |= uint8_t(((x >> p[0]) & 1) << p[1]);
        y |= uint8_t(((x >> p[1]) & 1) << p[0]);
    }
    return y;
}
constexpr uint8_t kScrambleStart = 0xA7;
constexpr uint8_t kScrambleStep = 0x3D;
constexpr char kMarker[] = "[encrypted]";
constexpr size_t kMarkerLength = sizeof kMarker - 1;

// A new file named like makeUniqueFileName("filename", "tmp") in the private temporary folder,
// the number counted on while a file of that name exists.
FILE* createUniqueTemp(std::string& name)
{
    std::string folder = privateTempFolder();
    if (folder.empty())
        return nullptr;
    uint32_t number = uint32_t(WOLQtime(nullptr)) + uint32_t(WOLQclock());
    for (int attempt = 0; attempt < 1000; ++attempt, ++number) {
        name = folder + "/filename" + std::to_string(int32_t(number)) + ".tmp";
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            if (FILE* f = fdopen(fd, "wb"))
                return f;
            close(fd);
            unlink(name.c_str());
            return nullptr;
        }
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

} // namespace

size_t aesEncryptBuffer(std::span<const uint8_t> data, std::vector<uint8_t>& output, std::string_view keyText)
{
    aesKeySchedule schedule;
    if (!prepareKey(keyText, schedule)) {
        output.clear();
        return 0;
    }
    return encipher(schedule, data, output);
}

size_t aesDecryptBuffer(std::span<const uint8_t> data, std::vector<uint8_t>& output, std::string_view keyText)
{
    aesKeySchedule schedule;
    if (!prepareKey(keyText, schedule)) {
        output.clear();
        return 0;
    }
    return decipher(schedule, data, output);
}

bool aesEncryptFile(const std::string& source, const std::string& target, std::string_view keyText)
{
    return cipherFile(source, target, keyText, true);
}

bool aesDecryptFile(const std::string& source, const std::string& target, std::string_view keyText)
{
    return cipherFile(source, target, keyText, false);
}

bool aesEncryptToHex(std::string_view text, std::string& output, std::string_view keyText)
{
    if (text.empty())
        return false;
    std::vector<uint8_t> cipher;
    if (aesEncryptBuffer({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, cipher, keyText) == 0)
        return false;
    output.clear();
    char buf[3];
    for (uint8_t b : cipher) {
        std::snprintf(buf, sizeof buf, "%02X", unsigned(b));
        output += buf;
    }
    return true;
}

bool aesDecryptFromHex(std::string_view hex, std::string& output, std::string_view keyText)
{
    std::vector<uint8_t> bytes;
    hexPairs pairs;
    uint8_t byte = 0;
    for (char c : hex)
        if (pairs.feed(uint8_t(c), byte))
            bytes.push_back(byte);
    aesKeySchedule schedule;
    if (!prepareKey(keyText, schedule))
        return false;
    std::vector<uint8_t> plain;
    decipher(schedule, bytes, plain);
    auto end = std::find(plain.begin(), plain.end(), uint8_t(0));
    output.assign(plain.begin(), end);
    return true;
}

bool fileToHexFile(const std::string& source, const std::string& target)
{
    File in, out;
    if (!openPair(source, target, in, out))
        return false;
    static constexpr char digits[] = "0123456789ABCDEF";
    int c;
    while ((c = std::fgetc(in.get())) != EOF) {
        std::fputc(digits[c >> 4], out.get());
        std::fputc(digits[c & 15], out.get());
    }
    return true;
}

bool hexFileToFile(const std::string& source, const std::string& target)
{
    File in, out;
    if (!openPair(source, target, in, out))
        return false;
    hexPairs pairs;
    uint8_t byte = 0;
    int c;
    while ((c = std::fgetc(in.get())) != EOF)
        if (pairs.feed(c, byte))
            std::fputc(byte, out.get());
    return true;
}

bool scrambleFile(const std::string& source, std::string* outputName, std::string_view prefix, int mode)
{
    File in(std::fopen(source.c_str(), "rb"));
    if (!in)
        return false;
    char head[kMarkerLength];
    size_t got = std::fread(head, 1, kMarkerLength, in.get());
    if (got != kMarkerLength || !equalsNoCase(std::string_view(head, got), kMarker))
        std::rewind(in.get());

    // With an output name the result stays in a new temporary file; otherwise it replaces the
    // source through a file beside it.
    File temp;
    std::unique_ptr<ReplacementFile> replacement;
    FILE* out = nullptr;
    if (outputName) {
        std::string name;
        temp.reset(createUniqueTemp(name));
        if (!temp)
            return false;
        *outputName = name;
        out = temp.get();
    } else {
        replacement = std::make_unique<ReplacementFile>(source);
        out = replacement->file();
        if (!out)
            return false;
    }
    if (!prefix.empty())
        std::fwrite(prefix.data(), 1, prefix.size(), out);
    uint8_t running = kScrambleStart;
    int c;
    while ((c = std::fgetc(in.get())) != EOF) {
        uint8_t x = uint8_t(c);
        uint8_t y;
        if (mode == 1)
            y = permute(uint8_t(x ^ running));
        else if (mode == 2)
            y = uint8_t(permute(x) ^ running);
        else
            y = permute(x);
        if (mode == 1 || mode == 2)
            running = uint8_t(running + kScrambleStep);
        std::fputc(y, out);
    }
    if (outputName)
        return std::fclose(temp.release()) == 0;
    in.reset();
    return replacement->commit();
}

std::string aesFileKeyText()
{
    static std::mutex keyLock;
    std::lock_guard<std::mutex> g(keyLock);
    char text[REGISTRY_DATA_MAX + 1] = {};
    if (readRegistryValue(FILE_KEY_SETTING_KEY, FILE_KEY_SETTING_NAME, text, REGISTRY_DATA_MAX,
                          REGISTRY_CURRENT_USER) &&
        text[0]) {
        std::string key = text;
        OPENSSL_cleanse(text, sizeof text);
        return key;
    }
    uint8_t bytes[16];
    if (!randomBytes(bytes, sizeof bytes))
        return {};
    std::string key = base64Encode(bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (!writeRegistryValue(FILE_KEY_SETTING_KEY, FILE_KEY_SETTING_NAME, REGISTRY_TEXT, key.c_str(),
                            key.size() + 1, REGISTRY_CURRENT_USER, true))
        return {};
    return key;
}

} // namespace vq
