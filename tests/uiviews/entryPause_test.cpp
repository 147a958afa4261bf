// Pause and continue of a project script, from its row in the project tree and from the Scripts
// menu: the command goes to the script's own window, which holds the running script (here while
// it sleeps) and lets it go on; the other project script stays as it was.
#include "common/scriptedDialogs.h"
#include "controller/coordinator.h"
#include "controller/vyxProject.h"
#include "scripting/luascript.h"
#include "ui/CodeClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/fileDialogs.h"
#include "ui/localMonitor.h"
#include "ui/localProject.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSettings>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace vq;

namespace {

bool writeScript(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QString outputOf(MainWindow& w) {
    return QString::fromStdString(w.getOutputText());
}

} // namespace

class entryPauseTest : public QObject {
    Q_OBJECT

    // Questions are answered No, the project name from the queue.
    test::scriptedDialogs dialogs;
    QString startFolder;

private slots:
    void initTestCase() {
        startFolder = QDir::currentPath();
        setDialogService(&dialogs);
        setFileDialogHook([](const QString&, const QString&, const QString&, bool) { return QString(); });
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("clearOutput", true);
    }
    void cleanupTestCase() {
        setFileDialogHook(nullptr);
        setDialogService(nullptr);
        QDir::setCurrent(startFolder);
    }

    void pauseHoldsTheScriptAndContinueLetsItGoOn_data() {
        QTest::addColumn<bool>("fromRow");
        QTest::newRow("project tree row") << true;
        QTest::newRow("Scripts menu") << false;
    }

    void pauseHoldsTheScriptAndContinueLetsItGoOn() {
        QFETCH(bool, fromRow);
        installScriptEngine();
        {
            auto w = std::make_unique<MainWindow>(0, false, true, false);
            dialogs.reset();
            dialogs.answers = {fromRow ? "pauserow" : "pausemenu"};
            w->newProject();
            QVERIFY(!w->getProjectPath().isEmpty());
            w->getProject()->removeScript("script.lua");
            // A tick every 50 ms while it runs.
            QVERIFY(writeScript("held.lua", "function main()\n  for i = 1, 100 do\n    print(\"tick \" .. i)\n"
                                            "    sleep(50)\n  end\n  print(\"after\")\nend\n"));
            QVERIFY(writeScript("other.lua", "function main()\n  print(\"other ran\")\nend\n"));
            QVERIFY(w->getProject()->newScript("held.lua", "main", "", 2, 1, 0));
            QVERIFY(w->getProject()->newScript("other.lua", "main", "", 1, 1, 0));
            QTreeWidgetItem* heldRow = w->scriptFilesItem->child(0);
            QVERIFY(heldRow->text(0).startsWith("held.lua "));

            w->setCurrentItem(heldRow);
            w->menuRunScript();
            CodeClient* held = w->findScriptWindow("held.lua");
            QVERIFY(held);
            QTRY_VERIFY_WITH_TIMEOUT(outputOf(*w).contains("tick 1"), 10000);
            QVERIFY2(held->isRunning(), qPrintable(outputOf(*w)));

            // Another script's window is in front when the pause is asked for.
            QVERIFY(w->openScriptWindow("other.lua", "main", QString()));
            CodeClient* other = w->findScriptWindow("other.lua");
            QVERIFY(other && other != held);
            QCOMPARE(w->activeScriptWindow(), other);
            if (fromRow) {
                w->setCurrentItem(heldRow);
                w->menuPauseScript();
            } else {
                w->getMdiArea()->setActiveSubWindow(held->getSubWindow());
                QCOMPARE(w->activeScriptWindow(), held);
                w->pauseScript();
            }
            // The command went to the script's own window.
            QCOMPARE(w->activeScriptWindow(), held);
            QCOMPARE(w->getMonitor()->getCoordinator()->getRunState(), 1);
            QTRY_VERIFY2_WITH_TIMEOUT(outputOf(*w).contains("paused at line"), qPrintable(outputOf(*w).right(300)), 10000);
            // Held: no tick comes any more, the script still runs.
            const QString whenPaused = outputOf(*w);
            QTest::qWait(600);
            QCOMPARE(outputOf(*w), whenPaused);
            QVERIFY(!whenPaused.contains("after"));
            QVERIFY(held->isRunning());
            QVERIFY(!other->isRunning());
            w->updateScript();
            QVERIFY(w->contScriptAct->isEnabled());
            QVERIFY(!w->pauseScriptAct->isEnabled());

            if (fromRow) {
                w->setCurrentItem(heldRow);
                w->menuContScript();
            } else {
                w->contScript();
            }
            QCOMPARE(w->getMonitor()->getCoordinator()->getRunState(), 0);
            QTRY_VERIFY_WITH_TIMEOUT(!held->isRunning(), 20000);
            // The last lines reach the output window through queued calls, after the run's end.
            QTRY_VERIFY2_WITH_TIMEOUT(outputOf(*w).contains("resuming execution...") && outputOf(*w).contains("after"),
                                      qPrintable(outputOf(*w).right(300)), 10000);
            const QString out = outputOf(*w);
            QVERIFY(out.indexOf("paused at line") < out.indexOf("resuming execution..."));
            QVERIFY(out.indexOf("resuming execution...") < out.indexOf("after"));
            QVERIFY(out.contains("tick 100"));
            // Only the script that was run ran.
            QVERIFY(!out.contains("other ran"));
            QVERIFY(dialogs.messages.isEmpty());
        }
        coordinator::setScriptEngineMaker(nullptr);
        QDir::setCurrent(startFolder);
    }
};

int runEntryPauseTest(int argc, char** argv) {
    entryPauseTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "entryPause_test.moc"
