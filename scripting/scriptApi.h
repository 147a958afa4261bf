#pragma once
// The script API: the table of fixed script functions with their help records, the rules every
// function follows (errors, layer arguments, event queues) and the hooks of the engine.
//
// Errors: a function that fails pushes one text, its word, a colon, a blank and the reason
// ("getStats: incorrect argument"), and raises it; the session prints it with its line unless
// the script caught it with pcall. Results are texts, numbers or booleans, never nil for a
// failure. A function that pushes no result of its own returns its last argument.
#include "scripting/luascript.h"

#include <string>
#include <vector>

// The C++ build of the library: its errors unwind through the native functions, so their
// locals are destroyed and their locks released.
#include <lua.h>

namespace vq {

class networkElement;

// One fixed script function and its help record.
struct scriptFunction {
    const char* name;
    lua_CFunction function;
    const char* category;
    const char* description;
    const char* arguments;
    int kind;
};

// The fixed script functions, in registration order.
const std::vector<scriptFunction>& scriptFunctionTable();

// ---- errors and arguments -------------------------------------------------------------------------
// Pushes the text and raises it as the script's error; never returns.
[[noreturn]] void raiseScriptError(lua_State* state, const std::string& text);
// The argument at the index as text: texts and numbers; false for any other value.
bool argumentText(lua_State* state, int index, std::string& text);
// A value as a parameter value: a text or a number as it is, true as "1", false and nil as "0".
std::string valueText(lua_State* state, int index);
// What a function that pushed nothing returns: its last argument, when it had one.
int returnLastArgument(lua_State* state);

// ---- layer arguments --------------------------------------------------------------------------------
// A layer argument split at its first "/": the name and the session. Without "/" the session
// is the state's default session when it has one, otherwise `otherwise` ("" for get and set,
// "none" for event queues).
struct layerArgument {
    std::string name;
    std::string session;
};
layerArgument splitLayerArgument(const scriptStateInfo& info, const std::string& text, const std::string& otherwise);
// The element of a layer name through the state's coordinator and client name; null when none.
networkElement* findLayerElement(const scriptStateInfo& info, const std::string& name);

// ---- events -----------------------------------------------------------------------------------------
// True for the run states that end every wait (break, exit, exit and stop, exit the program).
bool endsWaits(int runState);
// Takes the oldest event of the element's queue of that session id. Waits up to the time-out
// (ms; 0 looks once, -1 waits without limit; another negative value answers at once) for one to
// be filed; the empty text on time-out or when the run state ends waits.
std::string readEventFromQueue(coordinator* owner, networkElement* element, const std::string& sessionId,
                               int timeoutMs);
// Waits for an event on any of the comma-separated layers (each optionally with "/" and a
// session) whose text holds the filter (or one of its comma-separated words; any event with an
// empty filter). Events queued before the call on the first layer found are dropped, and so
// are events that do not match. The empty text on time-out and when the run state ends waits.
std::string waitForEventOnLayers(lua_State* state, int timeoutMs, const std::string& filter, const std::string& layers);
// The state's blocking lists (layers and events registered with the blocking functions).
void addBlockingEntry(scriptStateInfo& info, const std::string& layer, const std::string& event);
void removeBlockingEntry(scriptStateInfo& info, const std::string& layer, const std::string& event);
// The event test of the predicates: with one non-empty text argument, pushes whether it begins
// with the word (extract false), or where the word occurs: true (flagOnly), the number after it
// (asNumber) or the text after it. Otherwise the no-value: false, 0 or "". Never raises.
int luaMatchEvent(lua_State* state, const std::string& word, bool extract, bool asNumber, bool flagOnly);

// ---- command builders -------------------------------------------------------------------------------
// Each takes its arguments off the stack, pushes the layer and the command text, and returns
// what `finish` (a query or get function) returns for that stack.
int layerCommand(lua_State* state, const char* word, lua_CFunction finish);
int layerFlagCommand(lua_State* state, const char* word, lua_CFunction finish);
int layerPairCommand(lua_State* state, const char* word, lua_CFunction finish);
int layerNumberCommand(lua_State* state, const char* word, lua_CFunction finish);
int layerGetCommand(lua_State* state, const char* word);
int layerCommand2(lua_State* state, const char* word, lua_CFunction finish);
int layerCommand3(lua_State* state, const char* word, lua_CFunction finish);
int layerDataCommand(lua_State* state, const char* word, lua_CFunction finish);
int queryWithArguments(lua_State* state, const char* word, lua_CFunction finish);

// ---- the core functions -----------------------------------------------------------------------------
int luaExecute(lua_State* state);
int luaGetSession(lua_State* state);
int luaGetPeerSession(lua_State* state);
int luaMqttGetStatus(lua_State* state);
int luaMqttGetValue(lua_State* state);
int luaMqttGetErrorCode(lua_State* state);
int luaCoapGetToken(lua_State* state);
int luaCoapGetCode(lua_State* state);
int luaCoapGetData(lua_State* state);
int luaGet(lua_State* state);
int luaGetStats(lua_State* state);
int luaSet(lua_State* state);
int luaGetSizeOfElements(lua_State* state);
int luaGetElement(lua_State* state);
int luaRecvStringData(lua_State* state);
int luaAddEventAction(lua_State* state);
int luaDelEventAction(lua_State* state);
int luaSetLogLevel(lua_State* state);
int luaSetLogLevelAll(lua_State* state);
int luaStartEvent(lua_State* state);
int luaStopEvent(lua_State* state);
int luaExit(lua_State* state);
int luaExitApp(lua_State* state);

// The value of one run-time parameter pushed as a number ("0", "1") or a text; raises when the
// element is missing.
void pushParameterValue(lua_State* state, const std::string& parameter, const std::string& layer);
// One statistic pushed as a text ("s:" values) or a number.
void getStatisticValueText(lua_State* state, const std::string& statistic, const std::string& layer);
// Raises "<function>: lost the agent of the configuration <name>" when the element's link to its
// agent is down: a request that failed for it is the script's error, never an empty answer.
void raiseIfAgentLost(lua_State* state, networkElement* element, const std::string& function);
// Sets a run-time parameter and pushes the outcome: true, or false and the reason ("<layer>:
// <parameter>=<value> refused", a masked value shown as "****"); answers how many values it pushed.
int setParameterValue(lua_State* state, const std::string& value, const std::string& parameter,
                       const std::string& layer);

// ---- generated accessors --------------------------------------------------------------------------
// The name after "set"/"get" of a layer type's listed parameter: the type word, a codec
// parameter's codec, the name without "_", "-" and "." ("udp", "Dest_Port" -> "UdpDestPort").
std::string generatedAccessorName(const std::string& typeKey, const std::string& listedName);

// ---- the engine's hooks -----------------------------------------------------------------------------
// The count hook: keeps the current line, pauses and breaks on the run state.
void luaDebugHook(lua_State* state, lua_Debug* ar);
// Ends the session for the run state (a break, an exit): the messages and the run state as the
// hook handles them, then an error with an empty message. Never returns.
[[noreturn]] void breakSession(lua_State* state, int runState, int line);
// Ends the script when it was broken already (a break it caught) or when the run state ends
// scripts (a stop, another script's exit): every script function looks before and after its work.
void endIfBroken(lua_State* state);
// The function of the script function table behind the value at the index (every global of the
// table is a closure that looks at the run state around it); null for any other value.
lua_CFunction scriptFunctionOf(lua_State* state, int index);
// While the run state is "pause": says so once, waits until it changes and says that the
// script goes on. Answers the run state it ends with (the state at once when not paused).
int holdWhilePaused(lua_State* state, int line);
// The line of the innermost Lua function running in the state; -1 when none.
int currentScriptLine(lua_State* state);
// Replaces print, debug.debug and the panic function so that they write to the script output,
// and os.exit by the end of the script as exit() ends it.
void installOutputFunctions(lua_State* state);
// Restricts a state to its folder: no os.execute, io.popen, package.loadlib, native modules,
// binary chunks, os.exit or debug.sethook; file functions resolve inside the folder.
void restrictState(lua_State* state, const std::string& folder);
// Resolves a file name of a script: inside the restricted folder when the state has one, else
// as given. False with the reason when a restricted name leads out of the folder.
bool resolveScriptPath(const scriptStateInfo& info, const std::string& name, std::string& resolved,
                       std::string& error);

} // namespace vq
