#pragma once
// The Lua script engine. Each engine runs one script file: its main session on a thread of its
// own, forked sessions on further threads (always on the coordinator's first engine), and the
// script of a deployed project on the agent's deployment thread. Every session gets a state of
// its own with the whole script API registered, and every state carries a scriptStateInfo that
// the script functions reach from the state alone.
//
// The coordinator's run state (0 run, 1 pause, 2 break, 3 exit, 4 exit and stop the
// configurations, 5 exit the program) is looked at by a count hook every few thousand
// virtual-machine instructions and by every wait; a break raises an error with an empty message
// in the session, which then ends without a message of its own.
#include "controller/scriptEngineIf.h"
#include "core/baseObject.h"
#include "core/localThread.h"
#include "core/loggingIf.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct lua_State;
struct lua_Debug;

namespace vq {

class coordinator;
class lua;

// The help record of one script function: what the script editor and the reference document
// show of it.
struct scriptFunctionHelp {
    std::string name;
    std::string category;      // the layer type key it works on, or "util"
    std::string description;
    std::string arguments;     // argument names joined by "," without blanks
    int kind = 3;              // 0 getter, 1 setter, 2 event, 3 function
    std::string extra;         // generated accessors: the parameter or statistic they reach
};

// What every interpreter state carries. Only the thread that runs the state's session touches
// it; the fields copied from the engine are taken when the state is made.
struct scriptStateInfo {
    lua* engine = nullptr;
    coordinator* owner = nullptr;      // null: the script functions fail with their no-coordinator texts
    int forked = 0;                    // 1 in a forked session
    uint32_t startTime = 0;            // millisecond tick at creation (the pace of rate())
    std::string sessionId;             // default session of layer arguments; empty in a main session
    std::string clientName;            // default client of layer arguments
    int currentLine = -1;              // line of the instruction last looked at; -1 before the first
    std::string blockingElements;      // comma lists of addBlockingEvent and blockForEvent
    std::string blockingEvents;
    std::string blockOnWord;           // event word that a blocking play, say or request waits for
    std::string restrictedFolder;      // not empty: a script that came over the wire (see restrictTo)
    int breakState = 0;                // the run state that broke the session (0 none)
    lua* mainEngine = nullptr;         // the engine of the main session this one belongs to (a fork's parent's)
    std::function<void(const char*, size_t)> output;   // the engine's own output when set
    std::string raisedText;            // the last error a script function raised where no script line called it
};

// The record of a state made by an engine; null for any other state.
scriptStateInfo* scriptStateOf(lua_State* state);

// ---- script output ----------------------------------------------------------------------------
// One process-wide hook receives what scripts print and what the engines report about their
// runs (unless an engine has an output of its own). It may be called from several threads.
using luaOutputHook = int (*)(const char* text, size_t length, void* context);
void setLuaOutputHook(luaOutputHook hook, void* context);
void getLuaOutputHook(luaOutputHook& hook, void*& context);
// Hands one text to the hook; 0 when none is set (the text is then dropped).
int luaOutput(const char* text, size_t length);
void luaPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One text of a state's session: to its engine's output, else to the hook.
void scriptOutput(lua_State* state, const std::string& text);

class lua : public scriptEngineIf, public loggingIf, public baseObject {
public:
    // Statement counts between two looks at the run state.
    static constexpr int hookInstructions = 1000;

    // In generator mode (the documentation generators) completion words are collected only
    // while the API is being registered.
    explicit lua(bool generatorMode = false);
    ~lua() override;
    lua(const lua&) = delete;
    lua& operator=(const lua&) = delete;

    std::string getLogName() override { return "lua"; }

    // ---- scriptEngineIf ------------------------------------------------------------------------
    void setCoordinator(coordinator* owner) override { owner_.store(owner); }
    coordinator* getCoordinator() const { return owner_.load(); }
    void setLog(std::shared_ptr<logFileHandle> file, int level) override;
    void setOutput(std::function<void(const char* text, size_t length)> output) override;
    bool setScript(const std::string& path) override;
    std::string getScript();
    void setClientName(const std::string& name) override;
    std::string getClientName();
    void restrictTo(const std::string& folder) override;
    bool listScriptFunctions(const std::string& path, scriptDefinitions& list) override;
    bool run(const std::string& function, const std::string& sessionId, const scriptDefinitions& definitions,
             void* parent) override;
    void prepareRun(const std::string& entry) override;
    bool start(finishedCallback callback, void* context, const scriptDefinitions& definitions) override;
    void waitEnded() override;
    bool isRunning() const override { return running.load(); }
    bool lastRunFailed() const override { return lastFailed.load(); }
    bool lastRunExited() const override { return lastExited.load(); }
    void addCompletionEntry(const std::string& name, const std::string& help) override;
    void removeCompletionEntry(const std::string& name) override;

    // ---- states ----------------------------------------------------------------------------------
    // A new state with the standard libraries and the script API; close it with closeState.
    lua_State* createState();
    static void closeState(lua_State* state);
    void setRunning(bool flag) { running.store(flag); }
    // A session of this engine's main run (the main one or a fork of it) called exit with a
    // number other than 0: the run does not count as passed.
    void noteFailingExit() { failingExit.store(true); }
    // Gives unused heap back to the system when five seconds have passed since the last time
    // (the first engine of a coordinator serves every script of it).
    void trimMemoryIfDue();
    int getActiveSessions() const { return activeSessions.load(); }

    // ---- help records and completion words ---------------------------------------------------------
    // A copy of the records (the editor changes them on its own thread).
    std::map<std::string, scriptFunctionHelp> getHelpRecords();
    // Runs fn with the records held under their lock.
    void withHelpRecords(const std::function<void(std::map<std::string, scriptFunctionHelp>&)>& fn);
    // Enters a record unless one of that name is there; true when entered.
    bool addHelpRecord(const scriptFunctionHelp& record);
    // A word of the editor's completion (kind 4 interpreter words, 5 entries).
    void addCompletionWord(const std::string& word, bool forced, int kind);
    std::map<std::string, int> getCompletionWords();
    std::map<std::string, std::string> getCompletionEntries();
    int getFirstLetterCount(unsigned char c);
    // Rises with every change of the completion words, so that a reader can keep its copy.
    uint64_t getWordsVersion() const { return wordsVersion.load(); }

    // Registers one global per run-time parameter and statistic of every layer type
    // (setUdpDestPort, getUdpDestPort, getStatsPhyDownstreamPacketCount ...) in the state, with
    // their help records. The layer types are listed once per process, by the first call.
    bool generateParameterAccessors(lua_State* state);

    // Reads the script and prepares it for loading: every line whose "forkSession" call names
    // a function without quotes gets "_" after that name, so the call passes the function's name.
    static bool preprocessScript(const std::string& path, std::string& text);

private:
    struct mainSession {
        std::string entry;
        finishedCallback callback = nullptr;
        void* context = nullptr;
        scriptDefinitions definitions;
    };
    void sessionThread();
    void report(const std::string& text);
    void collectCompletionWords(lua_State* state);

    std::mutex wordsMutex;
    std::map<std::string, int> completionWords;
    std::array<int, 1024> firstLetterCounts{};
    std::map<std::string, std::string> completionEntries;
    std::atomic<uint64_t> wordsVersion{0};

    std::atomic<int> activeSessions{0};
    std::mutex settingsMutex;   // guards the texts and the output below
    std::string clientName;
    std::string scriptPath;
    std::string restrictedFolder;
    std::function<void(const char*, size_t)> output;
    std::atomic<bool> lastFailed{false};
    std::atomic<bool> lastExited{false};
    std::atomic<bool> failingExit{false};
    mainSession session;
    localThread sessionHolder;
    std::atomic<coordinator*> owner_{nullptr};
    std::atomic<bool> running{false};
    const bool generatorMode;
    std::atomic<bool> registering{false};
    std::atomic<int64_t> nextMemoryTrim{0};   // seconds since 1970

    std::mutex helpMutex;
    std::map<std::string, scriptFunctionHelp> helpRecords;
};

// Makes every coordinator created from now on hold ten engines of this class.
void installScriptEngine();

} // namespace vq
