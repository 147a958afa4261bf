#pragma once
// The controller-side model of one layer of a configuration: one box of the configuration
// editor, one layer on the agent. An element knows its type key (the baseObject name, such as
// "udp"), its instance name, its parent and children, the link to its agent, its declared
// parameters and their values, its actions, the run-time descriptors last read from the agent
// and the events the agent raised for it.
#include "core/baseObject.h"
#include "core/localLock.h"
#include "elements/clientIf.h"
#include "elements/elementGuard.h"
#include "elements/eventList.h"
#include "elements/runtimeParameter.h"
#include "elements/watcherList.h"

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vq {

// The event texts of one id of an element, oldest first. Shared, so that a reader may go on
// using a queue after the element dropped it.
struct eventQueue {
    std::deque<std::string> texts;
    bool dropping = false;   // the last event filed found the queue full
};

class networkElement : public baseObject {
public:
    // One declared configuration parameter (no value: values live in the element).
    class initParam {
    public:
        enum kindCode : int32_t {
            text = 0,
            requiredAddress = 1,
            optionalAddress = 2,
            hardwareAddress = 3,
            boolean = 4,
            radioSetting = 5,
            integer = 6,
            count = 7,
            referenceList = 8,
            textList = 9,
            choice = 10,
            openFile = 11,
            saveFile = 12,
            longHardwareAddress = 13,
        };

        initParam(std::string name, int32_t kind, std::shared_ptr<initParam> enabling,
                  std::shared_ptr<initParam> disabling, bool state, bool live, bool masked);

        void addChoice(const std::string& choice) { choices.push_back(choice); }
        void clearChoices() { choices.clear(); }
        std::vector<std::string>& getChoices() { return choices; }
        void setReferenceType(std::string type) { referenceType = std::move(type); }
        void setFileFilter(std::string filter) { fileFilter = std::move(filter); }
        void setNextIfYes(std::shared_ptr<initParam> next) { nextIfYes = std::move(next); }
        void setNextIfNo(std::shared_ptr<initParam> next) { nextIfNo = std::move(next); }

        // Renamed only for a moment, by the menu builder.
        void setName(const std::string& text) { name = text; }

        std::string name;
        const int32_t kind;
        std::shared_ptr<initParam> enabling;
        std::shared_ptr<initParam> disabling;
        bool state;
        bool live;
        bool masked;
        std::vector<std::string> choices;   // a "noShow" entry keeps its index but is not shown
        std::string referenceType;
        std::string fileFilter;
        std::shared_ptr<initParam> nextIfYes;
        std::shared_ptr<initParam> nextIfNo;
    };

    // One action: its name and the operation that runs it on an element.
    struct queryParam {
        std::string name;
        std::function<bool(networkElement*)> handler;
    };

    using paramRef = std::shared_ptr<initParam>;
    using actionRef = std::shared_ptr<queryParam>;

    // The configuration editor's hooks (null when no editor box shows the element).
    using makeHook = bool (*)(void* context, networkElement* element);
    // Exactly one of the three rows is given.
    using viewHook = void (*)(watcherElement* watchRow, eventElement* eventRow, eventElement* commandRow,
                              const std::string& id, void* context, networkElement* element);
    using fatalHook = void (*)(const std::string& tag, const std::string& accessId, const std::string& reason,
                               void* context, networkElement* element);
    using messageHook = void (*)(const std::string& title, const std::string& text, void* context,
                                 networkElement* element);

    // An element's inbound queue keeps at most this many unread event lines.
    static constexpr size_t maxInboundEvents = 1000;

    networkElement(const std::string& typeKey, clientIf* client, bool offersDns);
    virtual ~networkElement();
    networkElement(const networkElement&) = delete;
    networkElement& operator=(const networkElement&) = delete;

    // ---- virtual operations, in their slot order ------------------------------------------------
    virtual bool isEmulated();
    virtual bool initialize();
    virtual void onCreated();
    virtual std::string getDisplayName();
    // Hands the class's default ports to the transport elements above it.
    virtual void onAttached(bool keepPeers);
    virtual void refreshActions();
    virtual bool getLinkedElements(std::vector<std::string>& names);
    virtual void pushSettings(int phase, replyCallback callback);
    // Uploads the Dependencies files; true when there are none or all arrived.
    virtual bool preMake(replyCallback callback);
    virtual void applyState(replyCallback value);
    virtual bool makeAdditional(std::string& error, replyCallback callback);
    virtual bool getChoices(const std::string& name, std::vector<std::string>& choices);
    virtual bool setParameter(const std::string& name, const std::string& value);
    // Why the value cannot be the parameter's, empty when the element's check lets it pass: the
    // check that the editor's run-time values, the configuration reader and set share (a number
    // parameter takes a whole number; a port parameter one from 0 to 65535).
    virtual std::string valueRefusal(const std::string& name, const std::string& value);
    virtual bool getParameter(const std::string& name, std::string& value);
    virtual bool isChoiceByText(const std::string& name);
    virtual void onRuntimeParameters(std::vector<runtimeParameter>& parameters);
    virtual void onChildAdded(networkElement* child);
    virtual bool isActionAvailable(const queryParam& action);
    virtual bool isParameterEnabled(const initParam& parameter);
    // "new/" quoted name, quoted parent name (or none), quoted type key.
    virtual std::string buildNewCommand();
    virtual bool validate(std::string& error);
    virtual std::string getConfiguration(replyCallback callback);
    virtual bool make(std::string& error, bool abortable, replyCallback callback);
    // The first line of an agent's refusal, its control characters replaced: the reason an
    // apply names.
    static std::string refusalLine(const std::string& reply);
    virtual bool stop(replyCallback callback);
    virtual bool onEvent(const std::string& text);
    // Files one event handed over by the link ("id/event text" or a text without id).
    virtual bool event(const std::string& text);
    virtual bool canAttach(networkElement* candidate, bool exclusive);
    virtual bool saveParameters(std::string& text);
    // Sets every "name=value" line of a saved block. A value the element refuses keeps the
    // previous one; each is logged and, when refused is given, added to it as
    // "<element>: <name>=<value> refused" (a masked value not shown). False when any was refused.
    virtual bool loadParameters(const std::string& text, std::vector<std::string>* refused = nullptr);
    // The codec object of that name (media elements); it answers the parameter operations of an
    // element. Null for elements without codecs.
    virtual networkElement* getCodecObject(const std::string&) { return nullptr; }

    // ---- apply and stop (the element and its subtree on the agent) ----------------------------------
    // Makes the elements this one links to, then this element, then its children: those that
    // have children of their own first. An element already made is not sent "new" again, but
    // its subtree is still walked.
    bool makeDown(std::string& error, bool abortable, replyCallback callback);
    // One of the apply phases 0..9 for the element and its subtree; in phase 9 the saved dynamic
    // configuration goes out first, as one block.
    void applyPhase(int phase, replyCallback callback);
    // Writes the configuration dumps of the element and its subtree; false without a file.
    bool writeConfiguration(FILE* file);
    // Stops the made elements of the subtree.
    bool stopTree(replyCallback callback);
    void applyStateToTree(replyCallback value);
    // The raw name of the element that Destination_Peer chooses, or an empty text.
    std::string getDestinationPeer();

    // ---- identity ----------------------------------------------------------------------------------
    const std::string& getTypeKey() const { return baseObject::name; }
    // The instance name as one quoted command word.
    std::string getName() const;
    const std::string& getRawName() const { return instanceName; }
    void setName(const std::string& text) { instanceName = text; }
    // The parent's quoted name; none (unquoted) for a top element.
    std::string getParentName() const;
    const std::string& getAlias() const { return alias; }
    clientIf* getClient() const { return link; }
    networkElement* getParent() const { return parent; }
    void setParent(networkElement* element) { parent = element; }
    bool offersDns() const { return dnsOffered; }
    bool isMade() const { return made; }
    // True while saveParameters collects the values.
    bool isSavingParameters() const { return saving; }
    // The number that classes with a counter of their own took in onCreated.
    int32_t getInstanceIndex() const { return instanceNumber; }
    void setMade(bool flag) { made = flag; }
    static void resetInstanceCounters();

    // ---- tree ----------------------------------------------------------------------------------------
    const std::vector<networkElement*>& getChildren() const { return children; }
    // Takes the child (and ownership of it) unless it is already a child.
    void addChild(networkElement* child, bool keepPeers);
    void addChildAndRegister(networkElement* child);
    // Gives the child (and ownership of it) back to the caller.
    void removeChild(networkElement* child);
    // Empties the list of children and hands them, with their ownership, to the caller.
    std::vector<networkElement*> releaseChildren();
    networkElement* getTopElement();
    networkElement* findAncestorByType(const std::string& typeKey);
    networkElement* findPhysicalInterface();
    // The OS_Transport flag of the nearest "phy" element at or above this one; false without one.
    bool isOsTransport();
    bool findDescendantsByName(const std::string& name, std::vector<networkElement*>& found);
    bool findDescendantsByType(const std::string& typeKey, std::vector<networkElement*>& found);
    bool findServiceDescendants(std::vector<networkElement*>& found);

    // ---- parameters --------------------------------------------------------------------------------
    std::vector<paramRef>& getParameterList() { return parameters; }
    // The yes/no questions asked when the editor creates the element: each entry is the first
    // of a chain whose next question follows the answer (empty for most types).
    const std::vector<paramRef>& getSetupQuestions() const { return setupQuestions; }
    bool removeParameter(const std::string& name);
    // The first declaration of that name; null when there is none.
    paramRef findParameter(const std::string& name) const;
    // True when the element declares the parameter masked (its value never reaches a log).
    bool isMaskedParameter(const std::string& name) const;
    int getLogLevel() const { return logLevel; }
    int64_t getRequestTimeout() const { return requestTimeout; }
    uint32_t getMaxEventQueueSize() const { return maxEventQueueSize; }
    // Events its queues let go unread because a queue held Max_Event_Queue_Size of them.
    uint64_t getDroppedEventCount() const { return droppedEvents.load(); }
    const std::string& getEventFilter() const { return eventFilter; }
    void setEventFilter(std::string text) { eventFilter = std::move(text); }
    uint8_t getPeerIndex() const { return peerIndex; }
    void setPeerIndex(uint8_t index) { peerIndex = index; }
    void setDefaultPorts(uint16_t udp, uint16_t tcp, uint16_t dtls, uint16_t tls);

    // ---- run-time values (through the link) ----------------------------------------------------------
    std::string getRuntimeParameter(const std::string& name, replyCallback callback);
    std::string getRuntimeAddress(replyCallback callback);
    std::string getSessionParameter(const std::string& name, const std::string& session, replyCallback callback);
    bool setRuntimeParameter(const std::string& name, const std::string& value, replyCallback callback);
    bool setSessionParameter(const std::string& name, const std::string& session, const std::string& value,
                             replyCallback callback);
    bool getRuntimeParameters(std::vector<runtimeParameter>& list, replyCallback callback);
    bool getStatisticsNames(std::vector<runtimeParameter>& list, replyCallback callback);
    bool loadRuntimeInfo();
    // Whether the agent holds the element's layer: made by an apply of this element, or left
    // there under its name by an earlier one (only then is the agent asked).
    bool layerOnAgent();
    std::vector<runtimeParameter>& getRuntimeParameterList() { return runtimeParameters; }
    std::vector<runtimeParameter>& getStatisticsList() { return statistics; }
    std::vector<runtimeParameter>& getSavedRuntimeParameters() { return savedRuntimeParameters; }
    std::string getStatisticValue(const std::string& name, const std::string& session, replyCallback callback);
    // The same without a callback, told apart from a refusal: false when the agent refused the
    // query, did not answer, or the element has no agent (the value then holds the reply).
    bool readStatisticValue(const std::string& name, const std::string& session, std::string& value);
    std::string getStatistic(const std::string& name, replyCallback callback);
    std::string getTotalStatistic(replyCallback callback);

    // ---- actions -------------------------------------------------------------------------------------
    std::vector<actionRef>& getActions() { return actions; }
    void addAction(const std::string& name, std::function<bool(networkElement*)> handler);
    void resetActions();
    // Runs the handler of the action of that name, with the name kept as the running action.
    bool runAction(const std::string& name);
    // The menu label of an action: every "_" a blank, a lower-case first letter upper-cased.
    static std::string actionLabel(const std::string& name);
    // The action entry picked last (the editor stores it right before it runs the handler).
    const std::string& getRunningAction() const { return runningAction; }
    void setRunningAction(const std::string& label) { runningAction = label; }
    // "query" with the action word; the reply text, empty when it failed or went to a callback.
    std::string query(const std::string& action, bool abortable, replyCallback callback);
    // The same with further arguments, each sent as a word of its own.
    std::string query(const std::vector<std::string>& words, bool abortable, replyCallback callback);
    std::string querySession(const std::vector<std::string>& words, const std::string& session, bool abortable,
                             replyCallback callback);
    bool setEventFilterAction();
    bool injectRawData(replyCallback callback);
    bool reset(replyCallback callback);
    bool sendEventFilter(const std::string& event, const std::string& filter, replyCallback callback);

    // ---- events --------------------------------------------------------------------------------------
    // The link's side of the inbound queue: lines "id/event text" not yet handed to event().
    localLock& getInboundLock() { return inboundLock; }
    std::deque<std::string>& getInboundQueue() { return inboundQueue; }
    // Appends under the inbound lock, dropping the oldest line beyond maxInboundEvents; false
    // when the lock cannot be taken (the line is then dropped).
    bool addInboundEvent(const std::string& line);
    localLock& getEventLock() { return eventLock; }
    std::map<std::string, std::shared_ptr<eventQueue>>& getEventQueues() { return eventQueues; }
    std::map<std::string, std::shared_ptr<watcherList>>& getWatcherLists() { return watcherLists; }
    std::map<std::string, std::shared_ptr<eventList>>& getEventRows() { return eventRows; }
    std::map<std::string, std::shared_ptr<eventList>>& getCommandRows() { return commandRows; }
    void setQueueing(bool flag) { queueing = flag; }
    void emptyQueue(const std::string& id);
    bool resetAll();
    std::string fetchRuntimeDump(replyCallback callback);
    bool loadRuntimeParameters(replyCallback callback);
    bool applyRuntimeParameters(const std::string& listing);
    std::string getRuntimeDump();

    // ---- editor box ----------------------------------------------------------------------------------
    void setMakeHook(makeHook hook, void* context);
    void setViewHook(viewHook hook, void* context);
    void setFatalHook(fatalHook hook, void* context);
    void setMessageHook(messageHook hook, void* context);
    void setBlinking(bool on, uint32_t periodMs);
    bool isBlinkOn();
    // The handle the views keep; cleared when the element is destroyed.
    std::shared_ptr<elementGuard> getGuard() const { return guard; }

    // Class counters for default numbering (ip, ethernet, udp, tcp, IEEE 802.15.4, BLE, LoRa).
    static std::atomic<int32_t> ipCounter, ethernetCounter, udpCounter, tcpCounter, ieee802154Counter,
        bleCounter, loraCounter;

protected:
    // Logs through the link's log (nothing without a link); formatted only when admitted.
    void logLine(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Declares one parameter at the end of the list and returns it.
    paramRef declare(const std::string& name, int32_t kind, bool live = false, bool masked = false);
    // The peer choices: "None", then every childless element of the link other than this one and
    // not of type "phy", by the link's map order.
    void rebuildPeerChoices();
    // The session target: the instance name, or it, "/" and the session.
    std::string target(const std::string& session) const;

    // Values of the common parameters.
    bool exactMatch = false;
    uint32_t maxEventQueueSize = 100;
    std::atomic<uint64_t> droppedEvents{0};
    int64_t requestTimeout = 5;
    bool passthrough = false;
    std::string traceFilename;
    bool tracing = false;
    bool asciiTrace = true;
    int logLevel = 0;
    std::string alias;
    int32_t instanceNumber = 0;
    bool threeWay = false;
    int32_t maxInstances = 1;
    int32_t lowestMaxInstances = 1;
    bool noEvents = false;
    std::string dependencies;
    std::string runningAction;
    uint16_t defaultUdpPort = 0, defaultTcpPort = 0, defaultDtlsPort = 0, defaultTlsPort = 0;
    bool made = false;
    networkElement* parent = nullptr;
    clientIf* link = nullptr;
    std::string instanceName;
    std::deque<std::string> inboundQueue;
    localLock inboundLock;
    std::string txtDns;
    std::string dnsInstance;
    bool dnsOffered = false;
    paramRef peerParameter;
    std::map<std::string, std::shared_ptr<eventQueue>> eventQueues;
    localLock eventLock;
    bool queueing = true;
    std::vector<paramRef> parameters;
    std::vector<paramRef> setupQuestions;
    // Why the last preMake failed, for the apply's message (empty when it did not say).
    std::string preMakeFailure;
    std::vector<actionRef> actions;
    std::vector<runtimeParameter> runtimeParameters;
    std::vector<runtimeParameter> statistics;
    std::vector<runtimeParameter> savedRuntimeParameters;
    std::map<std::string, std::shared_ptr<watcherList>> watcherLists;
    std::map<std::string, std::shared_ptr<eventList>> eventRows;
    std::map<std::string, std::shared_ptr<eventList>> commandRows;
    std::string eventFilter;
    bool saving = false;
    bool makingDown = false;   // a makeDown of this element is under way (linked stacks may loop)
    bool saveDynamicConfig = false;
    std::string rawData, rawL2, rawL3, rawL4;
    bool watch = false, showEvents = false, showCommands = false;
    bool blinking = false;
    uint32_t nextBlinkToggle = 0;
    bool blinkPhase = false;
    uint32_t blinkPeriod = 0;
    uint8_t peerIndex = 0;
    makeHook makeHookFn = nullptr;
    void* makeHookContext = nullptr;
    viewHook viewHookFn = nullptr;
    void* viewHookContext = nullptr;
    fatalHook fatalHookFn = nullptr;
    void* fatalHookContext = nullptr;
    messageHook messageHookFn = nullptr;
    void* messageHookContext = nullptr;

private:
    std::shared_ptr<elementGuard> guard = std::make_shared<elementGuard>(this);
    void walkDescendants(const std::function<void(networkElement*)>& visit);
    // The statistics the element counts itself ("Queues", "Messages", "Main_Queue_Size").
    bool localStatistic(const std::string& statName, std::string& value);

    std::vector<networkElement*> children;
};

// A new element of that type key and name from the link's element factory; null when the link
// has none for the key.
networkElement* createElementOfType(const std::string& typeKey, clientIf* client, const std::string& name);

} // namespace vq
