#include "framework/util/registry.h"

#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace vq {

namespace {

struct Value
{
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

struct Key
{
    RegistryRoot root = 0;
    std::string path;
    std::vector<Value> values;
};

struct Store
{
    std::vector<Key> keys;

    Key* find(RegistryRoot root, const std::string& path)
    {
        for (auto& k : keys)
            if (k.root == root && equalsNoCase(k.path, path))
                return &k;
        return nullptr;
    }

    // Creates the key and every parent that is missing.
    Key& create(RegistryRoot root, const std::string& path)
    {
        size_t pos = 0;
        while ((pos = path.find('\\', pos)) != std::string::npos) {
            std::string parent = path.substr(0, pos++);
            if (!find(root, parent))
                keys.push_back(Key{root, parent, {}});
        }
        if (Key* k = find(root, path))
            return *k;
        keys.push_back(Key{root, path, {}});
        return keys.back();
    }
};

std::mutex registryLock;
std::string registryPathOverride;

const char* rootName(RegistryRoot root)
{
    switch (root) {
    case REGISTRY_CLASSES_ROOT: return "HKCR";
    case REGISTRY_CURRENT_USER: return "HKCU";
    case REGISTRY_LOCAL_MACHINE: return "HKLM";
    default: return nullptr;
    }
}

bool rootFromName(const std::string& name, RegistryRoot& root)
{
    for (RegistryRoot r : {REGISTRY_CLASSES_ROOT, REGISTRY_CURRENT_USER, REGISTRY_LOCAL_MACHINE})
        if (name == rootName(r)) {
            root = r;
            return true;
        }
    return false;
}

// Key paths without leading or trailing separators; '/' is a plain character in key names.
std::string normalKey(const std::string& subKey)
{
    size_t b = subKey.find_first_not_of('\\');
    if (b == std::string::npos)
        return {};
    size_t e = subKey.find_last_not_of('\\');
    return subKey.substr(b, e - b + 1);
}

std::string escape(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '\t' || c == '\r' || c == '\n') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", unsigned(uint8_t(c)));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

bool unescape(std::string_view text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        int hi = hexDigitValue(text[i + 1]);
        int lo = hexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Text data (one final zero byte and no other) is kept readable; everything else is hex.
std::string encodeData(uint32_t type, const std::vector<uint8_t>& data)
{
    if (type == REGISTRY_TEXT && !data.empty() && data.back() == 0 &&
        std::find(data.begin(), data.end() - 1, uint8_t(0)) == data.end() - 1)
        return "text:" + escape(std::string_view(reinterpret_cast<const char*>(data.data()), data.size() - 1));
    std::string out = "hex:";
    char buf[3];
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", unsigned(b));
        out += buf;
    }
    return out;
}

bool decodeData(std::string_view text, std::vector<uint8_t>& data)
{
    data.clear();
    if (text.substr(0, 5) == "text:") {
        std::string plain;
        if (!unescape(text.substr(5), plain))
            return false;
        data.assign(plain.begin(), plain.end());
        data.push_back(0);
        return true;
    }
    if (text.substr(0, 4) != "hex:" || text.size() % 2 != 0)
        return false;
    for (size_t i = 4; i < text.size(); i += 2) {
        int hi = hexDigitValue(text[i]);
        int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        data.push_back(uint8_t(hi * 16 + lo));
    }
    return true;
}

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return parts;
        start = tab + 1;
    }
}

// Malformed lines are skipped.
Store loadStore()
{
    Store store;
    FILE* f = std::fopen(registryFilePath().c_str(), "rb");
    if (!f)
        return store;
    std::string line;
    int c;
    bool more = true;
    while (more) {
        line.clear();
        while ((c = std::fgetc(f)) != EOF && c != '\n')
            line += char(c);
        more = c != EOF;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto parts = splitTabs(line);
        RegistryRoot root = 0;
        std::string path;
        if (parts.size() < 3 || !rootFromName(parts[1], root) || !unescape(parts[2], path))
            continue;
        path = normalKey(path);
        if (path.empty())
            continue;
        if (parts[0] == "key" && parts.size() == 3) {
            store.create(root, path);
        } else if (parts[0] == "value" && parts.size() == 6) {
            Value v;
            char* end = nullptr;
            unsigned long type = std::strtoul(parts[4].c_str(), &end, 10);
            if (!unescape(parts[3], v.name) || parts[4].empty() || *end || type > 0xFFFFFFFFul ||
                !decodeData(parts[5], v.data) || v.data.size() > REGISTRY_DATA_MAX)
                continue;
            v.type = uint32_t(type);
            Key& k = store.create(root, path);
            auto it = std::find_if(k.values.begin(), k.values.end(),
                                   [&](const Value& x) { return equalsNoCase(x.name, v.name); });
            if (it != k.values.end())
                *it = std::move(v);
            else
                k.values.push_back(std::move(v));
        }
    }
    std::fclose(f);
    return store;
}

bool makeFolders(const std::string& folder)
{
    if (folder.empty() || folder == "/" || folder == ".")
        return true;
    struct stat st{};
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!makeFolders(parentFolder(folder)))
        return false;
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool saveStore(const Store& store)
{
    std::string path = registryFilePath();
    if (!makeFolders(parentFolder(path)))
        return false;
    std::string text = "# Velotra Quillmar registry values: key <root> <key>, value <root> <key> <name> <type> <data>\n";
    for (const auto& k : store.keys) {
        text += "key\t";
        text += rootName(k.root);
        text += '\t' + escape(k.path) + '\n';
        for (const auto& v : k.values) {
            text += "value\t";
            text += rootName(k.root);
            text += '\t' + escape(k.path) + '\t' + escape(v.name) + '\t' + std::to_string(v.type) +
                    '\t' + encodeData(v.type, v.data) + '\n';
        }
    }
    ReplacementFile out(path);
    if (!out.file() || std::fwrite(text.data(), 1, text.size(), out.file()) != text.size())
        return false;
    return out.commit();
}

bool readLocked(Store& store, const std::string& subKey, const std::string& valueName, void* output,
                size_t outputSize, RegistryRoot root, uint32_t* length, uint32_t* type)
{
    if (output && outputSize > 0)
        static_cast<char*>(output)[0] = 0;
    if (!rootName(root))
        return false;
    Key* k = store.find(root, normalKey(subKey));
    if (!k)
        return false;
    for (const auto& v : k->values) {
        if (!equalsNoCase(v.name, valueName))
            continue;
        if (v.data.size() > outputSize)
            return false;
        if (!v.data.empty())
            std::memcpy(output, v.data.data(), v.data.size());
        if (length)
            *length = uint32_t(v.data.size());
        if (type)
            *type = v.type;
        return true;
    }
    return false;
}

bool writeLocked(Store& store, const std::string& subKey, const std::string& valueName, uint32_t type,
                 const void* data, size_t length, RegistryRoot root, bool create)
{
    if (!rootName(root) || length > REGISTRY_DATA_MAX || (length > 0 && !data))
        return false;
    std::string path = normalKey(subKey);
    if (path.empty())
        return false;
    if (!create) {
        uint8_t probe[REGISTRY_DATA_MAX];
        if (!readLocked(store, subKey, valueName, probe, sizeof probe, root, nullptr, nullptr))
            return false;
    }
    Key& k = store.create(root, path);
    auto it = std::find_if(k.values.begin(), k.values.end(),
                           [&](const Value& x) { return equalsNoCase(x.name, valueName); });
    if (it == k.values.end()) {
        k.values.push_back(Value{valueName, 0, {}});
        it = k.values.end() - 1;
    }
    it->type = type;
    auto* p = static_cast<const uint8_t*>(data);
    it->data.assign(p, p + length);
    return saveStore(store);
}

// Direct sub-key names of a key, in ASCII order without regard to case.
std::vector<std::string> subKeyNames(Store& store, RegistryRoot root, const std::string& path)
{
    std::vector<std::string> names;
    std::string prefix = path + '\\';
    for (const auto& k : store.keys) {
        if (k.root != root || k.path.size() <= prefix.size() ||
            !equalsNoCase(std::string_view(k.path).substr(0, prefix.size()), prefix))
            continue;
        std::string rest = k.path.substr(prefix.size());
        if (rest.find('\\') == std::string::npos)
            names.push_back(rest);
    }
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return s;
    };
    std::sort(names.begin(), names.end(),
              [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
    return names;
}

} // namespace

std::string registryFilePath()
{
    std::lock_guard<std::mutex> g(registryLock);
    if (!registryPathOverride.empty())
        return registryPathOverride;
    return profileFolder() + "/.config/Velotra Quillmar/registry.conf";
}

void setRegistryFilePath(const std::string& path)
{
    std::lock_guard<std::mutex> g(registryLock);
    registryPathOverride = path;
}

namespace {
std::mutex storeLock; // serialises every read-modify-write of the file
}

bool readRegistryValue(const std::string& subKey, const std::string& valueName, void* output,
                       size_t outputSize, RegistryRoot root, uint32_t* length, uint32_t* type)
{
    std::lock_guard<std::mutex> g(storeLock);
    Store store = loadStore();
    return readLocked(store, subKey, valueName, output, outputSize, root, length, type);
}

bool enumRegistryValueName(uint32_t index, RegistryRoot root, const std::string& subKey,
                           std::string& name)
{
    std::lock_guard<std::mutex> g(storeLock);
    Store store = loadStore();
    Key* k = store.find(root, normalKey(subKey));
    if (!k || index >= k->values.size())
        return false;
    name = k->values[index].name.substr(0, 1023);
    return true;
}

bool deleteRegistryKey(const std::string& subKey, RegistryRoot root)
{
    std::lock_guard<std::mutex> g(storeLock);
    Store store = loadStore();
    std::string path = normalKey(subKey);
    Key* k = store.find(root, path);
    if (!k || !subKeyNames(store, root, path).empty())
        return false;
    store.keys.erase(store.keys.begin() + (k - store.keys.data()));
    return saveStore(store);
}

bool writeRegistryValue(const std::string& subKey, const std::string& valueName, uint32_t type,
                        const void* data, size_t length, RegistryRoot root, bool create)
{
    std::lock_guard<std::mutex> g(storeLock);
    Store store = loadStore();
    return writeLocked(store, subKey, valueName, type, data, length, root, create);
}

bool updateRegistryDword(const std::string& subKey, const std::string& valueName, uint32_t value,
                         RegistryRoot root)
{
    std::lock_guard<std::mutex> g(storeLock);
    Store store = loadStore();
    uint8_t buf[REGISTRY_DATA_MAX] = {};
    uint32_t length = 0, type = 0;
    if (!readLocked(store, subKey, valueName, buf, sizeof buf, root, &length, &type) ||
        type != REGISTRY_DWORD)
        return false;
    // The stored length is kept; bytes beyond the four of the number are zero.
    std::memset(buf, 0, sizeof buf);
    for (int i = 0; i < 4; ++i)
        buf[i] = uint8_t(value >> (8 * i));
    return writeLocked(store, subKey, valueName, REGISTRY_DWORD, buf, length, root, true);
}

uint32_t getPerformanceCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return uint32_t(uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec));
}

std::string& formatLastError(std::string& output)
{
    int code = errno;
    char buf[256];
    const char* msg = strerror_r(code, buf, sizeof buf);
    char line[512];
    std::snprintf(line, sizeof line, "Error [%X]: %s", unsigned(code), msg);
    output = line;
    return output;
}

bool openMailClient(const std::string& address)
{
    char command[REGISTRY_DATA_MAX + 1] = {};
    uint32_t length = 0;
    if (!readRegistryValue("mailto\\shell\\open\\command", "", command, REGISTRY_DATA_MAX,
                           REGISTRY_CLASSES_ROOT, &length, nullptr) ||
        command[0] == 0)
        return false;

    // One walk over the command: the program is the text up to the first blank outside quotes,
    // the rest are its arguments; quotes are dropped and '%' with a digit becomes the address.
    std::string program;
    std::vector<std::string> args;
    bool inQuotes = false, inProgram = true, argOpen = false;
    auto openArg = [&] {
        if (!argOpen) {
            args.emplace_back();
            argOpen = true;
        }
    };
    for (const char* p = command; *p; ++p) {
        char c = *p;
        if (c == '"') {
            inQuotes = !inQuotes;
            if (!inProgram)
                openArg();
            continue;
        }
        if (c == ' ' && !inQuotes) {
            if (inProgram)
                inProgram = false;
            else
                argOpen = false;
            continue;
        }
        std::string piece = (c == '%' && p[1] >= '0' && p[1] <= '9') ? (++p, address) : std::string(1, c);
        if (inProgram) {
            program += piece;
        } else {
            openArg();
            args.back() += piece;
        }
    }
    if (program.empty())
        return false;

    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    std::thread([pid] {
        prepareThreadSignalStack();
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

void pumpMessages(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    long step = long(milliseconds) * 1000000L / 100; // nanoseconds
    for (int i = 0; i < 100; ++i) {
        timespec ts{step / 1000000000L, step % 1000000000L};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
    }
}

bool findMozillaExtensionValue(std::string& output, int n, const std::string& valueName)
{
    std::vector<std::string> products;
    {
        std::lock_guard<std::mutex> g(storeLock);
        Store store = loadStore();
        RegistryRoot root = REGISTRY_LOCAL_MACHINE;
        if (!store.find(root, "SOFTWARE\\Mozilla")) {
            root = REGISTRY_CURRENT_USER;
            if (!store.find(root, "SOFTWARE\\Mozilla"))
                return false;
        }
        products = subKeyNames(store, root, "SOFTWARE\\Mozilla");
        if (products.size() > 1024)
            products.resize(1024);
    }
    int found = 0;
    for (const auto& product : products) {
        char data[REGISTRY_DATA_MAX + 1] = {};
        if (!readRegistryValue("SOFTWARE\\Mozilla\\" + product + "\\Extensions", valueName, data,
                               REGISTRY_DATA_MAX, REGISTRY_LOCAL_MACHINE))
            continue;
        output = data;
        if (found++ == n)
            return true;
    }
    return false;
}

bool isWindowsVersionAtLeast(bool) { return true; }

bool isWindows7OrLater() { return true; }

} // namespace vq
