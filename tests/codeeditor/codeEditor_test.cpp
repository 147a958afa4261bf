// The script editor: the analysis core (scan, indentation, bracket and block matching), the
// editor's keys, completion list, argument tips and layer list driven by key events, colouring
// as extra selections, find and replace with the Edit menu, the completion entries of the ten
// script engines, and the colours on a real screen (run once more under Xvfb).
#include "controller/client.h"
#include "controller/coordinator.h"
#include "controller/monitor/vyxMonitor.h"
#include "elements/networkElement.h"
#include "scripting/luascript.h"
#include "scripting/scriptAnalysis.h"
#include "ui/CodeClient.h"
#include "ui/CodeEditor.h"
#include "ui/FindDialog.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/localMonitor.h"

#include "common/qtTestHome.h"
#include "common/scriptedDialogs.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <unistd.h>

#include <functional>
#include <memory>

using namespace vq;

Q_DECLARE_METATYPE(std::vector<vq::matchRange>)

namespace {

std::u16string u16(const QString& s) {
    return s.toStdU16String();
}

QString markersText(const std::vector<scriptMarker>& markers) {
    QStringList parts;
    for (const auto& m : markers) parts << QString("%1:%2:%3").arg(m.start).arg(m.length).arg(m.kind);
    return parts.join(' ');
}

QString rangesText(const std::vector<matchRange>& ranges) {
    QStringList parts;
    for (const auto& r : ranges) parts << QString("%1-%2").arg(r.start).arg(r.end);
    return parts.join(' ');
}

// The ranges of the editor's extra selections whose foreground is the colour.
QStringList colouredRanges(CodeEditor* e, const QColor& colour, const QColor& background = QColor()) {
    QStringList out;
    for (const auto& s : e->extraSelections()) {
        if (s.format.foreground().color() != colour) continue;
        if (background.isValid() && s.format.background().color() != background) continue;
        out << s.cursor.selectedText().replace(QChar::ParagraphSeparator, '\n');
    }
    return out;
}

// Keys: "<Return>", "<Tab>", "<Esc>", "<Back>", "<Up>", "<Down>", "<End>" or text typed as it stands.
void press(QWidget* w, const QStringList& keys) {
    static const std::map<QString, Qt::Key> named = {
        {"<Return>", Qt::Key_Return}, {"<Tab>", Qt::Key_Tab}, {"<Esc>", Qt::Key_Escape},
        {"<Back>", Qt::Key_Backspace}, {"<Up>", Qt::Key_Up},   {"<Down>", Qt::Key_Down},
        {"<End>", Qt::Key_End}};
    for (const QString& k : keys) {
        auto found = named.find(k);
        if (found != named.end())
            QTest::keyClick(w, found->second);
        else
            QTest::keyClicks(w, k);
    }
}

} // namespace

class codeEditorTest : public QObject {
    Q_OBJECT

private:
    // Message boxes answer No, text questions from the queue (an empty queue cancels).
    test::scriptedDialogs service;
    std::shared_ptr<lua> engine;
    std::unique_ptr<CodeClient> window;
    CodeEditor* editor = nullptr;

    // A script window on its own engine, showing the text with the cursor at its end.
    void openEditor(const QString& text) {
        window = std::make_unique<CodeClient>();
        window->setScriptEngine(engine, 0);
        window->resize(800, 600);
        window->show();
        editor = window->editor();
        editor->setPlainText(text);
        editor->moveCursor(QTextCursor::End);
        editor->analyse();
    }

    void setCursor(int position) {
        QTextCursor c = editor->textCursor();
        c.setPosition(position);
        editor->setTextCursor(c);
    }

    QStringList entries(QComboBox* list) {
        QStringList out;
        if (list)
            for (int i = 0; i < list->count(); ++i) out << list->itemText(i);
        return out;
    }

    // Runs the modal find dialog of the window with fill as the user's actions.
    void withDialog(const std::function<void(FindDialog*)>& fill, bool replaceMode) {
        QTimer::singleShot(0, this, [this, fill] {
            FindDialog* d = window->openFindDialog();
            QVERIFY(d);
            fill(d);
            if (d->isVisible()) d->reject();
        });
        if (replaceMode)
            window->replace();
        else
            window->find();
    }

private slots:
    void initTestCase() {
        service.button = QMessageBox::No;
        setDialogService(&service);
        engine = std::make_shared<lua>();
        // Words and help records of the key tests.
        for (int i = 0; i < 100; ++i) engine->addCompletionWord(QString("zz%1").arg(i, 3, 10, QChar('0')).toStdString(), true, 4);
        engine->addCompletionWord("zz", true, 4);
        for (const char* name : {"qqtri", "qqva", "qqsend", "qqall"}) engine->addCompletionWord(name, true, 4);
        auto help = [&](const char* name, const char* category, const char* arguments) {
            scriptFunctionHelp h;
            h.name = name;
            h.category = category;
            h.arguments = arguments;
            engine->addHelpRecord(h);
        };
        help("qqtri", "util", "first,second,third");
        help("qqva", "util", "format,...");
        help("qqsend", "udp", "layer,data");
        help("qqall", "util", "layer");
        engine->addCompletionEntry("udp1", "udp");
        engine->addCompletionEntry("tcp1", "tcp");
    }
    void cleanupTestCase() {
        window.reset();
        engine.reset();
        setDialogService(nullptr);
    }
    void init() {
        service.messages.clear();
        service.answers.clear();
    }
    void cleanup() {
        window.reset();
        editor = nullptr;
    }

    // ---- the analysis core ------------------------------------------------------------------------------

    void scanMarkers_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("markers");
        QTest::addColumn<bool>("inside");
        QTest::newRow("line comment with its line break") << "-- c\nx" << 6 << "0:5:1" << false;
        QTest::newRow("block comment") << "--[[ a\n ]] print" << 0 << "0:10:1 11:5:4" << false;
        QTest::newRow("unclosed block comment") << "--[[ open\nprint" << 0 << "0:15:1" << false;
        QTest::newRow("dashes at the end") << "x --" << 0 << "2:2:1" << false;
        QTest::newRow("string") << "\"str\" print" << 0 << "0:5:2 6:5:4" << false;
        QTest::newRow("string ends at the line break") << "\"open\nprint" << 0 << "0:6:2 6:5:4" << false;
        QTest::newRow("backslash skips a quote") << "\"a\\\"b\" x" << 0 << "0:6:2" << false;
        QTest::newRow("single quotes") << "'s' print" << 0 << "0:3:3 4:5:4" << false;
        QTest::newRow("non-ASCII comment") << QString::fromUtf8("-- äöü 😀\nprint") << 0 << "0:10:1 10:5:4" << false;
        QTest::newRow("words") << "print(x).sleep" << 0 << "0:5:4 9:5:4" << false;
        QTest::newRow("cursor in a comment") << "-- abc\nx" << 4 << "0:7:1" << true;
        QTest::newRow("cursor at the end of a comment") << "x -- abc" << 8 << "2:6:1" << true;
        QTest::newRow("cursor in a string") << "x = \"abc\"" << 6 << "4:5:2" << true;
        QTest::newRow("cursor behind a string") << "x = \"abc\" " << 9 << "4:5:2" << false;
    }
    void scanMarkers() {
        QFETCH(QString, text);
        QFETCH(int, cursor);
        const std::map<std::string, int> words = {{"print", 4}, {"sleep", 4}};
        const scriptScanResult r = scanScript(u16(text), cursor, words);
        QFETCH(QString, markers);
        QCOMPARE(markersText(r.markers), markers);
        QTEST(r.cursorInside, "inside");
    }

    void scanDeclarations() {
        const scriptScanResult r =
            scanScript(u"local function add(a, b)\nend\nfunction noArgs()\nend\nx = function (y) end", 0, {});
        QCOMPARE(int(r.declarations.size()), 2);
        QCOMPARE(QString::fromStdString(r.declarations[0].name), QString("add"));
        QCOMPARE(QString::fromStdString(r.declarations[0].arguments), QString("a,b"));
        QVERIFY(r.declarations[0].closed);
        QCOMPARE(QString::fromStdString(r.declarations[1].name), QString("noArgs"));
        QVERIFY(r.declarations[1].arguments.empty());
        // A name of any length is taken whole.
        const QString longName(5000, 'n');
        const scriptScanResult big = scanScript(u16("function " + longName + "(a)"), 0, {});
        QCOMPARE(int(big.declarations.size()), 1);
        QCOMPARE(int(big.declarations[0].name.size()), 5000);
    }

    void matching_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<int>("table");
        QTest::addColumn<QString>("inserted");
        QTest::addColumn<QString>("ranges");
        QTest::newRow("outer pair") << "f(a, g(b))" << 1 << 1 << "" << "1-2 9-10";
        QTest::newRow("inner pair backward") << "f(a, g(b))" << 8 << 1 << "" << "8-9 6-7";
        QTest::newRow("line comment passed forward") << "f(a\n-- )\nb)" << 1 << 1 << "" << "1-2 10-11";
        QTest::newRow("block comment forward") << "(x --[[ ( ]] )" << 0 << 1 << "" << "0-1 13-14";
        QTest::newRow("block comment backward") << "(x --[[ ( ]] )" << 13 << 1 << "" << "13-14 0-1";
        QTest::newRow("typed close bracket") << "f(a)" << 4 << 1 << ")" << "3-4 1-2";
        QTest::newRow("no bracket at the cursor") << "f(a)" << 2 << 1 << "" << "";
        const QString loop = "while a do\n\tif b then\n\t\tx()\n\tend\nend";
        QTest::newRow("do to the loop's end") << loop << 8 << 2 << "" << QString("8-%1").arg(loop.size());
        QTest::newRow("loop's end back to do") << loop << loop.size() - 2 << 2 << "" << QString("8-%1").arg(loop.size());
        const QString branch = "if a then\n\tx()\nelse\n\ty()\nend";
        QTest::newRow("then to else") << branch << 5 << 2 << "" << "5-19";
        QTest::newRow("else back to then") << branch << 15 << 2 << "" << "5-19";
        const QString fn = "function f()\n\tx = 1\nend";
        QTest::newRow("function end: no block") << fn << fn.size() - 1 << 2 << "" << "";
        QTest::newRow("function end: function band") << fn << fn.size() - 1 << 3 << "" << QString("0-%1").arg(fn.size());
        QTest::newRow("do end forward at the text's edges") << "do end" << 0 << 2 << "" << "0-6";
        QTest::newRow("do end backward") << "do end" << 4 << 2 << "" << "0-6";
        QTest::newRow("after end and a line break") << "do\nend\n" << 6 << 2 << "" << "";
        QTest::newRow("done is no token") << "done x end" << 0 << 2 << "" << "";
        QTest::newRow("long string") << "a = [[ x ]]" << 4 << 2 << "" << "4-11";
    }
    void matching() {
        QFETCH(QString, text);
        QFETCH(int, cursor);
        QFETCH(int, table);
        QFETCH(QString, inserted);
        const matchTable* tables[] = {&bracketTable(), &blockTable(), &functionBlockTable()};
        std::vector<matchRange> out;
        const bool found = matchScriptPair(table != 1, out, u16(text), int(text.size()), cursor, *tables[table - 1],
                                           u16(inserted));
        QFETCH(QString, ranges);
        QCOMPARE(rangesText(out), ranges);
        QCOMPARE(found, !out.empty());
        QVERIFY(!matchScriptPair(false, out, u"(x)", 3, -1, bracketTable(), u""));
    }

    // ---- keys --------------------------------------------------------------------------------------------

    void keyRules_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("expected");
        QTest::newRow("then after two tabs") << "x\n\t\tif a then" << QStringList{"<Return>"} << "x\n\t\tif a then\n\t\t\t";
        QTest::newRow("end moves back") << "x\n\t\t\ten" << QStringList{"d", "<Return>"} << "x\n\t\tend\n\t\t";
        QTest::newRow("end at depth one") << "x\n\ten" << QStringList{"d", "<Return>"} << "x\nend\n";
        QTest::newRow("other text before end stays") << "y\n\tx.en" << QStringList{"d", "<Return>"} << "y\n\tx.end\n\t";
        QTest::newRow("tab without a list") << "x = 1" << QStringList{"<Tab>"} << "x = 1\t";
        QTest::newRow("first line: tabs only") << "while a do" << QStringList{"<Return>", "b"} << "while a do\nb";
        QTest::newRow("do inside a block") << "x\n\twhile a do" << QStringList{"<Return>", "b"} << "x\n\twhile a do\n\t\tb";
        QTest::newRow("escape inserts nothing") << "x" << QStringList{"<Esc>"} << "x";
    }
    void keyRules() {
        QFETCH(QString, text);
        QFETCH(QStringList, keys);
        openEditor(text);
        press(editor, keys);
        QFETCH(QString, expected);
        QCOMPARE(editor->toPlainText(), expected);
    }

    void completionList() {
        openEditor("");
        press(editor, {"zz"});
        QStringList list = entries(editor->completionList());
        QCOMPARE(list.size(), 42);
        QCOMPARE(list.first(), QString("zz"));
        QCOMPARE(list[1], QString("zz000"));
        QCOMPARE(list[40], QString("zz039"));
        QCOMPARE(list.last(), QString("... more ..."));
        // "... more ..." adds the next 40.
        press(editor, {"<End>", "<Return>"});
        list = entries(editor->completionList());
        QCOMPARE(list.size(), 82);
        QCOMPARE(list.count("zz039"), 1);
        QCOMPARE(list[41], QString("zz040"));
        QCOMPARE(list[80], QString("zz079"));
        QCOMPARE(list.last(), QString("... more ..."));
        QCOMPARE(editor->toPlainText(), QString("zz"));

        // Down twice and Return accept the third entry.
        openEditor("");
        press(editor, {"zz0", "<Down>", "<Down>", "<Return>"});
        QCOMPARE(editor->toPlainText(), QString("zz002"));
        QVERIFY(!editor->completionList());

        // No list inside a comment.
        openEditor("-- ");
        press(editor, {"zz"});
        QVERIFY(!editor->completionList());
    }

    void callTips() {
        openEditor("");
        press(editor, {"sleep("});
        QCOMPARE(editor->callTipText(), QString("<b>milliseconds</b>"));
        press(editor, {")"});
        QVERIFY(editor->callTipArguments().isEmpty());

        openEditor("");
        press(editor, {"qqtri("});
        QCOMPARE(editor->callTipText(), QString("<b>first</b>,second,third"));
        press(editor, {"1,"});
        QCOMPARE(editor->callTipText(), QString("first,<b>second</b>,third"));
        press(editor, {"<Back>"});
        QCOMPARE(editor->callTipText(), QString("<b>first</b>,second,third"));
        press(editor, {",2,3", ")"});
        QVERIFY(editor->callTipArguments().isEmpty());
        QCOMPARE(editor->toPlainText(), QString("qqtri(1,2,3)"));

        openEditor("");
        press(editor, {"qqva(", "a,"});
        QCOMPARE(editor->callTipText(), QString("format,<b>...</b>"));
        press(editor, {"b,"});
        QCOMPARE(editor->callTipText(), QString("format,<b>...</b>"));
        // Up then Down close the tip.
        press(editor, {"<Up>", "<Down>"});
        QVERIFY(editor->callTipArguments().isEmpty());
        openEditor("");
        press(editor, {"qqtri("});
        QVERIFY(!editor->callTipArguments().isEmpty());
        press(editor, {"<Esc>"});
        QVERIFY(editor->callTipArguments().isEmpty());
        QVERIFY(!editor->completionList() && !editor->layerList());
    }

    void layerList() {
        openEditor("");
        press(editor, {"qqsend("});
        QCOMPARE(entries(editor->layerList()), QStringList{"udp1"});
        press(editor, {"<Return>"});
        QCOMPARE(editor->toPlainText(), QString("qqsend(udp1,"));
        QVERIFY(!editor->layerList());
        QCOMPARE(editor->callTipText(), QString("layer,<b>data</b>"));

        openEditor("");
        press(editor, {"qqall("});
        QCOMPARE(entries(editor->layerList()), (QStringList{"tcp1", "udp1"}));
        press(editor, {"<Down>", "<Return>"});
        QCOMPARE(editor->toPlainText(), QString("qqall(udp1);"));
        QVERIFY(editor->callTipArguments().isEmpty());

        // Typing closes the layer list.
        openEditor("");
        press(editor, {"qqall(", "x"});
        QVERIFY(!editor->layerList());
    }

    // ---- colouring ---------------------------------------------------------------------------------------

    void colouring() {
        openEditor("-- note\nfunction add(a, b)\n\tprint(\"hi\", 'c')\nend\nadd(1, 2) --[[ x ]]\n");
        editor->analyse();
        CodeEditor* e = editor;
        QCOMPARE(colouredRanges(e, QColor(128, 128, 128)), (QStringList{"-- note\n", "--[[ x ]]"}));
        QCOMPARE(colouredRanges(e, QColor(0, 128, 0)), QStringList{"\"hi\""});
        QCOMPARE(colouredRanges(e, QColor(128, 0, 0)), QStringList{"'c'"});
        QStringList blue = colouredRanges(e, QColor(0, 0, 255));
        QVERIFY(blue.contains("function") && blue.contains("print") && blue.contains("end"));
        QCOMPARE(colouredRanges(e, QColor(255, 0, 0)), (QStringList{"add", "add"}));
        const auto records = engine->getHelpRecords();
        QCOMPARE(QString::fromStdString(records.at("add").arguments), QString("a,b"));
        QVERIFY(window->getMainWindow() == nullptr);

        // A non-ASCII comment is coloured exactly over its characters, and so is what follows.
        openEditor(QString::fromUtf8("-- äö 😀\nprint(1)"));
        QCOMPARE(colouredRanges(editor, QColor(128, 128, 128)), QStringList{QString::fromUtf8("-- äö 😀\n")});
        QCOMPARE(colouredRanges(editor, QColor(0, 0, 255)), QStringList{"print"});

        // Bracket and block highlights follow the cursor.
        openEditor("f(a, g(b))\nwhile a do\n\tx()\nend\n");
        setCursor(1);
        QCOMPARE(colouredRanges(editor, QColor(Qt::blue), QColor(Qt::cyan)), (QStringList{"(", ")"}));
        for (const auto& s : editor->extraSelections())
            if (s.format.background().color() == QColor(Qt::cyan)) QCOMPARE(s.format.fontWeight(), int(QFont::Bold));
        setCursor(19);
        QCOMPARE(colouredRanges(editor, QColor(Qt::black), QColor(Qt::yellow)), QStringList{"do\n\tx()\nend"});
        QVERIFY(colouredRanges(editor, QColor(Qt::blue), QColor(Qt::cyan)).isEmpty());
    }

    // The line where a paused script stands is highlighted while the run state is "paused".
    void pausedLine() {
        openEditor("a = 1\nb = 2\nc = 3\n");
        auto owner = std::make_shared<coordinator>();
        window->setCoordinator(owner);
        owner->setCurrentLine(2);
        owner->setRunState(1);
        editor->analyse();
        const QColor background = QColor(Qt::yellow).lighter(160);
        int found = 0;
        for (const auto& sel : editor->extraSelections()) {
            if (sel.format.background().color() != background) continue;
            ++found;
            QCOMPARE(sel.format.foreground().color(), QColor(0, 128, 0));
            QCOMPARE(sel.cursor.blockNumber(), 1);
        }
        QCOMPARE(found, 1);
        owner->setRunState(0);
        editor->analyse();
        for (const auto& sel : editor->extraSelections()) QVERIFY(sel.format.background().color() != background);
        window->setCoordinator(nullptr);
    }

    void marginWidth() {
        openEditor(QString("x\n").repeated(100000));
        const int digit = editor->fontMetrics().horizontalAdvance('9');
        QCOMPARE(editor->lineNumberAreaWidth(), 3 + 5 * digit);
        QCOMPARE(editor->lineNumberArea()->width(), 3 + 5 * digit);
    }

    // ---- find and replace --------------------------------------------------------------------------------

    // The fields of the Replace form line up: both start and end at one x, and the labels sit
    // in a column to their left.
    void replaceFormFieldsAreAligned() {
        FindDialog d(nullptr, true);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        auto at = [&](QWidget* w) { return QRect(w->mapTo(&d, QPoint(0, 0)), w->size()); };
        const QRect find = at(d.findEdit), replace = at(d.replaceEdit);
        QCOMPARE(find.left(), replace.left());
        QCOMPARE(find.right(), replace.right());
        QVERIFY(replace.top() > find.bottom());
        QVERIFY(at(d.findLabel).right() < find.left());
        QVERIFY(at(d.replaceLabel).right() < replace.left());
        // Each label is level with its field.
        QCOMPARE(at(d.findLabel).center().y(), find.center().y());
        QCOMPARE(at(d.replaceLabel).center().y(), replace.center().y());
    }

    void findAndReplace() {
        QSettings(PRODUCT_NAME, PRODUCT_NAME).clear();
        openEditor("alpha beta alpha");
        // An empty find text leaves the buttons disabled.
        withDialog([](FindDialog* d) {
            d->findEdit->clear();
            QVERIFY(!d->defaultButton->isEnabled());
            d->findEdit->setText("x");
            QVERIFY(d->defaultButton->isEnabled());
        }, false);

        // From the start and backward: nothing, and the warning.
        withDialog([](FindDialog* d) {
            d->findEdit->setText("alpha");
            d->backwardCheckBox->setChecked(true);
            d->fromStartCheckBox->setChecked(true);
            d->defaultButton->click();
        }, false);
        QCOMPARE(service.messages, QStringList{"The specified text 'alpha' was not found..."});
        QCOMPARE(QSettings(PRODUCT_NAME, PRODUCT_NAME).value("findText").toString(), QString("alpha"));

        // Find from the start, then Find Next past the last occurrence wraps.
        withDialog([](FindDialog* d) {
            d->findEdit->setText("alpha");
            d->backwardCheckBox->setChecked(false);
            d->defaultButton->click();
        }, false);
        QCOMPARE(editor->textCursor().selectionStart(), 0);
        window->findNext();
        QCOMPARE(editor->textCursor().selectionStart(), 11);
        window->findNext();
        QCOMPARE(editor->textCursor().selectionStart(), 0);
        QVERIFY(!window->isNotFound());

        // Backward, Find Next does not wrap.
        withDialog([](FindDialog* d) {
            d->backwardCheckBox->setChecked(true);
            d->fromStartCheckBox->setChecked(false);
            d->defaultButton->click();
        }, false);
        setCursor(16);
        window->findNext();
        QCOMPARE(editor->textCursor().selectionStart(), 11);
        window->findNext();
        QCOMPARE(editor->textCursor().selectionStart(), 0);
        window->findNext();
        QVERIFY(window->isNotFound());
        QCOMPARE(editor->textCursor().selectionStart(), 0);

        // Escape keeps the settings and shows nothing.
        service.messages.clear();
        withDialog([](FindDialog* d) {
            d->findEdit->setText("other");
            d->caseCheckBox->setChecked(true);
            d->reject();
        }, false);
        QVERIFY(service.messages.isEmpty());
        QCOMPARE(window->findText(), QString("alpha"));
        QCOMPARE(QSettings(PRODUCT_NAME, PRODUCT_NAME).value("findCaseSensitively").toBool(), false);
    }

    void replaceCases() {
        openEditor("a a a");
        // Replace with "Search from start" replaces the first occurrence on every press.
        withDialog([this](FindDialog* d) {
            d->findEdit->setText("a");
            d->replaceEdit->setText("b");
            d->backwardCheckBox->setChecked(false);
            d->fromStartCheckBox->setChecked(true);
            d->defaultButton->click();
            QVERIFY(d->isVisible());
            QCOMPARE(editor->toPlainText(), QString("b a a"));
            d->defaultButton->click();
            QCOMPARE(editor->toPlainText(), QString("b b a"));
        }, true);

        // Replace All replaces both and closes the dialog; nothing to replace gives the warning.
        openEditor("x y x");
        bool closed = false;
        withDialog([&](FindDialog* d) {
            d->findEdit->setText("x");
            d->replaceEdit->setText("z");
            d->replaceAllButton->click();
            closed = !d->isVisible();
        }, true);
        QVERIFY(closed);
        QCOMPARE(editor->toPlainText(), QString("z y z"));
        QVERIFY(service.messages.isEmpty());
        withDialog([&](FindDialog* d) {
            d->findEdit->setText("q");
            d->replaceAllButton->click();
        }, true);
        QCOMPARE(service.messages, QStringList{"The specified text 'q' was not found..."});

        // Backward with a replacement that holds the search text: one pass, then the end.
        openEditor("x a a");
        withDialog([&](FindDialog* d) {
            d->findEdit->setText("a");
            d->replaceEdit->setText("aa");
            d->backwardCheckBox->setChecked(true);
            d->fromStartCheckBox->setChecked(false);
            d->replaceAllButton->click();
        }, true);
        QCOMPARE(editor->toPlainText(), QString("x aa aa"));
        QCOMPARE(QSettings(PRODUCT_NAME, PRODUCT_NAME).value("replaceText").toString(), QString("aa"));
        QSettings(PRODUCT_NAME, PRODUCT_NAME).clear();
    }

    // ---- the main window ---------------------------------------------------------------------------------

    void editMenuStates() {
        installScriptEngine();
        auto w = std::make_unique<MainWindow>(0, true, true, false);
        const QString dir = QDir::tempPath() + "/vq-edit-" + QString::number(getpid());
        QDir().mkpath(dir);
        QFile f(dir + "/s.lua");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("print(1)\n");
        f.close();
        const QList<QAction*> all = {w->undoAct,      w->redoAct, w->cutAct,      w->copyAct,   w->pasteAct,
                                     w->selectAllAct, w->findAct, w->findNextAct, w->replaceAct};
        w->updateEdit();
        for (QAction* a : all) QVERIFY(!a->isEnabled());

        QVERIFY(w->openScriptWindow(dir + "/s.lua", "main", ""));
        CodeClient* c = w->activeScriptWindow();
        QVERIFY(c);
        w->updateEdit();
        QVERIFY(!w->cutAct->isEnabled() && !w->copyAct->isEnabled() && !w->undoAct->isEnabled());
        QVERIFY(w->selectAllAct->isEnabled() && w->findAct->isEnabled() && w->replaceAct->isEnabled());
        QCOMPARE(w->findNextAct->isEnabled(), !c->findText().isEmpty());
        w->selectAll();
        w->updateEdit();
        QVERIFY(w->cutAct->isEnabled() && w->copyAct->isEnabled());
        w->cut();
        w->updateEdit();
        QVERIFY(w->undoAct->isEnabled());
        QVERIFY(c->editor()->toPlainText().isEmpty());
        w->undo();
        QCOMPARE(c->editor()->toPlainText(), QString("print(1)\n"));
        w.reset();
        coordinator::setScriptEngineMaker(nullptr);
        QDir(dir).removeRecursively();
    }

    void completionWordsInAllEngines() {
        installScriptEngine();
        auto w = std::make_unique<MainWindow>(0, true, true, false);
        auto owner = w->getMonitor()->getCoordinator();
        client* link = owner->addClient("127.0.0.1:1", "agent1");
        auto* shown = dynamic_cast<vyxClient*>(link);
        QVERIFY(shown);
        struct nullWindow : clientWindow {
            void showCommand(const std::string&) override {}
            void transferFailed(const std::string&) override {}
            void transferStarted(const std::string&) override {}
            void deployStarted(const std::string&) override {}
            void progress(int) override {}
            void analyzeTraffic(const std::string&) override {}
            bool askText(const std::string&, std::string&) override { return false; }
        } view;
        shown->attachWindow(&view);
        std::unique_ptr<networkElement> element(createElementOfType("udp", link, "udp1"));
        QVERIFY(element);
        link->addElement(element.get());
        QVERIFY(element->setParameter("Alias", "net"));
        auto entriesOf = [&](int i) { return dynamic_cast<lua*>(owner->getScriptEngine(i).get())->getCompletionEntries(); };
        for (int i = 0; i < coordinator::engineCount; ++i) {
            const auto entries = entriesOf(i);
            for (const char* name : {"udp1", "agent1_udp1", "net"}) {
                QVERIFY2(entries.count(name), name);
                QCOMPARE(entries.at(name), std::string("udp"));
            }
        }
        link->removeElement(element.get());
        for (int i = 0; i < coordinator::engineCount; ++i) {
            const auto entries = entriesOf(i);
            QVERIFY(!entries.count("udp1") && !entries.count("agent1_udp1"));
            QVERIFY(entries.count("net"));
        }
        // Applying twice adds nothing the second time.
        w->addConfigurationWords(std::vector<networkElement*>{element.get()});
        w->addConfigurationWords(std::vector<networkElement*>{element.get()});
        QCOMPARE(w->getScriptWords(), (QStringList{"udp1", "net", "agent1_udp1"}));
        link->removeAlias(element.get());
        shown->attachWindow(nullptr);
        element.reset();
        w.reset();
        coordinator::setScriptEngineMaker(nullptr);
    }

    // A project's script window on the screen: the colours beside the margin, then Replace All
    // through the Edit menu and File, Save, Script.
    void colourOnScreen() {
        installScriptEngine();
        QSettings(PRODUCT_NAME, PRODUCT_NAME).clear();
        auto w = std::make_unique<MainWindow>(0, true, true, false);
        service.answers = {"demo"};
        w->newProject();
        const QString script = QDir::homePath() + "/Velotra Quillmar/projects/demo/script.lua";
        QVERIFY(QFile::exists(script));
        if (!w->activeScriptWindow()) QVERIFY(w->openScriptWindow(script, "main", ""));
        CodeClient* c = w->activeScriptWindow();
        QVERIFY(c);
        CodeEditor* e = c->editor();
        QFont font = e->font();
        font.setPointSize(20);
        e->setFont(font);
        e->setPlainText("-- WWWW\nfunction MMMM()\nend\nMMMM(\"WWWW\")\nwhile x do end\n");
        e->moveCursor(QTextCursor::End);
        e->analyse();
        w->resize(1000, 700);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        c->showMaximized();
        QTest::qWait(200);
        e->analyse();
        e->viewport()->update();
        QTest::qWait(200);

        QImage shot;
        if (QGuiApplication::platformName() == "offscreen") {
            shot = w->grab().toImage();
        } else {
            shot = w->windowHandle()->screen()->grabWindow(w->winId()).toImage();
        }
        const QString saved = qEnvironmentVariable("VQ_SCREENSHOT");
        if (!saved.isEmpty()) shot.save(saved);
        const QPoint editorAt = e->viewport()->mapTo(w.get(), QPoint(0, 0));
        const QRect text(editorAt, e->viewport()->size());
        auto has = [&](const QColor& colour, const QRect& area) {
            for (int y = std::max(area.top(), 0); y <= std::min(area.bottom(), shot.height() - 1); ++y)
                for (int x = std::max(area.left(), 0); x <= std::min(area.right(), shot.width() - 1); ++x)
                    if (shot.pixelColor(x, y) == colour) return true;
            return false;
        };
        QVERIFY2(has(QColor(0, 0, 255), text), "keyword blue");
        QVERIFY2(has(QColor(128, 128, 128), text), "comment grey");
        QVERIFY2(has(QColor(0, 128, 0), text), "string green");
        QVERIFY2(has(QColor(255, 0, 0), text), "declared function red");
        const QPoint marginAt = e->lineNumberArea()->mapTo(w.get(), QPoint(1, 1));
        QCOMPARE(shot.pixelColor(marginAt), QColor(Qt::lightGray));
        QVERIFY(marginAt.x() < editorAt.x());

        // Edit, Replace with Replace All; File, Save, Script.
        QTimer::singleShot(0, this, [c] {
            FindDialog* d = c->openFindDialog();
            QVERIFY(d);
            d->findEdit->setText("WWWW");
            d->replaceEdit->setText("VVVV");
            d->replaceAllButton->click();
        });
        w->replaceAct->trigger();
        w->saveScriptAct->trigger();
        QFile f(script);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("-- VVVV\nfunction MMMM()\nend\nMMMM(\"VVVV\")\nwhile x do end\n"));
        QSettings settings(PRODUCT_NAME, PRODUCT_NAME);
        QCOMPARE(settings.value("findText").toString(), QString("WWWW"));
        QCOMPARE(settings.value("replaceText").toString(), QString("VVVV"));
        w.reset();
        coordinator::setScriptEngineMaker(nullptr);
    }
};

int main(int argc, char** argv) {
    vq::test::qtTestHome home;
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(PRODUCT_NAME);
    QCoreApplication::setApplicationName(PRODUCT_NAME);
    codeEditorTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "codeEditor_test.moc"
