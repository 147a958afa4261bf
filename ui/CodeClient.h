#pragma once
// A script window: a plain text editor for one Lua file, bound to one of the coordinator's
// script engines, that loads, saves and runs the script. Files load and save as bytes (UTF-8,
// no line-end translation). The title is the file followed by " *" while the text differs
// from what was loaded or saved last.
#include "ui/CodeEditor.h"
#include "ui/MainClient.h"

#include <QByteArray>
#include <QString>
#include <QTextDocument>

#include <memory>

class QAction;
class QMdiSubWindow;
class QPlainTextEdit;
class QTimer;

namespace vq {

class FindDialog;
class MainWindow;
class coordinator;
class scriptEngineIf;

class CodeClient : public MainClient {
    Q_OBJECT
public:
    explicit CodeClient(QWidget* parent = nullptr);
    ~CodeClient() override;

    void setScriptEngine(std::shared_ptr<scriptEngineIf> engine, int index);
    int getEngineIndex() const { return engineIndex; }
    std::shared_ptr<scriptEngineIf> getScriptEngine() const { return engine; }
    void setCoordinator(std::shared_ptr<coordinator> owner) { coord = std::move(owner); }
    void setMainWindow(MainWindow* window) { mainWindow = window; }
    void setSubWindow(QMdiSubWindow* window) { subWindow = window; }
    QMdiSubWindow* getSubWindow() const { return subWindow; }

    const QString& getEntryFunction() const { return entryFunction; }
    void setEntryFunction(const QString& value) { entryFunction = value; }
    const QString& getConfiguration() const { return configuration; }
    void setConfiguration(const QString& value) { configuration = value; }

    // Reads the file into the editor; false (with a warning) when it cannot be read.
    bool loadFile(const QString& path);
    // Writes the editor's text to the file (replaced whole); false (with a warning) on failure.
    bool saveFile(const QString& path);
    bool save();
    bool saveAs();
    // Sets the file without reading it: the window has never been saved.
    void setUntitled(const QString& file);
    bool isUntitled() const { return untitled; }
    bool isModified() const;
    bool maybeSave() override;
    CodeEditor* editor() const { return edit; }
    void refresh();

    // Runs the entry function on the bound engine; false when it could not start.
    bool runScript();
    // Ends whatever script runs (the run state is one word for every engine).
    void stopScript();
    bool isRunning() const;

    QAction *saveAct, *saveAsAct, *runAct, *stopAct, *zoomInAct, *zoomOutAct;
    int getZoomSteps() const { return zoomSteps; }

    // ---- editor, find and replace (CodeClientFind.cpp) ----
    std::shared_ptr<coordinator> getCoordinator() const { return coord; }
    MainWindow* getMainWindow() const { return mainWindow; }
    QAction *findAct, *findNextAct, *replaceAct;
    QString findText() const { return searchText; }
    const QString& getReplaceText() const { return replaceText; }
    bool isNotFound() const { return searchNotFound; }
    // The dialog while Find or Replace runs it (null otherwise).
    FindDialog* openFindDialog() const { return findDialog; }
    void readFindSettings();
    void saveFindSettings();

public slots:
    void find();
    void findNext();
    void replace();
    void findClicked();
    void replaceClicked();
    void replaceAllClicked();

private:
    QTextDocument::FindFlags dialogFlags() const;
    QTextCursor searchFromDialog(QTextDocument::FindFlags flags);
    void runFindDialog(bool replaceMode);
    FindDialog* findDialog = nullptr;
    bool searchNotFound = false;
    bool findBackward = false, findWholeWords = false, findCaseSensitively = false, findFromStart = true;
    QString searchText, replaceText;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void updateTitle();
    void updateRunState();
    void zoom(int step);
    static void runFinished(void* context);

    CodeEditor* edit;
    QByteArray savedText;
    bool untitled = false;
    // The file had CR LF line ends: saving writes them again.
    bool crlf = false;
    QString entryFunction = "main";
    QString configuration;
    std::shared_ptr<scriptEngineIf> engine;
    int engineIndex = -1;
    std::shared_ptr<coordinator> coord;
    MainWindow* mainWindow = nullptr;
    QMdiSubWindow* subWindow = nullptr;
    QTimer* runPoll = nullptr;
    int zoomSteps = 0;
};

} // namespace vq
