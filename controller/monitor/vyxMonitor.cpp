#include "controller/monitor/vyxMonitor.h"

#include "agent/server.h"
#include "core/util/platform.h"
#include "core/util/productVersion.h"
#include "elements/networkElement.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <locale.h>

namespace vq {

namespace {

const char* const productName = productNameText;
const char* const productVersion = productVersionText;

} // namespace

// ---- coordinator ---------------------------------------------------------------------------------

vyxCoordinator::vyxCoordinator(vyxMonitor* m, int32_t portOffset) : coordinator(portOffset), monitor(m) {}

vyxCoordinator::~vyxCoordinator() = default;

void vyxCoordinator::clearOutput() {
    monitor->clearOutput();
}
std::string vyxCoordinator::getOutput() {
    return monitor->getOutput();
}
void vyxCoordinator::watch(int32_t number, const std::string& name, const std::string& value, const std::string& extra) {
    monitor->watch(number, name, value, extra);
}
void vyxCoordinator::clearWatch(const std::string& name, const std::string& extra) {
    monitor->clearWatch(name, extra);
}
std::string vyxCoordinator::getWatch(const std::string& name, const std::string& extra) {
    return monitor->getWatch(name, extra);
}
std::string vyxCoordinator::incWatch(int32_t number, const std::string& name, const std::string& extra) {
    return monitor->incWatch(number, name, extra);
}
void vyxCoordinator::showResults(const std::string& name, const std::string& value, int32_t number) {
    monitor->showResults(name, value, number);
}
void vyxCoordinator::clearResults(const std::string& name) {
    monitor->clearResults(name);
}
void vyxCoordinator::clearCommands() {
    monitor->clearCommands();
}
void vyxCoordinator::clearEvents() {
    monitor->clearEvents();
}
void vyxCoordinator::terminate() {
    monitor->terminate();
}
void vyxCoordinator::finishConfig() {
    monitor->finishConfig();
}
void vyxCoordinator::messageBox(const std::string& text) {
    monitor->messageBox(text);
}
std::string vyxCoordinator::inputBox(const std::string& prompt, bool& confirmed) {
    return monitor->inputBox(prompt, confirmed);
}
int32_t vyxCoordinator::listBox(int32_t number, const std::vector<std::string>& items) {
    return monitor->listBox(number, items);
}
void vyxCoordinator::clientTimeout(client* link) {
    monitor->clientTimeout(link);
}

client* vyxCoordinator::createClient() {
    auto* made = new vyxClient(this, monitor);
    made->setVirtualHardware(monitor->isVirtualHardware());
    made->setLogLevel(9);
    made->openLogFile(vyxMonitor::logFolder() + "client" + vyxMonitor::logStamp() + ".log");
    return made;
}

// ---- client --------------------------------------------------------------------------------------

vyxClient::vyxClient(vyxCoordinator* c, vyxMonitor* m) : client(c), owner(c), monitor(m) {}

vyxClient::~vyxClient() {
    shutdownAndWait();
}

void vyxClient::attachWindow(clientWindow* shownIn) {
    std::lock_guard g(windowMutex);
    window = shownIn;
    attached = shownIn != nullptr;
}

clientWindow* vyxClient::getWindow() {
    std::lock_guard g(windowMutex);
    return window;
}

bool vyxClient::isAttached() {
    std::lock_guard g(windowMutex);
    return attached;
}

clientWindow* vyxClient::attachedWindow() {
    std::lock_guard g(windowMutex);
    return attached ? window : nullptr;
}

void vyxClient::showCommand(const std::string& command) {
    if (clientWindow* w = attachedWindow()) w->showCommand(command);
}
void vyxClient::onTransferFailed(const std::string& path) {
    if (clientWindow* w = attachedWindow()) w->transferFailed(path);
}
void vyxClient::onTransferStarted(const std::string& path) {
    if (clientWindow* w = attachedWindow()) w->transferStarted(path);
}
void vyxClient::onDeployStarted(const std::string& path) {
    if (clientWindow* w = attachedWindow()) w->deployStarted(path);
}
void vyxClient::onProgress(int percent) {
    if (clientWindow* w = attachedWindow()) w->progress(percent);
}
void vyxClient::analyzeTraffic(const std::string& argument) {
    if (clientWindow* w = attachedWindow()) w->analyzeTraffic(argument);
}
void vyxClient::analyzeCapture(networkElement* element) {
    if (clientWindow* w = attachedWindow()) w->analyzeCapture(element);
}
bool vyxClient::hasWork() {
    return isAttached();
}
void vyxClient::onTimeout() {
    owner->clientTimeout(this);
}
void vyxClient::onNameAdded(const std::string& alias, const std::string& typeKey) {
    if (attachedWindow()) monitor->nameAdded(this, alias, typeKey);
}
void vyxClient::onNameRemoved(const std::string& name) {
    if (attachedWindow()) monitor->nameRemoved(this, name);
}
void vyxClient::onElementAdded(networkElement* element) {
    if (element && attachedWindow()) monitor->elementAdded(this, element);
}
void vyxClient::onElementRemoved(networkElement* element) {
    if (element && attachedWindow()) monitor->elementRemoved(this, element);
}
bool vyxClient::askText(const std::string& prompt, std::string& answer) {
    clientWindow* w = attachedWindow();
    return w ? w->askText(prompt, answer) : false;
}
void vyxClient::onStateChanged(int32_t newState) {
    monitor->clientState(this, newState);
}
void vyxClient::onEventsDropped(uint64_t total) {
    monitor->eventsDropped(this, total);
}

// ---- monitor -------------------------------------------------------------------------------------

vyxMonitor::vyxMonitor(const startSettings& settings) : QObject(nullptr), baseObject(productName) {
    owner = std::make_shared<vyxCoordinator>(this, settings.portOffset);
    owner->setLogLevel(7);
    // The coordinator and the script engines log into a file of their own, never onto the
    // standard output that carries what the scripts print.
    owner->openLogFile(logFolder() + "controller" + logStamp() + ".log");
    for (int i = 0; i < coordinator::engineCount; ++i)
        if (auto engine = owner->getScriptEngine(i)) engine->setLog(owner->getLogFile(), 7);
    owner->launch();
    if (!settings.noAgent) {
        agent = std::make_shared<server>(settings.portOffset, settings.agentCallback);
        agent->setLogLevel(9);
        agent->setProductName(productName);
        agent->setProductVersion(productVersion);
        agent->setEnumerationFlag(settings.agentFlag);
        if (settings.configureAgent) settings.configureAgent(*agent);
        const int32_t offset = settings.portOffset;
        const int delay = settings.agentDelayMs;
        agentThread = std::thread([this, offset, delay] { runAgent(offset, delay); });
    }
    start([this](void*) { requestThread(); }, nullptr);
}

vyxMonitor::~vyxMonitor() {
    shutdown();
}

void vyxMonitor::shutdown() {
    {
        std::lock_guard g(requestMutex);
        if (shutDown) return;
        shutDown = true;
        stopFlag = true;
        requests.clear();
    }
    requestQueued.notify_all();
    abortQuery();
    join();
    {
        std::lock_guard g(gateMutex);
        gateClosing = true;
    }
    gateOpened.notify_all();
    if (agentThread.joinable()) agentThread.join();
    // The clients go before the agent they may be connected to.
    if (owner) owner->setRunState(2);
    owner.reset();
    if (agent) {
        agent->stop();
        agent->closeLogFile();
    }
    agent.reset();
}

void vyxMonitor::openAgentGate() {
    {
        std::lock_guard g(gateMutex);
        gateOpen = true;
    }
    gateOpened.notify_all();
}

int vyxMonitor::waitAgentStarted(int timeoutMs) {
    if (!agent) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    {
        // The agent's thread launches it once the gate is open.
        std::unique_lock g(gateMutex);
        if (!gateOpened.wait_until(g, deadline, [&] { return agentLaunched || gateClosing; })) return 0;
        // An agent that could not start its listener, or that never will be launched, has failed.
        if (agentLaunchFailed || !agentLaunched) return 2;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return agent->waitStarted(int(std::max<int64_t>(0, left.count())));
}

std::string vyxMonitor::getAgentLogName() {
    std::lock_guard g(agentMutex);
    return agentLogName;
}

std::string vyxMonitor::logStamp() {
    time_t now = time(nullptr);
    tm local{};
    std::string stamp;
    char text[128] = {};
    // The stamp is the same whatever the user's locale (the controller program takes it on).
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (localtime_r(&now, &local) && strftime_l(text, sizeof text, "%x_%X", &local, cLocale) > 0) stamp = text;
    for (char& c : stamp)
        if (c == '/' || c == ':') c = '-';
    char tick[16];
    snprintf(tick, sizeof tick, "_%x", unsigned(tickCount()));
    return stamp + tick;
}

std::string vyxMonitor::logFolder() {
    const std::string home = homeFolder();
    ::mkdir(home.c_str(), 0700);
    const std::string folder = home + "/logs";
    ::mkdir(folder.c_str(), 0700);
    return folder + "/";
}

void vyxMonitor::runAgent(int32_t portOffset, int delayMs) {
    prepareThreadSignalStack();
    std::unique_lock g(gateMutex);
    gateOpened.wait(g, [&] { return gateOpen || gateClosing; });
    if (gateClosing) return;
    if (delayMs > 0 && gateOpened.wait_for(g, std::chrono::milliseconds(delayMs), [&] { return gateClosing; })) return;
    const std::string name = logFolder() + "server-" + std::to_string(portOffset) + "-" + logStamp() + ".log";
    {
        std::lock_guard a(agentMutex);
        agentLogName = name;
    }
    agent->setLogFileName(name);
    agent->openLogFile(name);
    agent->onFailed = [this] { failure(); };
    agent->setMultipleAccess(true);
    agentLaunchFailed = !agent->launch();
    agentLaunched = true;
    gateOpened.notify_all();
}

// ---- requests ------------------------------------------------------------------------------------

void vyxMonitor::discover(const std::string& target) {
    discoveryAborted = false;
    request r;
    r.kind = 0;
    r.first = target;
    std::lock_guard g(requestMutex);
    if (stopFlag) return;
    requests.push_back(r);
    requestQueued.notify_all();
}

void vyxMonitor::addAgent(const std::string& address, const std::string& name) {
    request r;
    r.kind = 1;
    r.first = address;
    r.second = name;
    std::lock_guard g(requestMutex);
    if (stopFlag) return;
    requests.push_back(r);
    requestQueued.notify_all();
}

void vyxMonitor::query(int32_t id, client* link, const std::string& first, const std::string& second) {
    request r;
    r.kind = 2;
    r.id = id;
    r.link = link;
    r.first = first;
    r.second = second;
    std::lock_guard g(requestMutex);
    if (stopFlag) return;
    requests.push_back(r);
    requestQueued.notify_all();
}

void vyxMonitor::abortQuery() {
    std::lock_guard g(queryMutex);
    if (currentQuery) currentQuery->done = true;
    queryChanged.notify_all();
}

std::string vyxMonitor::getAgentAddress(const std::string& name) {
    client* link = owner ? owner->findClient(name) : nullptr;
    return link ? link->getAddress() : std::string();
}

void vyxMonitor::requestThread() {
    for (;;) {
        request next;
        {
            std::unique_lock g(requestMutex);
            requestQueued.wait(g, [&] { return stopFlag || !requests.empty(); });
            if (stopFlag) return;
            next = requests.front();
            requests.pop_front();
        }
        serve(next);
    }
}

bool vyxMonitor::onDiscoverProgress(int step, int total, void* context) {
    return static_cast<vyxMonitor*>(context)->progressDiscover(step, total);
}

void vyxMonitor::onQueryReply(clientIf*, requestResult result, void* context) {
    auto* record = static_cast<queryProgress*>(context);
    vyxMonitor* m = record->monitor;
    std::shared_ptr<queryProgress> held;
    {
        std::lock_guard g(m->queryMutex);
        auto found = m->outstandingQueries.find(record);
        if (found == m->outstandingQueries.end()) return;
        held = found->second;
        m->outstandingQueries.erase(found);
        if (held->done) return;
        held->done = true;
    }
    m->postResponse(held->id, result.text);
    m->queryChanged.notify_all();
}

void vyxMonitor::serve(const request& r) {
    if (r.kind == 0) {
        std::vector<std::string> found;
        owner->discover(onDiscoverProgress, this, found, r.first.empty() ? 0 : 1, r.first);
        for (const std::string& agentText : found) agentFound(agentText);
        if (found.empty() && !discoveryAborted) failToDiscover(r.first);
    } else if (r.kind == 1) {
        client* link = owner->addClient(r.first, r.second);
        if (link) {
            link->onStateChanged(0);
            link->connect();
        }
    } else if (r.kind == 2 && r.link) {
        // The agent gets a moment before the query, and the user sees progress while it works.
        {
            std::unique_lock g(requestMutex);
            if (requestQueued.wait_for(g, std::chrono::milliseconds(500), [&] { return stopFlag; })) return;
        }
        auto record = std::make_shared<queryProgress>();
        record->monitor = this;
        record->id = r.id;
        {
            std::lock_guard g(queryMutex);
            currentQuery = record;
            // Kept until its reply arrives (a link that resets calls no callback) or the monitor goes.
            outstandingQueries[record.get()] = record;
        }
        progressOnResponse(r.id, 5);
        r.link->query(r.first, std::vector<std::string>{r.second}, false, onQueryReply, record.get());
        int percent = 5, checks = 0;
        std::unique_lock g(queryMutex);
        while (!record->done) {
            queryChanged.wait_for(g, std::chrono::milliseconds(100));
            if (record->done) break;
            if (++checks % 11 == 0 && percent < 90) {
                percent = percent < 10 ? 10 : percent + 10;
                g.unlock();
                progressOnResponse(r.id, percent);
                g.lock();
            }
        }
        currentQuery.reset();
    }
}

// ---- base callbacks --------------------------------------------------------------------------------

void vyxMonitor::clearOutput() {}
std::string vyxMonitor::getOutput() {
    return std::string();
}
void vyxMonitor::watch(int32_t, const std::string&, const std::string&, const std::string&) {}
void vyxMonitor::clearWatch(const std::string&, const std::string&) {}
std::string vyxMonitor::getWatch(const std::string&, const std::string&) {
    return std::string();
}
std::string vyxMonitor::incWatch(int32_t, const std::string&, const std::string&) {
    return std::string();
}
void vyxMonitor::showResults(const std::string&, const std::string&, int32_t) {}
void vyxMonitor::clearResults(const std::string&) {}
void vyxMonitor::clearEvents() {}
void vyxMonitor::terminate() {}
void vyxMonitor::finishConfig() {}
void vyxMonitor::clearCommands() {}
void vyxMonitor::failure() {}
void vyxMonitor::messageBox(const std::string&) {}
std::string vyxMonitor::inputBox(const std::string&, bool& confirmed) {
    confirmed = false;
    return std::string();
}
int32_t vyxMonitor::listBox(int32_t, const std::vector<std::string>&) {
    return -1;
}
void vyxMonitor::agentFound(const std::string&) {}
void vyxMonitor::failToDiscover(const std::string&) {}
bool vyxMonitor::progressDiscover(int, int) {
    return false;
}
void vyxMonitor::clientState(client*, int32_t) {}
void vyxMonitor::clientTimeout(client*) {}
void vyxMonitor::eventsDropped(client*, uint64_t) {}
void vyxMonitor::postResponse(int32_t, const std::string&) {}
void vyxMonitor::progressOnResponse(int32_t, int) {}
void vyxMonitor::nameAdded(client*, const std::string&, const std::string&) {}
void vyxMonitor::nameRemoved(client*, const std::string&) {}
void vyxMonitor::elementAdded(client*, networkElement*) {}
void vyxMonitor::elementRemoved(client*, networkElement*) {}

} // namespace vq
