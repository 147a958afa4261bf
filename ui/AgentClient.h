#pragma once
// The configuration window: an MDI child that shows one agent link's configuration as boxes on a
// canvas, with the tool bar "Agent", the palette of layer-type buttons on the canvas, and the
// commands that add interface and layer boxes. The link's element tree is the model behind the
// boxes; the window never owns an element.
#include "controller/monitor/vyxMonitor.h"
#include "elements/ElementItem.h"
#include "ui/MainClient.h"

#include <QColor>
#include <QList>
#include <QMainWindow>
#include <QPainterPath>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QAction;
class QLineEdit;
class QMenu;
class QPainter;
class QProgressDialog;
class QScrollArea;
class QToolBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vq {

class AgentClient;
class DialpadWindow;
class MainWindow;
class PhonebookWindow;
class localMonitor;
class networkElement;
class vyxProject;
class ipElement;
struct runtimeParameter;

// One layer type of the palette. The agent has a type table of the same name: this one lives in
// a namespace of its own so that the two never meet in one program.
inline namespace editor {
struct layerType {
    std::string colour;
    std::string hoverColour;
    std::string caption;
    QToolButton* button = nullptr;
    QTreeWidgetItem* preferenceItem = nullptr;
    int category = 0;   // 0 every profile, 1 IoT only, 2 real-time communication only
};
} // namespace editor

// One row of the layer-type table, in the palette's creation order.
struct layerTypeRow {
    const char* key;
    const char* caption;
    const char* icon;   // null: ":/images/" + key + ".png"
    const char* colour;
    const char* hoverColour;
    int category;
};
const std::vector<layerTypeRow>& layerTypeTable();

// The canvas: the layer-type buttons (grouped by colour) and the boxes of the owner window.
class MainImage : public QMainWindow {
    Q_OBJECT
public:
    explicit MainImage(AgentClient* owner);
    QToolButton* addLayerButton(const std::string& key, const std::string& caption, const QString& icon,
                                const std::string& colour, const std::string& hoverColour, int category);
    // Places the buttons: one row per colour group, in the order the groups first appear; hidden
    // layer types are left out.
    void arrangeButtons();

public slots:
    void addElement();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    AgentClient* owner;
    std::vector<QToolButton*> buttons;
};

class stackHandle;

class ShapeItem : public ElementItem {
public:
    explicit ShapeItem(AgentClient* owner = nullptr) : ElementItem(owner) {}
    bool selected = false;
    bool highlighted = false;
    std::string group = "STACK";
    std::list<ShapeItem*> neighbours;
    QPainterPath shape;
    int x = 0, y = 0;
    QColor colour;
    QString caption;
    QString type;
    int width = 0, height = 0;
    int visible = 1;
    int stackIndex = 0;   // the shown index of the box's group
    ShapeItem* link = nullptr;   // the base box (the box this one stands on)
    bool hasHandles = false;
    QPoint plusHandle, minusHandle;
    virtual std::string groupName() const { return group; }
    QRect rect() const { return QRect(x, y, width, height); }
    // The label band above the stack's top box (canvas pixels), written by the paint pass.
    QRect nameArea;
    void setGroupName(const std::string& name) { group = name; }
    // The type text written inside the box ("io" reads "i/o").
    QString typeName() const { return type == "io" ? QString("i/o") : type; }
    // Moves this box and every box reachable through neighbour links by the offset, each once;
    // visited collects the boxes moved.
    void moveWithLinked(int dx, int dy, QList<ShapeItem*>& visited);

    // ---- configuration files -------------------------------------------------------------------------
    // The record line of the box (line feed included), positions and sizes divided by the scale.
    bool recordLine(std::string& out) const;
    // The box from a block's record: position, size, colour and caption (the layer-type registry's
    // when it knows the type), the link count and link ids, and the group name of the header.
    bool applyRecord(const std::string& header, const std::vector<std::string>& fields) override;
    networkElement* resolveInterface(clientIf* client, const std::string& typeKey, const std::string& name,
                                     networkElement* element) override;
    bool onMissingInterface(const std::string& name) override;
    int linkCount = 0;
    std::string linkText;   // the link ids as read, separated by commas
};

class AgentClient : public MainClient, public clientWindow {
    Q_OBJECT
public:
    AgentClient(client* link, MainWindow* window);
    ~AgentClient() override;

    client* getClient() override { return link; }
    // The monitor the window reports through; the window follows its link's state from it.
    void setMonitor(localMonitor* value);
    // The agent went away while the configuration was applied: the layers went with it.
    bool isAgentLost() const { return agentLost; }
    void setContextBox(ShapeItem* box) { contextBox = box; }

    // ---- layer types and colours --------------------------------------------------------------------
    std::map<std::string, layerType>& layerTypes() { return layerTypeMap; }
    QColor layerColour(const std::string& key, int mode) const;
    QString layerCaption(const std::string& key) const;
    void enableLayerButton(const std::string& key);
    void disableLayerButton(const std::string& key);
    MainImage* canvas() const { return image; }
    QToolBar* agentToolBar() const { return toolBar; }

    // ---- boxes ---------------------------------------------------------------------------------------
    void addPhysicalLayer();
    void addLayer(const std::string& key);
    // Asks for and checks the instance name and creates the element; false when nothing was made.
    bool askLayerName(const std::string& key, std::string& name, networkElement*& element);
    ShapeItem* addBox(int width, int height, const std::string& key, QPoint position, const QColor& colour,
                      networkElement* element);
    // False only when the agent offers no physical interface; an empty name when cancelled.
    bool choosePhysicalInterface(const QString& prompt, std::string& name);
    QList<ShapeItem*>& boxes() { return boxList; }
    ShapeItem* placedBox() const { return placing; }
    // Puts the box being placed down: onto the first visible box it overlaps that takes it.
    void attachPlacedBox();
    // Links a box onto its base box (elements too) and lines the base's stack up below it.
    void attachBox(ShapeItem* box, ShapeItem* base);
    int findPlusHandle(QPoint point) const;
    int findMinusHandle(QPoint point) const;
    // The boxes standing on the base box of the given box (alternatives).
    QList<ShapeItem*> collectGroup(ShapeItem* box, bool includeSelf, bool sortByName) const;
    void moveLinked(ShapeItem* box, int dx, int dy, QList<ShapeItem*>& visited);
    void detachBox(ShapeItem* box);
    void updateVisibility();
    void updateGroupHandles();
    // The band from start to end selects the boxes it meets (touching counts).
    void setBand(QPoint start, QPoint end, bool active);
    void updateSelection();
    // A plus (+1) or minus (-1) handle steps the shown index of the box's whole group.
    void stepGroup(ShapeItem* box, int step);
    // A new box being placed follows the cursor (canvas pixels: its centre).
    void movePlacedBox(QPoint centre);
    // The undo history: a snapshot of every box's fields (boxes and links by id) is recorded
    // before each edit that adds, moves, links, detaches or removes boxes.
    // Only the newest maxUndoSteps are kept, the oldest goes first.
    void recordSnapshot();
    int snapshotCount() const { return int(history.size()); }
    static constexpr size_t maxUndoSteps = 100;

    // ---- state ---------------------------------------------------------------------------------------
    // True when the configuration runs on the agent (an element of the tree is made).
    bool isRunning() const;
    // The enabled states of the configuration actions. When a box that cannot stand alone is
    // connected to no other box, Apply is greyed and the status line names that box.
    void updateActions();
    void updateActions(bool& canApply, bool& canStop, ShapeItem** loose = nullptr);
    void setSaved(bool flag);
    bool isSaved() const { return saved; }
    bool refuseIfRunning(bool dialog);
    static bool hasCopiedLayers();

    // ---- configuration files --------------------------------------------------------------------------
    // Saves the configuration into the file, which becomes the window's file.
    void saveCfgTo(const QString& path);
    QString getCfgFile() const { return configFile; }

    QAction* applyAction() const { return applyCfgAct; }
    QAction* stopAction() const { return stopCfgAct; }
    QAction* openConfigAction() const { return openCfgAct; }
    QAction* clearConfigAction() const { return clearCfgAct; }
    QAction* saveConfigAction() const { return saveCfgAct; }
    QAction* saveConfigAsAction() const { return saveAsCfgAct; }

    // ---- what the link shows in the window (link threads) --------------------------------------------
    void showCommand(const std::string& command) override;
    void transferFailed(const std::string& path) override;
    void transferStarted(const std::string& path) override;
    void deployStarted(const std::string& path) override;
    void progress(int percent) override;
    void analyzeTraffic(const std::string&) override {}
    // The traffic analysis of a "pcap" element's capture: a progress dialog while a worker
    // thread reads the file, then the element's streams and the report. Returns when the
    // worker has ended.
    void analyzeCapture(networkElement* element) override;
    // The last report's file in the private temporary folder (empty before the first).
    QString lastReportFile() const { return reportFile; }
    bool askText(const std::string& prompt, std::string& answer) override;

public slots:
    void clearCfg();
    void clearCfgMenu();
    void apply();
    void stop();
    void openCfg();
    void saveCfg();
    void saveAsCfg();
    void selectAll();
    void ungroup();
    void undo();

    // ---- layer-type preferences (LayerPreferences.cpp) -------------------------------------------------
public:
    // The description of a layer type ("udp layer"); "" for a key that names no type.
    std::string layerDescription(const std::string& key) const;
    // Fills the preferences list anew from the registry and the hidden list.
    void refreshLayerPreferences();
    QMainWindow* preferencesWindow() const;
    QTreeWidget* preferencesList() const;
public slots:
    void showLayerPreferences();
    void donePreferences();
    void prefAll();
    void prefNone();
    void prefIoT();
    void prefRTC();

    // ---- parameter, run-time, statistic and sample-rate dialogs (LayerDialogs.cpp) ---------------------
public:
    ShapeItem* getContextBox() const { return contextBox; }
    // Changes the parameter that the triggering entry names on the owner (an element or a codec
    // object) as its type asks: toggle, list add or remove, choice or typed value.
    void editParameter(networkElement* owner, QAction* entry);
public slots:
    void setParam();
    void setParamCodec();
    void setCfgParam();
    void setCfgRealTimeParam();
    void setSampleRate();
    void getStats();

    // ---- context menus (LayerMenus.cpp) ---------------------------------------------------------------
public:
    // The menu of a right-click at the canvas point (the caller owns it; null when none is due).
    QMenu* buildContextMenu(QPoint canvasPoint);
    // Builds the menu and runs it at the global point through the menu runner.
    void openContextMenu(QPoint canvasPoint, QPoint globalPoint);
    // What runs a built menu (tests look at it instead); empty: QMenu::exec at the point.
    using menuRunner = std::function<void(QMenu* menu, QPoint globalPoint)>;
    static void setMenuRunner(menuRunner runner);
    networkElement* currentCodec() const { return codecObject; }
public slots:
    // Switches the OS transport of the context box's physical interface (at the next apply).
    void osTransport();

private:
    void ensureMenuActions();
    QAction* menuAction(const char* text, const char* tip, const char* slot);
    void connectByName(QAction* entry, const char* slot);
    std::map<std::string, QAction*> menuActions;
    networkElement* codecObject = nullptr;

    // ---- dialpads and the phonebook (Dialpad.cpp) ---------------------------------------------------
public:
    // The index-th dialpad of the SIP element; null when it has no such dialpad.
    DialpadWindow* findDialpad(networkElement* sip, int index) const;
    int countDialpads(networkElement* sip) const;
    // The first dialpad following the session (letter case ignored); -1 when none does.
    int findDialpadIndex(networkElement* sip, const std::string& session) const;
    // The first "sip" (or "generator") layer above the element's "ip" layer; null when none.
    static networkElement* findSipElement(networkElement* element);
    static networkElement* findGenerator(networkElement* element);
    networkElement* getDialpadElement() const { return dialpadElement; }
    void setDialpadElement(networkElement* sip) { dialpadElement = sip; }
    // Shows dialpad number index of the SIP layer of the context box's stack, creating it first.
    void createDialpad(int index);
    // The dial button or Return: answers a ringing call, else places or ends the call.
    void dialAction(networkElement* sip, int index);
    // Opens the phonebook; a number dialled there goes into the phonebook target and is dialled.
    void showPhonebook();
    PhonebookWindow* phonebookWindow() const;
    QLineEdit* getPhonebookTarget() const;
    // Forgets every dialpad (the configuration stopped): the hooks go, the windows too.
    void dropDialpads();
signals:
    // A call state for a dialpad (index -1: the dialpad is found on the GUI thread from the code
    // and the session). Queued onto the GUI thread.
    void updateDialButtonState(QString session, void* sip, void* numberField, void* dialButton, int iconSize,
                               int code, bool local, bool active, int index, QString text);
public slots:
    void onUpdateDialButtonState(QString session, void* sip, void* numberField, void* dialButton, int iconSize,
                                 int code, bool local, bool active, int index, QString text);
    void newDialpad();
    void accessDialpad();

private:
    struct dialpadRelay;
    void connectDialpadSignals();
    std::map<networkElement*, std::vector<DialpadWindow*>> dialpads;
    networkElement* dialpadElement = nullptr;
    QPointer<QLineEdit> phonebookTarget;
    QPointer<PhonebookWindow> phonebook;
    std::shared_ptr<dialpadRelay> relay;

    // ---- query and ping dialogs (LayerQueries.cpp) -----------------------------------------------------
public:
    // From the monitor's thread: the progress and the answer of the query with that id.
    static void deliverQueryProgress(int32_t id, int percent);
    static void deliverQueryResponse(int32_t id, const std::string& text);
    // The id of the query whose dialog is open; 0 when none is.
    int32_t pendingQueryId() const { return queryId; }
public slots:
    void query();
    void onResponseOutput();
    void onCmdSlot();
    void onAbortPinging() {}
signals:
    // (progressOnResponse and pingingOnResponse: with the apply signals below.)
    void responseOutput();

private:
    struct pingRun;
    void endPingRuns();
    std::mutex postMutex;
    std::string postedCommand;
    std::string queryResponse;
    int32_t queryId = 0;
    std::vector<std::shared_ptr<pingRun>> pingRuns;

private:
    void hideLayerCategory(int category);
    QPointer<QMainWindow> preferences;
    QPointer<QTreeWidget> preferenceTree;

    // ---- configuration files, apply, stop and deploy ---------------------------------------------------
public:
    // Writes every box (last added first) as one block; false when the file could not be written
    // whole (the old file is then untouched).
    bool writeCfg(const std::string& path);
    // Empties the canvas and reads the file into it; false when the file could not be read
    // (getLoadFailure then says why).
    bool loadCfg(const std::string& path);
    const QString& getLoadFailure() const { return loadFailure; }
    // The layer clipboard: copy takes the selected boxes; paste adds them with fresh ids and names,
    // at the mouse pointer or (keepPositions) where they were.
    void copy();
    void paste(bool keepPositions);
    // paste with the mouse pointer at that canvas point.
    void pasteAt(QPoint pointer, bool keepPositions);
    // A loaded interface box names an interface the agent lacks: the user picks one (null: none).
    networkElement* bindMissingInterface(const std::string& typeKey, const std::string& name);
    // Nobody is there to answer a question: a command-line run (or the program is leaving).
    bool unattended() const;
    // Sends the project to the agent behind the "Deploying..." dialog; true when it arrived.
    bool deploy(vyxProject* project);
    // "reset" for every element of the link, under the link's element lock.
    void resetAll();
    // The run state 0 for every stack (a tcp layer resets its connections).
    void resetConnections();
    // Runs the special query whose menu label is given on the context box's element.
    void runSpecialQuery(const QString& label);
    // The value of a run-time parameter line, optionally replaced first (quotes removed).
    static std::string runtimeParameterValue(runtimeParameter& descriptor, const std::string* newValue);
    // The make-progress hook of the elements during an apply.
    bool reportInitializing(networkElement* element);
    static bool initializingCallback(void* context, networkElement* element);
    const std::string& getFailureText() const { return failureText; }
    bool getOpenFailed() const { return openFailed; }
    const QString& configFileName() const { return configFile; }
    void setConfigFileName(const QString& path) {
        configFile = path;
        hasFile = !path.isEmpty();
    }
    int getNextBoxId() const { return nextBoxId; }
    void setNextBoxId(int id) { nextBoxId = id; }
    bool isApplied() const { return runningFlag; }
    // The ping loop of an ip layer: reports interval x 1000, then each cycle's first answered
    // ping, until its own stop flag is set. The ping dialog runs it on a thread of its own.
    void pingLoop(int interval, networkElement* element, const std::string& address, const std::atomic<bool>& stop);
    // The smallest top y met climbing from the box through the first visible box above each box.
    static int stackTopSearch(ShapeItem* box, int y);
    // One row per layer type: a check box (unchecked for hidden types) and the caption, the
    // type key kept with the row (refreshLayerPreferences fills the preferences window so).
    void fillLayerPreferences(QTreeWidget* list);
    QProgressDialog* currentProgressDialog() const { return progressDialog; }

signals:
    void progressOnResponse(int count);
    void pingingOnResponse(int count);
    void doneApplying();
    void failedApplying();
    void doneStopping();
    void doneUpgrading();
    void setDialogText();
    void fileErrorSignal();
    void showTimeout();

public slots:
    void specQuery();
    void pasteHere() { paste(false); }
    void onDoneApplying();
    void onFailedApplying();
    void onAbortApplying();
    void onDoneStopping();
    void onDoneUpgrading();
    void onSetDialogText();
    void onFileErrorSlot();
    void onShowTimeout();
    void emitShowTimeout() { emit showTimeout(); }
    // Writes the analysis report to a fresh file of the private temporary folder and shows it.
    void onShowResults();

private:
    void applyWorker();
    void stopWorker();
    void deployWorker();
    // Connects the workers' signals to the window's slots (the constructor).
    void connectWorkerSignals();
    // Cancels the current progress dialog and forgets it.
    void dropProgressDialog();
    // Waits for the worker threads (the window's destructor).
    void joinWorkers();
    // What the apply makes, taken on the GUI thread before the worker starts.
    std::vector<networkElement*> applyStacks, applyLoose;
    unsigned applyBoxCount = 0;
    std::atomic<bool> removeRefused{false};
    std::thread applyThread, stopThread, deployThread;
    std::atomic<bool> applyAborted{false};
    // The apply failed before it reached the agent (not connected): no stop follows.
    std::atomic<bool> applyUnreached{false};
    std::atomic<bool> dialogShown{false};
    std::atomic<unsigned> progressStep{0};
    QProgressDialog* progressDialog = nullptr;
    std::string failureText, fileErrorText;
    // Labels for the current progress dialog, one per setDialogText, oldest first.
    std::deque<QString> dialogTexts;
    std::mutex textMutex;   // guards dialogTexts and fileErrorText
    bool applyFinished = true, stopFinished = true;
    bool runningFlag = false;
    bool agentLost = false;
    // The link left its established state while the configuration was applied.
    void connectionLost();
    bool openFailed = false;
    QString loadFailure;
    int interfaceQuestions = 0;
    vyxProject* deploying = nullptr;
    bool deployed = false;
    // The report of the last traffic analysis and the file it was shown from (GUI thread).
    std::string reportText;
    QString reportFile;

protected:
    void closeEvent(QCloseEvent* e) override;

public:
    // ---- canvas interaction, painting and stack editing -----------------------------------------------
    // The point of the window's own coordinates on the canvas.
    QPoint canvasPoint(QPoint windowPoint) const;
    // The topmost visible box whose outline holds the point, -1 for none; with refuse set and the
    // configuration running, the status line says so and the answer is -1.
    int hitTest(QPoint point, bool refuse);
    // The box the dragged box may be dropped onto (zero or one).
    QList<ShapeItem*> attachCandidates() const;
    // Puts the dragged box down onto its candidate, if any (the box stays where it is otherwise).
    void attachDraggedBox();
    ShapeItem* draggedBox() const { return placing; }
    bool isPlacing() const { return placingFlag; }
    // Moves the dragged box (with everything linked to it) so that its corner is at the point.
    void dragTo(QPoint topLeft);
    bool selectionHasStackEnd() const;
    QRect stackRect(ShapeItem* box) const;
    std::vector<networkElement*> getElements() const;
    bool isBandActive() const { return bandActive; }
    bool isSelectionShown() const { return selectionShown; }
    bool isAutoScrolling() const { return autoScrolling; }
    QScrollArea* scrollArea() const { return scroll; }
    // The configuration counts as applied from a successful apply to the end of a stop
    // (isApplied); set here by tests and tools that stand for an apply.
    void setApplied(bool flag);
    void paintCanvas(QPainter& painter);
    void removeBox(int id);
    void editParameterValue(ShapeItem* box, networkElement* owner, const std::string& name);
    static void clearCopiedLayers();

signals:
    // A right press on the canvas while no box is dragged (canvas and global points).
    void contextMenuRequested(QPoint canvasPoint, QPoint globalPoint);

public slots:
    void remove();
    void remove2();
    void redimension();

protected:
    bool event(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    void setupCanvasInteraction();
    void autoScroll(QMouseEvent* e);
    QPoint lastDrag;
    bool autoScrolling = false;
    QTimer autoScrollTimer;
    QPoint autoScrollPos;
    Qt::MouseButtons autoScrollButtons;

private:
    QPoint newBoxPosition() const;
    void placeNewBox(ShapeItem* box);

    client* link;
    MainWindow* mainWindow;
    localMonitor* monitor = nullptr;
    MainImage* image = nullptr;
    QScrollArea* scroll = nullptr;
    std::map<std::string, layerType> layerTypeMap;
    QList<ShapeItem*> boxList;
    ShapeItem* placing = nullptr;
    ShapeItem* contextBox = nullptr;
    bool bandActive = false, selectionShown = false;
    QPoint bandStart, bandEnd;
    bool placingFlag = false;
    QPainterPath outline, square, plusSign, minusSign;
    QToolBar* toolBar = nullptr;
    QAction *applyCfgAct = nullptr, *stopCfgAct = nullptr, *openCfgAct = nullptr, *saveAsCfgAct = nullptr,
            *saveCfgAct = nullptr, *clearCfgAct = nullptr;
    QString configFile;
    bool hasFile = false;
    bool saved = true;
    int nextBoxId = 0;
    struct boxState {
        int id = 0;
        int x = 0, y = 0, visible = 1, stackIndex = 0;
        int baseId = -1;
        std::vector<int> neighbourIds;
        networkElement* element = nullptr;
        networkElement* parentElement = nullptr;
    };
    std::vector<std::vector<boxState>> history;
    ShapeItem* findBoxById(int id) const;
    QTimer refreshTimer;
    QTimer statusTimer;   // clears the status line that refuseIfRunning set
    QString looseBoxHint;   // the status line's text about a box connected to nothing
    std::mutex applyMutex;
    std::condition_variable applyDone;
};

} // namespace vq
