/*
 * Edits a script and analyses it after text changes, cursor moves and key presses. analyse() is
 * the centre: it scans the text, registers the functions it declares, colours the markers, opens
 * the completion list and highlights matching pairs. It leaves its results in members such as
 * indentation, typedWord, pendingEnd and chosenFunction, which keyPressEvent() and indent() use
 * for the next key. keyPressEvent() runs the pass first, then offers the key to the argument tip,
 * the completion list and the layer list, and hands what is left to the text control. Without a
 * Lua engine, or with an empty word table, the pass does nothing.
 */
#include "ui/CodeEditor.h"

#include "controller/coordinator.h"
#include "scripting/luascript.h"
#include "scripting/scriptAnalysis.h"
#include "ui/CodeClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QPainter>
#include <QSet>
#include <QTextBlock>
#include <QToolTip>

#include <utility>

namespace vq {

namespace {

// fillCompletion() adds this entry and activated() recognises it by its text.
const char* const moreEntry = "... more ...";
constexpr int pageSize = 40;

// Kinds outside 1 to 6 set known to false and return an invalid colour; the caller then leaves the
// text colour alone.
QColor kindColour(int kind, bool& known) {
    known = true;
    switch (kind) {
    case 1: return QColor(128, 128, 128);
    case 2: return QColor(0, 128, 0);
    case 3: return QColor(128, 0, 0);
    case 4: return QColor(0, 0, 255);
    case 5: return QColor(255, 0, 255);
    case 6: return QColor(255, 0, 0);
    default: known = false; return QColor();
    }
}

// Left and Right are not among them: they go on to the text control even while a list is open.
bool isNavigationKey(int key) {
    return key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown ||
           key == Qt::Key_Home || key == Qt::Key_End;
}

bool startsWith(const std::string& word, const std::string& prefix) {
    // A word shorter than the prefix compares as different; an empty prefix fits every word.
    return word.compare(0, prefix.size(), prefix) == 0;
}

void moveIndex(QComboBox* list, int key) {
    const int last = list->count() - 1;
    int index = list->currentIndex();
    switch (key) {
    case Qt::Key_Up: index -= 1; break;
    case Qt::Key_Down: index += 1; break;
    case Qt::Key_PageUp: index -= 10; break;
    case Qt::Key_PageDown: index += 10; break;
    case Qt::Key_Home: index = 0; break;
    default: index = last; break;
    }
    // With 12 entries and index 5, Page Down gives 15 and is cut to 11. In an empty list last is
    // -1; max() keeps the upper bound from falling below the lower one, which std::clamp requires.
    list->setCurrentIndex(std::clamp(index, 0, std::max(last, 0)));
}

std::u16string_view viewOf(const QString& text) {
    // The view points into the string, which must outlive it and stay unchanged. Its indexes are
    // UTF-16 units, as QTextCursor positions are.
    return {reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size())};
}

} // namespace

CodeEditor::CodeEditor(CodeClient* owner) : QPlainTextEdit(owner), owner(owner) {
    setMouseTracking(true);
    setObjectName(PRODUCT_NAME);
    // Created before the connections, since updateLineNumberArea() uses it.
    margin = new LineNumberArea(this);
    connect(this, &QPlainTextEdit::blockCountChanged, this, &CodeEditor::updateLineNumberAreaWidth);
    connect(this, &QPlainTextEdit::updateRequest, this, &CodeEditor::updateLineNumberArea);
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, &CodeEditor::highlightCurrentLine);
    connect(this, &QPlainTextEdit::undoAvailable, this, &CodeEditor::doUndoAvailable);
    connect(this, &QPlainTextEdit::copyAvailable, this, &CodeEditor::doCopyAvailable);
    connect(this, &QPlainTextEdit::redoAvailable, this, &CodeEditor::doRedoAvailable);
    connect(this, &QPlainTextEdit::textChanged, this, &CodeEditor::onTextChanged);
    // The document reports contentsChange before the editor's textChanged, so change() has stored
    // the inserted text when the pass looks for it.
    connect(document(), &QTextDocument::contentsChange, this, &CodeEditor::change);
    updateLineNumberAreaWidth(0);
}

CodeEditor::~CodeEditor() {
    // The document goes after this part of the editor and with the window: no pass may run then.
    disconnect(document(), nullptr, this, nullptr);
    disconnect(this, nullptr, this, nullptr);
}

// ---- line-number margin --------------------------------------------------------------------------------

int CodeEditor::lineNumberAreaWidth() const {
    // Room for five digits whatever the number of lines, so the text does not shift as the script
    // grows: with digits 8 pixels wide, 43 pixels.
    return 3 + 5 * fontMetrics().horizontalAdvance(QLatin1Char('9'));
}

void CodeEditor::updateLineNumberAreaWidth(int) {
    setViewportMargins(lineNumberAreaWidth(), 0, 0, 0);
}

void CodeEditor::updateLineNumberArea(const QRect& rect, int dy) {
    // A dy other than 0 means the text scrolled, so the painted numbers are moved along; otherwise
    // the same strip is repainted.
    if (dy)
        margin->scroll(0, dy);
    else
        margin->update(0, rect.y(), lineNumberAreaWidth(), rect.height());
    // A repaint of the whole viewport can follow a change of font, on which the width depends.
    if (rect.contains(viewport()->rect())) updateLineNumberAreaWidth(0);
}

void CodeEditor::resizeEvent(QResizeEvent* e) {
    QPlainTextEdit::resizeEvent(e);
    const QRect r = contentsRect();
    // The margin lies in the space that setViewportMargins() keeps free; no layout places it, so
    // each resize must.
    margin->setGeometry(QRect(r.left(), r.top(), lineNumberAreaWidth(), r.height()));
}

void CodeEditor::lineNumberAreaPaintEvent(QPaintEvent* event) {
    QPainter painter(margin);
    painter.fillRect(event->rect(), Qt::lightGray);
    QTextBlock block = firstVisibleBlock();
    int number = block.blockNumber();
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    int bottom = top + qRound(blockBoundingRect(block).height());
    // Starts at the first visible line and ends below the area to be repainted, so the cost does
    // not grow with the script. Hidden blocks are counted but not drawn.
    while (block.isValid() && top <= event->rect().bottom()) {
        if (block.isVisible() && bottom >= event->rect().top()) {
            painter.setPen(Qt::black);
            painter.drawText(0, top, lineNumberAreaWidth(), fontMetrics().height(), Qt::AlignRight,
                             QString::number(number + 1));
        }
        block = block.next();
        top = bottom;
        bottom = top + qRound(blockBoundingRect(block).height());
        ++number;
    }
}

// ---- slots ---------------------------------------------------------------------------------------------

void CodeEditor::onTextChanged() {
    analyse();
    owner->refresh();
}

void CodeEditor::highlightCurrentLine() {
    // Completion, indentation and pair highlighting depend on the cursor, so a move alone needs a
    // new pass.
    analyse();
}

void CodeEditor::change(int position, int, int added) {
    QTextCursor c(document());
    // characterCount() includes the closing paragraph separator, so the last valid position is one
    // less. The reported length can count that separator too: for the text "ab" the count is 3 and
    // both positions are held to at most 2.
    c.setPosition(std::min(position, document()->characterCount() - 1));
    c.setPosition(std::min(position + added, document()->characterCount() - 1), QTextCursor::KeepAnchor);
    // The number of removed characters is ignored, so a pure deletion leaves this empty.
    lastInserted = c.selectedText();
    // The document's paragraph separators are line feeds in the plain text.
    lastInserted.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}

// ---- the analysis pass ---------------------------------------------------------------------------------

lua* CodeEditor::engine() const {
    // Null without an engine and for an engine that is not a lua; callers check.
    return dynamic_cast<lua*>(owner->getScriptEngine().get());
}

// Keeps a copy of the engine's words and takes a new one when the engine or its version number
// changes. The reference returned is to that one member, so a later call can change what an
// earlier caller holds.
const std::map<std::string, int>& CodeEditor::words() {
    lua* e = engine();
    if (!e) {
        wordCopy.clear();
        wordOwner = nullptr;
        return wordCopy;
    }
    // Read before the copy: a word added in between leaves an older number here, and the next call
    // copies again.
    const uint64_t version = e->getWordsVersion();
    if (e != wordOwner || version != wordVersion) {
        wordCopy = e->getCompletionWords();
        wordVersion = version;
        wordOwner = e;
    }
    return wordCopy;
}

bool CodeEditor::preparePausedLine() {
    coordinator* c = owner->getCoordinator().get();
    // -1 is what runScript() sets when no line is reported.
    if (!c || c->getCurrentLine() == -1) return false;
    QTextCharFormat format;
    format.setBackground(QBrush(QColor(Qt::yellow).lighter(160)));
    format.setForeground(QBrush(QColor(0, 128, 0)));
    format.setProperty(QTextFormat::FullWidthSelection, true);
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::Down, QTextCursor::MoveAnchor, c->getCurrentLine() - 1);
    pausedLine.cursor = cursor;
    pausedLine.format = format;
    pausedPrepared = true;
    return true;
}

// Expects a Lua engine: analyse() has checked it before the call.
void CodeEditor::registerDeclarations(const scriptScanResult& scan) {
    lua* e = engine();
    MainWindow* window = owner->getMainWindow();
    for (const scriptDeclaration& d : scan.declarations) {
        if (d.closed && !d.arguments.empty()) {
            // The return inside leaves only this lambda, so the completion word below is added in
            // any case. A declaration that is not closed, or has no arguments, gets the word but
            // no help record.
            e->withHelpRecords([&](std::map<std::string, scriptFunctionHelp>& records) {
                auto found = records.find(d.name);
                if (found != records.end()) {
                    std::string stored = found->second.arguments;
                    // Stars are dropped before comparing: a stored "a,b*" equals a declared "a,b"
                    // and stays. With other arguments the old record must be erased first, since
                    // emplace() would not replace it.
                    std::erase(stored, '*');
                    if (stored == d.arguments) return;
                    records.erase(found);
                }
                scriptFunctionHelp record;
                record.name = d.name;
                record.kind = 3;
                record.arguments = d.arguments;
                records.emplace(d.name, record);
            });
        }
        e->addCompletionWord(d.name, true, 6);
        if (window) window->addScriptWord(QString::fromStdString(d.name) + "_");
    }
}

// Runs one whole pass and returns false if there was nothing to work with. The old selections, an
// open list and lastInserted are then left untouched.
bool CodeEditor::analyse() {
    lua* e = engine();
    if (!e) return false;
    const std::map<std::string, int>& table = words();
    if (table.empty()) return false;
    const bool paused = preparePausedLine();
    // Cursors in these selections move with edits: text typed in front of a marker shifts the old
    // selection to where the scan now finds it, and it can be reused.
    QList<QTextEdit::ExtraSelection> previous = extraSelections();

    const QString text = document()->toPlainText();
    // Points into text, which therefore lives to the end of the pass.
    const std::u16string_view view = viewOf(text);
    const int cursorPosition = textCursor().position();
    const scriptScanResult scan = scanScript(view, cursorPosition, table);
    registerDeclarations(scan);

    // Selections whose range a marker still covers stay as they are; the others go, and the
    // markers left over become new selections.
    auto key = [](int start, int length) { return (quint64(quint32(start)) << 32) | quint32(length); };
    // Each marker becomes one number, start in the upper 32 bits and length in the lower: start 2,
    // length 3 gives (2 << 32) | 3. The unsigned casts keep a negative length from spilling into
    // the start.
    QSet<quint64> wanted;
    wanted.reserve(int(scan.markers.size()));
    for (const scriptMarker& m : scan.markers) wanted.insert(key(m.start, m.length));
    QList<QTextEdit::ExtraSelection> list;
    list.reserve(previous.size());
    QSet<quint64> kept;
    for (const QTextEdit::ExtraSelection& s : previous) {
        const int start = s.cursor.selectionStart();
        // Selections are built from start to end, so position minus start is the length; one whose
        // range has collapsed gives 0.
        const quint64 k = key(start, s.cursor.position() - start);
        if (!wanted.contains(k)) continue;
        list.append(s);
        kept.insert(k);
    }
    QTextCursor base = textCursor();
    // The copy ties the new selections to this document without moving the editor's own cursor.
    base.clearSelection();
    for (const scriptMarker& m : scan.markers) {
        if (kept.contains(key(m.start, m.length))) continue;
        QTextEdit::ExtraSelection s;
        bool known = false;
        const QColor colour = kindColour(m.kind, known);
        if (known) s.format.setForeground(QBrush(colour));
        s.format.setProperty(QTextFormat::FullWidthSelection, true);
        s.cursor = base;
        s.cursor.setPosition(m.start);
        s.cursor.setPosition(m.start + m.length, QTextCursor::KeepAnchor);
        list.append(s);
    }

    // Kept for indent(), which runs on a later Return.
    indentation = scriptIndentLevel(view, cursorPosition);
    // The list is built anew in every pass. keyPressEvent() remembers the selected entry across
    // this.
    closeCompletion();

    // While the scan reports cursorInside, there is neither completion nor pair highlighting.
    if (!scan.cursorInside) {
        const std::u16string typed = scriptTypedWord(view, cursorPosition);
        if (!typed.empty()) {
            typedWord = QString::fromStdU16String(typed);
            pendingEnd = false;
            // An open argument tip keeps the completion list away.
            if (tipArguments.isEmpty()) {
                const std::string word = utf16ToUtf8(typed);
                const QString exact = table.count(word) ? typedWord : QString();
                // Set only when the "d" that completes "end" was the last key, not when the cursor
                // is merely moved there. indent() then takes the word one level back.
                if (exact == "end" && lastKeyText == "d") pendingEnd = true;
                // Set before the call: fillCompletion() compares the words with it, also when it
                // later adds further pages.
                prefix = word;
                fillCompletion(word, true, exact);
                // A complete known word counts as chosen, so "(" after it can open its argument
                // tip without a pick from the list.
                if (!exact.isEmpty()) chosenFunction = exact;
                if (completion) {
                    completion->move(listPosition());
                    completion->show();
                    // Each list is a new object, so the connection is made once for it. The signal
                    // reports a choice by the user, not the index changes made by moveIndex().
                    connect(completion, qOverload<int>(&QComboBox::activated), this, &CodeEditor::activated);
                }
            }
        }

        const std::u16string_view inserted = viewOf(lastInserted);
        struct pass {
            const matchTable* table;
            bool wholeBlock;
            QColor background, foreground;
        };
        // The order matters: the first table that gives a match is highlighted and the rest are
        // skipped, so brackets win over blocks and blocks over function blocks.
        const pass passes[] = {{&bracketTable(), false, QColor(Qt::cyan), QColor(Qt::blue)},
                               {&blockTable(), true, QColor(Qt::yellow), QColor(Qt::black)},
                               {&functionBlockTable(), true, QColor(Qt::green), QColor(Qt::black)}};
        for (const pass& p : passes) {
            std::vector<matchRange> ranges;
            if (!matchScriptPair(p.wholeBlock, ranges, view, int(view.size()), cursorPosition, *p.table, inserted))
                continue;
            for (const matchRange& r : ranges) {
                QTextEdit::ExtraSelection s;
                s.format.setForeground(QBrush(p.foreground));
                s.format.setBackground(QBrush(p.background));
                s.format.setProperty(QTextFormat::FullWidthSelection, true);
                s.format.setFontWeight(QFont::Bold);
                s.cursor = base;
                s.cursor.setPosition(r.start);
                s.cursor.setPosition(r.end, QTextCursor::KeepAnchor);
                list.append(s);
            }
            break;
        }
    }

    coordinator* c = owner->getCoordinator().get();
    // A line can be reported while the script is not paused; it is painted only in state 1.
    if (paused && pausedPrepared && c && c->getRunState() == 1) list.append(pausedLine);
    setExtraSelections(list);
    // The text counts as just typed for one pass; a later cursor move must not see it again.
    lastInserted.clear();
    return true;
}

// ---- completion list -----------------------------------------------------------------------------------

QPoint CodeEditor::listPosition() const {
    const QRect r = cursorRect();
    // cursorRect() counts from the viewport, but the list is a child of the editor, so the
    // margin's width is added, and a quarter more as a gap: 44 gives 55.
    return QPoint(r.left() + lineNumberAreaWidth() * 5 / 4, r.top());
}

// Adds up to one page of words that begin with prefix. The first page starts at the typed word, a
// further one behind the last word listed.
bool CodeEditor::fillCompletion(const std::string& after, bool inclusive, const QString& exact) {
    const std::map<std::string, int>& table = words();
    auto it = inclusive ? table.lower_bound(after) : table.upper_bound(after);
    int count = 0;
    // The table is sorted, so words with the same prefix stand together and the first one without
    // it ends the search.
    for (; it != table.end() && startsWith(it->first, prefix); ++it) {
        // The typed word completes nothing; if known, it is already the first entry, passed as
        // exact.
        if (it->first == prefix) continue;
        // Created at the first hit, so a word with no longer forms opens no list. An open layer
        // list has to make way.
        if (!completion) {
            closeLayers();
            completion = new QComboBox(this);
            completion->setFocusPolicy(Qt::NoFocus);
            completion->setMaxVisibleItems(20);
            if (!exact.isEmpty()) completion->addItem(exact);
        }
        completion->addItem(QString::fromStdString(it->first));
        lastListed = it->first;
        // With 45 hits the first page has 40 and the extra entry, and the next adds 5. Looking one
        // word ahead avoids the extra entry when there are exactly 40.
        if (++count == pageSize) {
            auto next = std::next(it);
            if (next != table.end() && startsWith(next->first, prefix)) completion->addItem(moreEntry);
            break;
        }
    }
    return count > 0;
}

void CodeEditor::activated() {
    if (!completion) return;
    const QString entry = completion->currentText();
    if (entry == moreEntry) {
        const int at = completion->currentIndex();
        completion->removeItem(at);
        fillCompletion(lastListed, false, QString());
        // The first new word has taken the place of the removed entry. If the table has changed
        // and nothing was added, min() selects the last entry instead.
        completion->setCurrentIndex(std::min(at, completion->count() - 1));
        return;
    }
    // Only the missing part is inserted, so the entry must begin with what was typed: "pri" and
    // "print" insert "nt".
    if (entry.isEmpty() || !entry.startsWith(typedWord)) return;
    closeCompletion();
    const QString rest = entry.mid(typedWord.size());
    if (!rest.isEmpty()) {
        insertPlainText(rest);
        chosenFunction = entry;
    }
    // The pass after the insertion may have opened a list for the completed word.
    closeCompletion();
    tipArguments.clear();
}

void CodeEditor::closeCompletion() {
    if (!completion) return;
    completion->hide();
    // Deleted later, not at once: this can run inside the list's own signal, from activated().
    completion->deleteLater();
    completion = nullptr;
}

void CodeEditor::closeLayers() {
    if (!layers) return;
    layers->hide();
    layers->deleteLater();
    layers = nullptr;
}

void CodeEditor::closeTip() {
    // Empty arguments are the sign that no tip is open; keyPressEvent() and analyse() test for it.
    tipArguments.clear();
    tipText.clear();
    QToolTip::hideText();
}

// ---- argument tip and layer list -----------------------------------------------------------------------

void CodeEditor::showCallTip() {
    const QStringList arguments = tipArguments.split(QLatin1Char(','));
    const int n = int(arguments.size());
    int bold = std::max(tipIndex, 0);
    // A last argument with "..." stays bold for all further ones: for "fmt,..." index 3 becomes 1.
    // Without it an index past the end marks nothing.
    if (bold >= n - 1 && arguments.last().contains("...")) bold = n - 1;
    QStringList parts;
    for (int i = 0; i < n; ++i) {
        // The tip is shown as HTML, so "<" or "&" in an argument must be escaped.
        const QString escaped = arguments[i].toHtmlEscaped();
        parts << (i == bold ? "<b>" + escaped + "</b>" : escaped);
    }
    if (bold < n && arguments[bold] == "layer") {
        closeLayers();
        closeCompletion();
        // Decides in activatedLayer() whether a comma or the closing bracket follows the name.
        layerNotLast = bold < n - 1;
        auto* list = new QComboBox(this);
        list->setFocusPolicy(Qt::NoFocus);
        if (lua* e = engine()) {
            // The category "util" offers every entry, another one only entries whose type equals
            // it.
            for (const auto& [name, type] : e->getCompletionEntries())
                if (tipCategory == "util" || QString::fromStdString(type) == tipCategory)
                    list->addItem(QString::fromStdString(name));
        }
        if (list->count() > 0) {
            layers = list;
            layers->move(listPosition());
            layers->show();
            connect(layers, qOverload<int>(&QComboBox::activated), this, &CodeEditor::activatedLayer);
        } else {
            // Never shown and not connected, so it can be deleted at once.
            delete list;
        }
    }
    tipText = parts.join(QLatin1Char(','));
    // tipPoint was taken at the opening bracket, so the tip stays there while the arguments are
    // typed.
    QToolTip::showText(tipPoint, tipText, this);
}

void CodeEditor::activatedLayer() {
    if (!layers) return;
    // Copied before the list is closed.
    const QString name = layers->currentText();
    closeLayers();
    if (!name.isEmpty()) insertPlainText(name);
    // The key logic tests for a single ")", so that is what it gets, although ");" goes into the
    // text.
    const QString follow = layerNotLast ? QStringLiteral(",") : QStringLiteral(")");
    insertPlainText(layerNotLast ? QStringLiteral(",") : QStringLiteral(");"));
    // The key logic moves the tip on (or closes it); the text control never sees this event.
    QKeyEvent typed(QEvent::None, 0, Qt::NoModifier, follow);
    keyPressEvent(&typed);
}

// ---- keys ----------------------------------------------------------------------------------------------

void CodeEditor::indent() {
    // The pass that every edit runs recomputes the level: take it before editing.
    int level = indentation;
    // Reads and clears the flag, so one typed "end" moves at most once.
    const bool moveEnd = std::exchange(pendingEnd, false);
    QTextCursor c = textCursor();
    // Undo takes back the moved "end" and the new line in one step.
    c.beginEditBlock();
    if (moveEnd && level > 0) {
        const int pos = c.position();
        const QString text = document()->toPlainText();
        // Only a tab right before the "end" goes: other text is never swallowed.
        if (pos >= 4 && text.mid(pos - 4, 4) == QLatin1String("\tend")) {
            // Selects the tab and the word together. With level 1, "\tend" becomes "end" and the
            // new line starts with no tab.
            c.setPosition(pos - 4, QTextCursor::KeepAnchor);
            c.removeSelectedText();
            --level;
            c.insertText(QStringLiteral("end"));
        }
    }
    c.insertText(QLatin1Char('\n') + QString(level, QLatin1Char('\t')));
    c.endEditBlock();
    // The edits went through a copy of the cursor; the editor's own is set to its place.
    setTextCursor(c);
}

void CodeEditor::keyPressEvent(QKeyEvent* e) {
    const int key = e->key();
    QString text;
    // Gives these keys one fixed text each, so the steps below compare strings. Navigation keys,
    // and keys without text such as Left, give an empty one and skip the pass.
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: text = QStringLiteral("\r"); break;
    case Qt::Key_Tab: text = QStringLiteral("\t"); break;
    case Qt::Key_Escape: text = QString(QChar(27)); break;
    case Qt::Key_Backspace: text = QString(QChar(8)); break;
    default: text = isNavigationKey(key) ? QString() : e->text(); break;
    }
    const bool navigation = isNavigationKey(key);
    const bool producesText = !text.isEmpty();

    // 1. The pass runs first; the entry selected in an open list stays selected.
    if (producesText) {
        // Remembered by text, not index: the pass closes the list and may build another with other
        // entries.
        const QString selected = completion ? completion->currentText() : QString();
        owner->refresh();
        if (completion && !selected.isEmpty()) {
            const int at = completion->findText(selected);
            if (at >= 0) completion->setCurrentIndex(at);
        }
        // Set after this pass but before the text control inserts the key, so the pass after the
        // insertion sees it as the last key.
        lastKeyText = text;
    }
    // 2. Close everything.
    const auto upDown = [](int k) { return k == Qt::Key_Up || k == Qt::Key_Down; };
    // Up or Down twice in a row closes everything. While a completion list is open previousKey is
    // kept at 0, so moving through the list does not count.
    if ((upDown(previousKey) && upDown(key)) || text == QChar(27) ||
        (layers && producesText && text != "\r" && text != "\n")) {
        closeTip();
        closeCompletion();
        closeLayers();
    }
    // 3.
    previousKey = completion ? 0 : key;
    // 4. The argument tip follows the keys.
    if (!tipArguments.isEmpty() && !layers) {
        if (text == ")" || text == "\r" || navigation) {
            closeTip();
        } else if (text == QChar(8)) {
            // The key has not reached the text control yet, so the character before the cursor is
            // the one about to go. Deleting a comma makes the previous argument bold, deleting "("
            // ends the tip.
            const int pos = textCursor().position();
            const QChar before = pos > 0 ? document()->characterAt(pos - 1) : QChar();
            if (before == ',') {
                tipIndex = std::max(tipIndex - 1, 0);
                showCallTip();
            } else if (before == '(') {
                closeTip();
            }
        } else if (text == ",") {
            ++tipIndex;
            showCallTip();
        } else {
            showCallTip();
        }
    }
    // 5. "(" after a known function opens its tip; Return indents.
    if (!chosenFunction.isEmpty() && text == "(") {
        closeCompletion();
        QString arguments, category;
        if (lua* engineNow = engine()) {
            engineNow->withHelpRecords([&](std::map<std::string, scriptFunctionHelp>& records) {
                auto found = records.find(chosenFunction.toStdString());
                if (found == records.end()) return;
                std::string args = found->second.arguments;
                // Stars in the stored arguments are not shown. A function without a record, or
                // with no arguments, opens no tip.
                std::erase(args, '*');
                arguments = QString::fromStdString(args);
                category = QString::fromStdString(found->second.category);
            });
        }
        if (!arguments.isEmpty()) {
            tipArguments = arguments;
            tipCategory = category;
            const QRect r = cursorRect();
            tipPoint = mapToGlobal(QPoint(r.left() + lineNumberAreaWidth() * 5 / 4, r.top()));
            tipIndex = 0;
            showCallTip();
        }
    } else if (producesText) {
        // Other text ends the choice; the pass after the insertion sets it again if a known word
        // is complete.
        chosenFunction.clear();
        if (text == "\r" && !completion && !layers) {
            // Return is handled here in full; passed on as well, it would break the line twice.
            indent();
            return;
        }
    }
    // 6. The completion list takes Tab, Return and the navigation keys.
    if (completion) {
        // The word typed in full needs no completion: the key does what it does without a list
        // (else Return after "do", which begins longer words, would never break the line).
        if ((text == "\t" || text == "\r") && completion->currentText() == typedWord) {
            // A Tab goes on from here to the text control.
            closeCompletion();
            if (text == "\r") {
                indent();
                return;
            }
        } else if (text == "\t" || text == "\r") {
            // Takes the selected entry and uses the key up, so no tab or line break is inserted.
            activated();
            return;
        }
        if (navigation) {
            // The key moves the selection in the list; the text cursor stays, which would
            // otherwise start a new pass and rebuild the list.
            moveIndex(completion, key);
            return;
        }
    }
    // 7. So does the layer list.
    if (layers) {
        if (text == "\t" || text == "\r") {
            activatedLayer();
            return;
        }
        if (navigation) {
            moveIndex(layers, key);
            return;
        }
    }
    // 8.
    if (e->type() == QEvent::None) return;
    // Text inserted here raises textChanged, and with it the next pass, which sees the new text.
    QPlainTextEdit::keyPressEvent(e);
}

} // namespace vq
