// The main window's project commands: the Project Explorer tree that follows the project model,
// new, open, close, save, save as, export and import of projects, the recent projects of the
// File menu, and the script windows of a project.
#include "agent/server.h"
#include "controller/coordinator.h"
#include "controller/scriptEngineIf.h"
#include "core/util/platform.h"
#include "core/util/safePath.h"
#include "framework/util/fileHelpers.h"
#include "ui/AgentClient.h"
#include "ui/CodeClient.h"
#include "ui/MainWindow.h"
#include "ui/fileDialogs.h"
#include "ui/localMonitor.h"
#include "ui/localProject.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QSaveFile>
#include <QSettings>
#include <QTimer>
#include <QTreeWidget>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>

namespace vq {

namespace {

fileDialogHook theFileDialogHook;

QSettings productSettings() {
    return QSettings(PRODUCT_NAME, PRODUCT_NAME);
}

QString projectsFolder() {
    return QString::fromStdString(homeFolder()) + "/projects";
}

std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), int(text.size()));
}

QString cleanSlashes(QString path) {
    path.replace('\\', '/');
    while (path.contains("//")) path.replace("//", "/");
    return path;
}

// Splits the stored recent list; a run of commas counts as one separator.
QStringList recentList() {
    return productSettings().value("projectName").toString().split(',', Qt::SkipEmptyParts);
}

// Deletes a project folder with everything in it, but only one that lies inside the projects
// folder of the home folder (a project name never leads elsewhere, a link might).
bool removeProjectFolder(const QString& folder) {
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(utf8(projectsFolder()), ec);
    if (ec) return false;
    const auto target = std::filesystem::weakly_canonical(utf8(folder), ec);
    if (ec || target == base) return false;
    const auto rel = target.lexically_relative(base);
    if (rel.empty() || rel.begin()->string() == ".." || rel.is_absolute()) return false;
    std::filesystem::remove_all(target, ec);
    return !ec;
}

uint32_t readLength(FILE* f, bool& ok) {
    unsigned char b[4];
    ok = fread(b, 1, 4, f) == 4;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Unpacks an exported project into the folder. A record whose name is absolute, has a drive
// letter or a ".." part is skipped with its content ("\" counts as separator); the first record
// whose name holds ".prj" is written as projectFile. Reading ends at the end of the file, an
// empty name, a name of 1024 bytes or more, or an incomplete record.
void unpackArchive(const QString& archive, const QString& folder, const QString& projectFile) {
    FILE* f = fopen(utf8(archive).c_str(), "rb");
    if (!f) return;
    bool projectSeen = false;
    for (;;) {
        bool ok = false;
        const uint32_t nameLength = readLength(f, ok);
        if (!ok || nameLength == 0 || nameLength >= 1024) break;
        std::string name(nameLength, '\0');
        if (fread(name.data(), 1, nameLength, f) != nameLength) break;
        const uint32_t contentLength = readLength(f, ok);
        if (!ok) break;
        std::string content(contentLength, '\0');
        if (contentLength && fread(content.data(), 1, contentLength, f) != contentLength) break;
        if (!isSafeRelativeName(name)) continue;
        QString relative = fromUtf8(name);
        relative.replace('\\', '/');
        if (!projectSeen && relative.contains(".prj")) {
            projectSeen = true;
            relative = projectFile;
        }
        const QString path = folder + "/" + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QSaveFile out(path);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(content.data(), qint64(content.size()));
            out.commit();
        }
    }
    fclose(f);
}

bool copyFolder(const QString& from, const QString& to) {
    std::error_code ec;
    std::filesystem::create_directories(utf8(to), ec);
    std::filesystem::copy(utf8(from), utf8(to),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                          ec);
    return !ec;
}

QString scriptRowText(const std::string& file, const std::string& entry, const std::string& configuration,
                      int32_t priority) {
    QString text = fromUtf8(file) + " {entry:" + fromUtf8(entry) + ", priority:" + QString::number(priority);
    if (!configuration.empty()) text += ", config:" + fromUtf8(configuration);
    return text + "}";
}

QString configRowText(const std::string& name, const std::string& file, const std::string& address) {
    QString text = "{" + fromUtf8(address) + "|" + fromUtf8(name) + "}";
    if (!file.empty()) text = fromUtf8(file) + " " + text;
    return text;
}

QString beforeBrace(const QString& text) {
    const int at = text.indexOf(" {");
    return at < 0 ? text : text.left(at);
}

} // namespace

// ---- helpers shared with the tests ------------------------------------------------------------------

QString askFileName(QWidget* parent, const QString& title, const QString& folder, const QString& filter, bool save) {
    if (theFileDialogHook) return theFileDialogHook(title, folder, filter, save);
    return save ? QFileDialog::getSaveFileName(parent, title, folder, filter)
                : QFileDialog::getOpenFileName(parent, title, folder, filter);
}

void setFileDialogHook(fileDialogHook hook) {
    theFileDialogHook = std::move(hook);
}

bool isValidProjectName(const QString& name) {
    if (name.isEmpty() || name == "." || name == "..") return false;
    for (QChar c : name)
        if (c == '/' || c == '\\' || c.category() == QChar::Other_Control) return false;
    return true;
}

// ---- project hooks --------------------------------------------------------------------------------------

bool localProject::scriptAdded(const std::string& file, const std::string& entry, const std::string& configuration,
                               int32_t priority, uint8_t enabled, uint8_t open) {
    return window->addScriptItem(file, entry, configuration, priority, enabled != 0, open != 0);
}

bool localProject::configurationAdded(const std::string& name, const std::string& file,
                                      const std::string& agentAddress, uint8_t open) {
    return window->addConfigurationItem(name, file, agentAddress, open != 0);
}

void localProject::cleared() {
    window->clearProjectTree();
}

void localProject::scriptRemoved(const std::string& file) {
    window->removeScriptItem(file);
}

void localProject::configurationRemoved(const std::string& name, const std::string& file,
                                        const std::string& agentAddress) {
    window->removeConfigurationItem(name, file, agentAddress);
}

// ---- project tree ------------------------------------------------------------------------------------------

bool MainWindow::addScriptItem(std::string file, std::string entry, std::string configuration, int32_t priority,
                               bool enabled, bool open) {
    auto* row = new QTreeWidgetItem(QStringList(scriptRowText(file, entry, configuration, priority)));
    Qt::ItemFlags flags = row->flags();
    row->setFlags(enabled ? flags | Qt::ItemIsEnabled : flags & ~Qt::ItemIsEnabled);
    scriptFilesItem->addChild(row);
    if (open) openScriptWindow(fromUtf8(file), fromUtf8(entry), fromUtf8(configuration));
    return true;
}

void MainWindow::clearProjectTree() {
    for (QTreeWidgetItem* folder : {configFilesItem, scriptFilesItem}) {
        for (int i = 0; i < folder->childCount(); ++i) forgetProjectRow(folder->child(i));
        qDeleteAll(folder->takeChildren());
    }
    configurationNames.clear();
}

void MainWindow::removeScriptItem(std::string file) {
    const QString wanted = fromUtf8(file);
    for (int i = 0; i < scriptFilesItem->childCount(); ++i) {
        if (beforeBrace(scriptFilesItem->child(i)->text(0)) == wanted) {
            forgetProjectRow(scriptFilesItem->child(i));
            delete scriptFilesItem->takeChild(i);
            return;
        }
    }
}

void MainWindow::removeConfigurationItem(std::string name, std::string file, std::string address) {
    const QString wanted = beforeBrace(configRowText(name, file, address));
    for (int i = 0; i < configFilesItem->childCount(); ++i) {
        if (beforeBrace(configFilesItem->child(i)->text(0)) == wanted) {
            forgetProjectRow(configFilesItem->child(i));
            delete configFilesItem->takeChild(i);
            return;
        }
    }
}

void MainWindow::projectDoubleClick(QTreeWidgetItem* item, int column) {
    openProjectItem(item, column, true);
}

void MainWindow::add() {
    CodeClient* script = activeScriptWindow();
    if (script && !project->hasScript(utf8(script->currentFile())))
        project->newScript(utf8(script->currentFile()), "main", utf8(script->getConfiguration()), 1, 1, 0);
    if (AgentClient* config = script ? nullptr : activeConfigWindow()) {
        const std::string name = utf8(config->currentFile());
        project->newConfiguration(name, utf8(config->getCfgFile()), monitor->getAgentAddress(name), 0);
    }
    projectSaved = false;
    updateTitle();
}

void MainWindow::remove() {
    if (CodeClient* script = activeScriptWindow()) {
        project->removeScript(utf8(script->currentFile()));
    } else if (AgentClient* config = activeConfigWindow()) {
        const QString name = config->currentFile();
        const QString file = config->getCfgFile();
        const std::string address = monitor->getAgentAddress(utf8(name));
        removeAgent(nullptr, config);
        project->removeConfiguration(utf8(name), utf8(file), address);
    }
    projectSaved = false;
    updateTitle();
}

// ---- script windows ------------------------------------------------------------------------------------

int MainWindow::countScriptWindows() const {
    int count = 0;
    for (QMdiSubWindow* sub : mdiArea->subWindowList())
        if (qobject_cast<CodeClient*>(sub->widget())) ++count;
    return count;
}

CodeClient* MainWindow::activeScriptWindow() const {
    QMdiSubWindow* sub = mdiArea->activeSubWindow();
    if (!sub) {
        // Offscreen and hidden windows have no active sub-window: the last one counts.
        const QList<QMdiSubWindow*> list = mdiArea->subWindowList(QMdiArea::ActivationHistoryOrder);
        if (!list.isEmpty()) sub = list.last();
    }
    return sub ? qobject_cast<CodeClient*>(sub->widget()) : nullptr;
}

bool MainWindow::bindScriptEngine(CodeClient* window) {
    std::set<int> used;
    for (QMdiSubWindow* sub : mdiArea->subWindowList())
        if (auto* code = qobject_cast<CodeClient*>(sub->widget())) used.insert(code->getEngineIndex());
    int index = 0;
    while (index < 10 && used.count(index)) ++index;
    if (index >= 10) {
        showWarning(tr("Ten script windows are open already: close one to open another script."));
        return false;
    }
    std::shared_ptr<vyxCoordinator> owner = monitor ? monitor->getCoordinator() : nullptr;
    window->setScriptEngine(owner ? owner->getScriptEngine(index) : nullptr, index);
    window->setCoordinator(owner);
    return true;
}

bool MainWindow::openScriptWindow(const QString& file, const QString& entry, const QString& configuration) {
    for (QMdiSubWindow* sub : mdiArea->subWindowList()) {
        auto* code = qobject_cast<CodeClient*>(sub->widget());
        if (!code || code->currentFile() != file) continue;
        sub->showMaximized();
        mdiArea->setActiveSubWindow(sub);
        code->setEntryFunction(entry);
        if (!configuration.isEmpty()) code->setConfiguration(configuration);
        return true;
    }
    QFile probe(file);
    if (!probe.open(QIODevice::ReadOnly)) return false;
    probe.close();
    auto* window = new CodeClient;
    if (!bindScriptEngine(window)) {
        delete window;
        return false;
    }
    window->setEntryFunction(entry);
    window->setConfiguration(configuration);
    QMdiSubWindow* sub = mdiArea->addSubWindow(window, Qt::SubWindow | Qt::WindowTitleHint);
    window->setSubWindow(sub);
    window->setCurrentFile(file);
    window->setMainWindow(this);
    const bool loaded = window->loadFile(file);
    sub->showMaximized();
    mdiArea->setActiveSubWindow(sub);
    return loaded;
}

CodeClient* MainWindow::createScriptWindow(const QString& fileName) {
    auto* window = new CodeClient;
    if (!bindScriptEngine(window)) {
        delete window;
        return nullptr;
    }
    QString file = fileName;
    if (file.isEmpty()) {
        // The question proposes the first "newscript<n>.lua" no child window shows.
        QStringList names;
        for (QMdiSubWindow* sub : mdiArea->subWindowList())
            if (auto* child = qobject_cast<MainClient*>(sub->widget()))
                names << QFileInfo(child->currentFile()).fileName();
        int n = 1;
        while (names.contains(QString("newscript%1.lua").arg(n))) ++n;
        bool ok = false;
        file = dialogs().getTextWith(this, PRODUCT_NAME, tr("Script name ?"), QString("newscript%1.lua").arg(n), &ok);
        if (!ok || file.isEmpty()) {
            delete window;
            return nullptr;
        }
    }
    window->setUntitled(file);
    QMdiSubWindow* sub = mdiArea->addSubWindow(window);
    window->setSubWindow(sub);
    window->setMainWindow(this);
    sub->showMaximized();
    mdiArea->setActiveSubWindow(sub);
    window->refresh();
    return window;
}

void MainWindow::newScript() {
    CodeClient* window = createScriptWindow(QString());
    if (!window || projectFolder.isEmpty()) return;
    if (activeScriptWindow() != window) return;
    const int answer =
        askQuestion(tr("Do you want to add the new script '%1' to this project?").arg(window->currentFile()));
    if (answer != QMessageBox::Yes) return;
    window->saveFile(window->currentFile());
    add();
    saveProject();
    writeSettings();
}

void MainWindow::openScript() {
    const QString path =
        askFileName(this, tr("Open Script File..."), QString(), tr("Script Files (*.lua);;All Files (*)"), false);
    if (path.isEmpty()) return;
    const QString name = QFileInfo(path).fileName();
    for (QMdiSubWindow* sub : mdiArea->subWindowList()) {
        auto* child = qobject_cast<MainClient*>(sub->widget());
        if (child && QFileInfo(child->currentFile()).fileName() == name) {
            mdiArea->setActiveSubWindow(sub);
            return;
        }
    }
    if (!openScriptWindow(path, "main", QString())) showWarning(tr("Failed to open script file '%1'.").arg(path));
}

// ---- project files --------------------------------------------------------------------------------------

int MainWindow::closeProject(bool cancellable, bool deploy) {
    int result = 1;
    if (!projectSaved) {
        QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
        if (cancellable) buttons |= QMessageBox::Cancel;
        const int answer = askQuestion(
            tr("The '%1' project has not been saved.\n\nDo you want to save the project?").arg(projectPath), buttons);
        if (answer == QMessageBox::Cancel) return 2;
        if (answer == QMessageBox::Yes) saveProject();
        result = 0;
    }
    if (deploy) deployProjectConfigurations();
    // Deploying every configuration on closing comes with the configuration windows.
    ++projectEpoch;
    clearAgents();
    currentItem = nullptr;
    agentCount = 0;
    closeAllSubWindows();
    project->clearEntries();
    projectSaved = true;
    projectPath.clear();
    openingProjectPath.clear();
    projectFolder.clear();
    updateTitle();
    return result;
}

void MainWindow::terminateProject() {
    closeProject(true, false);
}

bool MainWindow::openProjectFile(const QString& path, bool askReload, bool keepOpenProject) {
    if (path == projectPath && askReload && !projectPath.isEmpty()) {
        const int answer =
            askQuestion(tr("Do you want to load this project again?\n\nYou will be asked to save changes (if any).\n"
                           "Don't save them to reload original project."));
        if (answer != QMessageBox::Yes) return true;
    }
    projectFailure.clear();
    if (!keepOpenProject && closeProject(true, false) == 2) return false;
    // The file is read and checked whole before any of it is shown: a project that does not open
    // leaves the folder and the recent projects as they were, and says why.
    std::string reason;
    if (vyxProject probe; !probe.load(utf8(path), &reason)) {
        projectFailure = fromUtf8(reason);
        return false;
    }
    // The command-line project: its entries, added while it loads, know it.
    if (commandLineLoading) commandLineEpoch = projectEpoch;
    const QString folder = QFileInfo(path).absolutePath();
    if (QFileInfo(path).isAbsolute()) QDir::setCurrent(folder);
    projectFolder = folder;
    projectSaved = true;
    // The title names the project while its entries connect their agents and open their windows.
    openingProjectPath = path;
    updateTitle();
    const int epoch = projectEpoch;
    const bool loaded = project->load(utf8(path), &reason);
    openingProjectPath.clear();
    // Closed while its entries were added (a configuration that could not open said why).
    if (epoch != projectEpoch) return false;
    if (!loaded) {
        project->clearEntries();
        projectFailure = fromUtf8(reason);
        updateTitle();
        return false;
    }
    projectPath = path;
    updateTitle();
    writeSettings();
    if (!project->getInformation().empty()) {
        if (!infoTimer) {
            infoTimer = new QTimer(this);
            infoTimer->setSingleShot(true);
            connect(infoTimer, &QTimer::timeout, this, &MainWindow::triggerInfo);
        }
        infoTimer->start(3000);
    }
    return true;
}

void MainWindow::onTriggerInfo() {
    QString text = fromUtf8(project->getInformation());
    if (text.isEmpty()) return;
    text.replace('\\', '\n');
    showInformation(text);
}

QString MainWindow::projectNotOpenedText(const QString& path) const {
    QString reason = projectFailure;
    if (!reason.isEmpty()) reason = reason.left(1).toUpper() + reason.mid(1) + ".\n\n";
    return tr("Failed to open project file '%1'.\n\n%2Please retry or select a new project to open...")
        .arg(path, reason);
}

void MainWindow::openProject() {
    const QString path = askFileName(this, tr("Open Project..."), QString::fromStdString(homeFolder()),
                                     tr("Project Files (*.prj);;All Files (*)"), false);
    if (!path.isEmpty() && !openProjectFile(path, true, false) && !projectFailure.isEmpty())
        showWarning(projectNotOpenedText(path));
}

bool MainWindow::writeProjectFile() {
    const QList<QMdiSubWindow*> windows = mdiArea->subWindowList();
    for (projectScript& entry : project->editScripts()) {
        entry.setOpen(0);
        for (QMdiSubWindow* sub : windows) {
            auto* code = qobject_cast<CodeClient*>(sub->widget());
            if (!code || utf8(code->currentFile()) != entry.getFile()) continue;
            entry.setOpen(1);
            entry.setConfiguration(utf8(code->getConfiguration()));
            break;
        }
    }
    for (projectConfig& entry : project->editConfigurations()) {
        entry.setOpen(0);
        for (AgentClient* window : configWindows) {
            if (utf8(window->currentFile()) != entry.getName()) continue;
            entry.setOpen(1);
            if (!entry.isAddressSet() && window->getClient()) entry.setAgentAddress(window->getClient()->getAddress());
            break;
        }
    }
    if (!project->save(utf8(projectPath))) return false;
    // A new project or a copy under a new name is packed from its own folder.
    project->setProjectFile(utf8(projectPath));
    return true;
}

void MainWindow::saveProject() {
    if (projectPath.isEmpty()) return;
    // The configurations drawn in the open windows are saved with the project: a project saved
    // and closed keeps them without a question.
    const QList<AgentClient*> windows = configWindows;
    for (AgentClient* window : windows) window->saveCfg();
    if (writeProjectFile()) {
        projectSaved = true;
        updateTitle();
    } else if (savingAs) {
        showWarning(tr("Failed to Save Project as \"%1\"...").arg(projectPath));
    } else {
        savingAs = false;
        saveAsProject();
    }
    savingAs = false;
}

bool MainWindow::askProjectName(QString& name, const QString& label, bool* attach) {
    QString typed = name;
    for (;;) {
        if (!dialogs().askProjectForm(this, label, typed, attach)) return false;
        if (isValidProjectName(typed)) {
            name = typed;
            return true;
        }
        showWarning(tr("\"%1\" cannot be a project name: it names one folder, without \"/\", \"\\\" or control "
                       "characters, and is neither empty, \".\" nor \"..\".")
                        .arg(typed));
    }
}

void MainWindow::newProject() {
    attachLocalAgent = false;
    QString name = "newProject";
    bool attach = productSettings().value("startAgent", true).toBool();
    if (!askProjectName(name, tr("What is the name of the project?"), &attach)) return;
    attachLocalAgent = attach;
    const QString folder = projectsFolder() + "/" + name;
    const QString path = folder + "/" + name + ".prj";
    if (QFile::exists(path)) {
        const int answer =
            askQuestion(tr("A project under \"%1\" already exists! Do you want to overwrite it ? ").arg(path));
        if (answer != QMessageBox::Yes) return;
        if (closeProject(true, false) == 2) return;
        removeProjectFolder(folder);
    } else if (closeProject(true, false) == 2) {
        return;
    }
    projectPath = path;
    projectFolder = folder;
    QDir().mkpath(folder);
    QDir::setCurrent(folder);
    // The project closed before may have left the file of its next configuration window.
    pendingConfigFile.clear();
    saveProject();
    CodeClient* window = createScriptWindow("script.lua");
    const QString script = folder + "/script.lua";
    QSaveFile file(script);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QString("--%1 Script Template\n\nfunction main()\n\tclearOutput();\nend\n")
                       .arg(PRODUCT_NAME)
                       .toUtf8());
        file.commit();
    }
    if (window) {
        window->loadFile(script);
        window->setCurrentFile("script.lua");
        window->refresh();
    }
    project->newScript("script.lua", "main", "", 1, 1, 0);
    projectSaved = false;
    saveProject();
    writeSettings();
    if (attachLocalAgent) {
        // The built-in agent listens on 2105 plus its port offset.
        localAgentSetup = true;
        const std::shared_ptr<server> agent = monitor ? monitor->getServer() : nullptr;
        locateAgent(QString("127.0.0.1:%1").arg(agent ? agent->getPort() : 2105), "config");
    }
}

void MainWindow::saveAsProject() {
    if (projectPath.isEmpty()) return;
    QString current = QFileInfo(projectPath).fileName();
    if (current.contains('.')) current = current.left(current.indexOf('.'));
    QString name = current;
    if (!askProjectName(name, tr("What name do you want to save this project as?"))) return;
    if (name == current) {
        showInformation(
            tr("You cannot overwrite the current project. Please select a name other than \"%1\"...").arg(name));
        return;
    }
    const QString folder = projectsFolder() + "/" + name;
    const QString path = cleanSlashes(folder + "/" + name + ".prj");
    if (QFile::exists(path)) {
        const int answer =
            askQuestion(tr("A project under \"%1\" already exists! Do you want to overwrite it ? ").arg(path));
        if (answer != QMessageBox::Yes) return;
    }
    if (!copyFolder(projectFolder, folder)) {
        showWarning(tr("Failed to Save Project as \"%1\"...").arg(path));
        return;
    }
    const QString oldCopy = QFileInfo(projectPath).fileName();
    for (const QString& prj : QDir(folder).entryList({"*.prj"}, QDir::Files))
        if (prj != oldCopy) QFile::remove(folder + "/" + prj);
    if (oldCopy != name + ".prj") QFile::rename(folder + "/" + oldCopy, path);
    projectPath = path;
    projectFolder = folder;
    QDir::setCurrent(folder);
    savingAs = true;
    saveProject();
    writeSettings();
    updateTitle();
}

void MainWindow::exportProject() {
    if (projectPath.isEmpty()) return;
    const QString path = askFileName(this, tr("Export Project..."), QString(),
                                     tr("Exported Project Files (*.vqm);;All Files (*)"), true);
    if (path.isEmpty()) return;
    saveProject();
    std::string bundle = utf8(path);
    if (!project->pack(bundle, std::string(), true, true))
        showWarning(tr("Failed to export the project to '%1'.").arg(path));
}

void MainWindow::importProject() {
    const QString archive = askFileName(this, tr("Import Project..."), QString(),
                                        tr("Exported Project Files (*.vqm);;All Files (*)"), false);
    if (archive.isEmpty()) return;
    QString name = QFileInfo(archive).fileName();
    if (name.contains('.')) name = name.left(name.indexOf('.'));
    if (!askProjectName(name, tr("What name do you want to import this project as?"))) return;
    const QString folder = projectsFolder() + "/" + name;
    if (QFileInfo(folder).isDir()) {
        const int answer =
            askQuestion(tr("A project under \"%1\" already exists! Do you want to overwrite it ? ").arg(name));
        if (answer != QMessageBox::Yes) return;
        if (closeProject(true, false) == 2) return;
        removeProjectFolder(folder);
    }
    QDir().mkpath(folder);
    unpackArchive(archive, folder, name + ".prj");
    if (closeProject(true, false) == 2) return;
    if (!openProjectFile(folder + "/" + name + ".prj", true, true) && !projectFailure.isEmpty())
        showWarning(projectNotOpenedText(folder + "/" + name + ".prj"));
}

void MainWindow::writeSettings() {
    QSettings settings = productSettings();
    settings.setValue("state", saveState(0));
    QStringList list;
    if (!projectPath.isEmpty()) list << projectPath;
    int appended = 0;
    for (const QString& path : recentList()) {
        if (appended >= 9 || list.size() >= 10) break;
        if (path == projectPath || list.contains(path)) continue;
        list << path;
        ++appended;
    }
    settings.setValue("projectName", list.join(','));
    QStringList layers;
    for (const QString& type : hiddenLayerTypes)
        if (!layers.contains(type)) layers << type;
    hiddenLayerTypes = layers;
    settings.setValue("layers", layers.join(','));
}

// ---- recent projects and File-menu state ------------------------------------------------------------

void MainWindow::followScriptActions(CodeClient* script) {
    if (!script || script != activeScriptWindow()) return;
    saveScriptAct->setEnabled(script->saveAct->isEnabled());
    closeScriptAct->setEnabled(script->saveAct->isEnabled());
    saveAsScriptAct->setEnabled(script->saveAsAct->isEnabled());
}

void MainWindow::updateFileMenu() {
    recentMenu->clear();
    recentActs.clear();
    const QStringList list = recentList();
    for (int i = 0; i < list.size(); ++i) {
        const QString text = QString("%1. %2").arg(i + 1).arg(list.at(i));
        auto* action = new QAction(text, recentMenu);
        action->setStatusTip(text);
        connect(action, &QAction::triggered, this, &MainWindow::openFile);
        recentActs << action;
        recentMenu->addAction(action);
    }
    recentMenuBusy = false;
    recentMenu->setEnabled(!list.isEmpty());

    const bool open = !projectPath.isEmpty();
    for (QAction* a : {openScriptAct, newScriptAct, saveProjectAct, closeProjectAct, exportProjectAct, saveAsProjectAct})
        a->setEnabled(open);
    for (QMenu* m : {newMenu, openMenu, closeMenu, saveMenu, saveAsMenu}) m->setEnabled(true);
    for (QAction* a : {newProjectToolAct, openProjectToolAct, saveProjectToolAct, saveAsProjectToolAct, importProjectAct})
        a->setEnabled(true);
    newInstanceAct->setEnabled(instanceIndex == 0);

    addToProjectAct->setEnabled(false);
    removeFromProjectAct->setEnabled(false);
    if (CodeClient* script = activeScriptWindow()) {
        followScriptActions(script);
        if (!project->hasScript(utf8(script->currentFile())))
            addToProjectAct->setEnabled(true);
        else
            removeFromProjectAct->setEnabled(true);
    } else {
        for (QAction* a : {saveScriptAct, closeScriptAct, saveAsScriptAct}) a->setEnabled(false);
    }
    if (AgentClient* config = activeConfigWindow()) {
        // The configuration entries follow the window's own actions.
        const QAction* save = config->saveConfigAction();
        openConfigAct->setEnabled(config->openConfigAction()->isEnabled());
        newConfigAct->setEnabled(config->clearConfigAction()->isEnabled());
        closeConfigAct->setEnabled(save->isEnabled());
        saveConfigAct->setEnabled(save->isEnabled());
        saveAsConfigAct->setEnabled(config->saveConfigAsAction()->isEnabled());
        if (!project->hasConfiguration(utf8(config->currentFile()), utf8(config->getCfgFile()))) {
            if (!config->getCfgFile().isEmpty()) addToProjectAct->setEnabled(true);
        } else {
            removeFromProjectAct->setEnabled(true);
        }
    } else {
        for (QAction* a : {openConfigAct, newConfigAct, closeConfigAct, saveConfigAct, saveAsConfigAct})
            a->setEnabled(false);
    }
}

void MainWindow::openFile() {
    auto* action = qobject_cast<QAction*>(sender());
    if (!action) return;
    const QString text = action->text();
    const int at = text.indexOf(". ");
    if (at < 0) return;
    const QString path = text.mid(at + 2);
    if (!openProjectFile(path, true, false) && !projectFailure.isEmpty()) showWarning(projectNotOpenedText(path));
}

void MainWindow::fileActMenuRequested(const QPoint& pos) {
    if (recentMenuBusy) return;
    recentMenuBusy = true;
    QAction* entry = recentMenu->actionAt(pos);
    if (!entry) return;
    fileMenu->hide();
    const QString text = entry->text();
    const QString path = text.mid(text.indexOf(". ") + 2);
    if (!removeRecentAct) {
        removeRecentAct = new QAction(this);
        connect(removeRecentAct, &QAction::triggered, this, &MainWindow::rmProject);
    }
    removeRecentAct->setIcon(scaledIcon(":/images/remove.png"));
    removeRecentAct->setText(tr("&Remove %1").arg(path));
    removeRecentAct->setStatusTip(tr("Remove this project..."));
    QMenu menu(tr("Project"), this);
    menu.addAction(removeRecentAct);
    menu.exec(QCursor::pos());
}

void MainWindow::rmProject() {
    auto* action = qobject_cast<QAction*>(sender());
    if (!action) return;
    const QString text = action->text();
    const int blank = text.indexOf(' ');
    if (blank < 0) return;
    removeRecentProject(text.mid(blank + 1));
}

void MainWindow::removeRecentProject(const QString& path) {
    QStringList list;
    for (const QString& p : recentList())
        if (p != path && !list.contains(p)) list << p;
    productSettings().setValue("projectName", list.join(','));
}

} // namespace vq
