#pragma once
// The owner of a controller's agent links: it finds agents ("ping" probes over UDP, "pong"
// answers), keeps one client per agent name, finds elements across its clients by names made
// of a client name, "_" and an element name, holds the ten script engines and forks script
// sessions onto threads of their own. It runs no thread itself: discovery runs on the caller's
// thread. The user-interface hooks do nothing here; the monitor's subclass forwards them.
#include "controller/scriptEngineIf.h"
#include "core/baseObject.h"
#include "core/localLock.h"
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

namespace vq {

class client;
class networkElement;

class coordinator : public loggingIf, public localThread, public baseObject {
public:
    static constexpr int engineCount = 10;
    using engineMaker = std::function<std::shared_ptr<scriptEngineIf>()>;
    // Called once per discovery step with the step, the number of steps and the context; true
    // aborts the discovery.
    using discoverProgress = bool (*)(int step, int count, void* context);

    // Installed by the script engine library; every coordinator made afterwards fills its ten
    // slots with it.
    static void setScriptEngineMaker(engineMaker maker);

    explicit coordinator(int32_t portOffset = 0);
    ~coordinator() override;
    coordinator(const coordinator&) = delete;
    coordinator& operator=(const coordinator&) = delete;

    // ---- hooks, in their slot order ---------------------------------------------------------------
    std::string getLogName() override;
    virtual void clearOutput();
    virtual std::string getOutput();
    // A new client bound to this coordinator (a subclass makes its own kind).
    virtual client* createClient();
    virtual void watch(int32_t number, const std::string& name, const std::string& value, const std::string& extra);
    virtual void clearWatch(const std::string& name, const std::string& extra);
    virtual std::string getWatch(const std::string& name, const std::string& extra);
    virtual std::string incWatch(int32_t number, const std::string& name, const std::string& extra);
    virtual void showResults(const std::string& name, const std::string& value, int32_t number);
    virtual void clearResults(const std::string& name);
    virtual void clearCommands();
    virtual void clearEvents();
    virtual void terminate();
    virtual void finishConfig();
    virtual void messageBox(const std::string& text);
    virtual std::string inputBox(const std::string& prompt, bool& confirmed);
    virtual int32_t listBox(int32_t number, const std::vector<std::string>& items);

    // ---- clients -----------------------------------------------------------------------------------
    bool launch();
    // Creates, configures and launches a client (idle until it connects) and enters it under the
    // agent name; a client that stood under the name is shut down and destroyed.
    client* addClient(const std::string& address, const std::string& agentName);
    // The access credentials that every client made afterwards shows its agent (none while
    // either is empty).
    void setAgentCredentials(const std::string& user, const std::string& password);
    // Shuts down and destroys the client registered under the name, if any.
    void removeClientEntry(const std::string& name);
    // The client of that name; for an empty name the first in name order; null when none.
    client* findClient(const std::string& name);
    std::vector<std::string> clientNames();
    // "client_element", "client" (its root element) or "element" (searched in the given client,
    // or in every client in name order). A name whose part before "_" names no client is taken
    // whole as the element's name.
    networkElement* findElement(const std::string& name, const std::string& clientName = std::string());
    void emptyQueues(const std::string& name);
    std::string dumpStats();
    // One line "method: text" in the log of every client, under the clients' lock.
    void logToClients(const std::string& method, const std::string& text);
    int32_t getPortOffset() const { return portOffset; }
    // The agent's layer tags as the deployed project's client listed them.
    void setProtocolList(std::vector<std::string> list);
    std::vector<std::string> getProtocolList();

    // ---- scripts -----------------------------------------------------------------------------------
    // The engine of the slot 0..9; empty for another index or an empty slot.
    std::shared_ptr<scriptEngineIf> getScriptEngine(int index);
    // Runs the function as the session of that id (lower-cased) on the first engine, on a
    // thread of its own; false when there is no engine or no thread. At its end the session's
    // event queues are emptied in every client.
    bool forkSession(const std::string& function, const std::string& sessionId, void* parent);
    // The functions of the running script, copied by every forked session; read and replace it
    // under the lock.
    localLock& getDefinitionsLock() { return definitionsLock; }
    scriptDefinitions& getDefinitions() { return definitions; }
    void setDefinitions(const scriptDefinitions& list);
    // Sessions of this coordinator that started and have not ended yet: main sessions from their
    // start, forked sessions from their fork.
    void sessionStarted() { ++liveSessions; }
    void sessionEnded() { --liveSessions; }
    int getLiveSessions() const { return liveSessions.load(); }
    // True while the coordinator is going: a break then ends every session for good.
    bool isClosing() const { return closing.load(); }

    // ---- run state -------------------------------------------------------------------------------
    // 0 run, 1 pause, 2 break, 3 exit, 4 exit and stop the configurations, 5 exit the program.
    // Every change wakes the waiting scripts.
    void setRunState(int32_t value);
    int32_t getRunState() const { return runState.load(); }
    // The line of the script that was executing at the last look.
    void setCurrentLine(int32_t line) { currentLine.store(line); }
    int32_t getCurrentLine() const { return currentLine.load(); }

    // ---- discovery ---------------------------------------------------------------------------------
    // Probes every adapter's directed broadcast address (target empty) or one agent
    // ("address" or "address:port"): mode 1 sends one probe per socket, any other nine (ports
    // base-4 .. base+4). Collects the answers for one or two whole seconds and lists each agent
    // once as "address:port", with " (deployed)" for one that runs a deployed project. False
    // when the system lists no adapters or the progress callback aborts (the list is then empty).
    bool discover(discoverProgress progress, void* context, std::vector<std::string>& found, int mode,
                  const std::string& target);

private:
    struct scriptSession {
        std::string function;
        std::string sessionId;
        std::shared_ptr<scriptEngineIf> engine;
        void* parent = nullptr;
    };
    void runSession(const scriptSession& session);

    const int32_t portOffset;
    std::map<std::string, std::unique_ptr<client>> clients;
    std::mutex credentialsMutex;
    std::string accessUser, accessPassword;
    localLock mapLock;
    std::array<std::shared_ptr<scriptEngineIf>, engineCount> engines;
    localLock definitionsLock;
    scriptDefinitions definitions;
    std::atomic<int> liveSessions{0};
    std::atomic<bool> closing{false};
    // 2 (break) once the user cancelled an apply, deploy or time-out dialog: every abortable wait
    // of this coordinator's clients ends on it.
    std::atomic<int32_t> runState{0};
    std::atomic<int32_t> currentLine{-1};
    std::mutex forkedMutex;
    struct forkedSession {
        std::unique_ptr<localThread> thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<forkedSession> forked;
    std::mutex protocolMutex;
    std::vector<std::string> protocolList;
};

} // namespace vq
