// The rules every script function follows: errors, arguments, layer names, event queues and
// waits, the blocking lists, the event test of the predicates and the builders of layer
// commands.
#include "controller/client.h"
#include "controller/coordinator.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/eventSignal.h"
#include "elements/networkElement.h"
#include "framework/util/textFields.h"
#include "scripting/scriptApi.h"

#include <lauxlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vq {

// ---- errors and arguments --------------------------------------------------------------------------

void raiseScriptError(lua_State* state, const std::string& text) {
    // As Lua's own errors: the file and line of the script's call come first, so that a script
    // that catches the error (pcall) sees where it arose. A call from no script line (pcall(get))
    // has no place; the run names it when it reports the error.
    luaL_where(state, 1);
    size_t length = 0;
    const char* whereText = lua_tolstring(state, -1, &length);
    std::string message(whereText ? whereText : "", whereText ? length : 0);
    lua_pop(state, 1);
    if (scriptStateInfo* info = scriptStateOf(state)) info->raisedText = message.empty() ? text : std::string();
    message += text;
    lua_pushlstring(state, message.data(), message.size());
    lua_error(state);
    std::abort();   // lua_error does not return
}

void raiseIfAgentLost(lua_State* state, networkElement* element, const std::string& function) {
    auto* link = element ? dynamic_cast<client*>(element->getClient()) : nullptr;
    if (!link) return;
    const int32_t linkState = link->getState();
    // Commands go only over a connected link; one that dropped may be trying to connect again.
    if (linkState == clientEstablished || linkState == clientConnected) return;
    raiseScriptError(state, function + ": lost the agent of the configuration " + link->getAgentName());
}

bool argumentText(lua_State* state, int index, std::string& text) {
    const int type = lua_type(state, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return false;
    size_t length = 0;
    const char* value = lua_tolstring(state, index, &length);
    text.assign(value, length);
    return true;
}

std::string valueText(lua_State* state, int index) {
    std::string text;
    if (argumentText(state, index, text)) return text;
    return lua_toboolean(state, index) ? "1" : "0";
}

int returnLastArgument(lua_State* state) {
    return lua_gettop(state) > 0 ? 1 : 0;
}

// ---- layer arguments ---------------------------------------------------------------------------------

layerArgument splitLayerArgument(const scriptStateInfo& info, const std::string& text, const std::string& otherwise) {
    layerArgument argument;
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        argument.name = text.substr(0, slash);
        argument.session = text.substr(slash + 1);
    } else {
        argument.name = text;
        argument.session = info.sessionId.empty() ? otherwise : info.sessionId;
    }
    return argument;
}

networkElement* findLayerElement(const scriptStateInfo& info, const std::string& name) {
    return info.owner ? info.owner->findElement(name, info.clientName) : nullptr;
}

// ---- events ------------------------------------------------------------------------------------------

bool endsWaits(int runState) {
    return runState >= 2 && runState <= 5;
}

namespace {

using clock = eventSignal::clock;

// Takes the oldest event of the session's queue, if there is one.
bool takeEvent(networkElement* element, const std::string& sessionId, std::string& event) {
    localLockGuard hold(element->getEventLock());
    auto& queues = element->getEventQueues();
    auto found = queues.find(sessionId);
    if (found == queues.end() || !found->second || found->second->texts.empty()) return false;
    event = std::move(found->second->texts.front());
    found->second->texts.pop_front();
    return true;
}

} // namespace

std::string readEventFromQueue(coordinator* owner, networkElement* element, const std::string& sessionId,
                               int timeoutMs) {
    if (!element || (timeoutMs < 0 && timeoutMs != -1)) return std::string();
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const uint64_t seen = eventSignal::current();
        if (owner && endsWaits(owner->getRunState())) return std::string();
        std::string event;
        if (takeEvent(element, sessionId, event)) {
            if (clientIf* link = element->getClient())
                link->log(7, "%s: event %s in queue (id:%s)", "getEvent", event.c_str(), sessionId.c_str());
            return event;
        }
        if (timeoutMs == 0) return std::string();
        if (timeoutMs == -1) {
            eventSignal::wait(seen);
        } else {
            if (clock::now() >= deadline) return std::string();
            eventSignal::waitUntil(seen, deadline);
        }
    }
}

namespace {

bool matchesFilter(const std::string& event, const std::string& filter) {
    if (filter.empty()) return true;
    if (filter.find(',') == std::string::npos) return event.find(filter) != std::string::npos;
    size_t start = 0;
    while (start <= filter.size()) {
        size_t comma = filter.find(',', start);
        if (comma == std::string::npos) comma = filter.size();
        const std::string word = filter.substr(start, comma - start);
        if (!word.empty() && event.find(word) != std::string::npos) return true;
        start = comma + 1;
    }
    return false;
}

} // namespace

std::string waitForEventOnLayers(lua_State* state, int timeoutMs, const std::string& filter, const std::string& layers) {
    scriptStateInfo* info = scriptStateOf(state);
    if (!info || !info->owner) return std::string();
    coordinator* owner = info->owner;
    if (timeoutMs < 0 && timeoutMs != -1) return std::string();
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    bool drained = false;
    // The links of the layers waited on, each with its count of lost connections at the start:
    // a layer whose agent went away sends nothing more, so the wait ends at once, naming it.
    std::vector<std::pair<clientIf*, uint64_t>> links;
    for (;;) {
        const uint64_t seen = eventSignal::current();
        if (endsWaits(owner->getRunState())) return std::string();
        bool tookOne = false;
        std::string layer;
        const int count = getToken(layers.c_str(), layer, 0, ',', 0);
        for (int i = 1; i <= count; ++i) {
            getToken(layers.c_str(), layer, i, ',', 0);
            layerArgument argument = splitLayerArgument(*info, layer, "none");
            toLowerInPlace(argument.session);
            networkElement* element = findLayerElement(*info, argument.name);
            if (!element) continue;
            if (clientIf* link = element->getClient()) {
                auto known = std::find_if(links.begin(), links.end(), [link](auto& e) { return e.first == link; });
                if (known == links.end()) links.emplace_back(link, link->getConnectionLosses());
                else if (known->second != link->getConnectionLosses())
                    raiseScriptError(state, "lost " + link->describeAgent() + " while waiting for an event of " +
                                                argument.name);
            }
            std::string event;
            if (!drained) {
                // What was queued before the call is not what the script waits for.
                drained = true;
                while (takeEvent(element, argument.session, event)) {
                }
            }
            if (!takeEvent(element, argument.session, event)) continue;
            tookOne = true;
            if (!event.empty() && matchesFilter(event, filter)) return event;
        }
        // A pass that took events looks again at once: more may be queued.
        if (tookOne) continue;
        if (timeoutMs == 0) return std::string();
        if (timeoutMs == -1) {
            eventSignal::wait(seen);
        } else {
            if (clock::now() >= deadline) return std::string();
            eventSignal::waitUntil(seen, deadline);
        }
    }
}

void addBlockingEntry(scriptStateInfo& info, const std::string& layer, const std::string& event) {
    auto add = [](std::string& list, const std::string& item) {
        if (list.find(item) != std::string::npos) return;
        if (!list.empty()) list += ",";
        list += item;
    };
    add(info.blockingElements, layer);
    add(info.blockingEvents, event);
}

void removeBlockingEntry(scriptStateInfo& info, const std::string& layer, const std::string& event) {
    if (!event.empty()) strReplaceFirst(info.blockingEvents, event.c_str(), "none");
    if (!layer.empty()) strReplaceFirst(info.blockingElements, layer.c_str(), "none");
}

int luaMatchEvent(lua_State* state, const std::string& word, bool extract, bool asNumber, bool flagOnly) {
    std::string text;
    if (lua_gettop(state) == 1 && argumentText(state, 1, text) && !text.empty()) {
        if (word.empty()) {
            lua_pushboolean(state, 1);
            return 1;
        }
        if (!extract) {
            lua_pushboolean(state, text.compare(0, word.size(), word) == 0);
            return 1;
        }
        const size_t at = text.find(word);
        if (at != std::string::npos) {
            const std::string rest = text.substr(at + word.size());
            if (flagOnly) lua_pushboolean(state, 1);
            else if (asNumber) lua_pushnumber(state, atoi(rest.c_str()));
            else lua_pushlstring(state, rest.data(), rest.size());
            return 1;
        }
    }
    if (!extract || flagOnly) lua_pushboolean(state, 0);
    else if (asNumber) lua_pushnumber(state, 0);
    else lua_pushliteral(state, "");
    return 1;
}

// ---- command builders --------------------------------------------------------------------------------

namespace {

constexpr size_t commandLimit = 1023;

[[noreturn]] void nullParams(lua_State* state, const char* word) {
    raiseScriptError(state, std::string(word) + ": null params!");
}

// Replaces the top `taken` arguments by the layer and the command text and ends in `finish`.
int finishWith(lua_State* state, int taken, const std::string& layer, std::string command, lua_CFunction finish,
               bool limited) {
    if (limited && command.size() > commandLimit) command.resize(commandLimit);
    lua_pop(state, taken);
    lua_pushlstring(state, layer.data(), layer.size());
    lua_pushlstring(state, command.data(), command.size());
    return finish(state);
}

// The common part of the one- and two-argument builders.
int simpleCommand(lua_State* state, const char* word, lua_CFunction finish, bool playerRule, bool limited) {
    const int top = lua_gettop(state);
    std::string last;
    if (top < 1 || !argumentText(state, top, last)) nullParams(state, word);
    if (top == 1) {
        const scriptStateInfo* info = scriptStateOf(state);
        std::string command = word;
        if (!(playerRule && last == "player")) command += " " + (info ? info->sessionId : std::string());
        return finishWith(state, 1, last, command, finish, limited);
    }
    std::string layer;
    argumentText(state, top - 1, layer);
    return finishWith(state, 2, layer, std::string(word) + " " + last, finish, limited);
}

} // namespace

int layerCommand(lua_State* state, const char* word, lua_CFunction finish) {
    return simpleCommand(state, word, finish, true, false);
}

int layerFlagCommand(lua_State* state, const char* word, lua_CFunction finish) {
    return simpleCommand(state, word, finish, false, true);
}

int layerPairCommand(lua_State* state, const char* word, lua_CFunction finish) {
    return simpleCommand(state, word, finish, false, true);
}

int layerNumberCommand(lua_State* state, const char* word, lua_CFunction finish) {
    return simpleCommand(state, word, finish, false, true);
}

int layerGetCommand(lua_State* state, const char* word) {
    return simpleCommand(state, word, luaGet, false, true);
}

int layerCommand2(lua_State* state, const char* word, lua_CFunction finish) {
    const int top = lua_gettop(state);
    std::string a2, a1 = "none", layer;
    if (top < 2 || !argumentText(state, top, a2)) nullParams(state, word);
    int taken = 2;
    if (top >= 3) {
        argumentText(state, top - 1, a1);
        argumentText(state, top - 2, layer);
        taken = 3;
    } else {
        argumentText(state, top - 1, layer);
    }
    return finishWith(state, taken, layer, std::string(word) + " " + a1 + " " + a2, finish, true);
}

int layerCommand3(lua_State* state, const char* word, lua_CFunction finish) {
    const int top = lua_gettop(state);
    std::string a3, a2, a1 = "none", layer;
    if (top < 3 || !argumentText(state, top, a3) || !argumentText(state, top - 1, a2)) nullParams(state, word);
    int taken = 3;
    if (top >= 4) {
        argumentText(state, top - 2, a1);
        argumentText(state, top - 3, layer);
        taken = 4;
    } else {
        argumentText(state, top - 2, layer);
    }
    return finishWith(state, taken, layer, std::string(word) + " " + a1 + " " + a2 + " " + a3, finish, true);
}

int layerDataCommand(lua_State* state, const char* word, lua_CFunction finish) {
    const int top = lua_gettop(state);
    std::string last;
    if (top < 1 || !argumentText(state, top, last)) nullParams(state, word);
    const scriptStateInfo* info = scriptStateOf(state);
    std::string layer, data;
    int firstFurther = 3;
    if (top == 1) {
        layer = info ? info->sessionId : std::string();
        data = last;
        firstFurther = 2;
    } else {
        argumentText(state, 1, layer);
        argumentText(state, 2, data);
    }
    // Every byte of the data, zero bytes too: the hexadecimal text carries them all.
    char hex[3];
    std::string command = std::string(word) + ",";
    for (unsigned char c : data) {
        snprintf(hex, sizeof hex, "%02X", c);
        command += hex;
    }
    for (int i = firstFurther; i <= top; ++i) {
        std::string further;
        argumentText(state, i, further);
        command += ", " + further;
    }
    return finishWith(state, top, layer, command, finish, false);
}

int queryWithArguments(lua_State* state, const char* word, lua_CFunction finish) {
    const int top = lua_gettop(state);
    std::string layer;
    if (top < 1 || !argumentText(state, 1, layer)) nullParams(state, word);
    std::string command = word;
    for (int i = 2; i <= top && i <= 1023; ++i) {
        std::string text;
        switch (lua_type(state, i)) {
        case LUA_TSTRING:
            text = lua_tostring(state, i);
            break;
        case LUA_TBOOLEAN:
            text = lua_toboolean(state, i) ? "1" : "0";
            break;
        case LUA_TNUMBER: {
            // A large number has hundreds of digits in this form: all of them are sent.
            const double number = lua_tonumber(state, i);
            text.resize(size_t(std::max(0, snprintf(nullptr, 0, "%f", number))));
            snprintf(text.data(), text.size() + 1, "%f", number);
            break;
        }
        default:
            break;
        }
        command += " " + text;
    }
    return finishWith(state, top, layer, command, finish, false);
}

} // namespace vq
