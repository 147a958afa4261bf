// Projects deployed to the agent: the auto file, unpacking the bundle, the deployment thread
// with its logs, and the start-up replay of the session file.
#include "agent/deployment.h"

#include "agent/server.h"
#include "agent/session.h"
#include "core/msg.h"
#include "core/protocol.h"
#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/process.h"
#include "core/util/secretMask.h"
#include "core/util/textConversion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <locale.h>
#include <map>
#include <thread>

namespace vq {

namespace {

constexpr size_t maxLine = 1023;

// The auto file's content: the bare name of a bundle in the projects folder; anything else
// (a path, "." or "..", an empty text) names nothing.
bool isBareFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name != "." && name != ".." &&
           name.find('\0') == std::string::npos;
}

// Reads the auto file (at most 1023 bytes); false when it cannot be opened.
bool readAutoFile(const std::string& path, std::string& content) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[maxLine + 1] = {};
    size_t got = fread(buffer, 1, maxLine, f);
    fclose(f);
    content.assign(buffer, got);
    return true;
}

// A folder of the home folder, made (owner only) when it is missing.
std::string homeSubFolder(const char* name) {
    std::string home = homeFolder();
    std::string folder = home + "/" + name;
    ::mkdir(home.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    return folder + "/";
}

} // namespace

std::string deploymentLogStamp() {
    time_t now = time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local)) return std::string();
    char text[128] = {};
    // The stamp is the same whatever the user's locale (the controller program takes it on).
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (strftime_l(text, sizeof text, "%x_%X", &local, cLocale) == 0) return std::string();
    std::string stamp = text;
    for (char& c : stamp)
        if (c == '/' || c == ':') c = '-';
    char tick[16];
    snprintf(tick, sizeof tick, "_%x", unsigned(currentTickMs()));
    return stamp + tick;
}

// ---- what the server keeps of its deployments ------------------------------------------------

struct server::deploymentState {
    struct running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex;
    deploymentRunnerFactory factory;
    std::string deployPath;
    std::vector<running> threads;
    // Runners between load and shutdown, each with whether it was told to give up.
    std::map<deploymentRunner*, bool> runners;
    std::vector<deploymentRunner*> scripts;   // runners whose script part has begun
    bool stopping = false;
};

void server::installDeployment() {
    deployment = std::make_shared<deploymentState>();
}

void server::setDeploymentRunnerFactory(deploymentRunnerFactory factory) {
    std::lock_guard g(deployment->mutex);
    deployment->factory = std::move(factory);
}

void server::setDeployPath(const std::string& path) {
    std::lock_guard g(deployment->mutex);
    deployment->deployPath = path;
}

std::string server::getDeployPath() {
    std::lock_guard g(deployment->mutex);
    return deployment->deployPath;
}

int server::runningDeployments() {
    std::lock_guard g(deployment->mutex);
    int n = 0;
    for (auto& r : deployment->threads)
        if (!r.done->load()) ++n;
    return n;
}

void server::abortDeployments() {
    std::lock_guard g(deployment->mutex);
    for (auto& [r, aborted] : deployment->runners) {
        aborted = true;
        r->abort();
    }
}

void server::takeOverDeployments() {
    std::lock_guard g(deployment->mutex);
    for (deploymentRunner* r : deployment->scripts) {
        log(7, "%s: controller takes over the deployed project", "server::mainThread");
        deployment->runners[r] = true;
        r->abort();
    }
}

void server::joinDeployments() {
    std::vector<deploymentState::running> threads;
    {
        std::lock_guard g(deployment->mutex);
        deployment->stopping = true;
        threads.swap(deployment->threads);
    }
    for (auto& r : threads)
        if (r.thread.joinable()) r.thread.join();
    std::lock_guard g(deployment->mutex);
    deployment->stopping = false;
}

// ---- files ----------------------------------------------------------------------------------

std::string server::autoProjectName() const {
    return "auto" + std::to_string(port) + ".prj";
}

std::string server::projectsFolder() {
    return homeFolder() + "/projects/";
}

void server::removeAutoDeployment() {
    std::string folder = projectsFolder();
    std::string autoFile = folder + autoProjectName();
    std::string name;
    if (!readAutoFile(autoFile, name)) return;
    ::unlink(autoFile.c_str());
    // The auto file names a bundle in the projects folder; anything else is left alone.
    if (!isBareFileName(name)) {
        log(3, "%s: auto file names no project file", "server::removeAutoDeployment");
        return;
    }
    ::unlink((folder + name).c_str());
}

void server::autoDeployStored() {
    std::string name;
    if (!readAutoFile(projectsFolder() + autoProjectName(), name)) return;
    if (!isBareFileName(name)) {
        log(3, "%s: auto file names no project file", "server::autoDeployStored");
        return;
    }
    setDeployPath(projectsFolder() + name);
    deployProject();
}

void server::deployProject() {
    std::string bundle = getDeployPath();
    // Each deployment runs in a folder of its own inside the private temporary folder (made
    // 0700 by mkdtemp), which also holds other deployments' files, the controller's lock and
    // its socket; the folder goes when the run ends.
    std::string folder = deploymentFolder();
    if (folder.empty()) {
        log(3, "%s: no folder for %s", "server::deployProject", bundle.c_str());
        return;
    }
    auto dropFolder = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    };
    std::vector<std::string> names;
    // The bundle's names stay inside the deployment's folder: a bundle holding any absolute name
    // or ".." part is refused as a whole.
    if (!unbundleFiles(bundle, folder, names, std::string(), std::string())) {
        log(3, "%s: cannot unpack %s", "server::deployProject", bundle.c_str());
        dropFolder();
        return;
    }
    std::string projectFile;
    for (const std::string& name : names)
        if (name.find(".prj") != std::string::npos) {
            projectFile = folder + toDiskPath(name);
            break;   // one deployment per bundle: its first project file
        }
    if (projectFile.empty()) {
        log(3, "%s: no project file in %s", "server::deployProject", bundle.c_str());
        dropFolder();
        return;
    }
    setDeployPath(projectFile);
    std::lock_guard g(deployment->mutex);
    if (deployment->stopping) {
        dropFolder();
        return;
    }
    // Threads that have ended are joined here, so finished deployments leave nothing behind.
    auto& threads = deployment->threads;
    for (auto it = threads.begin(); it != threads.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        threads.push_back({std::thread([this, projectFile, folder, done] {
                               prepareThreadSignalStack();
                               clientFunc(projectFile);
                               std::error_code ignored;
                               std::filesystem::remove_all(folder, ignored);
                               done->store(true);
                           }),
                           done});
    } catch (const std::system_error&) {
        log(3, "%s: no thread for the deployment", "server::deployProject");
        dropFolder();
    }
}

std::string server::deploymentFolder() {
    const std::string temp = getTempFolder();
    if (temp.empty()) return temp;
    std::string pattern = temp + "deployment-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::string();
    return pattern + "/";
}

// ---- the deployment thread --------------------------------------------------------------------

void server::clientFunc(const std::string& projectFile) {
    deploymentRunnerFactory factory;
    {
        std::lock_guard g(deployment->mutex);
        factory = deployment->factory;
    }
    std::unique_ptr<deploymentRunner> runner = factory ? factory() : nullptr;
    if (!runner) {
        log(3, "%s: no runner for deployed projects, %s not run", "server::clientFunc", projectFile.c_str());
        return;
    }

    deploymentContext context;
    context.projectFile = projectFile;
    context.projectFolder = parentFolder(projectFile) + "/";
    context.agentAddress = "127.0.0.1:" + std::to_string(port);
    context.logLevel = getLogLevel();
    context.executeEnabled = isExecuteEnabled();
    context.accessUser = accessUser;
    context.accessPassword = accessPassword;
    std::string logs = homeSubFolder("logs");
    std::string stamp = deploymentLogStamp();
    context.clientLog = logFileHandle::open(logs + "client-deployed" + stamp + ".log");
    std::shared_ptr<FILE> output(fopen((logs + "output-deployed" + stamp + ".log").c_str(), "wt"),
                                 [](FILE* f) {
                                     if (f) fclose(f);
                                 });
    std::shared_ptr<std::mutex> outputMutex = std::make_shared<std::mutex>();
    context.output = [output, outputMutex](const char* text, size_t length) {
        if (!output || !text) return;
        // At most 1023 bytes of one print, up to its first zero byte, written as plain text.
        std::string piece(text, strnlen(text, std::min(length, maxLine)));
        // One print, one line: the engine's own lines ("running (0) => …") come without an end.
        if (piece.empty() || piece.back() != '\n') piece += '\n';
        std::lock_guard g(*outputMutex);
        fputs(piece.c_str(), output.get());
        fflush(output.get());
    };
    auto clientLog = [&context](const std::string& line) {
        if (context.clientLog) context.clientLog->write(line + "\n", true);
    };

    {
        std::lock_guard g(deployment->mutex);
        deployment->runners[runner.get()] = false;
    }
    auto leave = [&] {
        std::lock_guard g(deployment->mutex);
        deployment->runners.erase(runner.get());
        std::erase(deployment->scripts, runner.get());
    };
    auto aborted = [&] {
        std::lock_guard g(deployment->mutex);
        auto it = deployment->runners.find(runner.get());
        return deployment->stopping || (it != deployment->runners.end() && it->second);
    };

    if (!runner->load(context)) {
        log(3, "%s: cannot load %s", "server::clientFunc", projectFile.c_str());
        leave();
        runner.reset();
        if (context.clientLog) context.clientLog->close();
        return;
    }
    log(7, "%s: running %s", "server::clientFunc", projectFile.c_str());
    runner->connect();
    // The client reaches this agent through its listener; it may be refused while another
    // controller holds the agent, so the wait has an end.
    bool connected = false;
    for (int waited = 0; !aborted(); waited += 100) {
        if ((connected = runner->isConnected())) break;
        if (waited >= deployConnectTimeoutMs) break;
        sleepMs(100);
    }
    if (connected) {
        {
            std::lock_guard g(deployment->mutex);
            deployment->scripts.push_back(runner.get());
        }
        runner->run();
    } else {
        log(3, "%s: deployed client not connected", "server::clientFunc");
        clientLog("server::clientFunc: no connection to the agent");
    }
    leave();
    runner->shutdown();
    runner.reset();
    if (context.clientLog) context.clientLog->close();
    log(7, "%s: deployment of %s ended", "server::clientFunc", projectFile.c_str());
}

// ---- start-up replay ----------------------------------------------------------------------

std::string server::sessionFileName() {
    return homeFolder() + "/session.txt";
}

namespace {

// A temporary session of the replay: it keeps what the agent answers, so that a refused line
// can be logged with its answer.
class replaySession : public session {
public:
    explicit replaySession(server* owner) : session(owner) {
        setKind(inBand);
        setReplyPacket(&packet);
    }
    bool sendReply(msg& m) override {
        text.append(reinterpret_cast<const char*>(m.getData(-1)), size_t(std::max(0, m.getLength(-1))));
        return true;
    }
    msg packet;
    std::string text;
};

// Longest line the replay runs: a saved value may be long (an event filter, a timer text).
constexpr size_t maxReplayLine = 1u << 20;

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

} // namespace

void server::replaySessionFile() {
    FILE* f = fopen(sessionFileName().c_str(), "rt");
    if (!f) return;
    // "% layer <n>" before a line that makes layers: the number its first layer had when the
    // session was saved. The replay hands out that number again (numbers only grow), so the
    // lines that name layers by number find the same layers.
    int savedNumber = 0;
    char chunk[4096];
    std::string line;
    bool overLong = false;
    for (;;) {
        line.clear();
        bool complete = false;
        while (fgets(chunk, sizeof chunk, f)) {
            if (!overLong) line += chunk;
            if (line.size() > maxReplayLine) {
                overLong = true;
                line.clear();
            }
            size_t n = strlen(chunk);
            if (n && chunk[n - 1] == '\n') {
                complete = true;
                break;
            }
        }
        if (!complete) break;   // the end of the file: a last line without a line end is not run
        if (overLong) {
            overLong = false;
            log(3, "%s: session line too long, skipped", "server::replaySessionFile");
            continue;
        }
        if (line[0] == '%') {
            int number = 0;
            if (sscanf(line.c_str(), "%% layer %d", &number) == 1 && number > 0) savedNumber = number;
            continue;
        }
        if (savedNumber > 0) {
            protocol::advanceInstanceCounter(savedNumber);
            const int next = protocol::getInstanceCounter();
            if (next != savedNumber)
                log(3, "%s: layer %d of the session comes back as %d", "server::replaySessionFile", savedNumber,
                    next);
            savedNumber = 0;
        }
        auto s = std::make_shared<replaySession>(this);
        s->setLogSink(this);
        s->appendInput(line.data(), line.size());
        if (!newInData(*s, false)) {
            // Every refused line is told: the user's saved work would otherwise go unnoticed.
            log(3, "%s: refused: %s => %s", "server::replaySessionFile", maskSecretText(withoutLineEnd(line)).c_str(),
                maskSecretText(withoutLineEnd(s->text)).c_str());
        }
    }
    fclose(f);
}

} // namespace vq
