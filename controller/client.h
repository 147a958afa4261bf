#pragma once
// The controller's link to one agent: one TCP connection to the agent's management address
// ("host" or "host:port", port 2105 by default), a connection thread that connects, reconnects,
// sends one command line at a time, cuts the received bytes into frames at the "-!-!-!-!-"
// status lines and keeps the link alive with "ping" lines, and an event thread that hands the
// agent's event lines to the elements. The link owns the element tree that the configuration
// editor draws for its agent (its root element) and the map from names to elements.
//
// Requests: one command line is outstanding at a time and its reply is paired with it by order
// (replies carry no number on the wire). Callers that wait hold the call lock, so the waiting
// requests of one link follow one another; a waiting caller blocks on a condition, the link's
// threads block in poll() on the socket and a wake-up descriptor.
#include "core/baseObject.h"
#include "core/localLock.h"
#include "core/localThread.h"
#include "elements/clientIf.h"
#include "elements/networkElement.h"
#include "elements/runtimeParameter.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vq {

class client;
class coordinator;
class rootElement;
class vyxProject;

// One queued command line or one received reply.
struct requestEntry {
    requestEntry() = default;
    void setText(std::string value) { text = std::move(value); }
    void setCallback(replyCallback value) { callback = value; }

    std::string text;
    int32_t sequence = 0;
    bool positive = false;
    replyCallback callback = nullptr;
    void* context = nullptr;
    bool keepAlive = false;                // the link's own "ping": its reply goes to nobody
    bool announced = false;                // the agent answered "pending <n>": "ready <n> ..." follows
    bool validation = false;               // the link's own "validate": a refusal is logged
    bool secretReply = false;              // the reply is a masked value: logged as asterisks
    std::vector<std::string> secretNames;  // the reply is a listing: these names' values are masked
};

// Link states. Commands are sent only while connected or established.
enum clientState : int32_t {
    clientIdle = 0,
    clientStartConnect = 1,
    clientDisconnected = 2,
    clientConnecting = 3,
    clientTimedOut = 4,
    clientConnected = 5,
    clientEstablished = 6,
    clientFailed = 7,
};

// A composite element type from a "define" line: its name and its type keys in order.
class elementDefinition : public baseObject {
public:
    elementDefinition(client* owner, const std::string& name) : baseObject(name), owner(owner) {}
    bool addTypeKey(const std::string& key) {
        typeKeys.push_back(key);
        return true;
    }
    client* owner;
    std::vector<std::string> typeKeys;
};

// Writes one composite type as the agent defines it ("get define <name>") into a command file;
// false (nothing written) when the agent does not confirm.
bool writeDefinition(elementDefinition* definition, FILE* file, replyCallback callback);

// The seven fields of one line of the agent's interface list:
// "index device [layer/tag (addresses/hardware address/wireless flag)]".
struct interfaceRecord {
    std::string index, device, layer, tag, addresses, hardware, wireless;
};
// False when the line does not have that form.
bool parseInterfaceLine(const std::string& line, interfaceRecord& record);
// The lines of an interface list that have that form, in order.
std::vector<interfaceRecord> parseInterfaceList(const std::string& text);
// Whether the interface refresh makes an element of the record (the skip rules: "lo", "any",
// a device name with a dot, hardware address zero, and with skipUnaddressed address "0.0.0.0").
bool isListedInterface(const interfaceRecord& record, bool skipUnaddressed);

class client : public clientIf, public localThread, public baseObject {
public:
    static constexpr uint16_t defaultPort = 2105;
    static constexpr size_t receiveChunk = 65535;
    // The longest reply frame the link keeps waiting for the end of, as the agent bounds a line
    // it reads; beyond it the link is dropped.
    static constexpr size_t maxReplyBytes = 16u << 20;
    // Unrouted event lines kept while the event thread is busy; the oldest goes beyond this
    // (counted).
    static constexpr size_t maxUnroutedEvents = 65536;

    explicit client(coordinator* owner);
    ~client() override;

    // Events the agent dropped for this link because it did not read them in time (the agent's
    // "events_dropped" notes added up).
    uint64_t getAgentDroppedEvents() const { return agentDroppedEvents.load(); }
    // Events this link dropped itself because its elements did not take them in time.
    uint64_t getLinkDroppedEvents() const { return linkDroppedEvents.load(); }

    // ---- hooks, in their slot order (the monitor's subclass forwards them to the windows) ---------
    std::string getLogName() override { return baseObject::getName(); }
    void showCommand(const std::string& command) override;
    virtual void onTransferFailed(const std::string& path);
    virtual void onTransferStarted(const std::string& path);
    virtual void onDeployStarted(const std::string& path);
    virtual void onProgress(int percent);
    virtual void analyzeTraffic(const std::string& argument);
    virtual bool hasWork();
    virtual void onTimeout();
    virtual void onNameAdded(const std::string& alias, const std::string& typeKey);
    virtual void onNameRemoved(const std::string& name);
    void onElementAdded(networkElement* element) override;
    virtual void onElementRemoved(networkElement* element);
    bool askText(const std::string& prompt, std::string& answer) override;
    virtual void onStateChanged(int32_t newState);
    // On the event thread, after the agent's notes of dropped events and after events the link
    // dropped itself: all dropped so far (the agent's and the link's). The element lock is held:
    // an override hands the figure on and waits for nothing.
    virtual void onEventsDropped(uint64_t total);
    networkElement* createElement(const std::string& typeKey, const std::string& name) override;

    // ---- life ------------------------------------------------------------------------------------------
    // Starts the connection thread and the event thread; the link stays idle until connect().
    bool launch();
    // Asks for a connection (state 1).
    bool connect();
    // Resets the connection, then makes both threads end. They are joined by the destructor or
    // by shutdownAndWait(), which a subclass that overrides hooks calls in its own destructor.
    void shutdown();
    void shutdownAndWait();
    // Sends "remove", refreshes the interface list and re-applies every interface element.
    bool restart();
    bool sendRemove(bool abortable);

    // ---- state and address ----------------------------------------------------------------------------
    void setState(int32_t newState);
    int32_t getState() const { return state.load(); }
    // Starts a new connection unless the link is up (connected or established).
    bool reconnect();
    // The connection reset: socket closed, receive buffer and reply list emptied, every queued and
    // the pending request failed at once, numbering restarted at 0, counters cleared.
    void closeConnection();
    void setAddress(const std::string& text);
    std::string getAddress();
    // The access credentials of the agent: with both set, "validate" is the first line of every
    // connection to it, the link's own (at each connect) and each transfer's. Never logged.
    void setCredentials(const std::string& user, const std::string& password);
    void setAgentName(const std::string& text) { agentName = text; }
    const std::string& getAgentName() const { return agentName; }
    coordinator* getCoordinator() const { return owner; }
    int32_t getRunState() override;
    void setVirtualHardware(bool flag) { virtualHardware = flag; }
    bool getVirtualHardware() const { return virtualHardware; }
    uint32_t getBytesReceived() const { return bytesReceived.load(); }
    // Whether the agent ever sent a reply longer than maxReplyBytes (the link was then dropped).
    bool droppedOversizedReply() const { return oversizedReply.load(); }
    // True once the agent refused the link's credentials (or answered "not validated": it wants
    // credentials the link did not show).
    bool credentialsRefused() const { return refusedCredentials.load(); }
    // True once the agent turned the link away because another controller holds it (it said so,
    // or it closed the connection in its first second, before any answer).
    bool heldByAnotherController() const { return heldElsewhere.load(); }
    uint64_t getConnectionLosses() override { return connectionLosses.load(); }
    std::string describeAgent() override;
    // The seconds the last request waited in vain for its reply; 0 when it was answered.
    int64_t lastRequestTimedOutAfter() const { return timedOutAfter.load(); }
    // Switches a socket to non-blocking mode (or back); logged either way.
    bool setBlocking(int socket, bool nonBlocking);
    // Sends every byte (without SIGPIPE), waiting for the socket up to 5 s from the start, or
    // less when the user aborts and ignoreAbort is false. False, logged, when it could not.
    bool socketSend(int socket, const char* data, size_t length, bool ignoreAbort);
    uint32_t getBytesSent() const { return bytesSent.load(); }
    // Tests shorten these: how long one connection attempt may take (5 s) and after how long
    // without a queued request the link sends "ping" (8 s).
    void setConnectTimeout(int ms) { connectTimeoutMs = ms; }
    void setKeepAliveInterval(int ms) { keepAliveMs = ms; }

    // ---- requests --------------------------------------------------------------------------------------
    void setRequestTimeout(int64_t seconds) override { requestTimeout.store(seconds); }
    int64_t getRequestTimeout() override { return requestTimeout.load(); }
    bool sendRequest(std::string& reply, const std::string& command, bool abortable, replyCallback callback,
                     void* context) override;
    bool sendCommand(const std::string& command, bool abortable, replyCallback callback, void* context) override;
    // The core: printf-style command text ("%" in arguments is sent unchanged).
    bool sendAndWait(std::string& reply, requestResult& result, bool abortable, replyCallback callback,
                     void* context, const char* format, ...) __attribute__((format(printf, 7, 8)));
    // Queues one line (with its line end); the sequence number, -1 when it could not be queued.
    int32_t queueRequest(const std::string& text, replyCallback callback, void* context);
    int32_t queueText(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // ---- commands -------------------------------------------------------------------------------------
    std::string get(const std::string& element, const std::string& parameter, replyCallback callback = nullptr,
                    void* context = nullptr) override;
    bool set(const std::string& element, const std::string& parameter, const std::string& value,
             replyCallback callback = nullptr, void* context = nullptr) override;
    std::string query(const std::string& element, const std::vector<std::string>& words, bool abortable,
                      replyCallback callback = nullptr, void* context = nullptr) override;
    std::string query(const std::string& element, const std::string& text, bool abortable);
    std::string getStatistic(const std::string& element, const std::string& statistic,
                             replyCallback callback = nullptr, void* context = nullptr) override;
    bool readStatistic(const std::string& element, const std::string& statistic, std::string& value) override;
    bool getRuntimeParameters(const std::string& element, std::vector<runtimeParameter>& list,
                              replyCallback callback = nullptr, void* context = nullptr) override;
    bool getStatisticsNames(const std::string& element, std::vector<runtimeParameter>& list,
                            replyCallback callback = nullptr, void* context = nullptr) override;
    std::string execute(const std::string& text, bool abortable);
    bool getMultipleAccess();
    bool setMultipleAccess(bool on);
    // "list if 0|1": the reply text, whatever the outcome.
    std::string listInterfaces(std::string& reply, bool abortable);
    // Every tag of the agent's layers, each followed by the agent name, "_" and the tag.
    std::vector<std::string> getProtocolList();
    // Looked up in the agent's list of layer tags ("get prot"); false when it cannot be had.
    bool hasLayer(const std::string& tag) override;
    // Rebuilds the root's children from the agent's interface list.
    bool refreshInterfaces();
    // Asks the agent for its interface list as it is now and adds the interfaces the root does
    // not hold yet (made since the last refresh), leaving every existing one and the stacks on
    // it alone; the interfaces' choices then offer the new ones. True when any was added.
    bool addNewInterfaces();

    // ---- files (a second connection per transfer) -----------------------------------------------
    // Uploads a file: a relative name of the project folder or of its "resources" folder, or
    // (deploy) the packed bundle. The agent is told the file's size and SHA-256 and answers
    // "stop" when it holds the same file already. True when the agent has the file.
    bool xfer(const std::string& path, bool deploy) override;
    bool download(const std::string& agentFile, std::string& target, bool ignoreAbort, bool overwrite) override;
    // Packs the project's configuration of this agent's name and uploads it for deployment.
    bool deployProject(vyxProject& project);
    // Marks this connection as the one of a deployed project ("set deployed").
    bool setDeployed(replyCallback callback, void* context);
    // The folder that the files of the configurations resolve in (the current folder when empty).
    void setProjectFolder(const std::string& folder);
    std::string getProjectFolder();

    // ---- configurations ------------------------------------------------------------------------
    // Reads a configuration file into the element tree (re-mapping interfaces with the flag).
    // Values an element refused (the load goes on) are added to refused when it is given.
    bool loadConfigurationFile(const std::string& fileName, bool remap, std::string* error = nullptr,
                               std::vector<std::string>* refused = nullptr);
    // The names of the elements the last loadConfigurationFile read, in block order.
    const std::vector<std::string>& getLoadedNames() const { return loadedNames; }
    // Makes every stack below the root that has elements on its interface, then runs the ten
    // apply phases over them; false (with the reason in error) at the first stack not made.
    bool applyConfiguration(std::string& error);
    // Writes the definitions and the configuration dumps of all elements into a command file,
    // which is replaced only once it is whole (mode 0600: listings may hold masked values).
    bool saveConfiguration(const std::string& fileName);
    // Rebuilds a configuration from a file of agent command lines ("define", "new", "set",
    // "activate"): restarts the link, then reads the file (readCommandFile). False when the
    // restart or the opening fails.
    bool loadCommandFile(const std::string& fileName);
    // The reading alone: makes the elements the lines name, keeps the definitions and forwards
    // each accepted line once to the agent; true once the file was read to its end.
    bool readCommandFile(const std::string& fileName);

    // ---- elements --------------------------------------------------------------------------------------
    bool addElement(networkElement* element) override;
    bool removeElement(networkElement* element) override;
    bool addAlias(networkElement* element) override;
    bool removeAlias(networkElement* element) override;
    networkElement* findElement(const std::string& name) override;
    elementMap& getElementMap() override { return elements; }
    localLock& getElementLock() override { return elementLock; }
    networkElement* getRootElement() override;
    void keepDetached(networkElement* element) override;
    void releaseDetached(networkElement* element) override;
    int countElementsOfType(const std::string& typeKey);
    std::string dumpStats();
    bool addDefinition(std::unique_ptr<elementDefinition> definition);
    elementDefinition* findDefinition(const std::string& name);
    std::map<std::string, std::unique_ptr<elementDefinition>>& definitions() { return definitionMap; }

    // ---- the connection thread's work, open to tests and fuzzing -----------------------------------------
    // What the connection thread does with received bytes: append, cut frames, pair replies with
    // the pending request and route event lines to the event thread.
    void receiveData(const char* bytes, size_t count);
    // Makes the front queued request the pending one when none is pending; false when there is
    // nothing to send. The link's send step uses it; a test can stand in for the socket.
    bool takeNextRequest(requestEntry& entry, int32_t only = -1);
    // One pass of the event thread: routes the received event lines to their elements, then hands
    // each element at most one of its unread events. True when events are left.
    bool eventPass();

    // The connection thread's and the event thread's procedures.
    void mainThread();
    void eventQueueThread();

private:
    struct hostPort {
        std::string host;
        uint16_t port = defaultPort;
    };
    static hostPort splitAddress(const std::string& address);
    // A new connection to the agent for one transfer (5 s to connect); -1 when there is none.
    int openTransfer(const char* where, bool stopOnAbort);
    // Shows the credentials on a transfer connection; true when there are none to show or the
    // agent accepted them.
    bool validateTransfer(int fd, const char* where, bool stopOnAbort);
    // The "validate" line with its line end; empty when no credentials are set.
    std::string validationLine();
    bool receiveAnswer(int fd, std::string& buffer, const std::function<bool(const std::string&)>& done,
                       bool stopOnAbort, const char* where);

    bool sendLine(std::string& reply, requestResult& result, const std::string& text, bool abortable,
                  replyCallback callback, void* context, const std::string& logText, bool secretReply,
                  const std::vector<std::string>& secretNames);
    int32_t queueEntry(requestEntry entry, uint64_t* generation, bool wakeThread = true);
    std::string request(const std::vector<std::string>& words, bool& positive, bool abortable,
                        replyCallback callback, void* context, bool secretReply = false,
                        const std::vector<std::string>& secretNames = {}, const std::string& maskedValue = {});
    // The element registered under the name's part before "/".
    networkElement* elementOfTarget(const std::string& target);
    std::string maskReply(const std::string& text, bool secretReply, const std::vector<std::string>& names) const;

    void wake();
    // Wakes a waiting caller that reads the socket itself (a reply was filed, or a reset).
    void wakeReceivingCaller();
    // Reads what the socket holds and cuts it into frames; false when the connection ended
    // (state 2 is then set). Called with the link lock held.
    bool receiveAvailable();
    void waitForWork();
    void cycle();
    struct resolvedPeer {
        bool ok = false;
        int family = 0;
        sockaddr_storage address{};
        socklen_t length = 0;
        std::string text;   // the link address it was resolved from
    };
    // Looks the host up (IPv4 first; a dotted quad stands for itself). Runs without the link lock.
    static resolvedPeer resolve(const std::string& address);
    void startConnect(const resolvedPeer& peer);
    void checkConnected();
    void serveConnection();
    void failConnection(const char* why);
    void closeSocket();
    // Sends the next queued request when none is pending (with `only`, only when that request is
    // the next); true when a line went out. A failed send resets the connection. Called with the
    // link lock held.
    bool sendPending(int32_t only = -1);
    void cutFrames();
    void pairReply(const std::string& status, std::string body);
    void routeEvent(const std::string& body);
    int64_t nowMs() const;

    std::atomic<int32_t> state{clientIdle};
    localLock linkLock;
    std::mutex callMutex;

    std::mutex queueMutex;                // guards everything down to `abandoned`
    std::condition_variable replyArrived;
    std::deque<requestEntry> requestQueue;
    std::list<requestEntry> replyList;
    int32_t nextSequence = 0;
    int32_t pendingSequence = -1;
    requestEntry pending;
    uint64_t resetGeneration = 0;
    int64_t lastQueuedMs = 0;
    std::set<int32_t> abandoned;          // requests whose caller gave up: their replies are dropped

    std::string receiveBuffer;
    size_t frameScanFrom = 0;   // where the search for the next status line goes on
    size_t frameStart = 0;      // the first byte of receiveBuffer no frame has taken yet
    std::atomic<int> sock{-1};
    int wakeFd = -1;
    int replyFd = -1;
    // A waiting caller whose request went out reads the socket itself meanwhile (one thread
    // hand-over less per request); the connection thread then leaves the socket alone.
    std::atomic<bool> callerReceiving{false};
    std::mutex addressMutex;              // guards the address and the credentials
    std::string address;
    std::string accessUser, accessPassword;
    std::string agentName;
    std::atomic<bool> stopFlag{false};
    int64_t connectStartedMs = 0;
    int64_t connectedAtMs = 0;
    std::atomic<int64_t> nextAttemptMs{0};
    bool connectError = false;

    rootElement* root = nullptr;
    std::mutex detachedMutex;
    // Registered elements that hang in no tree (interfaces the agent no longer lists, top
    // elements read from a configuration): the link owns them until a tree takes them.
    std::vector<std::unique_ptr<networkElement>> detachedElements;
    std::mutex projectMutex;
    std::string projectFolder;
    elementMap elements;
    localLock elementLock;
    localLock listLock;   // guards the descriptor lists while they are filled
    localThread eventThread;
    coordinator* owner;
    std::atomic<uint32_t> bytesReceived{0}, bytesSent{0};
    std::atomic<bool> oversizedReply{false};
    std::atomic<bool> refusedCredentials{false};
    std::atomic<bool> heldElsewhere{false};
    std::atomic<uint64_t> connectionLosses{0};
    std::atomic<uint32_t> bytesAtConnect{0};   // bytesReceived when the connection came up
    std::atomic<int64_t> timedOutAfter{0};
    std::atomic<int64_t> requestTimeout{5};
    bool virtualHardware = false;
    bool interfaceRefresh = true;
    std::vector<std::string> loadedNames;
    std::map<std::string, std::unique_ptr<elementDefinition>> definitionMap;
    std::atomic<int> connectTimeoutMs{5000};
    std::atomic<int> keepAliveMs{8000};

    // Event lines cut by the connection thread, routed by the event thread.
    struct unroutedEvent {
        std::string tag, id, text;
    };
    std::mutex routeMutex;
    std::condition_variable routeArrived;
    std::deque<unroutedEvent> unrouted;
    bool unroutedOverflow = false;
    std::atomic<uint64_t> agentDroppedEvents{0};
    // Counted under routeMutex; how many of them the event thread has reported (its own).
    std::atomic<uint64_t> linkDroppedEvents{0};
    uint64_t linkDroppedReported = 0;

    std::atomic<bool> launched{false};
};

} // namespace vq
