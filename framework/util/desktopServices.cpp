#include "framework/util/desktopServices.h"

#include "framework/Lock.h"
#include "framework/util/drawing.h"
#include "framework/util/processSettings.h"
#include "framework/util/registry.h"
#include "framework/util/textEncodings.h"

#include <curl/curl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vq {

namespace {

// ---- mail --------------------------------------------------------------------------------

bool hasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// A display name as a quoted string, with '"' and '\' escaped.
std::string quotedName(const std::string& name)
{
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string mailbox(const mapiRecipient& r)
{
    return r.name.empty() ? "<" + r.address + ">" : quotedName(r.name) + " <" + r.address + ">";
}

std::string registryText(const char* key, const char* name)
{
    char value[REGISTRY_DATA_MAX + 1] = {};
    if (!readRegistryValue(key, name, value, REGISTRY_DATA_MAX, REGISTRY_CURRENT_USER))
        return std::string();
    return std::string(value, strnlen(value, REGISTRY_DATA_MAX));
}

std::string rfc5322Date()
{
    char text[64] = {};
    time_t now = time(nullptr);
    tm parts{};
    gmtime_r(&now, &parts);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(text, sizeof text, "Date: %s, %02d %s %04d %02d:%02d:%02d +0000", days[parts.tm_wday],
                  parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return text;
}

struct curlHandles {
    CURL* curl = nullptr;
    curl_mime* mime = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* recipients = nullptr;
    ~curlHandles()
    {
        curl_slist_free_all(headers);
        curl_slist_free_all(recipients);
        if (mime)
            curl_mime_free(mime);
        if (curl)
            curl_easy_cleanup(curl);
    }
};

// ---- crash report writing (signal context: no allocation, no stdio, no locks) -------------

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool writeText(int fd, const char* text)
{
    return writeAll(fd, text, strlen(text));
}

// Decimal (signed) or hexadecimal ("0x" and 16 digits) without the C library's formatting.
bool writeDecimal(int fd, int64_t value)
{
    char digits[24];
    size_t n = 0;
    uint64_t v = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    do {
        digits[sizeof digits - 1 - n++] = char('0' + v % 10);
        v /= 10;
    } while (v && n < 20);
    if (value < 0)
        digits[sizeof digits - 1 - n++] = '-';
    return writeAll(fd, digits + sizeof digits - n, n);
}

bool writeHex(int fd, uint64_t value)
{
    char digits[18] = {'0', 'x'};
    for (int i = 0; i < 16; ++i)
        digits[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
    return writeAll(fd, digits, sizeof digits);
}

std::mutex presenterLock;
messageBoxPresenter presenter;

} // namespace

// ---- mail ------------------------------------------------------------------------------------

int mapiResolveName(uintptr_t, windowHandle, const char*, uint32_t, uint32_t, mapiRecipient**)
{
    return MAPI_MISSING;
}

int mapiFreeBuffer(void*)
{
    return MAPI_MISSING;
}

int mapiLogon(windowHandle, const char*, const char*, uint32_t, uint32_t, uintptr_t*)
{
    return MAPI_MISSING;
}

int mapiLogoff(uintptr_t, windowHandle, uint32_t, uint32_t)
{
    return MAPI_MISSING;
}

int mapiSendMailCall(uintptr_t, windowHandle, const mapiMessage& message, uint32_t, uint32_t)
{
    std::string server = registryText(MAIL_SETTINGS_KEY, "Server");
    if (server.empty())
        return MAPI_MISSING;
    if (server.find("://") == std::string::npos)
        server = "smtp://" + server;
    const std::string user = registryText(MAIL_SETTINGS_KEY, "User");
    std::string credentials = user + ":" + registryText(MAIL_SETTINGS_KEY, "Password");

    // A line break in a header field would let its text add header lines of its own.
    if (hasLineBreak(message.subject) || hasLineBreak(message.originator.name) ||
        hasLineBreak(message.originator.address) || message.originator.address.empty())
        return MAPI_FAILURE;
    std::vector<std::string> to, cc;
    curlHandles h;
    for (const auto& r : message.recipients) {
        if (hasLineBreak(r.name) || hasLineBreak(r.address) || r.address.empty())
            return MAPI_FAILURE;
        if (r.recipientClass == 1)
            to.push_back(mailbox(r));
        else if (r.recipientClass == 2)
            cc.push_back(mailbox(r));
        h.recipients = curl_slist_append(h.recipients, ("<" + r.address + ">").c_str());
    }
    if (!h.recipients)
        return MAPI_FAILURE;
    for (const auto& a : message.attachments) {
        if (a.path.empty())
            continue; // nothing to attach
        if (hasLineBreak(a.fileName) || ::access(a.path.c_str(), R_OK) != 0)
            return hasLineBreak(a.fileName) ? MAPI_FAILURE : MAPI_ATTACHMENT_NOT_FOUND;
    }

    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h.curl = curl_easy_init();
    if (!h.curl)
        return MAPI_FAILURE;
    auto join = [](const std::vector<std::string>& list) {
        std::string out;
        for (const auto& e : list)
            out += (out.empty() ? "" : ", ") + e;
        return out;
    };
    h.headers = curl_slist_append(h.headers, ("From: " + mailbox(message.originator)).c_str());
    if (!to.empty())
        h.headers = curl_slist_append(h.headers, ("To: " + join(to)).c_str());
    if (!cc.empty())
        h.headers = curl_slist_append(h.headers, ("Cc: " + join(cc)).c_str());
    h.headers = curl_slist_append(h.headers, ("Subject: " + message.subject).c_str());
    h.headers = curl_slist_append(h.headers, rfc5322Date().c_str());

    h.mime = curl_mime_init(h.curl);
    curl_mimepart* note = curl_mime_addpart(h.mime);
    curl_mime_data(note, message.noteText.data(), message.noteText.size());
    const std::string noteType =
        (message.messageType.empty() || hasLineBreak(message.messageType) ? std::string("text/plain")
                                                                          : message.messageType) +
        "; charset=utf-8";
    curl_mime_type(note, noteType.c_str());
    curl_mime_encoder(note, "quoted-printable");
    for (const auto& a : message.attachments) {
        if (a.path.empty())
            continue;
        curl_mimepart* part = curl_mime_addpart(h.mime);
        if (curl_mime_filedata(part, a.path.c_str()) != CURLE_OK)
            return MAPI_ATTACHMENT_NOT_FOUND;
        const std::string shown = a.fileName.empty() ? a.path.substr(a.path.find_last_of('/') + 1) : a.fileName;
        curl_mime_filename(part, shown.c_str());
        curl_mime_type(part, "application/octet-stream");
        curl_mime_encoder(part, "base64");
    }

    curl_easy_setopt(h.curl, CURLOPT_URL, server.c_str());
    curl_easy_setopt(h.curl, CURLOPT_MAIL_FROM, ("<" + message.originator.address + ">").c_str());
    curl_easy_setopt(h.curl, CURLOPT_MAIL_RCPT, h.recipients);
    if (!user.empty())
        curl_easy_setopt(h.curl, CURLOPT_USERPWD, credentials.c_str());
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(h.curl, CURLOPT_MIMEPOST, h.mime);
    curl_easy_setopt(h.curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* trust = std::getenv("SSL_CERT_FILE"); trust && *trust)
        curl_easy_setopt(h.curl, CURLOPT_CAINFO, trust);
    curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h.curl, CURLOPT_TIMEOUT, 300L);
    const CURLcode rc = curl_easy_perform(h.curl);
    std::fill(credentials.begin(), credentials.end(), '\0');
    return rc == CURLE_OK ? MAPI_SUCCESS : MAPI_FAILURE;
}

bool mapiSendMail(const char* originatorName, const char* originatorAddress,
                  const char* recipientName, const char* recipientAddress, const char* subject,
                  const char* noteText, const char* const* attachmentPaths,
                  const char* const* attachmentNames)
{
    auto text = [](const char* t) { return std::string(t ? t : ""); };
    mapiMessage m;
    m.subject = text(subject);
    m.noteText = text(noteText);
    m.originator = {0, text(originatorName), text(originatorAddress)};
    m.recipients.push_back({1, text(recipientName), text(recipientAddress)});
    if (attachmentPaths && attachmentNames)
        for (size_t i = 0; attachmentPaths[i] && attachmentNames[i]; ++i)
            m.attachments.push_back({-1, attachmentPaths[i], attachmentNames[i]});
    mapiSendMailCall(0, nullptr, m, 1, 0);
    return true;
}

bool mapiSendMailWithFile(const char* originatorName, const char* originatorAddress,
                          const char* recipientName, const char* recipientAddress,
                          const char* subject, const char* noteText, const char* attachmentPath,
                          const char* attachmentName)
{
    const char* paths[] = {attachmentPath, nullptr};
    const char* names[] = {attachmentName, nullptr};
    return mapiSendMail(originatorName, originatorAddress, recipientName, recipientAddress, subject,
                        noteText, paths, names);
}

// ---- crash reports -----------------------------------------------------------------------------

void prepareMiniDump()
{
    // The first backtrace loads the unwinder; afterwards it allocates nothing.
    void* frames[4];
    backtrace(frames, 4);
}

int writeMiniDump(pid_t processId, int file, int, const miniDumpExceptionInformation* exception,
                  const char* label)
{
    if (file < 0)
        return 0;
    const exceptionRecord* record =
        exception && exception->pointers ? exception->pointers->record : nullptr;
    const pid_t thread = exception && exception->threadId ? exception->threadId : pid_t(syscall(SYS_gettid));
    bool ok = writeText(file, "Velotra Quillmar crash report\nLabel: ") &&
              writeText(file, label ? label : "") && writeText(file, "\nProcess: ") &&
              writeDecimal(file, processId) && writeText(file, "\nThread: ") && writeDecimal(file, thread);
    for (const exceptionRecord* r = record; ok && r; r = r->nested)
        ok = writeText(file, "\nSignal: ") && writeDecimal(file, r->code) && writeText(file, "\nCode: ") &&
             writeDecimal(file, int32_t(r->flags)) && writeText(file, "\nAddress: ") &&
             writeHex(file, r->address);
    ok = ok && writeText(file, "\nBacktrace:\n");
    if (ok) {
        void* frames[64];
        const int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, file);
    }
    ok = ok && writeText(file, "End of report\n");
    return ok ? 1 : 0;
}

bool registerComServer(bool, const std::string&)
{
    return false;
}

// ---- message box -----------------------------------------------------------------------------

void setMessageBoxPresenter(messageBoxPresenter p)
{
    std::lock_guard g(presenterLock);
    presenter = std::move(p);
}

bool hasMessageBoxPresenter()
{
    std::lock_guard g(presenterLock);
    return bool(presenter);
}

int messageBoxUtf(windowHandle owner, const char* text, const char* caption, uint32_t type)
{
    if (auto filter = getMessageBoxFilter(); filter.function)
        if (!filter.function(text, filter.registeredValue))
            return ANSWER_OK;
    std::u16string wideText, wideCaption;
    if (text)
        textToUtf16(text, wideText);
    if (caption) {
        textToUtf16(caption, wideCaption);
        if (wideCaption.size() > 1023)
            wideCaption.resize(1023);
    }
    messageBoxPresenter show;
    {
        std::lock_guard g(presenterLock);
        show = presenter;
    }
    const int answer = show ? show(owner, wideText, wideCaption, type) : 0;
    if (auto after = getAfterMessageBoxHook(); after.function)
        after.function(after.registeredValue);
    return answer;
}

// ---- word wrapping -------------------------------------------------------------------------------

char* wrapTextLine(char* text, int widthLimit, deviceContext* context,
                   const std::shared_ptr<const fontRecord>& font, std::string& line)
{
    line.clear();
    if (!text || !*text)
        return nullptr;
    if (std::strstr(text, "\r\n") || std::strstr(text, "\n\r")) {
        char* out = text;
        for (char* in = text; *in; ++in)
            if (*in != '\n')
                *out++ = *in;
        *out = '\0';
    }
    const size_t length = std::strlen(text);
    deviceContext scratch; // measures in the font when no context is given
    if (!context && font)
        context = &scratch;
    fontHandle previous;
    if (context && font)
        previous = selectFont(*context, font);
    auto widthOf = [&](size_t count) {
        std::string part(text, count);
        textSize size;
        return getTextExtent(context, part.c_str(), int(count), &size) ? size.cx : 0;
    };
    size_t lineLength = length; // measured text of the line
    size_t next = length;       // where the characters after the line begin
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        const bool lineBreak = c == '\r' || c == '\n';
        if (!lineBreak && c != ' ' && i + 1 < length)
            continue;
        const size_t measured = lineBreak ? i : i + 1;
        if (lineBreak || widthOf(measured) > widthLimit) {
            lineLength = measured;
            next = measured;
            break;
        }
    }
    if (context && font)
        selectFont(*context, previous);
    line.assign(text, std::min<size_t>(lineLength, 65535));
    // Skip the breaks and blanks after the line, but not one that repeats the one before it.
    while (next < length && (text[next] == '\r' || text[next] == '\n' || text[next] == ' ')) {
        if (next > 0 && text[next] == text[next - 1])
            break;
        ++next;
    }
    return next < length ? text + next : nullptr;
}

// ---- text queue -------------------------------------------------------------------------------------

bool textQueuePush(const std::string& text, textQueueEntries& entries, int& count, Lock& lock)
{
    LockHold hold(lock);
    if (count < 0 || count >= TEXT_QUEUE_CAPACITY)
        return false;
    for (int i = count; i > 0; --i)
        entries[size_t(i)] = std::move(entries[size_t(i - 1)]);
    entries[0] = text;
    ++count;
    return true;
}

bool textQueuePop(textQueueEntries& entries, int& count, Lock& lock, std::string& output)
{
    LockHold hold(lock);
    if (count <= 0 || count > TEXT_QUEUE_CAPACITY)
        return false;
    --count;
    output = std::move(entries[size_t(count)]);
    entries[size_t(count)].clear();
    entries[size_t(count)].shrink_to_fit();
    return true;
}

uint32_t getMilliseconds()
{
    return tickCount();
}

} // namespace vq
