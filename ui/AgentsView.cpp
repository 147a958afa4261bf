// The Agents view of the main window (searching for agents, adding one by address, connecting
// under an alias, following each link's state, opening its configuration window) and the
// commands that act on configuration windows.
#include "core/util/addressText.h"
#include "core/util/textConversion.h"
#include "framework/util/addresses.h"
#include "framework/util/fileHelpers.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/localMonitor.h"
#include "ui/localProject.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>

namespace vq {

namespace {

// An alias names the link, the window and the configuration file that a project keeps for it.
bool isUsableAlias(const QString& alias) {
    if (alias.isEmpty() || alias == "." || alias == "..") return false;
    for (const QChar c : alias)
        if (c == '/' || c == '\\' || c.category() == QChar::Other_Control) return false;
    return true;
}

// Starts a search and shows a modal dialog driven by the monitor's progress until it reaches its
// maximum. The dialog listens before the search starts, so no report is missed.
void runSearch(MainWindow* window, localMonitor* monitor, const std::string& target, const QString& label,
               int maximum, bool show) {
    if (!show) {
        monitor->discover(target);
        return;
    }
    QProgressDialog dialog(label, QObject::tr("Cancel"), 0, maximum, window);
    dialog.setWindowTitle(PRODUCT_NAME);
    dialog.setMinimumWidth(int(250 * screenScaleFactor()));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(true);
    dialog.setValue(0);
    const auto progress =
        QObject::connect(monitor, &localMonitor::progressDiscoverSignal, &dialog, &QProgressDialog::setValue);
    const auto cancel = QObject::connect(&dialog, &QProgressDialog::canceled, monitor, &localMonitor::abortDiscover);
    // A search that found nothing also ends the dialog.
    const auto failed = QObject::connect(monitor, &localMonitor::signalFailToDiscover, &dialog,
                                         [&dialog] { dialog.setValue(dialog.maximum()); });
    monitor->discover(target);
    dialog.exec();
    QObject::disconnect(progress);
    QObject::disconnect(cancel);
    QObject::disconnect(failed);
}

// Where a row keeps the count of events its agent dropped for the link.
constexpr int droppedEventsRole = Qt::UserRole + 1;
const QString droppedEventsMark = " (events dropped: ";

// Column 1: the link state, followed by the count of dropped events once there is one.
void showLinkState(QTreeWidgetItem* row, const QString& state) {
    const quint64 dropped = row->data(1, droppedEventsRole).toULongLong();
    row->setText(1, dropped == 0 ? state : state + droppedEventsMark + QString::number(dropped) + ")");
    if (dropped != 0) row->setToolTip(1, row->text(1));
}

} // namespace

QString MainWindow::linkStateOf(const QTreeWidgetItem* row) {
    const QString shown = row->text(1);
    const int mark = shown.indexOf(droppedEventsMark);
    return mark < 0 ? shown : shown.left(mark);
}

QString MainWindow::linkStateText(int state) {
    switch (state) {
    case 0:
        return "idle";
    case 1:
        return "disconnected";
    case 3:
    case 5:
        return "connecting";
    case 4:
        return "timeout";
    case 6:
        return "connected";
    case 7:
        return "error";
    default:
        return QString();
    }
}

// ---- searching and adding ------------------------------------------------------------------------------

void MainWindow::discover() {
    failedAgentAddress.clear();
    if (agentsTree->topLevelItemCount() == 0) shutdownAgentLinks();
    lastAgentRow = nullptr;
    currentItem = nullptr;
    monitor->clearDiscoveryAborted();
    runSearch(this, monitor.get(), std::string(), tr("Searching for Agents..."), 2, true);
}

bool MainWindow::validateAgentAddress(const QString& text) {
    bool ipv6 = false;
    if (isAddressWithPort(text.toUtf8().constData(), ipv6)) return true;
    showInformation(tr("%1 is not a valid IP[:port] entry").arg(text));
    return false;
}

void MainWindow::newAgent() {
    bool ok = false;
    const QString typed = dialogs().getText(this, PRODUCT_NAME, tr("Management IP[:port]"), &ok);
    if (!ok) return;
    QString address = typed;
    const int port = toInt(typed.toUtf8().constData());
    if (port > 0 && port < 65535 && !typed.contains('.') && !typed.contains(':'))
        address = QString("127.0.0.1:%1").arg(typed);
    if (!validateAgentAddress(address)) return;
    if (!locateAgent(address, QString())) showInformation(tr("%1 is not a valid IP[:port] entry").arg(typed));
}

bool MainWindow::locateAgent(const QString& given, const QString& configName) {
    QString address = given;
    addressUnset = false;
    for (projectConfig& entry : project->editConfigurations())
        if (QString::fromUtf8(entry.getName().c_str()) == selectedConfigName) entry.setAddressSet(0);
    // A truncated project names no address at all: as unset as "0.0.0.0:0".
    if (address.isEmpty() || address == "0.0.0.0:0") {
        if (runsCommandLineProject()) {
            // Nobody answers the question in a command-line run: an entry without an agent
            // address cannot be run, as "-silent" finds.
            abandonCommandLineRun(configName.isEmpty()
                                      ? tr("a configuration of the project has no agent address (0.0.0.0:0)")
                                      : tr("the configuration %1 has no agent address (0.0.0.0:0)").arg(configName));
            return false;
        }
        projectSaved = false;
        addressUnset = true;
        QString answer;
        if (!failedAgentAddress.isEmpty()) {
            std::string host;
            int port = 0;
            if (!splitHostPort(failedAgentAddress.toUtf8().constData(), host, port)) port = 0;
            answer = QString("127.0.0.1:%1").arg(port);
        }
        QString label = tr("What is the management IP:[port]");
        if (!configName.isEmpty()) label += " for the configuration \"" + configName + "\"";
        label += "?";
        bool ok = false;
        const QString typed = dialogs().getTextWith(this, PRODUCT_NAME, label, answer, &ok);
        if (!ok || typed.isEmpty()) {
            lastAgentRow = nullptr;
            currentItem = nullptr;
            localAgentSetup = false;
            discover();
            return true;
        }
        address = typed;
    }
    std::string host;
    uint16_t port = 0;
    if (!splitAddressPort(address.toUtf8().constData(), host, port)) return false;
    if (port == 0) port = 2105;
    const QString normalised = QString("%1:%2").arg(QString::fromStdString(host)).arg(port);
    for (int i = 0; i < agentsTree->topLevelItemCount(); ++i) {
        if (agentsTree->topLevelItem(i)->text(0) == normalised) {
            showInformation(tr("%1 is already in the list of agents").arg(address));
            return true;
        }
    }
    lastAgentRow = nullptr;
    currentItem = nullptr;
    monitor->clearDiscoveryAborted();
    runSearch(this, monitor.get(), normalised.toStdString(), tr("Searching for %1...").arg(normalised), 1, !silent);
    return !monitor->isDiscoveryAborted();
}

void MainWindow::failToDiscover(QString target) {
    if (target.isEmpty()) {
        showInformation(tr("No agents were found"));
        if (localAgentSetup) closeProject(true, false);
    } else if (runsCommandLineProject()) {
        // Named by the configuration that asked for it, as the run without a display names it.
        const auto sameAgent = [&](const projectConfig& entry) {
            std::string host;
            uint16_t port = 0;
            if (!splitAddressPort(entry.getAgentAddress().c_str(), host, port)) return false;
            return QString("%1:%2").arg(QString::fromStdString(host)).arg(port == 0 ? 2105 : port) == target;
        };
        for (const auto* entries : {&project->getConfigurations(), &project->getPendingConfigurations()}) {
            const auto found = std::find_if(entries->begin(), entries->end(), sameAgent);
            if (found == entries->end()) continue;
            abandonCommandLineRun(tr("the agent of the configuration %1 (%2) was not reached")
                                      .arg(QString::fromStdString(found->getName()),
                                           QString::fromStdString(found->getAgentAddress())));
            return;
        }
        abandonCommandLineRun(tr("the agent at %1 was not reached").arg(target));
        return;
    } else {
        const QString text = "Cannot connect to address " + target +
                             ". Please make sure the agent is running...\n\nAlternatively, you can reset the "
                             "agent address in the configuration and retry.\n\nDo you want to proceed ?";
        if (askQuestion(text) == QMessageBox::Yes && configFilesItem) {
            for (int i = 0; i < configFilesItem->childCount(); ++i) {
                QTreeWidgetItem* child = configFilesItem->child(i);
                const QString address = itemAddress(child->text(0));
                if (address != target && address != "0.0.0.0:0") continue;
                currentItem = child;
                selectedConfigName = itemAlias(child->text(0));
                changeConfigurationAddress("0.0.0.0:0");
                saveProject();
                failedAgentAddress = target;
                openProjectItem(child, 0, true);
            }
        }
    }
    localAgentSetup = false;
}

// ---- connecting ------------------------------------------------------------------------------------------

bool MainWindow::confirmStopDeployed(QString& text) {
    const int at = text.indexOf("(deployed)");
    if (at < 0) return true;
    if (askQuestion(tr("This agent is running a deployed project!\n\nDo you want to stop it?")) != QMessageBox::Yes)
        return false;
    text = text.left(std::max(0, at - 1));
    return true;
}

void MainWindow::connAgent() {
    if (!currentItem) return;
    QString text = currentItem->text(0);
    if (!confirmStopDeployed(text)) return;
    currentItem->setText(0, text);
    QString alias = "config";
    if (!attachLocalAgent) {
        bool ok = false;
        alias = dialogs().getText(this, PRODUCT_NAME, tr("What is the alias for '%1'?").arg(text), &ok);
        if (!ok) return;
    }
    if (isUsableAlias(alias))
        connectAgentAs(alias);
    else
        showInformation(tr("a unique alias for %1 is required").arg(currentItem->text(0)));
}

bool MainWindow::connectAgentAs(const QString& alias) {
    if (!currentItem || !isUsableAlias(alias)) return false;
    for (int i = 0; i < agentsTree->topLevelItemCount(); ++i)
        if (agentsTree->topLevelItem(i)->text(2) == alias) return false;
    QString text = currentItem->text(0);
    if (!confirmStopDeployed(text)) return false;
    currentItem->setText(0, text);
    currentItem->setText(2, alias);
    if (addressUnset && openingProjectItem) {
        QTreeWidgetItem* kept = currentItem;
        const QString found = currentItem->text(0);
        currentItem = openingProjectItem;
        changeConfigurationAddress(found);
        currentItem = kept;
    }
    monitor->addAgent(currentItem->text(0).toStdString(), alias.toStdString());
    return true;
}

void MainWindow::clientState(QString name, int state) {
    const QString address = QString::fromStdString(monitor->getAgentAddress(name.toStdString()));
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < agentsTree->topLevelItemCount() && !row; ++i)
        if (agentsTree->topLevelItem(i)->text(0) == address) row = agentsTree->topLevelItem(i);
    if (!row) return;
    if (state == 7) row->setText(2, QString());
    if (state == 6) {
        if (!openAgentWindow(name, true)) {
            // A project that could not open all its configurations did not open.
            removeRecentProject(projectPath.isEmpty() ? openingProjectPath : projectPath);
            closeProject(true, false);
            closeAllSubWindows();
            return;
        }
        // Questions asked while the window opened may have changed the view.
        row = nullptr;
        for (int i = 0; i < agentsTree->topLevelItemCount() && !row; ++i)
            if (agentsTree->topLevelItem(i)->text(0) == address) row = agentsTree->topLevelItem(i);
        if (!row) return;
    }
    showLinkState(row, linkStateText(state));
    if (state == 6) project->addNextPendingConfiguration();
}

void MainWindow::showEventsDropped(const QString& linkName, quint64 total) {
    const QString address = QString::fromStdString(monitor->getAgentAddress(linkName.toStdString()));
    for (int i = 0; i < agentsTree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = agentsTree->topLevelItem(i);
        if (row->text(0) != address) continue;
        row->setData(1, droppedEventsRole, total);
        showLinkState(row, linkStateOf(row));
        // The whole text shows, also in a narrow column (and in its tip).
        const int width = agentsTree->columnWidth(1);
        agentsTree->resizeColumnToContents(1);
        if (agentsTree->columnWidth(1) < width) agentsTree->setColumnWidth(1, width);
        return;
    }
}

bool MainWindow::openAgentWindow(const QString& name, bool automatic) {
    if (findClientWindow(name, false)) return true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    bool result = true;
    auto coordinatorLink = monitor->getCoordinator();
    client* link = coordinatorLink ? coordinatorLink->findClient(name.toStdString()) : nullptr;
    if (link) {
        if (!link->restart()) {
            showInformation(
                tr("Failed to start agent '%1'.\n\nPlease select a valid configuration file...").arg(name));
            pendingConfigFile.clear();
            result = false;
        } else {
            auto* window = new AgentClient(link, this);
            lastConfigWindow = window;
            QMdiSubWindow* sub = mdiArea->addSubWindow(window);
            sub->setWindowFlags(sub->windowFlags() & ~Qt::WindowSystemMenuHint);
            sub->setAttribute(Qt::WA_DeleteOnClose);
            window->setMonitor(monitor.get());
            window->setCurrentFile(name);
            window->setSaved(true);
            window->showMaximized();
            mdiArea->setActiveSubWindow(sub);
            configWindows.append(window);
            if (!pendingConfigFile.isEmpty()) {
                const QString file = pendingConfigFile;
                if (!window->loadCfg(file.toStdString())) {
                    if (automatic) {
                        // The project does not open without it: the user is told why (a command-line
                        // run has ended with the reason already).
                        projectSaved = true;
                        result = false;
                        if (!isUnattendedRun())
                            showWarning(tr("The configuration '%1' of the project '%2' was not opened:\n\n%3.\n\n"
                                           "The project is closed.")
                                            .arg(file, projectPath.isEmpty() ? openingProjectPath : projectPath,
                                                 window->getLoadFailure()));
                    } else {
                        showInformation(tr("Failed to open configuration file '%1':\n\n%2.\n\nPlease select a valid "
                                           "configuration file...")
                                            .arg(file, window->getLoadFailure()));
                        // The open dialog gives the window its file only when one was loaded.
                        window->openCfg();
                        if (window->getCfgFile().isEmpty()) result = false;
                    }
                }
                pendingConfigFile.clear();
            }
            if (runSuiteOnOpen) {
                runSuiteAct->trigger();
                runSuiteOnOpen = false;
            }
            if (!projectToOpen.isEmpty()) {
                projectToOpen.clear();
                startCommandLineSuite(loadOnly);
            }
            offerAgentToProject();
        }
    }
    QApplication::restoreOverrideCursor();
    return result;
}

MainClient* MainWindow::findClientWindow(const QString& path, bool fileNamesOnly) {
    auto strip = [](const QString& text) {
        const std::string folder = getDirectory(text.toStdString());
        QString rest = text;
        if (folder != ".") rest = rest.mid(int(QString::fromStdString(folder).size()));
        if (rest.startsWith('/') || rest.startsWith('\\')) rest = rest.mid(1);
        return rest;
    };
    for (QMdiSubWindow* sub : mdiArea->subWindowList(QMdiArea::CreationOrder)) {
        auto* window = qobject_cast<MainClient*>(sub->widget());
        if (!window) continue;
        if (fileNamesOnly ? strip(window->currentFile()) == strip(path) : window->currentFile() == path) return window;
    }
    return nullptr;
}

// ---- the view's commands ----------------------------------------------------------------------------------

void MainWindow::agentDoubleClick(QTreeWidgetItem* row, int) {
    if (!row) return;
    const QString state = linkStateOf(row);
    if (!state.isEmpty() && state != "error") {
        QString address = row->text(0);
        const int mark = address.indexOf(" #");
        if (mark >= 0) address.truncate(mark);
        if (configFilesItem) {
            for (int i = 0; i < configFilesItem->childCount(); ++i) {
                if (configFilesItem->child(i)->text(0).contains("{" + address)) {
                    openProjectItem(configFilesItem->child(i), 0, true);
                    return;
                }
            }
        }
        const QString alias = row->text(2);
        openAgentWindow(alias, false);
        if (MainClient* window = findClientWindow(alias, false)) {
            for (QMdiSubWindow* sub : mdiArea->subWindowList())
                if (sub->widget() == window) mdiArea->setActiveSubWindow(sub);
        }
        return;
    }
    currentItem = row;
    connAgent();
}

void MainWindow::agentsListMenuRequested(const QPoint& position) {
    QTreeWidgetItem* row = agentsTree->itemAt(position);
    QMenu menu(this);
    if (row) {
        currentItem = row;
        menu.setTitle(tr("Agent"));
        auto add = [&](const char* text, const char* icon, const char* tip, void (MainWindow::*slot)()) {
            QAction* a = menu.addAction(scaledIcon(icon), tr(text));
            a->setStatusTip(tr(tip));
            connect(a, &QAction::triggered, this, slot);
        };
        add("&Remove Agent", ":/images/remove.png", "Remove this agent...", &MainWindow::rmAgent);
        add("&Switch Access", ":/images/switch.png", "Switch access...", &MainWindow::switchAccess);
        if (row->text(1).isEmpty())
            add("&Connect to Agent", ":/images/connect.png", "Connect to this agent...", &MainWindow::connAgent);
        else if (!findClientWindow(row->text(2), false))
            add("&Open Agent", ":/images/openagent.png", "Open this agent...", &MainWindow::openThisAgent);
        if (linkStateOf(row) == "connected") {
            menu.addSeparator();
            menu.addAction(copyAgentAct);
            if (AgentClient::hasCopiedLayers()) menu.addAction(pasteAgentAct);
        }
    } else {
        menu.setTitle(tr("Agents"));
        menu.addActions({discoverAct, addAgentAct, rmAllAgentsAct});
    }
    menu.exec(QCursor::pos());
}

void MainWindow::switchAccess() {
    if (!currentItem) return;
    QString text = currentItem->text(0);
    const int mark = text.indexOf(" #");
    currentItem->setText(0, mark >= 0 ? text.left(mark) : text + " #");
}

void MainWindow::rmAgent() {
    if (isProjectOpen()) {
        showInformation(tr("There is an open projec that relies on this agent! Make sure to close it first"));
        return;
    }
    if (!currentItem) return;
    if (askQuestion(tr("This action will remove '%1' from the agents list.\n\nAre you sure you want to proceed?")
                        .arg(currentItem->text(0))) == QMessageBox::Yes)
        removeAgent(currentItem, nullptr);
}

void MainWindow::removeAgent(QTreeWidgetItem* row, AgentClient* window) {
    if (!window && row) {
        for (AgentClient* w : configWindows)
            if (w->currentFile() == row->text(2) && !row->text(2).isEmpty()) window = w;
    }
    if (!row && window && window->getClient()) {
        const QString linked = QString::fromStdString(window->getClient()->getAddress());
        for (int i = 0; i < agentsTree->topLevelItemCount() && !row; ++i)
            if (agentsTree->topLevelItem(i)->text(0) == linked) row = agentsTree->topLevelItem(i);
    }
    if (window) {
        window->stop();
        client* link = window->getClient();
        configWindows.removeAll(window);
        stoppedConfigWindows.removeAll(window);
        if (lastConfigWindow == window) lastConfigWindow = nullptr;
        // The window goes now, not later: the next connection under its alias replaces the link.
        for (QMdiSubWindow* sub : mdiArea->subWindowList())
            if (sub->widget() == window) {
                QPointer<QMdiSubWindow> closed(sub);
                sub->close();
                delete closed.data();
            }
        if (link) link->shutdown();
    }
    if (row) {
        if (currentItem == row) currentItem = nullptr;
        if (lastAgentRow == row) lastAgentRow = nullptr;
        delete agentsTree->takeTopLevelItem(agentsTree->indexOfTopLevelItem(row));
        --agentCount;
    }
}

void MainWindow::rmAllAgentsAux() {
    if (askQuestion(tr("This action will reset the current agents list.\n\nAre you sure you want to proceed?")) !=
        QMessageBox::Yes)
        return;
    for (AgentClient* w : QList<AgentClient*>(configWindows)) removeAgent(nullptr, w);
    shutdownAgentLinks();
    agentsTree->clear();
    currentItem = nullptr;
    lastAgentRow = nullptr;
    agentCount = 0;
}

void MainWindow::shutdownAgentLinks() {
    auto owner = monitor ? monitor->getCoordinator() : nullptr;
    if (!owner) return;
    for (const std::string& name : owner->clientNames())
        if (client* link = owner->findClient(name)) link->shutdown();
}

void MainWindow::deleteConfigWindows() {
    // Closed windows whose deletion is still queued count too: they hold their link as well.
    for (AgentClient* window : mdiArea->findChildren<AgentClient*>()) delete window;
    configWindows.clear();
    stoppedConfigWindows.clear();
    lastConfigWindow = nullptr;
}

void MainWindow::updateAgentActions() {
    discoverAct->setEnabled(isProjectOpen());
    addAgentAct->setEnabled(isProjectOpen());
    rmAllAgentsAct->setEnabled(agentCount != 0);
    if (AgentClient* w = activeConfigWindow()) {
        applyConfigAct->setEnabled(w->applyAction()->isEnabled());
        stopConfigAct->setEnabled(w->stopAction()->isEnabled());
        agentPreferencesAct->setEnabled(true);
        dynamicCfgAct->setEnabled(w->applyAction()->isEnabled());
    } else {
        applyConfigAct->setEnabled(false);
        stopConfigAct->setEnabled(false);
        agentPreferencesAct->setEnabled(false);
        dynamicCfgAct->setEnabled(false);
    }
    virtualHardwareAct->setEnabled(true);
    startAgentAct->setEnabled(true);
}

void MainWindow::openThisAgent() {
    if (currentItem) openAgentWindow(currentItem->text(2), false);
}

void MainWindow::copyAgent() {}
void MainWindow::pasteAgent() {}

// ---- configuration windows ---------------------------------------------------------------------------------

MainClient* MainWindow::activeClientWindow() {
    QMdiSubWindow* sub = mdiArea->activeSubWindow();
    if (!sub) {
        // A hidden or offscreen main window has no active sub-window: the last activated counts.
        const QList<QMdiSubWindow*> list = mdiArea->subWindowList(QMdiArea::ActivationHistoryOrder);
        if (!list.isEmpty()) sub = list.last();
    }
    return sub ? qobject_cast<MainClient*>(sub->widget()) : nullptr;
}

AgentClient* MainWindow::activeConfigWindow() {
    MainClient* window = activeClientWindow();
    return window && window->getClient() ? qobject_cast<AgentClient*>(window) : nullptr;
}

void MainWindow::newConfig() {
    if (AgentClient* w = activeConfigWindow()) {
        w->clearCfg();
        w->getClient()->refreshInterfaces();
    }
}
void MainWindow::openConfig() {
    if (AgentClient* w = activeConfigWindow()) w->openCfg();
}
void MainWindow::saveConfig() {
    if (AgentClient* w = activeConfigWindow()) w->saveCfg();
}
void MainWindow::saveAsConfig() {
    if (AgentClient* w = activeConfigWindow()) w->saveAsCfg();
}
void MainWindow::startConfig() {
    if (AgentClient* w = activeConfigWindow()) w->apply();
}
void MainWindow::stopConfig() {
    if (AgentClient* w = activeConfigWindow()) w->stop();
}

void MainWindow::menuApplyConfig() {
    if (!currentItem) return;
    const QString alias = itemAlias(currentItem->text(0));
    for (QMdiSubWindow* sub : mdiArea->subWindowList(QMdiArea::CreationOrder))
        if (auto* w = qobject_cast<AgentClient*>(sub->widget()); w && w->currentFile() == alias) w->apply();
}

void MainWindow::menuStopConfig() {
    if (!currentItem) return;
    const QString alias = itemAlias(currentItem->text(0));
    for (QMdiSubWindow* sub : mdiArea->subWindowList(QMdiArea::CreationOrder))
        if (auto* w = qobject_cast<AgentClient*>(sub->widget()); w && w->currentFile() == alias) w->stop();
}

void MainWindow::menuCloseConfig() {
    if (!currentItem) return;
    const QString alias = itemAlias(currentItem->text(0));
    for (QMdiSubWindow* sub : mdiArea->subWindowList(QMdiArea::CreationOrder)) {
        auto* w = qobject_cast<AgentClient*>(sub->widget());
        if (!w || w->currentFile() != alias) continue;
        configWindows.removeOne(w);
        lastConfigWindow = nullptr;
        projectSaved = false;
        mdiArea->setActiveSubWindow(sub);
        sub->close();
    }
}

void MainWindow::menuChangeAddress() {
    changeConfigurationAddress(QString());
}
void MainWindow::menuMakeAddressLocal() {
    changeConfigurationAddress("0.0.0.0:0");
}

void MainWindow::closeConfigWindow(AgentClient* window) {
    stopSuite();
    if (!window) return;
    window->clearCfg();
    configWindows.removeAll(window);
    stoppedConfigWindows.removeAll(window);
    if (lastConfigWindow == window) lastConfigWindow = nullptr;
    for (QMdiSubWindow* sub : mdiArea->subWindowList())
        if (sub->widget() == window) {
            mdiArea->setActiveSubWindow(sub);
            // The sub-window goes with the window's own close (WA_DeleteOnClose).
        }
}

QString MainWindow::itemAlias(const QString& text) {
    const int brace = text.indexOf('{');
    if (brace < 0) return text;
    QString rest = text.mid(brace + 1);
    const int bar = rest.indexOf('|');
    if (bar >= 0) rest = rest.mid(bar + 1);
    const int end = rest.indexOf('}');
    return end >= 0 ? rest.left(end) : rest;
}

QString MainWindow::itemAddress(const QString& text) {
    const int brace = text.indexOf('{');
    if (brace < 0) return QString();
    QString rest = text.mid(brace + 1);
    const int bar = rest.indexOf('|');
    return bar >= 0 ? rest.left(bar) : rest;
}

QString MainWindow::itemFile(const QString& text) {
    const int brace = text.indexOf('{');
    QString file = brace >= 0 ? text.left(brace) : text;
    if (file.endsWith(' ')) file.chop(1);
    return file;
}

void MainWindow::changeConfigurationAddress(const QString& given) {
    if (!currentItem) return;
    const QString text = currentItem->text(0);
    QString address = given;
    if (address.isEmpty()) {
        bool ok = false;
        address = dialogs().getText(this, PRODUCT_NAME, tr("Management IP[:port]"), &ok);
        if (!ok || !validateAgentAddress(address)) return;
    }
    const int brace = text.indexOf('{');
    const int bar = brace >= 0 ? text.indexOf('|', brace) : -1;
    if (brace < 0 || bar < 0) return;
    currentItem->setText(0, text.left(brace + 1) + address + text.mid(bar));
    for (projectConfig& entry : project->editConfigurations())
        if (QString::fromUtf8(entry.getName().c_str()) == selectedConfigName) entry.setAgentAddress(address.toStdString());
    projectSaved = false;
}

QString MainWindow::configurationItemAddress(const QString& name, const QString& file, const QString& address) {
    const QString built = file.isEmpty() ? "{" + address + "|" + name + "}" : file + " {" + address + "|" + name + "}";
    auto head = [](const QString& t) {
        const int cut = t.indexOf(" {");
        return cut >= 0 ? t.left(cut) : t;
    };
    if (!configFilesItem) return QString();
    for (int i = 0; i < configFilesItem->childCount(); ++i) {
        const QString child = configFilesItem->child(i)->text(0);
        if (head(child) != head(built)) continue;
        const int brace = child.indexOf('{');
        const int bar = brace >= 0 ? child.indexOf('|', brace) : -1;
        return bar >= 0 ? child.mid(brace + 1, bar - brace - 1) : QString();
    }
    return QString();
}

} // namespace vq
