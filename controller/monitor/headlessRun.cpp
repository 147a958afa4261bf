#include "controller/monitor/headlessRun.h"

#include "agent/server.h"
#include "controller/vyxProject.h"
#include "core/util/files.h"
#include "core/util/safePath.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/networkElement.h"
#include "framework/util/fileHelpers.h"

#include <QSettings>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace vq {

// ---- the monitor of a run without a display ----------------------------------------------------------

headlessMonitor::headlessMonitor(const startSettings& settings, FILE* output) : vyxMonitor(settings), out(output) {
    // What the scripts of this coordinator print comes here.
    if (auto owner = getCoordinator())
        for (int i = 0; i < coordinator::engineCount; ++i)
            if (auto engine = owner->getScriptEngine(i))
                engine->setOutput([this](const char* text, size_t length) { print(text, length); });
}

headlessMonitor::~headlessMonitor() {
    shutdown();
}

void headlessMonitor::print(const char* text, size_t length) {
    std::string line(text, length);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard g(outputMutex);
    kept += line;
    if (out) {
        fwrite(line.data(), 1, line.size(), out);
        fflush(out);
    }
}

void headlessMonitor::clearOutput() {
    std::lock_guard g(outputMutex);
    kept.clear();
}

std::string headlessMonitor::getOutput() {
    std::lock_guard g(outputMutex);
    return kept;
}

bool headlessMonitor::isVirtualHardware() {
    QSettings settings("Velotra Quillmar", "Velotra Quillmar");
    return settings.value("virtualHardware", false).toBool();
}

void headlessMonitor::terminate() {
    std::lock_guard g(stateMutex);
    terminated = true;
}

void headlessMonitor::finishConfig() {
    std::function<void()> action;
    {
        std::lock_guard g(stateMutex);
        if (finished) return;
        finished = true;
        action = finishAction;
    }
    if (action) action();
}

void headlessMonitor::failure() {
    std::lock_guard g(stateMutex);
    failed = true;
}

void headlessMonitor::messageBox(const std::string& text) {
    print(text.data(), text.size());
}

std::string headlessMonitor::inputBox(const std::string& prompt, bool& confirmed) {
    print(prompt.data(), prompt.size());
    confirmed = false;
    return std::string();
}

int32_t headlessMonitor::listBox(int32_t, const std::vector<std::string>& items) {
    if (!items.empty()) print(items.front().data(), items.front().size());
    return -1;
}

void headlessMonitor::watch(int32_t plain, const std::string& tab, const std::string& variable, const std::string& value) {
    views.watch(plain != 0, tab, variable, value);
}

void headlessMonitor::clearWatch(const std::string& tab, const std::string& variable) {
    views.clearWatch(tab, variable);
}

std::string headlessMonitor::getWatch(const std::string& tab, const std::string& variable) {
    return views.getWatch(tab, variable);
}

std::string headlessMonitor::incWatch(int32_t increment, const std::string& tab, const std::string& variable) {
    return views.incWatch(increment != 0, tab, variable);
}

void headlessMonitor::showResults(const std::string& tab, const std::string& text, int32_t position) {
    views.showResults(tab, text, position);
}

void headlessMonitor::clearResults(const std::string& tab) {
    views.clearResults(tab);
}

void headlessMonitor::setFinishConfig(std::function<void()> action) {
    std::lock_guard g(stateMutex);
    finishAction = std::move(action);
}

bool headlessMonitor::terminateAsked() {
    std::lock_guard g(stateMutex);
    return terminated;
}

bool headlessMonitor::agentFailed() {
    std::lock_guard g(stateMutex);
    return failed;
}

void headlessMonitor::requestStop() {
    {
        std::lock_guard g(stateMutex);
        stopped = true;
    }
    if (auto owner = getCoordinator()) owner->setRunState(2);
}

bool headlessMonitor::stopRequested() {
    std::lock_guard g(stateMutex);
    return stopped;
}

void headlessMonitor::clientState(client* link, int32_t state) {
    if (state != clientDisconnected && state != clientFailed) return;
    std::lock_guard g(stateMutex);
    if (!watched.count(link) || !lost.insert(link).second) return;
    if (!errors) return;
    std::fprintf(errors, "vqm: lost the agent of the configuration %s (%s)\n", link->getAgentName().c_str(),
                 link->getAddress().c_str());
    std::fflush(errors);
}

void headlessMonitor::watchLink(client* link) {
    std::lock_guard g(stateMutex);
    watched.insert(link);
}

bool headlessMonitor::anyLinkLost() {
    std::lock_guard g(stateMutex);
    return !lost.empty();
}

void headlessMonitor::forgetLinks() {
    std::lock_guard g(stateMutex);
    watched.clear();
    lost.clear();
}

void headlessMonitor::setErrorOutput(FILE* file) {
    std::lock_guard g(stateMutex);
    errors = file;
}

// ---- the run ------------------------------------------------------------------------------------------

void stopClientConfiguration(client& link) {
    networkElement* root = link.getRootElement();
    if (!root) return;
    std::vector<networkElement*> stacks;
    for (networkElement* top : root->getChildren())
        if (top && (!top->getChildren().empty() || top->getTypeKey() == "phy")) stacks.push_back(top);
    for (networkElement* top : stacks) top->loadRuntimeParameters(nullptr);
    for (networkElement* top : stacks) top->stopTree(nullptr);
    link.sendCommand("remove", false, nullptr, nullptr);
}

namespace {

// The scripts that a run started, and how each ended.
struct suiteRun {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

void scriptEnded(void* context) {
    auto* run = static_cast<suiteRun*>(context);
    {
        std::lock_guard g(run->mutex);
        --run->running;
    }
    run->ended.notify_all();
}

// The names the configuration editor offers a script for the elements of a loaded configuration,
// which the windowed program defines in every script: the element's name, its alias, and the
// agent's name joined to the element's name by "_".
void addConfigurationNames(client& link, scriptDefinitions& names) {
    const auto add = [&names](const std::string& name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const std::string& name : link.getLoadedNames()) {
        add(name);
        if (networkElement* element = link.findElement(name)) add(element->getAlias());
        add(link.getAgentName() + "_" + name);
    }
}

std::string absoluteFolderOf(const std::string& path) {
    std::string folder = parentFolder(path);
    if (folder.empty()) folder = ".";
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved)) return resolved;
    return folder;
}

// True (with the reason) when the link was dropped for a reply longer than the link takes.
bool droppedForLength(client& link, std::string& reason) {
    if (!link.droppedOversizedReply()) return false;
    reason = "the agent of the configuration " + link.getAgentName() + " sent a reply longer than " +
             std::to_string(client::maxReplyBytes) + " bytes; its link was dropped";
    return true;
}

// True (with the reason) when the agent refused the link's credentials or left its last request
// unanswered: that, not the step that failed, is what the user has to mend.
bool linkRefusedOrSilent(client& link, const projectConfig& entry, std::string& reason) {
    const std::string agent = "the agent of the configuration " + entry.getName() + " (" + entry.getAgentAddress() + ")";
    if (link.heldByAnotherController()) {
        reason = agent + " is held by another controller";
        return true;
    }
    if (link.credentialsRefused()) {
        reason = agent + " refused the credentials";
        return true;
    }
    if (const int64_t seconds = link.lastRequestTimedOutAfter(); seconds > 0) {
        reason = agent + " did not answer within " + std::to_string(seconds) + " s";
        return true;
    }
    return false;
}

} // namespace

int runProjectHeadless(headlessMonitor& monitor, const std::string& projectPath, std::string& reason,
                       int connectMs) {
    std::shared_ptr<vyxCoordinator> owner = monitor.getCoordinator();
    vyxProject project;
    std::string error;
    if (!project.load(projectPath, &error)) {
        reason = "cannot read the project " + projectPath + ": " + error;
        return runNotPossible;
    }
    while (project.addNextPendingConfiguration()) {
    }
    // Relative names of the scripts and their files resolve in the project's folder.
    const std::string folder = absoluteFolderOf(projectPath);
    if (chdir(folder.c_str()) != 0) {
        reason = "cannot enter the project folder " + folder;
        return runNotPossible;
    }

    // The built-in agent may still be starting. Once launched it listens or fails, however long
    // its start takes on a busy machine: the run waits for that (or for its stop), and only then
    // gives each agent connectMs to answer.
    int agentStarted = 0;
    while ((agentStarted = monitor.waitAgentStarted(100)) == 0 && !monitor.stopRequested()) {
    }
    // A built-in agent that cannot listen (another program on its port): the project's address
    // of it would reach that program's agent instead.
    if (agentStarted == 2) {
        const std::shared_ptr<server> agent = monitor.getServer();
        reason = "the built-in agent could not listen on port " + std::to_string(agent ? agent->getPort() : 0) +
                 " (another program may hold it)";
        return runNotPossible;
    }

    std::vector<client*> applied;
    std::set<std::string> cleared;   // agents whose layers were removed before their first configuration
    monitor.setFinishConfig([&applied] {
        for (client* link : applied) stopClientConfiguration(*link);
    });
    // The action refers to this run: it goes on every way out.
    struct finishGuard {
        headlessMonitor& monitor;
        ~finishGuard() {
            monitor.setFinishConfig(nullptr);
            monitor.forgetLinks();
        }
    } guard{monitor};
    const std::string stoppedReason = "the run was stopped before its scripts started";
    for (const projectConfig& entry : project.getConfigurations()) {
        if (monitor.stopRequested()) {
            reason = stoppedReason;
            return runNotPossible;
        }
        if (!isSafeRelativeName(entry.getFile())) {
            reason = "configuration file '" + entry.getFile() + "' is not in the project folder";
            return runNotPossible;
        }
        // An entry whose agent was never set (or a truncated project that names none) names no
        // agent to reach: nothing to try for.
        if (entry.getAgentAddress().empty() || entry.getAgentAddress() == "0.0.0.0:0") {
            reason = "the configuration " + entry.getName() + " has no agent address (" +
                     (entry.getAgentAddress().empty() ? std::string("none") : entry.getAgentAddress()) + ")";
            return runNotPossible;
        }
        client* link = owner->addClient(entry.getAgentAddress(), entry.getName());
        if (!link) {
            reason = "no client for the configuration " + entry.getName();
            return runNotPossible;
        }
        link->setProjectFolder(folder);
        link->onStateChanged(0);
        link->connect();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectMs);
        while (link->getState() != clientEstablished && std::chrono::steady_clock::now() < deadline &&
               !monitor.stopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (monitor.stopRequested()) {
            reason = stoppedReason;
            return runNotPossible;
        }
        if (link->getState() != clientEstablished) {
            reason = "the agent of the configuration " + entry.getName() + " (" + entry.getAgentAddress() +
                     ") was not reached";
            linkRefusedOrSilent(*link, entry, reason);
            return runNotPossible;
        }
        // One agent may serve several configurations: its layers go before the first of them
        // only, so a later configuration never takes down what an earlier one applied.
        if (cleared.insert(entry.getAgentAddress()).second) {
            if (!link->restart()) {
                reason = "the agent of the configuration " + entry.getName() + " (" + entry.getAgentAddress() +
                         ") did not remove its layers";
                linkRefusedOrSilent(*link, entry, reason);
                droppedForLength(*link, reason);
                return runNotPossible;
            }
        } else {
            link->refreshInterfaces();
            for (networkElement* child : link->getRootElement()->getChildren())
                if (auto* itf = dynamic_cast<lowLevelIfElement*>(child)) itf->reassign();
        }
        std::string error;
        // Read from the project folder (the current one) by its project name, as the window reads
        // it: a failure reads the same in both.
        std::vector<std::string> refused;
        if (!link->loadConfigurationFile(entry.getFile(), false, &error, &refused)) {
            reason = "the configuration " + entry.getFile() + " was not loaded" + (error.empty() ? "" : ": " + error);
            linkRefusedOrSilent(*link, entry, reason);
            droppedForLength(*link, reason);
            return runNotPossible;
        }
        for (const std::string& value : refused)
            std::fprintf(stderr, "%s: %s\n", entry.getFile().c_str(), value.c_str());
        if (!link->applyConfiguration(error)) {
            reason = "the configuration " + entry.getName() + " was not applied" + (error.empty() ? "" : ": " + error);
            linkRefusedOrSilent(*link, entry, reason);
            droppedForLength(*link, reason);
            return runNotPossible;
        }
        applied.push_back(link);
        monitor.watchLink(link);
    }

    // The enabled scripts start as a suite does: highest priority first, and among equal
    // priorities the later entry first. Each runs on the engine of its place in the project.
    const std::vector<projectScript>& scripts = project.getScripts();
    std::vector<size_t> order(scripts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return uint32_t(scripts[a].getPriority()) < uint32_t(scripts[b].getPriority());
    });
    std::vector<std::pair<size_t, std::shared_ptr<scriptEngineIf>>> toStart;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const projectScript& entry = scripts[*it];
        if (!entry.getEnabled()) continue;
        if (!isSafeRelativeName(entry.getFile())) {
            reason = "script file '" + entry.getFile() + "' is not in the project folder";
            return runNotPossible;
        }
        std::shared_ptr<scriptEngineIf> engine = owner->getScriptEngine(int(*it));
        if (!engine) {
            reason = "no script engine for " + entry.getFile() + " (a project runs at most " +
                     std::to_string(coordinator::engineCount) + " scripts)";
            return runNotPossible;
        }
        toStart.emplace_back(*it, engine);
    }

    suiteRun run;
    if (monitor.stopRequested()) {
        reason = stoppedReason;
        return runNotPossible;
    }
    owner->setRunState(0);
    // A stop from now on reaches the scripts through the run state; one that came just now
    // breaks them at their first look.
    if (monitor.stopRequested()) owner->setRunState(2);
    owner->setCurrentLine(-1);
    std::vector<std::shared_ptr<scriptEngineIf>> startedEngines;
    for (auto& [index, engine] : toStart) {
        const projectScript& entry = scripts[index];
        const std::string path = folder + "/" + entry.getFile();
        scriptDefinitions definitions;
        engine->listScriptFunctions(path, definitions);
        for (client* link : applied) addConfigurationNames(*link, definitions);
        engine->setClientName(entry.getConfiguration());
        engine->setScript(path);
        engine->prepareRun(entry.getEntry().empty() ? std::string("main") : entry.getEntry());
        owner->setDefinitions(definitions);
        {
            std::lock_guard g(run.mutex);
            ++run.running;
        }
        if (!engine->start(scriptEnded, &run, definitions)) {
            std::lock_guard g(run.mutex);
            --run.running;
            continue;
        }
        startedEngines.push_back(engine);
    }
    {
        std::unique_lock g(run.mutex);
        run.ended.wait(g, [&] { return run.running == 0; });
    }
    for (auto& engine : startedEngines) engine->waitEnded();

    // An agent that sent a reply without end lost its link: the scripts' results do not count.
    for (client* link : applied)
        if (droppedForLength(*link, reason)) return runNotPossible;
    // Events that waited unread until their queue was full were let go: say how many.
    for (client* link : applied)
        for (const std::string& line : droppedEventLines(*link)) std::fprintf(stderr, "vqm: %s\n", line.c_str());
    // What the scripts did on an agent that went away is unknown: the run did not pass.
    if (monitor.anyLinkLost()) return runScriptFailed;
    return scriptRunStatus(startedEngines);
}

std::vector<std::string> droppedEventLines(client& link, std::map<std::string, uint64_t>* reported) {
    std::vector<std::string> lines;
    localLockGuard hold(link.getElementLock());
    std::set<const networkElement*> seen;   // an element filed under its alias as well
    for (const auto& [key, element] : link.getElementMap()) {
        if (!element || !seen.insert(element).second) continue;
        const std::string name = link.getAgentName() + "_" + element->getRawName();
        uint64_t dropped = element->getDroppedEventCount();
        if (reported) {
            uint64_t& said = (*reported)[name];
            const uint64_t total = dropped;
            // A count below the one said is that of an element made again since.
            dropped = total >= said ? total - said : total;
            said = total;
        }
        if (dropped == 0) continue;
        lines.push_back(name + ": " + std::to_string(dropped) +
                        " events were not read and were dropped (Max_Event_Queue_Size " +
                        std::to_string(element->getMaxEventQueueSize()) + ")");
    }
    return lines;
}

int scriptRunStatus(const std::vector<std::shared_ptr<scriptEngineIf>>& engines) {
    for (const auto& engine : engines)
        if (engine && engine->lastRunFailed() && !engine->lastRunExited()) return runScriptFailed;
    return runPassed;
}

} // namespace vq
