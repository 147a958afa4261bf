#include "framework/util/httpClient.h"

#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "framework/BasicObject.h"
#include "framework/UniThread.h"
#include "framework/util/WOLQtime.h"
#include "framework/util/fileArchive.h"
#include "framework/util/fileHelpers.h"
#include "framework/util/processSettings.h"
#include "framework/util/textFields.h"
#include "framework/util/urlText.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vq {

namespace {

constexpr size_t BLOCK_SIZE = 1024;
constexpr long MAX_REDIRECTS = 10;
constexpr int DOWNLOAD_TIMEOUT_MS = 10000;

void initCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

bool containsNoCase(std::string_view text, std::string_view part)
{
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (equalsNoCase(text.substr(i, part.size()), part))
            return true;
    return false;
}

// The settings every transfer of one call shares (what the root handle carried): the proxy route,
// read once from the process-wide setting.
struct internetRoot {
    enum class route { system, direct, named } how = route::direct;
    std::string proxyUrl;
    std::string proxyUser;
    std::string proxySecret;
};

internetRoot openRoot()
{
    initCurl();
    const webProxySetting setting = getWebProxy();
    internetRoot root;
    if (setting.useSystemProxy) {
        root.how = internetRoot::route::system;
    } else if (!setting.address.empty()) {
        root.how = internetRoot::route::named;
        root.proxyUrl = setting.address;
        if (!containsNoCase(root.proxyUrl, "http://") && !containsNoCase(root.proxyUrl, "https://"))
            root.proxyUrl = "http://" + root.proxyUrl;
    }
    root.proxyUser = setting.userName;
    root.proxySecret = setting.credential;
    return root;
}

// WWW-Authenticate and Proxy-Authenticate schemes as libcurl's bits.
unsigned long schemeBit(std::string_view value)
{
    size_t start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return 0;
    value = value.substr(start);
    const std::string_view word = value.substr(0, value.find_first_of(" \t\r\n,"));
    if (equalsNoCase(word, "Basic"))
        return CURLAUTH_BASIC;
    if (equalsNoCase(word, "Digest"))
        return CURLAUTH_DIGEST;
    if (equalsNoCase(word, "NTLM"))
        return CURLAUTH_NTLM;
    if (equalsNoCase(word, "Negotiate"))
        return CURLAUTH_NEGOTIATE;
    return 0;
}

// Takes the body block by block (at most 1024 bytes each): writes the block when there is a
// file, then reports the bytes received before it. A failed write or a nonzero report stops it.
struct blockSink {
    FILE* file = nullptr;
    std::function<int(int32_t received)> report;
    uint32_t received = 0;
    bool stopped = false;

    bool take(const char* data, size_t n)
    {
        if (!report) {
            // Nobody watches the blocks: the whole piece goes out at once.
            if (file && n > 0 && std::fwrite(data, 1, n, file) != n)
                stopped = true;
            received += static_cast<uint32_t>(n);
            return !stopped;
        }
        while (n > 0 && !stopped) {
            const size_t k = std::min(n, BLOCK_SIZE);
            if (file && std::fwrite(data, 1, k, file) != k) {
                stopped = true;
                break;
            }
            const auto before = static_cast<int32_t>(received);
            received += static_cast<uint32_t>(k);
            if (report && report(before) != 0)
                stopped = true;
            data += k;
            n -= k;
        }
        return !stopped;
    }
};

// One transfer on a multi handle of its own, so that it can be driven in steps: first until the
// head of the final answer has arrived (the opening step, which another thread may abandon), then
// through the body. What arrives of the body during the opening step is kept until the body is read.
class transfer {
public:
    transfer() : easy(curl_easy_init()), multi(curl_multi_init()) {}
    ~transfer()
    {
        if (multi && easy && added)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
    transfer(const transfer&) = delete;
    transfer& operator=(const transfer&) = delete;

    bool valid() const { return easy && multi; }
    CURL* handle() const { return easy; }
    CURLM* multiHandle() const { return multi; }
    void addHeader(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }

    // Set before opening: how the head of an answer is judged final.
    bool followsRedirects = false;
    bool serverCredentials = false;
    bool proxyCredentials = false;

    // Schemes offered by the last answer's head.
    unsigned long serverSchemes = 0;
    unsigned long proxySchemes = 0;

    // Drives the transfer until the final answer's head has arrived or the transfer ended. False
    // when it ended without an answer, or when stop was set (then at once).
    bool open(const std::atomic<bool>* stop)
    {
        if (!added) {
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &transfer::onHead);
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &transfer::onBody);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
            if (curl_multi_add_handle(multi, easy) != CURLM_OK)
                return false;
            added = true;
        }
        lastActivity = std::chrono::steady_clock::now();
        while (!(stop && stop->load())) {
            step();
            if (headFinal || bodyStarted || done || (stop && stop->load()))
                break;
            if (!waitForActivity())
                return false;
        }
        if (stop && stop->load())
            return false;
        if (headFinal || bodyStarted)
            return true;
        // Ended without a head that counts: an answer all the same when the transfer went well,
        // or when a proxy refused the tunnel with a status of its own.
        return done && (result == CURLE_OK || connectCode() >= 300);
    }

    // The answer's status code; a proxy's refusal of the tunnel when there was no other answer.
    long status() const
    {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (code == 0 && connectCode() >= 300)
            code = connectCode();
        return code;
    }

    // Hands the rest of the body to the sink. True when the whole body arrived and the sink took
    // every block.
    bool readBody(blockSink& target)
    {
        sink = &target;
        if (!pending.empty()) {
            const std::string first = std::move(pending);
            pending.clear();
            if (!target.take(first.data(), first.size()))
                return false;
        }
        lastActivity = std::chrono::steady_clock::now();
        for (step(); !done; step())
            if (!waitForActivity())
                return false;
        return result == CURLE_OK && !target.stopped;
    }

    // The longest wait for any byte to move, in milliseconds; negative: no limit.
    int stallLimitMs = HTTP_READ_TIMEOUT_MS;

private:
    // Waits for the sockets, at most until the stall limit counted from the last byte that
    // moved; false once that limit has passed.
    bool waitForActivity()
    {
        int waitMs = 1000;
        if (stallLimitMs >= 0) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - lastActivity).count();
            if (idle >= stallLimitMs)
                return false;
            waitMs = static_cast<int>(std::min<long long>(waitMs, stallLimitMs - idle));
        }
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        return true;
    }

    // Notes the time when bytes moved since the last look (sent, or received in a head or a body).
    void noteActivity()
    {
        curl_off_t down = 0, up = 0;
        long head = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &head);
        const curl_off_t moved = down + up + head;
        if (moved != bytesMoved) {
            bytesMoved = moved;
            lastActivity = std::chrono::steady_clock::now();
        }
    }

    long connectCode() const
    {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code);
        return code;
    }

    // One round of work on whatever the sockets hold; notes the end of the transfer.
    void step()
    {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            done = true;
            result = CURLE_FAILED_INIT;
            return;
        }
        noteActivity();
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
                done = true;
                result = m->data.result;
            }
        }
    }

    static size_t onHead(char* data, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<transfer*>(self);
        const size_t n = size * count;
        const std::string_view line(data, n);
        if (startsWithNoCase(line, "HTTP/")) {
            t->sawLocation = false;
            t->offeredServer = 0;
            t->offeredProxy = 0;
        } else if (startsWithNoCase(line, "Location:")) {
            t->sawLocation = true;
        } else if (startsWithNoCase(line, "WWW-Authenticate:")) {
            t->offeredServer |= schemeBit(line.substr(17));
        } else if (startsWithNoCase(line, "Proxy-Authenticate:")) {
            t->offeredProxy |= schemeBit(line.substr(19));
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            t->serverSchemes = t->offeredServer;
            t->proxySchemes = t->offeredProxy;
            const bool interim = code < 200;
            const bool followed = t->followsRedirects && t->sawLocation &&
                                  (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
            // The library answers such a challenge itself once it holds credentials.
            const bool challenged = (code == 401 && t->serverCredentials) || (code == 407 && t->proxyCredentials);
            if (!interim && !followed && !challenged)
                t->headFinal = true;
        }
        return n;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<transfer*>(self);
        const size_t n = size * count;
        if (!t->sink) {
            t->bodyStarted = true;
            t->pending.append(data, n);
            return n;
        }
        return t->sink->take(data, n) ? n : 0;
    }

    CURL* easy;
    CURLM* multi;
    curl_slist* headers = nullptr;
    bool added = false;
    bool headFinal = false;
    bool bodyStarted = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool sawLocation = false;
    unsigned long offeredServer = 0;
    unsigned long offeredProxy = 0;
    std::string pending;
    blockSink* sink = nullptr;
    curl_off_t bytesMoved = 0;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
};

// The shared settings of every transfer: agent name, protocols, proxy route, trusted certificates
// and the redirect policy. False when the library refuses the URL.
bool applyRoot(transfer& t, const internetRoot& root, const std::string& url, bool follow)
{
    CURL* e = t.handle();
    if (curl_easy_setopt(e, CURLOPT_URL, url.c_str()) != CURLE_OK)
        return false;
    curl_easy_setopt(e, CURLOPT_USERAGENT, HTTP_AGENT_NAME);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    switch (root.how) {
    case internetRoot::route::system:
        break;  // the library reads http_proxy, https_proxy and no_proxy itself
    case internetRoot::route::direct:
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        break;
    case internetRoot::route::named:
        curl_easy_setopt(e, CURLOPT_PROXY, root.proxyUrl.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        break;
    }
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
        curl_easy_setopt(e, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
        curl_easy_setopt(e, CURLOPT_CAPATH, dir);
    t.followsRedirects = follow;
    if (follow) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                         startsWithNoCase(url, "https://") ? "https" : "http,https");
    }
    return true;
}

// Writes a body beside the output path and moves it into place once complete; an output that
// exists and is no regular file (a device, a FIFO) is written directly.
class bodyFile {
public:
    explicit bodyFile(const std::string& path)
    {
        struct stat st{};
        if (::stat(toDiskPath(path).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (!S_ISDIR(st.st_mode))
                direct = std::fopen(toDiskPath(path).c_str(), "wb");
        } else {
            replacement = std::make_unique<ReplacementFile>(path, 0666);
        }
    }
    ~bodyFile()
    {
        if (direct)
            std::fclose(direct);
    }
    bodyFile(const bodyFile&) = delete;
    bodyFile& operator=(const bodyFile&) = delete;

    FILE* file() const { return direct ? direct : replacement ? replacement->file() : nullptr; }

    bool finish()
    {
        if (replacement)
            return replacement->commit();
        if (!direct)
            return false;
        const bool ok = std::fclose(direct) == 0;
        direct = nullptr;
        return ok;
    }

private:
    std::unique_ptr<ReplacementFile> replacement;
    FILE* direct = nullptr;
};

std::string makeBoundary()
{
    char now[24];
    std::snprintf(now, sizeof now, "%X", static_cast<unsigned>(static_cast<uint32_t>(WOLQtime(nullptr))));
    std::string digest;
    computeDigestHex(now, "WebForm", digest);
    return "------" + digest;
}

std::string multipartBody(const std::string& boundary, const void* data, uint32_t length, const char* fileName,
                          const char* fieldName, const char* extraFields)
{
    struct field {
        std::string name, value;
    };
    std::vector<field> extras;
    for (const char* p = extraFields; p && *p;) {
        std::string line;
        p = getNextLine(p, line, false, false, false);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            extras.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + fieldName +
                             "\"; filename=\"" + fileName +
                             "\"\r\n; Content-Type: application/octet-stream\r\n\r\n";
    const std::string close = "\r\n--" + boundary;
    size_t total = head.size() + length + close.size() + 4;
    for (const field& f : extras)
        total += 45 + f.name.size() + f.value.size() + close.size();
    std::string body;
    body.reserve(total);
    body += head;
    body.append(static_cast<const char*>(data), length);
    body += close;
    for (const field& f : extras) {
        body += "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"\r\n\r\n";
        body += f.value;
        body += close;
    }
    body += "--\r\n";
    return body;
}

// A host name fit for a URL and a header line: no separators of a URL, no blanks or controls.
bool plainHostText(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || std::strchr("/?#@\\", c))
            return false;
    return true;
}

struct downloadBlock {
    std::mutex lock;
    std::atomic<bool> abandoned{false};
    bool finished = false;
    std::unique_ptr<transfer> result;
    std::string url;
    internetRoot root;
    CURLM* activeMulti = nullptr;  // the worker's transfer in progress, for a wake-up
    UniThread* thread = nullptr;
    std::shared_ptr<downloadBlock> self;  // the worker's hold on the block
};

} // namespace

bool httpRequest(int kind, const std::string& host, const std::string& objectPath, const void* data,
                 uint32_t dataLength, bool secure, void* callerObject, const std::string& outputPath,
                 httpRequestProgress progress, const char* fileName, const char* fieldName,
                 const char* extraFields, int readTimeoutMs)
{
    BasicObject progressValues;
    const internetRoot root = openRoot();

    std::string hostPart = host;
    std::string user, secret;
    bool withUser = false;
    if (const size_t at = host.find('@'); at != std::string::npos) {
        withUser = true;
        const std::string info = host.substr(0, at);
        hostPart = host.substr(at + 1);
        const size_t colon = info.find(':');
        user = info.substr(0, colon);
        if (colon != std::string::npos)
            secret = info.substr(colon + 1);
    }
    std::string name = hostPart;
    long port = secure ? 443 : 80;
    if (const size_t colon = hostPart.find(':'); colon != std::string::npos) {
        name = hostPart.substr(0, colon);
        const int given = strToInt(hostPart.c_str() + colon + 1);
        if (given < 0 || given > 65535)
            return false;
        if (given > 0)
            port = given;
    }
    if (name.empty() || !plainHostText(name) || !plainHostText(hostPart))
        return false;
    const std::string path = !objectPath.empty() && objectPath[0] == '/' ? objectPath : "/" + objectPath;
    const std::string url = std::string(secure ? "https://" : "http://") + name + ":" + std::to_string(port) + path;

    if (progress)
        progress(0, progressValues.NextProgress(), callerObject);

    const bool postWithData = kind == HTTP_POST && data;
    std::string boundary, body;
    if (postWithData) {
        boundary = makeBoundary();
        if (fileName && fieldName)
            body = multipartBody(boundary, data, dataLength, fileName, fieldName, extraFields);
    }

    unsigned long serverSchemes = 0, proxySchemes = 0;
    for (int sending = 0; sending < 2; ++sending) {
        transfer t;
        if (!t.valid() || !applyRoot(t, root, url, !postWithData))
            return false;
        t.stallLimitMs = readTimeoutMs;
        CURL* e = t.handle();
        if (kind == HTTP_PUT || kind == HTTP_POST) {
            if (kind == HTTP_PUT)
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
            else
                curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
            t.addHeader("Expect:");
            if (!postWithData)
                t.addHeader("Content-Type:");
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        if (postWithData) {
            t.addHeader("Host: " + hostPart);
            t.addHeader("Content-Type: multipart/form-data; boundary=" + boundary);
        }
        if (sending == 1) {
            if (withUser) {
                curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
                curl_easy_setopt(e, CURLOPT_PASSWORD, secret.c_str());
                curl_easy_setopt(e, CURLOPT_HTTPAUTH, serverSchemes ? serverSchemes : CURLAUTH_ANY);
                t.serverCredentials = true;
            }
            if (!root.proxyUser.empty()) {
                curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, root.proxyUser.c_str());
                curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, root.proxySecret.c_str());
                curl_easy_setopt(e, CURLOPT_PROXYAUTH, proxySchemes ? proxySchemes : CURLAUTH_ANY);
                t.proxyCredentials = true;
            }
        }
        if (!t.open(nullptr))
            return false;
        const long status = t.status();
        if ((status == 401 || status == 407) && sending == 0) {
            serverSchemes = t.serverSchemes;
            proxySchemes = t.proxySchemes;
            continue;
        }
        if (status != 200)
            return false;
        if ((kind != HTTP_GET && kind != HTTP_POST) || outputPath.empty())
            return true;
        bodyFile out(outputPath);
        if (!out.file())
            return false;
        blockSink sink;
        sink.file = out.file();
        if (progress)
            sink.report = [&](int32_t received) { return progress(received, progressValues.NextProgress(), callerObject); };
        return t.readBody(sink) && out.finish();
    }
    return false;
}

uint32_t openUrlWorker(void* parameter)
{
    auto* block = static_cast<downloadBlock*>(parameter);
    const std::shared_ptr<downloadBlock> keep = std::move(block->self);
    std::unique_ptr<transfer> opened;
    for (int attempt = 0; attempt < 2 && !block->abandoned.load(); ++attempt) {
        auto t = std::make_unique<transfer>();
        if (!t->valid() || !applyRoot(*t, block->root, block->url, true))
            break;
        // The caller's time-out bounds the opening step; the body read has a limit of its own.
        t->stallLimitMs = -1;
        curl_easy_setopt(t->handle(), CURLOPT_HTTPGET, 1L);
        {
            std::lock_guard<std::mutex> g(block->lock);
            if (block->abandoned.load())
                break;
            block->activeMulti = t->multiHandle();
        }
        const bool answered = t->open(&block->abandoned);
        {
            std::lock_guard<std::mutex> g(block->lock);
            block->activeMulti = nullptr;
        }
        if (answered) {
            if (t->status() == 200)
                opened = std::move(t);
            break;
        }
    }
    UniThread* own = nullptr;
    {
        std::lock_guard<std::mutex> g(block->lock);
        block->finished = true;
        if (block->abandoned.load())
            own = block->thread;  // the caller stopped waiting: this thread lets itself go
        else
            block->result = std::move(opened);
    }
    opened.reset();
    delete own;
    return 0;
}

bool httpDownload(const std::string& url, std::string& outputPath, bool makePageName, httpDownloadProgress progress,
                  int timeoutMs)
{
    BasicObject progressValues;
    auto block = std::make_shared<downloadBlock>();
    block->url = url;
    block->root = openRoot();
    block->self = block;
    auto* worker = new UniThread;
    block->thread = worker;
    if (!worker->Start(openUrlWorker, block.get())) {
        block->self.reset();
        delete worker;
        return false;
    }
    worker->Wait(timeoutMs < 0 ? -1 : timeoutMs);
    std::unique_ptr<transfer> opened;
    {
        std::lock_guard<std::mutex> g(block->lock);
        if (block->finished) {
            opened = std::move(block->result);
        } else {
            block->abandoned.store(true);
            if (block->activeMulti)
                curl_multi_wakeup(block->activeMulti);
            worker = nullptr;  // deleted by the worker itself when it ends
        }
    }
    if (worker) {
        worker->Join();
        delete worker;
    }
    if (!opened)
        return false;

    if (makePageName)
        makeUniqueFileName("page", extractExtension(url), outputPath, true);
    bodyFile out(outputPath);
    if (!out.file())
        return false;
    blockSink sink;
    sink.file = out.file();
    if (progress)
        sink.report = [&](int32_t received) { return progress(received, progressValues.NextProgress()); };
    // A server that stops sending ends the read after the call's time-out without a byte.
    opened->stallLimitMs = timeoutMs > 0 ? timeoutMs : HTTP_READ_TIMEOUT_MS;
    return opened->readBody(sink) && out.finish();
}

bool fetchUrlToFile(const std::string& source, std::string& outputPath, void* callerObject, bool makePageName,
                    bool useRequest, httpRequestProgress progress)
{
    if (startsWithNoCase(source, "file://")) {
        outputPath = source.substr(7);
        return true;
    }
    const bool secure = startsWithNoCase(source, "https://");
    if (secure || startsWithNoCase(source, "http://")) {
        if (!useRequest)
            return httpDownload(source, outputPath, makePageName, nullptr, DOWNLOAD_TIMEOUT_MS);
        if (makePageName)
            makeUniqueFileName("page", extractExtension(source), outputPath, true);
        const std::string rest = source.substr(secure ? 8 : 7);
        const size_t slash = rest.find('/');
        const std::string hostText = rest.substr(0, slash);
        const std::string object = slash == std::string::npos ? "/" : rest.substr(slash);
        return httpRequest(HTTP_GET, hostText, object, nullptr, 0, secure, callerObject, outputPath, progress,
                           nullptr, nullptr, nullptr);
    }
    if (makePageName)
        makeUniqueFileName("page", getFileExtension(source), outputPath, true);
    return copyFileChecked(source, outputPath, false) != 0;
}

} // namespace vq
