// Projects in the main window: the project file commands with the Project Explorer tree and the
// title, a round trip through a restarted window, Save As, export and import of the archive, the
// recent projects and the File-menu state, and the script windows on their engines.
#include "controller/coordinator.h"
#include "controller/vyxProject.h"
#include "scripting/luascript.h"
#include "core/util/platform.h"
#include "ui/CodeClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/fileDialogs.h"
#include "ui/localProject.h"

#include "common/scriptedDialogs.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <unistd.h>

#include <cstdint>
#include <memory>

using namespace vq;

namespace {

// A file that can't be opened gives the same empty array as an empty one, so a missing file shows
// up only where the expected bytes are known and not empty.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces whatever the file held; the folder must exist already. QVERIFY returns from this helper
// alone: a failure marks the running test as failed, but the caller carries on with its next line.
// The bytes are flushed when f goes out of scope.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Column 0 of the direct children in tree order, so a comparison checks both the texts and their
// order.
QStringList rows(QTreeWidgetItem* folder) {
    QStringList list;
    for (int i = 0; i < folder->childCount(); ++i) list << folder->child(i)->text(0);
    return list;
}

QString projects() {
    return QString::fromStdString(homeFolder()) + "/projects";
}

// One archive entry as raw bytes. The name keeps the separators used in the archive, which are
// backslashes for files in subfolders.
struct record {
    QByteArray name, content;
};

// Reads records laid end to end, with no header and no count: a name length, the name, a content
// length, the content. A record cut short ends the loop, and the complete ones before it are
// returned.
std::vector<record> parseArchive(const QByteArray& data) {
    std::vector<record> out;
    int at = 0;
    // Takes four bytes, lowest first, and moves the read position past them: 2c 01 00 00 gives
    // 300. With fewer than four bytes left it clears ok and leaves the position alone. Reading
    // through unsigned char keeps bytes from 0x80 up from turning negative before they are
    // shifted.
    auto length = [&](bool& ok) {
        ok = at + 4 <= data.size();
        if (!ok) return 0u;
        const auto* p = reinterpret_cast<const unsigned char*>(data.constData() + at);
        at += 4;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    while (at < data.size()) {
        bool ok = false;
        const uint32_t n = length(ok);
        if (!ok || at + int(n) > data.size()) break;
        record r;
        r.name = data.mid(at, int(n));
        at += int(n);
        const uint32_t c = length(ok);
        if (!ok || at + int(c) > data.size()) break;
        r.content = data.mid(at, int(c));
        at += int(c);
        out.push_back(r);
    }
    return out;
}

// The reverse of the length reader in parseArchive: byte i holds bits 8*i to 8*i+7, so 300 becomes
// 2c 01 00 00.
QByteArray lengthBytes(uint32_t n) {
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = char((n >> (8 * i)) & 0xff);
    return b;
}

} // namespace

// Qt Test runs each private slot as a test in the order of declaration, with init() before and
// cleanup() after it; initTestCase() runs once at the start. The tests share the dialog service,
// the stored settings, the projects folder and the current directory of the process, so whatever a
// test changes there has to be reset in init() or cleanup(). The Q_OBJECT class sits in a source
// file, which is why the generated moc file is included at the end.
class projectTest : public QObject {
    Q_OBJECT

private:
    // Outlives the single tests. init() empties its queue and its logs but leaves the button as
    // the last test set it, so a test that depends on a certain button sets it itself or goes
    // through newProject().
    test::scriptedDialogs service;
    // Creating a project or saving it under a new name moves the process into the project folder;
    // cleanup() goes back here so that the next test doesn't start inside a folder that init()
    // deletes.
    QString startFolder;

    // The caller owns the window, so it is destroyed at the end of the test, also when a failed
    // check returns early.
    std::unique_ptr<MainWindow> makeWindow() { return std::make_unique<MainWindow>(0, false, true, false); }

    // Replaces the answer queue with this one name and leaves the button at Yes. A test that wants
    // another button must set it after this call.
    void newProject(MainWindow& w, const QString& name) {
        service.answers = {name};
        service.button = QMessageBox::Yes;
        w.newProject();
    }

private slots:
    // Text questions answer from the queue (an empty queue cancels; an empty answer takes the
    // proposal as it stands), message boxes with the button set (Yes unless a test says
    // otherwise), list boxes with the first item.
    void initTestCase() {
        service.button = QMessageBox::Yes;
        // init() doesn't touch this, so it holds for the whole run.
        service.emptyKeepsInitial = true;
    }
    void init() {
        startFolder = QDir::currentPath();
        // Has to be in place before a test makes a window, or a question would wait for a user.
        setDialogService(&service);
        service.answers.clear();
        service.messages.clear();
        service.labels.clear();
        // The recent projects are kept in the settings, beyond the end of the process. Without
        // this, entries of earlier tests or runs would upset the menu checks in
        // recentProjectsAndFileMenuState().
        QSettings(PRODUCT_NAME, PRODUCT_NAME).remove("projectName");
        // Deletes everything in the projects folder below homeFolder(), so that names such as
        // "demo" are free again. The run needs a home folder whose projects may be lost.
        QDir(projects()).removeRecursively();
    }
    // Runs after failed tests too, so nothing here may rely on a test having reached its end.
    void cleanup() {
        // The export test's hook refers to a local variable of that test and must not be called
        // once the test has returned.
        setFileDialogHook(nullptr);
        setDialogService(nullptr);
        QDir::setCurrent(startFolder);
    }

    void projectNamesNamingOneFolderOnly() {
        // The last entry separates a check of the whole name from a check of its beginning: "."
        // and ".." are refused, yet "..x" is an ordinary folder name.
        const struct {
            const char* name;
            bool valid;
        } cases[] = {{"demo", true}, {"my project", true}, {"", false}, {".", false}, {"..", false},
                     {"a/b", false}, {"a\\b", false},    {"a\nb", false}, {"..x", true}};
        for (const auto& c : cases) QCOMPARE(isValidProjectName(QString::fromUtf8(c.name)), c.valid);
    }

    void newProjectWritesTemplateTreeAndTitle() {
        auto w = makeWindow();
        newProject(*w, "demo");
        const QString folder = projects() + "/demo";
        const QString path = folder + "/demo.prj";
        QCOMPARE(w->getProjectPath(), path);
        QCOMPARE(fileBytes(folder + "/script.lua"),
                 QByteArray("--Velotra Quillmar Script Template\n\nfunction main()\n\tclearOutput();\nend\n"));
        // Read back from disk into a separate object, so the checks cover what was written and not
        // what the window holds in memory.
        vyxProject stored;
        QVERIFY(stored.load(path.toStdString()));
        QCOMPARE(stored.getScripts().size(), size_t(1));
        const projectScript& s = stored.getScripts()[0];
        QCOMPARE(s.getFile(), std::string("script.lua"));
        QCOMPARE(s.getEntry(), std::string("main"));
        QCOMPARE(s.getPriority(), 1);
        QCOMPARE(int(s.getEnabled()), 1);
        // (a maximized child window adds its own title behind, as the MDI area does)
        QVERIFY(w->windowTitle().startsWith("[Velotra Quillmar] {" + path + "}"));
        // The row leaves out the configuration when the script has none; the round trip test shows
        // a row with one.
        QCOMPARE(rows(w->scriptFilesItem), QStringList{"script.lua {entry:main, priority:1}"});
        QCOMPARE(QDir::currentPath(), folder);
        // The name question refuses what does not name one folder and asks again.
        service.answers = {"../evil"};
        w->saveAsProject();
        QVERIFY(!QDir(projects() + "/../evil").exists());
        QVERIFY(service.messages.last().contains("cannot be a project name"));
    }

    // Everything the project file holds survives a save and a new window that opens it.
    void projectRoundTripThroughARestartedWindow() {
        QString path;
        std::vector<projectScript> scripts;
        std::vector<projectConfig> configs;
        std::string info;
        {
            // The inner block destroys this window before the second one is made, so the project
            // can only come back from its file.
            auto w = makeWindow();
            newProject(*w, "trip");
            path = w->getProjectPath();
            writeBytes(projects() + "/trip/s.lua", "x = 1\n");
            localProject* p = w->getProject();
            QVERIFY(p->newScript("s.lua", "run", "lab", 5, 0, 0));
            QVERIFY(p->newConfiguration("lab", "a.cfg", "10.0.0.1:2105", 0));
            // A configuration without a file: its row has just the braces, with nothing in front
            // of them.
            QVERIFY(p->newConfiguration("bare", "", "10.0.0.2:2106", 0));
            // One backslash in the stored text stands for a line break; the message box further
            // down shows it as "\n".
            p->setInformation("first line\\second line");
            QCOMPARE(rows(w->scriptFilesItem),
                     (QStringList{"script.lua {entry:main, priority:1}", "s.lua {entry:run, priority:5, config:lab}"}));
            QVERIFY(!(w->scriptFilesItem->child(1)->flags() & Qt::ItemIsEnabled));
            QCOMPARE(rows(w->configFilesItem), (QStringList{"a.cfg {10.0.0.1:2105|lab}", "{10.0.0.2:2106|bare}"}));
            w->add();   // the open script window is in the project already: nothing new, but unsaved
            QVERIFY(w->windowTitle().contains(" *}"));
            w->saveProject();
            QVERIFY(w->isProjectSaved());
            QVERIFY(!w->windowTitle().contains(" *"));
            // Copies, taken after the save because saving sets the open flags from the windows,
            // and before closeProject() empties the project.
            scripts = p->getScripts();
            configs = p->getConfigurations();
            info = p->getInformation();
            // Gives 1 here, with the changes just saved. The test of the cancelled close has the
            // other results: 2 for Cancel and 0 for No.
            QCOMPARE(w->closeProject(true, false), 1);
            QCOMPARE(w->scriptFilesItem->childCount(), 0);
            QVERIFY(w->windowTitle().startsWith("[Velotra Quillmar] "));
            QVERIFY(!w->windowTitle().contains("{"));
            QVERIFY(w->getProject()->getInformation().empty());
        }
        auto w = makeWindow();
        QVERIFY(w->openProjectFile(path, true, false));
        localProject* p = w->getProject();
        // The open flags were written from the windows: the new project's script window was open.
        QCOMPARE(p->getScripts().size(), scripts.size());
        for (size_t i = 0; i < scripts.size(); ++i) QVERIFY(p->getScripts()[i] == scripts[i]);
        // One configuration is added at load, the others when their agents come up.
        std::vector<projectConfig> loaded = p->getConfigurations();
        // Added ones first, pending ones behind: "lab", then "bare". That is the saved order, so
        // the loop below can compare by index.
        for (const projectConfig& c : p->getPendingConfigurations()) loaded.push_back(c);
        QCOMPARE(loaded.size(), configs.size());
        for (size_t i = 0; i < configs.size(); ++i) {
            QCOMPARE(loaded[i].getFile(), configs[i].getFile());
            QCOMPARE(loaded[i].getName(), configs[i].getName());
            QCOMPARE(loaded[i].getAgentAddress(), configs[i].getAgentAddress());
            QCOMPARE(loaded[i].getOpen(), configs[i].getOpen());
        }
        QCOMPARE(p->getInformation(), info);
        // "bare" is still pending and has no row yet.
        QCOMPARE(rows(w->configFilesItem), QStringList{"a.cfg {10.0.0.1:2105|lab}"});
        // The entry marked open opened its script window.
        QCOMPARE(w->countScriptWindows(), 1);
        QVERIFY(scripts[0].getOpen());
        // The information text is shown on two lines by the window's own timer.
        QTRY_VERIFY_WITH_TIMEOUT(service.messages.contains("first line\nsecond line"), 6000);
        // Opening it again asks first; No keeps everything.
        service.button = QMessageBox::No;
        // Declining the reload still counts as success, since the project is open.
        QVERIFY(w->openProjectFile(path, true, false));
        QVERIFY(service.messages.last().startsWith("Do you want to load this project again?"));
        QCOMPARE(w->getProjectPath(), path);
        // A file that is no project leaves no project open.
        writeBytes(projects() + "/bad.prj", "2106\n");
        service.button = QMessageBox::Yes;
        QVERIFY(!w->openProjectFile(projects() + "/bad.prj", true, false));
        // The project that was open before doesn't come back when the new file fails to load.
        QVERIFY(w->getProjectPath().isEmpty());
        QCOMPARE(w->scriptFilesItem->childCount(), 0);
    }

    void cancelledCloseKeepsTheProject() {
        auto w = makeWindow();
        newProject(*w, "keep");
        // Marks the project as unsaved; without a change there would be nothing to ask about on
        // closing.
        w->add();
        service.button = QMessageBox::Cancel;
        QCOMPARE(w->closeProject(true, false), 2);
        QVERIFY(!w->getProjectPath().isEmpty());
        QCOMPARE(w->scriptFilesItem->childCount(), 1);
        service.button = QMessageBox::No;
        // The changes are dropped and the project is closed, whereas after the 2 above it stayed
        // open with its script row.
        QCOMPARE(w->closeProject(true, false), 0);
        QVERIFY(w->getProjectPath().isEmpty());
    }

    void newScriptOutsideAndInsideTheProject() {
        auto w = makeWindow();
        newProject(*w, "scripts");
        // One empty answer, not an empty queue: it accepts the proposed name, where an empty queue
        // would cancel. The No then keeps the script out of the project, so the count stays at the
        // template's one script.
        service.answers = {""};
        service.button = QMessageBox::No;
        w->newScript();
        QCOMPARE(service.initialTexts.last(), QString("newscript1.lua"));
        QCOMPARE(w->activeScriptWindow()->currentFile(), QString("newscript1.lua"));
        QVERIFY(w->activeScriptWindow()->isUntitled());
        QCOMPARE(w->getProject()->getScripts().size(), size_t(1));
        service.answers = {"extra.lua"};
        service.button = QMessageBox::Yes;
        w->newScript();
        QCOMPARE(w->getProject()->getScripts().size(), size_t(2));
        QVERIFY(QFile::exists(projects() + "/scripts/extra.lua"));
        // Unlike add(), this way of taking a script into the project leaves no unsaved change
        // behind.
        QVERIFY(w->isProjectSaved());
    }

    void exitWithACancelledSaveKeepsWindowAndTrayIcon() {
        auto w = makeWindow();
        newProject(*w, "quit");
        w->add();
        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
        service.button = QMessageBox::Cancel;
        // Read before quitting and compared afterwards, because a desktop without a tray shows no
        // icon in the first place.
        const bool trayShown = w->getTrayIcon() && w->getTrayIcon()->isVisible();
        w->goQuit();
        QCOMPARE(service.messages.last(), QString("The '%1' project has not been saved.\n\nDo you want to save the "
                                                  "project?").arg(w->getProjectPath()));
        QCOMPARE(w->getTrayIcon() && w->getTrayIcon()->isVisible(), trayShown);
        QVERIFY(!w->getProjectPath().isEmpty());
    }

    void saveAsCopiesUnderExactlyOneProjectFile() {
        auto w = makeWindow();
        newProject(*w, "orig");
        const QString old = projects() + "/orig";
        // A second project file in the source folder, to show that Save As leaves out all of the
        // old ones and not just the one named after the project.
        writeBytes(old + "/other.prj", "2105\n0\n0\n");
        QDir().mkpath(old + "/resources");
        writeBytes(old + "/resources/r.bin", "R");
        service.answers = {"orig"};
        w->saveAsProject();
        QVERIFY(service.messages.last().startsWith("You cannot overwrite the current project."));
        service.answers = {"copy"};
        w->saveAsProject();
        const QString copy = projects() + "/copy";
        QCOMPARE(w->getProjectPath(), copy + "/copy.prj");
        // Neither orig.prj nor other.prj came along; both are still in the old folder, as checked
        // below.
        QCOMPARE(QDir(copy).entryList({"*.prj"}, QDir::Files), QStringList{"copy.prj"});
        QCOMPARE(fileBytes(copy + "/resources/r.bin"), QByteArray("R"));
        QCOMPARE(fileBytes(copy + "/script.lua"), fileBytes(old + "/script.lua"));
        QVERIFY(QFile::exists(old + "/orig.prj"));
        QVERIFY(QFile::exists(old + "/other.prj"));
        // Scripts are stored by relative name, such as "script.lua", so the current directory has
        // to move to the copy for them to resolve there.
        QCOMPARE(QDir::currentPath(), copy);
    }

    void exportWritesTheArchiveAndImportOpensIt() {
        auto w = makeWindow();
        newProject(*w, "exp");
        const QString folder = projects() + "/exp";
        QDir().mkpath(folder + "/resources");
        writeBytes(folder + "/resources/tone.wav", "WAV");
        writeBytes(folder + "/notes.txt", "N");
        // The capture and the older archive must stay out of the export, while notes.txt goes in.
        writeBytes(folder + "/trace.pcap", "P");
        writeBytes(folder + "/old.vqm", "V");
        // The process id keeps runs at the same time from writing to one file.
        const QString archive = QDir::tempPath() + "/vq-export-" + QString::number(getpid()) + ".vqm";
        // Gives the same path for saving and for opening, so each import below reads what was last
        // written there.
        setFileDialogHook([&](const QString&, const QString&, const QString&, bool) { return archive; });
        w->exportProject();
        const std::vector<record> recs = parseArchive(fileBytes(archive));
        QStringList names;
        for (const record& r : recs) names << QString::fromUtf8(r.name);
        // The order is fixed: project file, scripts, resources, then the rest. This check also
        // guards the indexes below, as it returns when the list differs.
        QCOMPARE(names, (QStringList{"exp.prj", "script.lua", "resources\\tone.wav", "notes.txt"}));
        QCOMPARE(recs[1].content, fileBytes(folder + "/script.lua"));
        QCOMPARE(recs[2].content, QByteArray("WAV"));

        service.answers = {"imp"};
        w->importProject();
        const QString imp = projects() + "/imp";
        // The archive holds exp.prj, but the project file takes the name of the new project. The
        // backslash in the resource's name becomes a real subfolder.
        QCOMPARE(w->getProjectPath(), imp + "/imp.prj");
        QCOMPARE(fileBytes(imp + "/resources/tone.wav"), QByteArray("WAV"));
        QCOMPARE(fileBytes(imp + "/script.lua"), fileBytes(folder + "/script.lua"));
        QCOMPARE(rows(w->scriptFilesItem), QStringList{"script.lua {entry:main, priority:1}"});

        // Records that lead out of the new folder are skipped with their content.
        QByteArray bad;
        // sub/ok.txt comes last on purpose: it is found only if the content of every refused
        // record before it is passed over by its exact length. evil.prj supplies the project file,
        // which ends up as safe.prj.
        for (const auto& [name, content] : std::vector<std::pair<QByteArray, QByteArray>>{
                 {"../x", "ESCAPE"}, {"/tmp/abs", "ESCAPE"}, {"..\\y", "ESCAPE"}, {"evil.prj", "2105\n0\n0\n"},
                 {"sub/ok.txt", "OK"}}) {
            bad += lengthBytes(uint32_t(name.size())) + name + lengthBytes(uint32_t(content.size())) + content;
        }
        writeBytes(archive, bad);
        service.answers = {"safe"};
        w->importProject();
        QVERIFY(!QFile::exists(projects() + "/x"));
        QVERIFY(!QFile::exists(projects() + "/y"));
        QCOMPARE(fileBytes(projects() + "/safe/sub/ok.txt"), QByteArray("OK"));
        QCOMPARE(w->getProjectPath(), projects() + "/safe/safe.prj");
        QFile::remove(archive);
    }

    void recentProjectsAndFileMenuState() {
        auto w = makeWindow();
        // The action states are worked out in this call, so it has to come before they are
        // checked.
        w->updateFileMenu();
        QVERIFY(!w->saveProjectAct->isEnabled());
        QVERIFY(!w->newScriptAct->isEnabled());
        QVERIFY(!w->exportProjectAct->isEnabled());
        // Importing creates its own project and so needs none to be open.
        QVERIFY(w->importProjectAct->isEnabled());
        QVERIFY(!w->recentMenu->isEnabled());
        // Two more than the list holds. Newest first, p11 down to p2 remain, and p0 and p1 drop
        // out.
        for (int i = 0; i < 12; ++i) newProject(*w, QString("p%1").arg(i));
        // The list is one string with commas between the paths. Skipping empty parts keeps an
        // empty setting from counting as one entry.
        QStringList stored =
            QSettings(PRODUCT_NAME, PRODUCT_NAME).value("projectName").toString().split(',', Qt::SkipEmptyParts);
        QCOMPARE(stored.size(), 10);
        QCOMPARE(stored.first(), projects() + "/p11/p11.prj");
        QVERIFY(w->saveProjectAct->isEnabled());
        w->updateFileMenu();
        QCOMPARE(w->recentMenu->actions().size(), 10);
        // Numbers start at 1 and indexes at 0, so index 1 is "2." and the project made before the
        // last.
        QCOMPARE(w->recentMenu->actions().at(1)->text(), "2. " + projects() + "/p10/p10.prj");
        // The open script window is in the project: it can be removed, not added.
        QVERIFY(w->removeFromProjectAct->isEnabled());
        QVERIFY(!w->addToProjectAct->isEnabled());
        w->remove();
        w->updateFileMenu();
        QVERIFY(w->addToProjectAct->isEnabled());

        // Choosing an entry opens that project; removing a path with a blank keeps the others.
        w->saveProject();
        w->recentMenu->actions().at(1)->trigger();
        QCOMPARE(w->getProjectPath(), projects() + "/p10/p10.prj");
        QSettings(PRODUCT_NAME, PRODUCT_NAME).setValue("projectName", "/my projects/a/a.prj,/p/b/b.prj");
        // The path is only in the action's text, so rmProject() must be reached through the signal
        // and not called directly. Cutting the text at blanks would yield "/my" instead of the
        // whole path.
        QAction remove("&Remove /my projects/a/a.prj");
        connect(&remove, &QAction::triggered, w.get(), &MainWindow::rmProject);
        remove.trigger();
        QCOMPARE(QSettings(PRODUCT_NAME, PRODUCT_NAME).value("projectName").toString(), QString("/p/b/b.prj"));
        // A listed project that no longer loads is reported.
        w->updateFileMenu();
        w->recentMenu->actions().at(0)->trigger();
        QVERIFY(service.messages.last().startsWith("Failed to open project file '/p/b/b.prj'."));
    }

    void scriptWindowKeepsBytesAndShowsUnsavedText() {
        auto w = makeWindow();
        const QString dir = QDir::tempPath() + "/vq-script-" + QString::number(getpid());
        QDir().mkpath(dir);
        // Line feeds and CR LF line ends both come back byte for byte.
        for (const QByteArray& text : {QByteArray("-- Grüße, 日本\nprint(\"é\")\n"),
                                       QByteArray("-- Grüße, 日本\r\nprint(\"é\")\r\n")}) {
            writeBytes(dir + "/u.lua", text);
            QVERIFY(w->openScriptWindow(dir + "/u.lua", "main", ""));
            CodeClient* c = w->activeScriptWindow();
            QVERIFY(c);
            QCOMPARE(c->windowTitle(), dir + "/u.lua");
            QVERIFY(c->saveFile(dir + "/v.lua"));
            QCOMPARE(fileBytes(dir + "/v.lua"), text);
            QVERIFY(c->loadFile(dir + "/v.lua"));
            // The editor holds plain line feeds for both texts. The kind of line end must
            // therefore be remembered apart from the text, or saving would turn CR LF into LF.
            QCOMPARE(c->editor()->toPlainText(), QString::fromUtf8(text).replace("\r\n", "\n"));
            c->getSubWindow()->close();
            // The window goes away through the event loop, not inside close(), so the count has to
            // be waited for before the next pass.
            QTRY_COMPARE(w->countScriptWindows(), 0);
        }
        QVERIFY(w->openScriptWindow(dir + "/u.lua", "main", ""));
        CodeClient* c = w->activeScriptWindow();
        QTest::keyClick(c->editor(), Qt::Key_A);
        QVERIFY(c->windowTitle().endsWith(" *"));
        // Deleting the typed letter brings back the loaded text, and the mark disappears: it
        // depends on the text differing, not on editing having taken place.
        QTest::keyClick(c->editor(), Qt::Key_Backspace);
        QVERIFY(!c->windowTitle().endsWith(" *"));
        const qreal size = c->editor()->font().pointSizeF();
        QList<qreal> sizes;
        for (int i = 0; i < 5; ++i) {
            c->zoomInAct->trigger();
            sizes << c->editor()->font().pointSizeF();
        }
        // The largest size is reached by the third step; the fourth and fifth leave it as it is.
        QVERIFY(sizes[2] > size);
        QCOMPARE(sizes[3], sizes[2]);
        QCOMPARE(sizes[4], sizes[2]);
        QVERIFY(!w->openScriptWindow(dir + "/missing.lua", "main", ""));
        QDir(dir).removeRecursively();
    }

    // Ctrl+S with the cursor in the script editor saves the script: the main window's Save Script
    // follows the editor's changes, not only the opening of its menu.
    void ctrlSInTheScriptEditorSaves() {
        auto w = makeWindow();
        const QString dir = QDir::tempPath() + "/vq-ctrls-" + QString::number(getpid());
        QDir().mkpath(dir);
        writeBytes(dir + "/s.lua", "print(1)\n");
        QVERIFY(w->openScriptWindow(dir + "/s.lua", "main", ""));
        CodeClient* c = w->activeScriptWindow();
        QVERIFY(c);
        // Shortcuts reach only the active window, so it must be shown, active and have the focus
        // in the editor before any key is sent.
        w->show();
        QApplication::setActiveWindow(w.get());
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        c->editor()->setFocus();
        QTest::keyClick(c->editor(), Qt::Key_A);
        QVERIFY(c->windowTitle().endsWith(" *"));
        QTest::keyClick(c->editor(), Qt::Key_S, Qt::ControlModifier);
        // A freshly opened script has the cursor at its start, so the typed letter lands in front
        // of print.
        QCOMPARE(fileBytes(dir + "/s.lua"), QByteArray("aprint(1)\n"));
        QVERIFY(!c->windowTitle().endsWith(" *"));
        QDir(dir).removeRecursively();
    }

    void scriptWindowsTakeTheLowestFreeEngine() {
        auto w = makeWindow();
        const QString dir = QDir::tempPath() + "/vq-engines-" + QString::number(getpid());
        QDir().mkpath(dir);
        QList<CodeClient*> windows;
        // Windows 0 to 9 take engines 0 to 9 in the order of opening, which uses up all ten.
        for (int i = 0; i < 10; ++i) {
            const QString f = dir + QString("/s%1.lua").arg(i);
            writeBytes(f, "x = 1\n");
            QVERIFY(w->openScriptWindow(f, "main", ""));
            windows << w->activeScriptWindow();
            QCOMPARE(windows.last()->getEngineIndex(), i);
        }
        writeBytes(dir + "/eleven.lua", "x = 1\n");
        QVERIFY(!w->openScriptWindow(dir + "/eleven.lua", "main", ""));
        QCOMPARE(w->countScriptWindows(), 10);
        QVERIFY(service.messages.last().startsWith("Ten script windows are open already"));
        windows[1]->getSubWindow()->close();
        // The engine counts as free only when the window is really gone; opening the next script
        // before that could still be refused.
        QTRY_COMPARE(w->countScriptWindows(), 9);
        QVERIFY(w->openScriptWindow(dir + "/eleven.lua", "main", ""));
        // Engine 1 is the only gap, and the new window fills it instead of getting a number after
        // 9.
        QCOMPARE(w->activeScriptWindow()->getEngineIndex(), 1);
        QDir(dir).removeRecursively();
    }

    void runAndStopAScriptOnItsEngine() {
        // Must come before the window is made, so that script windows find a maker for their
        // engines.
        installScriptEngine();
        auto w = makeWindow();
        const QString dir = QDir::tempPath() + "/vq-run-" + QString::number(getpid());
        QDir().mkpath(dir);
        // The loop never ends and calls nothing, so the script can't finish by itself and the stop
        // has to take hold inside running code.
        writeBytes(dir + "/loop.lua", "function main()\n  while true do\n    local x = 1\n  end\nend\n");
        QVERIFY(w->openScriptWindow(dir + "/loop.lua", "main", ""));
        CodeClient* c = w->activeScriptWindow();
        QVERIFY(c->getScriptEngine());
        QVERIFY(c->runAct->isEnabled());
        QVERIFY(c->runScript());
        QTRY_VERIFY(c->isRunning() || !c->runAct->isEnabled());
        QVERIFY(!c->runAct->isEnabled());
        QVERIFY(c->stopAct->isEnabled());
        c->stopScript();
        // Stopping takes effect after stopScript() has returned; Run comes back when the script
        // has really ended.
        QTRY_VERIFY_WITH_TIMEOUT(c->runAct->isEnabled(), 10000);
        QVERIFY(!c->stopAct->isEnabled());
        // The window and its script windows go first, then the engine maker, then the folder with
        // the script. The maker is global and would otherwise reach into later tests.
        w.reset();
        coordinator::setScriptEngineMaker(nullptr);
        QDir(dir).removeRecursively();
    }
};

// Returns the number of failed tests, 0 when all passed. The caller must have created the
// QApplication, since the tests make widgets.
int runProjectTests(int argc, char** argv) {
    projectTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "project_test.moc"
