#include "core/util/process.h"

#include "core/util/audioResample.h"
#include "core/util/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vq {

namespace {

// Starts argv with standard output and standard error on one pipe and reads the pipe until
// every writer has closed it.
std::string runCaptured(const std::vector<std::string>& args)
{
    if (args.empty() || args[0].empty())
        return std::string();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::string();
    }
    std::string out;
    char block[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(block, size_t(n));
    }
    ::close(fds[0]);
    // The output is complete; the process is not waited for, but it is reaped once it ends.
    if (::waitpid(pid, nullptr, WNOHANG) == 0)
        std::thread([pid] {
            prepareThreadSignalStack();
            ::waitpid(pid, nullptr, 0);
        }).detach();
    return out;
}

} // namespace

std::vector<std::string> splitCommandLine(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool inQuotes = false, have = false;
    for (char c : line) {
        if (c == '"') {
            inQuotes = !inQuotes;
            have = true;
        } else if ((c == ' ' || c == '\t') && !inQuotes) {
            if (have)
                words.push_back(word);
            word.clear();
            have = false;
        } else {
            word += c;
            have = true;
        }
    }
    if (have)
        words.push_back(word);
    return words;
}

namespace {

std::mutex serialLock;
std::string serialClassFolder = "/sys/class/tty";
std::string serialDeviceFolder = "/dev";

std::string readSmallFile(const std::string& path)
{
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[64];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        s.assign(buf, n);
        std::fclose(f);
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Orders "ttyUSB2" before "ttyUSB10": digit runs compare as numbers.
bool naturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit((unsigned char)a[i]) && std::isdigit((unsigned char)b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit((unsigned char)a[ie]))
                ++ie;
            while (je < b.size() && std::isdigit((unsigned char)b[je]))
                ++je;
            std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

std::string shmName(const std::string& name)
{
    std::string n = "/vq-" + name;
    std::replace(n.begin() + 1, n.end(), '/', '_');
    std::replace(n.begin() + 1, n.end(), '\\', '_');
    return n;
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool anyLineBreak(const std::vector<std::string>& list)
{
    return std::any_of(list.begin(), list.end(), hasLineBreak);
}

std::string mailEntries(const std::vector<std::string>& addresses, const std::vector<std::string>& names)
{
    std::string s;
    bool withNames = names.size() == addresses.size();
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0)
            s += ",";
        if (withNames)
            s += "\"" + names[i] + "\" <" + addresses[i] + ">";
        else
            s += addresses[i];
    }
    return s;
}

} // namespace

std::string runProcessCaptured(const std::string& commandLine)
{
    return runCaptured(splitCommandLine(commandLine));
}

std::string runShellCommand(const std::string& command)
{
    return runCaptured({"/bin/sh", "-c", command});
}

void setSerialPortFolders(const std::string& classFolder, const std::string& deviceFolder)
{
    std::lock_guard<std::mutex> g(serialLock);
    serialClassFolder = classFolder.empty() ? "/sys/class/tty" : classFolder;
    serialDeviceFolder = deviceFolder.empty() ? "/dev" : deviceFolder;
}

std::vector<std::string> listSerialPorts()
{
    std::string classFolder, deviceFolder;
    {
        std::lock_guard<std::mutex> g(serialLock);
        classFolder = serialClassFolder;
        deviceFolder = serialDeviceFolder;
    }
    std::vector<serialClassEntry> entries;
    DIR* d = ::opendir(classFolder.c_str());
    if (!d)
        return {};
    while (dirent* e = ::readdir(d)) {
        serialClassEntry entry;
        entry.name = e->d_name;
        if (entry.name.empty() || entry.name[0] == '.')
            continue;
        struct stat st{};
        entry.hasDevice = ::stat((classFolder + "/" + entry.name + "/device").c_str(), &st) == 0;
        if (entry.hasDevice && entry.name.compare(0, 4, "ttyS") == 0)
            entry.type = readSmallFile(classFolder + "/" + entry.name + "/type");
        entry.characterDevice = entry.hasDevice && ::stat((deviceFolder + "/" + entry.name).c_str(), &st) == 0 &&
                                S_ISCHR(st.st_mode);
        entries.push_back(std::move(entry));
    }
    ::closedir(d);
    return serialPortsOf(entries, deviceFolder);
}

std::vector<std::string> serialPortsOf(const std::vector<serialClassEntry>& entries, const std::string& deviceFolder)
{
    std::vector<std::string> names;
    for (const serialClassEntry& entry : entries) {
        const std::string& n = entry.name;
        if (n.empty() || n[0] == '.')
            continue;
        // Virtual terminals and pseudo-terminals have no device behind them.
        if (!entry.hasDevice)
            continue;
        if (n.compare(0, 4, "ttyS") == 0 && entry.type == "0")
            continue;
        if (!entry.characterDevice)
            continue;
        names.push_back(n);
    }
    std::sort(names.begin(), names.end(), naturalLess);
    for (auto& n : names)
        n = deviceFolder + "/" + n;
    return names;
}

bool serialPortOrder(const std::string& a, const std::string& b)
{
    return naturalLess(a, b);
}

std::string getUserProfileFolder() { return profileFolder(); }

int64_t currentTimeSeconds() { return int64_t(std::time(nullptr)); }

uint32_t currentTickMs() { return tickCount(); }

void sleepMs(uint32_t ms)
{
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

int lastSocketError() { return errno; }
int lastSocketErrorCode() { return errno; }

SharedMem::~SharedMem()
{
    if (view)
        ::munmap(view, size);
    if (mapping >= 0)
        ::close(mapping);
    if (created)
        ::shm_unlink(shmName(name).c_str());
}

std::shared_ptr<SharedMem> openSharedMemory(const std::string& name, uint32_t size, bool create)
{
    if (name.empty() || size == 0 || name.size() > 240)
        return nullptr;
    auto mem = std::make_shared<SharedMem>();
    mem->name = name;
    std::string sys = shmName(name);
    if (create) {
        mem->mapping = ::shm_open(sys.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (mem->mapping >= 0)
            mem->created = true;
        else if (errno == EEXIST)
            mem->mapping = ::shm_open(sys.c_str(), O_RDWR | O_CLOEXEC, 0600);
    } else {
        mem->mapping = ::shm_open(sys.c_str(), O_RDWR | O_CLOEXEC, 0600);
    }
    if (mem->mapping < 0)
        return nullptr;
    struct stat st{};
    if (::fstat(mem->mapping, &st) != 0)
        return nullptr;
    if (uint64_t(st.st_size) < size) {
        // Only a creator grows the object; an opener must not map past its end.
        if (!create || ::ftruncate(mem->mapping, off_t(size)) != 0)
            return nullptr;
    }
    void* v = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mem->mapping, 0);
    if (v == MAP_FAILED)
        return nullptr;
    mem->view = v;
    mem->size = size;
    return mem;
}

void unmapSharedMemory(const std::shared_ptr<SharedMem>& mem)
{
    if (mem && mem->view) {
        ::munmap(mem->view, mem->size);
        mem->view = nullptr;
    }
}

void closeSharedMemory(const std::shared_ptr<SharedMem>& mem)
{
    if (!mem || mem->mapping < 0)
        return;
    ::close(mem->mapping);
    mem->mapping = -1;
    if (mem->created) {
        ::shm_unlink(shmName(mem->name).c_str());
        mem->created = false;
    }
}

size_t readMessageChunk(char* destination, size_t size, size_t count, void* state)
{
    auto* s = static_cast<mailReadState*>(state);
    if (size == 0 || count == 0 || !s || !s->message || s->position >= s->message->size())
        return 0;
    size_t room = size * count;
    size_t n = std::min(room, s->message->size() - s->position);
    std::memcpy(destination, s->message->data() + s->position, n);
    s->position += n;
    return n;
}

bool sendEmail(const std::string& subject, const std::string& fromAddress,
               const std::vector<std::string>& toAddresses, const std::string& serverUrl,
               const std::string& userName, const std::string& secret, const std::string& body,
               const std::string& fromName, const std::vector<std::string>& toNames,
               const std::vector<std::string>& ccAddresses, const std::vector<std::string>& ccNames,
               const std::vector<std::string>& bccAddresses,
               const std::vector<std::string>& bccNames)
{
    // A line break in a header field would let its text add header lines of its own.
    if (hasLineBreak(subject) || hasLineBreak(fromAddress) || hasLineBreak(fromName) ||
        anyLineBreak(toAddresses) || anyLineBreak(toNames) || anyLineBreak(ccAddresses) ||
        anyLineBreak(ccNames) || anyLineBreak(bccAddresses) || anyLineBreak(bccNames))
        return false;

    std::string message = "From: ";
    message += fromName.empty() ? fromAddress : fromName + " <" + fromAddress + ">";
    message += "\r\nTo: " + mailEntries(toAddresses, toNames) + "\r\n";
    if (!ccAddresses.empty())
        message += "CC: " + mailEntries(ccAddresses, ccNames) + "\r\n";
    // Blind copies are recipients of the transfer only: no header line names them.
    message += "Subject: " + subject + "\r\n\r\n" + body + "\r\n";

    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    curl_slist* recipients = nullptr;
    for (const auto* list : {&toAddresses, &ccAddresses, &bccAddresses})
        for (const auto& a : *list)
            recipients = curl_slist_append(recipients, a.c_str());
    std::string credentials = userName + ":" + secret;
    mailReadState state{&message, 0};
    curl_easy_setopt(curl, CURLOPT_URL, serverUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, fromAddress.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_USERPWD, credentials.c_str());
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readMessageChunk);
    curl_easy_setopt(curl, CURLOPT_READDATA, &state);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // SSL_CERT_FILE names another trust file, as for the other TLS clients.
    if (const char* trust = std::getenv("SSL_CERT_FILE"); trust && *trust)
        curl_easy_setopt(curl, CURLOPT_CAINFO, trust);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    std::fill(credentials.begin(), credentials.end(), '\0');
    return rc == CURLE_OK;
}

int decimateSamples(const int16_t* input, int16_t* output, int count, int inputRate, int outputRate)
{
    if (!input || !output || count <= 0 || inputRate <= 0 || outputRate <= 0)
        return 0;
    uint64_t target = uint64_t(count) * uint64_t(outputRate) / uint64_t(inputRate);
    double ratio = target ? double(count) / double(target) : 1e300;
    int i = 0;
    for (int j = 0; j < count; ++j) {
        double r = i > 0 ? double(j) / double(i) : 1000.0;
        output[i] = input[j]; // i never passes j, so this stays inside the count samples
        if (r >= ratio)
            ++i;
    }
    return i;
}

int resampleAudio(int inputRate, int outputRate, std::span<const int16_t> input,
                  std::vector<int16_t>& output)
{
    output.clear();
    static moduleHandle module = openSystemLibrary(RESAMPLE_LIBRARY); // kept for the process
    if (input.size() > size_t(INT32_MAX))
        return 0;
    void* r = dll_audio_resample_init(1, 1, outputRate, inputRate, module);
    if (!r)
        return 0;
    int n = dll_audio_resample(r, output, input.data(), int(input.size()), module);
    dll_audio_resample_close(r, module);
    return n;
}

uint32_t nibbleChecksum32(const uint8_t* data, size_t count)
{
    // The nibble table of the reflected CRC-32 polynomial 0xEDB88320.
    static const uint32_t table[16] = {
        0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4,
        0x4DB26158, 0x5005713C, 0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C,
        0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
    };
    uint32_t value = 0;
    for (size_t k = 0; k < count; ++k) {
        value = (value >> 4) ^ table[(value ^ data[k]) & 15];
        value = (value >> 4) ^ table[(value ^ (data[k] >> 4)) & 15];
    }
    return value;
}

} // namespace vq
