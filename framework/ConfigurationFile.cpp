#include "framework/ConfigurationFile.h"

#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "framework/util/fileArchive.h"
#include "framework/util/fileCipher.h"
#include "framework/util/network.h"
#include "framework/util/textEncodings.h"
#include "framework/util/urlText.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

namespace vq {

namespace {

constexpr size_t REGISTRY_TEXT_MAX = 1023;
constexpr std::string_view ENCRYPTED_MARKER = "[encrypted]";

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// A new file "<base><unique><extension>" in the private temporary folder, made exclusively;
// its path, or empty.
std::string makePrivateTemp(const char* base, const char* extension)
{
    const std::string folder = getTempFolder();
    if (folder.empty())
        return {};
    std::string name = folder + base + "XXXXXX" + extension;
    const int fd = ::mkstemps(name.data(), int(std::strlen(extension)));
    if (fd < 0)
        return {};
    ::close(fd);
    return name;
}

// Removes the listed files when the scope ends.
struct temporaryFiles {
    std::vector<std::string> paths;
    ~temporaryFiles()
    {
        for (const std::string& p : paths)
            if (!p.empty())
                ::unlink(p.c_str());
    }
    std::string add(std::string path)
    {
        paths.push_back(path);
        return path;
    }
};

// One line of a text file without its line end, cut at its first CR or zero byte; at most
// CONFIG_LINE_MAX characters (the rest is the next line). False at the end of the file.
bool readTextLine(FILE* file, std::string& line)
{
    line.clear();
    int c = EOF;
    while (line.size() < CONFIG_LINE_MAX && (c = std::getc(file)) != EOF && c != '\n')
        line += char(c);
    if (line.empty() && c == EOF)
        return false;
    line.resize(std::min(line.find('\r'), std::strlen(line.c_str())));
    return true;
}

unsigned char foldByte(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// Parameters whose variables have the same layout: bytes, 16-bit, 32-bit numbers, texts.
int storageKind(int type)
{
    switch (type) {
    case CONFIG_INT8:
    case CONFIG_BOOL:
        return 1;
    case CONFIG_INT16:
        return 2;
    case CONFIG_INT32:
    case CONFIG_INT32B:
        return 4;
    default:
        return type;
    }
}

bool writeAll(FILE* f, std::string_view bytes) { return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(); }

} // namespace

std::string defaultPassPhrase()
{
    static std::mutex settingLock;
    std::lock_guard<std::mutex> g(settingLock);
    char text[REGISTRY_DATA_MAX + 1] = {};
    if (readRegistryValue(PASS_PHRASE_SETTING_KEY, PASS_PHRASE_SETTING_NAME, text, REGISTRY_DATA_MAX,
                          REGISTRY_CURRENT_USER) &&
        text[0]) {
        std::string phrase = text;
        OPENSSL_cleanse(text, sizeof text);
        return phrase;
    }
    std::string phrase;
    while (phrase.size() < 8) {
        uint8_t bytes[16];
        if (!randomBytes(bytes, sizeof bytes))
            return {};
        for (uint8_t b : bytes)
            if (b < 234 && phrase.size() < 8)  // 234 = 9 * 26: every letter equally likely
                phrase += char('a' + b % 26);
        OPENSSL_cleanse(bytes, sizeof bytes);
    }
    if (!writeRegistryValue(PASS_PHRASE_SETTING_KEY, PASS_PHRASE_SETTING_NAME, REGISTRY_TEXT, phrase.c_str(),
                            phrase.size() + 1, REGISTRY_CURRENT_USER, true))
        return {};
    return phrase;
}

ConfigurationFile::ConfigurationFile() : fileKey(aesFileKeyText())
{
    std::fill(std::begin(firstLetter), std::end(firstLetter), -1);
}

ConfigurationFile::~ConfigurationFile()
{
    dropExtraLines();
    OPENSSL_cleanse(passPhrase.data(), passPhrase.size());
    OPENSSL_cleanse(fileKey.data(), fileKey.size());
}

void ConfigurationFile::dropExtraLines()
{
    if (!extraLinesFile.empty())
        ::unlink(extraLinesFile.c_str());
    extraLinesFile.clear();
}

void ConfigurationFile::Init(int slots)
{
    capacity = std::max(slots, 0);
    passPhrase = defaultPassPhrase();
    useRegistry = false;
    encrypted = 0;
    keepExtraLines = false;
    dropExtraLines();
    filePath.clear();
    parameters.clear();
    parameters.resize(size_t(capacity));
    description.clear();
    count = 0;
    rebuildIndex();
}

void ConfigurationFile::rebuildIndex()
{
    std::fill(std::begin(firstLetter), std::end(firstLetter), -1);
    for (int k = 0; k < count; ++k) {
        const unsigned char b = parameters[size_t(k)].name.empty() ? 0 : static_cast<unsigned char>(parameters[size_t(k)].name[0]);
        if (firstLetter[b] == -1)
            firstLetter[b] = k;
        if (b >= 'A' && b <= 'Z' && firstLetter[b - 'A' + 'a'] == -1)
            firstLetter[b - 'A' + 'a'] = k;
    }
}

bool ConfigurationFile::AddParameter(const char* name, int type, void* value, uint8_t* starFlag, bool hidden,
                                     bool protectedValue, bool omitZero)
{
    if (count >= capacity || type < CONFIG_INT8 || type > CONFIG_BOOL)
        return false;
    parameter p;
    p.name = std::string(name ? name : "").substr(0, CONFIG_NAME_MAX);
    p.type = type;
    p.value = value;
    p.starAddress = starFlag;
    p.hidden = hidden;
    p.protectedValue = protectedValue;
    p.omitZero = omitZero;
    const unsigned char first = p.name.empty() ? 0 : static_cast<unsigned char>(p.name[0]);
    int at = 0;
    while (at < count) {
        const std::string& other = parameters[size_t(at)].name;
        if ((other.empty() ? 0 : static_cast<unsigned char>(other[0])) > first)
            break;
        ++at;
    }
    std::move_backward(parameters.begin() + at, parameters.begin() + count, parameters.begin() + count + 1);
    parameters[size_t(at)] = std::move(p);
    ++count;
    rebuildIndex();
    return true;
}

bool ConfigurationFile::CopyFrom(const ConfigurationFile& other, bool copyValues)
{
    if (capacity == 0)
        Init(other.capacity);
    bool all = true;
    for (int k = 0; k < other.count; ++k) {
        const parameter& source = other.parameters[size_t(k)];
        void* value = source.value;
        std::unique_ptr<std::string> text;
        std::unique_ptr<uint8_t[]> block;
        if (copyValues) {
            if (source.type == CONFIG_TEXT) {
                text = std::make_unique<std::string>(source.value ? *static_cast<const std::string*>(source.value) : "");
                value = text.get();
            } else {
                block = std::make_unique<uint8_t[]>(CONFIG_NAME_MAX + 1);
                const size_t size = source.type == CONFIG_INT8 || source.type == CONFIG_BOOL ? 1
                                    : source.type == CONFIG_INT16                           ? 2
                                                                                            : 4;
                if (source.value)
                    std::memcpy(block.get(), source.value, size);
                value = block.get();
            }
        }
        if (!AddParameter(source.name.c_str(), source.type, value, source.starAddress, source.hidden,
                          source.protectedValue, source.omitZero)) {
            all = false;
            continue;
        }
        // The parameter just added is the last one of its first character.
        for (int j = count - 1; j >= 0; --j) {
            parameter& added = parameters[size_t(j)];
            if (added.value == value && added.name == source.name) {
                added.ownedText = std::move(text);
                added.ownedBlock = std::move(block);
                break;
            }
        }
    }
    return all;
}

bool ConfigurationFile::ShareValues(const ConfigurationFile& other)
{
    if (capacity == 0)
        Init(other.capacity);
    for (int k = 0; k < std::min(count, other.count); ++k) {
        parameter& mine = parameters[size_t(k)];
        const parameter& theirs = other.parameters[size_t(k)];
        if (storageKind(mine.type) == storageKind(theirs.type))
            mine.value = theirs.value;
    }
    return true;
}

bool ConfigurationFile::FreeValues()
{
    for (int k = 0; k < count; ++k) {
        parameter& p = parameters[size_t(k)];
        if (p.ownedText || p.ownedBlock) {
            p.ownedText.reset();
            p.ownedBlock.reset();
            p.value = nullptr;
        }
    }
    return true;
}

std::string ConfigurationFile::digestOf(const std::string& value, const std::string& name) const
{
    std::string digest;
    computeDigestHex(value.c_str(), (name + passPhrase).c_str(), digest);
    return digest;
}

bool ConfigurationFile::ParseLine(std::string& line, int& counter)
{
    bool star = false;
    if (!line.empty() && line[0] == '*') {
        line.erase(0, 1);
        star = true;
    }
    if (line.empty())
        return false;
    // The parameters are ordered by the first byte of their names, so the names that begin with
    // the line's first letter in either case lie between the first of them (which the index gives)
    // and the last one beginning with the lower-case letter.
    const unsigned char first = static_cast<unsigned char>(line[0]);
    const int start = firstLetter[first];
    if (start < 0)
        return false;
    const unsigned char last = foldByte(first);
    parameter* match = nullptr;
    for (int k = start; k < count && !match; ++k) {
        parameter& p = parameters[size_t(k)];
        const unsigned char own = p.name.empty() ? 0 : static_cast<unsigned char>(p.name[0]);
        if (own > last)
            break;
        const size_t n = p.name.size();
        if (foldByte(own) == foldByte(first) && line.size() > n + 1 && line[n] == '=' &&
            equalsNoCase(std::string_view(line).substr(0, n), p.name))
            match = &p;
    }
    if (!match)
        return false;
    parameter& p = *match;
    std::string value = line.substr(p.name.size() + 1);
    std::string digest;
    bool signedValue = false;
    if (value[0] == '/') {
        const size_t slash = value.find('/', 1);
        digest = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        value = slash == std::string::npos ? std::string() : value.substr(slash + 1);
        signedValue = true;
    }
    // A protected value counts only with the digest that binds it to its name and the pass phrase.
    if (p.protectedValue && (!signedValue || !equalsNoCase(digestOf(value, p.name), digest)))
        return false;
    if (!p.value)
        return false;
    ++counter;
    switch (p.type) {
    case CONFIG_INT8:
        *static_cast<int8_t*>(p.value) = static_cast<int8_t>(evalIntExpr(value.c_str(), 0));
        break;
    case CONFIG_INT16:
        *static_cast<int16_t*>(p.value) = static_cast<int16_t>(evalIntExpr(value.c_str(), 0));
        break;
    case CONFIG_INT32:
    case CONFIG_INT32B:
        *static_cast<int32_t*>(p.value) = evalIntExpr(value.c_str(), 0);
        break;
    case CONFIG_BOOL:
        *static_cast<uint8_t*>(p.value) = evalIntExpr(value.c_str(), 0) != 0 ? 1 : 0;
        break;
    case CONFIG_TEXT:
        if (!value.empty() && (value[0] == '"' || value[0] == '\'' || value[0] == '`')) {
            const char quote = value[0];
            value.erase(std::remove(value.begin(), value.end(), quote), value.end());
        }
        *static_cast<std::string*>(p.value) = value;
        break;
    default:
        --counter;
        break;
    }
    if (p.starAddress)
        *p.starAddress = star ? 1 : 0;
    p.starFlag = star;
    return true;
}

bool ConfigurationFile::Load(const std::string& path, bool* nothingRead)
{
    if (nothingRead)
        *nothingRead = false;
    if (keepExtraLines && !extraLinesFile.empty())
        if (FILE* f = std::fopen(extraLinesFile.c_str(), "wb"))
            std::fclose(f);
    temporaryFiles temps;
    std::string reading = toDiskPath(path);
    struct stat st{};
    if (::stat(reading.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        reading.clear();  // a folder is no parameter file
    else if (isHexFile(reading)) {
        const std::string bytes = temps.add(makePrivateTemp("temp", "aes"));
        const std::string plain = temps.add(makePrivateTemp("temp", "dat"));
        if (!bytes.empty() && !plain.empty()) {
            hexFileToFile(reading, bytes);
            aesDecryptFile(bytes, plain, fileKey);
        }
        reading = plain;
    }
    bool exists = false;
    if (FILE* f = reading.empty() ? nullptr : std::fopen(reading.c_str(), "rb")) {
        exists = true;
        char head[ENCRYPTED_MARKER.size()];
        const size_t got = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
        encrypted = got == sizeof head && equalsNoCase(std::string_view(head, got), ENCRYPTED_MARKER) ? 1 : 0;
        if (encrypted) {
            std::string plain;
            exists = scrambleFile(reading, &plain, "", 2);
            reading = temps.add(plain);
        }
    }
    filePath = path;
    bool registryPresent = false;
    if (useRegistry) {
        std::string first;
        registryPresent = enumRegistryValueName(0, registryRoot, registrySubKey, first);
    }
    if (!exists && !registryPresent)
        return false;

    int read = 0;
    if (exists) {
        if (FILE* in = std::fopen(reading.c_str(), "rb")) {
            FILE* extra = keepExtraLines && !extraLinesFile.empty() ? std::fopen(extraLinesFile.c_str(), "ab") : nullptr;
            std::string line;
            bool firstLine = true;
            while (readTextLine(in, line)) {
                const bool describing = firstLine && !description.empty() &&
                                        (line == description || line == description + " [encrypted]");
                firstLine = false;
                if (line.empty() || ParseLine(line, read))
                    continue;
                // The description line is written anew by every save: keeping it would repeat it.
                if (extra && !line.empty() && line[0] != ';' && !describing) {
                    writeAll(extra, line);
                    std::fputc('\n', extra);
                }
            }
            if (extra)
                std::fclose(extra);
            std::fclose(in);
        }
    }
    if (read == 0 && registryPresent) {
        std::string name;
        for (uint32_t i = 0; enumRegistryValueName(i, registryRoot, registrySubKey, name); ++i) {
            char text[REGISTRY_TEXT_MAX + 1] = {};
            readRegistryValue(registrySubKey, name, text, REGISTRY_TEXT_MAX, registryRoot);
            std::string line = name + "=" + text;
            ParseLine(line, read);
            OPENSSL_cleanse(text, sizeof text);
        }
    }
    if (nothingRead)
        *nothingRead = read == 0;
    return true;
}

bool ConfigurationFile::LoadFromText(const std::string& text)
{
    temporaryFiles temps;
    const std::string path = temps.add(makePrivateTemp("file", ".tmp"));
    if (path.empty())
        return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    size_t from = 0;
    while (from <= text.size()) {
        size_t end = text.find(';', from);
        if (end == std::string::npos)
            end = text.size();
        writeAll(f, std::string_view(text).substr(from, end - from));
        writeAll(f, "\r\n");
        from = end + 1;
    }
    std::fclose(f);
    return Load(path, nullptr);
}

std::string ConfigurationFile::valueText(const parameter& p) const
{
    switch (p.type) {
    case CONFIG_INT8:
        return std::to_string(*static_cast<const int8_t*>(p.value));
    case CONFIG_INT16:
        return std::to_string(*static_cast<const int16_t*>(p.value));
    case CONFIG_INT32:
    case CONFIG_INT32B:
        return std::to_string(*static_cast<const int32_t*>(p.value));
    case CONFIG_BOOL:
        return std::to_string(int(*static_cast<const uint8_t*>(p.value)));
    case CONFIG_TEXT:
        return "\"" + *static_cast<const std::string*>(p.value) + "\"";
    default:
        return {};
    }
}

bool ConfigurationFile::Save(const std::string& path, bool explicitFlag, bool encrypt)
{
    filePath = path;
    const bool scramble = explicitFlag ? encrypt : encrypted != 0;
    std::string content;
    if (!description.empty())
        content += description + (scramble ? " [encrypted]" : "") + "\r\n";
    if (keepExtraLines && !extraLinesFile.empty()) {
        if (FILE* extra = std::fopen(extraLinesFile.c_str(), "rb")) {
            std::string line;
            while (readTextLine(extra, line))
                if (!line.empty())
                    content += line + "\n";
            std::fclose(extra);
        }
    }
    for (int k = 0; k < count; ++k) {
        const parameter& p = parameters[size_t(k)];
        if (!p.value || (p.omitZero && p.type == CONFIG_INT32 && *static_cast<const int32_t*>(p.value) == 0))
            continue;
        const std::string name = (p.starAddress && *p.starAddress) ? "*" + p.name : p.name;
        std::string value = valueText(p);
        if (p.protectedValue)
            value = "/" + digestOf(value, p.name) + "/" + value;
        content += name + "=" + value + "\r\n";
        if (useRegistry)
            writeRegistryValue(registrySubKey, name, REGISTRY_TEXT, value.c_str(), value.size() + 1, registryRoot, true);
    }
    if (scramble) {
        temporaryFiles temps;
        const std::string plain = temps.add(makePrivateTemp("param", ".tmp"));
        FILE* f = plain.empty() ? nullptr : std::fopen(plain.c_str(), "wb");
        if (!f)
            return false;
        const bool written = writeAll(f, content);
        if (std::fclose(f) != 0 || !written)
            return false;
        std::string scrambled;
        if (!scrambleFile(plain, &scrambled, ENCRYPTED_MARKER, 1))
            return false;
        temps.add(scrambled);
        FILE* s = std::fopen(scrambled.c_str(), "rb");
        if (!s)
            return false;
        content.clear();
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, s)) > 0)
            content.append(buffer, got);
        std::fclose(s);
    }
    ReplacementFile out(path, 0600);
    if (!out.file() || !writeAll(out.file(), content))
        return false;
    return out.commit();
}

bool ConfigurationFile::ReplaceInFile(const std::string& path, const std::string& name, const std::string& value)
{
    FILE* in = std::fopen(toDiskPath(path).c_str(), "rb");
    if (!in)
        return true;
    ReplacementFile out(path, 0600);
    if (out.file()) {
        const std::string prefix = name + "=";
        std::string line;
        bool ok = true;
        while (readTextLine(in, line))
            if (!startsWithNoCase(line, prefix))
                ok = writeAll(out.file(), line) && writeAll(out.file(), "\r\n") && ok;
        ok = writeAll(out.file(), prefix + value) && ok;
        if (ok)
            out.commit();
    }
    std::fclose(in);
    return true;
}

void ConfigurationFile::Dump(FILE* out, int withHeader) const
{
    if (!out)
        return;
    if (withHeader == 1) {
        std::fputs("ConfigurationFile: ", out);
        std::fputs(filePath.c_str(), out);
        std::fputs("\nDescription: ", out);
        std::fputs(description.c_str(), out);
        std::fputs("\n", out);
    }
    for (int k = 0; k < count; ++k) {
        const parameter& p = parameters[size_t(k)];
        std::fputs("Parameter: ", out);
        std::fputs(p.name.c_str(), out);
        std::fputs("=", out);
        if (p.hidden) {
            std::fputs("***protected***\n", out);
            continue;
        }
        if (!p.value)
            continue;
        const std::string text = valueText(p);
        if (!text.empty()) {
            std::fputs(text.c_str(), out);
            std::fputs("\n", out);
        }
    }
}

void* ConfigurationFile::FindValue(const char* name, int* type, bool* starFlag)
{
    if (!name)
        return nullptr;
    const bool negated = name[0] == '-';
    if (negated)
        ++name;
    for (int k = 0; k < count; ++k) {
        const parameter& p = parameters[size_t(k)];
        if (!equalsNoCase(p.name, name))
            continue;
        if (type)
            *type = negated && p.type == CONFIG_BOOL ? CONFIG_NEGATED_BOOL : p.type;
        if (starFlag)
            *starFlag = p.starFlag;
        return p.value;
    }
    return nullptr;
}

bool ConfigurationFile::GetStarFlag(const char* name)
{
    bool star = false;
    int type = 0;
    if (!FindValue(name, &type, &star))
        return false;
    return star;
}

bool ConfigurationFile::GetValueText(const char* name, std::string& out)
{
    int type = 0;
    void* value = FindValue(name, &type, nullptr);
    if (!value)
        return false;
    switch (type) {
    case CONFIG_INT8:
        out = std::to_string(*static_cast<int8_t*>(value));
        break;
    case CONFIG_INT16:
        out = std::to_string(*static_cast<int16_t*>(value));
        break;
    case CONFIG_INT32:
    case CONFIG_INT32B:
        out = std::to_string(*static_cast<int32_t*>(value));
        break;
    case CONFIG_BOOL:
        out = std::to_string(int(*static_cast<uint8_t*>(value)));
        break;
    case CONFIG_TEXT:
        out = *static_cast<std::string*>(value);
        break;
    default:
        break;
    }
    return true;
}

bool ConfigurationFile::SetValueText(const char* name, const char* text)
{
    int type = 0;
    void* value = FindValue(name, &type, nullptr);
    if (!value)
        return false;
    const int number = strToInt(text);
    switch (type) {
    case CONFIG_INT8:
        *static_cast<int8_t*>(value) = static_cast<int8_t>(number);
        break;
    case CONFIG_BOOL:
        *static_cast<uint8_t*>(value) = number != 0 ? 1 : 0;
        break;
    case CONFIG_INT16:
        *static_cast<int16_t*>(value) = static_cast<int16_t>(number);
        break;
    case CONFIG_INT32:
    case CONFIG_INT32B:
        *static_cast<int32_t*>(value) = number;
        break;
    case CONFIG_TEXT:
        *static_cast<std::string*>(value) = text ? text : "";
        break;
    default:
        break;
    }
    return true;
}

bool ConfigurationFile::SetPassPhraseWithMac(const std::string& text)
{
    std::string address, hardware;
    const bool found = getAdapterInfoV4(address, 0, &hardware, nullptr, -1, true, nullptr);
    passPhrase = found ? text + hardware : text;
    return found;
}

void ConfigurationFile::SetCount(int n) { count = std::clamp(n, 0, capacity); rebuildIndex(); }

void ConfigurationFile::SetExtraLinesFile(bool on)
{
    keepExtraLines = on;
    if (on) {
        dropExtraLines();
        extraLinesFile = makePrivateTemp("param", ".tmp");
    }
}

bool ConfigurationFile::Equals(const ConfigurationFile& other) const
{
    for (int k = 0; k < other.count; ++k) {
        if (k >= count)
            return false;
        const parameter& theirs = other.parameters[size_t(k)];
        const parameter& mine = parameters[size_t(k)];
        if (storageKind(mine.type) != storageKind(theirs.type))
            return false;
        if (!theirs.value || !mine.value) {
            if (theirs.value != mine.value)
                return false;
            continue;
        }
        switch (theirs.type) {
        case CONFIG_INT8:
        case CONFIG_BOOL:
            if (*static_cast<const uint8_t*>(mine.value) != *static_cast<const uint8_t*>(theirs.value))
                return false;
            break;
        case CONFIG_INT16:
            if (*static_cast<const int16_t*>(mine.value) != *static_cast<const int16_t*>(theirs.value))
                return false;
            break;
        case CONFIG_INT32:
        case CONFIG_INT32B:
            if (*static_cast<const int32_t*>(mine.value) != *static_cast<const int32_t*>(theirs.value))
                return false;
            break;
        case CONFIG_TEXT:
            if (*static_cast<const std::string*>(mine.value) != *static_cast<const std::string*>(theirs.value))
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace vq
