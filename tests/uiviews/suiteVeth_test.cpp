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

#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>

using namespace vq;

namespace {

class answeringDialogs : public dialogService {
public:
    int messageBox(QMessageBox::Icon, QWidget*, const QString&, const QString& text,
                   QMessageBox::StandardButtons) override {
        messages << text;
        return QMessageBox::Yes;
    }
    QString getText(QWidget*, const QString&, const QString&, bool* ok) override {
        *ok = !answers.empty();
        if (!*ok) return QString();
        QString a = answers.front();
        answers.pop_front();
        return a;
    }
    QString getItem(QWidget*, const QString&, const QString&, const QStringList& items, bool* ok) override {
        *ok = !items.isEmpty();
        return items.value(0);
    }
    std::deque<QString> answers;
    QStringList messages;
};

bool run(const QString& command) {
    return QProcess::execute("sh", {"-c", command + " >/dev/null 2>&1"}) == 0;
}

int freePortOffset() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int t = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &n);
        const int port = ntohs(a.sin_port);
        const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
        const bool udpFree = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(u);
        ::close(t);
        if (udpFree && port > 2105 + 100 && port < 60000) return port - 2105;
    }
    return 7000 + int(getpid() % 1000);
}

// One quillmar in a home folder of its own, on a free port.
struct agentProcess {
    QTemporaryDir home;
    QProcess process;
    int port = 0;
    bool start() {
        const int offset = freePortOffset();
        port = 2105 + offset;
        QDir().mkpath(home.path() + "/.config/Velotra Quillmar");
        QDir().mkpath(home.path() + "/run");
        QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile conf(home.path() + "/.config/Velotra Quillmar/agent.conf");
        if (!conf.open(QIODevice::WriteOnly)) return false;
        conf.write(QString("port_offset = %1\nserial_ports = none\n").arg(offset).toUtf8());
        conf.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
        process.setProcessEnvironment(env);
        process.start(QString(VQ_BINARY_DIR) + "/bin/quillmar", QStringList());
        return process.waitForStarted();
    }
    ~agentProcess() {
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(5000);
    }
};

} // namespace

class suiteVethTest : public QObject {
    Q_OBJECT

    answeringDialogs dialogs;
    const QString agentEnd = QString("vqsA%1").arg(getpid() % 100000);
    const QString peerEnd = QString("vqsB%1").arg(getpid() % 100000);

private slots:
    void initTestCase() {
        setDialogService(&dialogs);
        setFileDialogHook([](const QString&, const QString&, const QString&, bool) { return QString(); });
    }
    void cleanupTestCase() {
        setFileDialogHook(nullptr);
        run("ip link del " + agentEnd);
        setDialogService(nullptr);
    }

    void commandLineSuiteAppliesRunsAndQuits() {
        run("ip link del " + agentEnd);
        if (geteuid() != 0 || !run("ip link add " + agentEnd + " type veth peer name " + peerEnd) ||
            !run("ip addr add 198.19." + QString::number(getpid() % 250) + ".1/24 dev " + agentEnd) ||
            !run("ip link set " + agentEnd + " up") || !run("ip link set " + peerEnd + " up"))
            QSKIP("needs root to make a veth pair");
        agentProcess agent;
        QVERIFY(agent.start());
        installScriptEngine();
        const QString startFolder = QDir::currentPath();
        {
            auto w = std::make_unique<MainWindow>(0, false, true, false);
            disconnect(w.get(), &MainWindow::forceQuit, w.get(), &MainWindow::goQuit);
            QSignalSpy quit(w.get(), &MainWindow::forceQuit);
            dialogs.answers = {"vethsuite"};
            w->newProject();
            QVERIFY(!w->getProjectPath().isEmpty());
            w->getProject()->removeScript("script.lua");
            QFile script("lines.lua");
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("function main()\n  print(\"first line\")\n  sleep(300)\n  print(\"second line\")\nend\n");
            script.close();
            QVERIFY(w->getProject()->newScript("lines.lua", "main", "", 1, 1, 0));

            // The agent's link and its configuration window with one phy box on the veth end.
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
            auto* window = new AgentClient(link, w.get());
            window->setCurrentFile("lab");
            w->getMdiArea()->addSubWindow(window)->showMaximized();
            window->addBox(80, 25, "phy", QPoint(100, 150), QColor("lime"), phy);
            QVERIFY(window->writeCfg(QDir::current().absoluteFilePath("lab.cfg").toStdString()));
            QVERIFY(w->getProject()->newConfiguration("lab", "lab.cfg", address, 0));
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
            window->stop();
            QTRY_VERIFY_WITH_TIMEOUT(!window->isRunning(), 10000);
        }
        coordinator::setScriptEngineMaker(nullptr);
        QDir::setCurrent(startFolder);
    }
};

int runSuiteVethTest(int argc, char** argv) {
    suiteVethTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "suiteVeth_test.moc"
