#pragma once
// The editor of a script window: a plain-text editor with a line-number margin, Lua indentation
// on Return and for a closing "end", one analysis pass after every change and cursor move that
// colours comments, strings and known words as extra selections, a completion list of the
// engine's words, argument tips with a list of layers for "layer" arguments, and bracket and
// block matching around the cursor.
#include <QPlainTextEdit>
#include <QPoint>
#include <QString>

#include <cstdint>
#include <map>
#include <string>

class QComboBox;

namespace vq {

class CodeClient;
class lua;
struct scriptScanResult;

class CodeEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CodeEditor(CodeClient* owner);
    ~CodeEditor() override;

    // The pass over the whole text; false (nothing changed) without an engine or words.
    bool analyse();
    int lineNumberAreaWidth() const;
    void lineNumberAreaPaintEvent(QPaintEvent* event);
    void showCallTip();

    bool canUndo() const { return undoOn; }
    bool canRedo() const { return redoOn; }
    bool canCopy() const { return copyOn; }

    // What the keyboard and the pass work with (tests look at them).
    QComboBox* completionList() const { return completion; }
    QComboBox* layerList() const { return layers; }
    const QString& callTipArguments() const { return tipArguments; }
    const QString& callTipText() const { return tipText; }
    int callTipIndex() const { return tipIndex; }
    int indentLevel() const { return indentation; }
    QWidget* lineNumberArea() const { return margin; }

public slots:
    void activated();
    void activatedLayer();
    void updateLineNumberAreaWidth(int);
    void highlightCurrentLine();
    void updateLineNumberArea(const QRect& rect, int dy);
    void onTextChanged();
    void doUndoAvailable(bool on) { undoOn = on; }
    void doCopyAvailable(bool on) { copyOn = on; }
    void doRedoAvailable(bool on) { redoOn = on; }
    void change(int position, int removed, int added);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    lua* engine() const;
    const std::map<std::string, int>& words();
    bool preparePausedLine();
    void indent();
    void closeCompletion();
    void closeLayers();
    void closeTip();
    QPoint listPosition() const;
    // Adds up to 40 words after "after" that start with the prefix, then "... more ..." when
    // there are more; true when one was added.
    bool fillCompletion(const std::string& after, bool inclusive, const QString& exact);
    void registerDeclarations(const scriptScanResult& scan);

    CodeClient* owner;
    QWidget* margin;
    bool undoOn = false, redoOn = false, copyOn = false;
    QTextEdit::ExtraSelection pausedLine;
    bool pausedPrepared = false;
    QComboBox* completion = nullptr;
    QString typedWord;
    std::string prefix;        // UTF-8
    std::string lastListed;    // the last word the list holds ("... more ..." continues after it)
    QString chosenFunction;
    QString tipArguments, tipCategory, tipText;
    QPoint tipPoint;
    int tipIndex = 0;
    bool layerNotLast = false;
    QComboBox* layers = nullptr;
    QString lastInserted;
    QString lastKeyText;
    int previousKey = 0;
    bool pendingEnd = false;
    int indentation = 0;
    // The engine's word table, copied when it changes.
    std::map<std::string, int> wordCopy;
    uint64_t wordVersion = ~uint64_t(0);
    const void* wordOwner = nullptr;
};

// The margin beside the editor that shows the line numbers.
class LineNumberArea : public QWidget {
public:
    explicit LineNumberArea(CodeEditor* editor) : QWidget(editor), editor(editor) {}
    QSize sizeHint() const override { return QSize(editor->lineNumberAreaWidth(), 0); }

protected:
    void paintEvent(QPaintEvent* event) override { editor->lineNumberAreaPaintEvent(event); }

private:
    CodeEditor* editor;
};

} // namespace vq
