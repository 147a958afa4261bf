// The functions that reach beyond the layer graph: SIP requests through the SIP element, mail
// over SMTP, URLs fetched into files, data that a layer reports as events, and folders and
// files on the controller's machine. A script deployed to an agent keeps its file names inside
// its project folder.
#include "controller/coordinator.h"
#include "core/util/files.h"
#include "core/util/process.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/eventSignal.h"
#include "elements/networkElement.h"
#include "elements/telephonyRequests.h"
#include "framework/util/httpClient.h"
#include "framework/util/textFields.h"
#include "scripting/scriptQueries.h"

#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vq {

namespace {

// Texts of errors that hold a name are kept within this many bytes.
constexpr size_t errorTextLimit = 1023;

void pushText(lua_State* state, const std::string& text) {
    lua_pushlstring(state, text.data(), text.size());
}

[[noreturn]] void raiseBounded(lua_State* state, std::string text) {
    if (text.size() > errorTextLimit) text.resize(errorTextLimit);
    raiseScriptError(state, text);
}

// A file name of the script, inside the project folder for a deployed script.
std::string scriptPath(lua_State* state, const char* name, const std::string& path) {
    scriptStateInfo* info = scriptStateOf(state);
    if (!info) return path;
    std::string resolved, error;
    if (!resolveScriptPath(*info, path, resolved, error)) raiseBounded(state, std::string(name) + ": " + error);
    return resolved;
}

// ---- mail --------------------------------------------------------------------------------------------

// A comma list of addresses or names: several commas count as one, "*blank*" stands for "".
std::vector<std::string> splitMailList(const std::string& text) {
    std::vector<std::string> items;
    if (text.empty()) return items;
    std::string item;
    const int count = strGetField(text.c_str(), item, 0, ',', 0);
    for (int i = 1; i <= count; ++i) {
        strGetField(text.c_str(), item, i, ',', 0);
        items.push_back(item);
    }
    return items;
}

int luaSmtpSend(lua_State* state) {
    if (lua_gettop(state) != 13) raiseScriptError(state, "smtpSend: incorrect number of arguments");
    std::string a[13];
    for (int i = 0; i < 13; ++i) argumentText(state, i + 1, a[i]);
    const std::string &subject = a[0], &fromEmail = a[1], &fromName = a[2], &url = a[9], &user = a[10],
                      &password = a[11], &body = a[12];
    const bool sent = sendEmail(subject, fromEmail, splitMailList(a[3]), url, user, password, body, fromName,
                                splitMailList(a[4]), splitMailList(a[5]), splitMailList(a[6]), splitMailList(a[7]),
                                splitMailList(a[8]));
    if (!sent) raiseScriptError(state, "smtpSend: failed to send e-mail");
    pushText(state, body);
    return 1;
}

// ---- URLs ---------------------------------------------------------------------------------------------

int luaFetchUrl(lua_State* state) {
    std::string file, url;
    if (lua_gettop(state) != 2 || !argumentText(state, 1, file) || !argumentText(state, 2, url))
        raiseScriptError(state, "fetchUrl: incorrect argument");
    const std::string target = scriptPath(state, "fetchUrl", file);
    // A "file://" URL names a local file, which is copied like a plain path; a script kept to its
    // folder reads only files inside it.
    std::string source = url;
    if (source.size() >= 7 && strncasecmp(source.c_str(), "file://", 7) == 0) source.erase(0, 7);
    if (strncasecmp(source.c_str(), "http://", 7) != 0 && strncasecmp(source.c_str(), "https://", 8) != 0)
        source = scriptPath(state, "fetchUrl", source);
    // The folders are made and the file is written beside the target first, so a failed fetch
    // leaves an older file whole.
    FILE* probe = nullptr;
    std::string temporary;
    {
        const std::filesystem::path parent = std::filesystem::path(target).parent_path();
        std::error_code ignored;
        if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
        const int fd = createSiblingTempFile(target, temporary, 0644);
        if (fd >= 0) probe = fdopen(fd, "wb");
        if (!probe && fd >= 0) close(fd);
    }
    if (!probe) raiseBounded(state, "fetchUrl: cannot create filename \"" + file + "\"");
    fclose(probe);
    std::string output = temporary;
    const bool fetched = fetchUrlToFile(source, output, nullptr, false, false, nullptr) && output == temporary;
    if (!fetched || rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        raiseBounded(state, "fetchUrl: failed to fetch url \"" + url + "\"");
    }
    return 0;
}

// ---- data events ---------------------------------------------------------------------------------------

// The wait of recv: the first event on any of the layers that holds "data" or "terminated".
// Unlike the other waits it begins with what is queued already: data that arrived between two
// calls is the stream's next part, not an old event. Other events are dropped.
std::string waitForData(lua_State* state, int timeoutMs, const std::string& layers) {
    scriptStateInfo* info = scriptStateOf(state);
    if (!info || !info->owner || (timeoutMs < 0 && timeoutMs != -1)) return std::string();
    using clock = eventSignal::clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const uint64_t seen = eventSignal::current();
        if (endsWaits(info->owner->getRunState())) return std::string();
        std::string layer;
        const int count = getToken(layers.c_str(), layer, 0, ',', 0);
        for (int i = 1; i <= count; ++i) {
            getToken(layers.c_str(), layer, i, ',', 0);
            layerArgument argument = splitLayerArgument(*info, layer, "none");
            toLowerInPlace(argument.session);
            networkElement* element = findLayerElement(*info, argument.name);
            if (!element) continue;
            localLockGuard hold(element->getEventLock());
            auto found = element->getEventQueues().find(argument.session);
            if (found == element->getEventQueues().end() || !found->second) continue;
            std::deque<std::string>& texts = found->second->texts;
            while (!texts.empty()) {
                std::string event = std::move(texts.front());
                texts.pop_front();
                if (event.find("data") != std::string::npos || event.find("terminated") != std::string::npos)
                    return event;
            }
        }
        if (timeoutMs == -1) {
            eventSignal::wait(seen);
        } else {
            if (clock::now() >= deadline) return std::string();
            eventSignal::waitUntil(seen, deadline);
        }
    }
}

} // namespace

std::string dataEventBytes(const std::string& event) {
    const size_t blank = event.find(' ');
    return hexTextToByteString(blank == std::string::npos ? event : event.substr(blank + 1));
}

namespace {

int luaRecv(lua_State* state) {
    const int count = lua_gettop(state);
    if (count > 2) raiseScriptError(state, "recvFunc: incorrect argument");
    std::string layer, timeoutText;
    // Without a layer the wait would have nothing to end it but a stop.
    if (!argumentText(state, 1, layer)) raiseScriptError(state, "recvFunc: incorrect argument");
    int timeoutMs = -1;
    if (count == 2 && lua_type(state, 2) == LUA_TNUMBER) {
        // A number keeps its sign and size: -1e308 is a negative time-out, not the -1 of its text.
        timeoutMs = timeoutArgument(state, 2);
    } else if (count == 2 && argumentText(state, 2, timeoutText)) {
        // The leading decimal whole number, held to the int range so that a long text never
        // wraps round to -1 (no limit).
        const long long value = strtoll(timeoutText.c_str(), nullptr, 10);
        timeoutMs = int(std::clamp<long long>(value, INT_MIN, INT_MAX));
    }
    const std::string event = waitForData(state, timeoutMs, layer);
    if (event.empty()) {
        lua_pushliteral(state, "");
        lua_pushboolean(state, 1);
        return 2;
    }
    if (event.find("data") == std::string::npos) {
        lua_pushliteral(state, "");
        lua_pushboolean(state, 0);
        return 2;
    }
    pushText(state, dataEventBytes(event));
    lua_pushboolean(state, 1);
    return 2;
}

// ---- folders and files ----------------------------------------------------------------------------------

std::string oneText(lua_State* state, const char* name) {
    std::string text;
    if (lua_gettop(state) != 1 || !argumentText(state, 1, text)) raiseScriptError(state, std::string(name) + ": incorrect argument");
    return text;
}

int luaMkdir(lua_State* state) {
    const std::string path = scriptPath(state, "mkdir", oneText(state, "mkdir"));
    ::mkdir(path.c_str(), 0777);
    return 0;
}

int luaRmdir(lua_State* state) {
    const std::string path = scriptPath(state, "rmdir", oneText(state, "rmdir"));
    ::rmdir(path.c_str());
    return 0;
}

int luaRemove(lua_State* state) {
    const std::string file = oneText(state, "remove");
    const std::string path = scriptPath(state, "remove", file);
    if (::unlink(path.c_str()) != 0) raiseBounded(state, "remove: failed to remove filename \"" + file + "\"");
    return 0;
}

int luaRename(lua_State* state) {
    std::string source, destination;
    if (lua_gettop(state) != 2 || !argumentText(state, 1, source) || !argumentText(state, 2, destination))
        raiseScriptError(state, "rename: incorrect argument");
    const std::string from = scriptPath(state, "rename", source);
    const std::string to = scriptPath(state, "rename", destination);
    // The copy replaces the destination whole; the source goes only after the copy succeeded.
    struct stat info {};
    const bool sourceFound = ::stat(from.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    // Both names for one file ("f" and "./f", or a second link): it is where it should be, and a
    // copy onto itself followed by the delete would lose it.
    struct stat target {};
    if (sourceFound && ::stat(to.c_str(), &target) == 0 && target.st_dev == info.st_dev && target.st_ino == info.st_ino)
        return 0;
    const bool copied = sourceFound && replaceFileWithCopy(from, to);
    if (!copied || ::unlink(from.c_str()) != 0)
        raiseBounded(state, "rename: failed to rename \"" + source + "\" into \"" + destination + "\"");
    return 0;
}

} // namespace

// ---- SIP requests ----------------------------------------------------------------------------------------

int sipRequestAux(lua_State* state, const char* word) {
    const int count = lua_gettop(state);
    const std::string request = word;
    if (!((count >= 2 && count <= 4) || (count == 1 && request == "Register")))
        raiseScriptError(state, "execute: incorrect argument (" + request + ")");
    std::string layer, texts[3];
    argumentText(state, 1, layer);
    for (int i = 2; i <= count; ++i) argumentText(state, i, texts[i - 2]);
    scriptStateInfo* info = scriptStateOf(state);
    if (!info || !info->owner) raiseScriptError(state, "execute: cannot find coordinator (" + request + ")");
    networkElement* element = findLayerElement(*info, layer);
    sipRequestIf* sip = element && element->getTypeKey() == "sip" ? dynamic_cast<sipRequestIf*>(element) : nullptr;
    if (!sip) raiseBounded(state, "execute: cannot find element \"" + layer + "\" (" + request + ")");
    std::string result;
    if (!sip->sendSipRequest(result, request, texts[0], texts[1], texts[2], std::string(), std::string(), 0))
        raiseBounded(state, "execute: failed to process request \"" + layer + "\" (" + request + ")");
    const size_t slash = result.find('/');
    if (slash == std::string::npos) {
        pushText(state, result);
        return 1;
    }
    pushText(state, result.substr(0, slash));
    pushText(state, result.substr(slash + 1));
    return 2;
}

const std::vector<scriptFunction>& outsideFunctionTable() {
    static const std::vector<scriptFunction> table = {
        {"smtpSend", luaSmtpSend, "util", "Send an e-mail",
         "subject,fromEmail,fromName,toEmail,toName,cc,ccName,url,username,password,body", 3},
        {"fetchUrl", luaFetchUrl, "util", "Get URL", "url", 0},
        {"mkdir", luaMkdir, "util", "Make Directory", "directory", 3},
        {"rmdir", luaRmdir, "util", "Remove Directory", "directory", 3},
        {"rename", luaRename, "util", "Rename File", "source,destination", 3},
        {"remove", luaRemove, "util", "Remove File", "filename", 3},
        {"recv", luaRecv, "util", "Receive Binary Data", "layer", 3},
    };
    return table;
}

} // namespace vq
