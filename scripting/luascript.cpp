// The script engine: states, sessions, the main-session thread, the script's functions and the
// engine-side data of the script editor.
#include "scripting/luascript.h"

#include "controller/coordinator.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "framework/util/textFields.h"
#include "scripting/scriptApi.h"

#include <lauxlib.h>
#include <lualib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

namespace vq {

namespace {

// The standard allocator; its user data is the state's record (the library has no other place
// for it), which lives until the state is closed.
void* allocate(void*, void* block, size_t, size_t size) {
    if (size == 0) {
        free(block);
        return nullptr;
    }
    return realloc(block, size);
}

// Every script function of the table runs through here: a stop, a break or another script's
// exit ends the script before the function does anything, and a wait that the stop ended ends
// the script too instead of handing the script an empty answer (also inside pcall).
int guardedScriptFunction(lua_State* state) {
    endIfBroken(state);
    const lua_CFunction function = scriptFunctionTable()[size_t(lua_tointeger(state, lua_upvalueindex(1)))].function;
    const int results = function(state);
    endIfBroken(state);
    return results;
}

} // namespace

lua_CFunction scriptFunctionOf(lua_State* state, int index) {
    if (lua_tocfunction(state, index) != guardedScriptFunction) return nullptr;
    if (!lua_getupvalue(state, index, 1)) return nullptr;
    const size_t at = size_t(lua_tointeger(state, -1));
    lua_pop(state, 1);
    const std::vector<scriptFunction>& table = scriptFunctionTable();
    return at < table.size() ? table[at].function : nullptr;
}

namespace {

// The message handler of every session call: notes the line where the error arose, before the
// stack unwinds, and hands the message on unchanged.
int noteErrorLine(lua_State* state) {
    if (scriptStateInfo* info = scriptStateOf(state)) {
        const int line = currentScriptLine(state);
        if (line != -1) info->currentLine = line;
    }
    return 1;
}

// The text of an error value; values that are no text are described.
std::string errorText(lua_State* state, int index) {
    size_t length = 0;
    if (const char* text = lua_tolstring(state, index, &length)) return std::string(text, length);
    if (lua_isnoneornil(state, index)) return std::string();
    return std::string("(error object is a ") + luaL_typename(state, index) + " value)";
}

std::string firstLine(const std::string& text) {
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// The highest line of a function's instructions: the line of its final return.
int lastActiveLine(lua_State* state, int functionIndex) {
    lua_Debug ar{};
    lua_pushvalue(state, functionIndex);
    if (!lua_getinfo(state, ">L", &ar)) return -1;
    int last = -1;
    lua_pushnil(state);
    while (lua_next(state, -2)) {
        lua_pop(state, 1);
        if (lua_type(state, -1) == LUA_TNUMBER) last = std::max(last, int(lua_tointeger(state, -1)));
    }
    lua_pop(state, 1);
    return last;
}

} // namespace

scriptStateInfo* scriptStateOf(lua_State* state) {
    if (!state) return nullptr;
    void* record = nullptr;
    if (lua_getallocf(state, &record) != allocate) return nullptr;
    return static_cast<scriptStateInfo*>(record);
}

namespace {

// The states the engines made and have not closed: a session's parent, known only by its
// address, is looked at only while it lives.
std::mutex liveStatesMutex;
std::set<const void*> liveStates;

// The engine of the main session that the state (a live one, or none) belongs to.
lua* mainEngineOf(const void* parent) {
    std::lock_guard g(liveStatesMutex);
    if (!liveStates.count(parent)) return nullptr;
    scriptStateInfo* info = scriptStateOf(static_cast<lua_State*>(const_cast<void*>(parent)));
    if (!info) return nullptr;
    return info->mainEngine ? info->mainEngine : info->engine;
}

} // namespace

// ---- the engine ------------------------------------------------------------------------------------

lua::lua(bool generator) : baseObject("lua"), generatorMode(generator) {
    // The first look of a script trims.
    nextMemoryTrim = int64_t(time(nullptr)) - 1;
    addCompletionWord("TRUE", true, 4);
    addCompletionWord("FALSE", true, 4);
    // The reserved words are strings of every state, though no table holds them.
    for (const char* reserved : {"and", "break", "do", "else", "elseif", "end", "false", "for", "function", "goto",
                                 "if", "in", "local", "nil", "not", "or", "repeat", "return", "then", "true",
                                 "until", "while"})
        addCompletionWord(reserved, false, 4);
    // One state fills the help records and the completion words; it is not used for running.
    lua_State* state = createState();
    registering = true;
    collectCompletionWords(state);
    registering = false;
    closeState(state);
}

lua::~lua() {
    sessionHolder.join();
}

void lua::trimMemoryIfDue() {
    const int64_t now = int64_t(time(nullptr));
    int64_t due = nextMemoryTrim.load(std::memory_order_relaxed);
    if (now > due && nextMemoryTrim.compare_exchange_strong(due, now + 5)) trimWorkingSet();
}

void lua::setLog(std::shared_ptr<logFileHandle> file, int level) {
    setLogFile(std::move(file));
    setLogLevel(level);
}

void lua::setOutput(std::function<void(const char*, size_t)> fn) {
    std::lock_guard g(settingsMutex);
    output = std::move(fn);
}

bool lua::setScript(const std::string& path) {
    std::lock_guard g(settingsMutex);
    scriptPath = path;
    return !path.empty();
}

std::string lua::getScript() {
    std::lock_guard g(settingsMutex);
    return scriptPath;
}

void lua::setClientName(const std::string& name) {
    std::lock_guard g(settingsMutex);
    clientName = name;
}

std::string lua::getClientName() {
    std::lock_guard g(settingsMutex);
    return clientName;
}

void lua::restrictTo(const std::string& folder) {
    std::lock_guard g(settingsMutex);
    restrictedFolder = folder;
}

void lua::report(const std::string& text) {
    std::function<void(const char*, size_t)> fn;
    {
        std::lock_guard g(settingsMutex);
        fn = output;
    }
    if (fn) fn(text.data(), text.size());
    else luaOutput(text.data(), text.size());
}

// ---- states ------------------------------------------------------------------------------------------

lua_State* lua::createState() {
    registering = false;
    auto* info = new scriptStateInfo;
    info->engine = this;
    info->owner = getCoordinator();
    info->startTime = tickCount();
    {
        std::lock_guard g(settingsMutex);
        info->restrictedFolder = restrictedFolder;
        info->output = output;
    }
    lua_State* state = lua_newstate(allocate, info);
    if (!state) {
        delete info;
        return nullptr;
    }
    lua_sethook(state, luaDebugHook, LUA_MASKCOUNT, hookInstructions);
    {
        std::lock_guard g(liveStatesMutex);
        liveStates.insert(state);
    }

    static const luaL_Reg libraries[] = {
        {"_G", luaopen_base},           {LUA_LOADLIBNAME, luaopen_package}, {LUA_COLIBNAME, luaopen_coroutine},
        {LUA_TABLIBNAME, luaopen_table}, {LUA_IOLIBNAME, luaopen_io},         {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string}, {LUA_BITLIBNAME, luaopen_bit32},    {LUA_MATHLIBNAME, luaopen_math},
        {LUA_DBLIBNAME, luaopen_debug},
    };
    for (const luaL_Reg& library : libraries) {
        luaL_requiref(state, library.name, library.func, 1);
        lua_pop(state, 1);
    }
    installOutputFunctions(state);
    if (!info->restrictedFolder.empty()) restrictState(state, info->restrictedFolder);

    registering = true;
    const std::vector<scriptFunction>& table = scriptFunctionTable();
    // Names that share a native function share one value, as they did as plain functions.
    std::map<lua_CFunction, const char*> firstName;
    for (size_t i = 0; i < table.size(); ++i) {
        const scriptFunction& entry = table[i];
        const auto [first, added] = firstName.try_emplace(entry.function, entry.name);
        if (added) {
            lua_pushinteger(state, lua_Integer(i));
            lua_pushcclosure(state, guardedScriptFunction, 1);
        } else {
            lua_getglobal(state, first->second);
        }
        lua_setglobal(state, entry.name);
        addHelpRecord({entry.name, entry.category, entry.description, entry.arguments, entry.kind, std::string()});
    }
    generateParameterAccessors(state);
    registering = false;
    return state;
}

void lua::closeState(lua_State* state) {
    if (!state) return;
    {
        std::lock_guard g(liveStatesMutex);
        liveStates.erase(state);
    }
    scriptStateInfo* info = scriptStateOf(state);
    lua_close(state);
    delete info;
}

// ---- sessions ----------------------------------------------------------------------------------------

bool lua::run(const std::string& function, const std::string& sessionId, const scriptDefinitions& definitions,
              void* parent) {
    const bool forked = parent != nullptr;
    const char* where = "lua::run";
    if (forked) log(7, "%s: attempting to start session %s", where, sessionId.c_str());
    const std::string path = getScript();
    if (path.empty()) return false;

    struct stateHolder {
        lua_State* state;
        ~stateHolder() { lua::closeState(state); }
    } holder{createState()};
    lua_State* state = holder.state;
    if (!state) {
        report("cannot create a script state");
        if (!forked) {
            running = false;
            lastFailed = true;
        }
        return false;
    }
    scriptStateInfo* info = scriptStateOf(state);
    coordinator* owner = info->owner;
    for (const std::string& text : definitions) {
        std::string bare = text;
        if (!bare.empty() && bare.back() == '_') bare.pop_back();
        lua_pushlstring(state, bare.data(), bare.size());
        lua_setglobal(state, text.c_str());
    }
    info->sessionId = sessionId;
    info->clientName = getClientName();
    info->forked = forked ? 1 : 0;
    info->mainEngine = forked ? mainEngineOf(parent) : this;
    // The engine's flags tell how its main session ended; the forks that run on the first
    // engine beside it leave them alone.
    if (!forked) {
        lastExited = false;
        failingExit = false;
    }

    if (!forked) report("running (0) => " + path);
    auto done = [&] {
        if (!forked) report("done (0) <= " + path + "\n");
    };
    // How a session that failed ends.
    auto failed = [&](bool afterStart) {
        if (forked) {
            // A forked session that failed stops every other script; one that a break or an
            // exit ended leaves the run state as it is.
            if (afterStart && owner && info->breakState == 0) owner->setRunState(2);
            log(7, "%s: session %s failed", where, sessionId.c_str());
        } else {
            done();
            // exit(n) with n other than 0 ends the run as a failure, whichever session said it.
            lastExited = info->breakState >= 3 && !failingExit.load();
            lastFailed = true;
            running = false;
        }
        return false;
    };
    auto printError = [&](const std::string& text) {
        const std::string shown = firstLine(text);
        if (shown.empty()) return;
        if (info->currentLine == -1) {
            report(shown);
            return;
        }
        const std::string line = std::to_string(info->currentLine);
        // Lua's own errors and those of script functions begin with the file and line; one that a
        // script function raised where no script line called it (pcall(get)) is given them here.
        if (!info->raisedText.empty() && shown == firstLine(info->raisedText))
            report(path + ":" + line + ": " + shown + " in line " + line);
        else
            report(shown + " in line " + line);
    };

    std::string text;
    if (!preprocessScript(path, text)) {
        report("Cannot pre-process lua file...");
        if (!forked) {
            running = false;
            lastFailed = true;
        }
        return false;
    }

    lua_pushcfunction(state, noteErrorLine);
    const int handler = lua_gettop(state);
    const std::string chunkName = "@" + path;
    int status = luaL_loadbufferx(state, text.data(), text.size(), chunkName.c_str(),
                                  info->restrictedFolder.empty() ? nullptr : "t");
    if (status == LUA_OK) {
        const int chunkLine = lastActiveLine(state, -1);
        status = lua_pcall(state, 0, 0, handler);
        if (status == LUA_OK && chunkLine != -1) info->currentLine = chunkLine;
    }
    if (status != LUA_OK) {
        const std::string error = errorText(state, -1);
        log(3, "%s: %s", where, error.c_str());
        if (!firstLine(error).empty()) {
            if (owner) owner->emptyQueues(sessionId);
            printError(error);
        }
        return failed(false);
    }

    lua_getglobal(state, function.c_str());
    if (!lua_isfunction(state, -1)) {
        std::string message = "cannot find function '" + function + "'";
        if (info->currentLine != -1) message += " in line " + std::to_string(info->currentLine);
        log(3, "%s: %s", where, message.c_str());
        report(message);
        return failed(false);
    }
    lua_pushnumber(state, 1);
    lua_setglobal(state, "TRUE");
    lua_pushnumber(state, 0);
    lua_setglobal(state, "FALSE");
    struct activeCount {
        std::atomic<int>& count;
        explicit activeCount(std::atomic<int>& c) : count(c) { ++count; }
        ~activeCount() { --count; }
    } active(activeSessions);
    status = lua_pcall(state, 0, 1, handler);
    if (status != LUA_OK) {
        const std::string error = errorText(state, -1);
        log(3, "%s: %s", where, error.c_str());
        printError(error);
        return failed(true);
    }
    lua_pop(state, 1);
    if (forked) {
        log(7, "%s: session %s terminated", where, sessionId.c_str());
    } else {
        done();
        lastFailed = failingExit.load();
        running = false;
    }
    return true;
}

void lua::prepareRun(const std::string& entry) {
    std::lock_guard g(settingsMutex);
    session = mainSession{};
    session.entry = entry;
}

bool lua::start(finishedCallback callback, void* context, const scriptDefinitions& definitions) {
    if (sessionHolder.isRunning()) {
        if (running) return false;
        sessionHolder.join();
    }
    {
        std::lock_guard g(settingsMutex);
        session.callback = callback;
        session.context = context;
        session.definitions = definitions;
    }
    running = true;
    coordinator* owner = getCoordinator();
    if (owner) owner->sessionStarted();
    if (!sessionHolder.start([this](void*) { sessionThread(); }, nullptr)) {
        running = false;
        if (owner) owner->sessionEnded();
        return false;
    }
    return true;
}

void lua::waitEnded() {
    sessionHolder.join();
}

void lua::sessionThread() {
    mainSession copy;
    {
        std::lock_guard g(settingsMutex);
        copy = session;
    }
    run(copy.entry, std::string(), copy.definitions, nullptr);
    running = false;
    coordinator* owner = getCoordinator();
    if (copy.callback) {
        // The end of the last main session of the coordinator stops what it forked; the others
        // keep running while one of them does.
        bool othersRunning = false;
        if (owner)
            for (int i = 0; i < coordinator::engineCount; ++i) {
                std::shared_ptr<scriptEngineIf> engine = owner->getScriptEngine(i);
                if (engine && engine.get() != this && engine->isRunning()) othersRunning = true;
            }
        if (owner && !othersRunning) owner->setRunState(2);
    }
    if (owner) owner->sessionEnded();
    if (copy.callback) copy.callback(copy.context);
}

// ---- the script's functions ------------------------------------------------------------------------

bool lua::listScriptFunctions(const std::string& path, scriptDefinitions& list) {
    FILE* file = fopen(path.c_str(), "rt");
    if (!file) return false;
    std::string line;
    int c;
    auto take = [&] {
        const size_t at = line.find("function ");
        if (at == std::string::npos) return;
        const size_t nameStart = at + strlen("function ");
        const size_t open = line.find('(', nameStart);
        if (open == std::string::npos) return;
        list.push_back(line.substr(nameStart, open - nameStart) + "_");
    };
    while ((c = fgetc(file)) != EOF) {
        if (c == '\n') {
            take();
            line.clear();
        } else {
            line.push_back(char(c));
        }
    }
    take();
    fclose(file);
    return true;
}

bool lua::preprocessScript(const std::string& path, std::string& text) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    std::string whole;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) whole.append(buffer, got);
    fclose(file);

    text.clear();
    text.reserve(whole.size() + 64);
    size_t start = 0;
    // As the library's file loader: a byte-order mark is skipped, and a first line that begins
    // with "#" (a program line) is read as an empty line, so the line numbers stay.
    if (whole.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
    if (start < whole.size() && whole[start] == '#') {
        const size_t end = whole.find('\n', start);
        start = end == std::string::npos ? whole.size() : end + 1;
        text += '\n';
    }
    while (start < whole.size()) {
        size_t end = whole.find('\n', start);
        if (end == std::string::npos) end = whole.size();
        std::string line = whole.substr(start, end - start);
        start = end + 1;
        const size_t call = line.find("forkSession");
        if (call != std::string::npos) {
            const size_t open = line.find('(', call);
            const size_t comma = open == std::string::npos ? std::string::npos : line.find(',', open);
            if (comma != std::string::npos) {
                std::string argument = line.substr(open + 1, comma - open - 1);
                strRemoveChar(argument, ' ');
                strRemoveChar(argument, '"');
                if (!argument.empty()) strReplaceFirst(line, argument.c_str(), (argument + "_").c_str());
            }
        }
        text += line;
        text += '\n';
    }
    return true;
}

// ---- help records and completion words ----------------------------------------------------------------

std::map<std::string, scriptFunctionHelp> lua::getHelpRecords() {
    std::lock_guard g(helpMutex);
    return helpRecords;
}

void lua::withHelpRecords(const std::function<void(std::map<std::string, scriptFunctionHelp>&)>& fn) {
    std::lock_guard g(helpMutex);
    fn(helpRecords);
}

bool lua::addHelpRecord(const scriptFunctionHelp& record) {
    std::lock_guard g(helpMutex);
    return helpRecords.emplace(record.name, record).second;
}

void lua::addCompletionWord(const std::string& word, bool forced, int kind) {
    if (word.empty()) return;
    if (!forced && !(word[0] >= 'a' && word[0] <= 'z')) return;
    for (char c : word) {
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '@' || c == '\\';
        if (!fits) return;
    }
    if (generatorMode && !registering) return;
    std::lock_guard g(wordsMutex);
    if (completionWords.emplace(word, kind).second) {
        ++firstLetterCounts[static_cast<unsigned char>(word[0])];
        ++wordsVersion;
    }
}

std::map<std::string, int> lua::getCompletionWords() {
    std::lock_guard g(wordsMutex);
    return completionWords;
}

std::map<std::string, std::string> lua::getCompletionEntries() {
    std::lock_guard g(wordsMutex);
    return completionEntries;
}

int lua::getFirstLetterCount(unsigned char c) {
    std::lock_guard g(wordsMutex);
    return firstLetterCounts[c];
}

void lua::addCompletionEntry(const std::string& name, const std::string& help) {
    addCompletionWord(name, true, 5);
    std::lock_guard g(wordsMutex);
    completionEntries.emplace(name, help);
}

void lua::removeCompletionEntry(const std::string& name) {
    std::lock_guard g(wordsMutex);
    completionEntries.erase(name);
    // Only the word the entry brought in goes: an interpreter name or a function of a script
    // that happens to be spelled the same stays.
    auto word = completionWords.find(name);
    if (word != completionWords.end() && word->second == 5) {
        completionWords.erase(word);
        ++wordsVersion;
    }
}

// The names the interpreter knows after registration: the globals and the members of the
// library tables.
void lua::collectCompletionWords(lua_State* state) {
    lua_pushglobaltable(state);
    lua_pushnil(state);
    while (lua_next(state, -2)) {
        if (lua_type(state, -2) == LUA_TSTRING) {
            addCompletionWord(lua_tostring(state, -2), false, 4);
            if (lua_type(state, -1) == LUA_TTABLE) {
                lua_pushnil(state);
                while (lua_next(state, -2)) {
                    if (lua_type(state, -2) == LUA_TSTRING) addCompletionWord(lua_tostring(state, -2), false, 4);
                    lua_pop(state, 1);
                }
            }
        }
        lua_pop(state, 1);
    }
    lua_pop(state, 1);
}

void installScriptEngine() {
    coordinator::setScriptEngineMaker([] { return std::make_shared<lua>(false); });
}

} // namespace vq
