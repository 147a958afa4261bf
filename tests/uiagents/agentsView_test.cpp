// The Agents view and the configuration window under the offscreen platform: link-state texts,
// searching for and connecting a real quillmar, the palette, layer names, the interface choice
// and the configuration item texts.
#include "agent/server.h"
#include "agent/session.h"
#include "controller/client.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/CodeClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/localMonitor.h"
#include "ui/programStart.h"

#include "common/qtTestHome.h"
#include "common/scriptedDialogs.h"
#include "common/vethAgent.h"

#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <unistd.h>

#include <deque>

using namespace vq;
using namespace vq::test;

namespace {

QTreeWidgetItem* rowOf(QTreeWidget* tree, const QString& address) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == address) return tree->topLevelItem(i);
    return nullptr;
}

// Boxes of elements made here, stacked by hand.
struct drawn {
    ShapeItem* box(AgentClient& window, client* link, const char* key, const char* name, int x, int y) {
        networkElement* e = link->createElement(key, name);
        link->addElement(e);
        link->keepDetached(e);
        return window.addBox(80, 25, key, QPoint(x, y), QColor("wheat"), e);
    }
};

// Questions answered from a queue of yes (1) and no (0) replies.
struct queuedAnswers : scriptedDialogs {
    int messageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                   QMessageBox::StandardButtons buttons) override {
        if (!(buttons & QMessageBox::Yes) || replies.empty())
            return scriptedDialogs::messageBox(icon, parent, title, text, buttons);
        messages << text;
        const int reply = replies.front();
        replies.pop_front();
        return reply ? QMessageBox::Yes : QMessageBox::No;
    }
    std::deque<int> replies;
};

} // namespace

class agentsViewTest : public QObject {
    Q_OBJECT

private:
    scriptedDialogs dialogs;

    std::unique_ptr<MainWindow> makeWindow() { return std::make_unique<MainWindow>(0, false, true, false); }

    // A link that never connects: enough for the window's own model.
    client* idleLink(MainWindow& w, const std::string& alias) {
        return w.getMonitor()->getCoordinator()->addClient("127.0.0.1:1", alias);
    }

private slots:
    void initTestCase() { setDialogService(&dialogs); }
    void cleanupTestCase() { setDialogService(nullptr); }
    void init() { dialogs.reset(); }

    void linkStatesShowTheirTexts() {
        const QStringList expected{"idle", "disconnected", "", "connecting", "timeout",
                                   "connecting", "connected", "error", ""};
        for (int state = 0; state < expected.size(); ++state)
            QCOMPARE(MainWindow::linkStateText(state), expected[state]);
    }

    void configurationWindowHasTheAgentToolBarAndTheWholePalette() {
        auto w = makeWindow();
        AgentClient window(idleLink(*w, "lab"), w.get());
        window.setCurrentFile("lab");
        window.setSaved(true);
        QCOMPARE(window.windowTitle(), QString("lab"));
        QCOMPARE(window.agentToolBar()->windowTitle(), QString("Agent"));
        QStringList texts;
        for (QAction* a : window.agentToolBar()->actions())
            if (!a->isSeparator()) texts << a->text();
        QCOMPARE(texts, (QStringList{"A&pply Configuration", "S&top Configuration", "&Open Configuration",
                                     "&Save Configuration", "Save Configuration &As...", "Clear Configuration"}));
        // Nothing drawn and no file: nothing to apply, stop or save.
        QVERIFY(!window.applyAction()->isEnabled());
        QVERIFY(!window.stopAction()->isEnabled());

        const QList<QToolButton*> buttons = window.canvas()->findChildren<QToolButton*>();
        QCOMPARE(buttons.size(), 62);
        QStringList groups;
        for (QToolButton* b : buttons) {
            const std::string colour = window.layerTypes()[b->objectName().toStdString()].colour;
            if (!groups.contains(QString::fromStdString(colour))) groups << QString::fromStdString(colour);
        }
        groups.sort();
        QCOMPARE(groups, (QStringList{"gold", "lightblue", "lime", "orange", "thistle", "turquoise", "wheat"}));
        auto tip = [&](const char* key) { return window.canvas()->findChild<QToolButton*>(key)->toolTip(); };
        QCOMPARE(tip("phy"), QString("attach to a new physical layer"));
        QCOMPARE(tip("udp"), QString("add a new udp layer"));
        QVERIFY(window.canvas()->findChild<QToolButton*>("udp")->styleSheet().contains("background-color:lightblue"));
        {
            // A disabled button's style sheet parses: Qt warns about every one it cannot read.
            static QStringList warnings;
            warnings.clear();
            const QtMessageHandler previous = qInstallMessageHandler(
                [](QtMsgType, const QMessageLogContext&, const QString& text) { warnings << text; });
            window.disableLayerButton("udp");
            QToolButton* udp = window.canvas()->findChild<QToolButton*>("udp");
            udp->ensurePolished();
            udp->grab();
            qInstallMessageHandler(previous);
            QVERIFY2(warnings.filter("Unknown property").isEmpty(), qPrintable(warnings.join(" | ")));
            QVERIFY(!udp->isEnabled());
        }

        QCOMPARE(window.layerColour("phy", 3), QColor(0, 204, 0));
        QCOMPARE(window.layerColour("phy", 4), QColor(0, 255, 0));
        QCOMPARE(window.layerColour("phy", 0), QColor("lime"));
        QCOMPARE(window.layerColour("udp", 1), QColor("lightblue"));
        QCOMPARE(window.layerColour("ip", 2), QColor("deepskyblue"));
        QVERIFY(!window.layerColour("nosuch", 0).isValid());
    }

    // Every picture the windows and menus name is there: an action whose picture is missing shows
    // its text in the tool bar instead, and a window without its icon shows none.
    void theWindowsFindEveryPictureTheyName() {
        auto w = makeWindow();
        AgentClient window(idleLink(*w, "lab"), w.get());
        QVERIFY(!window.windowIcon().isNull());
        for (QAction* a : window.agentToolBar()->actions())
            if (!a->isSeparator()) QVERIFY2(!a->icon().isNull(), qPrintable(a->text()));
        CodeClient script;
        QVERIFY(!script.windowIcon().isNull());
        for (QToolBar* bar : script.findChildren<QToolBar*>())
            for (QAction* a : bar->actions())
                if (!a->isSeparator()) QVERIFY2(!a->icon().isNull(), qPrintable(a->text()));
        // The Agents view's row menu and the Watcher's menu are built when they open; the
        // parameter dialogs take the program's icon while they ask.
        for (const char* path : {":/images/connect.png", ":/images/openagent.png", ":/images/switch.png",
                                 ":/images/quillmar.ico"})
            QVERIFY2(!QIcon(path).pixmap(16, 16).isNull(), path);
    }

    void layerNamesAreChecked_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("underscore") << "a_b" << "\"a_b\" cannot include special characters! (like '_')";
        QTest::newRow("at sign") << "a@b" << "\"a@b\" cannot include special characters! (like '@')";
        QTest::newRow("digit first") << "1x" << "\"1x\" does not start with a letter!";
        QTest::newRow("in use") << "taken" << "taken is already an interface in use";
        QTest::newRow("accepted") << "fresh" << "";
    }
    void layerNamesAreChecked() {
        QFETCH(QString, name);
        QFETCH(QString, message);
        auto w = makeWindow();
        client* link = idleLink(*w, "lab");
        AgentClient window(link, w.get());
        dialogs.answers = {"taken"};
        std::string made;
        networkElement* element = nullptr;
        QVERIFY(window.askLayerName("udp", made, element));
        QCOMPARE(dialogs.labels.last(), QString("What is the name of this udp layer ?"));
        dialogs.reset();
        dialogs.answers = {name};
        const bool ok = window.askLayerName("udp", made, element);
        QCOMPARE(ok, message.isEmpty());
        QCOMPARE(dialogs.messages, message.isEmpty() ? QStringList() : QStringList{message});
        if (ok) {
            QCOMPARE(link->findElement(name.toStdString()), element);
            QCOMPARE(element->getTypeKey(), std::string("udp"));
        }
    }

    // A new FreePBX element asks its questions after its name, each chosen by the answer before,
    // and keeps each answer as "1" or "0".
    void aNewElementAsksItsQuestionsFollowingTheAnswers_data() {
        QTest::addColumn<QList<int>>("replies");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<QString>("stored");
        const QString b = "Do you want to build a FreePBX extension stack ?", sr = "Do you want to enable SRTP ?",
                      tl = "Do you want to enable SIP over TLSv1.2 ?", tc = "Do you want to enable SIP over TCP ?";
        QTest::newRow("no stack") << QList<int>{0} << QStringList{b} << "0000";
        QTest::newRow("no SRTP, TLS") << QList<int>{1, 0, 1} << QStringList{b, sr, tl} << "1010";
        QTest::newRow("SRTP, no TLS, TCP") << QList<int>{1, 1, 0, 1} << QStringList{b, sr, tl, tc} << "1101";
    }
    void aNewElementAsksItsQuestionsFollowingTheAnswers() {
        QFETCH(QList<int>, replies);
        QFETCH(QStringList, asked);
        QFETCH(QString, stored);
        auto w = makeWindow();
        client* link = idleLink(*w, "lab");
        AgentClient window(link, w.get());
        queuedAnswers chain;
        chain.answers = {"pbx"};
        chain.replies.assign(replies.begin(), replies.end());
        setDialogService(&chain);
        std::string made;
        networkElement* element = nullptr;
        const bool ok = window.askLayerName("freepbx", made, element);
        setDialogService(&dialogs);
        QVERIFY(ok);
        QCOMPARE(chain.labels.size(), 1);   // the name, asked first
        QVERIFY(chain.labels.front().startsWith("What is the name of this"));
        QCOMPARE(chain.messages, asked);
        QString values;
        for (const QString& question : QStringList{"Do you want to build a FreePBX extension stack ?", "Do you want to enable SRTP ?",
                                                   "Do you want to enable SIP over TLSv1.2 ?",
                                                   "Do you want to enable SIP over TCP ?"}) {
            std::string value;
            QVERIFY(element->getParameter(question.toStdString(), value));
            values += QString::fromStdString(value);
        }
        QCOMPARE(values, stored);
        // A plain layer asks nothing after its name.
        chain.messages.clear();
        chain.answers = {"plain"};
        setDialogService(&chain);
        QVERIFY(window.askLayerName("udp", made, element));
        setDialogService(&dialogs);
        QCOMPARE(chain.messages, QStringList());
    }

    void physicalInterfacesAreOfferedOncePerNameWithTheirAddress() {
        auto w = makeWindow();
        client* link = idleLink(*w, "lab");
        AgentClient window(link, w.get());
        std::string name = "x";
        QVERIFY(!window.choosePhysicalInterface(QString(), name));
        QVERIFY(name.empty());
        window.addPhysicalLayer();
        QCOMPARE(dialogs.messages, QStringList{"No physical interfaces were found!"});
        QVERIFY(window.boxes().isEmpty());

        networkElement* root = link->getRootElement();
        auto* a = new lowLevelIfElement(link, "vethA");
        a->setAddressText("10.0.0.2");
        root->addChildAndRegister(a);
        window.setSaved(true);
        QVERIFY(window.choosePhysicalInterface(QString(), name));
        QCOMPARE(dialogs.labels.last(), QString("Please confirm this is physical interface you want to use:"));
        QCOMPARE(dialogs.offered, QStringList{"vethA {10.0.0.2}"});
        QCOMPARE(name, std::string("vethA"));
        QVERIFY(!window.isSaved());

        auto* b = new lowLevelIfElement(link, "vethB");
        b->setAddressText("0.0.0.0");
        root->addChildAndRegister(b);
        auto* again = new lowLevelIfElement(link, "vethB");
        again->setAddressText("0.0.0.0");
        root->addChildAndRegister(again);
        root->addChildAndRegister(new virtualLowLevelIfElement(link, "Virtual_If_1"));
        dialogs.pick = 1;
        QVERIFY(window.choosePhysicalInterface(QString(), name));
        QCOMPARE(dialogs.labels.last(), QString("Please select the physical interface you want to use:"));
        QCOMPARE(dialogs.offered, (QStringList{"vethA {10.0.0.2}", "vethB"}));
        QCOMPARE(name, std::string("vethB"));
        dialogs.pick = -1;
        window.setSaved(true);
        QVERIFY(window.choosePhysicalInterface(QString(), name));
        QVERIFY(name.empty());
        QVERIFY(window.isSaved());

        // A chosen interface becomes a lime box bound to the interface's element.
        dialogs.pick = 0;
        window.addPhysicalLayer();
        QCOMPARE(window.boxes().size(), 1);
        QCOMPARE(window.boxes()[0]->getElement(), a);
        QCOMPARE(window.boxes()[0]->type, QString("phy"));
        QCOMPARE(window.placedBox(), window.boxes()[0]);
    }

    void alternativesShowTheMemberOfTheShownIndex() {
        auto w = makeWindow();
        client* link = idleLink(*w, "lab");
        AgentClient window(link, w.get());
        drawn d;
        ShapeItem* base = d.box(window, link, "ip", "base", 100, 200);
        ShapeItem* b = d.box(window, link, "udp", "b", 100, 100);
        ShapeItem* a = d.box(window, link, "udp", "a", 300, 100);
        window.attachBox(b, base);
        QVERIFY(!b->hasHandles);
        window.attachBox(a, base);
        ShapeItem* c = d.box(window, link, "udp", "c", 500, 100);
        window.attachBox(c, base);
        ShapeItem* onA = d.box(window, link, "echo", "onA", 300, 0);
        ShapeItem* onC = d.box(window, link, "echo", "onC", 500, 0);
        window.attachBox(onA, a);
        window.attachBox(onC, c);
        QCOMPARE(b->getElement()->getParent(), base->getElement());
        for (ShapeItem* member : {a, b, c}) member->stackIndex = 1;
        window.updateVisibility();
        window.updateGroupHandles();
        QCOMPARE(b->visible, 1);
        QCOMPARE(a->visible + c->visible + onA->visible + onC->visible, 0);
        QCOMPARE(base->visible, 1);
        QVERIFY(a->hasHandles && b->hasHandles && c->hasHandles && !base->hasHandles);
        QCOMPARE(b->plusHandle, QPoint(b->x - 10, b->y + 5));
        // The members stand in one place; the last drawn answers first.
        QCOMPARE(c->plusHandle, b->plusHandle);
        QCOMPARE(window.findPlusHandle(b->plusHandle + QPoint(2, 2)), window.boxes().indexOf(c));
        QCOMPARE(window.findMinusHandle(b->minusHandle + QPoint(4, 4)), window.boxes().indexOf(c));
        QCOMPARE(window.findPlusHandle(QPoint(0, 0)), -1);
    }

    void detachingTheMiddleBoxOfAStackCutsBothLinks() {
        auto w = makeWindow();
        client* link = idleLink(*w, "lab");
        AgentClient window(link, w.get());
        drawn d;
        ShapeItem* bottom = d.box(window, link, "ip", "low", 100, 200);
        ShapeItem* middle = d.box(window, link, "udp", "mid", 100, 100);
        ShapeItem* top = d.box(window, link, "echo", "top", 100, 0);
        window.attachBox(middle, bottom);
        window.attachBox(top, middle);
        QCOMPARE(bottom->y, middle->y + middle->height);
        const int x = middle->x;
        window.detachBox(middle);
        QVERIFY(!top->link);
        QVERIFY(!top->getElement()->getParent());
        QVERIFY(bottom->getElement()->getChildren().empty());
        QVERIFY(middle->neighbours.empty() && !middle->link);
        QCOMPARE(middle->x, x - 88);
        QVERIFY(bottom->neighbours.empty() && top->neighbours.empty());
        // A loose box stays where it is.
        window.detachBox(middle);
        QCOMPARE(middle->x, x - 88);
    }

    void undoTakesBackLinksAndNewBoxes() {
        auto w = makeWindow();
        client* link = idleLink(*w, "lab");
        AgentClient window(link, w.get());
        drawn d;
        ShapeItem* base = d.box(window, link, "ip", "low", 100, 200);
        ShapeItem* upper = d.box(window, link, "udp", "up", 400, 100);
        window.movePlacedBox(QPoint(0, 0));   // nothing is being placed
        // Put the udp box down onto the ip box, as the mouse would.
        dialogs.answers = {"extra"};
        window.addLayer("udp");
        QCOMPARE(window.boxes().size(), 3);
        ShapeItem* extra = window.placedBox();
        QVERIFY(extra);
        window.movePlacedBox(QPoint(base->x + 40, base->y + 12));
        window.attachPlacedBox();
        QCOMPARE(extra->link, base);
        QCOMPARE(link->findElement("extra")->getParent(), base->getElement());
        window.undo();   // the link
        QVERIFY(!extra->link && base->neighbours.empty());
        QVERIFY(!link->findElement("extra")->getParent());
        window.undo();   // the new box
        QCOMPARE(window.boxes().size(), 2);
        QVERIFY(!link->findElement("extra"));
        QCOMPARE(window.boxes().last(), upper);
    }

    void clearingAsksOnlyForUnsavedWorkAndEmptiesTheTree() {
        auto w = makeWindow();
        client* link = idleLink(*w, "lab");
        AgentClient window(link, w.get());
        window.setCurrentFile("lab");
        auto* phy = new lowLevelIfElement(link, "eth9");
        link->getRootElement()->addChildAndRegister(phy);
        ShapeItem* bottom = window.addBox(80, 25, "phy", QPoint(0, 100), QColor("lime"), phy);
        drawn d;
        ShapeItem* top = d.box(window, link, "ip", "net", 0, 0);
        window.attachBox(top, bottom);
        QCOMPARE(phy->getChildren().size(), size_t(1));
        window.clearCfg();
        QCOMPARE(dialogs.messages.size(), 1);
        QVERIFY(dialogs.messages[0].startsWith("The configuration has not been saved and this action will remove all "
                                               "network elements in 'lab'."));
        QVERIFY(window.boxes().isEmpty());
        QVERIFY(phy->getChildren().empty());
        QVERIFY(!link->findElement("net"));
        QCOMPARE(link->findElement("eth9"), phy);
        dialogs.messages.clear();
        window.setSaved(true);
        window.clearCfg();
        QVERIFY(dialogs.messages.isEmpty());
    }

    void theBandSelectsWhatItTouches() {
        auto w = makeWindow();
        client* link = idleLink(*w, "lab");
        AgentClient window(link, w.get());
        drawn d;
        ShapeItem* touching = d.box(window, link, "udp", "t", 20, 20);
        ShapeItem* beside = d.box(window, link, "udp", "u", 21, 21);
        window.setBand(QPoint(20, 20), QPoint(10, 10), true);
        QVERIFY(touching->selected);
        QVERIFY(!beside->selected);
        window.setBand(QPoint(10, 10), QPoint(20, 20), false);
        QVERIFY(!touching->selected);
        window.selectAll();
        QVERIFY(touching->selected && beside->selected);
    }

    void actionsFollowWhatIsDrawn() {
        auto w = makeWindow();
        client* link = idleLink(*w, "lab");
        AgentClient window(link, w.get());
        window.setCurrentFile("lab");
        window.setSaved(false);
        QCOMPARE(window.windowTitle(), QString("lab *"));
        bool apply = true, stop = true;
        window.updateActions(apply, stop);
        QVERIFY(!apply && !stop);
        auto* phy = new lowLevelIfElement(link, "eth9");
        link->getRootElement()->addChildAndRegister(phy);
        ShapeItem* box = window.addBox(80, 25, "phy", QPoint(0, 0), QColor("lime"), phy);
        window.updateActions(apply, stop);
        QVERIFY(apply && !stop);
        phy->setMade(true);
        window.updateActions(apply, stop);
        QVERIFY(!apply && stop);
        phy->setMade(false);
        // A loose udp box cannot stand alone.
        drawn d;
        d.box(window, link, "udp", "loose", 300, 0);
        window.updateActions();
        QVERIFY(!window.applyAction()->isEnabled() && !window.stopAction()->isEnabled());
        QVERIFY(window.findChild<QToolBar*>()->actions().at(3)->isEnabled());   // Open
        (void)box;
    }

    void windowsAreFoundByWholeNameOrByFileName() {
        auto w = makeWindow();
        client* link = idleLink(*w, "lab");
        auto* window = new AgentClient(link, w.get());
        w->getMdiArea()->addSubWindow(window);
        window->setCurrentFile("/p/q/net.cfg");
        QCOMPARE(w->findClientWindow("/p/q/net.cfg", false), window);
        QVERIFY(!w->findClientWindow("net.cfg", false));
        QCOMPARE(w->findClientWindow("net.cfg", true), window);
        QCOMPARE(w->findClientWindow("/other/net.cfg", true), window);
        QVERIFY(!w->findClientWindow("/p/q/x.cfg", true));
    }

    void configurationItemTextsAreReadAndReaddressed() {
        QCOMPARE(MainWindow::itemAlias("net.cfg {10.0.0.5:2105|lab}"), QString("lab"));
        QCOMPARE(MainWindow::itemAddress("net.cfg {10.0.0.5:2105|lab}"), QString("10.0.0.5:2105"));
        QCOMPARE(MainWindow::itemFile("net.cfg {10.0.0.5:2105|lab}"), QString("net.cfg"));
        QCOMPARE(MainWindow::itemAlias("{10.0.0.5|lab}"), QString("lab"));
        QCOMPARE(MainWindow::itemFile("{10.0.0.5|lab}"), QString());
        QCOMPARE(MainWindow::itemAlias("plain"), QString("plain"));

        auto w = makeWindow();
        auto* item = new QTreeWidgetItem(w->configFilesItem, QStringList("net.cfg {10.0.0.5:2105|lab}"));
        w->setCurrentItem(item);
        w->menuMakeAddressLocal();
        QCOMPARE(item->text(0), QString("net.cfg {0.0.0.0:0|lab}"));
        dialogs.answers = {"10.0.0.6"};
        w->menuChangeAddress();
        QCOMPARE(item->text(0), QString("net.cfg {10.0.0.6|lab}"));
        dialogs.answers = {"not an address"};
        w->menuChangeAddress();
        QCOMPARE(item->text(0), QString("net.cfg {10.0.0.6|lab}"));
        QCOMPARE(dialogs.messages, QStringList{"not an address is not a valid IP[:port] entry"});
        QCOMPARE(w->configurationItemAddress("lab", "net.cfg", "1.2.3.4"), QString("10.0.0.6"));
        QCOMPARE(w->configurationItemAddress("lab", "other.cfg", "1.2.3.4"), QString());
        auto* bare = new QTreeWidgetItem(w->configFilesItem, QStringList("nothing"));
        w->setCurrentItem(bare);
        w->menuMakeAddressLocal();
        QCOMPARE(bare->text(0), QString("nothing"));
    }

    void addAgentRefusesWhatIsNoAddress_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("port 0") << "0";
        QTest::newRow("port 65535") << "65535";
        QTest::newRow("host name") << "agent.example";
    }
    void addAgentRefusesWhatIsNoAddress() {
        QFETCH(QString, typed);
        auto w = makeWindow();
        dialogs.answers = {typed};
        w->newAgent();
        QCOMPARE(dialogs.messages, QStringList{typed + " is not a valid IP[:port] entry"});
        QCOMPARE(w->getAgentsTree()->topLevelItemCount(), 0);
    }

    void switchAccessTwiceRestoresTheText() {
        auto w = makeWindow();
        w->addFoundAgent("127.0.0.1:2106");
        QTreeWidgetItem* row = w->getAgentsTree()->topLevelItem(0);
        w->setCurrentItem(row);
        w->switchAccess();
        QCOMPARE(row->text(0), QString("127.0.0.1:2106 #"));
        w->switchAccess();
        QCOMPARE(row->text(0), QString("127.0.0.1:2106"));
        row->setText(0, "127.0.0.1:2106 # (x)");
        w->switchAccess();
        QCOMPARE(row->text(0), QString("127.0.0.1:2106"));
    }

    void unusableAliasesAreRefused_data() {
        QTest::addColumn<QString>("alias");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("slash") << "a/b";
        QTest::newRow("backslash") << "a\\b";
        QTest::newRow("control") << "a\tb";
    }
    void unusableAliasesAreRefused() {
        QFETCH(QString, alias);
        auto w = makeWindow();
        w->addFoundAgent("127.0.0.1:2106");
        QTreeWidgetItem* row = w->getAgentsTree()->topLevelItem(0);
        w->setCurrentItem(row);
        dialogs.answers = {alias};
        w->connAgent();
        QCOMPARE(dialogs.messages, QStringList{"a unique alias for 127.0.0.1:2106 is required"});
        QCOMPARE(row->text(2), QString());
        QVERIFY(!w->getMonitor()->getCoordinator()->findClient(alias.toStdString()) || alias.isEmpty());
    }

    void removingAnAgentAsksFirst() {
        auto w = makeWindow();
        w->addFoundAgent("127.0.0.1:2106");
        w->setCurrentItem(w->getAgentsTree()->topLevelItem(0));
        w->rmAgent();
        QCOMPARE(dialogs.messages,
                 QStringList{"This action will remove '127.0.0.1:2106' from the agents list.\n\nAre you sure you "
                             "want to proceed?"});
        QCOMPARE(w->getAgentsTree()->topLevelItemCount(), 1);
        dialogs.yes = true;
        w->rmAgent();
        QCOMPARE(w->getAgentsTree()->topLevelItemCount(), 0);
    }

    void anAddressWhereNothingListensAsksWhatToDo() {
        auto w = makeWindow();
        const int port = 2105 + freePortOffset();
        dialogs.answers = {QString::number(port)};
        w->newAgent();
        const QString expected = QString("Cannot connect to address 127.0.0.1:%1. Please make sure the agent is "
                                         "running...\n\nAlternatively, you can reset the agent address in the "
                                         "configuration and retry.\n\nDo you want to proceed ?")
                                     .arg(port);
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.messages, QStringList{expected}, 10000);
        QCOMPARE(w->getAgentsTree()->topLevelItemCount(), 0);
    }

    // A real agent: found at its port, connected under an alias, its window opened with the
    // agent's interfaces (a veth end made here shows its address).
    void aRealAgentIsFoundConnectedAndOpened() {
        // Made before the agent starts, removed after it stopped however the test ends.
        vethPair veth(uniqueName("vqa"), uniqueName("vqb"));
        const QString address = slotAddress(1);
        const bool haveVeth = veth.create() && veth.address(address + "/24") && veth.up();

        agentProcess agent;
        QVERIFY(agent.start());
        const int port = agent.port;

        {
            auto w = makeWindow();
            dialogs.answers = {QString::number(port)};
            const QString listed = QString("127.0.0.1:%1").arg(port);
            // The agent may still be starting: search again until it answers. Each search is
            // awaited (found, or a message), so no late answer of an earlier one replaces the row.
            for (int attempt = 0; attempt < 10 && !rowOf(w->getAgentsTree(), listed); ++attempt) {
                dialogs.messages.clear();
                dialogs.answers = {QString::number(port)};
                w->newAgent();
                (void)QTest::qWaitFor([&] { return rowOf(w->getAgentsTree(), listed) || !dialogs.messages.isEmpty(); }, 60000);
            }
            QTreeWidgetItem* row = rowOf(w->getAgentsTree(), listed);
            QVERIFY2(row, qPrintable(dialogs.messages.join("|")));
            QCOMPARE(dialogs.labels.first(), QString("Management IP[:port]"));

            dialogs.messages.clear();
            dialogs.answers = {listed};
            w->newAgent();
            QCOMPARE(dialogs.messages, QStringList{listed + " is already in the list of agents"});

            QStringList states;
            connect(w.get()->getAgentsTree()->model(), &QAbstractItemModel::dataChanged, this,
                    [&](const QModelIndex& index) {
                        if (index.column() == 1 && !index.data().toString().isEmpty() &&
                            (states.isEmpty() || states.last() != index.data().toString()))
                            states << index.data().toString();
                    });
            dialogs.answers = {"lab"};
            w->agentDoubleClick(row, 0);
            QCOMPARE(dialogs.labels.last(), QString("What is the alias for '%1'?").arg(listed));
            QCOMPARE(row->text(2), QString("lab"));
            QTRY_COMPARE_WITH_TIMEOUT(row->text(1), QString("connected"), 15000);
            QVERIFY(states.contains("connecting"));

            auto* window = qobject_cast<AgentClient*>(w->findClientWindow("lab", false));
            QVERIFY(window);
            QCOMPARE(window->windowTitle(), QString("lab"));
            int shown = 0;
            for (QMdiSubWindow* sub : w->getMdiArea()->subWindowList()) shown += sub->widget() == window;
            QCOMPARE(shown, 1);
            QCOMPARE(w->getConfigWindows().size(), 1);

            // A second alias for a row is refused without a message; the row keeps its alias.
            w->setCurrentItem(row);
            QVERIFY(!w->connectAgentAs("lab"));

            if (haveVeth) {
                dialogs.pick = -1;
                std::string name;
                QVERIFY(window->choosePhysicalInterface(QString(), name));
                QVERIFY2(dialogs.offered.contains(veth.end + " {" + address + "}"),
                         qPrintable(dialogs.offered.join("|")));
            } else {
                qWarning("no veth pair (needs root): interface list not checked");
            }

            // Closing the window drops it; the agent's row stays.
            dialogs.yes = false;
            for (QMdiSubWindow* sub : w->getMdiArea()->subWindowList())
                if (sub->widget() == window) sub->close();
            QCoreApplication::processEvents();
            QTRY_COMPARE(w->getConfigWindows().size(), 0);
            QVERIFY(rowOf(w->getAgentsTree(), listed));
        }
    }

    // An agent that drops events for a controller which cannot keep up keeps the session; the
    // agent's row shows how many went, after every state the link reports, and a row in error
    // with a count is still one to connect again.
    void theRowOfAnAgentThatDroppedEventsShowsTheCount() {
        server agent(freePortOffset(), nullptr);
        agent.setSerialPorts(std::vector<std::string>{});
        QVERIFY(agent.launch());
        QCOMPARE(agent.waitStarted(60000), 1);
        const QString listed = QString("127.0.0.1:%1").arg(agent.getPort());
        {
            auto w = makeWindow();
            dialogs.answers = {QString::number(agent.getPort())};
            w->newAgent();
            QTRY_VERIFY_WITH_TIMEOUT(rowOf(w->getAgentsTree(), listed), 60000);
            QTreeWidgetItem* row = rowOf(w->getAgentsTree(), listed);
            dialogs.answers = {"lab"};
            w->agentDoubleClick(row, 0);
            QTRY_COMPARE_WITH_TIMEOUT(row->text(1), QString("connected"), 15000);
            client* link = w->getMonitor()->getCoordinator()->findClient("lab");
            QVERIFY(link);

            // The link's session takes events, with a backlog of a few lines.
            std::vector<std::shared_ptr<session>> sessions;
            QTRY_VERIFY_WITH_TIMEOUT(!(sessions = agent.tcpSessionList()).empty(), 15000);
            for (auto& s : sessions) {
                s->setEventsMuted(false);
                s->setEventBacklog(512, 4);
            }
            auto droppedByAgent = [&] {
                uint64_t n = 0;
                for (auto& s : sessions) n += s->getDroppedEvents();
                return n;
            };
            const std::string detail(80, 'x');
            for (int i = 0; i < 1000000 && droppedByAgent() == 0; ++i)
                agent.sendEvent("event u1 rx " + std::to_string(i) + " " + detail + "\n");
            QVERIFY(droppedByAgent() > 0);
            // Each event that fits again carries the count of those that went before it.
            QTRY_VERIFY_WITH_TIMEOUT((agent.sendEvent("event u1 rx last\n"),
                                      link->getAgentDroppedEvents() == droppedByAgent()),
                                     30000);
            // With those the link itself could not hand to its elements in time, if any.
            const QString count = QString::number(droppedByAgent() + link->getLinkDroppedEvents());
            QTRY_COMPARE_WITH_TIMEOUT(row->text(1), "connected (events dropped: " + count + ")", 15000);
            QCOMPARE(MainWindow::linkStateOf(row), QString("connected"));
            // Not cut off in the column's first width.
            QVERIFY(w->getAgentsTree()->columnWidth(1) >
                    w->getAgentsTree()->fontMetrics().horizontalAdvance(row->text(1)));
            for (auto& s : sessions) QVERIFY(!s->isClosed());
            QCOMPARE(link->getState(), 6);

            w->clientState("lab", 4);
            QCOMPARE(row->text(1), "timeout (events dropped: " + count + ")");
            w->clientState("lab", 7);
            QCOMPARE(row->text(1), "error (events dropped: " + count + ")");
            dialogs.labels.clear();
            dialogs.answers = {};
            w->agentDoubleClick(row, 0);
            QCOMPARE(dialogs.labels, QStringList{QString("What is the alias for '%1'?").arg(listed)});
        }
        agent.stop();
    }
};

int main(int argc, char** argv) {
    vq::test::qtTestHome home;
    registerResources();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(PRODUCT_NAME);
    QCoreApplication::setApplicationName(PRODUCT_NAME);
    agentsViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "agentsView_test.moc"
