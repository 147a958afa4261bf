#include "ui/MainWindow.h"

#include "elements/elementGuard.h"

#include "agent/crashReport.h"
#include "agent/server.h"
#include "core/util/platform.h"
#include "core/util/process.h"
#include "framework/util/processSettings.h"
#include "scripting/luascript.h"
#include "ui/AgentClient.h"
#include "ui/CodeClient.h"
#include "ui/OutputClient.h"
#include "ui/localProject.h"
#include "ui/TreeWidgetItem.h"
#include "ui/localMonitor.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDockWidget>
#include <QEvent>
#include <QHeaderView>
#include <QInputDialog>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QSignalMapper>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <unistd.h>

#include <climits>
#include <cstdio>

namespace vq {

namespace {

std::atomic<MainWindow*> theWindow{nullptr};

QSettings productSettings() {
    return QSettings(PRODUCT_NAME, PRODUCT_NAME);
}

QString withProduct(const char* text) {
    return QString(text).replace("%s", PRODUCT_NAME);
}

} // namespace

MainWindow* MainWindow::instance() {
    return theWindow.load();
}

MainWindow::MainWindow(int index, bool noAgentOption, bool newInstance, bool silentRun)
    : QMainWindow(nullptr), instanceIndex(index), silent(silentRun) {
    theWindow.store(this);
    keepWindowsOnScreen();
    qRegisterMetaType<QWidget*>("QWidget*");
    qRegisterMetaType<QAbstractButton*>("QAbstractButton*");

    // 2. settings
    QSettings settings = productSettings();
    if (noAgentOption) settings.setValue("startAgent", false);
    bool agentOff = !settings.value("startAgent", true).toBool();
    if (newInstance) agentOff = true;

    // 3.
    char folder[PATH_MAX] = {};
    if (getcwd(folder, sizeof folder)) startFolder = folder;
    setObjectName(PRODUCT_NAME);

    // 4. what scripts print
    setLuaOutputHook(&MainWindow::printOutputHook, this);

    // 5.
    project = std::make_unique<localProject>(this);

    // 6., 7.
    mdiArea = new QMdiArea(this);
    mdiArea->setObjectName(PRODUCT_NAME);
    mdiArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mdiArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setCentralWidget(mdiArea);
    connect(mdiArea, &QMdiArea::subWindowActivated, this, &MainWindow::updateMenus);
    windowMapper = new QSignalMapper(this);
    connect(windowMapper, SIGNAL(mapped(QWidget*)), this, SLOT(setActiveSubWindow(QWidget*)));

    // 8. the monitor, with the built-in agent waiting at the start gate
    const bool virtualHardware = settings.value("virtualHardware", false).toBool();
    monitor = std::make_unique<localMonitor>(this, instanceIndex, agentOff, virtualHardware);

    // 9. connections
    localMonitor* m = monitor.get();
    // What a box would say in a run nobody attends goes to standard error and the output.
    setBoxReport([this](QMessageBox::Icon, const QString& text) {
        if (!isUnattendedRun()) return false;
        reportUnattended(text);
        return true;
    });
    connect(m, &localMonitor::messageBoxSignal, this, &MainWindow::onMessageBox);
    connect(m, &localMonitor::inputBoxSignal, this, &MainWindow::onInputBox);
    connect(m, &localMonitor::listBoxSignal, this, &MainWindow::onListBox);
    connect(m, &localMonitor::signalFailToDiscover, this, &MainWindow::failToDiscover);
    connect(m, &localMonitor::signalClientState, this, &MainWindow::clientState);
    connect(m, &localMonitor::watchSignal, this, &MainWindow::onWatch);
    connect(this, &MainWindow::fatalError, this, &MainWindow::onFatalError);
    connect(this, &MainWindow::triggerInfo, this, &MainWindow::onTriggerInfo);
    connect(this, &MainWindow::stopAgentSignal, this, &MainWindow::onStopAgent);
    connect(m, &localMonitor::windowStatus, this, &MainWindow::onWindowStatus);
    connect(m, &localMonitor::stopLocalAgentProgress, this, &MainWindow::onStopLocalAgentProgress);
    connect(this, &MainWindow::triggerEvent, this, &MainWindow::onTriggerEvent);
    connect(this, &MainWindow::msgSignal, this, &MainWindow::onMsg);
    connect(this, &MainWindow::forceQuit, this, &MainWindow::goQuit);
    connect(m, &localMonitor::incWatchSignal, this, &MainWindow::onIncWatch);
    connect(m, &localMonitor::clearWatchSignal, this, &MainWindow::onClearWatch);
    connect(m, &localMonitor::getWatchSignal, this, &MainWindow::onGetWatch);
    connect(m, &localMonitor::showResultsSignal, this, &MainWindow::onShowResults);
    connect(m, &localMonitor::clearResultsSignal, this, &MainWindow::onClearResults);
    connect(m, &localMonitor::clearEventsSignal, this, &MainWindow::onClearEvents);
    connect(m, &localMonitor::terminateSignal, this, &MainWindow::onTerminate);
    connect(m, &localMonitor::finishConfigSignal, this, &MainWindow::onFinishConfig);
    connect(m, &localMonitor::clearCommandsSignal, this, &MainWindow::onClearCommands);
    connect(m, &localMonitor::failureSignal, this, &MainWindow::onFailure);
    connect(m, &localMonitor::outputTextSignal, this, &MainWindow::onOutputText);

    // 10.
    createActions();
    createMenus();
    createDocks();
    createToolBar();
    createTrayIcon();
    setContextMenuPolicy(Qt::NoContextMenu);

    // 11. - 14.
    statusBar()->showMessage(QString());
    updateTitle();
    showMaximized();
    readSettings();

    // 15. - 18.
    setWebProxy(std::string(), std::string(), std::string(), true);
    installCrashReporter("Controller");
    trimWorkingSet();
    nextTrimTime = currentTimeSeconds() + 5;

    // 19. the built-in agent starts behind its progress dialog
    if (!agentOff && m->getServer()) {
        agentProgress = showProgress(tr("Starting Local Agent..."), true, false);
        openAgentGate();
    } else if (!agentOff) {
        const QString reason = QString::fromStdString(m->getSettingsError());
        QTimer::singleShot(0, this, [this, reason] {
            statusBar()->showMessage(tr("The built-in agent is not started: %1").arg(reason));
        });
        // An agent that cannot start counts as one that failed.
        QTimer::singleShot(100, this, &MainWindow::postStart);
    }
}

MainWindow::~MainWindow() {
    closing = true;
    setBoxReport(nullptr);
    // Child windows go with the widgets below: their activation no longer reaches this window.
    if (mdiArea) mdiArea->disconnect(this);
    {
        // No printer is inside the window from here on.
        std::unique_lock g(printMutex);
        luaOutputHook hook = nullptr;
        void* context = nullptr;
        getLuaOutputHook(hook, context);
        if (context == this) setLuaOutputHook(nullptr, nullptr);
    }
    // Destroyed elements no longer reach this window.
    if (releaseHookSet) elementGuard::setReleaseHook(nullptr, nullptr);
    // Scripts waiting for a dialog or a value get the empty answer.
    if (monitor) monitor->releaseWaiters();
    productSettings().setValue("state", saveState(0));
    stopSuite();
    closeProgress(agentProgress);
    agentProgress = nullptr;
    // The configuration windows let go of their links, then the engine (request thread, scripts,
    // built-in agent) ends before the other widgets go.
    deleteConfigWindows();
    monitor.reset();
    if (trayIcon) trayIcon->hide();
    theWindow.store(nullptr);
}

// ---- construction ------------------------------------------------------------------------------------

QAction* MainWindow::makeAction(const char* text, const char* icon, const char* statusTip, const char* slot,
                                const char* toolTip) {
    auto* action = new QAction(icon ? scaledIcon(icon) : QIcon(), tr(withProduct(text).toUtf8().constData()), this);
    if (statusTip) action->setStatusTip(tr(withProduct(statusTip).toUtf8().constData()));
    if (toolTip) action->setToolTip(tr(toolTip));
    if (slot) connect(action, SIGNAL(triggered()), this, slot);
    return action;
}

void MainWindow::createActions() {
    // File menu and tool bar
    newProjectAct = makeAction("&Project", ":/images/newproject.png", "Create a new Project...", SLOT(newProject()), "New Project");
    newProjectToolAct = makeAction("&Project", ":/images/new.png", "Create a new Project...", SLOT(newProject()), "New Project");
    openProjectAct = makeAction("&Project", ":/images/openproject.png", "Open a Project...", SLOT(openProject()), "Open Project");
    openProjectToolAct = makeAction("&Project", ":/images/open.png", "Open a Project...", SLOT(openProject()), "Open Project");
    saveProjectAct = makeAction("&Project", ":/images/saveproject.png", "Save Project...", SLOT(saveProject()), "Save Project");
    saveProjectToolAct = makeAction("&Project", ":/images/save.png", "Save Project...", SLOT(saveProject()), "Save Project");
    saveAsProjectAct = makeAction("Project", ":/images/saveasproject.png", "Save Project as...", SLOT(saveAsProject()), "Save Project As");
    saveAsProjectToolAct = makeAction("Project", ":/images/saveas.png", "Save Project as...", SLOT(saveAsProject()), "Save Project As");
    closeProjectAct = makeAction("&Project", ":/images/closeproject.png", "Close a Project...", SLOT(terminateProject()), "Close Project");
    exportProjectAct = makeAction("&Export Project", ":/images/next.png", "Export Project...", SLOT(exportProject()), "Export Project");
    importProjectAct = makeAction("&Import Project", ":/images/previous.png", "Import Project...", SLOT(importProject()), "Import Project");
    newScriptAct = makeAction("&Script", ":/images/newscript.png", "Create a new script...", SLOT(newScript()));
    newScriptAct->setShortcuts(QKeySequence::New);
    openScriptAct = makeAction("&Script", ":/images/openscript.png", "Open a new script...", SLOT(openScript()));
    openScriptAct->setShortcuts(QKeySequence::Open);
    saveScriptAct = makeAction("&Script", ":/images/savescript.png", "Save script...", SLOT(saveScript()));
    saveScriptAct->setShortcuts(QKeySequence::Save);
    saveAsScriptAct = makeAction("Script", ":/images/saveasscript.png", "Save script as...", SLOT(saveAsScript()));
    saveAsScriptAct->setShortcuts(QKeySequence::SaveAs);
    closeScriptAct = makeAction("&Script", ":/images/closescript.png", "Close a Script...", SLOT(closeScript()), "Close Script");
    closeScriptAct->setShortcuts(QKeySequence::Close);
    newConfigAct = makeAction("&Config", ":/images/newcfg.png", "Create a new Config...", SLOT(newConfig()));
    openConfigAct = makeAction("&Config", ":/images/opencfg.png", "Open a new Config...", SLOT(openConfig()));
    saveConfigAct = makeAction("&Config", ":/images/savecfg.png", "Save Config...", SLOT(saveConfig()));
    saveAsConfigAct = makeAction("Config", ":/images/saveascfg.png", "Save Config as...", SLOT(saveAsConfig()));
    closeConfigAct = makeAction("&Config", ":/images/closecfg.png", "Close a Config...", SLOT(closeConfig()), "Close Config");
    newInstanceAct = makeAction("New Ins&tance", ":/images/newInstance.png", "New %s instance...", SLOT(newInst()));
    addToProjectAct = makeAction("A&dd To Project", ":/images/add.png", "Add to project...", SLOT(add()));
    removeFromProjectAct = makeAction("&Remove From Project", ":/images/remove.png", "Remove from project...", SLOT(remove()));
    exitAct = makeAction("E&xit", ":/images/exit.png", "Exit %s...", SLOT(goQuit()));
    exitAct->setShortcuts(QKeySequence::Quit);

    // Edit menu
    undoAct = makeAction("&Undo", ":/images/undo.png", "Undo...", SLOT(undo()));
    undoAct->setShortcuts(QKeySequence::Undo);
    redoAct = makeAction("R&edo", ":/images/redo.png", "Redo...", SLOT(redo()));
    redoAct->setShortcuts(QKeySequence::Redo);
    cutAct = makeAction("Cu&t", ":/images/cut.png", "Cut...", SLOT(cut()));
    cutAct->setShortcuts(QKeySequence::Cut);
    copyAct = makeAction("&Copy", ":/images/copy.png", "Copy...", SLOT(copy()));
    copyAct->setShortcuts(QKeySequence::Copy);
    pasteAct = makeAction("&Paste", ":/images/paste.png", "Paste...", SLOT(paste()));
    pasteAct->setShortcuts(QKeySequence::Paste);
    selectAllAct = makeAction("Select &All", ":/images/selectall.png", "Select all...", SLOT(selectAll()));
    selectAllAct->setShortcuts(QKeySequence::SelectAll);
    findAct = makeAction("&Find", ":/images/find.png", "Find...", SLOT(find()));
    findAct->setShortcuts(QKeySequence::Find);
    findNextAct = makeAction("Find &Next", ":/images/findNext.png", "Find Next...", SLOT(findNext()));
    findNextAct->setShortcuts(QKeySequence::FindNext);
    replaceAct = makeAction("&Replace", ":/images/replace.png", "Replace...", SLOT(replace()));
    replaceAct->setShortcuts(QKeySequence::Replace);

    // Agents menu
    discoverAct = makeAction("&Discover Agents", ":/images/discover.png", "Search for available agents...", SLOT(discover()));
    addAgentAct = makeAction("&Add Agent", ":/images/add.png", "Add external agent...", SLOT(newAgent()));
    rmAllAgentsAct = makeAction("&Remove All Agents", ":/images/clear.png", "Remove all Agents...", SLOT(rmAllAgentsAux()));
    startAgentAct = makeAction("S&tart Built-In Agent", nullptr, "Start built-in agent on initialization...", SLOT(startAgentFlag()));
    startAgentAct->setCheckable(true);
    dynamicCfgAct = makeAction("&Enable Dynamic Configuration", nullptr, "Support Dynamic Configurations...", SLOT(enableDynamicCfg()));
    dynamicCfgAct->setCheckable(true);
    applyConfigAct = makeAction("&Apply Config", ":/images/startconfig.png", "Apply Config...", SLOT(startConfig()));
    stopConfigAct = makeAction("&Stop Config", ":/images/stopconfig.png", "Stop Config...", SLOT(stopConfig()));
    agentPreferencesAct = makeAction("Agent &Preferences", ":/images/preferences.png", "Agent Preferences...", SLOT(agentPreferences()));
    virtualHardwareAct = makeAction("Virtual &Hardware Support", ":/images/virtual.png",
                                    "Set Virtualization of Physical Interfaces...", SLOT(toggleVirtualHardware()));
    virtualHardwareAct->setCheckable(true);

    // Scripts menu
    runSuiteAct = makeAction("&Run Suite", ":/images/runsuite.png", "Run suite...", SLOT(runSuite()));
    stopSuiteAct = makeAction("&Stop Suite", ":/images/stopsuite.png", "Stop suite...", SLOT(stopSuite()));
    deploySuiteAct = makeAction("&Deploy Suite", ":/images/deploy.png", "Run suite...", SLOT(deploySuite()));
    runScriptAct = makeAction("R&un", ":/images/runscript.png", "Run script...", SLOT(runScript()));
    contScriptAct = makeAction("&Continue", ":/images/contscript.png", "Continue script...", SLOT(contScript()));
    pauseScriptAct = makeAction("&Pause", ":/images/pausescript.png", "Pause script...", SLOT(pauseScript()));
    stopScriptAct = makeAction("S&top", ":/images/stopscript.png", "Stop script...", SLOT(stopScript()));
    dumpStatsAct = makeAction("&Dump Stats", ":/images/dump.png", "Dump stats...", SLOT(dumpStats()));
    clearOutputAct = makeAction("C&lear Output", ":/images/clear.png", "Clear output when script starts...", SLOT(toggleClearOutput()));
    clearOutputAct->setCheckable(true);
    clearOutputAct->setChecked(productSettings().value("clearOutput", true).toBool());

    // Window menu
    closeAct = makeAction("Cl&ose", ":/images/closewindow.png", "Close the active window", SLOT(closeActiveSubWindow()));
    closeAllAct = makeAction("Close &All", ":/images/closeallwindow.png", "Close all the windows", SLOT(closeAllSubWindows()));
    tileAct = makeAction("&Tile", ":/images/tile.png", "Tile the windows", nullptr);
    connect(tileAct, &QAction::triggered, mdiArea, &QMdiArea::tileSubWindows);
    cascadeAct = makeAction("&Cascade", ":/images/cascade.png", "Cascade the windows", nullptr);
    connect(cascadeAct, &QAction::triggered, mdiArea, &QMdiArea::cascadeSubWindows);
    nextAct = makeAction("Ne&xt", ":/images/next.png", "Move the focus to the next window", nullptr);
    nextAct->setShortcuts(QKeySequence::NextChild);
    connect(nextAct, &QAction::triggered, mdiArea, &QMdiArea::activateNextSubWindow);
    previousAct = makeAction("Pre&vious", ":/images/previous.png", "Move the focus to the previous window", nullptr);
    previousAct->setShortcuts(QKeySequence::PreviousChild);
    connect(previousAct, &QAction::triggered, mdiArea, &QMdiArea::activatePreviousSubWindow);
    separatorAct = new QAction(this);
    separatorAct->setSeparator(true);

    // Help menu
    checkSoftwareAct = makeAction("A&utomatically Check for Software Updates...", nullptr,
                                  "Check for Software Updates at Initialization...", SLOT(toggleCheckNewSoftware()));
    checkSoftwareAct->setCheckable(true);
    softwareUpdateAct = makeAction("&Check for Software Updates...", ":/images/runsuite.png",
                                   "Check for Software Updates Now...", SLOT(softwareUpdate()));
    aboutAct = makeAction("&About %s...", ":/images/about.png", "&About %s...", SLOT(about()));

    // Context menus of the views
    copyAgentAct = makeAction("&Copy", ":/images/copy.png", "Copy this Agent...", SLOT(copyAgent()));
    pasteAgentAct = makeAction("&Paste", ":/images/paste.png", "Paste on this Agent...", SLOT(pasteAgent()));
    menuOpenScriptAct = makeAction("Open Script", ":/images/openscript.png", "Open Script...", SLOT(menuOpenScript()));
    menuRunScriptAct = makeAction("R&un", ":/images/runscript.png", "Run script...", SLOT(menuRunScript()));
    menuContScriptAct = makeAction("&Continue", ":/images/contscript.png", "Continue script...", SLOT(menuContScript()));
    menuStopScriptAct = makeAction("S&top", ":/images/stopscript.png", "Stop script...", SLOT(menuStopScript()));
    enableScriptAct = makeAction("Enable Script", ":/images/enable.png", "Enable Script...", SLOT(menuEnableScript()));
    disableScriptAct = makeAction("Disable Script", ":/images/disable.png", "Disable Script...", SLOT(menuDisableScript()));
    setEntryAct = makeAction("Set Entry for Script", nullptr, "Set Entry for Script...", SLOT(menuSetFunctionScript()));
    setPriorityAct = makeAction("Set Priority for Script", nullptr, "Set Priority for Script...", SLOT(menuSetPriorityScript()));
    menuCloseScriptAct = makeAction("&Close Script", ":/images/closescript.png", "Close Script...", SLOT(menuCloseScript()));
    menuOpenConfigAct = makeAction("Open Config", ":/images/opencfg.png", "Open Config...", SLOT(menuOpenConfig()));
    menuApplyConfigAct = makeAction("A&pply Config", ":/images/apply.png", "Apply Config...", SLOT(menuApplyConfig()));
    menuStopConfigAct = makeAction("Stop Config", ":/images/stopconfig.png", "Stop Config...", SLOT(menuStopConfig()));
    menuCloseConfigAct = makeAction("&Close Config", ":/images/closecfg.png", "Close Config...", SLOT(menuCloseConfig()));
    changeAddressAct = makeAction("Change Address", ":/images/add.png", "Change Address...", SLOT(menuChangeAddress()));
    resetAddressAct = makeAction("Reset Address", ":/images/runsuite.png", "Reset Address...", SLOT(menuMakeAddressLocal()));
    menuRemoveAct = makeAction("&Remove From Project", ":/images/remove.png", "Remove from project...", SLOT(menuRemove()));
    setInfoAct = makeAction("Set Information", ":/images/openscript.png", "Set Information...", SLOT(menuInfo()));
    menuPauseScriptAct = makeAction("&Pause", ":/images/pausescript.png", "Pause script...", SLOT(menuPauseScript()));
    contactAct = makeAction("&Contact %s...", ":/images/recent.png", "&Contact %s...", SLOT(contactRequest()));
}

void MainWindow::createMenus() {
    fileMenu = menuBar()->addMenu(tr("&File"));
    newMenu = fileMenu->addMenu(scaledIcon(":/images/new.png"), tr("&New"));
    newMenu->addActions({newProjectAct, newScriptAct, newConfigAct});
    openMenu = fileMenu->addMenu(scaledIcon(":/images/open.png"), tr("&Open"));
    openMenu->addActions({openProjectAct, openScriptAct, openConfigAct});
    closeMenu = fileMenu->addMenu(scaledIcon(":/images/close.png"), tr("&Close"));
    closeMenu->addActions({closeProjectAct, closeScriptAct, closeConfigAct});
    saveMenu = fileMenu->addMenu(scaledIcon(":/images/save.png"), tr("&Save"));
    saveMenu->addActions({saveProjectAct, saveScriptAct, saveConfigAct});
    saveAsMenu = fileMenu->addMenu(scaledIcon(":/images/saveas.png"), tr("S&ave As..."));
    saveAsMenu->addActions({saveAsProjectAct, saveAsScriptAct, saveAsConfigAct});
    fileMenu->addSeparator();
    fileMenu->addActions({exportProjectAct, importProjectAct});
    fileMenu->addSeparator();
    fileMenu->addAction(newInstanceAct);
    fileMenu->addSeparator();
    fileMenu->addActions({addToProjectAct, removeFromProjectAct});
    fileMenu->addSeparator();
    recentMenu = fileMenu->addMenu(scaledIcon(":/images/recent.png"), tr("R&ecent Projects"));
    recentMenu->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(recentMenu, &QMenu::customContextMenuRequested, this, &MainWindow::fileActMenuRequested);
    fileMenu->addSeparator();
    fileMenu->addAction(exitAct);
    connect(fileMenu, &QMenu::aboutToShow, this, &MainWindow::updateFileMenu);

    editMenu = menuBar()->addMenu(tr("&Edit"));
    editMenu->addActions({undoAct, redoAct});
    editMenu->addSeparator();
    editMenu->addActions({cutAct, copyAct, pasteAct});
    editMenu->addSeparator();
    editMenu->addAction(selectAllAct);
    editMenu->addSeparator();
    editMenu->addActions({findAct, findNextAct, replaceAct});
    connect(editMenu, &QMenu::aboutToShow, this, &MainWindow::updateEdit);

    agentsMenu = menuBar()->addMenu(tr("&Agents"));
    agentsMenu->addActions({discoverAct, addAgentAct, rmAllAgentsAct});
    agentsMenu->addSeparator();
    agentsMenu->addActions({startAgentAct, dynamicCfgAct});
    agentsMenu->addSeparator();
    agentsMenu->addActions({applyConfigAct, stopConfigAct});
    agentsMenu->addSeparator();
    agentsMenu->addActions({agentPreferencesAct, virtualHardwareAct});
    connect(agentsMenu, &QMenu::aboutToShow, this, &MainWindow::updateAgents);

    scriptsMenu = menuBar()->addMenu(tr("&Scripts"));
    scriptsMenu->addActions({runSuiteAct, stopSuiteAct});
    scriptsMenu->addSeparator();
    scriptsMenu->addAction(deploySuiteAct);
    scriptsMenu->addSeparator();
    scriptsMenu->addActions({runScriptAct, contScriptAct, pauseScriptAct, stopScriptAct});
    scriptsMenu->addSeparator();
    scriptsMenu->addAction(dumpStatsAct);
    scriptsMenu->addSeparator();
    scriptsMenu->addAction(clearOutputAct);
    connect(scriptsMenu, &QMenu::aboutToShow, this, &MainWindow::updateScript);

    viewMenu = menuBar()->addMenu(tr("&View"));

    windowMenu = menuBar()->addMenu(tr("&Window"));
    updateWindowMenu();
    connect(windowMenu, &QMenu::aboutToShow, this, &MainWindow::updateWindowMenu);

    helpMenu = menuBar()->addMenu(tr("&Help"));
    helpMenu->addActions({checkSoftwareAct, softwareUpdateAct});
    helpMenu->addSeparator();
    helpMenu->addAction(aboutAct);
    connect(helpMenu, &QMenu::aboutToShow, this, &MainWindow::updateHelpMenu);
}

QTreeWidget* MainWindow::makePanelTree(QDockWidget* dock, QComboBox*& combo, const QStringList& columns,
                                       const char* comboSlot, const char* menuSlot) {
    auto* panel = new QWidget(dock);
    auto* layout = new QVBoxLayout(panel);
    layout->setSpacing(0);
    layout->setMargin(0);
    layout->setContentsMargins(0, 0, 0, 0);
    combo = new QComboBox(panel);
    auto* tree = new QTreeWidget(panel);
    layout->addWidget(combo);
    layout->addWidget(tree);
    tree->setHeaderLabels(columns);
    tree->setIndentation(0);
    tree->setSortingEnabled(true);
    connect(combo, SIGNAL(currentIndexChanged(int)), this, comboSlot);
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree, SIGNAL(customContextMenuRequested(const QPoint&)), this, menuSlot);
    dock->setWidget(panel);
    return tree;
}

void MainWindow::createDocks() {
    const int f = int(screenScaleFactor());
    auto makeDock = [this](const char* title) {
        auto* dock = new QDockWidget(tr(title), this);
        // Each dock has a name of its own: the saved window state finds it by that name.
        dock->setObjectName(QString(title) + " Dock");
        dock->setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea | Qt::TopDockWidgetArea);
        return dock;
    };

    agentsDock = makeDock("Agents");
    agentsTree = new QTreeWidget(agentsDock);
    agentsTree->setHeaderLabels({"ip:port", "state", "alias"});
    agentsTree->setIndentation(0);
    agentsTree->setSortingEnabled(false);
    agentsTree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(agentsTree, &QTreeWidget::customContextMenuRequested, this, &MainWindow::agentsListMenuRequested);
    connect(agentsTree, &QTreeWidget::itemDoubleClicked, this, &MainWindow::agentDoubleClick);
    agentsTree->setColumnWidth(0, 120 * f);
    agentsTree->setColumnWidth(1, 120 * f);
    agentsDock->setWidget(agentsTree);
    addDockWidget(Qt::TopDockWidgetArea, agentsDock);

    watcherDock = makeDock("Watcher");
    watcherTree = makePanelTree(watcherDock, watcherCombo, {"variable", "last", "min", "max", "mean", "std dev"},
                                SLOT(comboIndexChanged()), SLOT(watcherMenuRequested(const QPoint&)));
    for (int c = 0; c <= 4; ++c) watcherTree->sortByColumn(c, Qt::AscendingOrder);
    const int watcherWidths[] = {80, 80, 40, 40, 40};
    for (int c = 0; c < 5; ++c) watcherTree->setColumnWidth(c, watcherWidths[c] * f);
    addDockWidget(Qt::TopDockWidgetArea, watcherDock);

    eventsDock = makeDock("Events");
    eventsTree = makePanelTree(eventsDock, eventsCombo, {"timestamp", "event"}, SLOT(comboEventIndexChanged()),
                               SLOT(eventerMenuRequested(const QPoint&)));
    addDockWidget(Qt::TopDockWidgetArea, eventsDock);

    commandsDock = makeDock("Commands");
    commandsTree = makePanelTree(commandsDock, commandsCombo, {"timestamp", "command"}, SLOT(comboCmdIndexChanged()),
                                 SLOT(cmderMenuRequested(const QPoint&)));
    commandsPanel = commandsDock->widget();
    addDockWidget(Qt::TopDockWidgetArea, commandsDock);

    resultsDock = makeDock("Results");
    resultsTree = makePanelTree(resultsDock, resultsCombo, {"timestamp", "result"}, SLOT(comboResIndexChanged()),
                                SLOT(reserMenuRequested(const QPoint&)));
    addDockWidget(Qt::TopDockWidgetArea, resultsDock);

    for (QTreeWidget* tree : {eventsTree, commandsTree, resultsTree}) {
        tree->sortByColumn(0, Qt::AscendingOrder);
        tree->sortByColumn(1, Qt::AscendingOrder);
        tree->setColumnWidth(0, 160 * f);
    }

    projectDock = makeDock("Project Explorer");
    projectTree = new QTreeWidget(projectDock);
    projectTree->setHeaderHidden(true);
    projectTree->setSortingEnabled(false);
    configFilesItem = new QTreeWidgetItem(projectTree, QStringList(tr("Config Files")));
    configFilesItem->setIcon(0, scaledIcon(":/images/cfgfiles.png"));
    scriptFilesItem = new QTreeWidgetItem(projectTree, QStringList(tr("Script Files")));
    scriptFilesItem->setIcon(0, scaledIcon(":/images/scriptfiles.png"));
    projectTree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(projectTree, &QTreeWidget::customContextMenuRequested, this, &MainWindow::projectMenuRequested);
    connect(projectTree, &QTreeWidget::itemDoubleClicked, this, &MainWindow::projectDoubleClick);
    projectDock->setWidget(projectTree);
    addDockWidget(Qt::TopDockWidgetArea, projectDock);

    outputDock = makeDock("Output");
    outputView = new OutputClient();
    outputDock->setWidget(outputView);
    connect(this, &MainWindow::outputReady, outputView, &OutputClient::onOutputReady);
    addDockWidget(Qt::TopDockWidgetArea, outputDock);

    viewMenu->addAction(agentsDock->toggleViewAction());
    viewMenu->addAction(watcherDock->toggleViewAction());
    viewMenu->addAction(eventsDock->toggleViewAction());
    viewMenu->addAction(projectDock->toggleViewAction());
    viewMenu->addAction(outputDock->toggleViewAction());
}

void MainWindow::createToolBar() {
    mainToolBar = addToolBar(tr("Main Control"));
    mainToolBar->setObjectName("fileToolBar");
    mainToolBar->addActions({newProjectToolAct, openProjectToolAct, saveProjectToolAct, saveAsProjectToolAct});
    mainToolBar->addSeparator();
    mainToolBar->addActions({discoverAct, addAgentAct});
    updateAgents();
}

void MainWindow::createTrayIcon() {
    // The entries of the window's system menu, in the tray icon's menu; the commands themselves
    // come with the window settings (Exit quits as the File menu's Exit does).
    trayMenu = new QMenu(this);
    struct entry {
        const char* text;
        const char* icon;
    };
    const entry entries[] = {{"Minimize", ":/images/minimize.png"}, {"Maximize", ":/images/maximize.png"},
                             {"Move", ":/images/finger.png"},       {"Resize", ":/images/resize.png"},
                             {"Restore", ":/images/restore.png"},   {nullptr, nullptr},
                             {"Close", ":/images/close.png"},       {nullptr, nullptr},
                             {"Exit", ":/images/exit.png"}};
    for (const entry& e : entries) {
        if (!e.text) {
            trayMenu->addSeparator();
            continue;
        }
        QAction* action = trayMenu->addAction(scaledIcon(e.icon, 1).pixmap(24, 24), tr(e.text));
        trayActions << action;
    }
    connect(trayActions.last(), &QAction::triggered, this, &MainWindow::goQuit);
    const QIcon icon = windowIcon().isNull() ? QIcon(":/images/quillmar.png") : windowIcon();
    trayIcon = new QSystemTrayIcon(icon, this);
    trayIcon->setToolTip(PRODUCT_NAME);
    trayIcon->setContextMenu(trayMenu);
    trayIcon->show();
    connectTrayMenu();
}

// ---- state ---------------------------------------------------------------------------------------------

void MainWindow::updateTitle() {
    QString title = QString("[%1] ").arg(PRODUCT_NAME);
    const QString& shown = projectPath.isEmpty() ? openingProjectPath : projectPath;
    if (!shown.isEmpty()) title += "{" + shown + (projectSaved ? "" : " *") + "}";
    setWindowTitle(title);
    updateAgents();
    updateFileMenu();
}

void MainWindow::readSettings() {
    QSettings settings = productSettings();
    restoreState(settings.value("state").toByteArray(), 0);
    hiddenLayerTypes.clear();
    for (const QString& type : settings.value("layers").toString().split(','))
        if (!type.isEmpty()) hiddenLayerTypes << type;
}

void MainWindow::clearSettings() {
    QSettings settings = productSettings();
    for (const char* key : {"clearOutput", "state", "projectName", "layers", "startAgent", "dynamicCfg",
                            "checkSoftware", "virtualHardware"})
        settings.remove(key);
}

bool MainWindow::setMultipleAccess(bool flag) {
    if (!monitor) return false;
    auto agent = monitor->getServer();
    if (!agent) return false;
    return agent->setMultipleAccess(flag);
}

void MainWindow::disableCrashHandlers(bool flag) {
    crashHandlersDisabled = flag;
    if (!flag) return;
    removeCrashReporter();
    if (monitor && monitor->getServer()) server::removeCrashHandler();
}

void MainWindow::setProjectToOpen(const QString& path, bool onlyLoad) {
    projectToOpen = path;
    loadOnly = onlyLoad;
    // A run of a project named on the command line is nobody's to answer, from start to end.
    if (!path.isEmpty() && !onlyLoad) commandLineProgram = true;
}

void MainWindow::reportUnattended(const QString& text) {
    const QString line = text.simplified();
    if (line.isEmpty()) return;
    std::fprintf(stderr, "vqm: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    const std::string output = (line + "\n").toStdString();
    printOutput(output.data(), output.size());
}

void MainWindow::refreshViews() {
    for (QWidget* w : std::initializer_list<QWidget*>{agentsDock, watcherDock, watcherTree, eventsDock, commandsDock,
                                                      commandsPanel, resultsDock, projectDock, outputDock})
        if (w) w->update();
}

void MainWindow::refreshActiveScript() {
    // Script windows come with the script editor.
}

void MainWindow::openAgentGate() {
    if (monitor) monitor->openAgentGate();
}

bool MainWindow::event(QEvent* e) {
    // The heap the process no longer uses goes back to the system, at most every 5 s.
    const int64_t now = currentTimeSeconds();
    if (now > nextTrimTime) {
        trimWorkingSet();
        nextTrimTime = now + 5;
    }
    return QMainWindow::event(e);
}

// ---- menus -------------------------------------------------------------------------------------------------

void MainWindow::updateAgents() {
    updateAgentActions();
    QSettings settings = productSettings();
    startAgentAct->setChecked(settings.value("startAgent", true).toBool());
    dynamicCfgAct->setChecked(settings.value("dynamicCfg", false).toBool());
    virtualHardwareAct->setChecked(settings.value("virtualHardware", false).toBool());
}

void MainWindow::updateHelpMenu() {
    checkSoftwareAct->setChecked(productSettings().value("checkSoftware", true).toBool());
}

void MainWindow::goQuit() {
    if (commandLineRun && commandLineRunEnded) {
        endCommandLineRun();
        return;
    }
    // A cancelled project close keeps the program running, with its tray icon.
    if (closeProject(true, false) == 2) return;
    leaveProgram(0);
}

void MainWindow::leaveProgram(int status) {
    leftWith = status;
    for (AgentClient* window : configWindows) window->resetConnections();
    if (trayIcon) trayIcon->hide();
    qApp->exit(status);
}

// ---- monitor bridge slots ------------------------------------------------------------------------------------

void MainWindow::answerDialog(quint64 ticket, const QString& text, bool accepted, int choice) {
    localMonitor::dialogAnswer a;
    a.text = text;
    a.accepted = accepted;
    a.choice = choice;
    if (monitor) monitor->answer(ticket, a);
}

void MainWindow::onMessageBox(quint64 ticket) {
    showInformation(monitor ? monitor->getDialogText() : QString(), QMessageBox::Ok);
    answerDialog(ticket, QString(), true, -1);
}

void MainWindow::onInputBox(quint64 ticket) {
    bool ok = false;
    const QString label = monitor ? monitor->getDialogText() : QString();
    const QString text = dialogs().getText(this, PRODUCT_NAME, tr(label.toUtf8().constData()), &ok);
    answerDialog(ticket, ok ? text : QString(), ok, -1);
}

void MainWindow::onListBox(quint64 ticket) {
    const QStringList items = monitor ? monitor->getDialogItems() : QStringList();
    const QString label = monitor ? monitor->getDialogText() : QString();
    bool ok = false;
    const QString chosen = dialogs().getItem(this, PRODUCT_NAME, label, items, &ok);
    int choice = -1;
    if (ok && !chosen.isEmpty())
        for (int i = 0; i < items.size(); ++i)
            if (items.at(i) == chosen) choice = i;
    answerDialog(ticket, QString(), ok, choice);
}

void MainWindow::onOutputText(quint64 ticket) {
    answerDialog(ticket, outputView ? QString::fromStdString(outputView->getText()) : QString(), true, -1);
}

void MainWindow::onWindowStatus(QString status) {
    statusBar()->showMessage(status);
}

void MainWindow::onFailure() {
    showInformation(tr("Failed to start local agent. Disable built-in agent if you do not want to see this message..."),
                    QMessageBox::Ok);
    closeProgress(agentProgress);
    agentProgress = nullptr;
    QTimer::singleShot(100, this, &MainWindow::postStart);
}

void MainWindow::onStopLocalAgentProgress() {
    closeProgress(agentProgress);
    agentProgress = nullptr;
    QTimer::singleShot(100, this, &MainWindow::postStart);
}

void MainWindow::onMsg(QString name, QString msg) {
    showInformation(QString("%1 {%2}").arg(msg, name), QMessageBox::Ok);
}

void MainWindow::addFoundAgent(const QString& agent) {
    localAgentSetup = false;
    QTreeWidgetItem* found = nullptr;
    for (const QString& key : {agent, agent + " #"}) {
        for (int i = 0; i < agentsTree->topLevelItemCount() && !found; ++i)
            if (agentsTree->topLevelItem(i)->text(0) == key) found = agentsTree->topLevelItem(i);
        if (found) break;
    }
    if (found) {
        agentsTree->removeItemWidget(found, 0);
        delete agentsTree->takeTopLevelItem(agentsTree->indexOfTopLevelItem(found));
        if (lastAgentRow == found) lastAgentRow = nullptr;
        if (currentItem == found) currentItem = nullptr;
        --agentCount;
    }
    auto* row = new QTreeWidgetItem(QStringList(agent));
    agentsTree->addTopLevelItem(row);
    lastAgentRow = row;
    ++agentCount;
    if (attachLocalAgent) emit agentsTree->itemDoubleClicked(row, 0);
}

// ---- output ----------------------------------------------------------------------------------------------------

int MainWindow::printOutputHook(const char* text, size_t length, void* context) {
    if (context) static_cast<MainWindow*>(context)->printOutput(text, length);
    return 1;
}

bool MainWindow::isPrintable(const char* text, size_t length) {
    if (!text) return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') return true;
    return false;
}

void MainWindow::printOutput(const char* text, size_t length) {
    std::shared_lock g(printMutex);
    if (closing || !text || !isPrintable(text, length)) return;
    const std::string line(text, length);
    outputView->appendOutput(line);
    emit outputReady();
    if (auto owner = monitor ? monitor->getCoordinator() : nullptr) owner->logToClients("MainWindow::printOutput", line);
}

void MainWindow::clearOutput() {
    std::shared_lock g(printMutex);
    if (closing) return;
    outputView->appendOutput(OutputClient::clearMarker);
    emit outputReady();
}

void MainWindow::dumpStats() {
    auto owner = monitor ? monitor->getCoordinator() : nullptr;
    if (!owner) return;
    const std::string text =
        "---------- stats start ----------\n" + owner->dumpStats() + "---------- stats end ----------\n";
    luaOutput(text.data(), text.size());
}

std::string MainWindow::getOutputText() {
    return outputView ? outputView->getText() : std::string();
}

// ---- element callbacks ------------------------------------------------------------------------------------------

QString MainWindow::cutText(const std::string& text) {
    size_t length = std::min<size_t>(text.size(), 1023);
    // Never a split character: back off over continuation bytes.
    if (length < text.size())
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return QString::fromUtf8(text.data(), int(length));
}

bool MainWindow::fatalErrorCallback(std::string name, std::string accessId, std::string message, void* context) {
    if (context) static_cast<MainWindow*>(context)->emitFatalError(name, accessId, message);
    return true;
}

bool MainWindow::messageCallback(std::string name, std::string message, void* context) {
    if (context) static_cast<MainWindow*>(context)->emitMessage(name, message);
    return true;
}

void MainWindow::emitFatalError(const std::string& name, const std::string& accessId, const std::string& message) {
    emit fatalError(cutText(name), cutText(accessId), cutText(message));
}

void MainWindow::emitMessage(const std::string& name, const std::string& message) {
    emit msgSignal(cutText(name), cutText(message));
}

} // namespace vq
