// A project's configurations reaching their agents through the main window, offscreen: "-load"
// of a project on the built-in agent, two configurations on two agents connected one after the
// other, offering a connected agent to the project, the entry following its window's file,
// removing a configuration, a failed search that resets the address and asks again, and a state
// change whose window cannot open.
#include "controller/client.h"
#include "controller/vyxProject.h"
#include "elements/network/lowLevelIfElement.h"
#include "core/util/platform.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/fileDialogs.h"
#include "ui/localMonitor.h"
#include "ui/localProject.h"
#include "ui/programStart.h"

#include "common/qtTestHome.h"
#include "common/scriptedDialogs.h"
#include "common/vethAgent.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

using namespace vq;
using namespace vq::test;

namespace {

struct entry {
    QString file, name, address;
    int open;
};

QString writeProject(const QString& folder, const QString& name, const QList<entry>& entries) {
    QString text = QString("2105\n%1\n").arg(entries.size());
    for (const entry& e : entries) text += QString("%1\n%2\n%3\n%4\n").arg(e.file, e.name, e.address).arg(e.open);
    text += "0\n";
    const QString path = folder + "/" + name + ".prj";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text.toUtf8());
    return path;
}

QTreeWidgetItem* rowOf(QTreeWidget* tree, const QString& address) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == address) return tree->topLevelItem(i);
    return nullptr;
}

QStringList childTexts(QTreeWidgetItem* folder) {
    QStringList texts;
    for (int i = 0; i < folder->childCount(); ++i) texts << folder->child(i)->text(0);
    return texts;
}

// What the window showed, in order: the labels of its progress dialogs and the state texts of
// the agent rows ("address=state").
class timeline : public QObject {
public:
    explicit timeline(QTreeWidget* agents) {
        timer.setInterval(5);
        connect(&timer, &QTimer::timeout, this, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QProgressDialog*>(w); d && d->isVisible()) note(d->labelText());
        });
        timer.start();
        connect(agents->model(), &QAbstractItemModel::dataChanged, this, [this, agents](const QModelIndex& index) {
            if (index.column() != 1 || index.data().toString().isEmpty()) return;
            note(agents->topLevelItem(index.row())->text(0) + "=" + index.data().toString());
        });
    }
    void note(const QString& text) {
        if (!seen.contains(text)) seen << text;
    }
    int indexOf(const QString& text) const { return seen.indexOf(text); }
    QStringList seen;

private:
    QTimer timer;
};

AgentClient* configWindow(MainWindow& w, const QString& name) {
    return qobject_cast<AgentClient*>(w.findClientWindow(name, false));
}

// Every box of a window with its element, sorted: type, caption, place, size, base box, and the
// element's type, name, parent and saved parameters.
QStringList describeBoxes(AgentClient& window) {
    QStringList all;
    for (ShapeItem* box : window.boxes()) {
        QString text = QString("%1 %2 %3,%4 %5x%6 on %7")
                           .arg(box->type, box->caption)
                           .arg(box->x)
                           .arg(box->y)
                           .arg(box->width)
                           .arg(box->height)
                           .arg(box->link ? box->link->caption : QString("-"));
        if (networkElement* e = box->getElement()) {
            std::string parameters;
            e->saveParameters(parameters);
            text += QString::fromStdString(" " + e->getTypeKey() + " " + e->getRawName() + " under " +
                                           (e->getParent() ? e->getParent()->getRawName() : "-") + "\n" + parameters);
        }
        all << text;
    }
    all.sort();
    return all;
}

bool waitForBuiltInAgent(MainWindow& w) {
    return QTest::qWaitFor([&] { return w.statusBar()->currentMessage() == "Local Agent is up and running..."; },
                           20000);
}

} // namespace

class projectConfigurationsTest : public QObject {
    Q_OBJECT

private:
    scriptedDialogs dialogs;
    QString home = QString::fromLocal8Bit(qgetenv("HOME"));

private slots:
    void initTestCase() { setDialogService(&dialogs); }
    void cleanupTestCase() { setDialogService(nullptr); }
    // List boxes are cancelled here.
    void init() {
        dialogs.reset();
        dialogs.pick = -1;
    }

    // "-load" of a project whose configuration names the built-in agent: the loading dialog,
    // the search at the agent's address, the row connecting and then connected under the alias,
    // and the configuration window with its tool bar and palette; no suite run.
    void loadOpensTheBuiltInAgentsConfiguration() {
        const int port = writeAgentSettings(home);
        QTemporaryDir folder;
        const QString address = QString("127.0.0.1:%1").arg(port);
        const QString path = writeProject(folder.path(), "lab", {{"", "lab", address, 1}});

        MainWindow w(0, false, false, false);
        timeline shown(w.getAgentsTree());
        w.loadingStepMs = 1;
        w.setProjectToOpen(path, true);
        QVERIFY2(QTest::qWaitFor([&] { return configWindow(w, "lab") != nullptr; }, 30000),
                 qPrintable(shown.seen.join(" | ") + " || " + dialogs.messages.join(" | ") + " || " +
                            dialogs.labels.join(" | ")));
        AgentClient* window = configWindow(w, "lab");

        QTreeWidgetItem* row = rowOf(w.getAgentsTree(), address);
        QVERIFY(row);
        QCOMPARE(row->text(1), QString("connected"));
        QCOMPARE(row->text(2), QString("lab"));
        const int loading = shown.indexOf("Loading " + path + "...");
        const int searching = shown.indexOf("Searching for " + address + "...");
        const int connecting = shown.indexOf(address + "=connecting");
        const int connected = shown.indexOf(address + "=connected");
        QVERIFY2(loading >= 0 && loading < searching && searching < connecting && connecting < connected,
                 qPrintable(shown.seen.join(" | ")));

        QCOMPARE(window->windowTitle(), QString("lab"));
        QCOMPARE(window->agentToolBar()->windowTitle(), QString("Agent"));
        const QList<QToolButton*> buttons = window->canvas()->findChildren<QToolButton*>();
        QCOMPARE(buttons.size(), 62);
        QCOMPARE(window->canvas()->findChild<QToolButton*>("phy")->toolTip(), QString("attach to a new physical layer"));
        QCOMPARE(window->canvas()->findChild<QToolButton*>("udp")->toolTip(), QString("add a new udp layer"));

        QVERIFY(w.isProjectOpen());
        QCOMPARE(childTexts(w.configFilesItem), QStringList{"{" + address + "|lab}"});
        // The project's own agent is not offered again, and "-load" starts no suite run.
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join(" | ")));
        QVERIFY(w.getProjectToOpen().isEmpty());
        QVERIFY(!w.commandLineRun);
        // A script that ends in a loaded project leaves the program up.
        QSignalSpy quits(&w, &MainWindow::forceQuit);
        w.onScriptDone();
        QTest::qWait(200);
        QCOMPARE(quits.count(), 0);

        w.setCurrentItem(row);
        w.rmAgent();
        QCOMPARE(dialogs.messages,
                 QStringList{"There is an open projec that relies on this agent! Make sure to close it first"});
        QVERIFY(rowOf(w.getAgentsTree(), address));
    }

    // A new project with "Attach Local Agent" connects the built-in agent at its own port (2105
    // plus the port offset) as "config".
    void aNewProjectAttachesTheBuiltInAgentAtItsPort() {
        const int port = writeAgentSettings(home);
        MainWindow w(0, false, false, false);
        QVERIFY(waitForBuiltInAgent(w));
        dialogs.attachAnswer = true;
        dialogs.answers = {"attached"};
        w.newProject();
        const QString address = QString("127.0.0.1:%1").arg(port);
        QTRY_VERIFY_WITH_TIMEOUT(rowOf(w.getAgentsTree(), address) &&
                                     rowOf(w.getAgentsTree(), address)->text(1) == "connected",
                                 30000);
        QCOMPARE(rowOf(w.getAgentsTree(), address)->text(2), QString("config"));
        QVERIFY2(dialogs.messages.filter("Cannot connect").isEmpty(), qPrintable(dialogs.messages.join(" | ")));
        QCOMPARE(w.closeProject(false, false), 1);
    }

    // A stack drawn in the new project's window, then Save Project: the configuration is saved
    // with the project (titles without "*"), so the project closed without a question and opened
    // again shows the same stack, box for box and value for value.
    void saveProjectSavesTheDrawnStack() {
        writeAgentSettings(home);
        MainWindow w(0, false, false, false);
        QVERIFY(waitForBuiltInAgent(w));
        dialogs.attachAnswer = true;
        dialogs.answers = {"drawn"};
        w.newProject();
        QTRY_VERIFY_WITH_TIMEOUT(configWindow(w, "config"), 30000);
        AgentClient* window = configWindow(w, "config");
        const QString path = w.getProjectPath();
        QCOMPARE(window->getCfgFile(), QString("config.cfg"));

        client* link = window->getClient();
        lowLevelIfElement* itf = nullptr;
        for (networkElement* child : link->getRootElement()->getChildren())
            if ((itf = dynamic_cast<lowLevelIfElement*>(child))) break;
        QVERIFY(itf);
        ShapeItem* below = window->addBox(80, 25, "phy", QPoint(200, 300), QColor("lime"), itf);
        const std::pair<const char*, const char*> layers[] = {{"ethernet", "eth1"}, {"ip", "ip1"}, {"udp", "udp1"}};
        for (const auto& [key, name] : layers) {
            networkElement* e = link->createElement(key, name);
            QVERIFY(e);
            link->addElement(e);
            link->keepDetached(e);
            ShapeItem* box = window->addBox(80, 25, key, QPoint(200, 100), QColor("wheat"), e);
            window->attachBox(box, below);
            below = box;
        }
        QVERIFY(link->findElement("ip1")->setParameter("Address", "192.0.2.77"));
        QVERIFY(window->windowTitle().endsWith(" *"));
        const QStringList drawn = describeBoxes(*window);
        QCOMPARE(drawn.size(), 4);

        w.saveProject();
        QCOMPARE(window->windowTitle(), QString("config"));
        QVERIFY(w.isProjectSaved());
        QVERIFY(!w.windowTitle().contains(" *"));
        QVERIFY(QFileInfo(QFileInfo(path).absolutePath() + "/config.cfg").size() > 0);

        // Closed without a question, opened again: the same stack.
        dialogs.messages.clear();
        QCOMPARE(w.closeProject(false, false), 1);
        QVERIFY(w.openProjectFile(path, true, false));
        QTRY_VERIFY_WITH_TIMEOUT(configWindow(w, "config"), 30000);
        QCOMPARE(describeBoxes(*configWindow(w, "config")), drawn);
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join(" | ")));
        QCOMPARE(w.closeProject(false, false), 1);
    }

    // Save Configuration As keeps the project able to open its configuration: a file outside the
    // project's folder is refused with the reason (nothing written, the entry unchanged); one
    // inside is saved, the entry follows it and the project opens it again.
    void saveAsOutsideTheProjectFolderIsRefused() {
        writeAgentSettings(home);
        MainWindow w(0, false, false, false);
        QVERIFY(waitForBuiltInAgent(w));
        dialogs.attachAnswer = true;
        dialogs.answers = {"saving"};
        w.newProject();
        QTRY_VERIFY_WITH_TIMEOUT(configWindow(w, "config"), 30000);
        AgentClient* window = configWindow(w, "config");
        const QString path = w.getProjectPath();
        const QString folder = QFileInfo(path).absolutePath();
        client* link = window->getClient();
        lowLevelIfElement* itf = nullptr;
        for (networkElement* child : link->getRootElement()->getChildren())
            if ((itf = dynamic_cast<lowLevelIfElement*>(child))) break;
        QVERIFY(itf);
        window->addBox(80, 25, "phy", QPoint(200, 300), QColor("lime"), itf);
        const auto entryFile = [&w] { return QString::fromStdString(w.getProject()->getConfigurations().at(0).getFile()); };

        QTemporaryDir elsewhere;
        const QString outside = elsewhere.path() + "/outside.cfg";
        setFileDialogHook([&](const QString&, const QString&, const QString&, bool) { return outside; });
        dialogs.messages.clear();
        window->saveAsCfg();
        setFileDialogHook(nullptr);
        QVERIFY(!QFile::exists(outside));
        QCOMPARE(dialogs.messages.size(), 1);
        QVERIFY2(dialogs.messages.first().contains("'" + folder + "'"), qPrintable(dialogs.messages.first()));
        QCOMPARE(entryFile(), QString("config.cfg"));

        const QString inside = folder + "/renamed.cfg";
        setFileDialogHook([&](const QString&, const QString&, const QString&, bool) { return inside; });
        dialogs.messages.clear();
        window->saveAsCfg();
        setFileDialogHook(nullptr);
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join(" | ")));
        QVERIFY(QFileInfo(inside).size() > 0);
        w.saveProject();
        QCOMPARE(w.closeProject(false, false), 1);
        QVERIFY(w.openProjectFile(path, true, false));
        QTRY_VERIFY_WITH_TIMEOUT(configWindow(w, "config"), 30000);
        QVERIFY(configWindow(w, "config")->getCfgFile().endsWith("renamed.cfg"));
        QCOMPARE(configWindow(w, "config")->boxes().size(), 1);
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join(" | ")));
        QCOMPARE(w.closeProject(false, false), 1);
    }

    // New Project while a project whose configuration ran is open: the new project gets
    // its own configuration on the built-in agent, whatever file the closed one had.
    void aNewProjectAfterAnOpenOneHasItsOwnConfiguration() {
        const int port = writeAgentSettings(home);
        const QString address = QString("127.0.0.1:%1").arg(port);
        QTemporaryDir folder;
        const QString path = writeProject(folder.path(), "example", {{"example.cfg", "config", address, 1}});
        QFile cfg(folder.path() + "/example.cfg");   // an empty configuration
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        cfg.close();

        MainWindow w(0, false, false, false);
        QVERIFY(waitForBuiltInAgent(w));
        QVERIFY(w.openProjectFile(path, true, false));
        QTRY_VERIFY_WITH_TIMEOUT(configWindow(w, "config"), 30000);
        // The suite run goes through the project's configurations; their windows are open.
        QVERIFY(w.openProjectItem(w.configFilesItem->child(0), 0, true));
        dialogs.attachAnswer = true;
        dialogs.answers = {"fresh"};
        w.newProject();
        QTRY_VERIFY_WITH_TIMEOUT(configWindow(w, "config") && w.getProject()->getConfigurations().size() == 1, 30000);
        QVERIFY2(dialogs.messages.filter("was not opened").isEmpty(), qPrintable(dialogs.messages.join(" | ")));
        QVERIFY(w.getProjectPath().endsWith("/fresh/fresh.prj"));
        const projectConfig& entry = w.getProject()->getConfigurations().front();
        QCOMPARE(entry.getName(), std::string("config"));
        QCOMPARE(entry.getFile(), std::string("config.cfg"));
        QCOMPARE(rowOf(w.getAgentsTree(), address)->text(2), QString("config"));
        QCOMPARE(w.closeProject(false, false), 1);
    }

    // Two configurations on two agents: the second agent is searched for only once the first
    // reports "connected"; both windows open; closing the project closes them and empties the view.
    void twoConfigurationsConnectOneAfterTheOther() {
        agentProcess remote;
        QVERIFY(remote.start());
        const int remotePort = remote.port;

        const int port = writeAgentSettings(home);
        const QString local = QString("127.0.0.1:%1").arg(port);
        const QString far = QString("127.0.0.1:%1").arg(remotePort);
        QTemporaryDir folder;
        const QString path = writeProject(folder.path(), "pair", {{"", "lab", local, 1}, {"", "far", far, 1}});
        // The remote agent answers before the project asks for it.
        QVERIFY(QTest::qWaitFor([&] { return listening(remotePort); }, 15000));

        MainWindow w(0, false, false, false);
        timeline shown(w.getAgentsTree());
        w.loadingStepMs = 1;
        w.setProjectToOpen(path, true);
        QTRY_VERIFY_WITH_TIMEOUT(configWindow(w, "lab") && configWindow(w, "far"), 40000);
        const int firstConnected = shown.indexOf(local + "=connected");
        const int secondSearched = shown.indexOf("Searching for " + far + "...");
        QVERIFY2(shown.indexOf("Searching for " + local + "...") < firstConnected && firstConnected < secondSearched &&
                     secondSearched < shown.indexOf(far + "=connected"),
                 qPrintable(shown.seen.join(" | ")));
        QCOMPARE(w.getConfigWindows().size(), 2);
        QCOMPARE(childTexts(w.configFilesItem), (QStringList{"{" + local + "|lab}", "{" + far + "|far}"}));
        QCOMPARE(rowOf(w.getAgentsTree(), far)->text(2), QString("far"));

        QCOMPARE(w.closeProject(false, false), 1);
        QCoreApplication::processEvents();
        QCOMPARE(w.getAgentsTree()->topLevelItemCount(), 0);
        QCOMPARE(w.getConfigWindows().size(), 0);
        QCOMPARE(w.configFilesItem->childCount(), 0);
        QTRY_COMPARE(w.getMdiArea()->subWindowList().size(), 0);

        // Opened again, the project connects both agents anew under the same aliases.
        QVERIFY(w.openProjectFile(path, true, false));
        QTRY_VERIFY_WITH_TIMEOUT(configWindow(w, "lab") && configWindow(w, "far"), 40000);
        QCOMPARE(w.getConfigWindows().size(), 2);
        QCOMPARE(w.getAgentsTree()->topLevelItemCount(), 2);
    }

    // An agent connected by hand is offered to the open project: its configuration file is the
    // alias + ".cfg" and the saved project reads back with the entry open. Loading another file
    // into its window replaces the entry; "Remove From Project" takes window, agent and entry away.
    void aConnectedAgentJoinsTheProjectAndLeavesIt() {
        const int port = writeAgentSettings(home);
        const QString address = QString("127.0.0.1:%1").arg(port);
        QTemporaryDir folder;
        const QString path = writeProject(folder.path(), "solo", {});

        MainWindow w(0, false, false, false);
        QVERIFY(waitForBuiltInAgent(w));
        QVERIFY(w.openProjectFile(path, true, false));
        dialogs.answers = {QString::number(port)};
        w.newAgent();
        // The search dialog ends with the search; the agent's report follows it.
        QVERIFY2(QTest::qWaitFor([&] { return rowOf(w.getAgentsTree(), address) != nullptr; }, 5000),
                 qPrintable(dialogs.messages.join(" | ")));
        QTreeWidgetItem* row = rowOf(w.getAgentsTree(), address);
        dialogs.yes = true;
        dialogs.answers = {"lab"};
        w.agentDoubleClick(row, 0);
        QTRY_VERIFY_WITH_TIMEOUT(configWindow(w, "lab"), 15000);
        QCOMPARE(dialogs.messages, QStringList{"Do you want to add agent \"lab\" to this project ?"});
        QCOMPARE(childTexts(w.configFilesItem), QStringList{"lab.cfg {" + address + "|lab}"});
        QCOMPARE(configWindow(w, "lab")->getCfgFile(), QString("lab.cfg"));
        QVERIFY(w.isProjectSaved());

        vyxProject reread;
        QVERIFY(reread.load(path.toStdString()));
        QCOMPARE(reread.getConfigurations().size(), size_t(1));
        const projectConfig& saved = reread.getConfigurations().front();
        QCOMPARE(saved.getFile(), std::string("lab.cfg"));
        QCOMPARE(saved.getName(), std::string("lab"));
        QCOMPARE(saved.getAgentAddress(), address.toStdString());
        QCOMPARE(int(saved.getOpen()), 1);

        // The window loads another file: the entry follows with the shown address and its open flag.
        w.getProject()->editConfigurations().front().setOpen(1);
        w.syncConfigurationEntry("net.cfg");
        QCOMPARE(childTexts(w.configFilesItem), QStringList{"net.cfg {" + address + "|lab}"});
        QCOMPARE(w.getProject()->getConfigurations().size(), size_t(1));
        QCOMPARE(w.getProject()->getConfigurations().front().getFile(), std::string("net.cfg"));
        QCOMPARE(int(w.getProject()->getConfigurations().front().getOpen()), 1);
        QVERIFY(!w.isProjectSaved());
        // The same file again changes nothing.
        w.syncConfigurationEntry("net.cfg");
        QCOMPARE(w.getProject()->getConfigurations().size(), size_t(1));

        w.setCurrentItem(w.configFilesItem->child(0));
        w.menuRemove();
        QCOMPARE(w.configFilesItem->childCount(), 0);
        QVERIFY(w.getProject()->getConfigurations().empty());
        QVERIFY(!rowOf(w.getAgentsTree(), address));
        QCOMPARE(w.getConfigWindows().size(), 0);
        QTRY_VERIFY(!configWindow(w, "lab"));
    }

    // A configuration whose agent does not answer: Yes resets its address, saves the project and
    // opens the row again, which asks for the address; the agent found there takes the entry.
    void aFailedSearchResetsTheAddressAndAsksAgain() {
        const int port = writeAgentSettings(home);
        const QString address = QString("127.0.0.1:%1").arg(port);
        const QString dead = QString("127.0.0.1:%1").arg(2105 + freePortOffset());
        QTemporaryDir folder;
        const QString path = writeProject(folder.path(), "moved", {{"far.cfg", "far", dead, 0}});
        QFile cfg(folder.path() + "/far.cfg");   // an empty configuration
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        cfg.close();

        MainWindow w(0, false, false, false);
        QVERIFY(waitForBuiltInAgent(w));
        QVERIFY(w.openProjectFile(path, true, false));
        QCOMPARE(childTexts(w.configFilesItem), QStringList{"far.cfg {" + dead + "|far}"});
        dialogs.yes = true;
        dialogs.answers = {address};
        w.projectDoubleClick(w.configFilesItem->child(0), 0);
        QVERIFY2(QTest::qWaitFor([&] { return configWindow(w, "far") != nullptr; }, 20000),
                 qPrintable(dialogs.messages.join(" | ") + " || " + dialogs.labels.join(" | ") + " || " +
                            childTexts(w.configFilesItem).join(" | ")));

        QVERIFY2(dialogs.messages.contains("Cannot connect to address " + dead +
                                           ". Please make sure the agent is running...\n\nAlternatively, you can "
                                           "reset the agent address in the configuration and retry.\n\nDo you "
                                           "want to proceed ?"),
                 qPrintable(dialogs.messages.join(" | ")));
        QVERIFY2(dialogs.labels.contains("What is the management IP:[port] for the configuration \"far\"?"),
                 qPrintable(dialogs.labels.join(" | ")));
        // The question starts from the local address with the port that failed.
        const QString deadPort = dead.mid(dead.indexOf(':') + 1);
        QVERIFY2(dialogs.initialTexts.contains("127.0.0.1:" + deadPort), qPrintable(dialogs.initialTexts.join(" | ")));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll().contains("0.0.0.0:0"));
        QCOMPARE(childTexts(w.configFilesItem), QStringList{"far.cfg {" + address + "|far}"});
        QCOMPARE(w.getProject()->getConfigurations().front().getAgentAddress(), address.toStdString());
        QTreeWidgetItem* row = rowOf(w.getAgentsTree(), address);
        QCOMPARE(row->text(2), QString("far"));
        QTRY_COMPARE(row->text(1), QString("connected"));

        // The engine finishing the configurations stops every window of the project.
        w.onFinishConfig();
        QCOMPARE(w.getStoppedConfigWindows(), QList<AgentClient*>{configWindow(w, "far")});

        // "Close Config" keeps the agent; a double click on its row opens the project's row again,
        // and so does "Open Config" on the row.
        w.setCurrentItem(w.configFilesItem->child(0));
        w.menuCloseConfig();
        QTRY_VERIFY(!configWindow(w, "far"));
        QVERIFY(w.getStoppedConfigWindows().isEmpty());
        w.agentDoubleClick(row, 0);
        QVERIFY(configWindow(w, "far"));
        QCOMPARE(w.getConfigWindows().size(), 1);
        w.setCurrentItem(w.configFilesItem->child(0));
        w.menuCloseConfig();
        QTRY_VERIFY(!configWindow(w, "far"));
        w.setCurrentItem(w.configFilesItem->child(0));
        w.menuOpenConfig();
        QVERIFY(configWindow(w, "far"));
        QCOMPARE(rowOf(w.getAgentsTree(), address), row);
    }

    // The loading dialog of a project named on the command line: cancelled, the project stays
    // closed; a silent start shows none and opens the project at once.
    void theLoadingDialogCanSkipTheProject_data() {
        QTest::addColumn<bool>("silent");
        QTest::newRow("cancelled") << false;
        QTest::newRow("silent") << true;
    }
    void theLoadingDialogCanSkipTheProject() {
        QFETCH(bool, silent);
        QTemporaryDir folder;
        const QString path = writeProject(folder.path(), "skipped", {});
        MainWindow w(0, false, true, silent);
        w.loadingStepMs = 20;
        w.setProjectToOpen(path, false);
        QStringList labels;
        QTimer canceller;
        connect(&canceller, &QTimer::timeout, this, [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QProgressDialog*>(top); d && d->isVisible()) {
                    labels << d->labelText();
                    if (auto* button = d->findChild<QPushButton*>()) button->click();
                }
        });
        canceller.start(5);
        w.postStart();
        canceller.stop();
        QCOMPARE(labels.isEmpty(), silent);
        if (!silent) QCOMPARE(labels.first(), "Loading " + path + "...");
        QCOMPARE(w.isProjectOpen(), silent);
        // A skipped project runs nothing; an opened one without configurations (no window will
        // take it over) starts its suite at once.
        QCOMPARE(w.commandLineRun, silent);
    }

    // The title names the open project however it came: File > Open, Recent Projects, "-load"
    // and Save As, also with the project's script window shown maximized.
    void theTitleNamesTheProjectHoweverItWasOpened() {
        QSettings(PRODUCT_NAME, PRODUCT_NAME).remove("projectName");
        const QString projects = QString::fromStdString(homeFolder()) + "/projects";
        MainWindow w(0, false, true, false);
        w.show();
        for (const QString name : {"first", "second"}) {
            dialogs.answers = {name};
            w.newProject();
        }
        const QString first = projects + "/first/first.prj", second = projects + "/second/second.prj";
        const QString prefix = "[Velotra Quillmar] {";
        setFileDialogHook([&](const QString&, const QString&, const QString&, bool) { return first; });
        w.openProject();
        setFileDialogHook(nullptr);
        QCOMPARE(w.getProjectPath(), first);
        QVERIFY2(w.windowTitle().startsWith(prefix + first + "}"), qPrintable(w.windowTitle()));

        w.updateFileMenu();
        QAction* recent = nullptr;
        for (QAction* a : w.recentMenu->actions())
            if (a->text().endsWith(". " + second)) recent = a;
        QVERIFY(recent);
        recent->trigger();
        QCOMPARE(w.getProjectPath(), second);
        QVERIFY2(w.windowTitle().startsWith(prefix + second + "}"), qPrintable(w.windowTitle()));

        dialogs.answers = {"third"};
        w.saveAsProject();
        const QString third = projects + "/third/third.prj";
        QVERIFY2(w.windowTitle().startsWith(prefix + third + "}"), qPrintable(w.windowTitle()));

        // While the entries of a project connect their agents, the title names it already.
        const QString dead = QString("127.0.0.1:%1").arg(2105 + freePortOffset());
        QTemporaryDir folder;
        const QString far = writeProject(folder.path(), "far", {{"", "far", dead, 1}});
        QStringList whileSearching;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QProgressDialog*>(top); d && d->isVisible()) whileSearching << w.windowTitle();
        });
        watch.start(5);
        QVERIFY(w.openProjectFile(far, true, false));
        watch.stop();
        QVERIFY(!whileSearching.isEmpty());
        for (const QString& title : whileSearching)
            QVERIFY2(title.startsWith(prefix + far + "}"), qPrintable(title));
        QVERIFY2(w.windowTitle().startsWith(prefix + far + "}"), qPrintable(w.windowTitle()));
        QVERIFY2(dialogs.messages.filter("Cannot connect").size() == 1, qPrintable(dialogs.messages.join(" | ")));
        dialogs.messages.clear();

        MainWindow loaded(0, false, true, false);
        loaded.show();
        loaded.loadingStepMs = 1;
        loaded.setProjectToOpen(first, true);
        loaded.postStart();
        QCOMPARE(loaded.getProjectPath(), first);
        QVERIFY2(loaded.windowTitle().startsWith(prefix + first + "}"), qPrintable(loaded.windowTitle()));
        QVERIFY2(dialogs.messages.isEmpty(), qPrintable(dialogs.messages.join(" | ")));
    }

    // A project that cannot be read says why, through File > Open, Recent Projects and "-load"
    // alike; it leaves no project open, the current folder where it was and Recent Projects as
    // they were.
    void aProjectThatDoesNotOpenSaysWhy_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        vyxProject real;
        real.newConfiguration("lab", "lab.cfg", "127.0.0.1:2105", 1);
        real.newScript("s.lua", "main", "", 1, 1, 1);
        QTemporaryDir folder;
        QVERIFY(real.save((folder.path() + "/real.prj").toStdString()));
        QFile saved(folder.path() + "/real.prj");
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray whole = saved.readAll();
        const int cut = whole.indexOf("lab\n") + 4;
        QTest::newRow("truncated") << whole.left(cut) << "The file ends before the agent address of configuration 1";
        QByteArray noise;
        uint32_t x = 12345;
        for (int i = 0; i < 400; ++i) noise += char((x = x * 1103515245u + 12345u) >> 24);
        QTest::newRow("random bytes") << noise << "It is not a project file (its first line is not 2105)";
        QTest::newRow("configuration outside the folder")
            << QByteArray("2105\n1\n../../../../etc/passwd\nlab\n127.0.0.1:1\n1\n0\n")
            << "The file name of configuration 1 \"../../../../etc/passwd\" does not name a file in the project's "
               "folder";
    }
    void aProjectThatDoesNotOpenSaysWhy() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QTemporaryDir folder;
        const QString path = folder.path() + "/broken.prj";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        const QString recent = "/elsewhere/kept/kept.prj";
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("projectName", recent);
        const QString said =
            "Failed to open project file '" + path + "'.\n\n" + reason + ".\n\nPlease retry or select a new project to open...";
        const QString startFolder = QDir::currentPath();

        MainWindow w(0, false, true, false);
        setFileDialogHook([&](const QString&, const QString&, const QString&, bool) { return path; });
        w.openProject();
        setFileDialogHook(nullptr);
        QCOMPARE(dialogs.messages, QStringList{said});

        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("projectName", path + "," + recent);
        w.updateFileMenu();
        w.recentMenu->actions().at(0)->trigger();
        QCOMPARE(dialogs.messages, (QStringList{said, said}));
        QCOMPARE(QSettings(PRODUCT_NAME, PRODUCT_NAME).value("projectName").toString(), path + "," + recent);
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("projectName", recent);

        w.loadingStepMs = 1;
        w.setProjectToOpen(path, true);
        w.postStart();
        QCOMPARE(dialogs.messages, (QStringList{said, said, said}));

        QVERIFY(!w.isProjectOpen());
        QCOMPARE(w.windowTitle(), QString("[Velotra Quillmar] "));
        QCOMPARE(w.configFilesItem->childCount() + w.scriptFilesItem->childCount(), 0);
        QCOMPARE(QDir::currentPath(), startFolder);
        QCOMPARE(QSettings(PRODUCT_NAME, PRODUCT_NAME).value("projectName").toString(), recent);
    }

    // A project whose configuration file is no configuration: the window opened for it says
    // why it was not opened, the project closes and stays out of Recent Projects.
    void aConfigurationThatIsNoConfigurationClosesItsProjectSayingWhy() {
        const int port = writeAgentSettings(home);
        QTemporaryDir folder;
        const QString path =
            writeProject(folder.path(), "garbled", {{"lab.cfg", "lab", QString("127.0.0.1:%1").arg(port), 1}});
        QFile cfg(folder.path() + "/lab.cfg");
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        QByteArray noise;
        uint32_t x = 777;
        for (int i = 0; i < 300; ++i) noise += char((x = x * 1103515245u + 12345u) >> 24);
        cfg.write(noise);
        cfg.close();
        const QString recent = "/elsewhere/kept/kept.prj";
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("projectName", recent);

        MainWindow w(0, false, false, false);
        QVERIFY(waitForBuiltInAgent(w));
        w.openProjectFile(path, true, false);
        QTRY_VERIFY_WITH_TIMEOUT(!dialogs.messages.filter("was not opened").isEmpty(), 30000);
        const QString said = dialogs.messages.filter("was not opened").first();
        QVERIFY2(said.startsWith("The configuration 'lab.cfg' of the project '" + path + "' was not opened:\n\n"
                                 "It is not a configuration file (no layer block; line "),
                 qPrintable(said));
        QVERIFY(said.endsWith("The project is closed."));
        QTRY_VERIFY(!w.isProjectOpen());
        QCOMPARE(w.getConfigWindows().size(), 0);
        QCOMPARE(QSettings(PRODUCT_NAME, PRODUCT_NAME).value("projectName").toString(), recent);
        QCOMPARE(w.windowTitle(), QString("[Velotra Quillmar] "));
    }

    // "connected" for a link whose window cannot be made usable closes the project.
    void aStateChangeWhoseWindowCannotOpenClosesTheProject() {
        QTemporaryDir folder;
        const QString path = writeProject(folder.path(), "gone", {});
        MainWindow w(0, false, true, false);
        QVERIFY(w.openProjectFile(path, true, false));
        w.getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
        w.addFoundAgent("127.0.0.1:1");
        w.clientState("lab", 6);
        QCOMPARE(dialogs.messages,
                 QStringList{"Failed to start agent 'lab'.\n\nPlease select a valid configuration file..."});
        QVERIFY(!w.isProjectOpen());
        QCOMPARE(w.getAgentsTree()->topLevelItemCount(), 0);
        QVERIFY(!configWindow(w, "lab"));
    }
};

int main(int argc, char** argv) {
    vq::test::qtTestHome home;
    registerResources();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(PRODUCT_NAME);
    QCoreApplication::setApplicationName(PRODUCT_NAME);
    projectConfigurationsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "projectConfigurations_test.moc"
