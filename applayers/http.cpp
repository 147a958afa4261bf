#include "applayers/http.h"

#include "core/eventTimer.h"
#include "core/msg.h"
#include "core/util/files.h"
#include "core/util/safePath.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "net/tcp.h"
#include "net/tcpLwipAccess.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

struct iotHooks {
    std::mutex lock;
    std::map<std::string, http::pageBuilder> pages;
    std::map<std::string, http::formHandler> forms;
    http::offerBuilder offer;
    http::mediaEnder end;
};

iotHooks& hooks()
{
    static iotHooks h;
    return h;
}

// Text from the wire as one word of an event line: control characters become '.'.
std::string printable(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '.';
    return text;
}

// Text as HTML character data.
std::string escapedHtml(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Whether the value of a header field of the request's header block names the token (a
// comma-separated list, case-insensitive).
bool headerNames(msg& request, const char* field, const char* token)
{
    const char* text = reinterpret_cast<const char*>(request.getData(-1));
    const size_t length = size_t(std::max(0, request.getLength(-1)));
    if (!text)
        return false;
    const size_t end = request.getBody() && request.getBody() >= text && request.getBody() <= text + length
                           ? size_t(request.getBody() - text)
                           : length;
    const std::string block(text, end);
    const std::string name = toLowerCopy(field), wanted = toLowerCopy(token);
    size_t at = block.find('\n');
    while (at != std::string::npos && at + 1 < block.size()) {
        const size_t lineEnd = block.find_first_of("\r\n", at + 1);
        const std::string line = block.substr(at + 1, (lineEnd == std::string::npos ? block.size() : lineEnd) - at - 1);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && toLowerCopy(line.substr(0, colon)) == name) {
            std::string value = toLowerCopy(line.substr(colon + 1));
            for (size_t from = 0; from <= value.size();) {
                size_t comma = value.find(',', from);
                if (comma == std::string::npos)
                    comma = value.size();
                std::string item = value.substr(from, comma - from);
                const size_t first = item.find_first_not_of(" \t"), last = item.find_last_not_of(" \t");
                if (first != std::string::npos && item.substr(first, last - first + 1) == wanted)
                    return true;
                from = comma + 1;
            }
        }
        at = lineEnd == std::string::npos ? std::string::npos : block.find('\n', lineEnd);
    }
    return false;
}

const char* reasonOf(int status)
{
    switch (status) {
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    default: return "Bad Request";
    }
}

int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The words of the first line, split at blanks (a run of blanks counts as one).
std::vector<std::string> firstLineWords(const char* text, size_t length)
{
    size_t end = 0;
    while (end < length && text[end] != '\r' && text[end] != '\n')
        ++end;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < end) {
        while (i < end && text[i] == ' ')
            ++i;
        size_t start = i;
        while (i < end && text[i] != ' ')
            ++i;
        if (i > start)
            words.emplace_back(text + start, i - start);
    }
    return words;
}

bool readWholeBinary(const std::string& path, std::string& out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        return false;
    }
    out.clear();
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0)
        out.append(block, got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Makes the folders of a path one by one (those that exist are kept).
void makeFolders(const std::string& path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0700);
}

bool writeAtomically(const std::string& path, const std::string& content)
{
    ReplacementFile out(path);
    if (!out.file())
        return false;
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), out.file()) != content.size())
        return false;
    return out.commit();
}

} // namespace

void http::setPageBuilder(const std::string& typeWord, pageBuilder builder)
{
    std::lock_guard g(hooks().lock);
    hooks().pages[typeWord] = std::move(builder);
}

void http::setFormHandler(const std::string& typeWord, formHandler handler)
{
    std::lock_guard g(hooks().lock);
    hooks().forms[typeWord] = std::move(handler);
}

void http::setMediaHooks(offerBuilder offer, mediaEnder end)
{
    std::lock_guard g(hooks().lock);
    hooks().offer = std::move(offer);
    hooks().end = std::move(end);
}

http::http() : header("http") {}

http::~http()
{
    if (timer && timerId)
        timer->removeEvent(timerId);
}

bool http::addressToString(std::span<const uint8_t>, std::string&) { return false; }
bool http::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

int http::getIndex(std::string& key, msg& packet)
{
    if (protocol::getIndex(key, packet) == 0) {
        key.clear();
        return 0;
    }
    key = "pass";
    return 1;
}

std::string http::getDefinition() { return newCommandPrefix() + " " + idOf(getLower()) + " http"; }

// ---- life ----------------------------------------------------------------------------------

eventTimer* http::findTimer() { return dynamic_cast<eventTimer*>(findLower("phy")); }

bool http::init()
{
    header::init();
    if (eventTimer* t = findTimer()) {
        if (timer && timerId)
            timer->removeEvent(timerId);
        timer = t;
        timerId = t->addEvent(1, 1000, [](vq::event& e) {
            static_cast<http*>(e.data)->checkTimeouts();
            return true;
        }, this);
    }
    return true;
}

bool http::postInit(protocol* self)
{
    protocol* from = self ? self : this;
    if (protocol* t = from->findLower("tcp")) {
        std::string ignored;
        t->query({"Listen"}, ignored);
    }
    return protocol::postInit(from->getLower());
}

bool http::close()
{
    // Removing the event waits for a tick in progress.
    if (timer && timerId)
        timer->removeEvent(timerId);
    timer = nullptr;
    timerId = 0;
    return true;
}

// ---- parameters and commands ------------------------------------------------------------------

std::string http::get()
{
    std::string text = protocol::get();
    if (!text.empty())
        text += "\n";
    const std::string id = getId();
    std::lock_guard g(lock);
    text += "set " + id + " Base_Path " + quoteCommandWord(basePath) + "\n";
    text += "set " + id + " Persistent_Connection \"" + (keepConnection ? "1" : "0") + "\"\n";
    text += "set " + id + " Wait_To_Respond \"" + (waitToRespond ? "1" : "0") + "\"";
    return text;
}

bool http::set(const std::string& key, const std::string& value)
{
    if (key == "Base_Path") {
        std::string resolved, error;
        if (!resolveSafePath(value, resolved, error)) {
            log(3, "%s: %s", "http::set", error.c_str());
            return false;
        }
        std::lock_guard g(lock);
        basePath = value;
        return true;
    }
    if (key == "Persistent_Connection" || key == "Wait_To_Respond") {
        const bool on = std::atol(value.c_str()) != 0;
        std::lock_guard g(lock);
        (key == "Persistent_Connection" ? keepConnection : waitToRespond) = on;
        return true;
    }
    return protocol::set(key, value);
}

bool http::query(const std::vector<std::string>& words, std::string& result)
{
    // The command is one line, whether it came as one word or as several.
    std::string line;
    for (const std::string& w : words)
        line += (line.empty() ? "" : " ") + w;
    std::vector<std::string> parts;
    std::vector<size_t> starts;
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size())
            break;
        starts.push_back(i);
        const size_t s = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        parts.push_back(line.substr(s, i - s));
    }
    if (parts.empty())
        return protocol::query(words, result);

    if (parts[0] == "Push_Content" && parts.size() >= 2) {
        const std::string text = parts.size() >= 3 ? line.substr(starts[2]) : std::string();
        std::string error;
        if (pushContent(text, parts[1], error)) {
            result = "ok";
            return true;
        }
        log(3, "%s: %s", "http::query", error.c_str());
    } else if (parts[0] == "Respond") {
        pendingRequest request;
        bool have = false;
        {
            std::lock_guard g(lock);
            if (!requestQueue.empty()) {
                request = std::move(requestQueue.back());
                requestQueue.pop_back();
                have = true;
            }
        }
        if (have) {
            processResponse(request.method, request.path, request.version, *request.packet, request.body);
            result = "ok";
            return true;
        }
    } else if (parts[0] == "Get" && parts.size() == 3) {
        std::string error;
        if (getHttp(line.substr(starts[2]), parts[1], error)) {
            result = "ok";
            return true;
        }
        log(3, "%s: %s", "http::query", error.c_str());
    }
    return protocol::query(words, result);
}

bool http::pushContent(const std::string& text, const std::string& fileName, std::string& error)
{
    if (fileName.empty() || fileName == "none") {
        std::lock_guard g(lock);
        pushedContent = text;
        return true;
    }
    std::string path;
    if (!resolveSafePath(fileName, path, error))
        return false;
    makeFolders(path);
    if (!writeAtomically(path, text)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

size_t http::queuedRequests()
{
    std::lock_guard g(lock);
    return requestQueue.size();
}

size_t http::openFetches()
{
    std::lock_guard g(lock);
    return fetches.size();
}

// ---- server --------------------------------------------------------------------------------

int http::contentTypeOf(const std::string& path)
{
    static const std::pair<const char*, int> order[] = {{".png", 5}, {".gif", 3}, {".jpg", 4},
                                                        {".htm", 0}, {".txt", 1}, {".xml", 2}};
    for (const auto& [extension, index] : order)
        if (path.find(extension) != std::string::npos)
            return index;
    return 0;
}

const char* http::contentTypeName(int index)
{
    static const char* const names[] = {"text/html", "text/plain", "text/xml", "image/gif", "image/jpeg", "image/png"};
    return index >= 0 && index < 6 ? names[index] : names[0];
}

int http::onMessage(msg& packet)
{
    const char* text = reinterpret_cast<const char*>(packet.getData(-1));
    const size_t length = size_t(std::max(0, packet.getLength(-1)));
    const std::vector<std::string> words = firstLineWords(text, length);
    if (!words.empty() && words[0].find("HTTP") != std::string::npos) {
        if (words.size() >= 3)
            handleResponse(packet, words);
        return 1;
    }
    if (words.size() != 3)
        return 1;
    std::string body;
    if (const char* b = packet.getBody(); b && packet.getBodyLength() > 0)
        body.assign(b, size_t(packet.getBodyLength()));
    eventWait(allowBlockingEvent, "%s %s %s %s %s\n", "request", "rx", printable(words[0]).c_str(),
              printable(words[1]).c_str(), printable(words[2]).c_str());
    {
        std::unique_lock g(lock);
        if (waitToRespond) {
            requestQueue.push_back({std::make_unique<msg>(packet), words[0], words[1], words[2], std::move(body)});
            return 1;
        }
    }
    processResponse(words[0], words[1], words[2], packet, body);
    return 1;
}

bool http::fileForPath(const std::string& path, std::string& file)
{
    std::string base, error;
    {
        std::lock_guard g(lock);
        base = basePath;
    }
    std::string folder;
    if (!resolveSafePath(base, folder, error))
        return false;
    std::string name = toDiskPath(path);
    // Any ".." segment names no file, wherever it leads.
    for (size_t at = 0; at <= name.size();) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos)
            slash = name.size();
        if (name.compare(at, slash - at, "..") == 0 && slash - at == 2)
            return false;
        at = slash + 1;
    }
    const size_t first = name.find_first_not_of('/');
    if (first == std::string::npos)
        return false;
    return resolvePathInFolder(name.substr(first), folder, file, error);
}

bool http::processResponse(const std::string& method, const std::string& pathIn, const std::string& version,
                           msg& request, const std::string& body)
{
    std::string path = pathIn;
    int status = 200;
    const char* reason = "OK";
    std::string content;
    int type = 0;
    const std::string server = getServerName();
    // HEAD is answered as GET without the body (RFC 7231 4.3.2): the header fields are the same.
    const bool head = method == "HEAD";
    if (method == "GET" || head) {
        if (!path.empty() && path.back() == '/')
            path += "index.html";
        {
            std::lock_guard g(lock);
            content = pushedContent;
        }
        if (std::string page = buildIotPage(path); !page.empty())
            content = std::move(page);
        type = contentTypeOf(path);
        if (content.empty()) {
            std::string file;
            if (!fileForPath(path, file) || !readWholeBinary(file, content)) {
                log(7, "%s: no file for %s", "http::processResponse", printable(path).c_str());
                type = 0;
                status = 404;
                reason = "Not Found";
                content = "<html><head><title>Not Found</title></head><body>\r\n";
                content += server.empty() ? "Page '" + path + "' not found!\r\n"
                                          : server + ": Page '" + path + "' not found!\r\n";
                content += "</body></html>";
            } else {
                log(7, "%s: read %zu bytes from %s", "http::processResponse", content.size(), file.c_str());
            }
        } else {
            log(7, "%s: content overwrite %zu", "http::processResponse", content.size());
        }
    } else if (method == "POST") {
        if (!body.empty()) {
            const std::string hex = bytesToHexText(reinterpret_cast<const uint8_t*>(body.data()), body.size());
            event("%s %s %d %s %s\n", "response", "postBodyRx", int(hex.size()), printable(path).c_str(), hex.c_str());
        }
        content = "<html><head><title>Posted</title></head><body>\r\n";
        const std::string shown = escapedHtml(body);
        content += server.empty() ? "\"" + shown + "\" posted!\r\n" : server + ": \"" + shown + "\" posted!\r\n";
        content += "</body></html>";
        offerBuilder offer;
        mediaEnder ender;
        {
            std::lock_guard g(hooks().lock);
            offer = hooks().offer;
            ender = hooks().end;
        }
        auto tagBefore = [&](const char* marker) {
            std::string tag = path.substr(0, path.find(marker));
            removeChar(tag, '/');
            return tag;
        };
        if (path.find("/sdpOffer") != std::string::npos) {
            protocol* media = protocol::findByTag(tagBefore("/sdpOffer"));
            if (media && offer) {
                content = offer(*media, body);
                if (content.empty()) {
                    status = 404;
                    reason = "Not Found";
                }
            }
        } else if (path.find("/end") != std::string::npos) {
            protocol* media = protocol::findByTag(tagBefore("/end"));
            if (media && ender) {
                content.clear();
                ender(*media);
            }
        }
        postToIot(path, body);
    } else {
        return false;
    }
    // The connection stays with Persistent_Connection, unless the client says it closes, or is
    // an HTTP/1.0 client that did not ask for keep-alive (which is then named in the answer).
    bool keep;
    {
        std::lock_guard g(lock);
        keep = keepConnection;
    }
    const bool http10 = version == "HTTP/1.0";
    if (http10)
        keep = keep && headerNames(request, "Connection", "keep-alive");
    else if (headerNames(request, "Connection", "close"))
        keep = false;
    std::string response = version + " " + std::to_string(status) + " " + reason + "\r\n";
    response += std::string("Content-Type: ") + contentTypeName(type) + "\r\n";
    if (keep && http10)
        response += "Connection: keep-alive\r\n";
    response += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
    if (!head)
        response += content;
    send(request, response, status, path, version, keep);
    return true;
}

bool http::onRefused(msg& request, int status)
{
    // The start line as far as it came, for the event.
    const char* text = reinterpret_cast<const char*>(request.getData(-1));
    const size_t length = size_t(std::max(0, request.getLength(-1)));
    const std::vector<std::string> words = text ? firstLineWords(text, std::min<size_t>(length, maxHeaderLine)) : std::vector<std::string>();
    std::string version = words.size() == 3 && words[2].rfind("HTTP/", 0) == 0 ? words[2] : std::string("HTTP/1.1");
    if (version != "HTTP/1.0")
        version = "HTTP/1.1";
    log(4, "%s: request refused with %d", "http::onRefused", status);
    const std::string response =
        version + " " + std::to_string(status) + " " + reasonOf(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    send(request, response, status, words.size() >= 2 ? words[1].substr(0, 64) : std::string("-"), version, false);
    return true;
}

void http::send(msg& request, const std::string& response, int status, const std::string& path,
                const std::string& version, bool keep)
{
    if (logs(7))
        log(7, "%s: traffic from %s:%s to %s:%s, %zu bytes", "http::send", request.getL3Source().c_str(),
            request.getL4Source().c_str(), request.getL3Destination().c_str(), request.getL4Destination().c_str(),
            response.size());
    auto packet = std::make_unique<msg>(request);
    packet->setData(response.data(), int(response.size()));
    packet->swapAddresses();
    if (!keep)
        packet->setEventText("terminate");
    event("%s %s %d %s %s\n", "response", "tx", status, printable(path).c_str(), printable(version).c_str());
    down(nullptr, std::move(packet));
}

std::string http::buildIotPage(const std::string& path)
{
    std::map<std::string, pageBuilder> builders;
    {
        std::lock_guard g(hooks().lock);
        builders = hooks().pages;
    }
    if (builders.empty())
        return std::string();
    std::string page;
    for (const auto& [key, layer] : getUppers()) {
        if (!layer || layer->baseObject::getName() == "bmp280")
            continue;
        auto it = builders.find(layer->baseObject::getName());
        if (it != builders.end() && it->second)
            page += it->second(*layer, path);
    }
    // Then, once, the readout of a bmp280 anywhere above (it stands on a bus layer).
    if (auto it = builders.find("bmp280"); it != builders.end() && it->second)
        if (protocol* chip = findUpperByName("bmp280"))
            page += it->second(*chip, path);
    return page;
}

bool http::postToIot(const std::string& path, const std::string& body)
{
    std::map<std::string, formHandler> handlers;
    {
        std::lock_guard g(hooks().lock);
        handlers = hooks().forms;
    }
    if (handlers.empty())
        return false;
    for (const auto& [key, layer] : getUppers()) {
        if (!layer)
            continue;
        auto it = handlers.find(layer->baseObject::getName());
        if (it != handlers.end() && it->second && it->second(*layer, path, body))
            return true;
    }
    return false;
}

// ---- client ---------------------------------------------------------------------------------

bool http::splitHttpUrl(const std::string& url, urlParts& out)
{
    out = urlParts();
    std::string rest = url;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        out.scheme = toLowerCopy(rest.substr(0, scheme));
        rest = rest.substr(scheme + 3);
    }
    const size_t slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (const size_t at = hostPort.rfind('@'); at != std::string::npos)
        hostPort = hostPort.substr(at + 1);
    size_t colon = hostPort.rfind(':');
    if (!hostPort.empty() && hostPort[0] == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string::npos)
            return false;
        out.host = hostPort.substr(1, close - 1);
        colon = hostPort.find(':', close);
    } else {
        out.host = hostPort.substr(0, colon);
    }
    if (colon != std::string::npos) {
        const std::string port = hostPort.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(port.c_str()) > 65535)
            return false;
        out.port = std::atoi(port.c_str());
    }
    out.host = toLowerCopy(out.host);
    if (out.scheme == "https" && out.port == 80)
        out.port = 443;
    return !out.host.empty();
}

bool http::getHttp(const std::string& url, const std::string& fileName, std::string& error)
{
    urlParts u;
    if (!splitHttpUrl(url, u)) {
        error = "cannot read the URL " + printable(url);
        return false;
    }
    std::string resolved;
    const bool store = fileName != "none";
    if (store && !resolveSafePath(fileName, resolved, error))
        return false;
    const std::string request = "GET " + u.path + " HTTP/1.1\r\nHost: " + u.host + "\r\n\r\n";
    auto packet = std::make_unique<msg>();
    packet->setL3Destination(u.host);
    packet->setL4Destination(std::to_string(u.port));
    packet->setData(request.data(), int(request.size()));
    auto* below = dynamic_cast<tcp*>(findLower("tcp"));
    {
        // The response arrives under lwIP's core lock: it cannot overtake the fetch's record.
        lwipCore core;
        down(nullptr, std::move(packet));
        if (store && below) {
            const std::string key = below->getConnectionKey();
            log(7, "%s: http sending GET request connection = %s", "http::getHttp", key.c_str());
            std::lock_guard g(lock);
            // At most one fetch per connection: the older one stays.
            fetches.emplace(key, fetch{fileName, resolved, nowSeconds() + fetchTimeout, u.path,
                                       u.host + ":" + std::to_string(u.port)});
        }
    }
    event("%s %s %s %s %s\n", "request", "tx", "GET", printable(u.path).c_str(), "HTTP/1.1");
    return true;
}

void http::handleResponse(msg& packet, const std::vector<std::string>& words)
{
    const int code = std::atoi(words[1].c_str());
    event("%s %s %s %d\n", "response", "rx", printable(words[2]).c_str(), code);
    fetch f;
    {
        std::lock_guard g(lock);
        auto it = fetches.find(packet.getAccessId());
        if (it == fetches.end())
            return;
        f = std::move(it->second);
        fetches.erase(it);
    }
    std::string body;
    if (const char* b = packet.getBody(); b && packet.getBodyLength() > 0)
        body.assign(b, size_t(packet.getBodyLength()));
    // The folders may not exist yet (a fresh account has no home folder): they are made.
    makeFolders(f.resolved);
    if (!writeAtomically(f.resolved, body)) {
        log(3, "%s: cannot write %s", "http::handleResponse", f.resolved.c_str());
        return;
    }
    event("%s %s %s %s\n", "stored", f.hostPort.c_str(), printable(f.path).c_str(), printable(f.file).c_str());
}

void http::checkTimeouts()
{
    std::string shown;
    {
        std::lock_guard g(lock);
        const int64_t now = nowSeconds();
        for (auto it = fetches.begin(); it != fetches.end(); ++it) {
            if (it->second.expiry < now) {
                shown = it->second.file;
                fetches.erase(it);
                break;
            }
        }
    }
    if (!shown.empty()) {
        event("%s %s\n", "timeout", printable(shown).c_str());
    }
}

} // namespace vq
