// The run-time dialogs, the free query and the ping dialog of a configuration window against the
// built-in agent: a stack phy / ethernet / ip / udp applied on one end of a veth pair made here,
// whose other end sits in a network namespace of the test's own with the address the ip layer
// pings. Needs root for the veth pair and the namespace; skips otherwise.
#include "controller/client.h"
#include "controller/coordinator.h"
#include "core/protocol.h"
#include "elements/network/ipElement.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/localMonitor.h"
#include "common/vethAgent.h"
#include "uilayers/layerDoubles.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

using namespace vq;
using namespace vq::layertest;

namespace {

// The ICMP echo requests that the namespace's kernel has received so far; -1 when unknown.
long echoRequestsIn(const QString& ns) {
    QProcess p;
    p.start("ip", {"netns", "exec", ns, "cat", "/proc/net/snmp"});
    if (!p.waitForFinished(30000)) return -1;
    QStringList header;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
        if (!line.startsWith("Icmp: ")) continue;
        const QStringList fields = line.mid(6).split(' ', Qt::SkipEmptyParts);
        if (header.isEmpty()) {
            header = fields;
            continue;
        }
        const int at = int(header.indexOf("InEchos"));
        return at >= 0 && at < fields.size() ? fields[at].toLong() : -1;
    }
    return -1;
}

// The echo requests once they stop coming: the stop reaches the agent a while after the dialog
// closes, so the count is read until it holds still for longer than a ping's interval (1 s);
// -1 if it never does.
long steadyEchoRequestsIn(const QString& ns) {
    QElapsedTimer clock;
    clock.start();
    long last = echoRequestsIn(ns);
    while (clock.elapsed() < 30000) {
        QTest::qWait(1500);
        const long now = echoRequestsIn(ns);
        if (now == last && now >= 0) return now;
        last = now;
    }
    return -1;
}

QStringList entriesOf(QMenu* menu, const QString& prefix = QString()) {
    QStringList list;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) continue;
        list << prefix + a->text();
        if (a->menu()) list << entriesOf(a->menu(), prefix + a->text() + ">");
    }
    return list;
}

QProgressDialog* openProgress() {
    return qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
}

} // namespace

class runtimeAgentTest : public QObject {
    Q_OBJECT

    scriptedDialogs dialogs;
    QTemporaryDir folder;
    test::netNamespace space{test::uniqueName("vqrn")};
    test::vethPair pair{test::uniqueName("vqrA"), test::uniqueName("vqrB")};
    const QString& ns = space.name;
    const QString& agentEnd = pair.end;
    const QString& peerEnd = pair.peer;
    QString agentConf;
    bool haveNetwork = false;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<AgentClient> window;
    client* link = nullptr;
    QString choose;       // the entry the user picks in the next menu
    bool picked = false;  // whether the last menu had it
    QStringList shown;    // the entries of the last menu

    // The stack: udp on ip on ethernet on the veth end.
    std::string stackFile() const {
        return "-!-!-!-!-\n3,100,75,0,0,0,udp layer,udp,80,25,2,1,2\nGroup_Name:STACK\nType:udp\nName=u1\nPort=7000\n"
               "-!-!-!-!-\n"
               "-!-!-!-!-\n2,100,100,0,0,0,ip layer,ip,80,25,1,2,1,3\nGroup_Name:STACK\nType:ip\nName=ip1\nDHCP=0\n"
               "Address=192.0.2.10\nMask=255.255.255.0\nAvoid_L3_Overlapping=0\n-!-!-!-!-\n"
               "-!-!-!-!-\n1,100,125,0,0,0,ethernet layer,ethernet,80,25,0,2,0,2\nGroup_Name:STACK\nType:ethernet\n"
               "Name=e1\nAddress=02:00:00:00:00:10\nUse_Physical_L2=0\n-!-!-!-!-\n"
               "-!-!-!-!-\n0,100,150,0,0,0,physical layer,phy,80,25,-1,1,1\nGroup_Name:STACK\nType:phy\nName=" +
               agentEnd.toStdString() + "\nExact_Match=1\n-!-!-!-!-\n";
    }

    std::string ask(const std::string& line) {
        std::string reply;
        link->sendRequest(reply, line, false, nullptr, nullptr);
        while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
        return reply;
    }
    // The value the udp layer lists for the run-time parameter.
    QString listed(const char* name) { return QString::fromStdString(ask(std::string("get \"u1\" \"") + name + "\"")); }

    ShapeItem* boxOf(const std::string& name) {
        for (ShapeItem* b : window->boxes())
            if (b->getElement() && b->getElement()->getRawName() == name) return b;
        return nullptr;
    }
    // A right-click on the box in which the user picks the entry with that text.
    void pick(const std::string& boxName, const QString& entry) {
        ShapeItem* box = boxOf(boxName);
        QVERIFY(box);
        choose = entry;
        picked = false;
        QTest::mouseClick(window->canvas(), Qt::RightButton, Qt::NoModifier, QPoint(box->x + 40, box->y + 12));
        QVERIFY2(picked, qPrintable(entry + " not in: " + shown.join("|")));
    }

private slots:
    void initTestCase() {
        setDialogService(&dialogs);
        setScreenScaleFactor(1);
        AgentClient::setMenuRunner([this](QMenu* menu, QPoint) {
            shown = entriesOf(menu);
            QAction* entry = choose.isEmpty() ? nullptr : entryOf(menu, choose);
            choose.clear();
            picked = entry != nullptr;
            if (entry) entry->trigger();
        });
        haveNetwork = geteuid() == 0 && space.create() && pair.create() && space.take(peerEnd) &&
                      space.exec("ip addr add 192.0.2.1/24 dev " + peerEnd) &&
                      space.exec("ip link set " + peerEnd + " up") &&
                      pair.address(test::slotAddress(65) + "/32") && pair.up();
        if (!haveNetwork) return;

        // The window's own agent (a new instance would run without one), on a free port.
        const int port = test::writeAgentSettings(QDir::homePath());
        QVERIFY(port);
        agentConf = QDir::homePath() + "/.config/Velotra Quillmar/agent.conf";
        main = std::make_unique<MainWindow>(0, false, false, false);
        main->openAgentGate();
        link = main->getMonitor()->getCoordinator()->addClient("127.0.0.1:" + std::to_string(port), "lab");
        // The agent listens once the window has settled.
        QElapsedTimer clock;
        clock.start();
        while (!test::listening(port) && clock.elapsed() < 30000) QTest::qWait(200);
        link->connect();
        while (link->getState() != clientConnected && link->getState() != clientEstablished && clock.elapsed() < 45000)
            QTest::qWait(50);
        QVERIFY2(link->getState() == clientConnected || link->getState() == clientEstablished,
                 "the built-in agent cannot be reached");
        ask("remove");
        link->refreshInterfaces();
        QVERIFY2(link->findElement(agentEnd.toStdString()), "the agent does not list the veth end");

        window = std::make_unique<AgentClient>(link, main.get());
        window->setCurrentFile("lab");
        window->setMonitor(main->getMonitor());
        const QString cfg = folder.path() + "/stack.cfg";
        {
            QFile file(cfg);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray::fromStdString(stackFile()));
        }
        QVERIFY(window->loadCfg(cfg.toStdString()));
        window->apply();
        QCoreApplication::processEvents();
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join("|")));
        QVERIFY(window->isApplied());
        QVERIFY(protocol::findByTag("u1"));
    }
    void cleanupTestCase() {
        if (window && link) {
            window.reset();
            ask("remove");
        }
        main.reset();
        if (!agentConf.isEmpty()) QFile::remove(agentConf);
        pair.remove();
        space.remove();
        AgentClient::setMenuRunner(nullptr);
        setScreenScaleFactor(-1);
        setDialogService(nullptr);
    }
    void init() {
        if (!haveNetwork) QSKIP("needs root and network namespaces for the veth pair");
        dialogs.reset();
        window->setSaved(true);
    }

    // The agent lists the current session and the others; the one picked becomes current.
    void aSessionIsPickedFromTheAgentsList() {
        protocol* udp = protocol::findByTag("u1");
        // What a layer with several peers records as it serves them.
        for (const char* session : {"a", "b", "c"}) udp->addSession(session);
        QCOMPARE(ask("set \"u1\" \"Session\" b"), std::string("ok"));
        dialogs.pick = 2;
        pick("u1", "Session {b}");
        QCOMPARE(dialogs.offered, (QStringList{"a", "b", "c"}));
        QCOMPARE(dialogs.current, 1);
        QCOMPARE(dialogs.labels, QStringList{"Please select the Session:"});
        QCOMPARE(listed("Session"), QString("c:a,b,c"));
    }

    void aBooleanFlipsWithoutADialog() {
        QCOMPARE(listed("Watch"), QString("0"));
        pick("u1", "Watch");
        QCOMPARE(listed("Watch"), QString("1"));
        pick("u1", "Watch");
        QCOMPARE(listed("Watch"), QString("0"));
        QVERIFY(dialogs.labels.isEmpty() && dialogs.messages.isEmpty());
    }

    // The agent lists an event filter in double quotes: shown and copied without them; a value
    // that the layer refuses is reported.
    void aQuotedValueIsShownAndCopiedWithoutQuotes() {
        QCOMPARE(ask("set \"u1\" \"Set_Event_Filter\" \"stop+set 'x1' Blocked 1\""), std::string("ok"));
        QVERIFY(ask("get \"u1\"").find("Set_Event_Filter \"stop+set 'x1' Blocked 1\"") != std::string::npos);
        dialogs.press = "Copy Value";
        pick("u1", "Set Event Filter");
        QCOMPARE(dialogs.messages, QStringList{"Set Event Filter = stop+set 'x1' Blocked 1"});
        QCOMPARE(dialogs.buttonTexts, (QStringList{"Set", "Copy Value", "Cancel"}));
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("stop+set 'x1' Blocked 1"));

        // A filter without its action part: the layer refuses it.
        dialogs.reset();
        dialogs.press = "Set";
        dialogs.answers = {"stop"};
        pick("u1", "Set Event Filter");
        QCOMPARE(dialogs.initialTexts, QStringList{"stop+set 'x1' Blocked 1"});
        QCOMPARE(dialogs.messages.last(), QString("New value cannot be assigned!"));
        QVERIFY(window->isSaved());
    }

    void aReadOnlyValueOffersCopyAndOk() {
        dialogs.press = "Copy Value";
        pick("u1", "OS Transport (read-only)");
        QCOMPARE(dialogs.buttonTexts, (QStringList{"Copy Value", "OK"}));
        QCOMPARE(dialogs.pixmaps, QStringList{":/images/discover.png"});
        QCOMPARE(dialogs.messages, QStringList{"OS Transport (read-only) = 0"});
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("0"));
    }

    void aNewValueIsAssigned() {
        QCOMPARE(listed("Allow_Blocking_Event"), QString("0"));
        dialogs.press = "Set";
        dialogs.answers = {"1"};
        pick("u1", "Allow Blocking Event");
        QCOMPARE(dialogs.labels, QStringList{"Please enter the new value of Allow Blocking Event:"});
        QCOMPARE(dialogs.messages.last(), QString("New value has been assigned."));
        QCOMPARE(listed("Allow_Blocking_Event"), QString("1"));
        QVERIFY(!window->isSaved());
    }

    void aQueryShowsTheAgentsAnswer() {
        window->setContextBox(boxOf("u1"));
        dialogs.answers = {"reset"};
        window->query();
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.messages, QStringList{"Query Response:"}, 10000);
        QCOMPARE(dialogs.informatives, QStringList{"ok"});
        QCOMPARE(dialogs.labels, QStringList{"Please enter the query for interface 'u1'"});
    }

    // Every layer takes the "New_Instances" that each apply sends, also an interface.
    void everyLayerTakesNewInstances() {
        QCOMPARE(ask("query \"" + agentEnd.toStdString() + "\" \"New_Instances\""), std::string("ok"));
        QCOMPARE(ask("query \"e1\" \"New_Instances\""), std::string("ok"));
    }

    // The ip layer pings the namespace's end: the bar runs to 3001 and shows the echo time;
    // closing the dialog stops the pings, and a new ping is not stopped by the old one.
    void pingOverTheVethPair() {
        ShapeItem* ipBox = boxOf("ip1");
        QVERIFY(ipBox);
        auto* ip = dynamic_cast<ipElement*>(ipBox->getElement());
        QVERIFY(ip);
        window->setContextBox(ipBox);
        ip->setLastPingResult(-1);

        QString label;
        int maximum = 0, first = -1, echo = -1, onBar = -1, looks = 0;
        // What the bar is given, in order (a busy machine may hand it both values between two
        // looks at the dialog).
        QList<int> given;
        QObject scope;
        connect(window.get(), &AgentClient::pingingOnResponse, &scope, [&given](int value) { given << value; },
                Qt::QueuedConnection);
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            QProgressDialog* d = openProgress();
            if (!d) return;
            if (label.isEmpty()) {
                label = d->labelText();
                maximum = d->maximum();
            }
            // One emission on the client's thread posts each value to the list and to the bar,
            // one after the other: on a busy machine the watch may look between the two. The bar
            // is read until it holds the last value given, for at most 5 s.
            if (echo < 0 && given.size() >= 2) {
                onBar = d->value();
                if (onBar == given.last() || ++looks > 500) {
                    first = given[0];
                    echo = given.last();
                    d->cancel();
                }
            }
        });
        watch.start(10);
        window->showCommand("Ping 192.0.2.1");
        QTRY_VERIFY_WITH_TIMEOUT(echo >= 0, 20000);
        watch.stop();
        QVERIFY(dialogs.labels.isEmpty());
        QCOMPARE(label, QString("Pinging 192.0.2.1..."));
        QCOMPARE(maximum, 3001);
        QCOMPARE(first, 3000);
        QCOMPARE(onBar, echo);
        QCOMPARE(echo, std::min(3000, int(ip->lastPingResult())));
        QVERIFY(ip->lastPingResult() >= 0);

        // A ping each second (interval 0), closed after a few; a second one goes on after it.
        QTest::qWait(300);
        const long before = echoRequestsIn(ns);
        QVERIFY(before >= 0);
        int phase = 0;
        QElapsedTimer clock;
        QTimer steps;
        connect(&steps, &QTimer::timeout, this, [&] {
            QProgressDialog* d = openProgress();
            if (!d) return;
            if (phase == 0 || phase == 3) {
                clock.start();
                ++phase;
            } else if ((phase == 1 || phase == 4) && clock.elapsed() > 3500) {
                d->cancel();
                ++phase;
            }
        });
        steps.start(10);
        dialogs.answers = {"192.0.2.1,0"};
        window->showCommand("Ping");
        QTRY_COMPARE_WITH_TIMEOUT(phase, 2, 20000);
        QCOMPARE(dialogs.labels.last(), QString("Enter the remote L3 address ([,interval secs]):"));
        const long stopped = steadyEchoRequestsIn(ns);
        QVERIFY2(stopped >= before + 2, qPrintable(QString("%1 -> %2").arg(before).arg(stopped)));

        phase = 3;
        dialogs.answers = {"192.0.2.1,0"};
        window->showCommand("Ping");
        QTRY_COMPARE_WITH_TIMEOUT(phase, 5, 20000);
        steps.stop();
        const long again = steadyEchoRequestsIn(ns);
        QVERIFY2(again >= stopped + 2, qPrintable(QString("%1 -> %2").arg(stopped).arg(again)));
    }
};

#include "runtimeAgent_test.moc"

std::vector<std::function<int(int, char**)>>& uilayersTests();
static const bool runtimeAgentRegistered = [] {
    uilayersTests().push_back([](int argc, char** argv) {
        runtimeAgentTest test;
        return QTest::qExec(&test, argc, argv);
    });
    return true;
}();
