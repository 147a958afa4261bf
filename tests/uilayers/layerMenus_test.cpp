// The context menus of the canvas, opened by right-clicks on boxes of element doubles: which
// entries appear, in which order, with which texts and tips.
#include "controller/client.h"
#include "core/localLock.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/runtimeParameter.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/localMonitor.h"
#include "uilayers/layerDoubles.h"

#include <QAction>
#include <QMenu>
#include <QSettings>
#include <QtTest>

#include <functional>

using namespace vq;
using namespace vq::layertest;

namespace {

// The entries of a menu: texts ("" for a separator), submenus as "Title>" followed by their own
// entries prefixed with "Title>".
QStringList describe(QMenu* menu, const QString& prefix = QString()) {
    QStringList list;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) list << prefix;
        else if (a->menu()) list << prefix + a->text() + ">" << describe(a->menu(), prefix + a->text() + ">");
        else list << prefix + a->text();
    }
    return list;
}

QStringList topLevel(const QStringList& all) {
    QStringList list;
    for (const QString& e : all)
        if (!e.contains('>') || e.endsWith('>')) list << (e.endsWith('>') && e.count('>') == 1 ? e.chopped(1) : e);
    list.removeAll(QString());
    return list;
}

} // namespace

class layerMenusTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MainWindow> main;
    std::unique_ptr<AgentClient> window;
    client* link = nullptr;
    QStringList shown;        // the last menu shown
    QString title;
    QMap<QString, QString> tips;
    QString choose;           // the entry the user picks in the next menu ("" for none)

    doubleElement* element(const char* type, const char* name) {
        auto* e = new doubleElement(nullptr, type, name);
        owned.emplace_back(e);
        return e;
    }
    ShapeItem* box(doubleElement* e, int x, int y) {
        return window->addBox(80, 25, e->getTypeKey(), QPoint(x, y), QColor("wheat"), e);
    }
    void rightClick(QPoint at) {
        shown.clear();
        QTest::mouseClick(window->canvas(), Qt::RightButton, Qt::NoModifier, at);
    }
    // A phy box with a udp box on it: running when the phy element counts as made.
    ShapeItem* stack(doubleElement*& phy, doubleElement*& udp, bool running) {
        phy = element("phy", "eth");
        udp = element("udp", "udp1");
        adopted(phy);
        adopted(udp);
        link->getRootElement()->addChild(phy, false);
        ShapeItem* bottom = box(phy, 10, 200);
        ShapeItem* top = box(udp, 10, 175);
        window->attachBox(top, bottom);
        phy->setMade(running);
        udp->setMade(running);
        return top;
    }
    std::vector<std::unique_ptr<doubleElement>> owned;
    // An element that went into the link's tree: the tree owns it now.
    void adopted(doubleElement* e) {
        for (auto& p : owned)
            if (p.get() == e) p.release();
    }

private slots:
    void initTestCase() {
        AgentClient::setMenuRunner([this](QMenu* menu, QPoint) {
            shown = describe(menu);
            title = menu->title();
            tips.clear();
            for (QAction* a : menu->actions()) tips[a->text()] = a->statusTip();
            if (QAction* picked = choose.isEmpty() ? nullptr : entryOf(menu, choose)) picked->trigger();
            choose.clear();
        });
    }
    void cleanupTestCase() { AgentClient::setMenuRunner(nullptr); }
    void init() {
        QSettings(PRODUCT_NAME, PRODUCT_NAME).remove("dynamicCfg");
        main = std::make_unique<MainWindow>(0, false, true, false);
        link = main->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
        window = std::make_unique<AgentClient>(link, main.get());
    }
    void cleanup() {
        window.reset();
        main.reset();
        owned.clear();
    }

    void emptyCanvasOffersTheConfigurationCommands() {
        rightClick(QPoint(900, 900));
        QCOMPARE(title, QString("Agents"));
        QCOMPARE(shown, (QStringList{"A&pply Configuration", "S&top Configuration", "&Open Configuration",
                                     "Save Configuration &As...", "&Save Configuration", "Clear Configuration", "",
                                     "Se&lect All"}));
        // With a shown selection that holds a stack end: copy and remove.
        box(element("udp", "loose"), 10, 10);
        window->setBand(QPoint(0, 0), QPoint(300, 300), false);
        window->selectAll();
        rightClick(QPoint(900, 900));
        QCOMPARE(shown.mid(7), (QStringList{"Se&lect All", "", "&Copy", "&Remove"}));
        QCOMPARE(tips["&Remove"], QString("Remove this selection"));
    }

    // "Select All" alone, then the canvas menu's Copy: every box goes to the clipboard.
    void selectAllThenCopyTakesEveryBox() {
        box(element("udp", "first"), 10, 10);
        box(element("udp", "second"), 300, 300);
        AgentClient::clearCopiedLayers();
        window->selectAll();
        choose = "&Copy";
        rightClick(QPoint(900, 900));
        QVERIFY(shown.contains("&Copy"));
        QVERIFY(AgentClient::hasCopiedLayers());
        window->pasteAt(QPoint(500, 500), true);
        QCOMPARE(window->boxes().size(), 4);
        AgentClient::clearCopiedLayers();
    }

    void insideASelectionOnlyCopyAndRemove() {
        doubleElement *phy, *udp;
        ShapeItem* top = stack(phy, udp, false);
        doubleElement* ip = element("ip", "ip1");
        ShapeItem* middle = window->addBox(80, 25, "ip", QPoint(10, 150), QColor("wheat"), ip);
        window->attachBox(middle, top);
        adopted(ip);
        window->setBand(QPoint(0, 0), QPoint(400, 400), false);
        window->selectAll();
        rightClick(QPoint(40, 185));
        QCOMPARE(shown, (QStringList{"&Copy", "&Remove"}));
        // Only a middle box (two neighbours and a base box) selected: copy alone.
        QCOMPARE(top->neighbours.size(), size_t(2));
        for (ShapeItem* b : window->boxes()) b->selected = b == top;
        rightClick(QPoint(40, 185));
        QCOMPARE(shown, QStringList{"&Copy"});
    }

    void aLooseUdpBoxNotRunning() {
        doubleElement* phyAlone = element("phy", "eth0");
        box(phyAlone, 300, 300);
        doubleElement* udp = element("udp", "udp9");
        box(udp, 10, 10);
        rightClick(QPoint(20, 20));
        QCOMPARE(title, QString("udp layer"));
        QCOMPARE(topLevel(shown), (QStringList{"&Apply", "&Remove", "Parameters"}));
        QCOMPARE(tips["&Remove"], QString("Remove udp interface."));
        QVERIFY(!shown.contains("&Query"));
    }

    void aRunningUdpBox() {
        doubleElement *phy, *udp;
        stack(phy, udp, true);
        localLock lock;
        parseNameList("Packets_In\nPackets_Out", udp->getStatisticsList(), lock);
        parseRuntimeParameters("set 1 Session 3:up\nread 1 Local_Port 5060\nset 1 Watch 1\n",
                               udp->getRuntimeParameterList(), lock);
        udp->add("Watch", networkElement::initParam::boolean);
        udp->getActions().clear();
        udp->addAction("release_ip", [](networkElement*) { return true; });
        rightClick(QPoint(40, 185));
        QCOMPARE(topLevel(shown), (QStringList{"&Stop", "Statistics", "Configured Parameters", "&Query", "Release ip"}));
        QCOMPARE(tips["&Query"], QString("Query udp interface."));
        QCOMPARE(tips["Release ip"], QString("Release ip"));
        QVERIFY(shown.contains("Statistics>Packets In"));
        QVERIFY(shown.contains("Configured Parameters>Session {3}"));
        QVERIFY(shown.contains("Configured Parameters>Local Port (read-only)"));
        QVERIFY(shown.contains("Configured Parameters>Watch"));
        QVERIFY(!shown.contains("Parameters>"));
    }

    // The stack's interface switches between the agent's and the system's transport; the
    // configuration counts as changed (it is saved with it). A host-address interface offers no
    // switch.
    void osTransportSwitchesTheStacksInterface() {
        auto* phy = new lowLevelIfElement(link, "eth0");
        link->getRootElement()->addChild(phy, false);
        doubleElement* eth = element("ethernet", "e1");
        adopted(eth);
        ShapeItem* bottom = window->addBox(80, 25, "phy", QPoint(10, 200), QColor("lime"), phy);
        ShapeItem* top = box(eth, 10, 175);
        window->attachBox(top, bottom);
        window->setSaved(true);
        choose = "&Enable OS Transport";
        rightClick(QPoint(40, 185));
        QVERIFY2(shown.contains("&Enable OS Transport"), qPrintable(shown.join("|")));
        QCOMPARE(tips["&Enable OS Transport"], QString("Enable OS Transport..."));
        QVERIFY(phy->isOsTransport());
        QVERIFY(!window->isSaved());
        window->setSaved(true);
        choose = "&Disable OS Transport";
        rightClick(QPoint(40, 185));
        QCOMPARE(tips["&Disable OS Transport"], QString("Disable OS Transport..."));
        QVERIFY(!phy->isOsTransport());
        QVERIFY(!window->isSaved());

        auto* host = new lowLevelIfElement(link, "Virtual_If_192_0_2_7");
        host->setOsTransport(true);
        link->getRootElement()->addChild(host, false);
        doubleElement* eth2 = element("ethernet", "e2");
        adopted(eth2);
        ShapeItem* hostBox = window->addBox(80, 25, "phy", QPoint(300, 200), QColor("lime"), host);
        window->attachBox(box(eth2, 300, 175), hostBox);
        rightClick(QPoint(330, 185));
        QVERIFY(!shown.isEmpty());
        QVERIFY(!shown.contains("&Enable OS Transport") && !shown.contains("&Disable OS Transport"));
    }

    void listParametersGiveAddAndRemoveEntries() {
        doubleElement* udp = element("udp", "udp9");
        udp->add("Linked_Peer", networkElement::initParam::referenceList);
        udp->values["Linked_Peer"] = "sip1";
        box(udp, 10, 10);
        rightClick(QPoint(20, 20));
        const int add = shown.indexOf("Parameters>Add Linked Peer {sip1}");
        QVERIFY(add > 0);
        QCOMPARE(shown.value(add + 1), QString("Parameters>Remove Linked Peer {sip1}"));
    }

    void saveDynamicConfigOnlyWithTheSetting() {
        doubleElement* udp = element("udp", "udp9");
        udp->values["Save_Dynamic_Config"] = "1";
        box(udp, 10, 10);
        rightClick(QPoint(20, 20));
        QVERIFY(!shown.contains("Parameters>Save Dynamic Config"));
        QCOMPARE(udp->values["Save_Dynamic_Config"], std::string("0"));
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("dynamicCfg", true);
        rightClick(QPoint(20, 20));
        QVERIFY(shown.contains("Parameters>Save Dynamic Config"));
    }

    void oneCodecSubmenuPerTokenNamingACodec_data() {
        QTest::addColumn<QString>("codecs");
        QTest::addColumn<QStringList>("submenus");
        QTest::newRow("telephone-event alone") << "telephone-event" << QStringList{};
        QTest::newRow("pcmu and telephone-event") << "pcmu, telephone-event" << QStringList{"pcmu"};
        QTest::newRow("two codecs") << "pcmu,pcma" << QStringList{"pcmu", "pcma"};
    }
    void oneCodecSubmenuPerTokenNamingACodec() {
        QFETCH(QString, codecs);
        QFETCH(QStringList, submenus);
        doubleElement* rtp = element("rtp", "rtp1");
        rtp->add("Codecs", networkElement::initParam::text);
        rtp->values["Codecs"] = codecs.toStdString();
        for (const char* name : {"pcmu", "pcma"}) {
            auto codec = std::make_unique<doubleElement>(nullptr, "codec", name);
            codec->add("Frame_Size", networkElement::initParam::integer);
            codec->values["Frame_Size"] = "20";
            rtp->codecs[name] = std::move(codec);
        }
        box(rtp, 10, 10);
        rightClick(QPoint(20, 20));
        QStringList found;
        for (const QString& e : shown)
            if (e.startsWith("Parameters>Codecs>") && e.endsWith('>') && e.count('>') == 3) found << e.section('>', 2, 2);
        QCOMPARE(found, submenus);
        for (const QString& codec : submenus) QVERIFY(shown.contains("Parameters>Codecs>" + codec + ">Frame Size {20}"));
    }
};

#include "layerMenus_test.moc"

std::vector<std::function<int(int, char**)>>& uilayersTests();
static const bool layerMenusRegistered = [] {
    uilayersTests().push_back([](int argc, char** argv) {
        layerMenusTest test;
        return QTest::qExec(&test, argc, argv);
    });
    return true;
}();
