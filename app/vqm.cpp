// Velotra Quillmar: the controller ("vqm"). Without a display it runs a project:
//   vqm -silent <project.prj>
// applies every configuration of the project to its agent, runs the project's enabled scripts
// side by side and exits with 0 when they all passed, 1 when one failed and 2 when the project
// could not be run. Its built-in agent serves 127.0.0.1 port 2105 plus the agent settings' port
// offset (the settings of quillmar, ~/.config/Velotra Quillmar/agent.conf).
#include "agent/agentSettings.h"
#include "agent/server.h"
#include "controller/deployedProject.h"
#include "controller/monitor/headlessRun.h"
#include "scripting/luascript.h"

#include <QCoreApplication>
#include <QTimer>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

const char* const usageText = "Hmmm... something missing here; usage: -run/load [full path to .prj file]";

struct options {
    std::string projectPath;
    bool silent = false;
    bool loadOnly = false;
    bool noAgent = false;
    bool missingPath = false;
};

options readOptions(int argc, char** argv) {
    options o;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-ni" || word == "-na") {
            o.noAgent = true;
        } else if (word == "-run" || word == "-load" || word == "-silent") {
            if (i + 1 >= argc) {
                o.missingPath = true;
                break;
            }
            o.projectPath = argv[++i];
            if (word == "-load") o.loadOnly = true;
            if (word == "-silent") o.silent = true;
        }
    }
    return o;
}

// SIGINT and SIGTERM stop the scripts (their configurations stay); the run then ends.
std::mutex stoppableMutex;
vq::headlessMonitor* stoppable = nullptr;

void setStoppable(vq::headlessMonitor* monitor) {
    std::lock_guard g(stoppableMutex);
    stoppable = monitor;
}

} // namespace

int main(int argc, char** argv) {
    const options o = readOptions(argc, argv);
    if (o.missingPath) {
        std::fprintf(stderr, "%s\n", usageText);
        return 1;
    }
    if (!o.silent) {
        std::fprintf(stderr,
                     "vqm: the main window is not available yet; run a project without it:\n"
                     "  vqm -silent <project.prj>\n");
        return 1;
    }

    QCoreApplication app(argc, argv);
    // Qt takes on the user's locale; numbers keep their '.' (Lua's tostring, values sent to the
    // agents, texts read back from them).
    setlocale(LC_NUMERIC, "C");
    QCoreApplication::setOrganizationName("Velotra Quillmar");
    QCoreApplication::setOrganizationDomain("Velotra Quillmar");
    QCoreApplication::setApplicationName("Velotra Quillmar");

    vq::agentSettings settings;
    std::string error;
    if (!settings.load(vq::agentSettings::defaultFile(), error)) {
        std::fprintf(stderr, "vqm: %s\n", error.c_str());
        return 2;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);   // the end of the run, for the signal thread
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    vq::installScriptEngine();
    vq::vyxMonitor::startSettings start;
    start.portOffset = settings.portOffset;
    start.noAgent = o.noAgent;
    start.agentFlag = settings.virtualMedia;
    start.agentDelayMs = 0;
    start.configureAgent = [&settings](vq::server& agent) {
        settings.applyTo(agent);
        agent.setDeploymentRunnerFactory(vq::deployedProjectRunnerFactory());
    };
    auto monitor = std::make_unique<vq::headlessMonitor>(start);
    setStoppable(monitor.get());
    monitor->openAgentGate();

    // Signals are taken by a thread of their own; it ends once the run has ended.
    std::thread signalThread([&stopSignals] {
        int received = 0;
        while (sigwait(&stopSignals, &received) == 0) {
            if (received == SIGUSR1) return;
            std::lock_guard g(stoppableMutex);
            if (stoppable) stoppable->requestStop();
        }
    });

    int status = vq::runNotPossible;
    std::thread runner;
    QTimer::singleShot(0, &app, [&] {
        runner = std::thread([&] {
            std::string reason;
            status = vq::runProjectHeadless(*monitor, o.projectPath, reason);
            if (status == vq::runNotPossible) std::fprintf(stderr, "vqm: %s\n", reason.c_str());
            QMetaObject::invokeMethod(&app, [&app] { app.exit(0); }, Qt::QueuedConnection);
        });
    });
    app.exec();
    if (runner.joinable()) runner.join();
    setStoppable(nullptr);
    monitor.reset();
    pthread_kill(signalThread.native_handle(), SIGUSR1);
    signalThread.join();
    return status;
}
