#pragma once
// The base of every layer that the agent builds. A layer knows the layer below it and
// holds the layers above it in a map keyed by demultiplexing key, so the layers of an
// agent form a graph that packets climb (in/up) and descend (down). Every layer is
// numbered and entered in a process-wide registry under its number and its tag.
#include "core/baseObject.h"
#include "core/biasedLock.h"
#include "core/loggingIf.h"
#include "core/msg.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vq {

class server;   // the agent; opaque to the layers

// Byte-wise order of demultiplexing keys (that of std::string), compared in line: keys are
// short, and every packet looks its key up on every layer it climbs.
struct keyOrder {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
        const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
        for (size_t i = 0; i < n; ++i)
            if (x[i] != y[i]) return x[i] < y[i];
        return a.size() < b.size();
    }
};

class protocol : public loggingIf, public baseObject {
public:
    // The upper layers by demultiplexing key, in byte-wise key order.
    using upperMap = std::map<std::string, protocol*, keyOrder>;

    // Receives every event line of a layer together with the user data given with it.
    using eventCallbackFn = std::function<void(const std::string& line, void* userData)>;

    // What a layer needs of the agent that created it. The agent installs these once;
    // without them event-filter actions run nowhere and the server texts are empty.
    struct agentHooks {
        // Hands one command line (ending in a line end) to the agent, which runs it on its own
        // command thread, in the order handed over, as it runs the lines of its start-up
        // file; the replies are the agent's to log. The raising thread never waits for it.
        std::function<void(server* agent, const std::string& command)> runCommand;
        std::function<std::string(server* agent)> productName;
        std::function<std::string(server* agent)> productVersion;
        // The event callback that the agent gives its layers, and whether it passes a line on to
        // anybody now (a controller's session): while it does not, a layer with no event filter
        // and no log at level 7 skips writing the line of a non-waiting event.
        void (*eventCallback)(const std::string& line, void* userData) = nullptr;
        bool (*eventsHeard)(void* userData) = nullptr;
    };
    static void setAgentHooks(agentHooks hooks);

    // Longest captured value that an event filter substitutes into its action.
    static constexpr size_t maxFilterValue = 256;
    // Longest event text; longer texts are cut.
    static constexpr size_t maxEventText = 65535;

    protocol(const std::string& typeKey, bool uncountedLayer = false);
    protocol(const protocol&) = delete;
    protocol& operator=(const protocol&) = delete;

    // ---- virtual operations -------------------------------------------------------
    std::string getLogName() override;
    virtual void reset();
    virtual void reportAllStats();
    virtual bool isPacketStat(const std::string& statName);
    ~protocol() override;
    virtual void setName(const std::string& name);
    virtual bool query(const std::vector<std::string>& words, std::string& result);
    virtual std::string get();
    virtual bool set(const std::string& key, const std::string& value);
    // The value of one parameter as the layer's listing shows it (double quotes removed); false
    // when the listing holds no such parameter. The base reads the listing; layer types answer
    // the parameters that other layers read on their packet paths directly.
    virtual bool parameterValue(const std::string& key, std::string& value);
    virtual std::string describe();
    virtual bool getStats(std::string& result, const std::string& statName);
    virtual bool addressToString(std::span<const uint8_t> address, std::string& text);
    virtual bool stringToAddress(const std::string& text, std::span<uint8_t> address);
    // Packet-flow contract: see in/up/down.
    virtual int sendUp(msg& packet);
    virtual int getIndex(std::string& key, msg& packet);
    virtual int sendDown(std::unique_ptr<msg> packet);
    virtual bool onUnknownIndex(std::string& key, msg& packet);
    virtual std::string getDefinition();
    virtual bool init();
    virtual bool postInit(protocol* self);
    virtual bool close();
    virtual bool terminate();
    virtual int getHeaderSize();
    virtual protocol* clone();
    virtual void onClearPeer();
    virtual void onNotification(const std::string& name, protocol* source, void* data);
    // The layer this one is bound to; only bind layers are bound (none otherwise).
    virtual protocol* getBindee() const;
    // Lives as long as the layer (it goes when the layer's destruction reaches this base): a
    // weak reference to it tells, without any lock, whether the layer still exists.
    std::weak_ptr<const void> getLifeToken() const { return life; }

    // ---- registry and per-type live counts ----------------------------------------
    // A layer that cannot send the packet passing down on this thread tells why ("interface
    // eth9 cannot send: ..."); the first reason counts. The commands that send (Send,
    // Inject_Raw_Data) answer it as their error.
    static void noteSendFailure(const std::string& reason);
    static std::string takeSendFailure();
    // True while a reason is noted on this thread and not yet taken.
    static bool sendFailureNoted();

    static protocol* findByTag(const std::string& key);
    static protocol* findByInstance(int number);
    // Runs `action` on the layer while the registry still holds it under its instance number;
    // a layer being destroyed waits in its destructor until the action is done. False when the
    // number no longer names that layer. The action runs under the registry's lock: it takes no
    // lock that a thread may hold while it reaches the registry.
    static bool withLiveInstance(int number, const protocol* layer, const std::function<void(protocol&)>& action);
    // A layer found by its instance number, kept from being destroyed while the hold lives:
    // retire() waits until every hold on the layer is released. Empty when the number no longer
    // names that layer (or names another one than `expected`). Holds may nest on one thread; a
    // thread never retires a layer it holds.
    class instanceHold {
    public:
        instanceHold() = default;
        instanceHold(instanceHold&& other) noexcept : layer(std::exchange(other.layer, nullptr)) {}
        instanceHold& operator=(instanceHold&& other) noexcept;
        instanceHold(const instanceHold&) = delete;
        instanceHold& operator=(const instanceHold&) = delete;
        ~instanceHold() { release(); }
        explicit operator bool() const { return layer != nullptr; }
        protocol* get() const { return layer; }
        void release();

    private:
        friend class protocol;
        protocol* layer = nullptr;
    };
    static instanceHold holdInstance(int number, const protocol* expected = nullptr);
    // The layer leaves the registry (look-ups no longer find it, no new hold is given) and the
    // call returns once nobody holds it. Whoever destroys a layer that others reach by its
    // number calls it first, or the layer's own destructor does before it frees anything; the
    // base destructor does it as well.
    void retire();

    static int getInstanceCounter();
    // Moves the counter up to `next` when it is below (never down, so no number is handed out
    // twice): a replayed session gives its layers the numbers they had when it was saved.
    static void advanceInstanceCounter(int next);
    static std::vector<protocol*> getAllOfType(const std::string& typeKey);
    static int countInstances(const std::string& typeKey);
    static void clearInstanceCounts();
    void setTag(const std::string& newTag);

    // ---- linking ------------------------------------------------------------------
    // Links `upper` under the key (a taken key gets "*" appended until it is free). The upper
    // layer's lower link, name and log settings are set before it enters the list, so no packet
    // reaches it half linked.
    bool addProtocol(const std::string& key, protocol* upper);
    // The two steps of addProtocol, for a layer that is linked only once it is whole. attach:
    // the first free key (returned) becomes the upper layer's name, and its lower link and log
    // settings are set (or its second lower link), but no packet reaches it yet. enter: puts it
    // into the list under that key (a key taken meanwhile gets "*" appended).
    std::string attachProtocol(const std::string& key, protocol* upper);
    bool enterProtocol(const std::string& key, protocol* upper);
    // Unlinks the layer under the key. With awaitArrivals (the default) it returns once no packet
    // taken from a lower layer's list is still arriving at that layer on another thread, so the
    // caller may delete it. A layer that is relinked at once under another key stays alive and
    // passes false: its caller may hold a lock that a packet arriving at the layer needs.
    bool removeProtocol(const std::string& key, bool awaitArrivals = true);
    // Returns once no packet taken from a lower layer's list is arriving at this layer on another
    // thread (packets this thread is passing into it do not count).
    void awaitArrivals();
    void setLower(protocol* layer) { lower = layer; }
    void setSecondLower(protocol* layer) { secondLower = layer; }
    // Sets the name alone, without what a layer's own setName does with it.
    void setInstanceName(const std::string& name);

    // ---- walks over the graph ----------------------------------------------------
    protocol* findUpperByName(const std::string& name);
    protocol* findUpperByTag(const std::string& wantedTag);
    protocol* findLower(const std::string& typeKey);
    protocol* findLowerByName(const std::string& name);
    protocol* getBottom();
    void collectUpper(const std::string& typeKey, std::vector<protocol*>& list, bool takeLock);
    void collectLower(const std::string& typeKey, std::vector<protocol*>& list);
    int totalHeaderSize();
    // A copy of the upper layers with their keys, in key order, taken under upperLock.
    std::vector<std::pair<std::string, protocol*>> getUppers();

    // ---- identifiers and texts -----------------------------------------------------
    std::string getId();
    std::string idOf(protocol* layer);
    std::string idOf() { return idOf(lower); }
    std::string newCommandPrefix();
    std::string getNameTail();
    std::string debugLine();
    std::string getServerName(bool blanksToUnderscores = false);
    std::string getServerVersion();

    // ---- sessions ------------------------------------------------------------------
    void addSession(const std::string& sessionName);
    bool hasSession(const std::string& sessionName);
    void clearSessions();

    // ---- parameters, commands and the registry reset ---------------------------------
    // Not recursive: sets this layer's blocked flag. Recursive: under the layer's lock, sets
    // the flag of each layer directly above it and leaves its own unchanged.
    void setBlocked(bool flag, bool recursive);
    // Empties the registry. Instance numbers are still never handed out twice.
    static void clearRegistry();

    // ---- accessors -----------------------------------------------------------------
    // lwIP's thread renames an ip layer when a lease or a link-local address arrives, while
    // packet threads and the listener read the name: a rename publishes the new name whole, and
    // a name once published is never changed nor freed while the layer lives. getName copies the
    // name as it stands; nameNow gives it without a copy or a lock, for the packet paths (the
    // text it refers to stays as it was even when the layer is renamed meanwhile).
    std::string getName() const { return nameNow(); }
    const std::string& nameNow() const { return *publishedName.load(std::memory_order_acquire); }
    const std::string& getTag() const { return tag; }
    protocol* getLower() const { return lower; }
    protocol* getSecondLower() const { return secondLower; }
    int getInstanceId() const { return instanceNumber; }
    // The kept copy of the last packet of a direction: its bytes from its read offset on.
    struct lastPacketCopy {
        std::vector<uint8_t> bytes;
        int getLength(int = -1) const { return int(bytes.size()); }
        const uint8_t* getData(int = -1) const { return bytes.data(); }
    };
    lastPacketCopy getLastUpPacket();
    lastPacketCopy getLastDownPacket();
    bool setEventCallback(eventCallbackFn callback, void* userData);
    void setAllowBlockingEvent(bool flag) { allowBlockingEvent = flag; }
    void setPassthrough(bool flag) { passthrough = flag; }
    bool isBlocked() const { return blocked; }
    std::string getPeerId();
    bool isPeerAvailable() const { return peerAvailable; }
    std::map<std::string, std::vector<protocol*>> getSubscribers();
    void setAgentServer(server* agent) { agentServer = agent; }
    server* getAgentServer() const { return agentServer; }
    const std::string& getDnsInstance() const { return dnsInstance; }
    const std::vector<std::string>& getTxtDns() const { return txtDns; }

    // ---- events and notifications ----------------------------------------------
    bool event(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool peerEvent(const std::string& peer, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    bool eventWait(bool wait, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool peerEventWait(const std::string& peer, bool wait, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    bool eventAll(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool peerEventAll(const std::string& peer, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    bool emitEvent(const std::string& peer, const std::string& text, bool wait);
    // The characters an event text of this layer may take for its whole line ("event", the id,
    // "/" and the peer where one is written, a blank and the text) to stay within maxEventText,
    // the longest line the agent carries whole. Without a peer the layer's own peer id counts.
    size_t eventTextRoom(const std::string* peer = nullptr);
    bool emitAll(const std::string& peer, const std::string& text);
    // Acknowledges a waiting event: stores 0 in the hand-shake value, which wakes the waiter.
    void unblockEvent();
    bool subscribe(const std::string& notificationName, protocol* publisher);
    // Takes this layer off the publisher's list for the name (a layer that goes before its
    // publisher); false when it was not on it.
    bool unsubscribe(const std::string& notificationName, protocol* publisher);
    bool notify(const std::string& notificationName, void* data);

    // ---- peers, access ids and extra instances ---------------------------------
    void setPeerId(const std::string& peer);
    void setPeerAvailable(bool flag);
    protocol* findInstanceByPeer(const std::string& peer, bool fallBack);
    protocol* assignPeer(const std::string& peer);
    bool clearPeer(const std::string& peer);
    int availablePeers();
    void setAccessId(const std::string& id) { accessId = id; }
    protocol* checkAccessId(bool& failed, bool fallBack, const std::string& id);
    protocol* newInstance();
    // When "Max_Instances" is not 0: the packet's access id becomes the layer's peer id (true).
    bool stampAccessId(msg& packet);
    void linkInstances();
    const std::vector<protocol*>& getInstances() const { return instances; }

    // ---- packet flow ---------------------------------------------------------------
    bool in(std::unique_ptr<msg> packet, bool process = true);
    int up(msg& packet);
    // For a layer that keeps the packet its sendUp is processing and answers 2: the packet
    // itself when it came through protocol::in on this thread (the flow then no longer owns
    // it), else a copy. Either way the result stands in for a copy of the packet.
    std::unique_ptr<msg> keepPacket(msg& packet);
    int down(protocol* sender, std::unique_ptr<msg> packet);
    void trimWorkingSet();
    void reportStatsIfDue();
    // Books a packet received from below / sent down: counts, gaps, rate, trace and the
    // kept copy of the last packet. The packet stays the caller's.
    void countUp(msg& packet);
    void countDown(msg& packet);
    // Set by a layer that sends its own packets out by other means than its lower layer (lwIP,
    // an OS socket, a modem): protocol::down then leaves this layer's own packets uncounted, and
    // the layer books each one with countDown once it has actually gone out.
    void setCountsOwnSends(bool flag) { countsOwnSends = flag; }
    bool writeTrace(msg& packet, bool received);
    bool reportStats(const std::string& statName, const std::string& peer);

    // ---- statistics clock and trace file ---------------------------------------------
    // The millisecond clock that packet counting, bit rates and trace stamps read. Tests
    // replace it to script packet timing; null restores the system tick.
    using tickSourceFn = uint32_t (*)();
    static void setTickSource(tickSourceFn source);
    static uint32_t statsTick();
    // Marks one packet's passage through the graph on the calling thread for the length of a
    // scope (protocol::in and protocol::down open one): within it the bookings share readings
    // of the millisecond clock instead of reading it for every layer.
    class packetPassage {
    public:
        packetPassage();
        ~packetPassage();
        packetPassage(const packetPassage&) = delete;
        packetPassage& operator=(const packetPassage&) = delete;
        // The passage waited (or may have): the next booking reads the clock afresh.
        static void clockMoved();
    };
    // The path of the trace file being written (empty when none), read under the trace lock.
    std::string getTraceTempFileName();

protected:
    // Sends a packet of a sending command down from this layer; false, with the reason in
    // `result`, when a layer below told that it could not send it.
    bool sendCommandPacket(std::unique_ptr<msg> packet, std::string& result);
    // Rate step with a length of `length` bytes at tick `now`; caller holds statsMutex.
    void updateRate(uint32_t& rate, uint32_t& rateTime, uint32_t length, uint32_t now);
    // The hex dump of the last packet of one direction (the lower layer's when ours is empty).
    std::string lastPacketText(bool upstream);
    bool closeTrace();
    // Guards traceFile and traceTempFileName: one layer's packets may be counted on several
    // threads at once, and the command thread closes the file.
    std::mutex traceMutex;

public:

protected:
    void countPacket(msg& packet, bool upstream);
    // Gives each layer above, but `except`, the packet (copies to all but the last), taken from
    // the list under upperLock and passed after releasing it. For a layer whose frames go to
    // every layer above it (a shared medium); in() serves every other layer.
    void passToAllUppers(std::unique_ptr<msg> packet, const protocol* except);
    // Gives a packet that several layers above claim for themselves (getIndex writes "pass") to
    // each of them, copies with its event text to all but the last, so that none of them takes
    // it from the others: a layer whose packets several tools above want whole (recording while
    // detecting, a telephone event's key included). False, with the packet left to the caller,
    // when one layer or none claims it.
    bool passToEveryClaimant(std::unique_ptr<msg>& packet);
    // Runs `action` on each layer directly above, on a copy of the list taken under upperLock:
    // no lock of this layer is held while the layers above run it.
    void forEachUpper(const std::function<void(protocol&)>& action);
    // The two five-second tasks of the packet paths, on one reading of the clock.
    void housekeeping();
    void trimIfDue(int64_t now);
    void reportIfDue(int64_t now);
    bool vEmit(const std::string* peer, bool silenceable, bool wait, bool all,
               const char* format, va_list args);
    // Whether an event line raised now would reach anyone: a filter, the level-7 log, or the
    // callback (the agent's passes a line on only while some session takes events). A layer that
    // builds a costly text for an event asks first.
    bool eventLinesHeard() const;
    void runEventFilters(const std::string& text);
    void inheritLogging(protocol& from);
    void resetStatistics();
    bool isFree();
    static void incrementInstanceCount(const std::string& typeKey);
    static void releaseInstanceName(const std::string& typeKey);

    upperMap uppers;
    // Unlinks every layer above at once (a medium that stops): they are returned, and no packet
    // walk of this layer that began before the call is still under way when it returns.
    std::vector<protocol*> detachUppers();
    // How many keys of `uppers` end in "*" (never too few): without any, no packet looks for
    // a second layer under its key.
    int starredKeys = 0;
    // Flags read by packet and event paths on any thread.
    std::atomic<bool> noEvents{false};
    bool uncounted;
    bool threeWay = false;
    bool threeWaySupported = false;
    std::atomic<bool> allowBlockingEvent{false};
    std::string peerId;
    std::atomic<bool> peerAvailable{true};
    uint32_t statsStart = 0;
    uint32_t lastUpRateTime = 0, lastDownRateTime = 0;
    std::string accessId;
    std::atomic<bool> passthrough{false};
    int maxInstances = 1;
    bool multiInstance = false;
    std::vector<protocol*> instances;
    // The last packet of each direction as the statistics show it: its bytes from its read
    // offset to its end. The storage is kept and refilled, so booking a packet allocates nothing.
    std::vector<uint8_t> lastUpPacket;
    std::vector<uint8_t> lastDownPacket;
    int instanceNumber = 0;
    protocol* lower = nullptr;
    protocol* secondLower = nullptr;
    // Every name the layer has had, each once (under nameMutex; the layers' names change rarely
    // and among few texts), and the one it has now.
    std::vector<std::unique_ptr<const std::string>> names;
    std::atomic<const std::string*> publishedName;
    mutable std::mutex nameMutex;   // leaf lock
    std::string tag;
    eventCallbackFn eventCallback;
    void* eventUserData = nullptr;
    // Set with the callback when it is the agent's (agentHooks::eventsHeard); null otherwise.
    std::atomic<bool (*)(void* userData)> eventAudience{nullptr};
    std::map<int, std::pair<std::string, std::string>> eventFilters;   // under upperLock
    std::atomic<bool> filtering{false};   // eventFilters holds any; changed with them
    std::map<std::string, std::vector<protocol*>> subscribers;
    server* agentServer = nullptr;
    std::atomic<bool> blocked{false};
    bool countsOwnSends = false;   // set once at construction (setCountsOwnSends)
    uint32_t upCount = 0, downCount = 0, lastUpTick = 0, lastDownTick = 0;
    uint32_t meanUpDelay = 0, meanDownDelay = 0, jitterUp = 0, jitterDown = 0;
    uint32_t minUpDelay = 0, minDownDelay = 0, maxUpDelay = 0, maxDownDelay = 0;
    uint32_t rateUp = 0, rateDown = 0;
    std::atomic<int64_t> nextReportTime{0};
    std::atomic<bool> watch{false};
    std::atomic<int64_t> nextTrimTime{0};
    // Lock order of the layer graph:
    //   1. a layer's upperLock before the upperLock of a layer above it (walks upwards, such as
    //      collectUpper and findUpperByTag, take them from the bottom up);
    //   2. any upperLock before the leaf locks (nameMutex, statsMutex, textMutex, traceMutex, the
    //      log's), which are taken alone.
    // No upperLock is held while a packet is passed to another layer, while anything is sent, or
    // while another layer's commands, hooks, lwIP or a session run: in() takes its receivers
    // from the list (its published view, without the lock; a change of the list waits for such
    // walks as it would for the lock), marks them arriving and passes the packet after the walk
    // (lwIP's thread takes its core lock and then passes packets up; a layer that answers from
    // its receive path or a timer takes that core lock to send). During the walk, in() asks the
    // layers above only getIndex and onUnknownIndex, which take nothing but leaf locks and the
    // asked layer's own upperLock (rule 1).
    localLock upperLock;
    localLock eventLock;
    std::vector<std::string> txtDns;
    std::string dnsInstance;
    std::string destinationPeer = "None";   // replaced under upperLock
    std::vector<std::string> sessions;
    std::string currentSession;
    std::string traceFileName;
    std::string traceTempFileName;
    FILE* traceFile = nullptr;
    std::atomic<bool> tracing{false};   // read on the packet threads
    std::atomic<bool> asciiTrace{true};

    // Leaf locks (nothing else is taken while one is held): statsMutex guards the counters,
    // gap and rate figures and the last-packet copies; textMutex the peer id, which log and
    // event lines read on any thread.
    // statsMutex is taken without an atomic operation by the thread that books most of the
    // layer's packets (biasedLock).
    biasedLock statsMutex;
    std::mutex textMutex;   // also guards `subscribers`

private:
    // The receivers of one in() (or walk) on one thread, marked arriving while it runs.
    class receiverFrame;
    // How a layer's list takes a packet (takeReceivers): nobody; the layers under its key, one
    // after the other; every layer above (a copy each).
    enum { noTaker, oneByOne, fanOut };
    // in()'s walk of this layer's list: marks in `receivers` the layers above that take the
    // packet; listEmpty tells whether the list held none at all.
    int takeReceivers(msg& packet, receiverFrame& receivers, bool& listEmpty);
    // A copy of `uppers` that in() walks without taking upperLock: replaced (never changed) under
    // upperLock by every change of the list; an old one is freed once no walk that may have
    // taken it is still under way (see publishUppers).
    struct upperView;
    std::atomic<const upperView*> view{nullptr};
    // Views replaced while this thread walked them itself; freed with the layer.
    std::vector<const upperView*> retiredViews;   // under upperLock
    // Under upperLock: a new view of `uppers`; returns the one it replaces.
    const upperView* publishUppers();
    // After releasing upperLock: frees a replaced view once no walk of this layer's list that
    // may have taken it is still under way on another thread.
    void retireView(const upperView* old);
    // Packets taken from a lower layer's list (under its upperLock) that are still on their way
    // into this layer, beyond those that the delivering threads show in their own slots;
    // removeProtocol and awaitArrivals wait for both before the layer may go.
    std::atomic<int> arriving{0};
    std::shared_ptr<const void> life = std::make_shared<const char>(0);
    // The holds on this layer (instanceHold) and the retire waiting for them to end.
    std::mutex holdMutex;
    std::condition_variable holdsGone;
    int holds = 0;
};

} // namespace vq
