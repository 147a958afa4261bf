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
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>

namespace vq {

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

// ---- canvas -------------------------------------------------------------------------------------------

MainImage::MainImage(AgentClient* owner) : QMainWindow(nullptr), owner(owner) {
    setObjectName(PRODUCT_NAME);
    for (const layerTypeRow& row : layerTypeTable()) {
        const QString icon = row.icon ? QString(row.icon) : QString(":/images/%1.png").arg(row.key);
        addLayerButton(row.key, row.caption, icon, row.colour, row.hoverColour, row.category);
    }
}

QToolButton* MainImage::addLayerButton(const std::string& key, const std::string& caption, const QString& icon,
                                       const std::string& colour, const std::string& hoverColour, int category) {
    auto* button = new QToolButton(this);
    const std::string tip = (colour == "lime" ? "attach to a new " : "add a new ") + caption;
    button->setToolTip(QString::fromStdString(tip));
    button->setIcon(scaledIcon(icon));
    button->setIconSize(scaleSize(100, 32));
    button->setText(QString::fromStdString(key));
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setObjectName(QString::fromStdString(key));
    layerType record;
    record.colour = colour;
    record.hoverColour = hoverColour;
    record.caption = caption;
    record.button = button;
    record.category = category;
    owner->layerTypes().emplace(key, record);
    owner->enableLayerButton(key);
    connect(button, &QToolButton::clicked, this, &MainImage::addElement);
    buttons.push_back(button);
    return button;
}

void MainImage::arrangeButtons() {
    const QStringList hidden = MainWindow::instance() ? MainWindow::instance()->getHiddenLayerTypes() : QStringList();
    std::vector<std::string> groups;
    for (QToolButton* b : buttons) {
        const std::string colour = owner->layerTypes()[b->objectName().toStdString()].colour;
        if (std::find(groups.begin(), groups.end(), colour) == groups.end()) groups.push_back(colour);
    }
    // Interface types first, then the groups in the order they first appear.
    std::stable_partition(groups.begin(), groups.end(), [](const std::string& c) { return c == "lime"; });
    const QSize size = scaleSize(100, 32);
    const int gap = int(4 * screenScaleFactor());
    int y = gap;
    for (const std::string& colour : groups) {
        int x = gap;
        bool any = false;
        for (QToolButton* b : buttons) {
            const std::string key = b->objectName().toStdString();
            if (owner->layerTypes()[key].colour != colour) continue;
            if (hidden.contains(b->objectName())) {
                b->hide();
                continue;
            }
            b->setGeometry(x, y, size.width(), size.height());
            b->show();
            x += size.width() + gap;
            any = true;
        }
        if (any) y += size.height() + gap;
    }
}

void MainImage::addElement() {
    const QString key = sender() ? sender()->objectName() : QString();
    if (key == "phy")
        owner->addPhysicalLayer();
    else if (!key.isEmpty())
        owner->addLayer(key.toStdString());
}

void MainImage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    for (ShapeItem* box : owner->boxes()) {
        if (!box->visible) continue;
        const QColor fill = box->highlighted ? owner->layerColour(box->type.toStdString(), 3) : box->colour;
        p.setPen(box->selected ? QPen(Qt::blue, 2) : QPen(Qt::black, 1));
        p.setBrush(fill);
        p.drawRect(box->rect());
        QString label = box->caption;
        if (box->getElement()) label = QString::fromStdString(box->getElement()->getRawName());
        p.drawText(box->rect(), Qt::AlignCenter, label);
        if (box->hasHandles) {
            const int side = int(5 * screenScaleFactor());
            p.setPen(Qt::black);
            p.setBrush(Qt::white);
            for (const QPoint at : {box->plusHandle, box->minusHandle}) p.drawRect(QRect(at, QSize(side, side)));
            const int mid = side / 2;
            p.drawLine(box->plusHandle + QPoint(mid, 0), box->plusHandle + QPoint(mid, side));
            p.drawLine(box->plusHandle + QPoint(0, mid), box->plusHandle + QPoint(side, mid));
            p.drawLine(box->minusHandle + QPoint(0, mid), box->minusHandle + QPoint(side, mid));
        }
    }
}

void MainImage::mousePressEvent(QMouseEvent* e) {
    if (owner->placedBox()) {
        owner->attachPlacedBox();
        return;
    }
    const int plus = owner->findPlusHandle(e->pos());
    const int minus = plus < 0 ? owner->findMinusHandle(e->pos()) : -1;
    if (plus >= 0) owner->stepGroup(owner->boxes()[plus], 1);
    if (minus >= 0) owner->stepGroup(owner->boxes()[minus], -1);
}

void MainImage::mouseMoveEvent(QMouseEvent* e) {
    if (owner->placedBox()) owner->movePlacedBox(e->pos());
}

void MainImage::resizeEvent(QResizeEvent* e) {
    QMainWindow::resizeEvent(e);
    arrangeButtons();
}

// ---- window -------------------------------------------------------------------------------------------

AgentClient::AgentClient(client* link, MainWindow* window) : link(link), mainWindow(window) {
    image = new MainImage(this);
    if (auto* shown = dynamic_cast<vyxClient*>(link)) shown->attachWindow(this);
    setMouseTracking(true);
    image->setMouseTracking(true);
    image->setBackgroundRole(QPalette::Midlight);
    image->setAutoFillBackground(true);

    const double f = screenScaleFactor();
    outline.addRect(0, 0, 80 * f, 25 * f);
    square.addRect(0, 0, 5 * f, 5 * f);
    plusSign.moveTo(2.5 * f, 0);
    plusSign.lineTo(2.5 * f, 5 * f);
    plusSign.moveTo(0, 2.5 * f);
    plusSign.lineTo(5 * f, 2.5 * f);
    minusSign.moveTo(0, 2.5 * f);
    minusSign.lineTo(5 * f, 2.5 * f);

    image->resize(640 * 8, 480 * 8);
    image->setFixedSize(scaleSize(640 * 8, 480 * 8));
    scroll = new QScrollArea(this);
    scroll->setMouseTracking(true);
    scroll->setWidget(image);
    setCentralWidget(scroll);
    setWindowIcon(QIcon(":/images/empty.png"));

    auto make = [this](const char* text, const char* icon, const char* tip, auto slot) {
        auto* a = new QAction(scaledIcon(icon), tr(text), this);
        if (tip) a->setStatusTip(tr(tip));
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    applyCfgAct = make("A&pply Configuration", ":/images/apply.png", "Apply configuration...", &AgentClient::apply);
    stopCfgAct = make("S&top Configuration", ":/images/unapply.png", "Stop configuration...", &AgentClient::stop);
    openCfgAct = make("&Open Configuration", ":/images/open.png", "Open configuration...", &AgentClient::openCfg);
    saveAsCfgAct = make("Save Configuration &As...", ":/images/saveas.png", "Save configuration...",
                        &AgentClient::saveAsCfg);
    saveCfgAct = make("&Save Configuration", ":/images/save.png", "Save configuration as...", &AgentClient::saveCfg);
    clearCfgAct = make("Clear Configuration", ":/images/clear.png", "Clear configuration...",
                       &AgentClient::clearCfgMenu);
    toolBar = addToolBar(tr("Agent"));
    toolBar->setObjectName("Agent");
    toolBar->addAction(applyCfgAct);
    toolBar->addAction(stopCfgAct);
    toolBar->addSeparator();
    toolBar->addAction(openCfgAct);
    toolBar->addAction(saveCfgAct);
    toolBar->addAction(saveAsCfgAct);
    toolBar->addSeparator();
    toolBar->addAction(clearCfgAct);
    setContextMenuPolicy(Qt::NoContextMenu);

    updateActions();
    setSaved(true);
    image->arrangeButtons();

    refreshTimer.setInterval(400);
    connect(&refreshTimer, &QTimer::timeout, image, qOverload<>(&QWidget::update));
    refreshTimer.start();
    connectWorkerSignals();
    statusTimer.setSingleShot(true);
    connect(&statusTimer, &QTimer::timeout, this, [this] {
        if (monitor) monitor->emitWindowStatus(QString());
    });
}

AgentClient::~AgentClient() {
    joinWorkers();
    refreshTimer.stop();
    statusTimer.stop();
    if (auto* shown = dynamic_cast<vyxClient*>(link)) shown->attachWindow(nullptr);
    if (placing && !boxList.contains(placing)) delete placing;
    qDeleteAll(boxList);
}

bool AgentClient::askText(const std::string& prompt, std::string& answer) {
    return vq::askText(this, QString::fromStdString(prompt), answer);
}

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
    it->second.button->setStyleSheet("QToolButton:disabled");
    it->second.button->setEnabled(false);
}

bool AgentClient::isRunning() const {
    if (!link) return false;
    for (const ShapeItem* box : boxList)
        if (box->getElement() && box->getElement()->isMade()) return true;
    return false;
}

void AgentClient::updateActions(bool& canApply, bool& canStop) {
    canApply = true;
    canStop = false;
    networkElement* root = link ? link->getRootElement() : nullptr;
    if (root) {
        for (networkElement* child : root->getChildren())
            if (!child->getChildren().empty() && child->isMade()) {
                canApply = false;
                canStop = true;
            }
    }
    if (boxList.isEmpty()) {
        canApply = canStop = false;
    } else if (boxList.size() == 1 && boxList[0]->getElement() && boxList[0]->getElement()->getTypeKey() == "phy") {
        canApply = !boxList[0]->getElement()->isMade();
        canStop = !canApply;
    } else {
        bool phySeen = false;
        for (int i = int(boxList.size()) - 1; i >= 0; --i) {
            networkElement* e = boxList[i]->getElement();
            if (e && e->getTypeKey() == "phy") phySeen = true;
            if (boxList[i]->neighbours.empty() && e && !e->canAttach(nullptr, true)) {
                canApply = canStop = false;
                break;
            }
        }
        if (!phySeen) canApply = canStop = false;
    }
}

void AgentClient::updateActions() {
    bool canApply = false, canStop = false;
    updateActions(canApply, canStop);
    applyCfgAct->setEnabled(canApply);
    stopCfgAct->setEnabled(canStop);
    openCfgAct->setEnabled(!canStop);
    saveAsCfgAct->setEnabled(!canStop);
    clearCfgAct->setEnabled(!canStop);
    saveCfgAct->setEnabled(!canStop && !configFile.isEmpty());
}

void AgentClient::setSaved(bool flag) {
    saved = flag;
    setWindowTitle(flag ? curFile : curFile + " *");
}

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
    name.clear();
    QStringList choices;
    networkElement* root = link ? link->getRootElement() : nullptr;
    if (root) {
        for (networkElement* child : root->getChildren()) {
            auto* itf = dynamic_cast<lowLevelIfElement*>(child);
            if (!itf || itf->isVirtualInterface() || dynamic_cast<virtualLowLevelIfElement*>(child)) continue;
            QString entry = QString::fromStdString(itf->getRawName());
            const std::string& address = itf->getAddressText();
            if (!address.empty() && address != "0.0.0.0") entry += " {" + QString::fromStdString(address) + "}";
            if (!choices.contains(entry)) choices << entry;
        }
    }
    if (choices.isEmpty()) return false;
    QString label = prompt;
    if (label.isEmpty())
        label = choices.size() == 1 ? "Please confirm this is physical interface you want to use:"
                                    : "Please select the physical interface you want to use:";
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
    p += QPoint(scroll->horizontalScrollBar()->value(), scroll->verticalScrollBar()->value());
    p += pos() - scroll->pos();
    p -= QPoint(40, 12);
    return p;
}

void AgentClient::placeNewBox(ShapeItem* box) {
    placing = box;
    placingFlag = true;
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
    if (name.empty()) return;
    networkElement* element = link->findElement(name);
    if (!element) return;
    QColor colour("lime");
    if (!element->isEmulated()) colour = QColor(128, 128, 128);
    const double f = screenScaleFactor();
    const QPoint p = newBoxPosition();
    placeNewBox(addBox(80, 25, "phy", QPoint(int(p.x() / f), int(p.y() / f)), colour, element));
}

bool AgentClient::askLayerName(const std::string& key, std::string& name, networkElement*& element) {
    element = nullptr;
    const QString label = tr("What is the name of this %1 ?").arg(layerCaption(key));
    setWindowIcon(QIcon(":/images/quillmar.ico"));
    bool ok = false;
    const QString answer = dialogs().getText(this, PRODUCT_NAME, label, &ok);
    setWindowIcon(QIcon(":/images/empty.png"));
    if (!ok || answer.isEmpty()) return false;
    for (const char c : {'_', '$', '#', '&', '^', '*', '@'}) {
        if (answer.contains(QChar(c))) {
            showInformation(QString("\"%1\" cannot include special characters! (like '%2')").arg(answer).arg(QChar(c)));
            return false;
        }
    }
    const QChar first = answer.at(0);
    if (first.unicode() > 127 || !first.isLetter()) {
        showInformation(QString("\"%1\" does not start with a letter!").arg(answer));
        return false;
    }
    name = answer.toStdString();
    if (link->findElement(name)) {
        showInformation(QString("%1 is already an interface in use").arg(answer));
        return false;
    }
    element = link->createElement(key, name);
    if (!element) {
        showInformation(QString("%1 layers are not available on this agent").arg(layerCaption(key)));
        return false;
    }
    if (key == "virtualPhy") {
        link->getRootElement()->addChildAndRegister(element);
    } else {
        link->addElement(element);
        // Until it is put onto a stack the link keeps the element.
        link->keepDetached(element);
    }
    return true;
}

void AgentClient::addLayer(const std::string& key) {
    if (isRunning()) {
        showWarning(tr("Configuration cannot be changed while it is running!"));
        return;
    }
    std::string name;
    networkElement* element = nullptr;
    if (!askLayerName(key, name, element)) return;
    const QColor colour = layerColour(key, element->isEmulated() ? 0 : 1);
    const double f = screenScaleFactor();
    const QPoint p = newBoxPosition();
    placeNewBox(addBox(80, 25, key, QPoint(int(p.x() / f), int(p.y() / f)), colour, element));
}

ShapeItem* AgentClient::addBox(int width, int height, const std::string& key, QPoint position, const QColor& colour,
                               networkElement* element) {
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
    box->setId(nextBoxId++);
    box->setElement(element);
    boxList.append(box);
    image->update();
    setSaved(false);
    return box;
}

void AgentClient::clearCfg() {
    updateActions();
    if (isRunning()) stop();
    if (!saved) {
        const int answer = askQuestion(tr("The configuration has not been saved and this action will remove all "
                                          "network elements in '%1'.\n\nDo you want to save the configuration?")
                                           .arg(curFile));
        if (answer == QMessageBox::Yes) hasFile ? saveCfg() : saveAsCfg();
    }
    nextBoxId = 0;
    history.clear();
    contextBox = nullptr;
    // The layer elements leave the interfaces' trees too, so that a later apply does not make them;
    // the link keeps them until it goes.
    for (ShapeItem* box : boxList) {
        networkElement* e = box->getElement();
        if (!e || box->type == "phy" || box->type == "virtualPhy") continue;
        link->removeElement(e);
        if (e->getParent()) e->getParent()->removeChild(e);
        link->keepDetached(e);
    }
    placing = nullptr;
    placingFlag = false;
    qDeleteAll(boxList);
    boxList.clear();
    networkElement::resetInstanceCounters();
    image->update();
    updateActions();
}

void AgentClient::clearCfgMenu() {
    clearCfg();
    if (link) link->restart();
}

void AgentClient::closeEvent(QCloseEvent* e) {
    maybeSave();
    if (mainWindow) mainWindow->closeConfigWindow(this);
    e->accept();
}

// ---- stacks -------------------------------------------------------------------------------------------

QList<ShapeItem*> AgentClient::collectGroup(ShapeItem* box, bool includeSelf, bool sortByName) const {
    QList<ShapeItem*> group;
    ShapeItem* base = box ? box->link : nullptr;
    if (!base || base->neighbours.empty()) return group;
    for (ShapeItem* n : base->neighbours)
        if (n != box && n != base->link) group << n;
    if (includeSelf && !group.isEmpty()) group << box;
    if (sortByName && group.size() > 1) {
        std::vector<std::string> names;
        for (ShapeItem* b : group) names.push_back(b->getElement() ? b->getElement()->getRawName() : std::string());
        std::sort(names.begin(), names.end());
        QList<ShapeItem*> sorted;
        for (const std::string& name : names) {
            for (ShapeItem* b : boxList) {
                if (!group.contains(b) || sorted.contains(b)) continue;
                if ((b->getElement() ? b->getElement()->getRawName() : std::string()) == name) {
                    sorted << b;
                    break;
                }
            }
        }
        group = sorted;
    }
    return group;
}

void AgentClient::moveLinked(ShapeItem* box, int dx, int dy, QList<ShapeItem*>& visited) {
    box->x += dx;
    box->y += dy;
    visited << box;
    for (ShapeItem* n : box->neighbours)
        if (!visited.contains(n)) moveLinked(n, dx, dy, visited);
}

void AgentClient::attachBox(ShapeItem* box, ShapeItem* base) {
    base->highlighted = false;
    QList<ShapeItem*> visited{box};
    moveLinked(base, box->x - base->x, box->y + box->height - base->y, visited);
    if (std::find(box->neighbours.begin(), box->neighbours.end(), base) == box->neighbours.end())
        box->neighbours.push_back(base);
    if (std::find(base->neighbours.begin(), base->neighbours.end(), box) == base->neighbours.end())
        base->neighbours.push_back(box);
    box->link = base;
    box->setBase(base);
    if (box->getElement() && base->getElement()) {
        base->getElement()->addChild(box->getElement(), false);
    }
    // The new member is the one shown.
    const QList<ShapeItem*> group = collectGroup(box, true, true);
    const int shown = std::max(0, int(group.indexOf(box)));
    for (ShapeItem* member : group) member->stackIndex = shown;
}

void AgentClient::attachPlacedBox() {
    ShapeItem* box = placing;
    placing = nullptr;
    placingFlag = false;
    if (!box) return;
    recordSnapshot();
    ShapeItem* target = nullptr;
    for (ShapeItem* candidate : boxList) {
        if (candidate == box || !candidate->visible || !candidate->rect().intersects(box->rect())) continue;
        if (std::find(box->neighbours.begin(), box->neighbours.end(), candidate) != box->neighbours.end()) continue;
        if (box->link && candidate->link) continue;
        if (candidate->getElement() && box->getElement() && box->getElement()->canAttach(candidate->getElement(), false)) {
            target = candidate;
            break;
        }
    }
    if (target) attachBox(box, target);
    box->colour = layerColour(box->type.toStdString(), 0);
    if (box->type == "phy" && box->getElement() && !box->getElement()->isEmulated()) box->colour = QColor(128, 128, 128);
    updateVisibility();
    updateGroupHandles();
    image->update();
    updateActions();
}

int AgentClient::findPlusHandle(QPoint point) const {
    const int side = int(5 * screenScaleFactor());
    for (int i = int(boxList.size()) - 1; i >= 0; --i)
        if (boxList[i]->hasHandles && QRect(boxList[i]->plusHandle, QSize(side, side)).contains(point)) return i;
    return -1;
}

int AgentClient::findMinusHandle(QPoint point) const {
    const int side = int(5 * screenScaleFactor());
    for (int i = int(boxList.size()) - 1; i >= 0; --i)
        if (boxList[i]->hasHandles && QRect(boxList[i]->minusHandle, QSize(side, side)).contains(point)) return i;
    return -1;
}

void AgentClient::updateVisibility() {
    for (ShapeItem* b : boxList) b->visible = 1;
    QList<ShapeItem*> handled;
    for (ShapeItem* b : boxList) {
        if (handled.contains(b)) continue;
        const QList<ShapeItem*> group = collectGroup(b, true, true);
        for (int k = 0; k < group.size(); ++k) {
            handled << group[k];
            if (k != group[k]->stackIndex) group[k]->visible = 0;
        }
    }
    for (int pass = 0; pass < 10; ++pass)
        for (ShapeItem* b : boxList)
            if (b->link && !b->link->visible) b->visible = 0;
}

void AgentClient::updateGroupHandles() {
    const double f = screenScaleFactor();
    QList<ShapeItem*> handled;
    for (ShapeItem* b : boxList) {
        if (handled.contains(b)) continue;
        handled << b;
        QList<ShapeItem*> working;
        for (ShapeItem* member : collectGroup(b, false, false)) {
            if (handled.contains(member)) continue;
            handled << member;
            working << member;
        }
        if (!working.isEmpty()) {
            working << b;
            for (ShapeItem* w : working) {
                w->hasHandles = true;
                w->plusHandle = QPoint(int(w->x - 10 * f), int(w->y + 5 * f));
                w->minusHandle = QPoint(int(w->x - 10 * f), int(w->y + 15 * f));
            }
        } else {
            b->hasHandles = false;
        }
    }
}

void AgentClient::setBand(QPoint start, QPoint end, bool active) {
    bandStart = start;
    bandEnd = end;
    bandActive = active;
    updateSelection();
}

void AgentClient::updateSelection() {
    if (!bandActive && !selectionShown) {
        for (ShapeItem* b : boxList) b->selected = false;
        return;
    }
    auto meets = [](int p, int q, int c, int e) {
        const int a = std::min(p, q), b = std::max(p, q);
        return (b - a) + e >= std::max(b, c + e) - std::min(c, a);
    };
    for (ShapeItem* box : boxList)
        box->selected = meets(bandStart.x(), bandEnd.x(), box->x, box->width) &&
                        meets(bandStart.y(), bandEnd.y(), box->y, box->height);
}

void AgentClient::selectAll() {
    selectionShown = true;
    for (ShapeItem* b : boxList) b->selected = true;
    image->update();
}

void AgentClient::detachBox(ShapeItem* box) {
    if (!box || box->neighbours.empty()) return;
    recordSnapshot();
    box->x -= int(88 * screenScaleFactor());
    for (ShapeItem* member : collectGroup(box, false, false)) member->stackIndex = 0;
    networkElement* e = box->getElement();
    const std::list<ShapeItem*> neighbours = box->neighbours;
    if (e && e->getParent()) {
        e->getParent()->removeChild(e);
        if (link) link->keepDetached(e);
    }
    for (ShapeItem* n : neighbours) {
        networkElement* ne = n->getElement();
        if (e && ne && ne->getParent() == e) {
            e->removeChild(ne);
            if (link) link->keepDetached(ne);
        }
    }
    for (ShapeItem* n : neighbours) {
        if (n->link == box) {
            n->link = nullptr;
            n->setBase(nullptr);
        }
        n->neighbours.remove(box);
    }
    box->neighbours.clear();
    box->stackIndex = 0;
    box->link = nullptr;
    box->setBase(nullptr);
    updateVisibility();
    updateGroupHandles();
    image->update();
    updateActions();
}

void AgentClient::stepGroup(ShapeItem* box, int step) {
    const QList<ShapeItem*> group = collectGroup(box, true, true);
    if (group.isEmpty()) return;
    const int size = int(group.size());
    const int shown = ((box->stackIndex + step) % size + size) % size;
    for (ShapeItem* member : group) member->stackIndex = shown;
    updateVisibility();
    updateGroupHandles();
    image->update();
}

void AgentClient::movePlacedBox(QPoint centre) {
    if (!placing) return;
    placing->x = centre.x() - placing->width / 2;
    placing->y = centre.y() - placing->height / 2;
    image->update();
}

ShapeItem* AgentClient::findBoxById(int id) const {
    for (ShapeItem* b : boxList)
        if (b->getId() == id) return b;
    return nullptr;
}

void AgentClient::recordSnapshot() {
    std::vector<boxState> snapshot;
    for (const ShapeItem* b : boxList) {
        boxState st;
        st.id = b->getId();
        st.x = b->x;
        st.y = b->y;
        st.visible = b->visible;
        st.stackIndex = b->stackIndex;
        st.baseId = b->link ? b->link->getId() : -1;
        for (const ShapeItem* n : b->neighbours) st.neighbourIds.push_back(n->getId());
        st.element = b->getElement();
        st.parentElement = b->getElement() ? b->getElement()->getParent() : nullptr;
        snapshot.push_back(std::move(st));
    }
    history.push_back(std::move(snapshot));
}

void AgentClient::undo() {
    if (history.empty()) return;
    // The newest snapshot is the state before the last edit.
    const std::vector<boxState> state = std::move(history.back());
    history.pop_back();
    // Boxes added after the snapshot go, with their elements out of the tree.
    for (ShapeItem* b : QList<ShapeItem*>(boxList)) {
        const bool kept = std::any_of(state.begin(), state.end(), [&](const boxState& st) { return st.id == b->getId(); });
        if (kept) continue;
        for (ShapeItem* n : b->neighbours) n->neighbours.remove(b);
        for (ShapeItem* other : boxList)
            if (other->link == b) {
                other->link = nullptr;
                other->setBase(nullptr);
            }
        if (networkElement* e = b->getElement()) {
            if (e->getParent()) e->getParent()->removeChild(e);
            if (link && e->getTypeKey() != "phy" && e->getTypeKey() != "virtualPhy") {
                for (networkElement* child : std::vector<networkElement*>(e->getChildren())) {
                    e->removeChild(child);
                    link->keepDetached(child);
                }
                link->removeElement(e);
                link->keepDetached(e);
            }
        }
        if (placing == b) placing = nullptr;
        if (contextBox == b) contextBox = nullptr;
        boxList.removeOne(b);
        delete b;
    }
    for (const boxState& st : state) {
        ShapeItem* b = findBoxById(st.id);
        if (!b) continue;
        b->x = st.x;
        b->y = st.y;
        b->visible = st.visible;
        b->stackIndex = st.stackIndex;
        b->link = findBoxById(st.baseId);
        b->setBase(b->link);
        b->neighbours.clear();
        for (int id : st.neighbourIds)
            if (ShapeItem* n = findBoxById(id)) b->neighbours.push_back(n);
        networkElement* e = st.element;
        if (e && e->getParent() != st.parentElement) {
            if (e->getParent()) e->getParent()->removeChild(e);
            if (st.parentElement)
                st.parentElement->addChild(e, false);
            else if (link)
                link->keepDetached(e);
        }
    }
    updateVisibility();
    updateGroupHandles();
    image->update();
    updateActions();
}

void AgentClient::ungroup() {
    detachBox(contextBox);
    image->update();
}

} // namespace vq
