#pragma once
// The bridge between the engine and the user interface. The monitor creates and owns the
// controller's coordinator (a vyxCoordinator, whose clients are vyxClients), serves the long
// requests of the windows (agent discovery, connecting an agent, element queries) on a request
// thread of its own, hosts the built-in agent, and declares the callbacks through which the
// coordinator, the clients and the scripts reach the user interface. The base callbacks do
// nothing; the program's own monitor implements them.
#include "controller/client.h"
#include "controller/coordinator.h"
#include "core/baseObject.h"
#include "core/localThread.h"

#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq {

class server;
class vyxMonitor;

// What a configuration window offers the client it shows.
class clientWindow {
public:
    virtual ~clientWindow() = default;
    virtual void showCommand(const std::string& command) = 0;
    virtual void transferFailed(const std::string& path) = 0;
    virtual void transferStarted(const std::string& path) = 0;
    virtual void deployStarted(const std::string& path) = 0;
    virtual void progress(int percent) = 0;
    virtual void analyzeTraffic(const std::string& argument) = 0;
    // Analyses the capture file of a "pcap" element and returns when the analysis ended.
    virtual void analyzeCapture(networkElement* element) { (void)element; }
    // The product's text input over the main window; false when cancelled.
    virtual bool askText(const std::string& prompt, std::string& answer) = 0;
};

// The controller's coordinator: its user-interface operations go to the monitor.
class vyxCoordinator : public coordinator {
public:
    vyxCoordinator(vyxMonitor* monitor, int32_t portOffset);
    ~vyxCoordinator() override;

    void clearOutput() override;
    std::string getOutput() override;
    client* createClient() override;
    void watch(int32_t number, const std::string& name, const std::string& value, const std::string& extra) override;
    void clearWatch(const std::string& name, const std::string& extra) override;
    std::string getWatch(const std::string& name, const std::string& extra) override;
    std::string incWatch(int32_t number, const std::string& name, const std::string& extra) override;
    void showResults(const std::string& name, const std::string& value, int32_t number) override;
    void clearResults(const std::string& name) override;
    void clearCommands() override;
    void clearEvents() override;
    void terminate() override;
    void finishConfig() override;
    void messageBox(const std::string& text) override;
    std::string inputBox(const std::string& prompt, bool& confirmed) override;
    int32_t listBox(int32_t number, const std::vector<std::string>& items) override;
    // A client whose agent did not answer in time.
    void clientTimeout(client* link);
    vyxMonitor* getMonitor() const { return monitor; }

private:
    vyxMonitor* monitor;
};

// The controller's client: the hooks of a window reach the window while one is attached.
class vyxClient : public client {
public:
    vyxClient(vyxCoordinator* owner, vyxMonitor* monitor);
    ~vyxClient() override;

    void showCommand(const std::string& command) override;
    void onTransferFailed(const std::string& path) override;
    void onTransferStarted(const std::string& path) override;
    void onDeployStarted(const std::string& path) override;
    void onProgress(int percent) override;
    void analyzeTraffic(const std::string& argument) override;
    void analyzeCapture(networkElement* element) override;
    bool hasWork() override;
    void onTimeout() override;
    void onNameAdded(const std::string& alias, const std::string& typeKey) override;
    void onNameRemoved(const std::string& name) override;
    void onElementAdded(networkElement* element) override;
    void onElementRemoved(networkElement* element) override;
    bool askText(const std::string& prompt, std::string& answer) override;
    void onStateChanged(int32_t newState) override;
    void onEventsDropped(uint64_t total) override;

    // The window attaches itself when it shows the client and detaches (null) when it closes.
    void attachWindow(clientWindow* shownIn);
    clientWindow* getWindow();
    bool isAttached();

private:
    // The window while one is attached (under the lock; the hooks run on the link's threads).
    clientWindow* attachedWindow();

    vyxCoordinator* owner;
    vyxMonitor* monitor;
    std::mutex windowMutex;
    clientWindow* window = nullptr;
    bool attached = true;
};

class vyxMonitor : public QObject, public baseObject, public localThread {
    Q_OBJECT

public:
    struct startSettings {
        int32_t portOffset = 0;
        bool noAgent = false;
        bool agentFlag = false;   // the built-in agent's enumeration flag (virtual media)
        std::function<void(int)> agentCallback;
        // Applied to the built-in agent before it starts (listen address, credentials...).
        std::function<void(server&)> configureAgent;
        // The pause of the agent thread after the gate opened (the window settles first).
        int agentDelayMs = 1000;
    };
    // What the request thread serves.
    struct request {
        int32_t kind = 0;   // 0 discover, 1 connect an agent, 2 query
        std::string first, second, third, fourth;
        client* link = nullptr;
        int32_t id = 0;
    };
    struct queryProgress {
        vyxMonitor* monitor = nullptr;
        int32_t id = 0;
        std::atomic<bool> done{false};
    };

    explicit vyxMonitor(const startSettings& settings);
    ~vyxMonitor() override;

    std::shared_ptr<vyxCoordinator> getCoordinator() { return owner; }
    std::shared_ptr<server> getServer() { return agent; }
    // The main window is up: the built-in agent starts.
    void openAgentGate();
    // Waits until the built-in agent listens or failed: 1 listening, 2 failed, 0 still starting
    // (or no built-in agent: -1).
    int waitAgentStarted(int timeoutMs);
    // The name of the built-in agent's log file (empty before it started).
    std::string getAgentLogName();

    void discover(const std::string& target);
    void abortDiscovery() { discoveryAborted = true; }
    void addAgent(const std::string& address, const std::string& name);
    void query(int32_t id, client* link, const std::string& first, const std::string& second);
    void abortQuery();
    std::string getAgentAddress(const std::string& name);

    // ---- callbacks, in their slot order ---------------------------------------------------------
    virtual void clearOutput();
    virtual bool isVirtualHardware() = 0;
    virtual std::string getOutput();
    virtual void watch(int32_t number, const std::string& name, const std::string& value, const std::string& extra);
    virtual void clearWatch(const std::string& name, const std::string& extra);
    virtual std::string getWatch(const std::string& name, const std::string& extra);
    virtual std::string incWatch(int32_t number, const std::string& name, const std::string& extra);
    virtual void showResults(const std::string& name, const std::string& value, int32_t number);
    virtual void clearResults(const std::string& name);
    virtual void clearEvents();
    virtual void terminate();
    virtual void finishConfig();
    virtual void clearCommands();
    virtual void failure();
    virtual void messageBox(const std::string& text);
    virtual std::string inputBox(const std::string& prompt, bool& confirmed);
    virtual int32_t listBox(int32_t number, const std::vector<std::string>& items);
    virtual void agentFound(const std::string& text);
    virtual void failToDiscover(const std::string& target);
    virtual bool progressDiscover(int step, int total);
    virtual void clientState(client* link, int32_t state);
    virtual void clientTimeout(client* link);
    // The events the link's agent dropped for it so far (on the link's event thread; waits for
    // nothing).
    virtual void eventsDropped(client* link, uint64_t total);
    virtual void postResponse(int32_t id, const std::string& text);
    virtual void progressOnResponse(int32_t id, int percent);
    // The names a link registers or drops while a window shows it (element instance names and
    // aliases): the script editor's completion entries follow them. Called on the thread that
    // changed the link's elements, while the element lives.
    virtual void nameAdded(client* link, const std::string& alias, const std::string& typeKey);
    virtual void nameRemoved(client* link, const std::string& name);
    virtual void elementAdded(client* link, networkElement* element);
    virtual void elementRemoved(client* link, networkElement* element);

    // The stamp of the log names: local "%x_%X" with '/' and ':' turned into '-', then '_' and
    // the millisecond tick in hexadecimal.
    static std::string logStamp();
    // "~/Velotra Quillmar/logs/", made when missing.
    static std::string logFolder();

protected:
    // Ends the request thread and the agent; a subclass calls it first in its own destructor,
    // so that no callback reaches a half-destroyed object.
    void shutdown();

private:
    void requestThread();
    void runAgent(int32_t portOffset, int delayMs);
    static bool onDiscoverProgress(int step, int total, void* context);
    static void onQueryReply(clientIf* link, requestResult result, void* context);
    void serve(const request& r);

    // The agent gate: the built-in agent's thread waits until the window is up.
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool gateOpen = false;
    bool gateClosing = false;
    bool agentLaunched = false;
    bool agentLaunchFailed = false;
    std::atomic<bool> discoveryAborted{false};
    std::shared_ptr<vyxCoordinator> owner;
    std::mutex requestMutex;
    std::condition_variable requestQueued;
    std::deque<request> requests;
    bool stopFlag = false;
    std::shared_ptr<server> agent;
    std::thread agentThread;
    std::mutex agentMutex;
    std::string agentLogName;
    std::mutex queryMutex;
    std::condition_variable queryChanged;
    std::shared_ptr<queryProgress> currentQuery;
    std::map<queryProgress*, std::shared_ptr<queryProgress>> outstandingQueries;
    bool shutDown = false;
};

} // namespace vq
