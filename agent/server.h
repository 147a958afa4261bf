#pragma once
// The agent: listens on one TCP and one UDP port, keeps one session per controller connection
// or UDP peer, frames what arrives into command lines, interprets them and frames the replies
// and the layers' event lines. It also owns the agent-wide state the commands and layers use.
//
// The listener is one thread waiting in poll() on every socket: it wakes only for input, for
// queued output, for the next session expiry or when asked to stop, so an idle agent uses no
// processor time.
#include "core/baseObject.h"
#include "core/localLock.h"
#include "core/localThread.h"
#include "core/loggingIf.h"
#include "agent/deployment.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vq {

class lowLevelIfList;
class protocol;
class session;

// The words of one command line: folded to lower case outside double quotes, quotes removed.
using commandWords = std::vector<std::string>;

// One family of commands tried by the interpreter at its place in the dispatch order: the
// handler answers the command's result, or nothing when the line is not one of its forms.
using commandHandler = std::function<std::optional<bool>(session& s, const commandWords& words)>;

// The places in the dispatch order where command families take part.
enum class commandStep : int {
    activate = 4,       // "activate"
    query = 7,          // "query", "querynb"
    sessionFile = 8,    // "save", "read"
    fileTransfer = 9,   // "execute", "dl", "xfer"
    layerAccess = 10,   // "get", "reset", "set", "list"
    define = 11,        // "define..."
    construct = 12,     // "new..."
    removeCodec = 13,   // "remove" tag "codec" name
};

class server : public localThread, public loggingIf, public baseObject {
public:
    static constexpr uint16_t basePort = 2105;
    static constexpr int64_t udpLifetimeMs = 5000;
    static constexpr int64_t tcpLifetimeMs = 14000;
    static constexpr size_t maxWords = 40;
    static constexpr size_t broadcastLimit = 65535;
    // The longest command line (and block) taken; longer ones are refused and dropped. A
    // session that has not shown the access credentials gets far less.
    static constexpr size_t maxLineBytes = 16u << 20;
    static constexpr size_t maxUnvalidatedLineBytes = 65536;
    // TCP connections that have not shown the access credentials yet hold no controller place;
    // beyond this many the oldest of them is closed when another one arrives.
    static constexpr size_t maxUnvalidatedConnections = 16;
    // Workers for layer queries and other long commands, and how many commands may wait.
    static constexpr size_t maxWorkers = 8;
    static constexpr size_t maxQueuedJobs = 10000;
    static constexpr size_t maxQueuedActions = 65536;

    // The constructor installs the crash reporter with the label "Agent".
    server(int portOffset, std::function<void(int)> progress);
    ~server() override;
    // Takes the crash reporter out again (the host does when crash reporting is switched off).
    static void removeCrashHandler();

    std::string getLogName() override { return getName(); }

    // ---- set-up by the host ----------------------------------------------------------
    std::function<void()> onFailed = [] {};
    std::function<void()> onListening = [] {};
    bool setMultipleAccess(bool flag);
    bool getMultipleAccess() const { return multipleAccess.load(); }
    void setAccessUser(const std::string& user);
    void setAccessPassword(const std::string& password);
    bool hasAccessCredentials() const;
    // The address the sockets are bound to: loopback unless set. Any other address needs
    // both access credentials, or the listener refuses to start.
    void setListenAddress(const std::string& address) { listenAddress = address; }
    const std::string& getListenAddress() const { return listenAddress; }
    void setExecuteEnabled(bool flag) { executeEnabled = flag; }
    bool isExecuteEnabled() const { return executeEnabled; }
    void setProductName(const std::string& text) { productName = text; }
    void setProductVersion(const std::string& text) { productVersion = text; }
    const std::string& getProductName() const { return productName; }
    const std::string& getProductVersion() const { return productVersion; }
    void setEnumerationFlag(bool flag) { enumerationFlag = flag; }
    // The serial ports that the interface list probes for radio devices (unset: the system's).
    void setSerialPorts(std::optional<std::vector<std::string>> ports) { serialPorts = std::move(ports); }
    // The serial ports this agent offers: the configured paths that exist, none when the setting
    // is "none", the system's serial ports when it is unset. Set before launch.
    std::vector<std::string> serialPortList() const;
    bool getEnumerationFlag() const { return enumerationFlag; }
    // Idle lifetimes of UDP and TCP sessions (tests shorten them).
    void setSessionLifetimes(int64_t udpMs, int64_t tcpMs);
    int64_t getUdpLifetime() const { return udpLifetime.load(); }
    int64_t getTcpLifetime() const { return tcpLifetime.load(); }

    // ---- start and stop ----------------------------------------------------------------
    bool launch();
    void mainThread();
    // Ends the listener, closes every socket and waits for running pending queries.
    void stop();
    // 0 starting, 1 listening, 2 failed.
    int getState() const { return state.load(); }
    // Blocks until the state leaves 0 or the time passes; the state.
    int waitStarted(int timeoutMs);
    // Why the listener could not start, where a setting is the cause; empty otherwise.
    std::string getStartFailure();
    // Whether the listener thread still runs (it does from launch until it ends or fails).
    bool isListenerRunning() const { return listenerRunning.load(); }
    uint16_t getPort() const { return port; }
    uint32_t getServerId() const { return serverId; }
    const std::vector<std::string>& getLocalAddresses() const { return localAddresses; }
    bool isListenerThread() const;

    // ---- sending -------------------------------------------------------------------------
    bool socketSend(int socket, const void* bytes, size_t length);
    // Wakes the listener so it sends queued output.
    void wakeListener();

    // ---- definitions --------------------------------------------------------------------
    const std::vector<std::string>* findDefinition(const std::string& name);
    bool addDefinition(const std::string& name, const std::vector<std::string>& words);
    size_t definitionCount();

    // ---- framing (input lines, replies, pending queries, events) -----------------------
    // Consumes every complete command line of the session's input (on the listener, a long
    // command goes to a worker and the rest of the input waits for it).
    bool newInData(session& s, bool guarded);
    // Consumes at most one command line (the in-band sessions of config layers).
    bool newInDataOnce(session& s);
    bool runGuarded(session& s, const commandWords& words);
    void runBlock(session& s);
    // Writes "pending n" and runs the query on a thread of its own, which writes "ready n ...".
    bool startPending(session& s, protocol* layer, commandWords queryWords);
    bool broadcast(const std::string& text);
    void sendEvent(const std::string& eventText);
    // The event callback registered on every layer: the user data is the server.
    static void eventCallback(const std::string& line, void* userData);
    // Whether eventCallback would pass a line to any session now (the user data is the server).
    static bool eventsHeard(void* userData);
    // Runs one command line as an event action or a replayed line: a temporary session whose
    // replies are only logged.
    void runCommandLine(const std::string& line);
    // Queues a command line (an event-filter action) for the listener, which runs it with
    // runCommandLine in the order queued: actions never run on a packet or timer thread.
    void queueCommandLine(const std::string& line);

    // ---- interpreter ----------------------------------------------------------------------
    bool newInDataParsedAux(session& s, const commandWords& words);
    // The words joined by single blanks; with mask the access word of "validate" is hidden.
    static std::string joinWords(const commandWords& words, bool mask);
    void addCommandFamily(commandStep step, commandHandler handler);

    // ---- interface list and layer housekeeping -------------------------------------------
    bool restartIfList();
    std::shared_ptr<lowLevelIfList> getInterfaceList() const { return interfaceList; }
    // The list after a rescan of the host's devices: interfaces made since start-up join it.
    std::shared_ptr<lowLevelIfList> currentInterfaceList();
    static constexpr int listProbeWaitMs = 4000;
    bool removeAllLayers();
    // The end of the agent: traffic stops climbing, the interfaces' threads end, and then every
    // layer above them is closed (lwIP lets go of its interfaces) and deleted.
    void shutdownLayers();
    bool printLayerTree(session& s, protocol* layer);
    bool printLayerChain(session& s, protocol* layer);

    // ---- definitions and the saved session ----------------------------------------------------
    // Expands a "new" line whose type word names a definition into one "new" line per element
    // and answers "group set"; nothing when the type word names no definition. Called by "new"
    // once the tag and the parent have been checked.
    std::optional<bool> expandDefinition(session& s, const commandWords& words);
    // The definition as a "define" line without line end; empty when there is none.
    std::string definitionLine(const std::string& name);
    // "session.txt" in the home folder.
    static std::string sessionFileName();
    // Runs the lines of the session file through temporary sessions (before the sockets open).
    void replaySessionFile();

    // ---- deployment -----------------------------------------------------------------------
    std::string autoProjectName() const;
    // The "projects" folder of the home folder, with a trailing '/'.
    static std::string projectsFolder();
    void removeAutoDeployment();
    // Unpacks the bundle at the deploy path and starts the deployment thread.
    void deployProject();
    // Deploys the bundle that the auto file names.
    void autoDeployStored();
    // Who runs deployed projects; without one a bundle is unpacked but not run.
    void setDeploymentRunnerFactory(deploymentRunnerFactory factory);
    // How long a deployment waits for its client to connect to this agent.
    void setDeploymentConnectTimeout(int ms) { deployConnectTimeoutMs = ms; }
    // Makes every running deployment give up (its client's requests fail, its script ends).
    void abortDeployments();
    // Deployment threads that have not ended yet.
    int runningDeployments();
    void setDeployAfterUpload(bool flag) { deployAfterUpload = flag; }
    bool getDeployAfterUpload() const { return deployAfterUpload.load(); }
    void setDeployPath(const std::string& path);
    std::string getDeployPath();

    // ---- session tables (every walk from another thread under sessionLock) ------------------
    localLock& getSessionLock() { return sessionLock; }
    std::vector<std::shared_ptr<session>> tcpSessionList();
    std::vector<std::shared_ptr<session>> udpSessionList();
    int nextPendingNumber() { return pendingCounter.fetch_add(1); }
    // How long "remove" waits for running pending queries before it refuses to take the layers
    // down (a query thread still uses its layer).
    void setPendingRemoveWait(int ms) { pendingRemoveWaitMs = ms; }
    // Queries (and other long commands) running or waiting for a worker.
    int runningPendingQueries();
    // Stops workers from starting queries and waits (at most the time) until none runs; false
    // (and nothing held) when one still runs. releaseStarts lets them start again.
    bool holdStartsUntilIdle(int waitMs);
    void releaseStarts();
    // A command line of an in-band session runs on the thread that delivered its packet (a
    // capture or medium thread): it counts as a running job while it runs, so that "remove"
    // waits for it and no layer goes meanwhile. False, and nothing counted, while a removal
    // holds the starts back: the line is then not run.
    bool beginInBandCommand();
    void endInBandCommand();

private:
    struct pollSource;
    bool openSockets();
    void closeSockets();
    void serveRound(int64_t now);
    void expireSessions(int64_t now);
    void receiveUdp(std::vector<char>& buffer);
    // Serves the input of a UDP peer that one datagram (or its resumption) brought.
    void serveDatagram(session& s);
    void acceptConnection(std::vector<char>& buffer);
    void serveEndedConnections(std::vector<char>& buffer);
    void receiveTcp(int fd, std::vector<char>& buffer, short revents = 0);
    void flushSessions();
    void removeTcpSession(int fd, const char* why);
    // A TCP session other than `except` that holds the controller place (has validated).
    // A session whose peer has left counts only with evenIfLeft.
    bool controllerConnected(const session* except = nullptr, bool evenIfLeft = false);
    void makeRoomForUnvalidated();
    void serveDownload(session& s);
    int64_t nextDeadline(int64_t now);
    std::shared_ptr<session> newSession();
    size_t lineLimit(const session& s) const;
    bool frameInput(session& s, bool guarded, bool offload, bool oneLine);
    bool frameStep(session& s, bool guarded, bool offload, std::optional<bool>& result, bool& lineTaken);
    bool runLine(session& s, const std::string& line, const std::string& withEnd, bool guarded, bool offload,
                 std::optional<bool>& result);
    std::optional<bool> feedUpload(session& s);
    void endPreparedDownload(session& s);
    bool runsLong(const session& s, const commandWords& words) const;
    bool runElsewhere(session& s, const commandWords& words);
    void resumeSession(const std::shared_ptr<session>& s);
    void serveResumed();
    bool parkRemove(session& s);
    void serveParkedRemoves(int64_t now);
    bool submitJob(std::function<void()> job);
    void workerLoop();
    void stopWorkers();
    void runQueuedActions();
    std::vector<std::shared_ptr<session>> eventTargets();
    void processPending(std::shared_ptr<session> s, protocol* layer, int number,
                        commandWords words, bool atOnce);
    bool pingCommand(session& s, const commandWords& words);
    std::optional<bool> runFamilies(commandStep step, session& s, const commandWords& words);
    bool validateCredentials(const std::string& user, const std::string& password);
    // The first words of the interpreter's command forms.
    static bool isCommandWord(const std::string& word);
    void installDeployment();
    void takeOverDeployments();
    void installFileCommands();
    void installDefinitionCommands();
    void clientFunc(const std::string& projectFile);
    // A new folder of its own (mode 0700, with a trailing '/') inside the private temporary
    // folder for one deployment; empty when none can be made.
    static std::string deploymentFolder();
    void joinDeployments();

    std::function<void(int)> onProgress;
    std::atomic<int> state{0};
    std::vector<std::string> localAddresses;
    std::atomic<int> pendingCounter{0};
    std::string accessUser, accessPassword;
    int udpSocket = -1;
    int listenSocket = -1;
    std::vector<int> tcpSockets;
    std::map<std::string, std::shared_ptr<session>> udpSessions;
    std::map<int, std::shared_ptr<session>> tcpSessions;
    localLock sessionLock;
    // Either session table holds any; set under sessionLock whenever one changes (sessionsChanged).
    std::atomic<bool> sessionsOpen{false};
    void sessionsChanged() { sessionsOpen = !udpSessions.empty() || !tcpSessions.empty(); }
    std::shared_ptr<lowLevelIfList> interfaceList;
    uint32_t serverId = 0;
    uint16_t port;
    std::mutex definitionsMutex;
    std::map<std::string, std::vector<std::string>> definitions;
    std::string productName, productVersion;
    std::atomic<bool> multipleAccess{false};
    bool enumerationFlag = false;
    std::optional<std::vector<std::string>> serialPorts;

    std::string listenAddress = "127.0.0.1";
    bool executeEnabled = false;
    std::atomic<int64_t> udpLifetime{udpLifetimeMs};
    std::atomic<int64_t> tcpLifetime{tcpLifetimeMs};
    std::map<int, std::vector<commandHandler>> families;

    int wakeFd = -1;                 // eventfd that interrupts the listener's poll
    int spareFd = -1;                // given up to take a connection at the descriptor limit
    int64_t acceptPausedUntil = 0;   // no spare descriptor either: accepting waits
    std::atomic<bool> stopping{false};
    std::atomic<bool> listenerRunning{false};
    std::mutex stateMutex;
    std::string startFailure;   // stateMutex
    std::condition_variable stateChanged;

    struct deploymentState;
    std::shared_ptr<deploymentState> deployment;
    std::atomic<bool> deployAfterUpload{false};
    int deployConnectTimeoutMs = 30000;

    // The worker pool (under pendingMutex).
    std::mutex pendingMutex;
    int pendingRemoveWaitMs = 10000;
    std::condition_variable pendingDone, pendingWork;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> workers;
    int jobsRunning = 0;
    int idleWorkers = 0;
    int startHolds = 0;
    bool poolStopping = false;

    // Sessions whose command ended on a worker, for the listener to go on with.
    std::mutex resumeMutex;
    std::vector<std::shared_ptr<session>> resumed;
    // "remove" lines waiting for running queries (listener only).
    struct parkedRemove {
        std::shared_ptr<session> s;
        int64_t deadline;
    };
    std::vector<parkedRemove> parkedRemoves;

    std::mutex actionMutex;
    std::deque<std::string> actions;
};

} // namespace vq
