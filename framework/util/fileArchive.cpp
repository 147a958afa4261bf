#include "framework/util/fileArchive.h"

#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "framework/util/WOLQtime.h"
#include "framework/util/fileCipher.h"
#include "framework/util/fileHelpers.h"
#include "framework/util/textEncodings.h"
#include "framework/util/zpipe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vq {

namespace {

struct FileCloser
{
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

constexpr size_t kBlock = 32768;
constexpr uint32_t kNameMax = 1023;

void putLe32(FILE* f, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

bool getLe32(FILE* f, uint32_t& v)
{
    uint8_t b[4];
    if (std::fread(b, 1, 4, f) != 4)
        return false;
    v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

// Writes a record whose content is the open file (size known beforehand). Should the file
// shrink meanwhile, zero bytes keep the record's stated length, so the records after it stay
// readable.
void writeRecord(FILE* archive, const std::string& name, FILE* content, uint32_t size)
{
    putLe32(archive, uint32_t(name.size()));
    std::fwrite(name.data(), 1, name.size(), archive);
    putLe32(archive, size);
    std::vector<uint8_t> block(kBlock);
    uint32_t left = size;
    while (left > 0) {
        size_t want = std::min<size_t>(kBlock, left);
        size_t n = content ? std::fread(block.data(), 1, want, content) : 0;
        if (n < want) {
            std::memset(block.data() + n, 0, want - n);
            content = nullptr;
        }
        std::fwrite(block.data(), 1, want, archive);
        left -= uint32_t(want);
    }
}

// Size of an open regular file that fits a record; false otherwise.
bool recordSize(FILE* f, uint32_t& size)
{
    struct stat st{};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(UINT32_MAX))
        return false;
    size = uint32_t(st.st_size);
    return true;
}

// A stored name may only name a place below the target folder.
bool safeRecordName(const std::string& name, std::vector<std::string>& parts)
{
    parts.clear();
    if (name.empty() || name.size() > kNameMax || name.find('\0') != std::string::npos)
        return false;
    if (name[0] == '/' || name[0] == '\\')
        return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    size_t start = 0;
    for (;;) {
        size_t sep = name.find_first_of("/\\", start);
        std::string part = name.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        if (sep == std::string::npos)
            break;
        start = sep + 1;
    }
    // A name ending in a separator names a folder, not a file.
    return !parts.empty() && name.back() != '/' && name.back() != '\\';
}

// Opens the file for writing below the current folder without following any symbolic link.
int createBelow(const std::vector<std::string>& parts)
{
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        if (next < 0)
            return -1;
        dir = next;
    }
    int fd = openat(dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    close(dir);
    if (fd < 0)
        return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const uint8_t* data, size_t count)
{
    while (count > 0) {
        ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        count -= size_t(n);
    }
    return true;
}

void skipBytes(FILE* f, uint32_t count)
{
    uint8_t block[4096];
    while (count > 0) {
        size_t n = std::fread(block, 1, std::min<size_t>(sizeof block, count), f);
        if (n == 0)
            return;
        count -= uint32_t(n);
    }
}

// An empty file beside the target, for intermediate results; empty name on failure.
std::string tempBeside(const std::string& target)
{
    std::string name;
    int fd = createSiblingTempFile(target, name, 0600);
    if (fd < 0)
        return {};
    close(fd);
    return name;
}

// Copies every line except those equal to the text into a replacement; the file is replaced
// only when a line was dropped.
bool removeLine(const std::string& path, const std::string& line)
{
    File in(std::fopen(path.c_str(), "r"));
    if (!in)
        return false;
    ReplacementFile out(path);
    if (!out.file())
        return false;
    bool dropped = false;
    std::string current;
    while (readFileLine(in.get(), current, false, false, false)) {
        if (equalsNoCase(current, line)) {
            dropped = true;
            continue;
        }
        std::fputs(current.c_str(), out.file());
        std::fputc('\n', out.file());
    }
    if (!dropped || std::ferror(in.get()))
        return false;
    in.reset();
    return out.commit();
}

} // namespace

std::string& makeUniqueFileName(const std::string& base, const std::string& extension,
                                std::string& output, bool inTempFolder)
{
    int32_t number = int32_t(uint32_t(WOLQtime(nullptr)) + uint32_t(WOLQclock()));
    std::string name = base + std::to_string(number);
    if (!extension.empty() && extension[0] == '.')
        name += extension;
    else
        name += "." + extension;
    if (inTempFolder) {
        std::string folder;
        output = getTempPath(folder) + name;
    } else {
        output = name;
    }
    return output;
}

std::string& getTempPath(std::string& output)
{
    output = getTempFolder();
    return output;
}

std::string& getProfileFolder(std::string& output, bool trailingSeparator)
{
    output = profileFolder();
    if (trailingSeparator && (output.empty() || output.back() != '/'))
        output += '/';
    return output;
}

bool appDataFolder(std::string& output)
{
    output.clear();
    std::string folder = profileFolder() + "/.config";
    struct stat st{};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    output = folder;
    return true;
}

int getProfilesDirectory(std::string& output, uint32_t* size)
{
    output = "/home";
    if (size)
        *size = uint32_t(output.size() + 1);
    return 1;
}

bool sameFileName(const std::string& a, const std::string& b)
{
    return equalsNoCase(getFileName(a), getFileName(b));
}

bool appendFile(const std::string& path, const void* data, size_t count)
{
    File f(std::fopen(path.c_str(), "ab"));
    if (!f)
        return false;
    if (count > 0)
        std::fwrite(data, 1, count, f.get());
    return true;
}

bool fileExists(const std::string& path)
{
    return File(std::fopen(path.c_str(), "rb")) != nullptr;
}

bool fileReadable(const std::string& path)
{
    return File(std::fopen(path.c_str(), "rb")) != nullptr;
}

bool isHexFile(const std::string& path)
{
    File f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return false;
    int c;
    while ((c = std::fgetc(f.get())) != EOF)
        if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 71 && c <= 96) || (c >= 103 && c <= 122))
            return false;
    return true;
}

int32_t fileByteChecksum(const std::string& path, uint32_t minimum)
{
    File f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return 0;
    std::vector<uint8_t> block(kBlock);
    uint32_t sum = 0;
    uint64_t count = 0;
    for (;;) {
        size_t n = std::fread(block.data(), 1, kBlock, f.get());
        for (size_t i = 0; i < n; ++i)
            sum += uint32_t(int32_t(int8_t(block[i])));
        count += n;
        if (n < kBlock || count >= minimum)
            break;
    }
    return int32_t(sum);
}

bool base64FromFile(const std::string& path, std::string& output)
{
    File f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return false;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> block(kBlock);
    size_t n;
    while ((n = std::fread(block.data(), 1, kBlock, f.get())) > 0)
        bytes.insert(bytes.end(), block.begin(), block.begin() + long(n));
    output = base64Encode(bytes);
    return true;
}

bool base64ToFile(const std::string& text, const std::string& path)
{
    std::vector<uint8_t> bytes = base64Decode(text);
    if (File f{std::fopen(path.c_str(), "wb")}; f && !bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    return true;
}

void compressFile(const std::string& source, const std::string& target)
{
    zpipeFile(0, source, target);
}

int decompressFile(const std::string& source, const std::string& target)
{
    return zpipeFile(1, source, target);
}

bool byteShiftFile(const std::string& path, int shift)
{
    File in(std::fopen(path.c_str(), "rb"));
    if (!in)
        return false;
    ReplacementFile out(path);
    if (!out.file())
        return false;
    std::vector<uint8_t> block(kBlock);
    size_t n;
    while ((n = std::fread(block.data(), 1, kBlock, in.get())) > 0) {
        for (size_t i = 0; i < n; ++i)
            block[i] = uint8_t(block[i] + shift);
        std::fwrite(block.data(), 1, n, out.file());
    }
    if (std::ferror(in.get()))
        return false;
    in.reset();
    return out.commit();
}

void encryptFileToAes(const std::string& path)
{
    std::string key = aesFileKeyText();
    if (key.empty())
        return;
    std::string target = path;
    setFileExtension(target, "aes");
    std::string cipher = tempBeside(path);
    if (cipher.empty())
        return;
    bool ok = aesEncryptFile(path, cipher, key);
    if (ok) {
        std::string hex = tempBeside(target);
        ok = !hex.empty() && fileToHexFile(cipher, hex) && std::rename(hex.c_str(), target.c_str()) == 0;
        if (!ok && !hex.empty())
            unlink(hex.c_str());
    }
    unlink(cipher.c_str());
    if (ok && target != path)
        unlink(path.c_str());
}

bool fileHasLine(const std::string& path, const std::string& line)
{
    File f(std::fopen(path.c_str(), "r"));
    if (!f)
        return false;
    std::string current;
    while (readFileLine(f.get(), current, false, false, false))
        if (equalsNoCase(current, line))
            return true;
    return false;
}

bool fileRemoveLine(const std::string& path, const std::string& line)
{
    return removeLine(path, line);
}

bool fileSetLine(const std::string& path, const std::string& line)
{
    removeLine(path, line);
    if (File f{std::fopen(path.c_str(), "a")}) {
        std::fputs(line.c_str(), f.get());
        std::fputc('\n', f.get());
    }
    return true;
}

bool bundleFromList(const std::string& folderPrefix, const std::string& listPath,
                    const std::string& archivePath)
{
    File list(std::fopen(listPath.c_str(), "r"));
    if (!list)
        return false;
    File archive(std::fopen(archivePath.c_str(), "wb"));
    if (!archive)
        return false;
    std::string line;
    while (readFileLine(list.get(), line, false, false, false)) {
        size_t pos = 0;
        while ((pos = line.find_first_not_of(' ', pos)) != std::string::npos) {
            size_t end = line.find(' ', pos);
            std::string name = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end;
            File content(std::fopen((folderPrefix + name).c_str(), "rb"));
            uint32_t size = 0;
            if (!content || !recordSize(content.get(), size)) {
                writeRecord(archive.get(), name, nullptr, 0);
                continue;
            }
            writeRecord(archive.get(), name, content.get(), size);
        }
    }
    return true;
}

bool appendFileRecord(const std::string& archivePath, const std::string& filePath)
{
    File archive(std::fopen(archivePath.c_str(), "ab"));
    if (!archive || filePath.size() > kNameMax)
        return false;
    File content(std::fopen(filePath.c_str(), "rb"));
    uint32_t size = 0;
    if (!content || !recordSize(content.get(), size) || size == 0)
        return false;
    writeRecord(archive.get(), filePath, content.get(), size);
    return std::fflush(archive.get()) == 0;
}

bool extractFileRecords(const std::string& archivePath)
{
    File archive(std::fopen(archivePath.c_str(), "rb"));
    if (!archive)
        return false;
    bool wrote = false;
    std::vector<uint8_t> block(kBlock);
    std::vector<std::string> parts;
    for (;;) {
        uint32_t nameLength = 0;
        if (!getLe32(archive.get(), nameLength))
            break;
        if (nameLength > kNameMax) {
            // Not a name this format can hold: skip it and its content.
            skipBytes(archive.get(), nameLength);
            uint32_t skip = 0;
            if (!getLe32(archive.get(), skip))
                break;
            skipBytes(archive.get(), skip);
            continue;
        }
        std::string name(nameLength, '\0');
        if (nameLength > 0 && std::fread(name.data(), 1, nameLength, archive.get()) != nameLength)
            break;
        uint32_t contentLength = 0;
        if (!getLe32(archive.get(), contentLength))
            break;
        int fd = safeRecordName(name, parts) ? createBelow(parts) : -1;
        if (fd < 0) {
            skipBytes(archive.get(), contentLength);
            continue;
        }
        uint32_t left = contentLength;
        while (left > 0) {
            size_t n = std::fread(block.data(), 1, std::min<size_t>(kBlock, left), archive.get());
            if (n == 0)
                break;
            if (!writeAll(fd, block.data(), n))
                break;
            left -= uint32_t(n);
        }
        close(fd);
        wrote = true;
    }
    return wrote;
}

} // namespace vq
