#pragma once
// The controller's single top-level window: the MDI area for the script, configuration and other
// child windows, the seven docks (Agents, Watcher, Events, Commands, Results, Project Explorer,
// Output), the menus, the tool bar and the tray icon, and the monitor bridge that carries the
// engine's callbacks into it. Its constructor opens the monitor's start gate as its last step,
// so the built-in agent starts only once the whole window exists.
//
// The slots of features that are not built yet exist and do nothing.
#include "ui/dialogHelpers.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

#include "core/localLock.h"

#include <QPointer>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class QAction;
class QComboBox;
class QDockWidget;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QSignalMapper;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;
class QTimer;
class QCloseEvent;

namespace vq {

class OutputClient;
class AgentClient;
class MainClient;
class CodeClient;
class localProject;
class localMonitor;
class client;
class vyxProject;
class networkElement;
class elementGuard;
class eventElement;
class eventList;
class watcherElement;
class watcherList;
class scriptEngineIf;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow(int instanceIndex, bool noAgentOption, bool newInstance, bool silent);
    ~MainWindow() override;

    // The one main window while it exists (null before and after).
    static MainWindow* instance();

    bool isSilent() const { return silent; }
    bool isClosing() const { return closing.load(); }
    int getInstanceIndex() const { return instanceIndex; }
    localMonitor* getMonitor() const { return monitor.get(); }
    OutputClient* getOutputView() const { return outputView; }
    QMdiArea* getMdiArea() const { return mdiArea; }
    progressRecord* getAgentProgress() const { return agentProgress; }
    const QStringList& getHiddenLayerTypes() const { return hiddenLayerTypes; }
    // The hidden layer types of the preferences (LayerPreferences.cpp): set, and read back from
    // the setting "layers" alone.
    void setHiddenLayerTypes(const QStringList& types) { hiddenLayerTypes = types; }
    void loadHiddenLayerTypes();
    const std::string& getStartFolder() const { return startFolder; }

    // Start-up (program start): the built-in agent accepts several controller sessions.
    bool setMultipleAccess(bool flag);
    // "-nc": default signal handling instead of the crash reporter, also in the built-in agent.
    void disableCrashHandlers(bool flag);
    // "-cs": the stored settings go; this run keeps what it read.
    static void clearSettings();
    void setProjectToOpen(const QString& path, bool loadOnly);
    const QString& getProjectToOpen() const { return projectToOpen; }

    // Title "[Velotra Quillmar] " and "{project *}" while a project is open.
    void updateTitle();
    // The window state ("state") and the hidden layer types ("layers").
    void readSettings();
    void refreshViews();
    void refreshActiveScript();
    void openAgentGate();

    // ---- output ---------------------------------------------------------------------------------------
    // The registered script output hook (context: the window).
    static int printOutputHook(const char* text, size_t length, void* context);
    // Drops empty texts and texts made only of tabs and line ends; queues and logs the others.
    void printOutput(const char* text, size_t length);
    static bool isPrintable(const char* text, size_t length);
    std::string getOutputText();

    // ---- element callbacks ----------------------------------------------------------------------------
    static bool fatalErrorCallback(std::string name, std::string accessId, std::string message, void* context);
    static bool messageCallback(std::string name, std::string message, void* context);
    void emitFatalError(const std::string& name, const std::string& accessId, const std::string& message);
    void emitMessage(const std::string& name, const std::string& message);
    // At most 1023 bytes of the text, never a split character.
    static QString cutText(const std::string& text);

    // ---- agents (bridge steps run on the GUI thread) --------------------------------------------------
    void addFoundAgent(const QString& agent);
    void showClientTimeout(const QString& linkName);
    // The agent's row tells how many events its agent dropped for the link (the link's sum).
    void showEventsDropped(const QString& linkName, quint64 total);
    void setDiscoveryFailed(bool flag) { discoveryFailed = flag; }
    bool getDiscoveryFailed() const { return discoveryFailed; }
    QTreeWidget* getAgentsTree() const { return agentsTree; }
    QTreeWidget* getProjectTree() const { return projectTree; }
    QSystemTrayIcon* getTrayIcon() const { return trayIcon; }

    // ---- agents view and configuration windows (ui/AgentsView.cpp) ----------------------------------
    // The text of column 1 for a link state.
    static QString linkStateText(int state);
    // The link state a row shows, without the count of dropped events that may follow it.
    static QString linkStateOf(const QTreeWidgetItem* row);
    bool validateAgentAddress(const QString& text);
    bool locateAgent(const QString& address, const QString& configName);
    bool confirmStopDeployed(QString& text);
    bool connectAgentAs(const QString& alias);
    bool openAgentWindow(const QString& name, bool automatic);
    MainClient* findClientWindow(const QString& path, bool fileNamesOnly);
    void removeAgent(QTreeWidgetItem* row, AgentClient* window);
    void shutdownAgentLinks();
    // Deletes every configuration window without asking (the main window goes).
    void deleteConfigWindows();
    // The enabled states of the Agents menu's entries.
    void updateAgentActions();
    MainClient* activeClientWindow();
    AgentClient* activeConfigWindow();
    void closeConfigWindow(AgentClient* window);
    void changeConfigurationAddress(const QString& address);
    QString configurationItemAddress(const QString& name, const QString& file, const QString& address);
    // Item texts "file {address|alias}": the parts as the configuration commands read them.
    static QString itemAlias(const QString& text);
    static QString itemAddress(const QString& text);
    static QString itemFile(const QString& text);
    void setCurrentItem(QTreeWidgetItem* item) { currentItem = item; }
    QTreeWidgetItem* getCurrentItem() const { return currentItem; }
    void setSelectedConfigName(const QString& name) { selectedConfigName = name; }
    const QList<AgentClient*>& getConfigWindows() const { return configWindows; }
    bool isProjectOpen() const { return !projectPath.isEmpty(); }

    // ---- project configurations and their windows (ui/MainWindowConfigs.cpp, ui/postStart.cpp) ------
    // Offers the active configuration window's agent to the open project (saved as alias + ".cfg").
    void offerAgentToProject();
    // Closes every configuration window and takes its link down; then every other link.
    void closeAgentWindows();
    // closeAgentWindows and an empty Agents view.
    void clearAgents();
    void discardConfigWindow(AgentClient* window);
    // The active window loaded or saved the file: its project entry follows.
    void syncConfigurationEntry(const QString& file);
    // The File menu's script entries take the state of the script window's own, when it is the
    // active one.
    void followScriptActions(CodeClient* script);
    // Why the configuration of that name may not be saved as the file (the project of which it
    // is an entry reads its files from its own folder only); empty when it may.
    QString configurationFileRefusal(const QString& name, const QString& path) const;
    // Waits up to 2.5 s (events go on) for the row of the agent a search found.
    QTreeWidgetItem* waitForFoundAgent();
    // A project row goes: nothing keeps pointing at it.
    void forgetProjectRow(QTreeWidgetItem* row);
    const QString& getPendingConfigFile() const { return pendingConfigFile; }
    bool isAddressUnset() const { return addressUnset; }
    const QList<AgentClient*>& getStoppedConfigWindows() const { return stoppedConfigWindows; }
    // A project named on the command line: opened by the post-start step; the first configuration
    // window that opens takes it over and, unless it came with "-load", starts the suite run
    // (runSuite, 1500 ms later) with commandLineRun and quitAfterScript set.
    bool runSuiteOnOpen = false;
    bool commandLineRun = false;
    bool quitAfterScript = false;
    // Pause between two steps of the loading dialog (50 steps).
    int loadingStepMs = 100;
    bool postStartDone = false;
    // Counts closed projects: work begun for one project stops when it changes.
    int projectEpoch = 0;

signals:
    void genericProgress(int count);
    void outputReady();
    void triggerInfo();
    void forceQuit();
    void stopAgentSignal();
    void fatalError(QString name, QString accessId, QString msg);
    void triggerEvent(QString ts, QString name);
    void msgSignal(QString name, QString msg);

public slots:
    // ---- post-start step and software update ----
    void softwareUpdate();
    void postStart();
    // ---- settings, help, quit, Window menu ----
    void goQuit();
    void iconActivated(QSystemTrayIcon::ActivationReason reason);
    void newInst();
    void contactRequest();
    void toggleClearOutput();
    void saveScript();
    void saveAsScript();
    void toggleVirtualHardware();
    void closeScript();
    void closeConfig();
    void startAgentFlag();
    void enableDynamicCfg();
    void toggleCheckNewSoftware();
    void about();
    void setActiveSubWindow(QWidget* window);
    void updateMenus() {}
    void updateWindowMenu();
    void updateHelpMenu();
    void closeActiveSubWindow();
    void closeAllSubWindows();
    // ---- monitor bridge ----
    void onMessageBox(quint64 ticket);
    void onStopLocalAgentProgress();
    void onWindowStatus(QString status);
    void onTriggerInfo();
    void onMsg(QString name, QString msg);
    void onFailure();
    void onInputBox(quint64 ticket);
    void onListBox(quint64 ticket);
    void onOutputText(quint64 ticket);
    // ---- results ----
    void comboResIndexChanged();
    void clearRes();
    void clearAllRes();
    void reserMenuRequested(const QPoint&);
    void onShowResults(QString tab, QString text, int position);
    void onClearResults(QString tab);
    // ---- events and commands ----
    void comboEventIndexChanged();
    void comboCmdIndexChanged();
    void clearEvents();
    void clearCmds();
    void eventerMenuRequested(const QPoint&);
    void cmderMenuRequested(const QPoint&);
    void onTriggerEvent(QString ts, QString text);
    void onClearEvents();
    void onClearCommands();
    // ---- watcher ----
    void comboIndexChanged();
    void refreshWatcher();
    void watcherMenuRequested(const QPoint&);
    void onWatch(bool plain, QString tab, QString var, QString val);
    void onClearWatch(QString tab, QString var);
    void onIncWatch(bool inc, QString tab, QString var, quint64 ticket);
    void onGetWatch(QString tab, QString var, quint64 ticket);
    // ---- output ----
    void clearOutput();
    void dumpStats();
    // ---- suites and scripts ----
    void setCfgToScript();
    void runScript();
    void contScript();
    void pauseScript();
    void runSuite();
    void deploySuite();
    void stopSuite();
    void stopScript();
    void updateScript();
    void onFatalError(QString name, QString accessId, QString msg);
    void onStopAgent();
    void onTerminate();
    // ---- agents ----
    void copyAgent();
    void pasteAgent();
    void discover();
    void rmAllAgentsAux();
    void agentPreferences();
    void newAgent();
    void rmAgent();
    void switchAccess();
    void connAgent();
    void openThisAgent();
    void failToDiscover(QString target);
    void clientState(QString name, int state);
    void agentsListMenuRequested(const QPoint& position);
    void agentDoubleClick(QTreeWidgetItem* row, int column);
    void updateAgents();
    // ---- configuration windows ----
    void newConfig();
    void startConfig();
    void stopConfig();
    void menuStopConfig();
    void openConfig();
    void saveConfig();
    void saveAsConfig();
    void menuCloseConfig();
    void menuApplyConfig();
    void menuOpenConfig();
    void menuChangeAddress();
    void menuMakeAddressLocal();
    void menuRemove();
    void onFinishConfig();
    // ---- script entries ----
    void menuRunScript();
    void menuContScript();
    void menuPauseScript();
    void menuStopScript();
    void menuCloseScript();
    void menuOpenScript();
    void menuEnableScript();
    void menuSetFunctionScript();
    void menuSetPriorityScript();
    void menuDisableScript();
    // ---- project tree ----
    void add();
    void remove();
    void projectMenuRequested(const QPoint& position);
    void projectDoubleClick(QTreeWidgetItem* item, int column);
    void menuInfo();
    // ---- project files (MainWindowProjects.cpp) ----
    void newScript();
    void openScript();
    void newProject();
    void openProject();
    void terminateProject();
    void exportProject();
    void importProject();
    void saveProject();
    void saveAsProject();
    // ---- recent projects ----
    void openFile();
    void rmProject();
    void fileActMenuRequested(const QPoint& pos);
    void updateFileMenu();
    // ---- Edit menu (MainWindowEdit.cpp) ----
    void find();
    void findNext();
    void replace();
    void selectAll();
    void redo();
    void undo();
    void cut();
    void copy();
    void paste();
    void updateEdit();

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    QAction* makeAction(const char* text, const char* icon, const char* statusTip, const char* slot,
                        const char* toolTip = nullptr);
    void createActions();
    void createMenus();
    void createDocks();
    void createToolBar();
    void createTrayIcon();
    QTreeWidget* makePanelTree(QDockWidget* dock, QComboBox*& combo, const QStringList& columns,
                               const char* comboSlot, const char* menuSlot);
    void answerDialog(quint64 ticket, const QString& text, bool accepted, int choice);

public:
    // ---- projects (MainWindowProjects.cpp) --------------------------------------------------------------
    bool addScriptItem(std::string file, std::string entry, std::string configuration, int32_t priority,
                       bool enabled, bool open);
    bool addConfigurationItem(std::string name, std::string file, std::string address, bool open);
    void clearProjectTree();
    void removeScriptItem(std::string file);
    void removeConfigurationItem(std::string name, std::string file, std::string address);
    bool openProjectItem(QTreeWidgetItem* item, int column, bool connect);
    // 1 no question was needed, 0 answered Yes or No, 2 cancelled (nothing closed).
    int closeProject(bool cancellable, bool deploy);
    // False when the project did not open; then getProjectFailure says why (empty when the
    // question before closing the open project was cancelled).
    bool openProjectFile(const QString& path, bool askReload, bool keepOpenProject);
    const QString& getProjectFailure() const { return projectFailure; }
    // The warning for a project that did not open, with its reason.
    QString projectNotOpenedText(const QString& path) const;
    // Takes the path out of the recent projects.
    void removeRecentProject(const QString& path);
    bool writeProjectFile();
    void writeSettings();
    // ---- script windows (MainWindowProjects.cpp) ----
    bool openScriptWindow(const QString& file, const QString& entry, const QString& configuration);
    int countScriptWindows() const;
    CodeClient* createScriptWindow(const QString& fileName);
    CodeClient* activeScriptWindow() const;
    const QString& getProjectPath() const { return projectPath; }
    const QString& getProjectFolder() const { return projectFolder; }
    bool isProjectSaved() const { return projectSaved; }
    localProject* getProject() const { return project.get(); }
    const QStringList& getConfigurationNames() const { return configurationNames; }

    // ---- script completion words (MainWindowCompletions.cpp) ----
    // The completion entries of all ten script engines follow the names the agent links register.
    void addCompletionEntryAll(const std::string& name, const std::string& help);
    void removeCompletionEntryAll(const std::string& name);
    void addElementCompletions(networkElement* element);
    void removeElementCompletions(client* link, networkElement* element);
    // The names of an applied configuration join the words handed to every script run.
    void addConfigurationWords(AgentClient* window);
    void addConfigurationWords(const std::vector<networkElement*>& elements);
    // Appends the word unless the list holds it (a declared function's name and "_").
    void addScriptWord(const QString& word);
    QStringList getScriptWords();
    std::mutex wordsLock;
    QStringList scriptWords;

    // ---- settings, help, update and the Window menu (MainWindowSettings.cpp, MainWindowHelp.cpp) ----
    // Saves a script window: Save As while it was never written, and after a failed save.
    bool saveScriptWindow(MainClient* window);
    // The configuration window whose agent link is the given one; null when there is none.
    MainClient* findConfigWindow(client* link);
    // The program and the arguments a further instance starts with: "-ni" and this run's options
    // (what follows the first argument that starts with "-").
    static QStringList newInstanceArguments(const QStringList& arguments);
    // The project tree's context menu for the row (null when the row shows none); the caller
    // runs and deletes it.
    QMenu* makeProjectMenu(QTreeWidgetItem* row);
    // The tray menu's window commands and the icon's clicks.
    void connectTrayMenu();
    // Closing with deploy: every configuration row is opened (its agent connected) and each
    // configuration window deploys the project as stored (deployConfiguration).
    void deployProjectConfigurations();
    // Deploys the stored project through the configuration window; false when it did not.
    bool deployConfiguration(AgentClient* window, vyxProject& stored);
    // The usage report and the software update (their hosts are settings, empty by default).
    void sendUsageReport();
    void checkSoftwareUpdate(bool interactive);
    // A request with a progress dialog: the answer's content (readContent) or the path of the
    // file that holds it; empty on failure or cancel. succeeded (when given) tells whether the
    // answer arrived.
    QString webRequest(const QString& url, const QString& body, bool readContent, const QString& label,
                       qint64 expectedSize, bool* succeeded = nullptr);

protected:
    // Closing hides the window to the tray; without a tray it quits as Exit does.
    void closeEvent(QCloseEvent* e) override;

private:
    // The open window of the script row under the last context menu.
    QPointer<CodeClient> selectedScriptWindow;

private:
    // Binds a new script window to the lowest engine no other script window uses; false (with a
    // message) when all ten are taken.
    bool bindScriptEngine(CodeClient* window);
    bool askProjectName(QString& name, const QString& label, bool* attach = nullptr);

public:
    // ---- widgets and actions (public: the feature code of other windows reaches them) ----
    QMdiArea* mdiArea = nullptr;
    QSignalMapper* windowMapper = nullptr;
    QToolBar* mainToolBar = nullptr;
    QMenu *fileMenu = nullptr, *editMenu = nullptr, *agentsMenu = nullptr, *scriptsMenu = nullptr,
          *viewMenu = nullptr, *windowMenu = nullptr, *helpMenu = nullptr;
    QMenu *newMenu = nullptr, *openMenu = nullptr, *closeMenu = nullptr, *saveMenu = nullptr,
          *saveAsMenu = nullptr, *recentMenu = nullptr;
    QDockWidget *agentsDock = nullptr, *watcherDock = nullptr, *eventsDock = nullptr, *commandsDock = nullptr,
                *resultsDock = nullptr, *projectDock = nullptr, *outputDock = nullptr;
    QWidget* commandsPanel = nullptr;
    QTreeWidget *agentsTree = nullptr, *watcherTree = nullptr, *eventsTree = nullptr, *commandsTree = nullptr,
                *resultsTree = nullptr, *projectTree = nullptr;
    QComboBox *watcherCombo = nullptr, *eventsCombo = nullptr, *commandsCombo = nullptr, *resultsCombo = nullptr;
    QTreeWidgetItem *configFilesItem = nullptr, *scriptFilesItem = nullptr;
    OutputClient* outputView = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;

    QAction *newProjectAct, *newProjectToolAct, *openProjectAct, *openProjectToolAct, *saveProjectAct,
        *saveProjectToolAct, *saveAsProjectAct, *saveAsProjectToolAct, *closeProjectAct, *exportProjectAct,
        *importProjectAct, *newScriptAct, *openScriptAct, *saveScriptAct, *saveAsScriptAct, *closeScriptAct,
        *newConfigAct, *openConfigAct, *saveConfigAct, *saveAsConfigAct, *closeConfigAct, *newInstanceAct,
        *addToProjectAct, *removeFromProjectAct, *exitAct;
    QAction *undoAct, *redoAct, *cutAct, *copyAct, *pasteAct, *selectAllAct, *findAct, *findNextAct, *replaceAct;
    QAction *discoverAct, *addAgentAct, *rmAllAgentsAct, *startAgentAct, *dynamicCfgAct, *applyConfigAct,
        *stopConfigAct, *agentPreferencesAct, *virtualHardwareAct;
    QAction *runSuiteAct, *stopSuiteAct, *deploySuiteAct, *runScriptAct, *contScriptAct, *pauseScriptAct,
        *stopScriptAct, *dumpStatsAct, *clearOutputAct;
    QAction *closeAct, *closeAllAct, *tileAct, *cascadeAct, *nextAct, *previousAct, *separatorAct;
    QAction *checkSoftwareAct, *softwareUpdateAct, *aboutAct;
    QAction *copyAgentAct, *pasteAgentAct, *menuOpenScriptAct, *menuRunScriptAct, *menuContScriptAct,
        *menuStopScriptAct, *enableScriptAct, *disableScriptAct, *setEntryAct, *setPriorityAct, *menuCloseScriptAct,
        *menuOpenConfigAct, *menuApplyConfigAct, *menuStopConfigAct, *menuCloseConfigAct, *changeAddressAct,
        *resetAddressAct, *menuRemoveAct, *setInfoAct, *menuPauseScriptAct, *contactAct;
    // The tray menu's entries (system-menu table order, separators not counted).
    QList<QAction*> trayActions;

public:
    // ---- Results, Events, Commands and Watcher views (ResultsView.cpp, EventsView.cpp, WatcherView.cpp)
    // The report function of the elements (context: the window). Runs on the reporting thread:
    // it copies the row and hands it to the GUI thread.
    static void elementReport(watcherElement* watchRow, eventElement* eventRow, eventElement* commandRow,
                              const std::string& tag, void* context, networkElement* element);
    // Binds the report function and the fatal-error hook of an element to this window.
    void bindElementHooks(networkElement* element);
    void storeResult(const eventElement& row, const QString& tab);
    void addResultRow(const eventElement& row, int position);
    // index: the row's place in the element's list of that tag (rows the selector change has
    // shown already are not shown twice).
    void elementEvent(const eventElement& row, size_t index, const QString& tag, const QString& name,
                      const std::shared_ptr<elementGuard>& guard);
    void elementCommand(const eventElement& row, size_t index, const QString& tag, const QString& name,
                        const std::shared_ptr<elementGuard>& guard);
    void postEventRow(const eventElement& row);
    void addCommandRow(const eventElement& row);
    void elementWatch(watcherElement& row, const QString& tag, const QString& name,
                      const std::shared_ptr<elementGuard>& guard);
    void updateWatch(watcherElement& row, const QString& key, const QString& label,
                     const std::shared_ptr<elementGuard>& guard);
    void showWatchRow(const watcherElement& row);
    // The shown value of a script variable, "none" when it is not watched.
    QString scriptWatchValue(const QString& tab, const QString& var);
    // Takes the selector entries of destroyed elements out of the Events, Commands and Watcher views.
    void removeGoneElements();
    const std::map<QString, std::shared_ptr<eventList>>& getResultLists() const { return resultLists; }

    // ---- suite and script runs (MainWindowSuite.cpp) -----------------------------------------------------
    bool checkConfigurations(bool report, bool connect);
    bool anyProjectScriptIdle();
    bool anyProjectScriptRunning();
    // The end of a script run (any thread): the suite's configurations cancel their calls and a
    // command-line run quits once the last script it started has ended (on the GUI thread).
    void onScriptDone();
    // The command-line project's configuration window is open: unless it came with "-load", the
    // suite starts after 1500 ms and the program quits after its scripts.
    void startCommandLineSuite(bool loadOnly);
    // The command-line run's suite starts once every configuration of its project has its window
    // (they open one after another); a run where none more opened for configurationWaitMs ends
    // with 2, naming the configuration whose agent was not reached.
    void runSuiteOnceConfigured();
    int configurationWaitMs = 60000;
    // A configuration window opened by an agent connection: a suite run waiting for it goes on.
    void configWindowOpened();
    bool isCommandLineRun() const { return commandLineRun; }
    // The project being opened or open is the command-line project and runs its suite ("-run",
    // "-silent"; not "-load"): every configuration entry connects its agent and opens its window,
    // whether or not it was saved open, as the suite needs it applied.
    bool runsCommandLineProject() const;
    // The end of a command-line run: the program quits without the save question (the project
    // file stays as it was on disk; what the run itself changed is dropped), with the status of
    // a "-silent" run: 1 when a script of the last suite run failed, else 0.
    void endCommandLineRun();
    // The status that endCommandLineRun ends with, as things stand now.
    int commandLineRunStatus() const;
    // The status the program left its event loop with; -1 while it has not.
    int leftWithStatus() const { return leftWith; }
    // A command-line run that cannot go on (its project unreadable, an agent not reached) ends
    // with status 2 and the reason as one line on standard error, instead of a box nobody answers.
    void abandonCommandLineRun(const QString& reason);
    // Nobody is there to answer a box: the command-line run is on, or the program is leaving.
    bool isUnattendedRun() const;
    // In a run nobody attends: the text of a box that is not shown, as one line on standard error
    // and in the output.
    void reportUnattended(const QString& text);
    // A configuration window lost its agent: a command-line run then does not pass.
    void noteAgentLost() { agentLostInRun = true; }
    // A configuration of the command-line run was not applied: the run ends with 2, its reason
    // naming the configuration and the window's failure text.
    void configurationNotApplied(AgentClient* window);
    const QList<QPointer<AgentClient>>& getSuiteConfigWindows() const { return suiteConfigWindows; }
    // The script windows the last suite run started, in start order.
    const QList<QPointer<CodeClient>>& getSuiteRunList() const { return suiteRunList; }
    // The open script window of that file, or null.
    CodeClient* findScriptWindow(const QString& file) const;
    // The file and the entry function of a script row.
    static QString rowScriptFile(const QString& text);
    static QString rowEntryFunction(const QString& text);

private:
    // The configuration window of a configuration row, made the active one; else the active one.
    AgentClient* rowConfigWindow(QTreeWidgetItem* row);
    void activateLater(QPointer<MainClient> window);
    // The end of a script run, on the GUI thread.
    void scriptDone();
    // Once a suite has ended: how many events each of its configurations' elements let go unread
    // since the last suite said so, in the output log (and on standard error in a command-line run).
    void reportDroppedEvents();
    // Leaves the event loop with the status once the project is closed.
    void leaveProgram(int status);

    std::map<QString, std::shared_ptr<eventList>> resultLists;
    std::map<QString, std::shared_ptr<watcherList>> watchLists;
    localLock watchLock;
    size_t eventsShown = 0, commandsShown = 0;
    QList<QPointer<AgentClient>> suiteConfigWindows;
    QPointer<MainClient> windowBeforeSuite;
    QList<QPointer<CodeClient>> suiteRunList;
    // The engines on which the last suite run started its scripts (they outlive their windows).
    std::vector<std::shared_ptr<scriptEngineIf>> suiteEngines;
    // The command-line run has ended (its last script, or terminate): the quit asks nothing.
    bool commandLineRunEnded = false;
    bool agentLostInRun = false;   // an agent was lost since the command-line run started
    // The last suite's dropped events have been said; the counts said so far, by element.
    bool suiteDropsReported = true;
    std::map<std::string, uint64_t> droppedReported;
    // The command-line run's own suite has been started (a later one is the user's).
    bool commandLineSuiteStarted = false;
    int leftWith = -1;
    // The epoch of the command-line project once it is open (-1: none); set while the post-start
    // step loads it (commandLineLoading), before its first configuration entry arrives.
    int commandLineEpoch = -1;
    bool commandLineLoading = false;
    localLock fatalLock;
    bool releaseHookSet = false;
    bool insideSuiteRun = false;
    // The configurations are being stopped at a script's request (onFinishConfig), and the end of
    // a command-line run arrived meanwhile: it follows once they have stopped.
    bool finishingConfigurations = false;
    // The program runs a project named on the command line ("-run"): no box is shown.
    bool commandLineProgram = false;
    bool quitAfterFinish = false;
    // The configuration windows open while the command-line run waits for them, and since when.
    int configuredWindows = 0, configuringEpoch = -1;
    QElapsedTimer configuringSince;

private:
    std::unique_ptr<localMonitor> monitor;
    progressRecord* agentProgress = nullptr;
    int instanceIndex = 0;
    std::string startFolder;
    bool silent = false;
    std::atomic<bool> closing{false};
    // Printers hold it shared; the destructor takes it once closing is set.
    std::shared_mutex printMutex;
    bool projectSaved = true;
    int agentCount = 0;
    QTreeWidgetItem* currentItem = nullptr;
    QTreeWidgetItem* lastAgentRow = nullptr;
    bool localAgentSetup = false;
    bool attachLocalAgent = false;
    std::atomic<bool> discoveryFailed{false};
    bool crashHandlersDisabled = false;
    int64_t nextTrimTime = 0;
    QString projectPath;
    // The project whose entries are being added (the title names it meanwhile).
    QString openingProjectPath;
    QString projectFailure;
    QString projectToOpen;
    bool loadOnly = false;
    QStringList hiddenLayerTypes;
    // Agents view and configuration windows.
    QList<AgentClient*> configWindows, stoppedConfigWindows;
    AgentClient* lastConfigWindow = nullptr;
    QString pendingConfigFile, selectedConfigName, failedAgentAddress;
    bool addressUnset = false;
    QTreeWidgetItem* openingProjectItem = nullptr;
    // ---- projects ----
    std::unique_ptr<localProject> project;
    QString projectFolder;
    bool savingAs = false;
    QStringList configurationNames;
    QList<QAction*> recentActs;
    bool recentMenuBusy = false;
    QAction* removeRecentAct = nullptr;
    QTimer* infoTimer = nullptr;
    bool firstShowSeen = false;
};

} // namespace vq
