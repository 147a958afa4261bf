// Apply, stop and deploy of the configuration window against real quillmar agents: a stack on
// one end of a veth pair answers the kernel's pings from the other end (in a network namespace
// of the test's own), a stop removes it again, a cancelled apply creates nothing further, a
// failing layer is reported, a project is deployed to a second agent, and an agent killed under an
// applied configuration shows in its window. Needs root for the
// veth pair and the namespace; skips otherwise.
#include "uicfgTestUtil.h"
#include "common/vethAgent.h"

#include "controller/client.h"
#include "controller/coordinator.h"
#include "controller/vyxProject.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/localMonitor.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTreeWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <unistd.h>

#include <memory>

using namespace vq;
using namespace vq::test;

// Runs the configuration window's whole path from a file to an agent process: a test writes a
// ".cfg", loads it into an AgentClient on a connected link, applies it, and asks both the window
// and the agent what exists. The network, the folder and one agent are set up in initTestCase and
// shared, so connectedLink clears the agent before a test uses it. Tests that kill an agent or
// deploy to one start their own. Without root, ping or the veth pair, the tests that apply a stack
// skip, while the deploy test still runs.
class applyTest : public QObject {
    Q_OBJECT

    scriptedDialogs dialogs;
    // Shared by the tests and never emptied between them, so a test must write the files it loads
    // itself and not count on a name being unused.
    QTemporaryDir folder;
    netNamespace peerSide{uniqueName("vqcfg")};
    vethPair veth{uniqueName("vqfA"), uniqueName("vqfB")};
    // Copied from veth by member initialisers, which run in declaration order, so both lines have
    // to stay below veth.
    const QString agentEnd = veth.end;
    const QString peerEnd = veth.peer;
    // Turns true only when the entire chain in initTestCase succeeds. A half-made network counts
    // as none, and the tests that need it skip rather than fail.
    bool haveNetwork = false;
    std::unique_ptr<agentProcess> agent;

    QString path(const char* name) const { return folder.path() + "/" + name; }

    // Three blocks, top layer first: ip1 (id 2) on e1 (id 1) on the interface (id 0). A record
    // ends in the base's id, the number of neighbours and their ids, so "0,2,0,2" on e1 means base
    // 0 and two neighbours, 0 and 2; base -1 is the bottom. ipExtra goes in as the last lines of
    // the ip block, so whatever is passed must end in a newline. The ip address has to stay the
    // one peerPings asks for.
    std::string stackFile(const std::string& ipExtra = std::string()) const {
        const std::string phy = agentEnd.toStdString();
        return "-!-!-!-!-\n2,100,100,0,0,0,ip layer,ip,80,25,1,1,1\nGroup_Name:STACK\nType:ip\nName=ip1\nDHCP=0\n"
               "Address=192.0.2.10\nMask=255.255.255.0\nAvoid_L3_Overlapping=0\n" + ipExtra + "-!-!-!-!-\n"
               "-!-!-!-!-\n1,100,125,0,0,0,ethernet layer,ethernet,80,25,0,2,0,2\nGroup_Name:STACK\nType:ethernet\n"
               "Name=e1\nAddress=02:00:00:00:00:10\nUse_Physical_L2=0\n-!-!-!-!-\n"
               "-!-!-!-!-\n0,100,150,0,0,0,physical layer,phy,80,25,-1,1,1\nGroup_Name:STACK\nType:phy\nName=" + phy +
               "\nExact_Match=1\n-!-!-!-!-\n";
    }

    // A link of the main window to the agent, connected, with the agent's interfaces.
    client* connectedLink(MainWindow& w, int port, const std::string& alias) {
        // Without an agent process behind the port, the link is still created; only the state
        // reached below tells whether somebody answered.
        client* link = w.getMonitor()->getCoordinator()->addClient("127.0.0.1:" + std::to_string(port), alias);
        link->connect();
        QElapsedTimer t;
        t.start();
        // Waits up to 15 seconds for either of the two connected states. qWait keeps the event
        // loop turning, which a plain sleep would not.
        while (link->getState() != clientConnected && link->getState() != clientEstablished && t.elapsed() < 15000)
            QTest::qWait(50);
        // The loop also ends on its time limit, so the state is looked at once more. The nullptr
        // makes the caller's QVERIFY(link) fail in the test that asked.
        if (link->getState() != clientConnected && link->getState() != clientEstablished) return nullptr;
        // Whatever an earlier test left on the agent goes.
        ask(link, "remove");
        // A load looks for the physical interface by its name on the link, so the agent's
        // interface list has to be there before a configuration is read.
        link->refreshInterfaces();
        return link;
    }

    // Sends one command line and returns what sendRequest put into the reply by the time it
    // returned. A reply that stays empty comes back as an empty string, so a check that a name is
    // absent from the answer also passes when nothing was answered.
    std::string ask(client* link, const std::string& line) {
        std::string reply;
        link->sendRequest(reply, line, false, nullptr, nullptr);
        return reply;
    }

    // One echo request with a wait of one second, sent from inside the namespace so that it has to
    // cross the veth pair. ping exits with an error when no answer comes, which makes the result
    // false.
    bool peerPings() { return peerSide.exec("ping -c 1 -W 1 192.0.2.10"); }

private slots:
    // Qt Test runs this once before the first test, and a failed QVERIFY in it keeps the tests
    // from running. Missing network rights are no failure here, but an agent that does not start
    // is.
    void initTestCase() {
        setDialogService(&dialogs);
        setScreenScaleFactor(1);
        haveNetwork = geteuid() == 0 && run("command -v ping") && peerSide.create() && veth.create() &&
                      peerSide.take(peerEnd) && peerSide.exec("ip addr add 192.0.2.1/24 dev " + peerEnd) &&
                      peerSide.exec("ip link set " + peerEnd + " up") &&
                      veth.address(slotAddress(1) + "/24") && veth.up();
        agent = std::make_unique<agentProcess>();
        QVERIFY(agent->start());
    }
    void cleanupTestCase() {
        // The agent goes first, so that no process is still using the interface when the pair is
        // removed.
        agent.reset();
        veth.remove();
        peerSide.remove();
        // The service points at a member of this object, so it is taken back before the object is
        // destroyed.
        setDialogService(nullptr);
        setScreenScaleFactor(-1);
    }
    // Runs before each test function, so a comparison with the full list of messages sees the
    // boxes of that test alone.
    void init() { dialogs.reset(); }

    // An agent killed while its configuration is applied: the window says at once that the
    // connection is lost (its title, the status line and an Events row), and Stop, with nothing
    // left to remove, says the layers went with the agent and makes the configuration editable.
    void aKilledAgentShowsTheLostConnectionAndStopSaysTheLayersAreGone() {
        if (!haveNetwork) QSKIP("needs root, iputils-ping and network namespaces for the veth pair");
        // An agent of this test's own: killing the shared one would take it from the tests that
        // follow.
        agentProcess doomed;
        QVERIFY(doomed.start());
        QVERIFY(writeBytes(path("doomed.cfg"), stackFile()));
        auto w = std::make_unique<MainWindow>(0, false, true, false);
        client* link = connectedLink(*w, doomed.port, "doomed");
        QVERIFY(link);
        // Declared after w, and so destroyed before the main window it was built with. The other
        // tests keep the same order.
        AgentClient window(link, w.get());
        window.setMonitor(w->getMonitor());
        window.setCurrentFile("doomed");
        QVERIFY(window.loadCfg(path("doomed.cfg").toStdString()));
        window.apply();
        QVERIFY(window.isApplied());
        QVERIFY(!window.isAgentLost());
        // Connecting and applying may have added rows already, so the loss is counted from here.
        const int rowsBefore = w->eventsTree->topLevelItemCount();

        // The process is killed outright and cannot announce its end. The window has to learn of
        // it from the broken connection, which arrives through the event loop that QTRY keeps
        // running.
        doomed.process.kill();
        QTRY_VERIFY_WITH_TIMEOUT(window.isAgentLost(), 2000);
        QVERIFY(!window.isApplied());
        QCOMPARE(window.windowTitle(), QString("doomed (connection lost)"));
        // One text is used twice: bare in the status line, and with the window's name and a colon
        // before it in the Events row.
        const QString lost = "Connection to the agent 127.0.0.1:" + QString::number(doomed.port) +
                             " lost: the applied layers are gone with it";
        QCOMPARE(w->statusBar()->currentMessage(), lost);
        QTRY_COMPARE(w->eventsTree->topLevelItemCount(), rowsBefore + 1);
        // The new row is expected at the end. Its columns are gathered first, so the check does
        // not depend on which of them holds the text.
        QTreeWidgetItem* row = w->eventsTree->topLevelItem(w->eventsTree->topLevelItemCount() - 1);
        QStringList texts;
        for (int c = 0; c < row->columnCount(); ++c) texts << row->text(c);
        QVERIFY2(texts.contains("doomed: " + lost), qPrintable(texts.join("|")));
        // Apply stays off until Stop has been pressed, which is how the user acknowledges that the
        // layers are gone.
        QVERIFY(window.stopAction()->isEnabled());
        QVERIFY(!window.applyAction()->isEnabled());

        window.stop();
        // The whole list is compared, so this also proves that the loss itself opened no message
        // box.
        QCOMPARE(dialogs.messages, QStringList{"The layers are gone with the agent: there was nothing left to stop."});
        QVERIFY(!window.isRunning());
        QVERIFY(!window.isAgentLost());
        QCOMPARE(window.windowTitle(), QString("doomed"));
        QVERIFY(window.applyAction()->isEnabled());
        // The "udp" button stands for the palette of layers: enabled means that the canvas can be
        // edited again.
        QVERIFY(window.canvas()->findChild<QToolButton*>("udp")->isEnabled());
    }

    // Follows one stack through load, apply, ping, stop and save. The window's state, the agent's
    // own listing and the peer's pings are checked separately, because a window that believes it
    // is applied proves nothing about traffic.
    void applyPingsAndStopRemoves() {
        if (!haveNetwork) QSKIP("needs root, iputils-ping and network namespaces for the veth pair");
        QVERIFY(writeBytes(path("stack.cfg"), stackFile()));
        auto w = std::make_unique<MainWindow>(0, false, true, false);
        client* link = connectedLink(*w, agent->port, "lab");
        QVERIFY(link);
        AgentClient window(link, w.get());
        window.setCurrentFile("lab");
        QVERIFY(window.loadCfg(path("stack.cfg").toStdString()));
        QVERIFY(window.applyAction()->isEnabled());

        QStringList labels;
        QList<int> values;
        // Reads the label from the dialog itself rather than from the signal, so what is recorded
        // is what a user would see. The dialog can be gone when a late signal is handled, hence
        // the test for null.
        connect(&window, &AgentClient::setDialogText, this, [&] {
            if (window.currentProgressDialog()) labels << window.currentProgressDialog()->labelText();
        });
        connect(&window, &AgentClient::progressOnResponse, this, [&](int v) { values << v; });
        QString firstLabel;
        // Has to be set up before apply(), which does not return until the work is over. The timer
        // fires in the first pass of the dialog's event loop, while the label is still the opening
        // one.
        QTimer::singleShot(0, this, [&] {
            if (window.currentProgressDialog()) firstLabel = window.currentProgressDialog()->labelText();
        });
        window.apply();
        // Delivers signals that are still queued when apply() returns; without it the last
        // progress value could be missing from the list.
        QCoreApplication::processEvents();
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join("|")));
        QCOMPARE(firstLabel, QString("Applying..."));
        for (const QString& name : {agentEnd, QString("e1"), QString("ip1")})
            QVERIFY2(labels.contains("Initializing " + name + "..."), qPrintable(labels.join("|")));
        QCOMPARE(values.first(), 0);
        QCOMPARE(values.last(), 100);
        QVERIFY(window.isApplied());
        // The script editor's word list gets the new layer names; the check polls because they
        // need not be there as soon as apply() returns.
        QTRY_VERIFY(w->getScriptWords().contains("ip1") && w->getScriptWords().contains("e1"));
        QVERIFY(!window.canvas()->findChild<QToolButton*>("udp")->isEnabled());
        QVERIFY(window.stopAction()->isEnabled());
        QVERIFY(ask(link, "get prot").find("ip1") != std::string::npos);

        bool answered = false;
        // Up to 15 tries of about a second each, since the first requests may be lost while the
        // stack comes up. The loop ends at the first answer.
        for (int i = 0; i < 15 && !answered; ++i) answered = peerPings();
        QVERIFY2(answered, "the stack does not answer the peer's pings");

        values.clear();
        QString stopLabel;
        // The stop's dialog is looked up as the active modal widget. As with the apply, the timer
        // must be waiting before stop() starts the loop in which it fires.
        QTimer::singleShot(0, this, [&] {
            if (auto* dialog = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget()))
                stopLabel = dialog->labelText();
        });
        window.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!window.isApplied(), 10000);
        // A stop goes through four fixed steps whatever the stack. The apply was checked by its
        // first and last value only.
        QCOMPARE(values, (QList<int>{0, 25, 75, 100}));
        QCOMPARE(stopLabel, QString("Stopping..."));
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join("|")));
        QVERIFY(window.canvas()->findChild<QToolButton*>("udp")->isEnabled());
        QVERIFY(window.applyAction()->isEnabled());
        QVERIFY(ask(link, "get prot").find("ip1") == std::string::npos);
        QVERIFY(!peerPings());

        window.setConfigFileName(path("after.cfg"));
        window.saveCfg();
        auto loaded = blocksOf(stackFile());
        const auto saved = blocksOf(readBytes(path("after.cfg")));
        QCOMPARE(saved.size(), loaded.size());
        // Saving writes the boxes in reverse, so with three blocks saved[0] is held against
        // loaded[2]. Index 3 is the "Name=" line, after the record, the group and the type.
        for (size_t i = 0; i < saved.size(); ++i)
            QCOMPARE(QString::fromStdString(saved[i][3]), QString::fromStdString(loaded[loaded.size() - 1 - i][3]));
    }

    // Cancels from within the first progress report and then expects nothing of the stack on the
    // agent, the run state left at 2 and a window that can apply again after a stop.
    void aCancelledApplyCreatesNoFurtherLayer() {
        if (!haveNetwork) QSKIP("needs root and network namespaces for the veth pair");
        QVERIFY(writeBytes(path("stack.cfg"), stackFile()));
        auto w = std::make_unique<MainWindow>(0, false, true, false);
        client* link = connectedLink(*w, agent->port, "lab");
        QVERIFY(link);
        AgentClient window(link, w.get());
        window.setCurrentFile("lab");
        QVERIFY(window.loadCfg(path("stack.cfg").toStdString()));
        // Cancel is pressed while the first element is being made: the worker waits until the
        // window has handled it.
        std::atomic<bool> cancelled{false};
        // The direct connection runs the lambda in the worker's thread, and the blocking call
        // holds that thread until the window's thread has handled the abort. This works only while
        // the two threads differ and the window's event loop is running; otherwise the call would
        // wait for itself.
        connect(
            &window, &AgentClient::setDialogText, this,
            [&] {
                // exchange returns the old value, so the first report cancels and later ones pass
                // straight through.
                if (cancelled.exchange(true)) return;
                QMetaObject::invokeMethod(&window, &AgentClient::onAbortApplying, Qt::BlockingQueuedConnection);
            },
            Qt::DirectConnection);
        window.apply();
        QCoreApplication::processEvents();
        QVERIFY(cancelled);
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join("|")));
        QVERIFY(!window.isApplied());
        QCOMPARE(link->getCoordinator()->getRunState(), 2);
        const std::string layers = ask(link, "get prot");
        QVERIFY2(layers.find("e1") == std::string::npos && layers.find("ip1") == std::string::npos, layers.c_str());
        // The cancelled apply left the state at 2. It is put back to 0 before the stop that brings
        // the window to rest.
        link->getCoordinator()->setRunState(0);
        window.stop();
        QTRY_VERIFY_WITH_TIMEOUT(window.applyAction()->isEnabled(), 10000);
    }

    // A stopped script leaves the run state at its break: an apply afterwards still sends the
    // files its layers need (the transfer gives up only at a break of its own apply).
    void anApplyAfterAStoppedScriptSendsItsFiles() {
        if (!haveNetwork) QSKIP("needs root and network namespaces for the veth pair");
        QVERIFY(writeBytes(path("present.bin"), "payload"));
        // The extra line makes ip1 depend on a file, which has to reach the agent before the layer
        // can be made.
        QVERIFY(writeBytes(path("sending.cfg"), stackFile("Dependencies=present.bin\n")));
        auto w = std::make_unique<MainWindow>(0, false, true, true);
        client* link = connectedLink(*w, agent->port, "lab");
        QVERIFY(link);
        // The dependency is given as a bare name; this is the folder in which it is found.
        link->setProjectFolder(folder.path().toStdString());
        AgentClient window(link, w.get());
        window.setCurrentFile("lab");
        QVERIFY(window.loadCfg(path("sending.cfg").toStdString()));
        // Plays the part of the stopped script: 2 is the same state that a cancelled apply leaves
        // behind.
        link->getCoordinator()->setRunState(2);
        window.apply();
        QTRY_VERIFY2_WITH_TIMEOUT(window.isApplied(), window.getFailureText().c_str(), 10000);
        window.stop();
        QTRY_VERIFY_WITH_TIMEOUT(window.applyAction()->isEnabled(), 10000);
    }

    // The capture replay applied from the window: a sipp call that tshark captured (as classic
    // pcap, which the player reads) goes to the agent with the configuration, and once playing
    // its SIP frames leave the agent's end for the peer, whose tcpdump sees every one of them.
    void aPcapPlayerAppliedFromTheWindowReplaysASippCallToThePeer() {
        if (!haveNetwork) QSKIP("needs root and network namespaces for the veth pair");
        for (const char* tool : {"sipp", "tshark", "tcpdump", "capinfos"})
            if (!run(QString("command -v ") + tool)) QSKIP("needs sipp, tshark, tcpdump and capinfos");
        // The call on the peer namespace's own loopback, captured until its six messages are in.
        const QString call = path("call.pcap"), log = path("tshark.log");
        // The script starts tshark in the background and holds the call back until the log says
        // "Capturing", for at most 300 tries of 0.1 seconds, or 30 seconds. Started sooner, the
        // call could lose its first message. The loopback of a new namespace is down and is
        // brought up first. Six packets end the capture, and "wait $t" lets tshark finish its
        // file.
        QVERIFY(writeBytes(path("call.sh"),
                           "exec >'" + path("call.log").toStdString() + "' 2>&1\n"
                           "ip link set lo up\n"
                           "tshark -F pcap -i lo -f 'udp port 5070' -c 6 -a duration:30 -w '" + call.toStdString() +
                               "' 2>'" + log.toStdString() + "' &\n"
                           "t=$!; i=0\n"
                           "until grep -q Capturing '" + log.toStdString() + "' || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                           "sipp -sn uas -i 127.0.0.1 -p 5070 -m 1 -bg\n"
                           "sipp -sn uac 127.0.0.1:5070 -i 127.0.0.1 -p 5061 -m 1 -timeout 20s -nostdin\n"
                           "wait $t\n"));
        // The result of the script is not looked at: the packet count below decides, and both logs
        // are printed when it is not 6.
        peerSide.exec("sh '" + path("call.sh") + "'");
        QVERIFY2(QProcess::execute("sh", {"-c", "capinfos -c '" + call + "' | grep -q 'Number of packets: *6'"}) == 0,
                 (readBytes(path("call.log")) + readBytes(log)).c_str());

        const std::string phy = agentEnd.toStdString();
        QVERIFY(writeBytes(path("replay.cfg"),
                           "-!-!-!-!-\n1,100,125,0,0,0,pcap layer,pcap,80,25,0,1,1\nGroup_Name:STACK\nType:pcap\nName=p1\n"
                           "Filename=call.pcap\n-!-!-!-!-\n"
                           "-!-!-!-!-\n0,100,150,0,0,0,physical layer,phy,80,25,-1,1,1\nGroup_Name:STACK\nType:phy\nName=" +
                               phy + "\nExact_Match=1\n-!-!-!-!-\n"));
        auto w = std::make_unique<MainWindow>(0, false, true, true);
        client* link = connectedLink(*w, agent->port, "replay");
        QVERIFY(link);
        link->setProjectFolder(folder.path().toStdString());
        AgentClient window(link, w.get());
        window.setCurrentFile("replay");
        QVERIFY(window.loadCfg(path("replay.cfg").toStdString()));
        window.apply();
        QTRY_VERIFY2_WITH_TIMEOUT(window.isApplied(), window.getFailureText().c_str(), 10000);

        const QString seen = path("peer.pcap"), seenLog = path("tcpdump.log");
        QProcess tcpdump;
        tcpdump.setStandardErrorFile(seenLog);
        // Recording starts before the player does, and "listening on" in the error output shows
        // that it is ready. -U writes each packet out at once, so the file can be read while
        // tcpdump still runs.
        tcpdump.start("ip", {"netns", "exec", peerSide.name, "tcpdump", "-n", "-U", "-i", peerEnd, "-w", seen, "udp port 5070"});
        QTRY_VERIFY_WITH_TIMEOUT(readBytes(seenLog).find("listening on") != std::string::npos, 10000);
        networkElement* player = link->findElement("p1");
        QVERIFY(player);
        QVERIFY(player->runAction("Start_Playing"));
        // Reads the growing capture afresh at each call and returns one entry per SIP message,
        // "method, tab, status". A request has no status and a response no method: "INVITE\t" and
        // "\t180". The port is named as SIP because 5070 is not its usual one.
        const auto methods = [&] {
            QProcess tshark;
            tshark.start("tshark", {"-r", seen, "-d", "udp.port==5070,sip", "-T", "fields", "-e", "sip.Method", "-e",
                                    "sip.Status-Code"});
            tshark.waitForFinished(20000);
            return QString::fromUtf8(tshark.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        };
        // One pass of the call, in its order: INVITE, 180, 200, ACK, BYE, 200.
        QTRY_VERIFY_WITH_TIMEOUT(methods().size() >= 6, 20000);
        // More frames may have arrived by the time of this second reading, so only the first six
        // entries are compared.
        QCOMPARE(methods().mid(0, 6), (QStringList{"INVITE\t", "\t180", "\t200", "ACK\t", "BYE\t", "\t200"}));
        QVERIFY(player->runAction("Stop_Playing"));
        tcpdump.terminate();
        tcpdump.waitForFinished(5000);
        window.stop();
        QTRY_VERIFY_WITH_TIMEOUT(window.applyAction()->isEnabled(), 10000);
    }

    // Silent: no dialog, the apply waits for its worker and returns; the failure is reported.
    void aFailingLayerIsReportedAndASilentApplyReturns() {
        if (!haveNetwork) QSKIP("needs root and network namespaces for the veth pair");
        // missing.bin is never written, so the transfer that ip1 needs cannot succeed.
        QVERIFY(writeBytes(path("failing.cfg"), stackFile("Dependencies=missing.bin\n")));
        auto w = std::make_unique<MainWindow>(0, false, true, true);
        client* link = connectedLink(*w, agent->port, "lab");
        QVERIFY(link);
        AgentClient window(link, w.get());
        window.setCurrentFile("lab");
        QVERIFY(window.loadCfg(path("failing.cfg").toStdString()));
        window.apply();
        QVERIFY(!window.currentProgressDialog());
        // The text is complete as soon as apply() returns, because the silent apply waits for its
        // worker. It names the interface at the bottom of the stack and then, as the reason, the
        // layer that failed.
        QCOMPARE(QString::fromStdString(window.getFailureText()),
                 QString("Interface '%1' failed to start.\n\nReason [failed to pre-make ip1: the file transfer of "
                         "missing.bin to the agent failed].")
                     .arg(agentEnd));
        // The box itself is shown later, from the event loop, so it is waited for.
        QTRY_VERIFY_WITH_TIMEOUT(dialogs.messages.contains(QString::fromStdString(window.getFailureText())), 10000);
        // The failure stops what was made.
        QTRY_VERIFY_WITH_TIMEOUT(ask(link, "get prot").find("e1") == std::string::npos, 10000);
        // One box tells the failure: the transfer it names has none of its own.
        QCOMPARE(dialogs.messages, QStringList{QString::fromStdString(window.getFailureText())});
        QVERIFY(!window.isApplied());
    }

    // Needs no veth pair, since the stack is only packed and sent, never applied. The project is
    // saved and read back first, so the deploy works on one loaded from disk.
    void aProjectIsDeployedToASecondAgent() {
        agentProcess second;
        QVERIFY(second.start());
        QDir().mkpath(path("project"));
        QVERIFY(writeBytes(path("project/lab2.cfg"), stackFile()));
        QVERIFY(writeBytes(path("project/main.lua"), "function main() end\n"));
        vyxProject project;
        project.newConfiguration("lab2", "lab2.cfg", "127.0.0.1:" + std::to_string(second.port), 1);
        project.newScript("main.lua", "main", "", 1, 1, 0);
        QVERIFY(project.save(path("project/p.prj").toStdString()));
        QVERIFY(project.load(path("project/p.prj").toStdString()));

        auto w = std::make_unique<MainWindow>(0, false, true, false);
        client* link = connectedLink(*w, second.port, "lab2");
        QVERIFY(link);
        {
            AgentClient window(link, w.get());
            window.setCurrentFile("lab2");
            QVERIFY(window.deploy(&project));
            QCOMPARE(dialogs.messages, QStringList{"Project has been deployed!"});
        }
        // The agent's auto file names the bundle that arrived in its projects folder.
        const QString projects = second.home.path() + "/Velotra Quillmar/projects/";
        // The auto file carries the agent's port in its name, and its content is the name of the
        // bundle. Both steps are checked, since an auto file without its bundle would be of no
        // use.
        const std::string bundle = readBytes(projects + QString("auto%1.prj").arg(second.port));
        QVERIFY2(!bundle.empty(), qPrintable(QDir(projects).entryList().join("|")));
        QVERIFY(QFileInfo(projects + QString::fromStdString(bundle)).size() > 0);

        // No agent behind the link: the transfer is refused and the deploy says so.
        dialogs.reset();
        // This link is never connected, so the deploy has to fail at its transfer. The message is
        // searched for rather than compared with the whole list, as the transfer may add one of
        // its own.
        client* dead = w->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "nobody");
        AgentClient window(dead, w.get());
        QVERIFY(!window.deploy(&project));
        QVERIFY2(dialogs.messages.contains("The deployment did not complete: the project was not deployed."),
                 qPrintable(dialogs.messages.join("|")));
        QVERIFY(!dialogs.messages.contains("Project has been deployed!"));
    }
};

// Building the object already makes the temporary folder and picks the interface names; the agent
// and the network wait for initTestCase.
int vq::test::runApplyTest(int argc, char** argv) {
    applyTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "applyVeth_test.moc"
