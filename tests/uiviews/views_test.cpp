// The Results, Events, Commands and Watcher views of the main window, the script-row commands of
// the project tree and the suite run, under the offscreen platform with a private home.
#include "common/qtTestHome.h"
#include "controller/client.h"
#include "controller/coordinator.h"
#include "controller/vyxProject.h"
#include "core/util/platform.h"
#include "elements/fakeLink.h"
#include "scripting/luascript.h"
#include "ui/AgentClient.h"
#include "ui/CodeClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/fileDialogs.h"
#include "ui/localMonitor.h"
#include "ui/localProject.h"
#include "ui/programStart.h"
#include "ui/viewRows.h"
#include "uiviews/viewsFixture.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>

using namespace vq;
using vq::test::fakeLink;
using namespace vq::viewstest;

namespace {

QStringList comboTexts(const QComboBox* combo) {
    QStringList list;
    for (int i = 0; i < combo->count(); ++i) list << combo->itemText(i);
    return list;
}

// Column c of every row, in the tree's order.
QStringList column(const QTreeWidget* tree, int c) {
    QStringList list;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) list << tree->topLevelItem(i)->text(c);
    return list;
}

QStringList watchRow(const QTreeWidget* tree, const QString& name) {
    const QList<QTreeWidgetItem*> found = tree->findItems(name, Qt::MatchExactly, 0);
    QStringList row;
    if (found.isEmpty()) return row;
    for (int c = 0; c < 6; ++c) row << found.first()->text(c);
    return row;
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Lets the queued hand-overs of the report function arrive.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

} // namespace

class viewsTest : public QObject {
    Q_OBJECT

private:
    queuedDialogs service;
    QString startFolder;

    std::unique_ptr<MainWindow> makeWindow() { return std::make_unique<MainWindow>(0, false, true, false); }

    // A new project "name" whose template script is taken out again.
    void newProject(MainWindow& w, const QString& name) {
        service.answers = {name};
        w.newProject();
        QVERIFY(!w.getProjectPath().isEmpty());
        w.getProject()->removeScript("script.lua");
    }

    // An element shown by the window, with events and commands shown.
    std::unique_ptr<networkElement> shownElement(MainWindow& w, fakeLink& link, const std::string& name) {
        auto e = std::make_unique<networkElement>("rtp", &link, false);
        e->setName(name);
        e->setParameter("Show_Events", "1");
        e->setParameter("Show_Commands", "1");
        w.bindElementHooks(e.get());
        return e;
    }

private slots:
    void init() {
        startFolder = QDir::currentPath();
        setDialogService(&service);
        // Every file dialog is cancelled.
        setFileDialogHook([](const QString&, const QString&, const QString&, bool) { return QString(); });
        service.answers.clear();
        service.messages.clear();
        service.labels.clear();
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("clearOutput", true);
    }
    void cleanup() {
        setFileDialogHook(nullptr);
        setDialogService(nullptr);
        QDir::setCurrent(startFolder);
    }

    // ---- rows -------------------------------------------------------------------------------------

    void rowTimeStampsInTheCLocale() {
        const QByteArray oldTz = qgetenv("TZ");
        qputenv("TZ", "UTC");
        tzset();
        const struct {
            int64_t seconds;
            int millis;
            const char* shown;
        } cases[] = {{1734320467, 5, "Mon 12/16/24 03:41:07.005"}, {0, 999, "Thu 01/01/70 00:00:00.999"}};
        for (const auto& c : cases) {
            eventElement row("x");
            row.seconds = c.seconds;
            row.milliseconds = c.millis;
            QCOMPARE(rowTimeStamp(row), QString(c.shown));
        }
        if (oldTz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", oldTz);
        tzset();
    }

    void watchedValueStatistics() {
        const struct {
            std::vector<std::string> values;
            double min, max, mean, deviation;
            int count;
        } cases[] = {
            {{"5", "7"}, 5, 7, 6, 1, 2},
            {{"-3"}, 9999999999.0, 0, 0, 0, 1},
            {{"abc", "4"}, 4, 4, 2, 2, 2},
            {{"0.1", "0.1", "0.1"}, 0.1, 0.1, 0.1, 0, 3},   // rounding below zero shows 0
        };
        for (const auto& c : cases) {
            watcherList list;
            for (const std::string& v : c.values) list.add("v", v, false);
            const watcherElement& e = list.variables.at("v");
            QCOMPARE(e.count, c.count);
            QCOMPARE(e.min, c.min);
            QCOMPARE(e.max, c.max);
            QVERIFY(std::abs(e.mean - c.mean) < 1e-9);
            QVERIFY(std::abs(e.deviation() - c.deviation) < 1e-6);
            QVERIFY(!std::isnan(e.deviation()));
        }
    }

    // ---- Results ----------------------------------------------------------------------------------

    void resultsByTab() {
        auto w = makeWindow();
        w->onShowResults("calls", "call_1_established", -1);
        QCOMPARE(comboTexts(w->resultsCombo), QStringList{"calls"});
        QCOMPARE(w->resultsCombo->currentText(), QString("calls"));
        QCOMPARE(column(w->resultsTree, 1), QStringList{"call 1 established"});
        QVERIFY(w->resultsTree->topLevelItem(0)->text(0).contains(QRegularExpression("\\.\\d\\d\\d$")));
        // A second tab is only listed.
        w->onShowResults("media", "mos_4.1", -1);
        QCOMPARE(comboTexts(w->resultsCombo), (QStringList{"calls", "media"}));
        QCOMPARE(column(w->resultsTree, 1), QStringList{"call 1 established"});
        // "none" means the selected tab.
        w->onShowResults("none", "b", 0);
        w->resultsCombo->setCurrentIndex(1);
        QCOMPARE(column(w->resultsTree, 1), QStringList{"mos 4.1"});
        w->resultsCombo->setCurrentIndex(0);
        QCOMPARE(w->resultsTree->topLevelItemCount(), 2);
        // Clearing a tab that is not selected empties it and keeps its entry.
        w->onClearResults("media");
        QCOMPARE(comboTexts(w->resultsCombo), (QStringList{"calls", "media"}));
        w->resultsCombo->setCurrentIndex(1);
        QCOMPARE(w->resultsTree->topLevelItemCount(), 0);
        w->onShowResults("media", "again", -1);
        QCOMPARE(column(w->resultsTree, 1), QStringList{"again"});
        // Clearing the selected tab takes its entry out; the list stays known.
        w->onClearResults("media");
        QCOMPARE(comboTexts(w->resultsCombo), QStringList{"calls"});
        QCOMPARE(w->getResultLists().count("media"), size_t(1));
        QCOMPARE(w->getResultLists().at("media")->rows.size(), size_t(0));
        // The user's "Clear these Results", then everything.
        w->onShowResults("x", "1", -1);
        w->clearRes();   // "calls" is selected
        QCOMPARE(comboTexts(w->resultsCombo), QStringList{"x"});
        w->onClearResults("none");
        QCOMPARE(w->resultsCombo->count(), 0);
        QCOMPARE(w->resultsTree->topLevelItemCount(), 0);
        QVERIFY(w->getResultLists().empty());
        // With no tab at all, "none" files under the empty tab.
        w->onShowResults("none", "lonely", -1);
        QCOMPARE(comboTexts(w->resultsCombo), QStringList{""});
        QCOMPARE(column(w->resultsTree, 1), QStringList{"lonely"});
    }

    // ---- Events and Commands ----------------------------------------------------------------------

    void eventsAndCommandsPerElementAndTag() {
        auto w = makeWindow();
        fakeLink link;
        auto e = shownElement(*w, link, "sip1");
        e->event("gap_connected");
        e->event("s7/call_ringing");
        e->query("Start_PCAP", false, nullptr);
        settle();
        QCOMPARE(comboTexts(w->eventsCombo), (QStringList{"sip1", "sip1:s7"}));
        // The first event shows once, unchanged.
        QCOMPARE(column(w->eventsTree, 1), QStringList{"gap_connected"});
        QCOMPARE(comboTexts(w->commandsCombo), QStringList{"sip1"});
        QCOMPARE(column(w->commandsTree, 1), QStringList{"Start PCAP"});
        // Several events before the view catches up: each row once.
        e->event("a");
        e->event("b");
        settle();
        QCOMPARE(w->eventsTree->topLevelItemCount(), 3);
        w->eventsCombo->setCurrentIndex(1);
        QCOMPARE(column(w->eventsTree, 1), QStringList{"call_ringing"});
        w->eventsCombo->setCurrentIndex(0);
        QCOMPARE(w->eventsTree->topLevelItemCount(), 3);
        // Erasing erases every tag of the element; the other entry stays with an empty tree.
        w->onClearEvents();
        QCOMPARE(comboTexts(w->eventsCombo), QStringList{"sip1:s7"});
        QCOMPARE(w->eventsTree->topLevelItemCount(), 0);
        QVERIFY(e->getEventRows().empty());
        w->onClearCommands();
        QCOMPARE(w->commandsCombo->count(), 0);
        QCOMPARE(w->commandsTree->topLevelItemCount(), 0);
        // With nothing selected the erase does nothing.
        w->onClearCommands();
        // A name holding ":" is listed whole; its tag is read after the first ":".
        auto odd = shownElement(*w, link, "a:b");
        odd->event("x");
        settle();
        QVERIFY(comboTexts(w->eventsCombo).contains("a:b"));
    }

    void entriesOfADestroyedElementGo() {
        auto w = makeWindow();
        fakeLink link;
        auto e = shownElement(*w, link, "rtp1");
        auto other = shownElement(*w, link, "rtp2");
        e->event("x");
        other->event("y");
        e->event("Stats none jitter 3");
        settle();
        QCOMPARE(comboTexts(w->eventsCombo), (QStringList{"rtp1", "rtp2"}));
        QCOMPARE(comboTexts(w->watcherCombo), QStringList{"rtp1"});
        // A report still on its way when the element goes is dropped.
        e->event("late");
        e.reset();
        settle();
        QCOMPARE(comboTexts(w->eventsCombo), QStringList{"rtp2"});
        QCOMPARE(w->watcherCombo->count(), 0);
        QCOMPARE(column(w->eventsTree, 1), QStringList{"y"});
        // Nothing refers to it any more (ASan would see a use).
        w->refreshWatcher();
        w->clearEvents();
        QCOMPARE(w->eventsCombo->count(), 0);
    }

    // ---- Watcher ----------------------------------------------------------------------------------

    void scriptWatches() {
        auto w = makeWindow();
        w->onWatch(false, "tab", "rate", "5");
        w->onWatch(false, "tab", "rate", "7");
        QCOMPARE(watchRow(w->watcherTree, "rate"), (QStringList{"rate", "7", "5.00", "7.00", "6.00", "1.00"}));
        w->onWatch(false, "tab", "neg", "-3");
        QCOMPARE(watchRow(w->watcherTree, "neg"), (QStringList{"neg", "-3", "", "", "", ""}));
        w->onWatch(false, "tab", "mixed", "abc");
        w->onWatch(false, "tab", "mixed", "4");
        QCOMPARE(watchRow(w->watcherTree, "mixed"), (QStringList{"mixed", "4", "4.00", "4.00", "2.00", "2.00"}));
        w->onWatch(false, "tab", "star", "*12");
        QCOMPARE(watchRow(w->watcherTree, "star"), (QStringList{"star", "12", "12.00", "12.00", "12.00", "0.00"}));
        QCOMPARE(w->scriptWatchValue("tab", "star"), QString("12"));
        w->onWatch(true, "tab", "plain", "9");
        QCOMPARE(watchRow(w->watcherTree, "plain"), (QStringList{"plain", "9", "", "", "", ""}));
        w->onWatch(false, "tab", "two_words", "1");
        QCOMPARE(watchRow(w->watcherTree, "two words").value(1), QString("1"));
        QCOMPARE(w->scriptWatchValue("tab", "nothing"), QString("none"));
        // A second tab is listed, not shown.
        w->onWatch(false, "other", "q", "1");
        QCOMPARE(comboTexts(w->watcherCombo), (QStringList{"tab", "other"}));
        QVERIFY(watchRow(w->watcherTree, "q").isEmpty());
        // clearWatch with the underscored name takes the row; the last row takes the tab's entry.
        w->onClearWatch("tab", "two_words");
        QVERIFY(watchRow(w->watcherTree, "two words").isEmpty());
        w->watcherCombo->setCurrentIndex(1);
        QCOMPARE(column(w->watcherTree, 0), QStringList{"q"});
        w->onClearWatch("other", "q");
        QCOMPARE(comboTexts(w->watcherCombo), QStringList{"tab"});
        w->onClearWatch("nothing", "q");   // not held: nothing happens
    }

    // incWatch and decWatch through the monitor, as a script thread asks them.
    void incrementsAnswerTheNewValue() {
        auto w = makeWindow();
        w->onWatch(false, "t", "seven", "7");
        w->onWatch(false, "t", "text", "abc");
        localMonitor* m = w->getMonitor();
        auto ask = [&](bool inc, const char* var) {
            auto answer = std::async(std::launch::async, [m, inc, var] { return m->incWatch(inc, "t", var); });
            while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
                QCoreApplication::processEvents();
            return answer.get();
        };
        QCOMPARE(ask(true, "fresh"), std::string("1"));
        QCOMPARE(ask(false, "down"), std::string("-1"));
        QCOMPARE(ask(true, "seven"), std::string("8"));
        QCOMPARE(ask(true, "text"), std::string("1"));
        QCOMPARE(ask(true, "fresh"), std::string("2"));
        // A variable that incWatch made is plain; one that existed keeps its statistics.
        QCOMPARE(watchRow(w->watcherTree, "fresh"), (QStringList{"fresh", "2", "", "", "", ""}));
        QCOMPARE(watchRow(w->watcherTree, "seven").value(3), QString("8.00"));
        auto value = std::async(std::launch::async, [m] { return m->getWatch("t", "seven"); });
        while (value.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            QCoreApplication::processEvents();
        QCOMPARE(value.get(), std::string("8"));
    }

    void elementTabsAndRefresh() {
        auto w = makeWindow();
        fakeLink link;
        auto e = shownElement(*w, link, "rtp1");
        e->event("Stats none jitter 5");
        e->event("Stats none jitter 7");
        e->event("Stats peer2 loss *12");
        settle();
        QCOMPARE(comboTexts(w->watcherCombo), (QStringList{"rtp1", "rtp1:peer2"}));
        QCOMPARE(watchRow(w->watcherTree, "jitter"), (QStringList{"jitter", "7", "5.00", "7.00", "6.00", "1.00"}));
        w->watcherCombo->setCurrentIndex(1);
        QCOMPARE(watchRow(w->watcherTree, "loss"), (QStringList{"loss", "12", "", "", "", ""}));
        w->watcherCombo->setCurrentIndex(0);
        QCOMPARE(watchRow(w->watcherTree, "jitter").value(4), QString("6.00"));
        link.calls.clear();
        w->refreshWatcher();
        QVERIFY(link.calls.size() == 1);
        QCOMPARE(link.calls[0].kind, std::string("set"));
        QCOMPARE(link.calls[0].words, (std::vector<std::string>{"Watcher", "none"}));
        // A script tab has no element: Refresh sends nothing.
        w->onWatch(false, "script", "v", "1");
        w->watcherCombo->setCurrentIndex(2);
        link.calls.clear();
        w->refreshWatcher();
        QVERIFY(link.calls.empty());
    }

    // ---- script rows ------------------------------------------------------------------------------

    void scriptRowCommands() {
        auto w = makeWindow();
        newProject(*w, "rows");
        writeBytes("t.lua", "function main() end\nfunction start() end\n");
        QVERIFY(w->getProject()->newScript("t.lua", "main", "", 5, 1, 0));
        QTreeWidgetItem* row = w->scriptFilesItem->child(0);
        QCOMPARE(row->text(0), QString("t.lua {entry:main, priority:5}"));
        w->setCurrentItem(row);
        const struct {
            const char* answer;
            const char* text;
            bool warned;
        } priorities[] = {{"10000", "t.lua {entry:main, priority:10000}", false},
                          {"0", "t.lua {entry:main, priority:10000}", true},
                          {"10001", "t.lua {entry:main, priority:10000}", true},
                          {"abc", "t.lua {entry:main, priority:10000}", true},
                          {"5", "t.lua {entry:main, priority:5}", false}};
        for (const auto& p : priorities) {
            service.messages.clear();
            service.answers = {p.answer};
            w->menuSetPriorityScript();
            QCOMPARE(row->text(0), QString(p.text));
            QCOMPARE(service.messages, p.warned ? QStringList{"Priority range is 1 to 10000"} : QStringList{});
            QVERIFY(!w->isProjectSaved());
        }
        QCOMPARE(service.labels.last(), QString("Please enter the priority for t.lua"));
        QCOMPARE(w->getProject()->findScript("t.lua")->getPriority(), 5);
        // Cancelled: nothing changes.
        w->menuSetPriorityScript();
        QCOMPARE(row->text(0), QString("t.lua {entry:main, priority:5}"));

        service.answers = {"start"};
        w->menuSetFunctionScript();
        QCOMPARE(row->text(0), QString("t.lua {entry:start, priority:5}"));
        QCOMPARE(w->getProject()->findScript("t.lua")->getEntry(), std::string("start"));
        CodeClient* code = w->activeScriptWindow();
        QVERIFY(code);
        QCOMPARE(code->currentFile(), QString("t.lua"));
        QCOMPARE(code->getEntryFunction(), QString("start"));
        // Opening from the tree takes "main" again.
        w->menuOpenScript();
        QCOMPARE(code->getEntryFunction(), QString("main"));

        w->menuDisableScript();
        QVERIFY(!(row->flags() & Qt::ItemIsEnabled));
        QCOMPARE(int(w->getProject()->findScript("t.lua")->getEnabled()), 0);
        w->menuEnableScript();
        QVERIFY(row->flags() & Qt::ItemIsEnabled);
        QCOMPARE(row->text(0), QString("t.lua {entry:start, priority:5}"));

        // With a configuration assigned the priority goes before it.
        QVERIFY(w->getProject()->newScript("u.lua", "main", "lab", 5, 1, 0));
        writeBytes("u.lua", "function main() end\n");
        w->setCurrentItem(w->scriptFilesItem->child(1));
        service.answers = {"7"};
        w->menuSetPriorityScript();
        QCOMPARE(w->scriptFilesItem->child(1)->text(0), QString("u.lua {entry:main, priority:7, config:lab}"));

        // A configuration assigned from the row's submenu; "None" takes it away again.
        QAction lab("lab"), none("None");
        connect(&lab, &QAction::triggered, w.get(), &MainWindow::setCfgToScript);
        connect(&none, &QAction::triggered, w.get(), &MainWindow::setCfgToScript);
        w->setCurrentItem(row);
        w->menuOpenScript();
        w->saveProject();
        QVERIFY(w->isProjectSaved());
        lab.trigger();
        QCOMPARE(row->text(0), QString("t.lua {entry:start, priority:5, config:lab}"));
        QCOMPARE(w->findScriptWindow("t.lua")->getConfiguration(), QString("lab"));
        QVERIFY(!w->isProjectSaved());
        w->saveProject();
        lab.trigger();   // the same again: nothing changes
        QVERIFY(w->isProjectSaved());
        QCOMPARE(w->getProject()->findScript("t.lua")->getConfiguration(), std::string("lab"));
        none.trigger();
        QCOMPARE(row->text(0), QString("t.lua {entry:start, priority:5}"));

        w->setCurrentItem(row);
        w->menuCloseScript();
        QTRY_VERIFY(!w->findClientWindow("t.lua", false));
        QCOMPARE(MainWindow::rowEntryFunction("x.lua"), QString("main"));
        QCOMPARE(MainWindow::rowEntryFunction("x.lua {priority:1}"), QString("main"));
    }

    // ---- suite runs -------------------------------------------------------------------------------

    void suiteStartsByPriority() {
        installScriptEngine();
        auto w = makeWindow();
        newProject(*w, "suite");
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("clearOutput", false);
        const struct {
            const char* file;
            int priority;
            bool enabled;
        } entries[] = {{"low.lua", 5, true}, {"high.lua", 10, true}, {"eq1.lua", 3, true},
                       {"eq2.lua", 3, true}, {"off.lua", 99, false}};
        for (const auto& e : entries) {
            writeBytes(e.file, QByteArray("function main()\n  print(\"ran ") + e.file + "\")\nend\n");
            QVERIFY(w->getProject()->newScript(e.file, "main", "", e.priority, e.enabled, 0));
        }
        w->printOutput("kept\n", 5);
        w->runSuite();
        QStringList started;
        for (const auto& code : w->getSuiteRunList()) started << code->currentFile();
        QCOMPARE(started, (QStringList{"high.lua", "low.lua", "eq2.lua", "eq1.lua"}));
        for (const char* f : {"high.lua", "low.lua", "eq1.lua", "eq2.lua"})
            QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdString(w->getOutputText()).contains(QString("ran ") + f), 10000);
        QVERIFY(!QString::fromStdString(w->getOutputText()).contains("ran off.lua"));
        // "clearOutput" false left the earlier output.
        QVERIFY(QString::fromStdString(w->getOutputText()).contains("kept"));
        for (const auto& code : w->getSuiteRunList()) QTRY_VERIFY_WITH_TIMEOUT(!code->isRunning(), 10000);
        // With "clearOutput" the output starts empty.
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("clearOutput", true);
        w->runSuite();
        QTRY_VERIFY_WITH_TIMEOUT(!QString::fromStdString(w->getOutputText()).contains("kept"), 5000);
        for (const auto& code : w->getSuiteRunList()) QTRY_VERIFY_WITH_TIMEOUT(!code->isRunning(), 10000);
        w.reset();
        coordinator::setScriptEngineMaker(nullptr);
    }

    void commandLineRunQuitsAfterTheLastScript() {
        installScriptEngine();
        auto w = makeWindow();
        disconnect(w.get(), &MainWindow::forceQuit, w.get(), &MainWindow::goQuit);
        QSignalSpy quit(w.get(), &MainWindow::forceQuit);
        newProject(*w, "cmdline");
        writeBytes("short.lua", "function main()\n  print(\"one\")\nend\n");
        writeBytes("long.lua", "function main()\n  print(\"first\")\n  sleep(1500)\n  print(\"second\")\nend\n");
        QVERIFY(w->getProject()->newScript("short.lua", "main", "", 2, 1, 0));
        QVERIFY(w->getProject()->newScript("long.lua", "main", "", 1, 1, 0));
        // Outside a command-line run terminate only prints.
        w->onTerminate();
        QTRY_VERIFY(QString::fromStdString(w->getOutputText())
                        .contains("termination only possible from command line execution"));
        QVERIFY(!w->isCommandLineRun());
        w->startCommandLineSuite(false);
        QVERIFY(w->isCommandLineRun());
        QTRY_COMPARE_WITH_TIMEOUT(w->getSuiteRunList().size(), 2, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdString(w->getOutputText()).contains("one"), 5000);
        settle();
        // The short script has ended, the long one still runs: no quit yet.
        QCOMPARE(quit.count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(quit.count() == 1, 10000);
        const QString out = QString::fromStdString(w->getOutputText());
        QVERIFY(out.indexOf("first") < out.indexOf("second"));
        w.reset();
        coordinator::setScriptEngineMaker(nullptr);
    }

    void commandLineRunEndsUnasked_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("passes") << QByteArray("  print(\"done\")\n") << 0;
        QTest::newRow("fails") << QByteArray("  error(\"broken\")\n") << 1;
    }
    // The end of a command-line run quits without the save question, also when the run changed
    // the project, leaves the project file as it was on disk, and ends with the status a
    // "-silent" run would: 1 when a script failed.
    void commandLineRunEndsUnasked() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        installScriptEngine();
        auto w = makeWindow();
        newProject(*w, "unasked");
        writeBytes("s.lua", "function main()\n" + body + "end\n");
        QVERIFY(w->getProject()->newScript("s.lua", "main", "", 1, 1, 0));
        w->saveProject();
        const QString prj = w->getProjectPath();
        QFile file(prj);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        file.close();
        // A window closes during the run: the project counts as changed.
        w->closeAllSubWindows();
        QVERIFY(!w->isProjectSaved());
        service.messages.clear();

        w->startCommandLineSuite(false);
        // The quit at the end closes the project.
        QTRY_VERIFY_WITH_TIMEOUT(w->getProjectPath().isEmpty(), 15000);
        QVERIFY2(service.messages.filter("has not been saved").isEmpty(), qPrintable(service.messages.join("|")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), saved);
        QCOMPARE(w->commandLineRunStatus(), status);
        w.reset();
        coordinator::setScriptEngineMaker(nullptr);
    }

    // A new project with the script s.lua (printing "started") and the configuration "lab",
    // whose window is open but does not run (its agent cannot be reached).
    AgentClient* projectWithIdleConfiguration(MainWindow& w, const QString& name) {
        newProject(w, name);
        writeBytes("s.lua", "function main()\n  print(\"started\")\nend\n");
        [&] { QVERIFY(w.getProject()->newScript("s.lua", "main", "", 1, 1, 0)); }();
        client* link = w.getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
        auto* window = new AgentClient(link, &w);
        window->setCurrentFile("lab");
        window->setSaved(true);
        w.getMdiArea()->addSubWindow(window)->showMaximized();
        [&] { QVERIFY(w.getProject()->newConfiguration("lab", "", "127.0.0.1:1", 0)); }();
        return window;
    }

    // A command-line run whose configuration cannot be applied starts no script and ends with 2
    // (nothing else would ever end it); the refusal shows no box, which nobody would close.
    void aCommandLineRunWithoutItsConfigurationEndsWith2() {
        installScriptEngine();
        auto w = makeWindow();
        projectWithIdleConfiguration(*w, "unapplied");
        if (QTest::currentTestFailed()) return;
        service.messages.clear();

        w->startCommandLineSuite(false);
        QTRY_COMPARE_WITH_TIMEOUT(w->leftWithStatus(), 2, 10000);
        QVERIFY(!QString::fromStdString(w->getOutputText()).contains("started"));
        QVERIFY2(service.messages.isEmpty(), qPrintable(service.messages.join("|")));
        QVERIFY(w->getSuiteRunList().isEmpty());
        // A suite the user starts afterwards is no longer the command-line run's.
        w->runSuite();
        QCOMPARE(w->leftWithStatus(), 2);
        w.reset();
        coordinator::setScriptEngineMaker(nullptr);
    }

    // A project configuration whose window shows a configuration that does not run stops every run.
    void aConfigurationThatDoesNotRunStopsTheRuns() {
        installScriptEngine();
        auto w = makeWindow();
        AgentClient* window = projectWithIdleConfiguration(*w, "check");
        if (QTest::currentTestFailed()) return;
        QCOMPARE(w->configFilesItem->childCount(), 1);
        const QString notActive =
            "lab configuration is not active.\n\nPlease manually start configuration before running script.";

        w->setCurrentItem(w->scriptFilesItem->child(0));
        w->menuRunScript();
        QCOMPARE(service.messages, QStringList{notActive});
        QVERIFY(!w->findScriptWindow("s.lua") || !w->findScriptWindow("s.lua")->isRunning());

        // The suite applies and opens what it has, but starts nothing; only the apply speaks (an
        // empty canvas cannot be applied).
        service.messages.clear();
        QVERIFY(w->openScriptWindow("s.lua", "main", ""));
        CodeClient* code = w->findScriptWindow("s.lua");
        w->runSuite();
        QCOMPARE(w->getSuiteConfigWindows().size(), 1);
        QCOMPARE(w->getSuiteConfigWindows().first().data(), window);
        QCOMPARE(w->getSuiteRunList().size(), 1);
        QCOMPARE(service.messages.size(), 1);
        QVERIFY(service.messages.first().startsWith("Configuration cannot be applied! There are no layers."));
        service.messages.clear();
        QTest::qWait(100);
        QVERIFY(!code->isRunning());
        QVERIFY(!QString::fromStdString(w->getOutputText()).contains("started"));
        // The window that was active before the suite comes forward again.
        QTRY_COMPARE_WITH_TIMEOUT(w->getMdiArea()->activeSubWindow()->widget(), static_cast<QWidget*>(code), 3000);

        // After a search that found nothing the next check fails once, silently.
        w->setDiscoveryFailed(true);
        QVERIFY(!w->checkConfigurations(true, true));
        QVERIFY(service.messages.isEmpty());
        QVERIFY(!w->checkConfigurations(false, true));
        QVERIFY(service.messages.isEmpty());

        // A closed configuration window leaves the suite's list.
        delete window;
        QVERIFY(w->getSuiteConfigWindows().first().isNull());
        w->onScriptDone();
        settle();
        w.reset();
        coordinator::setScriptEngineMaker(nullptr);
    }

    void fatalErrorStopsARunningSuite() {
        installScriptEngine();
        auto w = makeWindow();
        newProject(*w, "fatal");
        // Without a running script the error is dropped.
        emit w->fatalError("eth0", "0", "link down");
        settle();
        QVERIFY(service.messages.filter("Fatal Error").isEmpty());
        writeBytes("loop.lua", "function main()\n  while true do sleep(10) end\nend\n");
        QVERIFY(w->getProject()->newScript("loop.lua", "main", "", 1, 1, 0));
        w->runSuite();
        QCOMPARE(w->getSuiteRunList().size(), 1);
        CodeClient* code = w->getSuiteRunList().first();
        QTRY_VERIFY(code->isRunning());
        w->updateScript();
        QVERIFY(w->stopSuiteAct->isEnabled());
        QVERIFY(!w->runSuiteAct->isEnabled());
        emit w->fatalError("eth0", "0", "link down");
        QTRY_VERIFY_WITH_TIMEOUT(!code->isRunning(), 10000);
        QCOMPARE(service.messages.filter("Fatal").value(0), QString("Fatal Error: Interface [eth0] link down"));
        w->updateScript();
        QVERIFY(!w->stopSuiteAct->isEnabled());
        QVERIFY(w->runSuiteAct->isEnabled());
        w.reset();
        coordinator::setScriptEngineMaker(nullptr);
    }
};

int runSuiteVethTest(int argc, char** argv);
int runEntryPauseTest(int argc, char** argv);

int main(int argc, char** argv) {
    // A private home for the settings, the projects and the sockets of the whole run.
    const test::qtTestHome home;
    registerResources();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(PRODUCT_NAME);
    QCoreApplication::setApplicationName(PRODUCT_NAME);
    viewsTest test;
    int failed = QTest::qExec(&test, argc, argv);
    failed += runSuiteVethTest(argc, argv);
    failed += runEntryPauseTest(argc, argv);
    return failed;
}

#include "views_test.moc"
