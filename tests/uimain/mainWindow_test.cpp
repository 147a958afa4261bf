// The main window's own commands under the offscreen platform: the setting toggles and their
// round trip through a new window, the Window menu, the tray menu and closing without a tray,
// the arguments of a further instance, the Project Explorer's context menu, the project
// information, the script window's Save As, the about box, and the usage report, contact form
// and software update against a local HTTP server (python3 -m http.server).
#include "controller/coordinator.h"
#include "controller/vyxProject.h"
#include "scripting/luascript.h"
#include "core/util/platform.h"
#include "ui/CodeClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/fileDialogs.h"
#include "ui/localProject.h"
#include "ui/programStart.h"
#include "ui/softwareUpdate.h"

#include "common/qtTestHome.h"
#include "common/scriptedDialogs.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <unistd.h>

#include <memory>

using namespace vq;

namespace {

QSettings settings() {
    return QSettings(PRODUCT_NAME, PRODUCT_NAME);
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList actionTexts(const QMenu* menu) {
    QStringList texts;
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QString("-") : a->text());
    return texts;
}

// python3 -m http.server on a free loopback port over a folder; what it logs is kept.
class httpServer {
public:
    explicit httpServer(const QString& folder) {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start("python3", {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder, "0"});
        if (!process.waitForStarted(5000)) return;
        QElapsedTimer t;
        t.start();
        while (port == 0 && t.elapsed() < 10000) {
            process.waitForReadyRead(200);
            output += process.readAllStandardOutput();
            const auto m = QRegularExpression("port (\\d+)").match(QString::fromUtf8(output));
            if (m.hasMatch()) port = m.captured(1).toInt();
        }
    }
    ~httpServer() {
        process.terminate();
        process.waitForFinished(5000);
    }
    QString host() const { return QString("127.0.0.1:%1").arg(port); }
    // Request lines logged so far.
    QString log() {
        log_ += QString::fromUtf8(process.readAllStandardError());
        return log_;
    }
    int port = 0;

private:
    QProcess process;
    QByteArray output;
    QString log_;
};

bool run(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.start(program, arguments);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class mainWindowTest : public QObject {
    Q_OBJECT

private:
    // Text questions answer from the queue (an empty queue cancels), message boxes with the button
    // set (Yes unless a test says otherwise), the about box from its queue (Ok when empty).
    test::scriptedDialogs service;
    QString startFolder;

    std::unique_ptr<MainWindow> makeWindow() { return std::make_unique<MainWindow>(0, false, true, false); }

    void newProject(MainWindow& w, const QString& name) {
        service.answers = {name};
        service.button = QMessageBox::Yes;
        w.newProject();
    }

    // A script file in the temporary folder, opened in its window.
    CodeClient* openScript(MainWindow& w, const QString& folder, const QString& name) {
        writeBytes(folder + "/" + name, "x = 1\n");
        if (!w.openScriptWindow(folder + "/" + name, "main", QString())) return nullptr;
        return w.activeScriptWindow();
    }

private slots:
    void init() {
        startFolder = QDir::currentPath();
        service.reset();
        service.button = QMessageBox::Yes;
        setDialogService(&service);
        QSettings s = settings();
        for (const char* key : {"projectName", "startAgent", "dynamicCfg", "checkSoftware", "clearOutput",
                                "virtualHardware", "webServer", "updateServer", "updatePublicKey"})
            s.remove(key);
    }
    void cleanup() {
        setFileDialogHook(nullptr);
        setDialogService(nullptr);
        QDir::setCurrent(startFolder);
    }

    // Each toggle stores the negation of the stored value (the default when none), and a new
    // window shows what the last one stored.
    void settingTogglesRoundTrip() {
        const struct {
            const char* key;
            bool defaultValue;
            void (MainWindow::*toggle)();
        } cases[] = {{"startAgent", true, &MainWindow::startAgentFlag},
                     {"dynamicCfg", false, &MainWindow::enableDynamicCfg},
                     {"checkSoftware", true, &MainWindow::toggleCheckNewSoftware},
                     {"clearOutput", true, &MainWindow::toggleClearOutput},
                     {"virtualHardware", false, &MainWindow::toggleVirtualHardware}};
        {
            auto w = makeWindow();
            for (const auto& c : cases) {
                (w.get()->*c.toggle)();
                QCOMPARE(settings().value(c.key).toBool(), !c.defaultValue);
                (w.get()->*c.toggle)();
                QCOMPARE(settings().value(c.key).toBool(), c.defaultValue);
                (w.get()->*c.toggle)();
            }
        }
        auto w = makeWindow();
        for (const auto& c : cases) QCOMPARE(settings().value(c.key).toBool(), !c.defaultValue);
        w->updateAgents();
        w->updateHelpMenu();
        QCOMPARE(w->startAgentAct->isChecked(), false);
        QCOMPARE(w->dynamicCfgAct->isChecked(), true);
        QCOMPARE(w->virtualHardwareAct->isChecked(), true);
        QCOMPARE(w->checkSoftwareAct->isChecked(), false);
        QCOMPARE(w->clearOutputAct->isChecked(), false);
    }

    // The built-in agent makes its virtual media when it starts: the switch says so, either way.
    void virtualHardwareSaysWhenItTakesEffect() {
        auto w = makeWindow();
        for (int i = 0; i < 2; ++i) {
            service.messages.clear();
            w->toggleVirtualHardware();
            QCOMPARE(service.messages.size(), 1);
            QVERIFY2(service.messages.front().contains("from its next start"), qPrintable(service.messages.front()));
        }
    }

    // New offers "newProject" and the check box as "startAgent" stands; Save As offers the
    // current name and no check box.
    void projectFormsOfferNameAndLocalAgent() {
        auto w = makeWindow();
        newProject(*w, "form");
        w->startAgentFlag();
        newProject(*w, "form2");
        service.answers = {"form3"};
        w->saveAsProject();
        QCOMPARE(service.formChecks, (QStringList{"ticked", "unticked", "none"}));
        QCOMPARE(service.formNames, (QStringList{"newProject", "newProject", "form2"}));
        QCOMPARE(service.labels, (QStringList{"What is the name of the project?", "What is the name of the project?",
                                              "What name do you want to save this project as?"}));
        QVERIFY(QFile::exists(QString::fromStdString(homeFolder()) + "/projects/form3/form3.prj"));
    }

    void windowMenuNumbersTenChildren() {
        auto w = makeWindow();
        w->updateWindowMenu();
        for (QAction* a : {w->closeAct, w->closeAllAct, w->tileAct, w->cascadeAct, w->nextAct, w->previousAct})
            QVERIFY(!a->isEnabled());
        QVERIFY(!w->separatorAct->isVisible());
        QCOMPARE(actionTexts(w->windowMenu).size(), 9);

        QTemporaryDir dir;
        for (int i = 1; i <= 10; ++i) QVERIFY(openScript(*w, dir.path(), QString("s%1.lua").arg(i)));
        w->updateWindowMenu();
        for (QAction* a : {w->closeAct, w->closeAllAct, w->tileAct, w->cascadeAct, w->nextAct, w->previousAct})
            QVERIFY(a->isEnabled());
        QVERIFY(w->separatorAct->isVisible());
        const QList<QAction*> entries = w->windowMenu->actions().mid(9);
        QCOMPARE(entries.size(), 10);
        for (int i = 0; i < 9; ++i)
            QCOMPARE(entries.at(i)->text(), QString("&%1 %2/s%1.lua").arg(i + 1).arg(dir.path()));
        QCOMPARE(entries.at(9)->text(), QString("10 %1/s10.lua").arg(dir.path()));
        int checked = 0;
        for (QAction* a : entries) checked += a->isChecked() ? 1 : 0;
        QCOMPARE(checked, 1);
        QVERIFY(entries.at(9)->isChecked());

        // The third entry activates its window.
        entries.at(2)->trigger();
        QCOMPARE(w->getMdiArea()->activeSubWindow(), w->getMdiArea()->subWindowList().at(2));
    }

    void closingChildWindowsMarksTheProjectChanged() {
        auto w = makeWindow();
        newProject(*w, "closing");
        QVERIFY(w->isProjectSaved());
        // The new project's script exists: Save writes it without asking for a name.
        QVERIFY(!w->activeScriptWindow()->isUntitled());
        // Close with no child window: nothing closes, the project counts as changed.
        w->closeAllSubWindows();
        w->saveProject();
        w->closeActiveSubWindow();
        QVERIFY(!w->isProjectSaved());
        w->saveProject();

        QTemporaryDir dir;
        QVERIFY(openScript(*w, dir.path(), "a.lua"));
        QVERIFY(openScript(*w, dir.path(), "b.lua"));
        QCOMPARE(w->countScriptWindows(), 2);
        // closeConfig leaves a script window alone; closeScript closes it.
        w->closeConfig();
        QCOMPARE(w->countScriptWindows(), 2);
        w->closeScript();
        QTRY_COMPARE(w->countScriptWindows(), 1);
        QVERIFY(!w->isProjectSaved());
        w->saveProject();
        w->closeAllSubWindows();
        QTRY_COMPARE(w->countScriptWindows(), 0);
        QVERIFY(!w->isProjectSaved());
    }

    void trayMenuAndIcon() {
        auto w = makeWindow();
        QCOMPARE(w->trayActions.size(), 7);
        w->trayActions.at(5)->trigger();   // Close
        QVERIFY(!w->isVisible());
        w->iconActivated(QSystemTrayIcon::Context);
        QVERIFY(!w->isVisible());
        w->iconActivated(QSystemTrayIcon::Trigger);
        QVERIFY(w->isVisible());
        QVERIFY(w->isMaximized());
        w->trayActions.at(0)->trigger();   // Minimize
        QVERIFY(w->isMinimized());
        w->trayActions.at(2)->trigger();   // Move does nothing
        QVERIFY(w->isMinimized());
        w->trayActions.at(4)->trigger();   // Restore
        QVERIFY(!w->isMinimized());
        QVERIFY(!w->isMaximized());
        w->hide();
        w->iconActivated(QSystemTrayIcon::DoubleClick);
        QVERIFY(w->isVisible());
        QVERIFY(w->isMaximized());
    }

    // Offscreen there is no tray: closing the window quits as Exit does, so a cancelled save
    // keeps the window, the project and the icon.
    void closingWithoutATrayQuits() {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        auto w = makeWindow();
        newProject(*w, "closeme");
        w->add();
        service.button = QMessageBox::Cancel;
        w->close();
        QVERIFY(w->isVisible());
        QVERIFY(!w->getProjectPath().isEmpty());
        service.button = QMessageBox::No;
        w->close();
        QVERIFY(w->getProjectPath().isEmpty());
        QVERIFY(!w->getTrayIcon()->isVisible());
    }

    void furtherInstanceArguments() {
        const struct {
            QStringList arguments, expected;
        } cases[] = {{{"/opt/vq/vqm"}, {"-ni"}},
                     {{"/opt/vq/vqm", "-load", "x.prj"}, {"-ni", "-load", "x.prj"}},
                     {{"/opt/vq/vqm", "stray", "-run", "my project.prj"}, {"-ni", "-run", "my project.prj"}}};
        for (const auto& c : cases) QCOMPARE(MainWindow::newInstanceArguments(c.arguments), c.expected);
    }

    void projectTreeContextMenu() {
        auto w = makeWindow();
        newProject(*w, "menus");
        localProject* p = w->getProject();
        writeBytes(QDir::currentPath() + "/off.lua", "y = 2\n");
        QVERIFY(p->newScript("off.lua", "run", "", 5, 0, 0));
        QVERIFY(p->newConfiguration("lab", "a.cfg", "10.0.0.1:2105", 0));
        QVERIFY(p->newConfiguration("bare", "", "10.0.0.2:2105", 0));

        // The open, active script.lua: Open disabled, Close enabled, "None" checked.
        std::unique_ptr<QMenu> menu(w->makeProjectMenu(w->scriptFilesItem->child(0)));
        QVERIFY(menu);
        QCOMPARE(actionTexts(menu.get()),
                 (QStringList{"&Remove From Project", "Open Script", "&Close Script", "Disable Script",
                              "Assign Configuration", "Set Entry for Script", "Set Priority for Script", "R&un",
                              "&Continue", "S&top"}));
        QVERIFY(!w->menuOpenScriptAct->isEnabled());
        QVERIFY(w->menuCloseScriptAct->isEnabled());
        QMenu* assign = menu->actions().at(4)->menu();
        QVERIFY(assign);
        QCOMPARE(actionTexts(assign), (QStringList{"lab", "bare", "None"}));
        QVERIFY(assign->actions().at(2)->isChecked());
        QVERIFY(!assign->actions().at(0)->isChecked());
        QCOMPARE(w->getCurrentItem(), w->scriptFilesItem->child(0));

        // The disabled script without a window.
        menu.reset(w->makeProjectMenu(w->scriptFilesItem->child(1)));
        QCOMPARE(menu->actions().at(3)->text(), QString("Enable Script"));
        QVERIFY(w->menuOpenScriptAct->isEnabled());
        QVERIFY(!w->menuCloseScriptAct->isEnabled());

        // A configuration row.
        menu.reset(w->makeProjectMenu(w->configFilesItem->child(0)));
        QCOMPARE(actionTexts(menu.get()),
                 (QStringList{"&Remove From Project", "Open Config", "&Close Config", "Change Address",
                              "Reset Address", "Set Information", "-", "A&pply Config", "Stop Config"}));
        QVERIFY(w->menuOpenConfigAct->isEnabled());
        QVERIFY(!w->menuCloseConfigAct->isEnabled());

        // Folder rows: "Script Files" offers to add only a script that the project lacks.
        QVERIFY(!w->makeProjectMenu(w->scriptFilesItem));
        QVERIFY(!w->makeProjectMenu(w->configFilesItem));
        QVERIFY(!w->makeProjectMenu(nullptr));
        QTemporaryDir dir;
        QVERIFY(openScript(*w, dir.path(), "outside.lua"));
        menu.reset(w->makeProjectMenu(w->scriptFilesItem));
        QVERIFY(menu);
        QCOMPARE(actionTexts(menu.get()), QStringList{"A&dd To Project"});
        QVERIFY(w->addToProjectAct->isEnabled());
    }

    // The information text is stored on one line and comes back with its line breaks.
    void projectInformationRoundTrip() {
        QString path;
        {
            auto w = makeWindow();
            newProject(*w, "info");
            path = w->getProjectPath();
            service.answers = {"first line\nsecond line"};
            w->menuInfo();
            QCOMPARE(service.prepared.last(), QString());
            QCOMPARE(w->getProject()->getInformation(), std::string("first line\\second line"));
            QVERIFY(!w->isProjectSaved());
            w->saveProject();
            service.answers = {};
            w->menuInfo();   // cancelled: nothing changes
            QVERIFY(w->isProjectSaved());
        }
        auto w = makeWindow();
        QVERIFY(w->openProjectFile(path, true, false));
        QCOMPARE(w->getProject()->getInformation(), std::string("first line\\second line"));
        service.answers = {"first line\nsecond line"};
        w->menuInfo();
        QCOMPARE(service.prepared.last(), QString("first line\nsecond line"));
        // Shown 3 s after opening, with its line breaks.
        QTRY_VERIFY_WITH_TIMEOUT(service.messages.contains("first line\nsecond line"), 6000);
    }

    void scriptSaveAsAsksForAFile() {
        auto w = makeWindow();
        QTemporaryDir dir;
        QStringList asked;
        QString answer;
        setFileDialogHook([&](const QString& title, const QString&, const QString& filter, bool save) {
            asked << title << filter << (save ? "save" : "open");
            return answer;
        });
        service.answers = {"fresh.lua"};
        CodeClient* c = w->createScriptWindow(QString());
        QVERIFY(c);
        QCOMPARE(service.labels.last(), QString("Script name ?"));
        c->editor()->setPlainText("print('ä')\n");
        // Never written: Save goes to the file dialog; cancelling keeps it untitled.
        w->saveScript();
        QCOMPARE(asked, (QStringList{"Save Script File...", "Script Files (*.lua);;All Files (*)", "save"}));
        QVERIFY(c->isUntitled());
        QCOMPARE(c->currentFile(), QString("fresh.lua"));
        answer = dir.path() + "/fresh.lua";
        w->saveScript();
        QVERIFY(!c->isUntitled());
        QCOMPARE(c->currentFile(), answer);
        QCOMPARE(fileBytes(answer), QString("print('ä')\n").toUtf8());
        QCOMPARE(c->windowTitle(), answer);
        // A file that cannot be written: the window takes the name and says so.
        answer = dir.path() + "/missing/other.lua";
        w->saveAsScript();
        QVERIFY(service.messages.last().startsWith("Failed to save script " + answer + "..."));
        QCOMPARE(c->currentFile(), answer);
    }

    // Pause holds the running script at a line, Continue lets it go on, Stop ends it.
    void pauseAndContinueAScript() {
        installScriptEngine();
        auto w = makeWindow();
        QTemporaryDir dir;
        writeBytes(dir.path() + "/loop.lua", "function main()\n  while true do\n    local x = 1\n  end\nend\n");
        QVERIFY(w->openScriptWindow(dir.path() + "/loop.lua", "main", ""));
        CodeClient* c = w->activeScriptWindow();
        QVERIFY(c->runScript());
        c->pause();
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdString(w->getOutputText()).contains("paused at line 3"), 10000);
        QVERIFY(c->isRunning());
        c->resume();
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdString(w->getOutputText()).contains("resuming execution..."), 10000);
        c->stopScript();
        QTRY_VERIFY_WITH_TIMEOUT(c->runAct->isEnabled(), 10000);
        w.reset();
        coordinator::setScriptEngineMaker(nullptr);
    }

    void aboutBoxAndItsPages() {
        auto w = makeWindow();
        service.aboutAnswers = {QMessageBox::No, QMessageBox::Help, QMessageBox::Ok};
        w->about();
        QCOMPARE(service.aboutTitle, QString("About Velotra Quillmar..."));
        QVERIFY(service.aboutText.startsWith("<h3><b>Velotra Quillmar</b></h3>Version 1.00b2134k<br/><br/>"));
        QCOMPARE(service.pages, (QStringList{":/res/terms.html", ":/res/priv.html"}));
        for (const QString& page : service.pages) QVERIFY(QFile(page).size() > 100);
    }

    void versionOrder() {
        const struct {
            const char *a, *b;
            int order;
        } cases[] = {{"1.00b2134k", "1.00b2134k", 0}, {"1.00b2135k", "1.00b2134k", 1}, {"1.00b2134k", "1.00b999k", 1},
                     {"1.01b1a", "1.00b2134k", 1},     {"1.00b2133k", "1.00b2134k", -1}, {"1.00b2134k", "1.00b2134", 1},
                     {"2", "10", -1}};
        for (const auto& c : cases) {
            const int got = compareVersions(c.a, c.b);
            QCOMPARE(got < 0 ? -1 : (got > 0 ? 1 : 0), c.order);
        }
    }

    // Nothing is requested while no host is set; the report and the contact form reach the
    // configured server with their values percent-encoded.
    void usageReportAndContactForm() {
        QTemporaryDir root;
        httpServer server(root.path());
        QVERIFY(server.port > 0);
        auto w = makeWindow();
        w->sendUsageReport();
        w->checkSoftwareUpdate(false);
        QVERIFY(service.messages.isEmpty());
        service.answers = {"a & b = c\nline two"};
        w->contactRequest();
        QVERIFY(service.messages.last().startsWith("Your message has not been sent"));
        QTest::qWait(300);
        QVERIFY(!server.log().contains("GET"));

        settings().setValue("webServer", server.host());
        w->sendUsageReport();
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("&version=Velotra%20Quillmar%20v1.00b2134k%20Linux%20%5B%5D "),
                                 10000);
        QVERIFY(server.log().contains(QRegularExpression("GET /qm_newAccess.php\\?id=[0-9a-f]{32}&version=")));

        // The server answers 404 here: not sent.
        service.answers = {"a & b = c\nline two"};
        w->contactRequest();
        QCOMPARE(service.messages.last(), QString("Your message could not be sent. Please try again later..."));
        QTRY_VERIFY_WITH_TIMEOUT(
            server.log().contains("GET /qm_questions.php?email=&name=&loggedIn=1&msg=a%20%26%20b%20%3D%20c%0Aline%20two "),
            5000);
        writeBytes(root.path() + "/qm_questions.php", "ok");
        service.answers = {"hello"};
        w->contactRequest();
        QCOMPARE(service.messages.last(), QString("Your message has been sent. Thank you!"));
    }

    void softwareUpdateChecksVersionAndSignature() {
        QTemporaryDir root;
        const QString updates = root.path() + "/updates/VQM";
        QVERIFY(QDir().mkpath(updates));
        httpServer server(root.path());
        QVERIFY(server.port > 0);
        // A launcher file named by path.vq, and a package that replaces it with a script that
        // leaves a mark when it runs.
        QTemporaryDir work;
        const QString launcher = work.path() + "/launcher";
        const QString mark = work.path() + "/started";
        writeBytes(launcher, "old launcher");
        const QString pathFile = QString::fromStdString(privateTempFolder()) + "/path.vq";
        writeBytes(pathFile, "\"" + launcher.toUtf8() + "\"\n");
        const QByteArray script = "#!/bin/sh\ntouch '" + mark.toUtf8() + "'\n";
        writeBytes(work.path() + "/plain", script);
        QVERIFY(run("python3", {"-c", "import sys,zlib; open(sys.argv[2],'wb').write(zlib.compress(open(sys.argv[1],'rb').read()))",
                                work.path() + "/plain", updates + "/app.dz"}));
        QVERIFY(run("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                                work.path() + "/key.pem"}));
        QVERIFY(run("openssl", {"pkey", "-in", work.path() + "/key.pem", "-pubout", "-out", work.path() + "/pub.pem"}));
        QVERIFY(run("openssl", {"dgst", "-sha256", "-sign", work.path() + "/key.pem", "-out", updates + "/app.dz.sig",
                                updates + "/app.dz"}));
        const QByteArray goodSignature = fileBytes(updates + "/app.dz.sig");
        const QString size = QString::number(QFile(updates + "/app.dz").size());
        settings().setValue("updateServer", server.host());
        settings().setValue("updatePublicKey", work.path() + "/pub.pem");
        auto w = makeWindow();

        // The running version: only the interactive check says so.
        writeBytes(updates + "/info.txt", (size + " 1.00b2134k\r\n").toUtf8());
        w->checkSoftwareUpdate(false);
        QVERIFY(service.messages.isEmpty());
        w->softwareUpdate();
        QCOMPARE(service.messages.last(), QString("No software updates were found..."));
        // One token: nothing at all.
        service.messages.clear();
        writeBytes(updates + "/info.txt", "1.00b9999k\n");
        w->softwareUpdate();
        QVERIFY(service.messages.isEmpty());
        // An older version is refused.
        writeBytes(updates + "/info.txt", (size + " 1.00b2133k\n").toUtf8());
        w->checkSoftwareUpdate(false);
        QVERIFY(service.messages.last().contains("older than the running version"));
        // A newer version: refused without a key to check it, and with a signature of other bytes.
        writeBytes(updates + "/info.txt", (size + " 1.00b2135k\n").toUtf8());
        settings().remove("updatePublicKey");
        w->checkSoftwareUpdate(false);
        QVERIFY(service.messages.last().contains("no key to check it is set"));
        settings().setValue("updatePublicKey", work.path() + "/pub.pem");
        QByteArray bad = goodSignature;
        bad[bad.size() / 2] = char(bad[bad.size() / 2] ^ 0x55);
        writeBytes(updates + "/app.dz.sig", bad);
        w->checkSoftwareUpdate(false);
        QVERIFY(service.messages.last().contains("does not carry a valid signature"));
        QCOMPARE(fileBytes(launcher), QByteArray("old launcher"));
        // Signed and newer: the launcher is replaced whole and started.
        writeBytes(updates + "/app.dz.sig", goodSignature);
        QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        w->checkSoftwareUpdate(false);
        QCOMPARE(fileBytes(launcher), script);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mark), 10000);
        QVERIFY(!QFile::exists(launcher + ".new"));
        QFile::remove(pathFile);
    }
};

int main(int argc, char** argv) {
    // A private home for the settings, the projects and the temporary folder of the whole run.
    vq::test::qtTestHome home;
    registerResources();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(PRODUCT_NAME);
    QCoreApplication::setApplicationName(PRODUCT_NAME);
    mainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "mainWindow_test.moc"
