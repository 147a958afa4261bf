// The Watcher and Results views, the Events and Commands views, the dialogs, the clocks,
// sleeping and pacing, the default session of layer arguments, host names, and the query
// runners that return byte strings.
#include "controller/coordinator.h"
#include "core/util/process.h"
#include "core/util/textConversion.h"
#include "elements/eventSignal.h"
#include "framework/util/addresses.h"
#include "scripting/scriptQueries.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace vq {

namespace {

// A session id holds at most this many characters.
constexpr size_t sessionIdLimit = 255;

void pushText(lua_State* state, const std::string& text) {
    lua_pushlstring(state, text.data(), text.size());
}

coordinator* ownerOf(lua_State* state) {
    scriptStateInfo* info = scriptStateOf(state);
    return info ? info->owner : nullptr;
}

// Exactly `count` text arguments into `texts`, else the function's incorrect-argument text.
std::vector<std::string> textArguments(lua_State* state, int count, const char* name) {
    std::vector<std::string> texts(static_cast<size_t>(count));
    if (lua_gettop(state) != count) raiseScriptError(state, std::string(name) + ": incorrect argument");
    for (int i = 0; i < count; ++i)
        if (!argumentText(state, i + 1, texts[size_t(i)])) raiseScriptError(state, std::string(name) + ": incorrect argument");
    return texts;
}

// ---- Watcher and Results --------------------------------------------------------------------------

int watchWith(lua_State* state, bool plain, const char* name) {
    const auto texts = textArguments(state, 3, name);
    if (coordinator* owner = ownerOf(state)) owner->watch(plain ? 1 : 0, texts[0], texts[1], texts[2]);
    return returnLastArgument(state);
}

int luaWatch(lua_State* state) {
    return watchWith(state, false, "watch");
}

int luaWatchPlain(lua_State* state) {
    return watchWith(state, true, "watchPlain");
}

int luaClearWatch(lua_State* state) {
    const auto texts = textArguments(state, 2, "clearWatch");
    if (coordinator* owner = ownerOf(state)) owner->clearWatch(texts[0], texts[1]);
    return returnLastArgument(state);
}

int luaGetWatch(lua_State* state) {
    const auto texts = textArguments(state, 2, "getWatch");
    coordinator* owner = ownerOf(state);
    pushText(state, owner ? owner->getWatch(texts[0], texts[1]) : std::string());
    return 1;
}

int stepWatch(lua_State* state, bool increment, const char* name) {
    const auto texts = textArguments(state, 2, name);
    coordinator* owner = ownerOf(state);
    pushText(state, owner ? owner->incWatch(increment ? 1 : 0, texts[0], texts[1]) : std::string());
    return 1;
}

int luaIncWatch(lua_State* state) {
    return stepWatch(state, true, "incWatch");
}

int luaDecWatch(lua_State* state) {
    return stepWatch(state, false, "decWatch");
}

int luaShowResults(lua_State* state) {
    const int count = lua_gettop(state);
    if (count < 1 || count > 3) raiseScriptError(state, "showResults: incorrect argument");
    std::string tab = "none", text, position;
    bool ok = true;
    if (count == 1) {
        ok = argumentText(state, 1, text);
    } else {
        ok = argumentText(state, 1, tab) && argumentText(state, 2, text);
        if (count == 3) ok = ok && argumentText(state, 3, position);
    }
    if (!ok) raiseScriptError(state, "showResults: incorrect argument");
    if (coordinator* owner = ownerOf(state)) owner->showResults(tab, text, count == 3 ? atoi(position.c_str()) : -1);
    return returnLastArgument(state);
}

int luaClearResults(lua_State* state) {
    const int count = lua_gettop(state);
    std::string tab = "none";
    if (count > 1 || (count == 1 && !argumentText(state, 1, tab))) raiseScriptError(state, "clearResults: incorrect argument");
    if (coordinator* owner = ownerOf(state)) owner->clearResults(tab);
    return returnLastArgument(state);
}

int luaClearEvents(lua_State* state) {
    if (lua_gettop(state) != 0) raiseScriptError(state, "clearEvents: incorrect argument");
    if (coordinator* owner = ownerOf(state)) owner->clearEvents();
    return 0;
}

int luaClearCommands(lua_State* state) {
    if (lua_gettop(state) != 0) raiseScriptError(state, "clearCommands: incorrect argument");
    if (coordinator* owner = ownerOf(state)) owner->clearCommands();
    return 0;
}

// ---- dialogs ---------------------------------------------------------------------------------------

int luaMessageBox(lua_State* state) {
    const auto texts = textArguments(state, 1, "messageBox");
    if (coordinator* owner = ownerOf(state)) owner->messageBox(texts[0]);
    return returnLastArgument(state);
}

int luaInputBox(lua_State* state) {
    std::string prompt;
    if (lua_gettop(state) != 1 || !argumentText(state, 1, prompt)) raiseScriptError(state, "inputbox: incorrect argument");
    bool confirmed = false;
    std::string text;
    if (coordinator* owner = ownerOf(state)) text = owner->inputBox(prompt, confirmed);
    pushText(state, text);
    lua_pushboolean(state, confirmed);
    return 2;
}

int luaListBox(lua_State* state) {
    const int count = lua_gettop(state);
    std::vector<std::string> items;   // the prompt first, then the items with a text form
    std::string text;
    items.push_back(count >= 1 && argumentText(state, 1, text) ? text : std::string());
    for (int i = 2; i <= count; ++i)
        if (argumentText(state, i, text)) items.push_back(text);
    coordinator* owner = ownerOf(state);
    lua_pushnumber(state, owner ? owner->listBox(int32_t(items.size() - 1), items) : -1);
    return 1;
}

// ---- time ------------------------------------------------------------------------------------------

int luaTime(lua_State* state) {
    if (lua_gettop(state) != 0) raiseScriptError(state, "time: incorrect argument");
    lua_pushnumber(state, double(currentTimeSeconds()));
    return 1;
}

int luaClock(lua_State* state) {
    if (lua_gettop(state) != 0) raiseScriptError(state, "clock: incorrect argument");
    lua_pushnumber(state, double(currentTickMs()));
    return 1;
}

int luaSleep(lua_State* state) {
    if (lua_gettop(state) != 1 || !lua_isnumber(state, 1)) raiseScriptError(state, "sleep: incorrect argument");
    const int count = timeoutArgument(state, 1);
    if (count <= 0) return returnLastArgument(state);
    coordinator* owner = ownerOf(state);
    // Sleeps on the run state: a break or exit ends the sleep at once. A script spends most of
    // its time in sleeps, between the engine's periodic looks at the run state: a pause holds it
    // here at once, and the sleep goes on to its end once the script continues.
    using clock = eventSignal::clock;
    const clock::time_point until = clock::now() + std::chrono::milliseconds(count);
    for (;;) {
        const uint64_t seen = eventSignal::current();
        int runState = owner ? owner->getRunState() : 0;
        if (runState == 1) {
            const int line = currentScriptLine(state);
            if (line != -1) owner->setCurrentLine(line);
            runState = holdWhilePaused(state, line);
        }
        if (endsWaits(runState)) {
            // The script ends here, as it would at its next instruction.
            breakSession(state, runState, currentScriptLine(state));
        }
        if (!eventSignal::waitUntil(seen, until)) break;
    }
    return returnLastArgument(state);
}

int luaRate(lua_State* state) {
    if (lua_gettop(state) != 1 || !lua_isnumber(state, 1)) raiseScriptError(state, "rate: incorrect argument");
    const double rate = lua_tonumber(state, 1);
    scriptStateInfo* info = scriptStateOf(state);
    if (!(rate > 0) || !info) return returnLastArgument(state);
    const double period = 1000.0 / rate;
    const uint32_t elapsed = currentTickMs() - info->startTime;
    if (double(elapsed) < period) {
        // One sleep until the period has passed.
        // The elapsed time is a 32-bit millisecond count: no longer period can be measured, and
        // the pause is held to it, so that it fits the sleep's seconds.
        const double rest = std::min(period - double(elapsed), double(UINT32_MAX));
        timespec pause{};
        pause.tv_sec = time_t(rest / 1000.0);
        pause.tv_nsec = long(std::fmod(rest, 1000.0) * 1000000.0);
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
        }
    }
    info->startTime = currentTickMs();
    return returnLastArgument(state);
}

// ---- session and names -------------------------------------------------------------------------------

int luaSetSession(lua_State* state) {
    std::string session;
    if (lua_gettop(state) != 1 || !argumentText(state, 1, session) || session.size() > sessionIdLimit)
        raiseScriptError(state, "setSession: incorrect argument");
    if (scriptStateInfo* info = scriptStateOf(state)) info->sessionId = session;
    return returnLastArgument(state);
}

int luaResolveAddress(lua_State* state) {
    std::string name, address;
    if (lua_gettop(state) != 1 || !argumentText(state, 1, name)) raiseScriptError(state, "resolveAddress: incorrect argument");
    if (name.find('\0') != std::string::npos || !resolveHostName(name.c_str(), address, false))
        raiseScriptError(state, "resolveAddress: failed to resolve");
    pushText(state, address);
    return 1;
}

} // namespace

// ---- query runners with byte results ------------------------------------------------------------------

int cmdQueryCodeParRetBin(lua_State* state, const char* word) {
    std::string layer, argument;
    argumentText(state, 1, layer);
    argumentText(state, 2, argument);
    lua_settop(state, 0);
    pushText(state, layer);
    pushText(state, std::string(word) + " " + argument);
    std::string error;
    const std::string reply = queryAux(state, error);
    if (!error.empty()) raiseScriptError(state, error);
    if (reply.empty()) raiseScriptError(state, "cmdQueryCodeParRetBin: incorrect argument");
    pushText(state, hexTextToByteString(reply));
    return 1;
}

int cmdQueryCodePar2RetBin(lua_State* state, const char* word) {
    std::string layer, data, length;
    argumentText(state, 1, layer);
    argumentText(state, 2, data);
    argumentText(state, 3, length);
    const std::string text = std::string(word) + " " +
                             bytesToHexText(reinterpret_cast<const uint8_t*>(data.data()), data.size()) + " " + length;
    lua_settop(state, 0);
    pushText(state, layer);
    pushText(state, text);
    std::string error;
    const std::string reply = queryAux(state, error);
    if (!error.empty()) raiseScriptError(state, error);
    if (reply.empty()) raiseScriptError(state, "cmdQueryCodePar2RetBin: incorrect argument");
    if (reply.find("msg-mode") == std::string::npos) {
        pushText(state, hexTextToByteString(reply));
        return 1;
    }
    const size_t blank = reply.find(' ');
    if (blank == std::string::npos) {
        // Nothing of its own: the query text stays the result.
        pushText(state, text);
        return 1;
    }
    const size_t rest = reply.find_first_not_of(' ', blank);
    pushText(state, rest == std::string::npos ? std::string() : reply.substr(rest));
    return 1;
}

const std::vector<scriptFunction>& userFunctionTable() {
    static const std::vector<scriptFunction> table = {
        {"watch", luaWatch, "util", "Watch Parameter", "tab,variable,value", 3},
        {"getWatch", luaGetWatch, "util", "Get Watcher", "tab,variable", 0},
        {"incWatch", luaIncWatch, "util", "Increment Watcher", "tab,variable", 3},
        {"decWatch", luaDecWatch, "util", "Decrement Watcher", "tab,variable", 3},
        {"clearWatch", luaClearWatch, "util", "Reset Watcher", "tab,variable", 3},
        {"watchPlain", luaWatchPlain, "util", "Watch Plain Parameter", "tab,variable,value", 3},
        {"showResults", luaShowResults, "util", "Show Results", "tab,counter,position", 3},
        {"clearResults", luaClearResults, "util", "Clear Results", "counter", 3},
        {"clearEvents", luaClearEvents, "util", "Clear Events", "", 3},
        {"clearCommands", luaClearCommands, "util", "Clear Commands", "", 3},
        {"sleep", luaSleep, "util", "Sleep for a number of Milliseconds", "milliseconds", 3},
        {"setSession", luaSetSession, "util", "Assign Session to Configuration", "session", 1},
        {"resolveAddress", luaResolveAddress, "util", "Solve Hostname to IP Address", "hostname", 3},
        {"rate", luaRate, "util", "Sleep to Accomplish a given rate", "rate", 3},
        {"time", luaTime, "util", "Retrieve Time", "", 0},
        {"clock", luaClock, "util", "Retrieve Clock", "", 0},
        {"messageBox", luaMessageBox, "util", "Pop up Message Box", "message", 3},
        {"inputBox", luaInputBox, "util", "Pop up Input Box", "message", 3},
        {"listBox", luaListBox, "util", "Pop up List Box", "item...", 3},
    };
    return table;
}

} // namespace vq
