// A project's configurations and their windows: configuration rows that connect their agents one
// after another, opening a row, offering a connected agent to the project, the commands of a
// configuration row, stopping every configuration when the engine asks, and keeping an entry in
// step with the file its window loaded or saved.
#include "controller/coordinator.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/localMonitor.h"
#include "ui/localProject.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QFileInfo>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QThread>
#include <QTreeWidget>

#include <algorithm>

namespace vq {

namespace {

std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), int(text.size()));
}

QString configRowText(const std::string& name, const std::string& file, const std::string& address) {
    QString text = "{" + fromUtf8(address) + "|" + fromUtf8(name) + "}";
    if (!file.empty()) text = fromUtf8(file) + " " + text;
    return text;
}

QString withoutAccessMark(const QString& text) {
    const int mark = text.indexOf(" #");
    return mark < 0 ? text : text.left(mark);
}

} // namespace

// ---- project rows ------------------------------------------------------------------------------------------

QTreeWidgetItem* MainWindow::waitForFoundAgent() {
    // The search dialog ends with the search's last progress report; the agent's own report is
    // queued behind it and may not have arrived yet.
    for (int i = 0; i < 25 && !lastAgentRow; ++i) {
        QCoreApplication::processEvents();
        if (lastAgentRow) break;
        QThread::msleep(100);
        QCoreApplication::processEvents();
    }
    return lastAgentRow;
}

bool MainWindow::addConfigurationItem(std::string name, std::string file, std::string address, bool open) {
    std::string shown = address;
    const int epoch = projectEpoch;
    // A command-line run applies every configuration of its project: an entry saved closed is
    // connected and opened like an open one (its window is what the suite applies). An entry
    // for a window that is already open (added or renamed while the project runs) stays as it is.
    if (!open && runsCommandLineProject() && !findClientWindow(fromUtf8(name), false)) open = true;
    if (open && locateAgent(fromUtf8(address), fromUtf8(name))) {
        waitForFoundAgent();
        // The project was closed meanwhile (its last agent failed): the entry has gone with it.
        if (monitor->isDiscoveryAborted() || epoch != projectEpoch) return false;
        if (lastAgentRow) {
            currentItem = lastAgentRow;
            shown = utf8(withoutAccessMark(lastAgentRow->text(0)));
            pendingConfigFile = fromUtf8(file);
            if (!connectAgentAs(fromUtf8(name))) {
                pendingConfigFile.clear();
                clearAgents();
                return false;
            }
        }
    }
    auto* row = new QTreeWidgetItem(QStringList(configRowText(name, file, shown)));
    configurationNames << fromUtf8(name);
    configFilesItem->addChild(row);
    return true;
}

bool MainWindow::openProjectItem(QTreeWidgetItem* item, int, bool connectAgent) {
    if (!item) return true;
    openingProjectItem = item;
    const QString text = item->text(0);
    const int brace = text.indexOf('{');
    QString cut = brace < 0 ? text : text.left(brace);
    if (cut.endsWith(' ')) cut.chop(1);
    if (cut.isEmpty()) {
        if (AgentClient* w = activeConfigWindow()) w->openCfg();
        return true;
    }
    if (!item->parent()) return true;
    if (item->parent() == scriptFilesItem) {
        const int at = text.indexOf(" {");
        openScriptWindow(at < 0 ? text : text.left(at), "main", QString());
        return true;
    }
    const int bar = brace >= 0 ? text.indexOf('|', brace) : -1;
    const int end = bar >= 0 ? text.indexOf('}', bar) : -1;
    if (brace < 0 || bar < 0 || end < 0) return true;
    const int blankBrace = text.indexOf(" {");
    const QString file = blankBrace >= 0 ? text.left(blankBrace) : QString();
    const QString address = text.mid(brace + 1, bar - brace - 1);
    const QString name = text.mid(bar + 1, end - bar - 1);
    pendingConfigFile = file;

    for (QMdiSubWindow* sub : mdiArea->subWindowList(QMdiArea::CreationOrder)) {
        auto* w = qobject_cast<AgentClient*>(sub->widget());
        if (!w || w->currentFile() != name || !w->getClient()) continue;
        client* link = w->getClient();
        const QString linked = QString::fromStdString(link->getAddress());
        if (linked == address) {
            // The window has its configuration: nothing is left to load into the next one.
            pendingConfigFile.clear();
            sub->showMaximized();
            mdiArea->setActiveSubWindow(sub);
            return true;
        }
        // The window now serves the row's agent: its former agent leaves the view.
        for (int i = 0; i < agentsTree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = agentsTree->topLevelItem(i);
            if (row->text(0) != linked && row->text(0) != linked + " #") continue;
            if (currentItem == row) currentItem = nullptr;
            if (lastAgentRow == row) lastAgentRow = nullptr;
            delete agentsTree->takeTopLevelItem(i);
            --agentCount;
            break;
        }
        link->shutdown();
        link->setAddress(utf8(address));
    }

    QList<QTreeWidgetItem*> rows = agentsTree->findItems(address, Qt::MatchExactly, 0);
    if (rows.isEmpty()) rows = agentsTree->findItems(address + " #", Qt::MatchExactly, 0);
    if (!rows.isEmpty()) {
        if (linkStateOf(rows.first()) == "connected") {
            currentItem = lastAgentRow;
            if (!openAgentWindow(name, false) && lastConfigWindow) discardConfigWindow(lastConfigWindow);
            return true;
        }
        if (!runSuiteOnOpen) showInformation(tr("%1 does not seem connected yet").arg(address));
        return false;
    }
    if (connectAgent && locateAgent(address, name)) {
        waitForFoundAgent();
        currentItem = lastAgentRow;
        projectSaved = false;
        connectAgentAs(name);
    }
    return true;
}

void MainWindow::forgetProjectRow(QTreeWidgetItem* row) {
    if (currentItem == row) currentItem = nullptr;
    if (openingProjectItem == row) openingProjectItem = nullptr;
}

void MainWindow::discardConfigWindow(AgentClient* window) {
    lastConfigWindow = nullptr;
    projectSaved = false;
    if (!window) return;
    for (QMdiSubWindow* sub : mdiArea->subWindowList())
        if (sub->widget() == window) {
            mdiArea->setActiveSubWindow(sub);
            sub->close();
        }
}

// ---- agents of the project ------------------------------------------------------------------------------

void MainWindow::offerAgentToProject() {
    if (projectFolder.isEmpty()) return;
    AgentClient* window = activeConfigWindow();
    if (!window) return;
    const QString name = window->currentFile();
    for (const projectConfig& entry : project->getConfigurations())
        if (fromUtf8(entry.getName()) == name) return;
    if (!attachLocalAgent) {
        QApplication::setOverrideCursor(Qt::ArrowCursor);
        const int answer = askQuestion(tr("Do you want to add agent \"%1\" to this project ?").arg(name));
        QApplication::restoreOverrideCursor();
        if (answer != QMessageBox::Yes) return;
    }
    attachLocalAgent = false;
    window->saveCfgTo(name + ".cfg");
    add();
    saveProject();
}

void MainWindow::closeAgentWindows() {
    for (QMdiSubWindow* sub : mdiArea->subWindowList(QMdiArea::CreationOrder)) {
        auto* w = qobject_cast<AgentClient*>(sub->widget());
        if (!w) continue;
        client* link = w->getClient();
        configWindows.removeAll(w);
        stoppedConfigWindows.removeAll(w);
        if (lastConfigWindow == w) lastConfigWindow = nullptr;
        // The window goes now, not later: the next connection under its alias replaces the link.
        QPointer<QMdiSubWindow> closed(sub);
        sub->close();
        delete closed.data();
        if (link) link->shutdown();
    }
    shutdownAgentLinks();
}

void MainWindow::clearAgents() {
    closeAgentWindows();
    agentsTree->clear();
    currentItem = nullptr;
    lastAgentRow = nullptr;
    agentCount = 0;
}

// ---- configuration rows ----------------------------------------------------------------------------------

void MainWindow::menuOpenConfig() {
    if (!currentItem) return;
    if (!itemFile(currentItem->text(0)).isEmpty()) {
        openProjectItem(currentItem, 0, true);
    } else if (AgentClient* w = activeConfigWindow()) {
        w->openCfg();
    }
}

void MainWindow::menuRemove() {
    if (!currentItem) return;
    const QString text = currentItem->text(0);
    const int brace = text.indexOf('{');
    const int bar = brace >= 0 ? text.indexOf('|', brace) : -1;
    if (currentItem->parent() == configFilesItem && brace >= 0 && bar >= 0 && text.indexOf('}', bar) >= 0) {
        const QString file = itemFile(text);
        const QString address = itemAddress(text);
        const QString alias = itemAlias(text);
        AgentClient* window = nullptr;
        for (AgentClient* w : configWindows)
            if (w->currentFile() == alias) {
                window = w;
                break;
            }
        if (!window) window = qobject_cast<AgentClient*>(findClientWindow(alias, false));
        removeAgent(nullptr, window);
        currentItem = nullptr;
        project->removeConfiguration(utf8(alias), utf8(file), utf8(address));
    } else {
        const int at = text.indexOf(" {");
        project->removeScript(utf8(at < 0 ? text : text.left(at)));
        currentItem = nullptr;
    }
    projectSaved = false;
    updateTitle();
}

void MainWindow::onFinishConfig() {
    if (!configFilesItem || finishingConfigurations) return;
    // Each stop runs a dialog's loop: the end of the script that asked for it arrives meanwhile,
    // and the quit it brings waits until every configuration has stopped.
    finishingConfigurations = true;
    const int epoch = projectEpoch;
    for (int i = 0; configFilesItem && epoch == projectEpoch && i < configFilesItem->childCount(); ++i) {
        openProjectItem(configFilesItem->child(i), 0, true);
        if (AgentClient* w = activeConfigWindow()) {
            stoppedConfigWindows.append(w);
            w->stop();
        }
    }
    finishingConfigurations = false;
    if (quitAfterFinish) {
        quitAfterFinish = false;
        scriptDone();
    }
}

void MainWindow::syncConfigurationEntry(const QString& file) {
    MainClient* window = activeClientWindow();
    if (!window) return;
    const std::string name = utf8(window->currentFile());
    const std::vector<projectConfig>& entries = project->getConfigurations();
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const projectConfig& e) {
        return e.getName() == name && e.getFile() != utf8(file);
    });
    if (found == entries.end()) return;
    projectSaved = false;
    const projectConfig kept = *found;
    const QString shown = configurationItemAddress(fromUtf8(kept.getName()), fromUtf8(kept.getFile()),
                                                   fromUtf8(kept.getAgentAddress()));
    project->removeConfiguration(kept.getName(), kept.getFile(), kept.getAgentAddress());
    const std::string address = shown.isEmpty() ? kept.getAgentAddress() : utf8(shown);
    project->newConfiguration(name, utf8(file), address, 0);
    for (projectConfig& entry : project->editConfigurations())
        if (entry.getName() == name) {
            entry.setOpen(kept.getOpen());
            break;
        }
    updateTitle();
}

QString MainWindow::configurationFileRefusal(const QString& name, const QString& path) const {
    if (projectFolder.isEmpty()) return QString();
    const std::vector<projectConfig>& entries = project->getConfigurations();
    if (std::none_of(entries.begin(), entries.end(), [&](const projectConfig& e) { return e.getName() == utf8(name); }))
        return QString();
    const auto canonical = [](const QString& folder) {
        const QString resolved = QFileInfo(folder).canonicalFilePath();
        return resolved.isEmpty() ? QFileInfo(folder).absoluteFilePath() : resolved;
    };
    if (canonical(QFileInfo(path).absolutePath()) == canonical(projectFolder)) return QString();
    return tr("The configuration '%1' was not saved as '%2': the project reads its configuration files from its "
              "own folder '%3' only.\n\nPlease save it in that folder.")
        .arg(name, path, projectFolder);
}

// ---- configuration files of a window ------------------------------------------------------------------

void AgentClient::saveCfgTo(const QString& path) {
    configFile = path;
    hasFile = true;
    saveCfg();
}


} // namespace vq
