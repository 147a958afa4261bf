// Where scripts write (the output hook, print, the panic text, the debug console) and how the
// run state reaches a running script (the count hook, pause and break), and the restricted
// states of scripts that came over the wire.
#include "controller/coordinator.h"
#include "core/util/safePath.h"
#include "elements/eventSignal.h"
#include "scripting/scriptApi.h"

#include <lauxlib.h>
#include <lualib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace vq {

namespace {

struct outputHookPair {
    luaOutputHook hook = nullptr;
    void* context = nullptr;
};
std::mutex outputMutex;
outputHookPair outputHook;

} // namespace

void setLuaOutputHook(luaOutputHook hook, void* context) {
    std::lock_guard g(outputMutex);
    outputHook = {hook, context};
}

void getLuaOutputHook(luaOutputHook& hook, void*& context) {
    std::lock_guard g(outputMutex);
    hook = outputHook.hook;
    context = outputHook.context;
}

int luaOutput(const char* text, size_t length) {
    outputHookPair pair;
    {
        std::lock_guard g(outputMutex);
        pair = outputHook;
    }
    return pair.hook ? pair.hook(text, length, pair.context) : 0;
}

void luaPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    luaOutput(text.data(), text.size());
}

void scriptOutput(lua_State* state, const std::string& text) {
    scriptStateInfo* info = scriptStateOf(state);
    if (info && info->output) info->output(text.data(), text.size());
    else luaOutput(text.data(), text.size());
}

// ---- print, panic and the debug console ----------------------------------------------------------

namespace {

// The whole line goes out in one call, so that no receiver sees it in pieces.
int printLine(lua_State* state) {
    // A script that another session's exit or a stop ended prints nothing more.
    endIfBroken(state);
    const int count = lua_gettop(state);
    std::string line;
    lua_getglobal(state, "tostring");
    for (int i = 1; i <= count; ++i) {
        lua_pushvalue(state, -1);
        lua_pushvalue(state, i);
        lua_call(state, 1, 1);
        size_t length = 0;
        const char* text = lua_tolstring(state, -1, &length);
        if (!text) return luaL_error(state, "'tostring' must return a string to 'print'");
        if (i > 1) line += '\t';
        line.append(text, length);
        lua_pop(state, 1);
    }
    line += '\n';
    scriptOutput(state, line);
    return 0;
}

// os.exit in a script ends the script as exit() does, never the program: the run goes on to
// its end, so a failure seen before still counts. A false or a number other than 0 is the
// script's failure status, as exit(n) is.
int exitScript(lua_State* state) {
    const int type = lua_type(state, 1);
    const bool failing = (type == LUA_TBOOLEAN && !lua_toboolean(state, 1)) ||
                         (type == LUA_TNUMBER && lua_tonumber(state, 1) != 0);
    scriptStateInfo* info = scriptStateOf(state);
    if (failing && info && info->mainEngine) info->mainEngine->noteFailingExit();
    if (info && info->owner) info->owner->setRunState(3);
    breakSession(state, 3, currentScriptLine(state));
}

int panicText(lua_State* state) {
    const char* text = lua_tostring(state, -1);
    scriptOutput(state, std::string("PANIC: unprotected error in call to Lua API (") + (text ? text : "?") + ")\n");
    return 0;
}

// There is no console to read commands from: the prompt is written and the call returns.
int debugConsole(lua_State* state) {
    scriptOutput(state, "lua_debug> ");
    return 0;
}

} // namespace

void installOutputFunctions(lua_State* state) {
    lua_atpanic(state, panicText);
    lua_pushcfunction(state, printLine);
    lua_setglobal(state, "print");
    lua_getglobal(state, LUA_OSLIBNAME);
    if (lua_istable(state, -1)) {
        lua_pushcfunction(state, exitScript);
        lua_setfield(state, -2, "exit");
    }
    lua_pop(state, 1);
    lua_getglobal(state, LUA_DBLIBNAME);
    if (lua_istable(state, -1)) {
        lua_pushcfunction(state, debugConsole);
        lua_setfield(state, -2, "debug");
    }
    lua_pop(state, 1);
}

// ---- run state ---------------------------------------------------------------------------------------

int currentScriptLine(lua_State* state) {
    lua_Debug ar{};
    for (int level = 0; lua_getstack(state, level, &ar); ++level) {
        if (!lua_getinfo(state, "l", &ar)) break;
        if (ar.currentline > 0) return ar.currentline;
    }
    return -1;
}

void breakSession(lua_State* state, int runState, int line) {
    scriptStateInfo* info = scriptStateOf(state);
    coordinator* owner = info ? info->owner : nullptr;
    if (info) {
        info->breakState = runState;
        if (!info->forked && info->engine) info->engine->setRunning(false);
    }
    if (info && !info->forked && owner) {
        if (runState == 5) owner->terminate();
        else if (runState == 4) owner->finishConfig();
        else if (runState == 2) scriptOutput(state, line == -1 ? std::string("break") : "break at line " + std::to_string(line));
    }
    // The last session to end lets the next run begin; while others still run, they see the
    // state too.
    if (owner && owner->getLiveSessions() <= 1 && !owner->isClosing()) owner->setRunState(0);
    // A script that catches the break (pcall) is broken again at its next instruction.
    lua_sethook(state, luaDebugHook, LUA_MASKCOUNT, 1);
    lua_pushliteral(state, "");
    lua_error(state);
    // lua_error does not return.
    std::abort();
}

void endIfBroken(lua_State* state) {
    scriptStateInfo* info = scriptStateOf(state);
    if (!info) return;
    if (info->breakState >= 2 && info->breakState <= 5) {
        // Broken already: whatever caught the break, the script ends.
        lua_pushliteral(state, "");
        lua_error(state);
    }
    coordinator* owner = info->owner;
    if (!owner) return;
    const int runState = owner->getRunState();
    if (endsWaits(runState)) breakSession(state, runState, currentScriptLine(state));
}

int holdWhilePaused(lua_State* state, int line) {
    scriptStateInfo* info = scriptStateOf(state);
    coordinator* owner = info ? info->owner : nullptr;
    if (!owner) return 0;
    int runState = owner->getRunState();
    if (runState != 1) return runState;
    if (!info->forked)
        scriptOutput(state, line == -1 ? std::string("\npaused") : "\npaused at line " + std::to_string(line));
    for (;;) {
        const uint64_t seen = eventSignal::current();
        if ((runState = owner->getRunState()) != 1) break;
        eventSignal::wait(seen);
    }
    if (!info->forked) scriptOutput(state, "resuming execution...");
    return runState;
}

void luaDebugHook(lua_State* state, lua_Debug* ar) {
    scriptStateInfo* info = scriptStateOf(state);
    if (!info || !info->owner) return;
    if (info->breakState >= 2 && info->breakState <= 5) {
        lua_pushliteral(state, "");
        lua_error(state);
    }
    coordinator* owner = info->owner;
    int line = -1;
    if (lua_getinfo(state, "l", ar) && ar->currentline > 0) line = ar->currentline;
    if (line != -1) {
        info->currentLine = line;
        owner->setCurrentLine(line);
    }
    const int runState = holdWhilePaused(state, line);
    if (runState >= 2 && runState <= 5) breakSession(state, runState, line);
    // The coordinator's first engine keeps the time of the next trim for all its scripts.
    std::shared_ptr<scriptEngineIf> first = owner->getScriptEngine(0);
    if (auto* engine = dynamic_cast<lua*>(first.get())) engine->trimMemoryIfDue();
    else if (info->engine) info->engine->trimMemoryIfDue();
}

// ---- scripts that came over the wire ---------------------------------------------------------------

bool resolveScriptPath(const scriptStateInfo& info, const std::string& name, std::string& resolved,
                       std::string& error) {
    if (info.restrictedFolder.empty()) {
        resolved = name;
        return true;
    }
    return resolvePathInFolder(name, info.restrictedFolder, resolved, error);
}

namespace {

// The library functions that the restricted ones stand in front of. They are the same in every
// state (functions of the library without upvalues), so one copy serves all states.
struct originalFunctions {
    lua_CFunction ioOpen = nullptr, ioLines = nullptr, ioInput = nullptr, ioOutput = nullptr;
    lua_CFunction osRemove = nullptr, osRename = nullptr;
    lua_CFunction doFile = nullptr, loadFile = nullptr, load = nullptr;
};
std::once_flag originalsTaken;
originalFunctions originals;

lua_CFunction fieldFunction(lua_State* state, const char* table, const char* name) {
    if (table) lua_getglobal(state, table);
    else lua_pushglobaltable(state);
    lua_getfield(state, -1, name);
    lua_CFunction fn = lua_tocfunction(state, -1);
    lua_pop(state, 2);
    return fn;
}

// Calls the library function with the arguments of the current call, the ones named by
// `names` (their indexes) replaced by their resolved paths. On a refused name it answers as the
// library does for a file it cannot open: nil and the reason.
int callResolved(lua_State* state, lua_CFunction original, std::initializer_list<int> names) {
    scriptStateInfo* info = scriptStateOf(state);
    const int count = lua_gettop(state);
    for (int index : names) {
        if (index > count || lua_type(state, index) != LUA_TSTRING) continue;
        std::string resolved, error;
        if (!info || !resolveScriptPath(*info, lua_tostring(state, index), resolved, error)) {
            lua_pushnil(state);
            lua_pushstring(state, info ? error.c_str() : "no script state");
            return 2;
        }
        lua_pushstring(state, resolved.c_str());
        lua_replace(state, index);
    }
    if (!original) return luaL_error(state, "function not available");
    lua_pushcfunction(state, original);
    lua_insert(state, 1);
    lua_call(state, count, LUA_MULTRET);
    return lua_gettop(state);
}

int restrictedOpen(lua_State* state) {
    return callResolved(state, originals.ioOpen, {1});
}
int restrictedLines(lua_State* state) {
    return callResolved(state, originals.ioLines, {1});
}
int restrictedInput(lua_State* state) {
    return callResolved(state, originals.ioInput, {1});
}
int restrictedOutput(lua_State* state) {
    return callResolved(state, originals.ioOutput, {1});
}
int restrictedRemove(lua_State* state) {
    return callResolved(state, originals.osRemove, {1});
}
int restrictedRename(lua_State* state) {
    return callResolved(state, originals.osRename, {1, 2});
}

// Text chunks only: a binary chunk can bypass the interpreter's checks. The mode argument is
// replaced; an environment argument is passed on only when the script gave one.
int restrictedLoadFile(lua_State* state) {
    if (lua_gettop(state) < 2) lua_settop(state, 2);
    lua_pushliteral(state, "t");
    lua_replace(state, 2);
    return callResolved(state, originals.loadFile, {1});
}
int restrictedDoFile(lua_State* state) {
    const int count = lua_gettop(state);
    if (count == 0 || lua_type(state, 1) != LUA_TSTRING) return luaL_error(state, "dofile: a file name is needed");
    lua_settop(state, 1);
    std::string resolved, error;
    scriptStateInfo* info = scriptStateOf(state);
    if (!info || !resolveScriptPath(*info, lua_tostring(state, 1), resolved, error)) return luaL_error(state, "%s", error.c_str());
    if (luaL_loadfilex(state, resolved.c_str(), "t") != LUA_OK) return lua_error(state);
    lua_call(state, 0, LUA_MULTRET);
    return lua_gettop(state) - 1;
}
int restrictedLoad(lua_State* state) {
    if (lua_gettop(state) < 3) lua_settop(state, 3);
    lua_pushliteral(state, "t");
    lua_replace(state, 3);
    const int count = lua_gettop(state);
    lua_pushcfunction(state, originals.load);
    lua_insert(state, 1);
    lua_call(state, count, LUA_MULTRET);
    return lua_gettop(state);
}

// Modules come from the project folder only, as text.
int projectSearcher(lua_State* state) {
    std::string name = luaL_checkstring(state, 1);
    for (char& c : name)
        if (c == '.') c = '/';
    scriptStateInfo* info = scriptStateOf(state);
    std::string resolved, error;
    if (!info || !resolveScriptPath(*info, name + ".lua", resolved, error)) {
        lua_pushstring(state, ("\n\t" + error).c_str());
        return 1;
    }
    if (FILE* f = fopen(resolved.c_str(), "r")) fclose(f);
    else {
        lua_pushstring(state, ("\n\tno file '" + resolved + "'").c_str());
        return 1;
    }
    if (luaL_loadfilex(state, resolved.c_str(), "t") != LUA_OK)
        return luaL_error(state, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(state, 1),
                          resolved.c_str(), lua_tostring(state, -1));
    lua_pushstring(state, resolved.c_str());
    return 2;
}

void setField(lua_State* state, const char* table, const char* name, lua_CFunction fn) {
    if (table) lua_getglobal(state, table);
    else lua_pushglobaltable(state);
    if (lua_istable(state, -1)) {
        if (fn) lua_pushcfunction(state, fn);
        else lua_pushnil(state);
        lua_setfield(state, -2, name);
    }
    lua_pop(state, 1);
}

} // namespace

void restrictState(lua_State* state, const std::string& folder) {
    std::call_once(originalsTaken, [state] {
        originals.ioOpen = fieldFunction(state, LUA_IOLIBNAME, "open");
        originals.ioLines = fieldFunction(state, LUA_IOLIBNAME, "lines");
        originals.ioInput = fieldFunction(state, LUA_IOLIBNAME, "input");
        originals.ioOutput = fieldFunction(state, LUA_IOLIBNAME, "output");
        originals.osRemove = fieldFunction(state, LUA_OSLIBNAME, "remove");
        originals.osRename = fieldFunction(state, LUA_OSLIBNAME, "rename");
        originals.doFile = fieldFunction(state, nullptr, "dofile");
        originals.loadFile = fieldFunction(state, nullptr, "loadfile");
        originals.load = fieldFunction(state, nullptr, "load");
    });
    // Nothing that reaches the machine beyond the project folder.
    setField(state, LUA_OSLIBNAME, "execute", nullptr);
    setField(state, LUA_OSLIBNAME, "exit", nullptr);
    setField(state, LUA_IOLIBNAME, "popen", nullptr);
    setField(state, LUA_LOADLIBNAME, "loadlib", nullptr);
    setField(state, LUA_LOADLIBNAME, "searchpath", nullptr);
    // The agent must always be able to end the script.
    setField(state, LUA_DBLIBNAME, "sethook", nullptr);

    setField(state, LUA_IOLIBNAME, "open", restrictedOpen);
    setField(state, LUA_IOLIBNAME, "lines", restrictedLines);
    setField(state, LUA_IOLIBNAME, "input", restrictedInput);
    setField(state, LUA_IOLIBNAME, "output", restrictedOutput);
    setField(state, LUA_OSLIBNAME, "remove", restrictedRemove);
    setField(state, LUA_OSLIBNAME, "rename", restrictedRename);
    setField(state, nullptr, "dofile", restrictedDoFile);
    setField(state, nullptr, "loadfile", restrictedLoadFile);
    setField(state, nullptr, "load", restrictedLoad);
    lua_pushglobaltable(state);
    lua_getfield(state, -1, "loadstring");
    const bool hasLoadString = lua_isfunction(state, -1);
    lua_pop(state, 2);
    if (hasLoadString) setField(state, nullptr, "loadstring", restrictedLoad);

    // require: the preload table, then text modules of the project folder; no native modules.
    lua_getglobal(state, LUA_LOADLIBNAME);
    if (lua_istable(state, -1)) {
        lua_pushstring(state, (folder + "/?.lua").c_str());
        lua_setfield(state, -2, "path");
        lua_pushliteral(state, "");
        lua_setfield(state, -2, "cpath");
        lua_getfield(state, -1, "searchers");
        if (lua_istable(state, -1)) {
            lua_rawgeti(state, -1, 1);   // the preload searcher
            lua_newtable(state);
            lua_insert(state, -2);
            lua_rawseti(state, -2, 1);
            lua_pushcfunction(state, projectSearcher);
            lua_rawseti(state, -2, 2);
            lua_setfield(state, -3, "searchers");
        }
        lua_pop(state, 1);
    }
    lua_pop(state, 1);
}

} // namespace vq
