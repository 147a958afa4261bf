// A command-line suite run of the main window against a real quillmar: the project's one
// configuration is a phy box on one end of a veth pair made here, its one script prints a line,
// sleeps and prints another. The suite applies the configuration, starts the script, the output
// holds both lines in order, and the run asks to quit once the script has ended. Needs root for
// the veth pair; skips otherwise.
#include "controller/client.h"
#include "controller/coordinator.h"
#include "controller/vyxProject.h"
#include "elements/networkElement.h"
#include "scripting/luascript.h"
#include "ui/AgentClient.h"
#include "ui/CodeClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/fileDialogs.h"
#include "ui/localMonitor.h"
#include "ui/localProject.h"
#include "uiviews/viewsFixture.h"

#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>

using namespace vq;
using namespace vq::viewstest;

// Drives a real agent process and a MainWindow through whole suite runs, over a veth pair that
// each test makes for itself. Both tests go the same way: make the pair, start the agent, create a
// project with one script, connect a client, save a one-box configuration and add it to the
// project, then start the suite and poll its effects through the event loop. The interface names
// and the scripted dialogs are shared by the tests, so each test first deletes any pair left by an
// earlier one. The agent and the script engine are set up before the window and outlast it.
class suiteVethTest : public QObject {
    Q_OBJECT

    answeringDialogs dialogs;
    // Set once per test object, so both tests and the final cleanup name the same pair.
    const QString agentEnd = uniqueName("vqsA");
    const QString peerEnd = uniqueName("vqsB");

private slots:
    void initTestCase() {
        setDialogService(&dialogs);
        // An empty path is what a cancelled file dialog gives, so nothing here waits for a user to
        // pick a file.
        setFileDialogHook([](const QString&, const QString&, const QString&, bool) { return QString(); });
    }
    void cleanupTestCase() {
        setFileDialogHook(nullptr);
        // Deleting one end of a veth pair removes the other too, so peerEnd needs no command of
        // its own.
        run("ip link del " + agentEnd);
        setDialogService(nullptr);
    }

    void commandLineSuiteAppliesRunsAndQuits() {
        // The result is ignored because normally there is nothing to delete; a leftover pair would
        // make the add below fail and the test skip.
        run("ip link del " + agentEnd);
        // The steps run left to right and stop at the first failure: the pair must exist before it
        // gets an address, and both ends must be up for the link to have carrier. A program slot
        // that is not held skips the test as well.
        if (geteuid() != 0 || !programSlot().held() ||
            !run("ip link add " + agentEnd + " type veth peer name " + peerEnd) ||
            !run("ip addr add " + slotAddress(1) + "/24 dev " + agentEnd) ||
            !run("ip link set " + agentEnd + " up") || !run("ip link set " + peerEnd + " up"))
            QSKIP("needs root to make a veth pair");
        agentProcess agent;
        QVERIFY(agent.start());
        installScriptEngine();
        const QString startFolder = QDir::currentPath();
        {
            auto w = std::make_unique<MainWindow>(0, false, true, false);
            // The quit request is only counted by the spy. Left connected, it would also reach
            // goQuit while the test still has checks to make on the window.
            disconnect(w.get(), &MainWindow::forceQuit, w.get(), &MainWindow::goQuit);
            QSignalSpy quit(w.get(), &MainWindow::forceQuit);
            dialogs.answers = {"vethsuite"};
            w->newProject();
            QVERIFY(!w->getProjectPath().isEmpty());
            // Leaves lines.lua as the only script, which the run list size of 1 checked below
            // depends on.
            w->getProject()->removeScript("script.lua");
            QFile script("lines.lua");
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("function main()\n  print(\"first line\")\n  sleep(300)\n  print(\"second line\")\nend\n");
            // Closing flushes the text to disk before the project is told of the script.
            script.close();
            QVERIFY(w->getProject()->newScript("lines.lua", "main", "", 1, 1, 0));

            // The agent's link and its configuration window with one phy box on the veth end.
            const std::string address = "127.0.0.1:" + std::to_string(agent.port);
            client* link = w->getMonitor()->getCoordinator()->addClient(address, "lab");
            link->connect();
            // Connecting finishes in the event loop, so the state is polled; either of the two
            // states will do to go on.
            QTRY_VERIFY_WITH_TIMEOUT(link->getState() == clientConnected || link->getState() == clientEstablished,
                                     15000);
            std::string reply;
            link->sendRequest(reply, "remove", false, nullptr, nullptr);
            link->refreshInterfaces();
            networkElement* phy = link->findElement(agentEnd.toStdString());
            QVERIFY2(phy, "the agent does not list the veth end");
            // Not deleted here: the MDI area takes the window over in addSubWindow.
            auto* window = new AgentClient(link, w.get());
            window->setCurrentFile("lab");
            w->getMdiArea()->addSubWindow(window)->showMaximized();
            window->addBox(80, 25, "phy", QPoint(100, 150), QColor("lime"), phy);
            // The file is written before the project gets its entry, which names it relative to
            // the current folder and carries the address of the connected client.
            QVERIFY(window->writeCfg(QDir::current().absoluteFilePath("lab.cfg").toStdString()));
            QVERIFY(w->getProject()->newConfiguration("lab", "lab.cfg", address, 0));
            // Not running yet, so the later wait for isRunning shows that the suite itself applied
            // the configuration.
            QVERIFY(!window->isRunning());

            w->startCommandLineSuite(false);
            QVERIFY(w->isCommandLineRun());
            QTRY_VERIFY_WITH_TIMEOUT(window->isRunning(), 20000);
            QTRY_COMPARE_WITH_TIMEOUT(w->getSuiteRunList().size(), 1, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(quit.count() == 1, 20000);
            const QString out = QString::fromStdString(w->getOutputText());
            QVERIFY2(out.contains("first line") && out.contains("second line"), qPrintable(out));
            QVERIFY(out.indexOf("first line") < out.indexOf("second line"));
            QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join("|")));
            QCOMPARE(w->getSuiteConfigWindows().size(), 1);
            // The suite's end leaves the configuration running, so it is stopped while the window
            // and the agent both still exist.
            window->stop();
            QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 10000);
        }
        coordinator::setScriptEngineMaker(nullptr);
        QDir::setCurrent(startFolder);
    }

    // A suite run by hand says at its end, in the output, how many events each element of its
    // configurations let go unread because its queue was full while the suite ran: not those
    // dropped before it, and nothing in a suite that dropped none.
    void anInteractiveSuiteSaysTheEventsItsElementsDropped() {
        run("ip link del " + agentEnd);
        if (geteuid() != 0 || !programSlot().held() ||
            !run("ip link add " + agentEnd + " type veth peer name " + peerEnd) ||
            !run("ip addr add " + slotAddress(1) + "/24 dev " + agentEnd) ||
            !run("ip link set " + agentEnd + " up") || !run("ip link set " + peerEnd + " up"))
            QSKIP("needs root to make a veth pair");
        agentProcess agent;
        QVERIFY(agent.start());
        installScriptEngine();
        const QString startFolder = QDir::currentPath();
        {
            auto w = std::make_unique<MainWindow>(0, false, true, false);
            dialogs.answers = {"dropsuite"};
            w->newProject();
            QVERIFY(!w->getProjectPath().isEmpty());
            w->getProject()->removeScript("script.lua");
            QFile script("wait.lua");
            QVERIFY(script.open(QIODevice::WriteOnly));
            // The 1500 ms sleep keeps the suite running while the test sends its events after the
            // first line.
            script.write("function main()\n  print(\"first line\")\n  sleep(1500)\n  print(\"second line\")\nend\n");
            script.close();
            QVERIFY(w->getProject()->newScript("wait.lua", "main", "", 1, 1, 0));
            const std::string address = "127.0.0.1:" + std::to_string(agent.port);
            client* link = w->getMonitor()->getCoordinator()->addClient(address, "lab");
            link->connect();
            QTRY_VERIFY_WITH_TIMEOUT(link->getState() == clientConnected || link->getState() == clientEstablished,
                                     15000);
            std::string reply;
            link->sendRequest(reply, "remove", false, nullptr, nullptr);
            link->refreshInterfaces();
            networkElement* phy = link->findElement(agentEnd.toStdString());
            QVERIFY2(phy, "the agent does not list the veth end");
            // With a limit of 10 the drop counts below can be worked out exactly; the same number
            // appears in the expected message.
            QVERIFY(phy->setParameter("Max_Event_Queue_Size", "10"));
            auto* window = new AgentClient(link, w.get());
            window->setCurrentFile("lab");
            w->getMdiArea()->addSubWindow(window)->showMaximized();
            window->addBox(80, 25, "phy", QPoint(100, 150), QColor("lime"), phy);
            QVERIFY(window->writeCfg(QDir::current().absoluteFilePath("lab.cfg").toStdString()));
            QVERIFY(w->getProject()->newConfiguration("lab", "lab.cfg", address, 0));
            // Dropped before the suite: not the suite's own.
            for (int i = 0; i < 15; ++i) phy->event("none/early " + std::to_string(i));
            // Nothing reads the queue: 10 of the 15 events fill it and the other 5 are dropped.
            QCOMPARE(phy->getDroppedEventCount(), uint64_t(5));

            // The element has dropped 20 events by the end, 5 early and 15 during the suite; the
            // report must give the difference, 15.
            const QString said = "lab_" + agentEnd + ": 15 events were not read and were dropped (Max_Event_Queue_Size 10)";
            // Each suite starts with an empty output.
            QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("clearOutput", true);
            w->runSuite();
            QTRY_COMPARE_WITH_TIMEOUT(w->getSuiteRunList().size(), 1, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdString(w->getOutputText()).contains("first line"), 20000);
            // Makes room again. With the ten early events still queued, all 25 new ones would be
            // dropped instead of 25 - 10 = 15.
            phy->emptyQueue("none");
            for (int i = 0; i < 25; ++i) phy->event("none/tick " + std::to_string(i));
            QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdString(w->getOutputText()).contains(said), 20000);
            QString out = QString::fromStdString(w->getOutputText());
            // The report belongs after the script's last line, and the next check allows it only
            // once.
            QVERIFY2(out.indexOf("second line") < out.indexOf(said), qPrintable(out));
            QCOMPARE(out.count(said), 1);

            // A suite that dropped nothing says nothing.
            w->runSuite();
            // Relies on the output being cleared at the start: old text would satisfy this wait at
            // once and bring the first suite's report into the check below.
            QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdString(w->getOutputText()).contains("second line"), 20000);
            // A null entry counts as ended too.
            QTRY_VERIFY_WITH_TIMEOUT(!w->getSuiteRunList().first() || !w->getSuiteRunList().first()->isRunning(), 10000);
            // Absence cannot be polled for, so a late report gets 300 ms to show up.
            QTest::qWait(300);
            out = QString::fromStdString(w->getOutputText());
            QVERIFY2(!out.contains("events were not read"), qPrintable(out));
            QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join("|")));
            window->stop();
            QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 10000);
        }
        coordinator::setScriptEngineMaker(nullptr);
        QDir::setCurrent(startFolder);
    }
};

// Returns what qExec gives, 0 when no test failed; a skipped test does not count as a failure.
int runSuiteVethTest(int argc, char** argv) {
    suiteVethTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "suiteVeth_test.moc"
