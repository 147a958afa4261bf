/*
 * Drives one script window: the toolbar actions load, save, run and zoom, and the buttons and
 * title follow from the editor's text, savedText, untitled and the engine's state. Loading, saving
 * and starting a run end in refresh(), which runs the editor's pass and then derives title and
 * buttons anew. A run gets the path in curFile, is watched by a timer on the GUI thread and
 * reports its end through runFinished(), which holds a raw pointer to the window. The engine,
 * coordinator and main window are set after construction, so the code here checks them for null
 * before use.
 */
#include "ui/CodeClient.h"

#include "ui/CodeEditor.h"
#include "controller/coordinator.h"
#include "controller/scriptEngineIf.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/fileDialogs.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTimer>
#include <QToolBar>

namespace vq {

CodeClient::CodeClient(QWidget* parent) : MainClient(parent) {
    // Closing deletes the window, so the destructor, with its wait for a running script, follows a
    // close.
    setAttribute(Qt::WA_DeleteOnClose);
    readFindSettings();
    edit = new CodeEditor(this);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont font("DejaVu Sans Mono");
    font.setStyleHint(QFont::Monospace);
    edit->setFont(font);
    setCentralWidget(edit);
    setWindowIcon(scaledIcon(":/images/empty.png"));

    // Each action is a child of the window and is freed with it.
    auto make = [this](const char* text, const char* icon, const char* tip) {
        auto* a = new QAction(scaledIcon(icon), tr(text), this);
        a->setStatusTip(tr(tip));
        return a;
    };
    runAct = make("&Run Script", ":/images/runscript.png", "Run Script...");
    stopAct = make("S&top Script", ":/images/stopscript.png", "Stop Script...");
    QAction* openAct = make("Open Script", ":/images/open.png", "Open Script...");
    saveAct = make("&Save Script", ":/images/save.png", "Save Script...");
    saveAsAct = make("S&ave Script As...", ":/images/saveas.png", "Save Script As...");
    zoomInAct = make("&Zoom In", ":/images/zoomIn.png", "Zoom In...");
    zoomOutAct = make("Z&oom Out", ":/images/zoomOut.png", "Zoom Out...");
    connect(runAct, &QAction::triggered, this, [this] { runScript(); });
    connect(stopAct, &QAction::triggered, this, [this] { stopScript(); });
    connect(openAct, &QAction::triggered, this, [this] {
        if (mainWindow) mainWindow->openScript();
    });
    connect(saveAct, &QAction::triggered, this, [this] { save(); });
    // The main window's Save Script (and its shortcut) follows this window's.
    connect(saveAct, &QAction::changed, this, [this] {
        // The first refresh() in this constructor can already change saveAct, while mainWindow is
        // still null.
        if (mainWindow) mainWindow->followScriptActions(this);
    });
    connect(saveAsAct, &QAction::triggered, this, [this] { saveAs(); });
    connect(zoomInAct, &QAction::triggered, this, [this] { zoom(1); });
    connect(zoomOutAct, &QAction::triggered, this, [this] { zoom(-1); });

    findAct = make("&Find", ":/images/find.png", "Find...");
    replaceAct = make("&Replace", ":/images/replace.png", "Replace...");
    findNextAct = make("Find &Next", ":/images/findNext.png", "Find Next...");
    connect(findAct, &QAction::triggered, this, &CodeClient::find);
    connect(replaceAct, &QAction::triggered, this, &CodeClient::replace);
    connect(findNextAct, &QAction::triggered, this, &CodeClient::findNext);

    QToolBar* bar = addToolBar(tr("Editor"));
    bar->addActions({runAct, stopAct});
    bar->addSeparator();
    bar->addActions({openAct, saveAct, saveAsAct});
    bar->addSeparator();
    bar->addActions({findAct, findNextAct, replaceAct});
    bar->addSeparator();
    bar->addActions({zoomInAct, zoomOutAct});
    // Leaves context menus to the parent, so the main-window base shows no popup for hiding the
    // toolbar.
    setContextMenuPolicy(Qt::NoContextMenu);

    // The editor refreshes the window after every change of its text.
    // The engine reports its end on its own thread; the window looks at it on the GUI thread.
    runPoll = new QTimer(this);
    runPoll->setInterval(100);
    connect(runPoll, &QTimer::timeout, this, [this] {
        // The refresh after the stop is the one that enables Run again; runScript() restarts the
        // timer.
        if (!isRunning()) runPoll->stop();
        refresh();
    });
    refresh();
}

CodeClient::~CodeClient() {
    // The completion callback holds this window: the run ends before the window goes.
    if (engine && engine->isRunning()) {
        // The state goes to 2 before the wait, as in stopScript(); without it the wait would last
        // as long as the script.
        if (coord) coord->setRunState(2);
        engine->waitEnded();
    }
}

// The constructor's refresh() ran without an engine, so Run was disabled and the text not
// analysed; this one makes up for both.
void CodeClient::setScriptEngine(std::shared_ptr<scriptEngineIf> e, int index) {
    engine = std::move(e);
    engineIndex = index;
    refresh();
}

bool CodeClient::isModified() const {
    // Compares the content, not an edit flag: typing a letter and deleting it again makes the
    // window unmodified. Each call copies the whole text.
    return edit->toPlainText().toUtf8() != savedText;
}

void CodeClient::updateTitle() {
    setWindowTitle(curFile + (isModified() ? " *" : ""));
}

void CodeClient::updateRunState() {
    const bool running = isRunning();
    runAct->setEnabled(!running && engine);
    stopAct->setEnabled(running);
}

void CodeClient::refresh() {
    edit->analyse();
    updateTitle();
    updateRunState();
    // An untitled script can be saved even while its text is unchanged.
    saveAct->setEnabled(isModified() || untitled);
    saveAsAct->setEnabled(true);
}

bool CodeClient::isRunning() const {
    return engine && engine->isRunning();
}

// The text and savedText stay as they are; save() now leads to Save As.
void CodeClient::setUntitled(const QString& file) {
    curFile = file;
    untitled = true;
    refresh();
}

bool CodeClient::loadFile(const QString& path) {
    QFile file(path);
    // Nothing has changed yet at this point, so a failed load keeps the old file name and text.
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = file.readAll();
    file.close();
    curFile = path;
    // The file exists: saving writes it again instead of asking for a name.
    untitled = false;
    // One CR LF anywhere sets the flag, and saveFile() then writes CR LF at every line end.
    crlf = bytes.contains("\r\n");
    {
        // Keeps textChanged from running a refresh against the old savedText; the refresh() below
        // does the work once.
        const QSignalBlocker block(edit);
        edit->setPlainText(QString::fromUtf8(bytes));
    }
    // The editor keeps line feeds only; the snapshot is what it holds.
    savedText = edit->toPlainText().toUtf8();
    refresh();
    return true;
}

bool CodeClient::saveFile(const QString& path) {
    const QByteArray text = edit->toPlainText().toUtf8();
    QByteArray bytes = text;
    // The editor holds line feeds only, so no pair is doubled: "a\nb" (3 bytes) becomes "a\r\nb"
    // (4 bytes).
    if (crlf) bytes.replace("\n", "\r\n");
    QSaveFile file(path);
    // QSaveFile writes a temporary file and puts it in place at commit(), so a failure leaves the
    // old file whole and the window's state unchanged.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) return false;
    curFile = path;
    // Takes the text with line feeds, not the bytes written: isModified() compares it with the
    // editor's text.
    savedText = text;
    untitled = false;
    refresh();
    return true;
}

bool CodeClient::save() {
    // A script never written goes to Save As; so does one whose file cannot be written.
    if (untitled) return saveAs();
    if (saveFile(curFile)) return true;
    showInformation(tr("Failed to save script %1").arg(curFile));
    return saveAs();
}

bool CodeClient::saveAs() {
    const QString path = askFileName(this, tr("Save Script File..."), QString(),
                                     tr("Script Files (*.lua);;All Files (*)"), true);
    // An empty path means the dialog was cancelled; the name stays.
    if (path.isEmpty()) return false;
    // The window keeps the new name, also when it cannot be written.
    curFile = path;
    if (saveFile(path)) return true;
    showInformation(tr("Failed to save script %1...").arg(curFile));
    // saveFile() refreshes only on success, so the title needs this call to show the new name.
    refresh();
    return false;
}

// True means that nothing is left unsaved; No, a cancelled Save As and a failed one give false.
bool CodeClient::maybeSave() {
    if (!isModified()) return true;
    const int answer = askQuestion(
        tr("The '%1' script has not been saved.\n\nDo you want to save the script?").arg(curFile),
        QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) return save();
    return false;
}

void CodeClient::closeEvent(QCloseEvent* event) {
    maybeSave();
    event->accept();
}

bool CodeClient::runScript() {
    if (!engine || engine->isRunning()) return false;
    if (isModified()) {
        const int answer = askQuestion(
            tr("The '%1' script has not been saved.\n\nDo you want to save the script before running it?")
                .arg(curFile),
            QMessageBox::Yes | QMessageBox::No);
        // The engine is handed a path below, not the editor's text, so saving has to come before
        // setScript().
        if (answer == QMessageBox::Yes) save();
    }
    engine->setClientName(configuration.toStdString());
    if (!engine->setScript(curFile.toStdString())) return false;
    engine->prepareRun(entryFunction.toStdString());
    if (coord) {
        // A stopped run leaves the state at 2 and a paused one can leave a line; both are reset
        // before start(). Line -1 means no paused line to the editor.
        coord->setRunState(0);
        coord->setCurrentLine(-1);
    }
    scriptDefinitions names;
    // The element names of applied configurations and the functions the scripts declare.
    if (mainWindow)
        for (const QString& word : mainWindow->getScriptWords()) names.push_back(word.toStdString());
    // The engine keeps this window as the callback's context, which is why the destructor waits
    // for the end of the run.
    if (!engine->start(&CodeClient::runFinished, this, names)) {
        refresh();
        return false;
    }
    refresh();
    runPoll->start();
    return true;
}

// Static, since start() takes a plain function and a context pointer. It is called on the engine's
// thread.
void CodeClient::runFinished(void* context) {
    auto* self = static_cast<CodeClient*>(context);
    // Queued: refresh() touches widgets and must run on the GUI thread. Qt drops the call if the
    // window is deleted first.
    QMetaObject::invokeMethod(self, &CodeClient::refresh, Qt::QueuedConnection);
    MainWindow* window = MainWindow::instance();
    if (window && window == self->mainWindow && !window->isClosing()) window->onScriptDone();
}

void CodeClient::stopScript() {
    // Returns without waiting; the poll timer notices the end and updates the buttons.
    if (coord) coord->setRunState(2);
}

void CodeClient::pause() {
    // State 1 is the one in which the editor's pass paints the paused line.
    if (coord) coord->setRunState(1);
    refresh();
}

void CodeClient::resume() {
    if (coord) coord->setRunState(0);
    refresh();
}

void CodeClient::zoom(int step) {
    // Keeps the steps within -3 to 3: at 3, another step in gives 4 and is ignored, so zoomSteps
    // matches the font size shown.
    if (zoomSteps + step > 3 || zoomSteps + step < -3) return;
    zoomSteps += step;
    if (step > 0)
        edit->zoomIn(1);
    else
        edit->zoomOut(1);
}

} // namespace vq
