// The query path of the script functions and its result shapes, the rtp layer's codec changes,
// "save" on an agent, downloads of agent files and logs, and forked sessions.
#include "controller/client.h"
#include "controller/coordinator.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/credentialMask.h"
#include "elements/networkElement.h"
#include "elements/telephonyRequests.h"
#include "framework/util/fileHelpers.h"
#include "framework/util/textFields.h"
#include "scripting/scriptQueries.h"

#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

scriptStateInfo& infoOf(lua_State* state) {
    scriptStateInfo* info = scriptStateOf(state);
    if (!info) raiseScriptError(state, "script state without its record");
    return *info;
}

void pushText(lua_State* state, const std::string& text) {
    lua_pushlstring(state, text.data(), text.size());
}

// Puts the blocking lists back as they were when the query began, on every way out (a raised
// error unwinds through it too); the block-on word is used up by any query.
class blockingListsKept {
public:
    explicit blockingListsKept(scriptStateInfo& info)
        : info(info), elements(info.blockingElements), events(info.blockingEvents) {}
    ~blockingListsKept() {
        info.blockingElements = std::move(elements);
        info.blockingEvents = std::move(events);
        info.blockOnWord.clear();
    }
    blockingListsKept(const blockingListsKept&) = delete;
    blockingListsKept& operator=(const blockingListsKept&) = delete;

private:
    scriptStateInfo& info;
    std::string elements;
    std::string events;
};

void clientLog(networkElement* element, const char* format, const std::string& action, const std::string& session,
               const std::string* result) {
    clientIf* link = element->getClient();
    if (!link) return;
    const std::string shown = maskQueryCredentials(element->getTypeKey(), action);
    if (result) link->log(7, format, "queryAux", shown.c_str(), session.c_str(), result->c_str());
    else link->log(7, format, "queryAux", shown.c_str(), session.c_str());
}

} // namespace

std::string hexTextToByteString(const std::string& hex) {
    std::string bytes(hex.size() / 2, '\0');
    int count = 0;
    if (!bytes.empty()) hexTextToBytes(hex, reinterpret_cast<uint8_t*>(bytes.data()), count);
    bytes.resize(size_t(count));
    return bytes;
}

// ---- the query path --------------------------------------------------------------------------------

std::string queryAux(lua_State* state, std::string& error) {
    error.clear();
    std::string layer, action;
    if (lua_gettop(state) != 2 || !argumentText(state, 1, layer) || !argumentText(state, 2, action)) {
        error = "queryAux: incorrect argument";
        return std::string();
    }
    return queryWordsAux(state, layer, {action}, error);
}

std::string queryWordsAux(lua_State* state, const std::string& layer, const std::vector<std::string>& words,
                          std::string& error) {
    error.clear();
    scriptStateInfo& info = infoOf(state);
    blockingListsKept kept(info);
    std::string action;
    for (const std::string& word : words) action += (action.empty() ? "" : " ") + word;
    if (!info.owner) {
        error = "queryAux: cannot find coordinator";
        return std::string();
    }
    const layerArgument argument = splitLayerArgument(info, layer, std::string());
    networkElement* element = findLayerElement(info, argument.name);
    if (!element) {
        error = "queryAux: cannot find element \"" + layer + "\"";
        return std::string();
    }
    clientLog(element, "%s: querying %.512s %s", action, argument.session, nullptr);
    std::string result = element->querySession(words, argument.session, true, nullptr);
    // A blocking command waits once for its own word on the layer it was sent to.
    if (!info.blockOnWord.empty()) {
        info.blockingEvents = info.blockOnWord;
        info.blockingElements = argument.name;
        info.blockOnWord.clear();
    }
    clientLog(element, "%s: queried %s %s = '%s'", action, argument.session, &result);
    if (!info.blockingElements.empty()) {
        std::string entry;
        const int count = getToken(info.blockingElements.c_str(), entry, 0, ',', 0);
        for (int i = 1; i <= count; ++i) {
            getToken(info.blockingElements.c_str(), entry, i, ',', 0);
            if (entry != layer) continue;
            result = waitForEventOnLayers(state, -1, info.blockingEvents, info.blockingElements);
            break;
        }
    }
    clientLog(element, "%s: final query %s %s = '%s'", action, argument.session, &result);
    return result;
}

bool splitQueryReply(const std::string& reply, std::string& text, std::string& bytes) {
    bytes.clear();
    if (reply.find('+') == std::string::npos) {
        text = reply;
        return !text.empty();
    }
    std::vector<std::string> fields;
    matchPattern(reply, "#+#", fields);
    text = fields.empty() ? std::string() : fields[0];
    // Every byte of the binary part, zero bytes included.
    if (fields.size() >= 2) bytes = hexTextToByteString(fields[1]);
    return !text.empty();
}

namespace {

// The reply of a query as luaQuery hands it back: its text and the decoded bytes after "+".
int pushQueryReply(lua_State* state, const std::string& reply) {
    std::string text, bytes;
    if (!splitQueryReply(reply, text, bytes)) raiseScriptError(state, "query: failed to query");
    pushText(state, text);
    if (bytes.empty()) return 1;
    pushText(state, bytes);
    return 2;
}

} // namespace

int luaQuery(lua_State* state) {
    std::string error;
    const std::string reply = queryAux(state, error);
    if (!error.empty()) raiseScriptError(state, error);
    return pushQueryReply(state, reply);
}

int luaQueryWords(lua_State* state, const std::string& layer, const std::vector<std::string>& words) {
    std::string error;
    const std::string reply = queryWordsAux(state, layer, words, error);
    if (!error.empty()) raiseScriptError(state, error);
    return pushQueryReply(state, reply);
}

int luaQueryPushNumber(lua_State* state) {
    std::string error;
    const std::string reply = queryAux(state, error);
    if (!error.empty()) raiseScriptError(state, error);
    if (reply.empty()) raiseScriptError(state, "queryPushNumber: failed to query");
    lua_pushnumber(state, strtod(reply.c_str(), nullptr));
    return 1;
}

int luaQueryPushPair(lua_State* state) {
    std::string error;
    const std::string reply = queryAux(state, error);
    if (!error.empty()) raiseScriptError(state, error);
    const size_t blank = reply.find(' ');
    if (blank == std::string::npos) {
        pushText(state, reply);
        lua_pushliteral(state, "");
        return 2;
    }
    const size_t rest = reply.find_first_not_of(' ', blank);
    pushText(state, rest == std::string::npos ? std::string() : reply.substr(rest));
    pushText(state, reply.substr(0, blank));
    return 2;
}

int luaQueryPushFlag(lua_State* state) {
    std::string error;
    const std::string reply = queryAux(state, error);
    if (!error.empty()) raiseScriptError(state, error);
    lua_pushboolean(state, reply == "true");
    return 1;
}

int luaQueryPushInteger(lua_State* state) {
    std::string error;
    const std::string reply = queryAux(state, error);
    if (!error.empty()) raiseScriptError(state, error);
    lua_pushnumber(state, atoi(reply.c_str()));
    return 1;
}

namespace {

// ---- codecs of the rtp layer -----------------------------------------------------------------------

int rtpAddCodecAux(lua_State* state, bool add) {
    std::string layer, codec;
    if (lua_gettop(state) != 2 || !argumentText(state, 1, layer) || !argumentText(state, 2, codec))
        raiseScriptError(state, "rtpAddCodecAux: incorrect argument");
    scriptStateInfo& info = infoOf(state);
    if (!info.owner) raiseScriptError(state, "rtpAddCodecAux: cannot find coordinator");
    networkElement* element = findLayerElement(info, layer);
    codecListIf* codecs = element && element->getTypeKey() == "rtp" ? dynamic_cast<codecListIf*>(element) : nullptr;
    if (!codecs) raiseScriptError(state, "rtpAddCodecAux: cannot find element " + layer);
    lua_pushboolean(state, add ? codecs->addCodec(codec, 0) : codecs->removeCodec(codec, 0));
    return 1;
}

int luaRtpAddCodec(lua_State* state) {
    return rtpAddCodecAux(state, true);
}

int luaRtpRemoveCodec(lua_State* state) {
    return rtpAddCodecAux(state, false);
}

// ---- save, downloads ---------------------------------------------------------------------------------

int luaSave(lua_State* state) {
    scriptStateInfo& info = infoOf(state);
    std::string name;
    client* link = info.owner && lua_gettop(state) >= 1 && argumentText(state, 1, name) ? info.owner->findClient(name)
                                                                                       : nullptr;
    if (!link) {
        lua_pushboolean(state, 0);
        return 1;
    }
    link->sendCommand("save", true, nullptr, nullptr);
    lua_pushboolean(state, 1);
    return 1;
}

// The common body of download and getLog: the remote file (or a recorder's), the local target
// and the agent (a client name or the element's client).
int downloadAux(lua_State* state, const std::string& name, bool named, std::string remote, std::string target) {
    scriptStateInfo& info = infoOf(state);
    if (!info.owner) raiseScriptError(state, "download: incorrect argument");
    clientIf* link = nullptr;
    networkElement* element = named ? findLayerElement(info, name) : nullptr;
    if (element && element->getTypeKey() == "recorder") {
        std::string file = element->getRuntimeParameter("Destination", nullptr);
        if (file.empty()) file = element->getRuntimeParameter("Filename", nullptr);
        strRemoveChar(file, '"');
        remote = getBaseName(file);
        link = element->getClient();
    } else {
        if (remote.empty()) raiseScriptError(state, "download: cannot find element '" + name + "'");
        link = info.owner->findClient(name);
        if (!link) raiseScriptError(state, "download: cannot find agent '" + name + "'");
    }
    if (!target.empty()) {
        std::string resolved, error;
        if (!resolveScriptPath(info, target, resolved, error)) raiseScriptError(state, "download: " + error);
        target = resolved;
    } else if (!info.restrictedFolder.empty()) {
        target = info.restrictedFolder + "/" + getBaseName(remote);
    }
    if (!link || remote.empty() || !link->download(remote, target, false, true))
        raiseScriptError(state, "download: failed to download file");
    pushText(state, target);
    return 1;
}

int luaDownload(lua_State* state) {
    const int count = lua_gettop(state);
    if (count < 1 || count > 3) raiseScriptError(state, "download: incorrect argument");
    std::string remote, target, name;
    argumentText(state, 1, remote);
    if (count >= 2) argumentText(state, 2, target);
    if (count == 3) argumentText(state, 3, name);
    return downloadAux(state, name, count == 3, remote, target);
}

int luaGetLog(lua_State* state) {
    const int count = lua_gettop(state);
    if (count < 1 || count > 2) raiseScriptError(state, "getLog: incorrect argument");
    std::string target, name;
    argumentText(state, 1, target);
    if (count == 2) argumentText(state, 2, name);
    return downloadAux(state, name, count == 2, "[log]", target);
}

// ---- forked sessions -------------------------------------------------------------------------------

int luaForkSession(lua_State* state) {
    if (lua_gettop(state) != 2) raiseScriptError(state, "run: incorrect argument");
    std::string function, session;
    if (lua_type(state, 1) != LUA_TSTRING || !argumentText(state, 1, function) || !argumentText(state, 2, session))
        raiseScriptError(state, "run: cannot find function/parameter");
    scriptStateInfo& info = infoOf(state);
    if (!info.owner) raiseScriptError(state, "run: cannot find coordinator");
    // The fork runs the function by its global name in a state of its own: a local function (or
    // none of that name) would never start there, so the call fails here, at its own line.
    lua_getglobal(state, function.c_str());
    const bool found = lua_isfunction(state, -1);
    lua_pop(state, 1);
    if (!found) raiseScriptError(state, "run: cannot find function '" + function + "'");
    toLowerInPlace(session);
    info.owner->forkSession(function, session, state);
    return returnLastArgument(state);
}

} // namespace

const std::vector<scriptFunction>& queryFunctionTable() {
    static const std::vector<scriptFunction> table = {
        {"forkSession", luaForkSession, "util", "Fork a Session", "function", 3},
        {"query", luaQuery, "util", "Query Component", "layer,parameter", 3},
        {"save", luaSave, "util", "Save Configuration", "client", 3},
        {"getLog", luaGetLog, "util", "Get log", "target,client", 3},
        {"download", luaDownload, "util", "Download File", "filename,target,client", 3},
        {"rtpAddCodec", luaRtpAddCodec, "rtp", "Add Codec", "layer,codec", 3},
        {"rtpRemoveCodec", luaRtpRemoveCodec, "rtp", "Remove Codec", "layer,codec", 3},
    };
    return table;
}

} // namespace vq
