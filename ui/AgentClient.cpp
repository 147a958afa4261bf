/*
 * Builds the configuration window around one agent link and keeps its boxes, its actions and the
 * link's element tree in step. A new layer passes from a name prompt to an element on the link,
 * then to a box in boxList, which becomes the placed box until it is put down. The window deletes
 * the boxes but not the elements, so clearing first hands the elements back to the link. Whether
 * editing is allowed is read from the elements' made state, while runningFlag holds the applied
 * state that the colours go by. After a change, setSaved renews the title and updateActions the
 * enabled actions.
 */
#include "ui/AgentClient.h"
#include "controller/client.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/networkElement.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/localMonitor.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <set>

namespace vq {

// The table is built on the first call and lives until the program ends, so the reference may be
// kept. Row order matters: palette rows follow the first appearance of each colour, here orange,
// lightblue, thistle, wheat, turquoise, gold, lime, so moving one row can move a whole group.
const std::vector<layerTypeRow>& layerTypeTable() {
    static const std::vector<layerTypeRow> table{
        {"ethernet", "ethernet layer", nullptr, "orange", "darkorange", 0},
        {"udp", "udp layer", nullptr, "lightblue", "deepskyblue", 0},
        {"quic", "quic layer", nullptr, "lightblue", "deepskyblue", 0},
        {"impair", "configuration of impairments", nullptr, "thistle", "pink", 0},
        {"wireshark", "wireshark capture", nullptr, "thistle", "pink", 0},
        {"markovImpair", "configuration of markov impairments", ":/images/markovimpair.png", "thistle", "pink", 0},
        {"gpio", "gpio interface", nullptr, "wheat", "pink", 1},
        {"i2c", "i2c interface", nullptr, "wheat", "pink", 1},
        {"spi", "spi interface", nullptr, "wheat", "pink", 1},
        {"uart", "uart interface", nullptr, "wheat", "pink", 1},
        {"capacity", "configuration of channel capacity", nullptr, "thistle", "pink", 0},
        {"bind", "binder", nullptr, "thistle", "pink", 0},
        {"tls", "tls layer", nullptr, "lightblue", "deepskyblue", 0},
        {"dtls", "dtls layer", nullptr, "lightblue", "deepskyblue", 0},
        {"raw", "raw application", nullptr, "wheat", "tan", 0},
        {"bmp280", "bmp280 application", nullptr, "turquoise", "darkturquoise", 0},
        {"ads1015", "ads1015 application", nullptr, "turquoise", "darkturquoise", 0},
        {"aws", "iot aws", nullptr, "turquoise", "darkturquoise", 0},
        {"azure", "iot azure", nullptr, "turquoise", "darkturquoise", 0},
        {"stun", "stun application", nullptr, "wheat", "tan", 2},
        {"timer", "timer", nullptr, "thistle", "pink", 0},
        {"router", "router", nullptr, "gold", "goldenrod", 0},
        {"tcp", "tcp layer", nullptr, "lightblue", "deepskyblue", 0},
        {"echo", "echo application", nullptr, "wheat", "tan", 0},
        {"http", "http server", nullptr, "wheat", "tan", 0},
        {"mdns", "multicast dns", nullptr, "wheat", "tan", 1},
        {"snmp", "simple network management protocol", nullptr, "wheat", "tan", 0},
        {"dhcp", "dhcp server", nullptr, "gold", "goldenrod", 0},
        {"player", "media player", nullptr, "wheat", "tan", 2},
        {"tts", "text to speech player", nullptr, "wheat", "tan", 2},
        {"asr", "automatic speech recognizer", nullptr, "wheat", "tan", 2},
        {"audio", "audio interface", nullptr, "wheat", "tan", 2},
        {"camera", "camera", nullptr, "wheat", "tan", 2},
        {"pcap", "pcap player", ":/images/pcapplayer.png", "wheat", "tan", 0},
        {"ft", "file transfer", nullptr, "wheat", "tan", 2},
        {"generator", "tone generator", nullptr, "wheat", "tan", 2},
        {"detector", "tone detector", nullptr, "wheat", "tan", 0},
        {"recorder", "media recorder", nullptr, "wheat", "tan", 2},
        {"qos", "media QoS", nullptr, "wheat", "tan", 2},
        {"sip", "sip signaling application", nullptr, "wheat", "tan", 2},
        {"coap", "coap iot application", nullptr, "wheat", "tan", 1},
        {"mqtt", "mqtt iot application", nullptr, "wheat", "tan", 1},
        {"iotSensor", "iot sensor", ":/images/sensor.png", "wheat", "tan", 1},
        {"iotActuator", "iot actuator", ":/images/actuator.png", "wheat", "tan", 1},
        {"config", "config manager", nullptr, "thistle", "pink", 0},
        {"rtp", "rtp application", nullptr, "wheat", "tan", 2},
        {"srtp", "srtp application", nullptr, "wheat", "tan", 2},
        {"rtcp", "rtcp application", nullptr, "wheat", "tan", 2},
        {"srtcp", "srtcp application", nullptr, "wheat", "tan", 2},
        {"ip", "ip layer", nullptr, "gold", "goldenrod", 0},
        {"6lowpan", "6LoWPAN layer", nullptr, "gold", "goldenrod", 1},
        {"6lobtle", "6LoBTLE layer", nullptr, "gold", "goldenrod", 1},
        {"80211", "ieee 802.11", nullptr, "orange", "darkorange", 0},
        {"802154", "ieee 802.15.4", nullptr, "orange", "darkorange", 1},
        {"ble", "BLE layer", nullptr, "orange", "darkorange", 1},
        {"lora", "LoRa layer", nullptr, "orange", "darkorange", 1},
        {"nbiot", "NB-IoT layer", nullptr, "orange", "darkorange", 1},
        {"ltem", "LTE-M layer", nullptr, "orange", "darkorange", 1},
        {"4g", "4G layer", nullptr, "orange", "darkorange", 1},
        {"5g", "5G layer", nullptr, "orange", "darkorange", 1},
        {"phy", "physical layer", nullptr, "lime", "limegreen", 0},
        {"virtualPhy", "virtual physical layer", nullptr, "lime", "limegreen", 0},
    };
    return table;
}

// ---- window -------------------------------------------------------------------------------------------

AgentClient::AgentClient(client* link, MainWindow* window) : link(link), mainWindow(window) {
    // The canvas comes first, because the steps below size it, put it into the scroll area and
    // arrange its buttons.
    image = new MainImage(this);
    // Only a vyxClient can show things in a window; the destructor undoes this with a null window.
    if (auto* shown = dynamic_cast<vyxClient*>(link)) shown->attachWindow(this);
    // Without tracking Qt sends move events only while a button is held, and a newly placed box
    // has to follow the cursor with no button down. The canvas and the scroll area need it as
    // well.
    setMouseTracking(true);
    image->setMouseTracking(true);
    image->setBackgroundRole(QPalette::Midlight);
    image->setAutoFillBackground(true);

    const double f = screenScaleFactor();
    // addBox gives this path to each box as its shape, whatever width and height it is passed, so
    // the 80 by 25 here and in its callers must agree.
    outline.addRect(0, 0, 80 * f, 25 * f);
    square.addRect(0, 0, 5 * f, 5 * f);
    plusSign.moveTo(2.5 * f, 0);
    plusSign.lineTo(2.5 * f, 5 * f);
    // moveTo starts a separate stroke, so the two bars of the plus cross without a line joining
    // them.
    plusSign.moveTo(0, 2.5 * f);
    plusSign.lineTo(5 * f, 2.5 * f);
    minusSign.moveTo(0, 2.5 * f);
    minusSign.lineTo(5 * f, 2.5 * f);

    image->resize(640 * 8, 480 * 8);
    // Before scaling the canvas is 5120 by 3840. Its size is fixed, so a smaller window scrolls
    // over it instead of shrinking it.
    image->setFixedSize(scaleSize(640 * 8, 480 * 8));
    scroll = new QScrollArea(this);
    scroll->setMouseTracking(true);
    scroll->setWidget(image);
    setCentralWidget(scroll);
    setWindowIcon(QIcon(":/images/empty.png"));

    // Each action is a child of the window, which deletes it, and its slot is a member function
    // pointer, so a wrong slot fails to compile.
    auto make = [this](const char* text, const char* icon, const char* tip, auto slot) {
        auto* a = new QAction(scaledIcon(icon), tr(text), this);
        if (tip) a->setStatusTip(tr(tip));
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    // A right click on the canvas opens the layer menus.
    connect(this, &AgentClient::contextMenuRequested, this, &AgentClient::openContextMenu);
    applyCfgAct = make("A&pply Configuration", ":/images/apply.png", "Apply configuration...", &AgentClient::apply);
    stopCfgAct = make("S&top Configuration", ":/images/unapply.png", "Stop configuration...", &AgentClient::stop);
    openCfgAct = make("&Open Configuration", ":/images/open.png", "Open configuration...", &AgentClient::openCfg);
    saveAsCfgAct = make("Save Configuration &As...", ":/images/saveas.png", "Save configuration...",
                        &AgentClient::saveAsCfg);
    saveCfgAct = make("&Save Configuration", ":/images/save.png", "Save configuration as...", &AgentClient::saveCfg);
    clearCfgAct = make("Clear Configuration", ":/images/clear.png", "Clear configuration...",
                       &AgentClient::clearCfgMenu);
    toolBar = addToolBar(tr("Agent"));
    // QMainWindow's saveState and restoreState identify a tool bar by its object name.
    toolBar->setObjectName("Agent");
    toolBar->addAction(applyCfgAct);
    toolBar->addAction(stopCfgAct);
    toolBar->addSeparator();
    toolBar->addAction(openCfgAct);
    toolBar->addAction(saveCfgAct);
    toolBar->addAction(saveAsCfgAct);
    toolBar->addSeparator();
    toolBar->addAction(clearCfgAct);
    // Turns off the popup with which a QMainWindow offers to hide its tool bars; right clicks on
    // the canvas come through contextMenuRequested instead.
    setContextMenuPolicy(Qt::NoContextMenu);

    // Needs all six actions to exist, since it sets their enabled states without testing the
    // pointers. With no boxes yet, Apply and Stop start greyed.
    updateActions();
    setSaved(true);
    image->arrangeButtons();

    refreshTimer.setInterval(400);
    // The repaint is what makes blinking visible. qOverload<>() picks the update() without
    // arguments among its overloads.
    connect(&refreshTimer, &QTimer::timeout, image, qOverload<>(&QWidget::update));
    refreshTimer.start();
    connectWorkerSignals();
    connectDialpadSignals();
    statusTimer.setSingleShot(true);
    // The monitor is looked up when the timer fires, since setMonitor may have changed or cleared
    // it in between.
    connect(&statusTimer, &QTimer::timeout, this, [this] {
        if (monitor) monitor->emitWindowStatus(QString());
    });
    setupCanvasInteraction();
}

// Whatever may still use the window or its elements ends first: dialpads, ping runs, then the
// workers, on which this waits. A std::thread still joinable when its member is destroyed would
// terminate the program. The boxes go last, their elements stay.
AgentClient::~AgentClient() {
    dropDialpads();
    endPingRuns();
    joinWorkers();
    refreshTimer.stop();
    statusTimer.stop();
    if (auto* shown = dynamic_cast<vyxClient*>(link)) shown->attachWindow(nullptr);
    // addBox has normally put the placed box into boxList already; deleting it here as well would
    // free it twice.
    if (placing && !boxList.contains(placing)) delete placing;
    qDeleteAll(boxList);
}

void AgentClient::setMonitor(localMonitor* value) {
    // The slot is a lambda and cannot be named, so the null slot drops all connections of this
    // signal to the window. Without it a replaced monitor would go on reporting here.
    if (monitor) disconnect(monitor, &localMonitor::signalClientState, this, nullptr);
    monitor = value;
    if (!monitor) return;
    connect(monitor, &localMonitor::signalClientState, this, [this](const QString& name, int state) {
        // The signal carries the name of a client, and states of other agents are ignored.
        if (!link || name != QString::fromStdString(link->getAgentName())) return;
        // A link that is up, or on its way up again, has not lost what was applied.
        if (state == clientEstablished || state == clientConnected || state == clientConnecting) return;
        // Either sign is enough: runningFlag for a configuration that counts as applied, isRunning
        // for elements already made.
        if (runningFlag || isRunning()) connectionLost();
    });
}

// Reports the loss once; further calls do nothing while agentLost is set. The link is not null
// here, because the only shown caller has tested it.
void AgentClient::connectionLost() {
    if (agentLost) return;
    agentLost = true;
    runningFlag = false;
    const QString text = tr("Connection to the agent %1 lost: the applied layers are gone with it")
                             .arg(QString::fromStdString(link->getAddress()));
    // The saved state stays as it is; the call is made to rewrite the title with the connection
    // mark.
    setSaved(saved);
    if (monitor) monitor->emitWindowStatus(text);
    if (mainWindow)
        emit mainWindow->triggerEvent(QDateTime::currentDateTime().toString("hh:mm:ss.zzz"), curFile + ": " + text);
    if (mainWindow) mainWindow->noteAgentLost();
    // A run nobody watches names the lost agent as a run without a display does.
    if (unattended())
        mainWindow->reportUnattended(tr("lost the agent of the configuration %1 (%2)")
                                         .arg(curFile, QString::fromStdString(link->getAddress())));
    updateActions();
}

bool AgentClient::askText(const std::string& prompt, std::string& answer) {
    // The qualifier is needed: a plain askText would find this member and not the free function
    // that opens the dialog.
    return vq::askText(this, QString::fromStdString(prompt), answer);
}

// Modes 1 and 2 are the fixed blues of idle and running boxes without emulation, 3 darkens the
// type's own colour, 4 lightens it, and other values return it unchanged. Wheat, 245,222,179,
// becomes 196,177,143 in mode 3 and 255,244,196 in mode 4. An unknown key gives an invalid QColor.
QColor AgentClient::layerColour(const std::string& key, int mode) const {
    const auto it = layerTypeMap.find(key);
    if (it == layerTypeMap.end()) return QColor();
    QColor c(QString::fromStdString(it->second.colour));
    switch (mode) {
    case 1:
        return QColor("lightblue");
    case 2:
        return QColor("deepskyblue");
    case 3:
        return QColor(c.red() * 8 / 10, c.green() * 8 / 10, c.blue() * 8 / 10);
    case 4:
        // A component above 255 would make the whole colour invalid, hence the cap: 245 * 11 / 10
        // is 269 and becomes 255.
        return QColor(std::min(255, c.red() * 11 / 10), std::min(255, c.green() * 11 / 10),
                      std::min(255, c.blue() * 11 / 10));
    default:
        return c;
    }
}

QString AgentClient::layerCaption(const std::string& key) const {
    const auto it = layerTypeMap.find(key);
    return it == layerTypeMap.end() ? QString() : QString::fromStdString(it->second.caption);
}

// A type can be known without having a button, so both cases return quietly. The sheet is set anew
// each time because disableLayerButton replaces it.
void AgentClient::enableLayerButton(const std::string& key) {
    const auto it = layerTypeMap.find(key);
    if (it == layerTypeMap.end() || !it->second.button) return;
    it->second.button->setStyleSheet(
        QString("QToolButton:enabled { background-color:%1; } QToolButton:hover { background-color:%2; }")
            .arg(QString::fromStdString(it->second.colour), QString::fromStdString(it->second.hoverColour)));
    it->second.button->setEnabled(true);
}

void AgentClient::disableLayerButton(const std::string& key) {
    const auto it = layerTypeMap.find(key);
    if (it == layerTypeMap.end() || !it->second.button) return;
    // Replacing the sheet drops the type's colours, so the button shows the plain disabled look.
    it->second.button->setStyleSheet("QToolButton:disabled { }");
    it->second.button->setEnabled(false);
}

// Goes by the elements behind the boxes and not by runningFlag, so it is true as soon as one of
// them is made, even while an apply is still under way.
bool AgentClient::isRunning() const {
    if (!link) return false;
    for (const ShapeItem* box : boxList)
        if (box->getElement() && box->getElement()->isMade()) return true;
    return false;
}

// Works in two stages: the tree decides between Apply and Stop, then the boxes may overrule it. A
// lone udp box that cannot stand by itself greys both and is returned through loose; loose may be
// null when the caller does not want it.
void AgentClient::updateActions(bool& canApply, bool& canStop, ShapeItem** loose) {
    canApply = true;
    canStop = false;
    if (loose) *loose = nullptr;
    networkElement* root = link ? link->getRootElement() : nullptr;
    if (root) {
        // A child of the root with nothing on it does not count here, so a made interface without
        // layers leaves Apply on at this stage.
        for (networkElement* child : root->getChildren())
            if (!child->getChildren().empty() && child->isMade()) {
                canApply = false;
                canStop = true;
            }
    }
    if (boxList.isEmpty()) {
        canApply = canStop = false;
    } else if (boxList.size() == 1 && boxList[0]->getElement() && boxList[0]->getElement()->getTypeKey() == "phy") {
        // The scan above passes over an interface without children, so a lone phy box answers from
        // its own made state.
        canApply = !boxList[0]->getElement()->isMade();
        canStop = !canApply;
    } else {
        bool phySeen = false;
        // Runs from the newest box back, so the loose box named is the last one added. Breaking
        // off before phySeen is settled does no harm, as both results are false by then.
        for (int i = int(boxList.size()) - 1; i >= 0; --i) {
            networkElement* e = boxList[i]->getElement();
            // A virtual medium's interface is a stack's physical layer as much as an adapter.
            if (e && (e->getTypeKey() == "phy" || e->getTypeKey() == "virtualPhy")) phySeen = true;
            if (boxList[i]->neighbours.empty() && e && !e->canAttach(nullptr, true)) {
                canApply = canStop = false;
                if (loose) *loose = boxList[i];
                break;
            }
        }
        // Layers without any interface below them cannot be applied.
        if (!phySeen) canApply = canStop = false;
    }
}

// The paint pass calls this as well, so the texts are touched only when the hint differs from the
// last one; otherwise each repaint would overwrite the status line.
void AgentClient::updateActions() {
    bool canApply = false, canStop = false;
    ShapeItem* loose = nullptr;
    updateActions(canApply, canStop, &loose);
    applyCfgAct->setEnabled(canApply);
    // A greyed Apply says why when a box is connected to nothing: in the status line (once, when
    // it changes) and in the button's own tips.
    QString hint;
    if (loose) {
        // A loose box is reported only when it has an element, so no null test is needed.
        const networkElement* e = loose->getElement();
        hint = tr("Cannot apply: the box \"%1\" (%2) is not connected to any other box")
                   .arg(QString::fromStdString(e->getRawName()), loose->caption.isEmpty() ? loose->typeName()
                                                                                          : loose->caption);
    }
    if (hint != looseBoxHint) {
        // When the hint goes away the status line is cleared only if it still shows that hint, so
        // a later message from elsewhere is not wiped.
        const bool shownBefore = !looseBoxHint.isEmpty() && mainWindow &&
                                 mainWindow->statusBar()->currentMessage() == looseBoxHint;
        if (monitor && (!hint.isEmpty() || shownBefore)) monitor->emitWindowStatus(hint);
        looseBoxHint = hint;
        applyCfgAct->setStatusTip(hint.isEmpty() ? tr("Apply configuration...") : hint);
        // With an empty tool tip QAction falls back to one made from its own text.
        applyCfgAct->setToolTip(hint);
    }
    stopCfgAct->setEnabled(canStop);
    openCfgAct->setEnabled(!canStop);
    saveAsCfgAct->setEnabled(!canStop);
    clearCfgAct->setEnabled(!canStop);
    // Plain saving also needs a file to write to; without one only Save As is offered.
    saveCfgAct->setEnabled(!canStop && !configFile.isEmpty());
}

// Also the one place here that composes the title: a changed file "net" reads "net *", with the
// connection mark after it once the agent is lost.
void AgentClient::setSaved(bool flag) {
    saved = flag;
    setWindowTitle((flag ? curFile : curFile + " *") + (agentLost ? tr(" (connection lost)") : QString()));
}

// Returns true when the caller must give up its edit. Without a dialog the text goes to the status
// line and is cleared after 2500 ms; a new refusal starts that time again. With neither dialog nor
// monitor it still refuses, silently.
bool AgentClient::refuseIfRunning(bool dialog) {
    if (!isRunning()) return false;
    const QString text = tr("Configuration cannot be changed while it is running!");
    if (dialog) {
        showWarning(text);
    } else if (monitor) {
        monitor->emitWindowStatus(text);
        statusTimer.start(2500);
    }
    return true;
}

bool AgentClient::choosePhysicalInterface(const QString& prompt, std::string& name) {
    // Cleared before anything else, so a cancelled dialog leaves an empty name together with the
    // result true.
    name.clear();
    QStringList choices;
    // Asked before the root's children are read, so that interfaces added by this call are in the
    // list.
    if (link) link->addNewInterfaces();
    networkElement* root = link ? link->getRootElement() : nullptr;
    if (root) {
        for (networkElement* child : root->getChildren()) {
            auto* itf = dynamic_cast<lowLevelIfElement*>(child);
            if (!itf || itf->isVirtualInterface() || dynamic_cast<virtualLowLevelIfElement*>(child)) continue;
            QString entry = QString::fromStdString(itf->getRawName());
            const std::string& address = itf->getAddressText();
            // The address is for the reader only: an entry looks like "eth0 {address}", and the
            // part from " {" on is cut off again after the choice.
            if (!address.empty() && address != "0.0.0.0") entry += " {" + QString::fromStdString(address) + "}";
            if (!choices.contains(entry)) choices << entry;
        }
    }
    if (choices.isEmpty()) return false;
    QString label = prompt;
    if (label.isEmpty())
        label = choices.size() == 1 ? "Please confirm this is physical interface you want to use:"
                                    : "Please select the physical interface you want to use:";
    // Has to be paired with restoreOverrideCursor, since Qt keeps override cursors on a stack.
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    bool ok = false;
    QString chosen = dialogs().getItem(this, PRODUCT_NAME, tr(label.toUtf8().constData()), choices, &ok);
    QApplication::restoreOverrideCursor();
    if (ok && !chosen.isEmpty()) {
        const int cut = chosen.indexOf(" {");
        if (cut >= 0) chosen.truncate(cut);
        setSaved(false);
        name = chosen.toStdString();
    }
    return true;
}

QPoint AgentClient::newBoxPosition() const {
    QPoint p = mapFromGlobal(QCursor::pos());
    // The cursor is known relative to the visible part, so the scrolled distance is added: 100
    // with the bar at 300 means 400 on the canvas.
    p += QPoint(scroll->horizontalScrollBar()->value(), scroll->verticalScrollBar()->value());
    p += pos() - scroll->pos();
    // Half of the unscaled 80 by 25 box, which brings the cursor to its middle.
    p -= QPoint(40, 12);
    return p;
}

// Expects a box that addBox has already listed; placing just marks it as the one being put down.
// The selection is cleared, so no older box stays selected beside it.
void AgentClient::placeNewBox(ShapeItem* box) {
    placing = box;
    placingFlag = true;
    lastDrag = QPoint(box->x, box->y);
    for (ShapeItem* b : boxList) b->selected = false;
    image->update();
    updateActions();
}

void AgentClient::addPhysicalLayer() {
    updateActions();
    if (isRunning()) {
        showWarning(tr("Configuration cannot be changed while it is running!"));
        return;
    }
    std::string name;
    if (!choosePhysicalInterface(QString(), name)) {
        showInformation(tr("No physical interfaces were found!"));
        return;
    }
    // An empty name means the dialog was cancelled, which needs no message.
    if (name.empty()) return;
    // The link can be used untested, because a name is returned only when there is one.
    networkElement* element = link->findElement(name);
    if (!element) return;
    QColor colour("lime");
    // This colour is stored with the box, while the paint pass takes its fill from layerColour.
    if (!element->isEmulated()) colour = QColor(128, 128, 128);
    const double f = screenScaleFactor();
    const QPoint p = newBoxPosition();
    // addBox multiplies positions by the scale, so canvas pixels are divided first: at scale 1.5
    // an x of 300 is passed as 200 and becomes 300 again.
    placeNewBox(addBox(80, 25, "phy", QPoint(int(p.x() / f), int(p.y() / f)), colour, element));
}

namespace {

// One yes/no question of a new element, then the question its answer links to. A question is
// asked once, however the chains meet.
void parameterWalker(networkElement* element, const networkElement::paramRef& question,
                     std::set<const networkElement::initParam*>& asked) {
    // A null link, a question that is not yes/no, or one met before ends the chain. The insertion
    // itself is the test, so questions that lead back to each other end too.
    if (!question || question->kind != networkElement::initParam::boolean || !asked.insert(question.get()).second)
        return;
    const bool yes = askQuestion(QString::fromStdString(question->name), QMessageBox::Yes | QMessageBox::No) ==
                     QMessageBox::Yes;
    element->setParameter(question->name, yes ? "1" : "0");
    // The set is passed on by reference and so covers the whole element, not just this chain.
    parameterWalker(element, yes ? question->nextIfYes : question->nextIfNo, asked);
}

} // namespace

// The name passes all checks before createElement is called, so a refused name leaves nothing
// behind on the link. element stays null until then.
bool AgentClient::askLayerName(const std::string& key, std::string& name, networkElement*& element) {
    element = nullptr;
    const QString label = tr("What is the name of this %1 ?").arg(layerCaption(key));
    setWindowIcon(QIcon(":/images/quillmar.ico"));
    bool ok = false;
    const QString answer = dialogs().getText(this, PRODUCT_NAME, label, &ok);
    // Restored before the first early return, so that a cancelled prompt does not leave the other
    // icon in place.
    setWindowIcon(QIcon(":/images/empty.png"));
    if (!ok || answer.isEmpty()) return false;
    for (const char c : {'_', '$', '#', '&', '^', '*', '@'}) {
        if (answer.contains(QChar(c))) {
            showInformation(QString("\"%1\" cannot include special characters! (like '%2')").arg(answer).arg(QChar(c)));
            return false;
        }
    }
    const QChar first = answer.at(0);
    // isLetter alone would accept letters of any script; the limit of 127 leaves A to Z in either
    // case. "é1" and "1udp" are both refused, "udp1" passes.
    if (first.unicode() > 127 || !first.isLetter()) {
        showInformation(QString("\"%1\" does not start with a letter!").arg(answer));
        return false;
    }
    name = answer.toStdString();
    // Names have to be unique on the link, because elements are looked up by name, as for
    // interfaces and connector peers.
    if (link->findElement(name)) {
        showInformation(QString("%1 is already an interface in use").arg(answer));
        return false;
    }
    element = link->createElement(key, name);
    if (!element) {
        showInformation(QString("%1 layers are not available on this agent").arg(layerCaption(key)));
        return false;
    }
    std::set<const networkElement::initParam*> asked;
    for (const networkElement::paramRef& question : element->getSetupQuestions())
        parameterWalker(element, question, asked);
    if (key == "virtualPhy") {
        // An interface stands directly below the root, where updateActions looks for made stacks,
        // so it has a parent at once and need not be kept detached.
        link->getRootElement()->addChildAndRegister(element);
    } else {
        link->addElement(element);
        // Until it is put onto a stack the link keeps the element.
        link->keepDetached(element);
    }
    return true;
}

// The element is made before the box, so a cancelled or refused name adds neither a box nor an
// undo step.
void AgentClient::addLayer(const std::string& key) {
    if (isRunning()) {
        showWarning(tr("Configuration cannot be changed while it is running!"));
        return;
    }
    std::string name;
    networkElement* element = nullptr;
    if (!askLayerName(key, name, element)) return;
    // Modes 0 and 1 are the idle colours, which fit because a running configuration was turned
    // away above.
    const QColor colour = layerColour(key, element->isEmulated() ? 0 : 1);
    const double f = screenScaleFactor();
    const QPoint p = newBoxPosition();
    placeNewBox(addBox(80, 25, key, QPoint(int(p.x() / f), int(p.y() / f)), colour, element));
}

// Takes position and size unscaled and multiplies both by the screen scale. It lists the box and
// marks the configuration unsaved but does not link it to a stack; element may be null.
ShapeItem* AgentClient::addBox(int width, int height, const std::string& key, QPoint position, const QColor& colour,
                               networkElement* element) {
    // Must come before the box is listed, so that undo returns to a canvas without it.
    recordSnapshot();
    const double f = screenScaleFactor();
    auto* box = new ShapeItem(this);
    box->width = int(width * f);
    box->height = int(height * f);
    box->shape = outline;
    box->type = QString::fromStdString(key);
    box->caption = layerCaption(key);
    box->x = int(position.x() * f);
    box->y = int(position.y() * f);
    box->colour = colour;
    // Ids grow with each box and are what undo snapshots refer to, so they must not be reused
    // while history holds any.
    box->setId(nextBoxId++);
    box->setElement(element);
    if (element && mainWindow) mainWindow->bindElementHooks(element);
    boxList.append(box);
    image->update();
    setSaved(false);
    return box;
}

void AgentClient::clearCfg() {
    updateActions();
    // Stopping comes before the boxes go, since they lead to the elements that are made.
    if (isRunning()) stop();
    if (!saved) {
        const int answer = askQuestion(tr("The configuration has not been saved and this action will remove all "
                                          "network elements in '%1'.\n\nDo you want to save the configuration?")
                                           .arg(curFile));
        // Any answer but Yes goes on without saving. A window without a file has to ask for one
        // through Save As.
        if (answer == QMessageBox::Yes) hasFile ? saveCfg() : saveAsCfg();
    }
    nextBoxId = 0;
    // Snapshots name boxes by id, and ids start again from 0, so an old snapshot would match the
    // wrong boxes.
    history.clear();
    // Points at one of the boxes deleted below, like placing, so both are reset before that.
    contextBox = nullptr;
    // The layer elements leave the interfaces' trees too, so that a later apply does not make them;
    // the link keeps them until it goes.
    for (ShapeItem* box : boxList) {
        networkElement* e = box->getElement();
        // Interfaces stay in the tree, where they can be chosen again; just the layers on them are
        // taken out.
        if (!e || box->type == "phy" || box->type == "virtualPhy") continue;
        link->removeElement(e);
        // A layer never put onto a stack has no parent. The element leaves its parent before the
        // link keeps it, so it is not held in two places.
        if (e->getParent()) e->getParent()->removeChild(e);
        link->keepDetached(e);
    }
    placing = nullptr;
    placingFlag = false;
    qDeleteAll(boxList);
    // qDeleteAll frees the boxes but leaves their pointers in the list, which the next repaint
    // would follow.
    boxList.clear();
    networkElement::resetInstanceCounters();
    image->update();
    updateActions();
}

// The Clear action goes further than clearCfg: once the canvas is empty the link is restarted too,
// if there is one.
void AgentClient::clearCfgMenu() {
    clearCfg();
    if (link) link->restart();
}

void AgentClient::closeEvent(QCloseEvent* e) {
    // Saving is offered first, while the boxes to be written still exist, and the main window is
    // told afterwards.
    maybeSave();
    if (mainWindow) mainWindow->closeConfigWindow(this);
    e->accept();
}

} // namespace vq
