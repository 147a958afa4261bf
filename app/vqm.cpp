// Velotra Quillmar: the controller ("vqm"). It shows the main window with its built-in agent;
// without a display it runs a project:
//   vqm -silent <project.prj>
// applies every configuration of the project to its agent, runs the project's enabled scripts
// side by side and exits with 0 when they all passed, 1 when one failed (or ended with exit(n),
// n not 0) and 2 when the project could not be run. Its built-in agent serves 127.0.0.1 port
// 2105 plus the agent settings' port offset (the settings of quillmar,
// ~/.config/Velotra Quillmar/agent.conf).
#include "agent/agentSettings.h"
#include "agent/server.h"
#include "controller/deployedProject.h"
#include "controller/monitor/headlessRun.h"
#include "controller/vyxProject.h"
#include "core/util/platform.h"
#include "elements/network/azureElement.h"
#include "framework/BasicObject.h"
#include "framework/util/network.h"
#include "scripting/luascript.h"
#include "ui/MainWindow.h"
#include "ui/OutputClient.h"
#include "ui/programStart.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QSettings>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// SIGINT and SIGTERM stop the scripts (their configurations stay); the run then ends.
std::mutex stoppableMutex;
vq::headlessMonitor* stoppable = nullptr;

void setStoppable(vq::headlessMonitor* monitor) {
    std::lock_guard g(stoppableMutex);
    stoppable = monitor;
}

// The controller settings the element classes read.
void applyElementSettings() {
    QSettings settings("Velotra Quillmar", "Velotra Quillmar");
    vq::azureElement::setHubDomainSuffix(
        settings.value("azureHubDomainSuffix", ".azure-devices.net").toString().toStdString());
}

// The log of the stacks of a run without a display: "endpoint<time>.log" in the home folder's
// "logs" (readable by its owner only); null when it cannot be made, and the lines are dropped.
FILE* openStackLog() {
    const std::string home = vq::homeFolder();
    ::mkdir(home.c_str(), 0700);
    const std::string logs = home + "/logs";
    ::mkdir(logs.c_str(), 0700);
    const std::string path = logs + "/endpoint" + vq::OutputClient::startStamp() + ".log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "a");
    if (!file) ::close(fd);
    return file;
}

} // namespace

// The project run without a display.
int runSilent(const vq::startOptions& o, int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Qt takes on the user's locale; numbers keep their '.' (Lua's tostring, values sent to the
    // agents, texts read back from them).
    setlocale(LC_NUMERIC, "C");
    QCoreApplication::setOrganizationName("Velotra Quillmar");
    QCoreApplication::setOrganizationDomain("Velotra Quillmar");
    QCoreApplication::setApplicationName("Velotra Quillmar");
    applyElementSettings();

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

    // Every start makes what is missing of the home folder, the examples and their certificates
    // among it, as the window does: a first run without a display can name an example.
    if (struct stat st; !vq::profileFolder().empty() && ::stat(vq::profileFolder().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        vq::prepareHomeFolder(vq::homeFolder());

    // A project that cannot be read is said at once, before any agent starts for it.
    if (vq::vyxProject probe; !probe.load(o.projectPath, &error)) {
        std::fprintf(stderr, "vqm: cannot read the project %s: %s\n", o.projectPath.c_str(), error.c_str());
        return vq::runNotPossible;
    }

    // Standard output carries what the scripts print: the stacks' own log lines (the SIP
    // endpoint's, for one) go to a file of their own beside the output logs.
    vq::BasicObject::SetDefaultLogFile(openStackLog());

    vq::installScriptEngine();
    vq::vyxMonitor::startSettings start;
    start.portOffset = settings.portOffset;
    start.noAgent = o.noAgent || o.newInstance;
    start.agentFlag = settings.virtualMedia;
    start.agentDelayMs = 0;
    start.configureAgent = [&settings](vq::server& agent) {
        settings.applyTo(agent);
        agent.setDeploymentRunnerFactory(vq::deployedProjectRunnerFactory());
    };
    auto monitor = std::make_unique<vq::headlessMonitor>(start);
    // Agents that ask for access credentials are shown those of this user's agent settings.
    monitor->getCoordinator()->setAgentCredentials(settings.accessUser, settings.accessPassword);
    setStoppable(monitor.get());
    monitor->openAgentGate();

    // Signals are taken by a thread of their own; it ends once the run has ended.
    std::atomic<bool> interrupted{false};
    std::thread signalThread([&stopSignals, &interrupted] {
        vq::prepareThreadSignalStack();
        int received = 0;
        while (sigwait(&stopSignals, &received) == 0) {
            if (received == SIGUSR1) return;
            interrupted = true;
            std::lock_guard g(stoppableMutex);
            if (stoppable) stoppable->requestStop();
        }
    });

    int status = vq::runNotPossible;
    std::thread runner;
    QTimer::singleShot(0, &app, [&] {
        runner = std::thread([&] {
            vq::prepareThreadSignalStack();
            std::string reason;
            status = vq::runProjectHeadless(*monitor, o.projectPath, reason);
            if (status == vq::runNotPossible) {
                std::fprintf(stderr, "vqm: %s\n", reason.c_str());
            } else if (interrupted) {
                // Scripts that a signal broke did not pass, whatever they caught.
                status = vq::runScriptFailed;
                std::fprintf(stderr, "vqm: interrupted\n");
            }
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

// The windowed controller.
int runWindowed(const vq::startOptions& o, int argc, char** argv) {
    vq::registerResources();
    QApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");
    QCoreApplication::setOrganizationName(vq::PRODUCT_NAME);
    QCoreApplication::setOrganizationDomain(vq::PRODUCT_NAME);
    QCoreApplication::setApplicationName(vq::PRODUCT_NAME);
    QApplication::setWindowIcon(QIcon(":/images/quillmar.png"));
    applyElementSettings();
    const int optionStatus = vq::optionsExitStatus(o);
    if (optionStatus >= 0) return optionStatus;

    vq::registerFileType(QCoreApplication::applicationFilePath());

    // One instance per user, unless a new one is asked for.
    vq::instanceGuard guard;
    if (!o.newInstance) {
        if (guard.raiseOther()) return 0;
        guard.listen();
    }
    const int instanceCount = guard.takeSlot();

    // The project path as the user gave it, before the home folder becomes the current folder.
    const QString projectArgument =
        o.projectPath.empty() ? QString() : QFileInfo(QString::fromStdString(o.projectPath)).absoluteFilePath();
    const std::string profile = vq::profileFolder();
    struct stat st;
    if (profile.empty() || ::stat(profile.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return vq::homeFolderMissing(profile.empty() ? std::string("$HOME") : profile + "/");
    const std::string home = vq::homeFolder();
    vq::prepareHomeFolder(home);
    if (::chdir(home.c_str()) != 0) return vq::homeFolderMissing(home);
    vq::networkStartup();
    std::signal(SIGPIPE, SIG_IGN);
    vq::installScriptEngine();

    auto window = std::make_unique<vq::MainWindow>(instanceCount, o.noAgent, o.newInstance, false);
    window->setMultipleAccess(o.multipleAccess);
    window->disableCrashHandlers(o.noCrashHandler);
    window->setProjectToOpen(projectArgument, o.loadOnly);
    if (o.clearSettings) vq::MainWindow::clearSettings();
    window->show();
    QObject::connect(&guard, &vq::instanceGuard::raiseRequested, window.get(), [w = window.get()] {
        w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        w->showMaximized();
        w->raise();
        w->activateWindow();
    });
    const int status = app.exec();
    window.reset();
    return status;
}

int main(int argc, char** argv) {
    const vq::startOptions o = vq::parseOptions(std::vector<std::string>(argv, argv + argc));
    if (o.missingPath && o.missingAfter == "-silent") {
        std::fprintf(stderr, "%s\n", vq::USAGE_TEXT);
        return 1;
    }
    if (o.silent && o.toolOption.empty()) return runSilent(o, argc, argv);
    return runWindowed(o, argc, argv);
}
