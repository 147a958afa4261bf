// Fields of event texts, the address tests and the script output window.
#include "controller/coordinator.h"
#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "framework/util/textFields.h"
#include "framework/util/urlText.h"
#include "scripting/scriptQueries.h"

#include <cstdio>
#include <cstring>

namespace vq {

namespace {

void pushText(lua_State* state, const std::string& text) {
    lua_pushlstring(state, text.data(), text.size());
}

// The one text argument of an accessor; false (the accessor then answers "") otherwise.
bool eventText(lua_State* state, std::string& text) {
    return lua_gettop(state) == 1 && argumentText(state, 1, text);
}

// The word after the n-th blank (n from 1) up to the next blank or the end; "" when the text has
// fewer blanks. Each blank counts: two in a row make an empty word.
std::string wordAfter(const std::string& text, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        at = text.find(' ', at);
        if (at == std::string::npos) return std::string();
        ++at;
    }
    const size_t end = text.find(' ', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int answer(lua_State* state, const std::string& text) {
    pushText(state, text);
    return 1;
}

int luaIsEvent(lua_State* state) {
    return luaMatchEvent(state, std::string(), false, false, false);
}

int luaGetEventName(lua_State* state) {
    std::string text;
    if (!eventText(state, text)) return answer(state, "");
    return answer(state, text.substr(0, text.find(' ')));
}

int luaGetEventId(lua_State* state) {
    std::string text;
    if (!eventText(state, text)) return answer(state, "");
    std::string id = wordAfter(text, 1);
    return answer(state, toLowerInPlace(id));
}

int luaGetEventData(lua_State* state) {
    std::string text;
    if (!eventText(state, text)) return answer(state, "");
    const size_t blank = text.find(' ');
    return answer(state, blank == std::string::npos ? std::string() : text.substr(blank + 1));
}

int luaGetEventSecondWord(lua_State* state) {
    std::string text;
    if (!eventText(state, text)) return answer(state, "");
    return answer(state, wordAfter(text, 1));
}

int luaGetEventMqttData(lua_State* state) {
    return luaGetEventSecondWord(state);
}

int luaGetEventSipMessage(lua_State* state) {
    return luaGetEventSecondWord(state);
}

int luaGetEventSipSession(lua_State* state) {
    std::string text;
    if (!eventText(state, text)) return answer(state, "");
    return answer(state, wordAfter(text, 2));
}

int luaGetEventCoapData(lua_State* state) {
    std::string text;
    if (!eventText(state, text)) return answer(state, "");
    size_t blank = text.find(' ');
    if (blank == std::string::npos) return answer(state, "");
    std::string r = text.substr(blank + 1);
    if ((blank = r.find(' ')) == std::string::npos) return answer(state, r);
    r.erase(0, blank + 1);   // from the third word (the response code) on
    if (r.compare(0, 4, "2.05") != 0 || (blank = r.find(' ')) == std::string::npos) return answer(state, r);
    r.erase(0, blank + 1);
    if ((blank = r.find(' ')) == std::string::npos) return answer(state, r);
    r.erase(0, blank + 1);
    if ((blank = r.find(' ')) == std::string::npos) return answer(state, r);
    r.resize(blank);
    strRemoveChar(r, '"');
    return answer(state, r);
}

// The n-th of the five fields of an HTTP request event ("request <id> <method> <url> <body>").
std::string httpField(lua_State* state, size_t n) {
    std::string text;
    std::vector<std::string> fields;
    if (!eventText(state, text) || !matchPattern(text, "# # # # #", fields) || fields.size() < 5) return std::string();
    return fields[n];
}

int luaHttpGetEventMethod(lua_State* state) {
    return answer(state, httpField(state, 2));
}

int luaHttpGetEventUrl(lua_State* state) {
    return answer(state, httpField(state, 3));
}

int luaHttpGetBody(lua_State* state) {
    std::string body = hexTextToByteString(httpField(state, 4));
    body.resize(strnlen(body.c_str(), body.size()));
    return answer(state, body);
}

// ---- addresses -----------------------------------------------------------------------------------

int addressTest(lua_State* state, const char* name, bool wantIpv6) {
    if (lua_gettop(state) != 1) raiseScriptError(state, std::string(name) + ": incorrect argument");
    std::string text;
    bool ipv6 = false;
    const bool address = lua_type(state, 1) == LUA_TSTRING && argumentText(state, 1, text) &&
                         text.find('\0') == std::string::npos && isIpAddress(text.c_str(), ipv6);
    lua_pushboolean(state, address && ipv6 == wantIpv6);
    return 1;
}

int luaIsIpv4Address(lua_State* state) {
    return addressTest(state, "isItIPv4Address", false);
}

int luaIsIpv6Address(lua_State* state) {
    return addressTest(state, "isItIPv6Address", true);
}

// ---- the output window ---------------------------------------------------------------------------

int luaClearOutput(lua_State* state) {
    if (scriptStateInfo* info = scriptStateOf(state); info && info->owner) info->owner->clearOutput();
    return returnLastArgument(state);
}

int luaGetOutput(lua_State* state) {
    scriptStateInfo* info = scriptStateOf(state);
    if (!info || !info->owner) return 0;
    return answer(state, info->owner->getOutput());
}

int luaSaveOutput(lua_State* state) {
    std::string path;
    if (lua_gettop(state) != 1 || !argumentText(state, 1, path)) raiseScriptError(state, "saveOutput: wrong number of arguments");
    scriptStateInfo* info = scriptStateOf(state);
    if (!info || !info->owner) return 0;
    std::string resolved, error;
    if (!resolveScriptPath(*info, path, resolved, error)) raiseScriptError(state, "saveOutput: " + error);
    const std::string text = info->owner->getOutput();
    // Written beside the file and moved over it, so a failed write leaves the old file whole.
    ReplacementFile file(resolved, 0644);
    if (!file.file()) raiseScriptError(state, "saveOutput: file cannot be created");
    if (fwrite(text.data(), 1, text.size(), file.file()) != text.size() || !file.commit())
        raiseScriptError(state, "saveOutput: file cannot be created");
    return answer(state, path);
}

} // namespace

const std::vector<scriptFunction>& accessorFunctionTable() {
    static const std::vector<scriptFunction> table = {
        {"isEvent", luaIsEvent, "util", "Is a valid event?", "event", 2},
        {"getEventName", luaGetEventName, "util", "Get Event Name", "event", 0},
        {"getEventId", luaGetEventId, "util", "Get Event Id", "event", 0},
        {"getEventData", luaGetEventData, "util", "Get Event Data", "event", 0},
        {"getEventCoapData", luaGetEventCoapData, "util", "Get Event CoAP Data", "event", 0},
        {"getEventMqttData", luaGetEventMqttData, "util", "Get Event MQTT Data", "event", 0},
        {"getEventSipMessage", luaGetEventSipMessage, "util", "Get Event SIP Message", "event", 0},
        {"getEventSipSession", luaGetEventSipSession, "util", "Get Event SIP Session", "event", 0},
        {"httpGetEventUrl", luaHttpGetEventUrl, "http", "Get URL out of Event", "event", 0},
        {"httpGetEventMethod", luaHttpGetEventMethod, "http", "Get method out of Event", "event", 0},
        {"httpGetBody", luaHttpGetBody, "http", "Get HTTP body out of event", "event", 0},
        {"isIpv4Address", luaIsIpv4Address, "ip", "Is IP Adress IPv4?", "address", 3},
        {"isIpv6Address", luaIsIpv6Address, "ip", "Is IP Adress IPv6?", "address", 3},
        {"saveOutput", luaSaveOutput, "util", "Save output into file", "file_path", 3},
        {"getOutput", luaGetOutput, "util", "Get content of output console", "", 3},
        {"clearOutput", luaClearOutput, "util", "Clear output", "", 3},
    };
    return table;
}

} // namespace vq
