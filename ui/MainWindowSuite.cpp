// Suite and script runs: the Scripts menu's commands on the active script window and on the
// project's suite, the configuration check before every run, the enabled state of the commands,
// a configuration assigned to a script entry, and what ends or breaks a suite (terminate, a
// stopped configuration, a fatal interface error).
#include "ui/MainWindow.h"
#include "controller/coordinator.h"
#include "controller/monitor/headlessRun.h"
#include "controller/monitor/vyxMonitor.h"
#include "scripting/luascript.h"
#include "ui/AgentClient.h"
#include "ui/CodeClient.h"
#include "ui/TreeWidgetItem.h"
#include "ui/dialogHelpers.h"
#include "ui/localMonitor.h"
#include "ui/localProject.h"

#include <QAction>
#include <QElapsedTimer>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSettings>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>

namespace vq {

namespace {

QString fromBytes(const std::string& text) {
    return QString::fromUtf8(text.data(), int(text.size()));
}

std::string toBytes(const QString& text) {
    return text.toUtf8().toStdString();
}

} // namespace

// ---- helpers -----------------------------------------------------------------------------------------

CodeClient* MainWindow::findScriptWindow(const QString& file) const {
    for (QMdiSubWindow* sub : mdiArea->subWindowList()) {
        auto* code = qobject_cast<CodeClient*>(sub->widget());
        if (code && code->currentFile() == file) return code;
    }
    return nullptr;
}

void MainWindow::activateLater(QPointer<MainClient> window) {
    if (!window) return;
    // The previous window comes forward again once the runs have started.
    QTimer::singleShot(500, this, [this, window] {
        if (!window || closing) return;
        for (QMdiSubWindow* sub : mdiArea->subWindowList())
            if (sub->widget() == window.data()) mdiArea->setActiveSubWindow(sub);
    });
}

AgentClient* MainWindow::rowConfigWindow(QTreeWidgetItem* row) {
    // The row's configuration window comes forward, when it is open.
    const QString alias = itemAlias(row->text(0));
    for (QMdiSubWindow* sub : mdiArea->subWindowList()) {
        auto* window = qobject_cast<AgentClient*>(sub->widget());
        if (window && !alias.isEmpty() && window->currentFile() == alias) {
            mdiArea->setActiveSubWindow(sub);
            return window;
        }
    }
    return activeConfigWindow();
}

bool MainWindow::anyProjectScriptIdle() {
    for (const projectScript& entry : project->getScripts()) {
        CodeClient* code = findScriptWindow(fromBytes(entry.getFile()));
        if (!code) continue;
        code->refresh();
        if (code->runAct->isEnabled()) return true;
    }
    return false;
}

bool MainWindow::anyProjectScriptRunning() {
    for (const projectScript& entry : project->getScripts()) {
        CodeClient* code = findScriptWindow(fromBytes(entry.getFile()));
        if (!code) continue;
        code->refresh();
        if (code->stopAct->isEnabled()) return true;
    }
    return false;
}

// ---- the configuration check -------------------------------------------------------------------------

bool MainWindow::checkConfigurations(bool report, bool connect) {
    if (discoveryFailed) {
        discoveryFailed = false;
        return false;
    }
    const QPointer<MainClient> before = activeClientWindow();
    auto restore = [this, &before] {
        if (!before) return;
        for (QMdiSubWindow* sub : mdiArea->subWindowList())
            if (sub->widget() == before.data()) mdiArea->setActiveSubWindow(sub);
    };
    for (int i = 0; i < configFilesItem->childCount(); ++i) {
        if (!openProjectItem(configFilesItem->child(i), 0, connect)) return false;
        AgentClient* window = rowConfigWindow(configFilesItem->child(i));
        if (!window) continue;
        window->resetAll();
        if (window->isRunning()) continue;
        const QString name = window->currentFile();
        restore();
        if (report)
            showInformation(tr("%1 configuration is not active.\n\nPlease manually start configuration before "
                               "running script.")
                                .arg(name),
                            QMessageBox::Ok);
        return false;
    }
    restore();
    return true;
}

// ---- the active script window ------------------------------------------------------------------------

void MainWindow::runScript() {
    const QPointer<MainClient> child = activeClientWindow() ? activeClientWindow() : activeScriptWindow();
    if (!checkConfigurations(true, true) || !child || child->getClient()) return;
    if (auto* code = qobject_cast<CodeClient*>(child.data())) code->runScript();
}

void MainWindow::contScript() {
    const QPointer<MainClient> child = activeClientWindow() ? activeClientWindow() : activeScriptWindow();
    if (!checkConfigurations(true, true) || !child || child->getClient()) return;
    if (auto* code = qobject_cast<CodeClient*>(child.data())) code->resume();
}

void MainWindow::pauseScript() {
    const QPointer<MainClient> child = activeClientWindow() ? activeClientWindow() : activeScriptWindow();
    if (!checkConfigurations(true, true) || !child || child->getClient()) return;
    if (auto* code = qobject_cast<CodeClient*>(child.data())) code->pause();
}

void MainWindow::stopScript() {
    if (CodeClient* code = activeScriptWindow()) code->stopScript();
}

// ---- the suite ---------------------------------------------------------------------------------------

void MainWindow::runSuite() {
    if (insideSuiteRun) {
        // An apply's dialog runs an event loop: a suite asked for meanwhile follows this one.
        QTimer::singleShot(0, this, &MainWindow::runSuite);
        return;
    }
    insideSuiteRun = true;
    runSuiteOnOpen = true;
    windowBeforeSuite = activeClientWindow();
    suiteConfigWindows.clear();
    for (int i = 0; i < configFilesItem->childCount(); ++i) {
        openProjectItem(configFilesItem->child(i), 0, true);
        AgentClient* window = rowConfigWindow(configFilesItem->child(i));
        if (!window) continue;
        suiteConfigWindows.append(window);
        if (!window->isSaved()) window->saveCfg();
        window->apply();
        if (leftWith >= 0) {
            // The apply's failure ended the command-line run: nothing more is opened or started.
            insideSuiteRun = false;
            return;
        }
    }
    for (int i = 0; i < scriptFilesItem->childCount(); ++i) openProjectItem(scriptFilesItem->child(i), 0, true);

    // Highest priority first; among equal priorities the later entry of the project first.
    std::vector<projectScript> entries = project->getScripts();
    std::stable_sort(entries.begin(), entries.end(), projectScriptPriorityLess);
    suiteRunList.clear();
    suiteEngines.clear();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!it->getEnabled()) continue;
        const QString file = fromBytes(it->getFile());
        if (!openScriptWindow(file, fromBytes(it->getEntry()), QString())) continue;
        if (CodeClient* code = findScriptWindow(file)) suiteRunList.append(code);
    }

    if (QSettings(PRODUCT_NAME, PRODUCT_NAME).value("clearOutput", true).toBool()) clearOutput();
    const bool ready = checkConfigurations(false, false);
    // What was dropped before this suite is not its own.
    for (const QPointer<AgentClient>& window : suiteConfigWindows)
        if (client* link = window ? window->getClient() : nullptr) droppedEventLines(*link, &droppedReported);
    suiteDropsReported = false;
    if (ready)
        for (const QPointer<CodeClient>& code : suiteRunList)
            if (code && code->runScript()) suiteEngines.push_back(code->getScriptEngine());
    activateLater(windowBeforeSuite);
    insideSuiteRun = false;
    // Every window of the command-line run was open before its suite: none that opens later
    // starts the suite again.
    if (commandLineRun) runSuiteOnOpen = false;
    // The suite of a command-line run whose configurations did not all start: no script runs, so
    // nothing would ever end the program; it ends as a "-silent" run would.
    const bool firstOfRun = commandLineRun && !commandLineSuiteStarted;
    if (commandLineRun) commandLineSuiteStarted = true;
    if (!ready && firstOfRun) {
        for (const QPointer<AgentClient>& window : suiteConfigWindows)
            if (window && !window->isRunning()) {
                configurationNotApplied(window);
                return;
            }
        abandonCommandLineRun(tr("the configurations of the project were not applied"));
    }
}

void MainWindow::stopSuite() {
    if (closing) {
        // The window goes: the scripts that run end, no window is opened for it.
        if (auto owner = monitor ? monitor->getCoordinator() : nullptr) owner->setRunState(2);
        return;
    }
    windowBeforeSuite = activeClientWindow();
    for (const projectScript& entry : project->getScripts()) {
        const QString file = fromBytes(entry.getFile());
        if (!openScriptWindow(file, "main", QString())) continue;
        if (CodeClient* code = findScriptWindow(file)) code->stopScript();
    }
    activateLater(windowBeforeSuite);
}

void MainWindow::deploySuite() {
    closeProject(true, true);
}

void MainWindow::updateScript() {
    clearOutputAct->setEnabled(true);
    QList<QAction*> scriptActions = {runScriptAct,   menuRunScriptAct,   stopScriptAct,  menuStopScriptAct,
                                     contScriptAct,  menuContScriptAct,  pauseScriptAct, menuPauseScriptAct};
    MainClient* child = activeClientWindow();
    CodeClient* code = child ? qobject_cast<CodeClient*>(child) : activeScriptWindow();
    if (code) {
        code->refresh();
        const bool inProject = project->hasScript(toBytes(code->currentFile()));
        auto owner = monitor ? monitor->getCoordinator() : nullptr;
        const bool paused = owner && owner->getRunState() == 1;
        const bool canRun = code->runAct->isEnabled() && inProject;
        const bool canStop = code->stopAct->isEnabled() && inProject;
        runScriptAct->setEnabled(canRun);
        menuRunScriptAct->setEnabled(canRun);
        stopScriptAct->setEnabled(canStop);
        menuStopScriptAct->setEnabled(canStop);
        contScriptAct->setEnabled(canStop && paused);
        menuContScriptAct->setEnabled(canStop && paused);
        pauseScriptAct->setEnabled(canStop && !paused);
        menuPauseScriptAct->setEnabled(canStop && !paused);
    } else {
        for (QAction* action : scriptActions) action->setEnabled(false);
    }
    const bool haveScripts = !project->getScripts().empty();
    const bool idle = haveScripts && anyProjectScriptIdle();
    const bool running = haveScripts && anyProjectScriptRunning();
    runSuiteAct->setEnabled(idle);
    deploySuiteAct->setEnabled(idle);
    stopSuiteAct->setEnabled(running);
    dumpStatsAct->setEnabled(running);
}

void MainWindow::setCfgToScript() {
    auto* action = qobject_cast<QAction*>(sender());
    if (!action || !currentItem) return;
    QString configuration = action->text();
    if (configuration == "None") configuration.clear();
    CodeClient* selected = findScriptWindow(rowScriptFile(currentItem->text(0)));
    if (!selected || selected->getConfiguration() == configuration) return;
    projectSaved = false;
    selected->setConfiguration(configuration);
    QString text = currentItem->text(0);
    const int config = text.indexOf(", config");
    const int brace = text.indexOf('}');
    if (config >= 0)
        text = text.left(config);
    else if (brace >= 0)
        text = text.left(brace);
    if (!configuration.isEmpty()) text += ", config:" + configuration;
    text += "}";
    currentItem->setText(0, text);
    updateTitle();
}

// ---- what ends or breaks a suite ---------------------------------------------------------------------

void MainWindow::onScriptDone() {
    // The engine's thread: the window's part runs on the GUI thread.
    QMetaObject::invokeMethod(this, [this] { scriptDone(); }, Qt::QueuedConnection);
}

void MainWindow::scriptDone() {
    if (closing) return;
    for (const QPointer<AgentClient>& window : suiteConfigWindows)
        if (window) window->resetConnections();
    bool suiteEnded = !suiteEngines.empty();
    for (const auto& engine : suiteEngines)
        if (engine && engine->isRunning()) suiteEnded = false;
    if (suiteEnded) reportDroppedEvents();
    if (!quitAfterScript) return;
    if (finishingConfigurations) {
        // The configurations a script finished are still stopping: the quit follows them.
        quitAfterFinish = true;
        return;
    }
    // A command-line run ends once the last script it started has ended.
    for (QMdiSubWindow* sub : mdiArea->subWindowList())
        if (auto* code = qobject_cast<CodeClient*>(sub->widget()); code && code->isRunning()) return;
    for (const auto& engine : suiteEngines)
        if (engine && engine->isRunning()) return;
    // The quit that follows is that of an ended command-line run: it asks nothing.
    if (commandLineRun) commandLineRunEnded = true;
    emit forceQuit();
}

void MainWindow::reportDroppedEvents() {
    if (suiteDropsReported) return;
    suiteDropsReported = true;
    for (const QPointer<AgentClient>& window : suiteConfigWindows) {
        client* link = window ? window->getClient() : nullptr;
        if (!link) continue;
        for (const std::string& line : droppedEventLines(*link, &droppedReported)) {
            if (commandLineRun) {
                reportUnattended(QString::fromStdString(line));
            } else {
                const std::string text = line + "\n";
                printOutput(text.data(), text.size());
            }
        }
    }
}

bool MainWindow::runsCommandLineProject() const {
    // From its loading on, as long as that project stays open.
    return !loadOnly && commandLineEpoch >= 0 && commandLineEpoch == projectEpoch;
}

void MainWindow::abandonCommandLineRun(const QString& reason) {
    // The program is leaving already: its reason has been given.
    if (leftWith >= 0) return;
    std::fprintf(stderr, "vqm: %s\n", reason.toLocal8Bit().constData());
    commandLineEpoch = -1;
    leaveProgram(runNotPossible);
}

bool MainWindow::isUnattendedRun() const {
    // The command-line project, or the command-line run's own suite (started before it ran),
    // or a program that is leaving already.
    return commandLineProgram || runsCommandLineProject() || (commandLineRun && !commandLineSuiteStarted) ||
           leftWith >= 0;
}

void MainWindow::configurationNotApplied(AgentClient* window) {
    if (!window) return;
    // The window's failure text, if any, on the same one line.
    QString failure = QString::fromStdString(window->getFailureText()).simplified();
    QString reason = tr("the configuration %1 was not applied").arg(window->currentFile());
    if (!failure.isEmpty()) reason += ": " + failure;
    abandonCommandLineRun(reason);
}

int MainWindow::commandLineRunStatus() const {
    const int status = scriptRunStatus(suiteEngines);
    // What the scripts did on an agent that went away is unknown: the run did not pass, as
    // under -silent.
    if (status == runPassed && agentLostInRun) return runScriptFailed;
    return status;
}

void MainWindow::endCommandLineRun() {
    const int status = commandLineRunStatus();
    // A script's exit can end the run before the suite's end was seen.
    reportDroppedEvents();
    // An unattended run asks nothing: the windows it opened are no change of the user's to keep,
    // and the project file on disk stays as it was.
    projectSaved = true;
    closeProject(false, false);
    leaveProgram(status);
}

void MainWindow::startCommandLineSuite(bool loadOnly) {
    // Only a run ends the program with its last script; a project that was only loaded stays
    // open for its user, whatever scripts they run in it.
    if (loadOnly) return;
    quitAfterScript = true;
    commandLineRun = true;
    agentLostInRun = false;
    configuredWindows = 0;
    configuringSince.start();
    configuringEpoch = projectEpoch;
    QTimer::singleShot(1500, this, &MainWindow::runSuiteOnceConfigured);
}

void MainWindow::runSuiteOnceConfigured() {
    // The run has ended, or its project went.
    if (leftWith >= 0 || closing || configuringEpoch != projectEpoch || !configFilesItem) return;
    // The configurations reach their agents one after another: the suite applies them all and
    // starts once the last one's window is open.
    int opened = 0;
    QTreeWidgetItem* waiting = nullptr;
    for (int i = 0; i < configFilesItem->childCount(); ++i) {
        QTreeWidgetItem* row = configFilesItem->child(i);
        if (qobject_cast<AgentClient*>(findClientWindow(itemAlias(row->text(0)), false)))
            ++opened;
        else if (!waiting)
            waiting = row;
    }
    // An entry taken from the pending ones gets its row once its agent has been searched for.
    const bool pending = !project->getPendingConfigurations().empty() ||
                         project->getConfigurations().size() != size_t(configFilesItem->childCount());
    if (!waiting && !pending) {
        runSuite();
        return;
    }
    if (opened != configuredWindows) {
        configuredWindows = opened;
        configuringSince.start();
    }
    if (configuringSince.elapsed() > configurationWaitMs) {
        // No configuration window opened for that long: the agent being reached never answered.
        if (waiting)
            abandonCommandLineRun(tr("the agent of the configuration %1 (%2) was not reached")
                                      .arg(itemAlias(waiting->text(0)), itemAddress(waiting->text(0))));
        else
            abandonCommandLineRun(tr("the configurations of the project were not applied"));
        return;
    }
    QTimer::singleShot(200, this, &MainWindow::runSuiteOnceConfigured);
}

void MainWindow::configWindowOpened() {
    if (!runSuiteOnOpen) return;
    QTimer::singleShot(0, this, [this] {
        runSuiteAct->trigger();
        runSuiteOnOpen = false;
    });
}

void MainWindow::onTerminate() {
    if (commandLineRun) {
        commandLineRunEnded = true;
        goQuit();
    } else
        luaPrintf("termination only possible from command line execution");
}

void MainWindow::onStopAgent() {
    if (!closing) stopSuite();
}

void MainWindow::onFatalError(QString name, QString accessId, QString msg) {
    fatalLock.lock();
    if (project->getScripts().empty() || !anyProjectScriptRunning()) {
        fatalLock.unlock();
        return;
    }
    stopSuite();
    fatalLock.unlock();
    const QString text = accessId == "0" ? tr("Fatal Error: Interface [%1] %2").arg(name, msg)
                                         : tr("Interface '%1' failed to allocate instance '%2' [%3]").arg(name, accessId, msg);
    showWarning(text, QMessageBox::Ok);
}

} // namespace vq
