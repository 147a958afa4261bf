// The core script functions: commands on an agent, the sessions of the running state, fields of
// MQTT and CoAP events, run-time parameters and statistics of layers, word splitting, event
// filters and log levels of layers, event queueing, and the end of a script.
#include "controller/client.h"
#include "controller/coordinator.h"
#include "core/util/textConversion.h"
#include "elements/networkElement.h"
#include "framework/util/textFields.h"
#include "scripting/scriptApi.h"

#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

scriptStateInfo& stateInfo(lua_State* state) {
    scriptStateInfo* info = scriptStateOf(state);
    if (!info) raiseScriptError(state, "script state without its record");
    return *info;
}

void pushText(lua_State* state, const std::string& text) {
    lua_pushlstring(state, text.data(), text.size());
}

// The one text argument of an event accessor; raises the function's incorrect-argument text.
std::string eventArgument(lua_State* state, const char* name) {
    std::string text;
    if (lua_gettop(state) != 1 || !argumentText(state, 1, text))
        raiseScriptError(state, std::string(name) + ": incorrect argument");
    return text;
}

// The text after the n-th blank (n from 1) up to the next blank or the end; empty when the text
// has fewer blanks.
std::string wordAfterBlank(const std::string& text, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        at = text.find(' ', at);
        if (at == std::string::npos) return std::string();
        ++at;
    }
    const size_t end = text.find(' ', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The layer functions that set one parameter with the stack they build.
int setWith(lua_State* state, const char* parameter, const std::string& value) {
    std::string layer;
    argumentText(state, 1, layer);
    lua_settop(state, 0);
    pushText(state, layer);
    lua_pushstring(state, parameter);
    pushText(state, value);
    return luaSet(state);
}

int setLogLevelOf(lua_State* state, const char* parameter) {
    if (lua_gettop(state) != 2) raiseScriptError(state, "setParameter: incorrect argument");
    return setWith(state, parameter, std::to_string(int(lua_tointeger(state, 2))));
}

int eventQueueing(lua_State* state, bool on) {
    std::string name;
    if (lua_gettop(state) != 1 || !argumentText(state, 1, name)) raiseScriptError(state, "startEvt: incorrect argument");
    scriptStateInfo& info = stateInfo(state);
    if (!info.owner) raiseScriptError(state, "startEvt: cannot find coordinator");
    networkElement* element = findLayerElement(info, name);
    if (!element) raiseScriptError(state, "startEvt: cannot find element " + name);
    {
        localLockGuard hold(element->getEventLock());
        element->setQueueing(on);
        for (auto& [id, queue] : element->getEventQueues())
            if (queue) queue->texts.clear();
    }
    return returnLastArgument(state);
}

} // namespace

// ---- agents and sessions ---------------------------------------------------------------------------

int luaExecute(lua_State* state) {
    std::string command, clientName;
    if (lua_gettop(state) != 2 || !argumentText(state, 1, command) || !argumentText(state, 2, clientName))
        raiseScriptError(state, "execute: incorrect argument");
    scriptStateInfo& info = stateInfo(state);
    client* link = info.owner ? info.owner->findClient(clientName) : nullptr;
    if (!link) raiseScriptError(state, "execute: cannot find client name '" + clientName + "'");
    std::string reply = link->execute(command, true);
    replaceAll(reply, "-*-*-*-*-", "-!-!-!-!-");
    pushText(state, reply);
    return 1;
}

int luaGetSession(lua_State* state) {
    if (lua_gettop(state) != 0) raiseScriptError(state, "getSession: incorrect argument");
    pushText(state, stateInfo(state).sessionId);
    return 1;
}

int luaGetPeerSession(lua_State* state) {
    if (lua_gettop(state) != 0) raiseScriptError(state, "getPeerSession: incorrect argument");
    if (stateInfo(state).sessionId.empty()) raiseScriptError(state, "getPeerSession: main session not set");
    // The far leg of a call is known to the SIP layer's dialogs; without them there is none.
    lua_pushliteral(state, "");
    return 1;
}

// ---- MQTT and CoAP event fields ------------------------------------------------------------------------

int luaMqttGetStatus(lua_State* state) {
    const std::string event = eventArgument(state, "mqttGetStatus");
    lua_pushnumber(state, atoi(wordAfterBlank(event, 1).c_str()));
    return 1;
}

int luaMqttGetValue(lua_State* state) {
    pushText(state, wordAfterBlank(eventArgument(state, "mqttGetValue"), 1));
    return 1;
}

int luaMqttGetErrorCode(lua_State* state) {
    const std::string event = eventArgument(state, "mqttGetErrorCode");
    lua_pushnumber(state, atoi(wordAfterBlank(event, 1).c_str()));
    return 1;
}

int luaCoapGetToken(lua_State* state) {
    pushText(state, wordAfterBlank(eventArgument(state, "coapGetToken"), 1));
    return 1;
}

int luaCoapGetCode(lua_State* state) {
    pushText(state, wordAfterBlank(eventArgument(state, "coapGetCode"), 2));
    return 1;
}

int luaCoapGetData(lua_State* state) {
    const std::string event = eventArgument(state, "coapGetData");
    std::string data;
    size_t blanks[3];
    int found = 0;
    for (size_t at = event.find(' '); at != std::string::npos && found < 3; at = event.find(' ', at + 1))
        blanks[found++] = at;
    if (found == 3) {
        data = event.substr(blanks[2] + 1);
        strRemoveChar(data, '"');
    } else if (found > 0) {
        data = event.substr(blanks[0] + 1);
    }
    pushText(state, data);
    return 1;
}

// ---- run-time parameters and statistics ------------------------------------------------------------------

void pushParameterValue(lua_State* state, const std::string& parameter, const std::string& layer) {
    scriptStateInfo& info = stateInfo(state);
    if (!info.owner) raiseScriptError(state, "getParameter: cannot find coordinator");
    const layerArgument argument = splitLayerArgument(info, layer, std::string());
    networkElement* element = findLayerElement(info, argument.name);
    if (!element) raiseScriptError(state, "getParameter: cannot find element \"" + layer + "\"");
    const std::string value = element->getSessionParameter(parameter, argument.session, nullptr);
    if (value.empty()) raiseIfAgentLost(state, element, "getParameter");
    if (value == "0" || value == "1") lua_pushnumber(state, value == "1" ? 1 : 0);
    else pushText(state, value);
}

void getStatisticValueText(lua_State* state, const std::string& statistic, const std::string& layer) {
    scriptStateInfo& info = stateInfo(state);
    if (!info.owner) raiseScriptError(state, "getStats: cannot find coordinator");
    layerArgument argument = splitLayerArgument(info, layer, std::string());
    std::string name = statistic;
    const size_t plus = argument.name.find('+');
    if (plus != std::string::npos) {
        name += "+" + argument.name.substr(plus + 1);
        argument.name.resize(plus);
    }
    networkElement* element = findLayerElement(info, argument.name);
    if (!element) raiseScriptError(state, "getstats: cannot find element \"" + layer + "\"");
    // A refused query is the script's error, never a value it could take for a count.
    std::string value;
    if (!element->readStatisticValue(name, argument.session, value)) {
        std::string why = value;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        raiseScriptError(state, "getStats: " + name + " of \"" + layer + "\" refused" + (why.empty() ? "" : ": " + why));
    }
    if (value.find("s:") != std::string::npos) pushText(state, value.size() >= 2 ? value.substr(2) : std::string());
    else lua_pushnumber(state, atoi(value.c_str()));
}

int setParameterValue(lua_State* state, const std::string& value, const std::string& parameter,
                      const std::string& layer) {
    scriptStateInfo& info = stateInfo(state);
    if (!info.owner) raiseScriptError(state, "setParameter: cannot find coordinator");
    const layerArgument argument = splitLayerArgument(info, layer, std::string());
    networkElement* element = findLayerElement(info, argument.name);
    if (!element) raiseScriptError(state, "setParameter: cannot find element " + layer);
    if (element->getRawName().empty()) {
        // A client's name alone: every top element of that client.
        for (networkElement* child : element->getChildren())
            if (child) child->setRuntimeParameter(parameter, value, nullptr);
        lua_pushboolean(state, 1);
        return 1;
    }
    const bool stored = element->setSessionParameter(parameter, argument.session, value, nullptr);
    lua_pushboolean(state, stored);
    if (stored) return 1;
    raiseIfAgentLost(state, element, "setParameter");
    // A value the element or the agent refused (a port out of range): the script is told which,
    // the value's control characters shown as "." and a long one cut.
    std::string shown = element->isMaskedParameter(parameter) ? std::string("****") : value.substr(0, 64);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    if (shown.size() < value.size() && shown != "****") shown += "...";
    pushText(state, layer + ": " + parameter + "=" + shown + " refused");
    return 2;
}

int luaGet(lua_State* state) {
    std::string layer, parameter;
    if (lua_gettop(state) != 2 || !argumentText(state, 1, layer) || !argumentText(state, 2, parameter))
        raiseScriptError(state, "getParameter: incorrect argument");
    pushParameterValue(state, parameter, layer);
    return 1;
}

int luaGetStats(lua_State* state) {
    const int count = lua_gettop(state);
    std::string layer, statistic = "All";
    if ((count != 1 && count != 2) || !argumentText(state, 1, layer) || (count == 2 && !argumentText(state, 2, statistic)))
        raiseScriptError(state, "getStats: incorrect argument");
    getStatisticValueText(state, statistic, layer);
    return 1;
}

int luaSet(lua_State* state) {
    // The value is a text or a number: a table, boolean or function is a script's mistake, never "1".
    std::string layer, parameter, value;
    if (lua_gettop(state) != 3 || !argumentText(state, 1, layer) || !argumentText(state, 2, parameter) ||
        !argumentText(state, 3, value))
        raiseScriptError(state, "setParameter: incorrect argument");
    return setParameterValue(state, value, parameter, layer);
}

// ---- words of a text -----------------------------------------------------------------------------------

int luaGetSizeOfElements(lua_State* state) {
    std::string text, field;
    if (lua_gettop(state) != 1 || !argumentText(state, 1, text)) raiseScriptError(state, "getSizeOfElements: incorrect argument");
    lua_pushnumber(state, strGetField(text.c_str(), field, 0, ' ', 0));
    return 1;
}

int luaGetElement(lua_State* state) {
    std::string text, field;
    if (lua_gettop(state) != 2 || !argumentText(state, 1, text) || !lua_isnumber(state, 2))
        raiseScriptError(state, "getElement: incorrect argument");
    const lua_Integer position = lua_tointeger(state, 2);
    const int count = strGetField(text.c_str(), field, 0, ' ', 0);
    if (position < 0 || position >= count) raiseScriptError(state, "getElement: incorrect argument");
    strGetField(text.c_str(), field, int(position) + 1, ' ', 0);
    pushText(state, field);
    return 1;
}

int luaRecvStringData(lua_State* state) {
    std::string text;
    if (lua_gettop(state) != 1 || !argumentText(state, 1, text)) raiseScriptError(state, "recvStringData: incorrect argument");
    const size_t blank = text.find(' ');
    const std::string hex = blank == std::string::npos ? text : text.substr(blank + 1);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const char byte = char(hexDigit(hex[i]) << 4 | hexDigit(hex[i + 1]));
        if (byte == 0) break;
        bytes.push_back(byte);
    }
    pushText(state, bytes);
    return 1;
}

// ---- event filters, log levels and queueing ----------------------------------------------------------------

int luaAddEventAction(lua_State* state) {
    std::string layer, event, action;
    if (lua_gettop(state) != 3 || !argumentText(state, 1, layer) || !argumentText(state, 2, event) ||
        !argumentText(state, 3, action))
        raiseScriptError(state, "addEventAction: incorrect argument");
    // The link sends the value as one quoted word, so it needs no quotes of its own: the agent
    // would keep them as part of the event name and the action.
    return setWith(state, "Set_Event_Filter", event + "+" + action);
}

int luaDelEventAction(lua_State* state) {
    std::string layer, event, action;
    if (lua_gettop(state) != 3 || !argumentText(state, 1, layer) || !argumentText(state, 2, event) ||
        !argumentText(state, 3, action))
        raiseScriptError(state, "delEventAction: incorrect argument");
    return setWith(state, "Unset_Event_Filter", event + "+" + action);
}

int luaSetLogLevel(lua_State* state) {
    return setLogLevelOf(state, "Debug_Log_Level");
}

int luaSetLogLevelAll(lua_State* state) {
    return setLogLevelOf(state, "Debug_Log_Level_All");
}

int luaStartEvent(lua_State* state) {
    return eventQueueing(state, true);
}

int luaStopEvent(lua_State* state) {
    return eventQueueing(state, false);
}

// ---- the end of a script -----------------------------------------------------------------------------------

int luaExit(lua_State* state) {
    const int count = lua_gettop(state);
    if (count > 1) raiseScriptError(state, "exit: incorrect argument");
    scriptStateInfo& info = stateInfo(state);
    if (!info.owner) return returnLastArgument(state);
    const int runState = count == 1 && lua_toboolean(state, 1) ? 4 : 3;
    // A number other than 0 is the script's failure status: the run reports it.
    if (count == 1 && lua_type(state, 1) == LUA_TNUMBER && lua_tonumber(state, 1) != 0 && info.mainEngine)
        info.mainEngine->noteFailingExit();
    info.owner->setRunState(runState);
    // The script ends here, as it would at its next instruction.
    breakSession(state, runState, currentScriptLine(state));
}

int luaExitApp(lua_State* state) {
    scriptStateInfo& info = stateInfo(state);
    if (!info.owner) return returnLastArgument(state);
    info.owner->setRunState(5);
    breakSession(state, 5, currentScriptLine(state));
}

} // namespace vq
