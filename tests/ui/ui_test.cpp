// The controller's windows under the offscreen platform: the dialog and scale helpers, row order,
// the monitor bridge (dialogs and values asked from engine threads), the printer and the Output
// window, the main window's structure, the home folder with its examples and certificates, the
// options, the desktop entry and the single-instance rule, and the program itself.
#include "controller/vyxProject.h"
#include "core/util/platform.h"
#include "ui/MainWindow.h"
#include "ui/OutputClient.h"
#include "ui/TreeWidgetItem.h"
#include "ui/dialogHelpers.h"
#include "ui/exampleFiles.h"
#include "ui/localMonitor.h"
#include "ui/programStart.h"

#include "common/qtTestHome.h"
#include "common/scriptedDialogs.h"
#include "common/vethAgent.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMdiArea>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QGuiApplication>
#include <QDialog>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStyle>
#include <QStatusBar>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

using namespace vq;
using vq::test::freePortOffset;

namespace {

// Returns an empty string for a file that can't be opened, the same as for an empty file. A check
// for expected text therefore fails on a missing file too, while a check that some text is absent
// needs a positive check before it.
QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

// QTest runs the private slots in the order they are declared, with initTestCase() first and
// cleanupTestCase() last, and calls a slot once per row when a slot of the same name ending in
// _data exists. The tests share the scripted dialog service, the settings stored under the private
// home and the process-wide scale factor, so a test that depends on one of these first clears it,
// and one that changes the scale factor puts it back.
class uiTest : public QObject {
    Q_OBJECT

private:
    // Input boxes answer "answer to <label>" (cancelled for the label "cancel"), list boxes the
    // item named in the label after "pick "; message boxes Ok.
    test::scriptedDialogs service;
    // HOME as it stands when initTestCase() runs. main() creates its private home before that, so
    // files saved here land in the private folder.
    QString home;

    // The caller owns the window, and several tests rely on the moment it is destroyed: that is
    // when waiting script threads are let go and when the dock layout must have been stored for
    // the next window. The last argument is the silent flag, which aSilentWindowShowsNoProgress()
    // turns on.
    std::unique_ptr<MainWindow> makeWindow() {
        // A new instance: no built-in agent.
        return std::make_unique<MainWindow>(0, false, true, false);
    }

private slots:
    // The service is installed by pointer and stays a member of this object, so it must remain
    // registered no longer than the object lives.
    void initTestCase() {
        home = QString::fromLocal8Bit(qgetenv("HOME"));
        service.answerByLabel = true;
        service.button = QMessageBox::Ok;
        setDialogService(&service);
    }
    // Without this the project tests, which main() runs after this class, would begin with this
    // class's scripted service still installed.
    void cleanupTestCase() { setDialogService(nullptr); }

    // ---- helpers ----------------------------------------------------------------------------------------

    void scaleFactorsFollowTheLogicalDotsPerInch() {
        // The expected values follow whole steps of 96 dots per inch with a floor of 1: 72 gives
        // 1, 191 is still 1 because the second step is not complete, 192 gives 2 and 288 gives 3.
        QCOMPARE(scaleFactorForDpi(72), 1.0);
        QCOMPARE(scaleFactorForDpi(96), 1.0);
        QCOMPARE(scaleFactorForDpi(120), 1.0);
        QCOMPARE(scaleFactorForDpi(191), 1.0);
        QCOMPARE(scaleFactorForDpi(192), 2.0);
        QCOMPARE(scaleFactorForDpi(288), 3.0);
        // A positive factor replaces the one worked out from the screen, which makes the sizes
        // below independent of the machine.
        setScreenScaleFactor(2);
        // With the third argument true the size is divided instead of multiplied, and fractions
        // are dropped: at factor 2, 101 becomes 50 and 33 becomes 16. Without it the same pair
        // becomes 202 by 66.
        QCOMPARE(scaleSize(101, 33, true), QSize(50, 16));
        QCOMPARE(scaleSize(101, 33), QSize(202, 66));
        // actualSize() answers with the largest size the icon can supply up to the one asked for,
        // so asking for 512 reveals the size the icon was really made at.
        QCOMPARE(scaledIcon(":/images/open.png").actualSize(QSize(512, 512)), QSize(64, 64));
        // -1 drops the fixed factor and goes back to the screen's own. The factor is shared by the
        // whole process, so leaving 2 in place would change the sizes in later tests.
        setScreenScaleFactor(-1);
        QCOMPARE(screenScaleFactor(), scaleFactorForDpi(QGuiApplication::primaryScreen()->logicalDotsPerInch()));
    }

    // A text question with a short label (Add Agent's "Management IP[:port]") is still wide
    // enough for its whole title and the title bar's buttons.
    void aTextQuestionIsWideEnoughForItsTitle() {
        // This dialog is the control: it gets the same title and label but no preparation, which
        // shows that the width comes from prepareTextDialog() and not from Qt.
        QInputDialog plain;
        plain.setWindowTitle(PRODUCT_NAME);
        plain.setLabelText("Management IP[:port]");
        QInputDialog ours;
        prepareTextDialog(ours, PRODUCT_NAME, "Management IP[:port]", QLineEdit::Normal, "");
        // The widths are compared after both dialogs have been exposed, because the layout settles
        // a dialog's size when it is shown.
        for (QInputDialog* d : {&plain, &ours}) {
            d->show();
            QVERIFY(QTest::qWaitForWindowExposed(d));
        }
        // The room needed is the title's text width plus three squares as high as the title bar,
        // which stand for its buttons.
        const int titleBar = ours.fontMetrics().horizontalAdvance(PRODUCT_NAME) +
                             3 * ours.style()->pixelMetric(QStyle::PM_TitleBarHeight);
        // Qt's own sizing cuts the title off; ours leaves room for it.
        QVERIFY2(plain.width() < titleBar, qPrintable(QString::number(plain.width())));
        QVERIFY2(ours.width() >= titleBar, qPrintable(QString::number(ours.width())));
        QCOMPARE(ours.labelText(), QString("Management IP[:port]"));
        QCOMPARE(ours.windowTitle(), QString(PRODUCT_NAME));
    }

    // The plain service's text question answers what was typed when OK closes it, and nothing
    // when it is cancelled.
    void thePlainTextQuestionAnswersTheTypedText() {
        // The base service is used directly here, not the scripted one, so a real modal input
        // dialog opens and has to be answered by the test.
        dialogService plain;
        for (const bool accept : {true, false}) {
            // getTextWith() blocks in its own event loop until the dialog closes. The timer has to
            // be queued before the call: it then fires inside that loop, when the dialog is
            // already the active modal widget.
            QTimer::singleShot(0, this, [accept] {
                auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
                QVERIFY(box);
                // The text passed as the current value must be in the field before anything is
                // typed.
                QCOMPARE(box->textValue(), QString("10.0.0.1"));
                box->setTextValue("10.0.0.2:2105");
                accept ? box->accept() : box->reject();
            });
            // The flag starts as the opposite of the expected result, so the comparison below
            // passes only if the call writes it, for OK as well as for Cancel.
            bool ok = !accept;
            const QString answer = plain.getTextWith(nullptr, PRODUCT_NAME, "Management IP[:port]", "10.0.0.1", &ok);
            QCOMPARE(ok, accept);
            QCOMPARE(answer, accept ? QString("10.0.0.2:2105") : QString());
        }
    }

    // Each row holds the texts in the order they are inserted and the order expected after
    // sorting. An item's text counts as a number, a text that is no number counts as 0, and when
    // both values are 0 the texts are compared without regard to letter case.
    void rowsSortNumericallyOrAsFoldedText_data() {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("sorted");
        // Compared as text the order would be 10, 100, 9.
        QTest::newRow("numbers") << QStringList{"10", "9", "100"} << QStringList{"9", "10", "100"};
        // "abc" counts as 0, so -1 comes before it.
        QTest::newRow("negative before text") << QStringList{"abc", "-1"} << QStringList{"-1", "abc"};
        // "abc" counts as 0 and 0 is less than 5, so here the text goes first, the reverse of the
        // row above.
        QTest::newRow("text counts as zero") << QStringList{"5", "abc"} << QStringList{"abc", "5"};
        // Both are 0 as numbers. As texts "0" is the beginning of "0.0" and therefore sorts before
        // it.
        QTest::newRow("both zero: texts decide") << QStringList{"0.0", "0"} << QStringList{"0", "0.0"};
        // Without folding, the capital B has a lower character code than the small a and Beta
        // would go first.
        QTest::newRow("letter case folded") << QStringList{"Beta", "alpha"} << QStringList{"alpha", "Beta"};
        // Neither stamp is a number, so both count as 0 and the order is purely alphabetical. It
        // follows the weekday's name and not the date: a Friday stamp would sort before a Monday
        // stamp of the same week.
        QTest::newRow("time stamps as text") << QStringList{"Wed 12/16/26", "Mon 12/14/26"}
                                             << QStringList{"Mon 12/14/26", "Wed 12/16/26"};
    }
    void rowsSortNumericallyOrAsFoldedText() {
        QFETCH(QStringList, rows);
        QFETCH(QStringList, sorted);
        QTreeWidget view;
        view.setColumnCount(2);
        // The first column holds the same text in all rows, so a comparison that looked at column
        // 0 instead of the sorted column would find the items equal and could not produce the
        // expected order. The view owns the items and deletes them.
        for (const QString& r : rows) view.addTopLevelItem(new TreeWidgetItem(QStringList{"x", r}));
        view.sortByColumn(1, Qt::AscendingOrder);
        QStringList got;
        for (int i = 0; i < view.topLevelItemCount(); ++i) got << view.topLevelItem(i)->text(1);
        QCOMPARE(got, sorted);
    }

    void suiteTakesLowPrioritiesFirstAsUnsignedNumbers() {
        projectScript a, b, c;
        a.setPriority(5);
        // Read as an unsigned number, -1 is the largest value there is, so this script is expected
        // last, after 1 and 5. A signed comparison would put it first.
        b.setPriority(-1);
        c.setPriority(1);
        std::vector<projectScript> list{a, b, c};
        std::stable_sort(list.begin(), list.end(), projectScriptPriorityLess);
        QCOMPARE(list[0].getPriority(), 1);
        QCOMPARE(list[1].getPriority(), 5);
        QCOMPARE(list[2].getPriority(), -1);
    }

    void nameFieldEnablesOkOnlyWithText() {
        QDialog dialog;
        QLineEdit field(&dialog);
        QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        bindNameField(&field, &box);
        bindButtonBox(&box, &dialog);
        // The field gets a text first because setting an empty field to an empty text changes
        // nothing and would not signal the binding.
        field.setText("p");
        QVERIFY(box.button(QDialogButtonBox::Ok)->isEnabled());
        field.setText("");
        QVERIFY(!box.button(QDialogButtonBox::Ok)->isEnabled());
        QPlainTextEdit info;
        QDialogButtonBox infoBox(QDialogButtonBox::Ok);
        // OK is switched off by hand, so the check below passes only if the binding switches it
        // on. Unlike the name field, an information text may be empty: after "x" and then "" the
        // button has to be enabled.
        infoBox.button(QDialogButtonBox::Ok)->setEnabled(false);
        bindInformationText(&info, &infoBox);
        info.setPlainText("x");
        info.setPlainText("");
        QVERIFY(infoBox.button(QDialogButtonBox::Ok)->isEnabled());
        box.button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    void messageBoxesAreTitledWithTheProduct() {
        // Takes away what earlier tests left, so the list compared below can hold just this one
        // warning.
        service.takeMessages();
        QVERIFY(showWarning("careful"));
        QCOMPARE(service.takeMessages(), QStringList{"careful"});
        // The lists of titles and icons are not emptied by takeMessages(), so the newest entry is
        // the one that belongs to this warning.
        QCOMPARE(service.titles.last(), QString("Velotra Quillmar"));
        QCOMPARE(service.icons.last(), QMessageBox::Warning);
    }

    void aTextQuestionFromAnotherThreadWaitsForTheGui() {
        std::string answer = "unchanged";
        std::atomic<bool> done{false};
        bool ok = false;
        std::thread t([&] {
            // The question is asked on this thread but has to be shown by the GUI thread, so the
            // call blocks until that thread has answered it.
            ok = askText(nullptr, "address", answer);
            done = true;
        });
        // qWaitFor() keeps processing events, which is what lets the GUI thread answer. Joining
        // the thread straight away would block both sides: this thread waiting for the other to
        // end, and the other waiting for its answer.
        QVERIFY(QTest::qWaitFor([&] { return done.load(); }, 5000));
        t.join();
        QVERIFY(ok);
        QCOMPARE(answer, std::string("answer to address"));
        // Asked from the GUI thread itself, the question is answered without a second thread. A
        // cancelled question returns false and leaves the caller's string as it was, which the
        // next line checks against the earlier answer.
        QVERIFY(!askText(nullptr, "cancel", answer));
        QCOMPARE(answer, std::string("answer to address"));
        showTextFile(nullptr, "/nonexistent/file.html", 0.5, 0.5);   // nothing shown, no wait
    }

    void anAnimatedProgressEndsItsThreadBeforeTheRecordGoes() {
        auto window = makeWindow();
        // The first round closes a progress that is still running, the second one whose cancel
        // button was pressed. Both have to end the animation thread cleanly.
        for (bool cancel : {false, true}) {
            progressRecord* record = showProgress("working", false, true);
            QVERIFY(record);
            QSignalSpy values(window.get(), &MainWindow::genericProgress);
            // The values come from the animation thread through the window's signal. Waiting for
            // one proves that the thread is really running before it is cancelled or closed.
            QVERIFY(values.wait(2000));
            if (cancel) record->dialog->findChild<QPushButton*>()->click();
            // The flag is copied first because the record must not be touched once closeProgress()
            // has been called.
            const bool cancelled = record->cancelled;
            closeProgress(record);   // joins the animation thread: ASan sees no use after free
            QCOMPARE(cancelled, cancel);
        }
        // A null record is accepted. Callers can pass on whatever showProgress() returned,
        // including the null it gives when the window is silent.
        closeProgress(nullptr);
    }

    void aSilentWindowShowsNoProgress() {
        // The fourth argument makes the window silent, and showProgress() then answers null and
        // creates neither a dialog nor a record.
        MainWindow window(0, false, true, true);
        QVERIFY(window.isSilent());
        QVERIFY(showProgress("working", true, true) == nullptr);
    }

    // ---- monitor bridge ------------------------------------------------------------------------------

    void engineThreadsEachGetTheirOwnDialogAnswer() {
        // Four threads ask at about the same time and none knows of the others, so an answer
        // handed to the wrong thread would show as a swapped text. The results are plain
        // variables: each is written by one thread and read here after that thread has been
        // joined.
        auto window = makeWindow();
        localMonitor* m = window->getMonitor();
        std::string first, second;
        // The flags start as the opposite of what is expected, so a call that forgets to write its
        // result fails the test.
        bool firstOk = false, secondOk = false, cancelledOk = true;
        int32_t choice = -2;
        std::atomic<int> done{0};
        std::thread a([&] {
            first = m->inputBox("first", firstOk);
            ++done;
        });
        std::thread b([&] {
            second = m->inputBox("second", secondOk);
            ++done;
        });
        std::thread c([&] {
            // The count of 4 includes the label, which is the first entry. The items are a, b and
            // a with the indexes 0, 1 and 2, and the service picks the text "a", so the answer is
            // 2.
            choice = m->listBox(4, {"pick a", "a", "b", "a"});
            ++done;
        });
        // A cancelled input box has to give an empty text as well as false. If the text is not
        // empty the flag is set to true, which carries that failure to the check on the GUI
        // thread.
        std::thread d([&] {
            std::string none = m->inputBox("cancel", cancelledOk);
            if (!none.empty()) cancelledOk = true;
            m->messageBox("hello from a script");
            ++done;
        });
        // The GUI thread must process events here, as every one of the four calls is answered by
        // it. The joins come afterwards, when no thread is waiting for a dialog any more.
        QVERIFY(QTest::qWaitFor([&] { return done == 4; }, 10000));
        a.join();
        b.join();
        c.join();
        d.join();
        QCOMPARE(first, std::string("answer to first"));
        QCOMPARE(second, std::string("answer to second"));
        QVERIFY(firstOk && secondOk);
        QVERIFY(!cancelledOk);
        QCOMPARE(choice, 2);   // the last equal item wins
        QVERIFY(service.takeMessages().contains("hello from a script"));
    }

    void valuesAndTheOutputTextAreAnsweredOnTheGuiThread() {
        auto window = makeWindow();
        localMonitor* m = window->getMonitor();
        // The second argument is the length in bytes. Even from the GUI thread the text arrives
        // through the output's queue, hence the wait before it is read.
        window->printOutput("line one", 8);
        QVERIFY(QTest::qWaitFor([&] { return window->getOutputText() == "line one"; }, 5000));
        // A value that is not empty, so that the empty answer for something never watched can be
        // told from no answer at all.
        std::string watched = "x", output;
        std::atomic<bool> done{false};
        std::thread t([&] {
            watched = m->getWatch("tab", "never watched");
            output = m->getOutput();
            done = true;
        });
        QVERIFY(QTest::qWaitFor([&] { return done.load(); }, 5000));
        t.join();
        QCOMPARE(watched, std::string());
        QCOMPARE(output, std::string("line one"));
    }

    // The program's script threads end before the monitor goes with the window, so each call
    // here is made while the monitor is there: one that waits when the window goes, and one that
    // asks after the waiters were let go.
    void waitingScriptsAreReleasedWhenTheWindowGoes() {
        auto window = makeWindow();
        localMonitor* m = window->getMonitor();
        std::atomic<bool> asked{false};
        // Emitted on the asking thread once its request is the pending one.
        QObject::connect(m, &localMonitor::inputBoxSignal, m, [&] { asked = true; }, Qt::DirectConnection);
        // Starts non-empty so that the empty answer given at the release is seen as written by the
        // call.
        std::string text = "x";
        std::thread t([&] {
            bool ok = true;
            text = m->inputBox("never answered", ok);
        });
        // The GUI never runs its slot: no events are processed until the window goes.
        while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Destroying the window lets the waiting call return with an empty text. This has to come
        // before the join, which would otherwise wait for an answer that no one gives.
        window.reset();
        t.join();
        QCOMPARE(text, std::string());
    }

    void aRequestAfterTheWaitersWereReleasedGetsTheEmptyAnswerAtOnce() {
        auto window = makeWindow();
        localMonitor* m = window->getMonitor();
        // From here on a request must not wait any more, because nobody would be left to answer
        // it.
        m->releaseWaiters();
        int32_t choice = 0;
        std::thread t([&] { choice = m->listBox(2, {"label", "a"}); });
        // Joined without processing events: the thread can end only if listBox() returns without
        // the help of the GUI thread.
        t.join();
        // -1 is the list box's empty answer. The variable starts at 0, which would be the index of
        // the first item.
        QCOMPARE(choice, -1);
    }

    void fatalErrorsAndMessagesArriveCutTo1023Characters() {
        auto window = makeWindow();
        QSignalSpy fatal(window.get(), &MainWindow::fatalError);
        QSignalSpy message(window.get(), &MainWindow::msgSignal);
        const std::string longText(2000, 'm');
        // A two-byte character across the limit is left out whole.
        const std::string accent = std::string(1022, 'a') + "\xc3\xa9" + "tail";
        // The callbacks are plain static functions that get the window as their last argument, and
        // they are called here from a thread other than the GUI's, so the test then waits for both
        // signals.
        std::thread t([&] {
            MainWindow::fatalErrorCallback("element", "id", longText, window.get());
            MainWindow::messageCallback("element", accent, window.get());
        });
        t.join();
        QVERIFY(QTest::qWaitFor([&] { return fatal.count() == 1 && message.count() == 1; }, 5000));
        // The limit counts bytes. All 2000 letters take one byte each, so exactly 1023 remain.
        QCOMPARE(fatal.at(0).at(2).toString().size(), 1023);
        QCOMPARE(fatal.at(0).at(0).toString(), QString("element"));
        // 1022 letters and the two-byte character make 1024 bytes. A cut after 1023 would keep
        // half of that character, so it is dropped and 1022 letters remain.
        QCOMPARE(message.at(0).at(1).toString(), QString(1022, 'a'));
    }

    void linkStateReportsCarryTheirOwnName() {
        auto window = makeWindow();
        QSignalSpy states(window->getMonitor(), &localMonitor::signalClientState);
        // The signal must be emitted even without a client. The state is its second argument, and
        // it arrives at once because sender and spy are on the same thread.
        window->getMonitor()->clientState(nullptr, 5);
        QCOMPARE(states.count(), 1);
        QCOMPARE(states.at(0).at(1).toInt(), 5);
    }

    // ---- output --------------------------------------------------------------------------------------

    void printerDropsOnlyEmptyAndLayoutOnlyTexts_data() {
        // The rule under test: a text is dropped when it is empty or consists of nothing but tabs,
        // carriage returns and line feeds. A blank is not one of these, so a text of a single
        // space is shown.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("shown");
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("line end") << QByteArray("\n") << false;
        QTest::newRow("tabs and line ends") << QByteArray("\t\r\n\t") << false;
        QTest::newRow("ok") << QByteArray("ok") << true;
        QTest::newRow("one letter") << QByteArray("x") << true;
        QTest::newRow("blank") << QByteArray(" ") << true;
    }
    void printerDropsOnlyEmptyAndLayoutOnlyTexts() {
        QFETCH(QByteArray, text);
        QFETCH(bool, shown);
        // The length is passed separately, so the function works on a counted text and needs no
        // terminating zero.
        QCOMPARE(MainWindow::isPrintable(text.constData(), size_t(text.size())), shown);
    }

    void outputKeepsOrderClearsOnTheMarkerAndLogsEverything() {
        auto window = makeWindow();
        OutputClient* out = window->getOutputView();
        // The expected name is "output", a date and a time joined by an underscore, and a
        // hexadecimal part before the extension.
        const QString logPath = QString::fromStdString(out->getLogFileName());
        QVERIFY2(QRegularExpression("/Velotra Quillmar/logs/output[0-9-]+_[0-9-]+_[0-9a-f]+\\.log$").match(logPath).hasMatch(),
                 qPrintable(logPath));
        // All calls come from one thread that is not the GUI's, so their order is fixed and the
        // view and the log both have to keep it.
        std::thread t([&] {
            window->printOutput("ok", 2);
            // The length decides, not the terminating zero: 5 of the 8 letters are printed, so the
            // log gets "abcde".
            window->printOutput("abcdefgh", 5);
            // The clearing travels through the same queue as the texts. It therefore removes "ok"
            // and "abcde", which were printed before it, and leaves "abc", which comes after.
            window->clearOutput();
            window->printOutput("abc", 3);
            // With a blank at the end this is 13 bytes and an ordinary text: the whole text has to
            // equal the marker to clear the view.
            window->printOutput("clear!screen ", 13);
            // The length is in bytes: two accented letters of two bytes each and a t make 5.
            window->printOutput("\xc3\xa9t\xc3\xa9", 5);
            // A text that already ends in a line feed gets no second one, so no empty line follows
            // it in the view.
            window->printOutput("printed\n", 8);
            window->printOutput("two\nlines\r\n", 11);
        });
        t.join();
        // The queue is emptied on the GUI thread, which needs its events processed here. Once it
        // is empty both the view and the log can be compared.
        QVERIFY(QTest::qWaitFor([&] { return out->queuedCount() == 0; }, 5000));
        QCOMPARE(QString::fromStdString(window->getOutputText()), QString("abc\nclear!screen \n\u00e9t\u00e9\nprinted\ntwo\nlines"));
        const QString log = readAll(logPath);
        const QStringList order{"ok", "abcde", "clear!screen", "abc", "clear!screen ", "\u00e9t\u00e9"};
        // The search position moves past each line found, so a match proves the order as well as
        // the presence. "abc" for instance is looked for only behind the clear marker and can't
        // match the beginning of the earlier "abcde".
        int at = 0;
        for (const QString& line : order) {
            at = log.indexOf(line, at);
            QVERIFY2(at >= 0, qPrintable(line));
            at += line.size();
        }
        // An empty queue changes nothing.
        out->onOutputReady();
        QCOMPARE(QString::fromStdString(window->getOutputText()), QString("abc\nclear!screen \n\u00e9t\u00e9\nprinted\ntwo\nlines"));
    }

    // ---- main window ---------------------------------------------------------------------------------

    void theMainWindowHasItsDocksMenusAndToolBar() {
        // The factor is fixed while the window is built, so the column widths checked below are
        // those of factor 2 on any screen. It is given back right afterwards so that the next
        // windows follow the screen again.
        setScreenScaleFactor(2);
        auto window = makeWindow();
        setScreenScaleFactor(-1);
        // The part after the product's name stays empty while no project is open, which is why the
        // title ends in a blank.
        QCOMPARE(window->windowTitle(), QString("[Velotra Quillmar] "));
        QStringList menus;
        for (QAction* a : window->menuBar()->actions()) menus << a->text();
        QCOMPARE(menus, (QStringList{"&File", "&Edit", "&Agents", "&Scripts", "&View", "&Window", "&Help"}));
        QStringList docks;
        for (QDockWidget* d : window->findChildren<QDockWidget*>()) {
            docks << d->windowTitle();
            // Qt stores and restores a dock layout by object name. These names must therefore
            // exist, differ from one another and stay the same between versions, or a stored
            // layout can't be applied to its docks.
            QCOMPARE(d->objectName(), d->windowTitle() + " Dock");
            QCOMPARE(window->dockWidgetArea(d), Qt::TopDockWidgetArea);
        }
        QCOMPARE(docks, (QStringList{"Agents", "Watcher", "Events", "Commands", "Results", "Project Explorer", "Output"}));
        // Commands and Results are docks too but are not offered in the View menu.
        QStringList view;
        for (QAction* a : window->viewMenu->actions()) view << a->text();
        QCOMPARE(view, (QStringList{"Agents", "Watcher", "Events", "Project Explorer", "Output"}));
        QStringList tools;
        // A separator has no tool tip of its own worth comparing, so it is written as "-" to keep
        // its place in the list visible.
        for (QAction* a : window->mainToolBar->actions()) tools << (a->isSeparator() ? "-" : a->toolTip());
        QCOMPARE(tools, (QStringList{"New Project", "Open Project", "Save Project", "Save Project As", "-",
                                     "Discover Agents", "Add Agent"}));
        QCOMPARE(window->mainToolBar->windowTitle(), QString("Main Control"));
        QCOMPARE(window->projectTree->topLevelItemCount(), 2);
        QCOMPARE(window->projectTree->topLevelItem(0)->text(0), QString("Config Files"));
        QCOMPARE(window->projectTree->topLevelItem(1)->text(0), QString("Script Files"));
        QVERIFY(window->projectTree->isHeaderHidden());
        QCOMPARE(window->eventsTree->columnWidth(0), 320);
        QCOMPARE(window->watcherTree->columnWidth(2), 80);
        QCOMPARE(window->watcherTree->sortColumn(), 4);
        QCOMPARE(window->resultsTree->sortColumn(), 1);
        // The count is tied to the actions put into the tray list, so adding or removing one there
        // means changing this number.
        QCOMPARE(window->trayActions.size(), 9 - 2);
        QCOMPARE(window->trayIcon->toolTip(), QString("Velotra Quillmar"));
        QVERIFY(window->clearOutputAct->isChecked());
        QVERIFY(window->startAgentAct->isChecked());
        QCOMPARE(window->exitAct->statusTip(), QString("Exit Velotra Quillmar..."));
    }

    void aScreenshotShowsMenuBarDocksAndTheMdiArea() {
        auto window = makeWindow();
        window->resize(1200, 800);
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QImage shot = window->grab().toImage();
        QVERIFY(!shot.isNull());
        // Gives a widget's rectangle in the window's coordinates. A widget's own geometry is
        // relative to its parent, so the rectangles of nested widgets could not be compared
        // without this.
        auto regionOf = [&](QWidget* w) { return QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size()); };
        const QRect menu = regionOf(window->menuBar());
        const QRect mdi = regionOf(window->mdiArea);
        const QRect agents = regionOf(window->agentsDock);
        const QRect output = regionOf(window->outputDock);
        // Menu bar on top, the docks below it left to right, the MDI area under the docks.
        QVERIFY(menu.top() == 0 && menu.height() > 0);
        QVERIFY(agents.top() >= menu.bottom());
        QVERIFY(agents.left() < output.left());
        QVERIFY(mdi.top() > agents.bottom());
        QVERIFY(mdi.height() > 100);
        // The MDI area shows its background colour in the middle.
        const QColor background = window->mdiArea->background().color();
        // The centre is used as a pixel position in the image, which holds as long as one unit of
        // the window is one pixel of the picture.
        QCOMPARE(QColor(shot.pixel(mdi.center())).rgb(), background.rgb());
        // The menu bar is not that colour.
        QVERIFY(QColor(shot.pixel(menu.center())).rgb() != background.rgb());
        QVERIFY(shot.save(home + "/mainwindow.png"));
    }

    // Each tool-bar button shows a drawn picture: on the screen (under Xvfb when run through its
    // ctest entry) its icon area holds several colours in shapes, not one flat square with a
    // letter, and no two buttons look alike.
    void toolBarIconsOnScreenArePicturesAndDistinct() {
        auto window = makeWindow();
        window->resize(1200, 800);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTest::qWait(100);
        // On a real display the screen itself is captured, which includes what the style and the
        // screen made of the icons. The offscreen platform has no screen content to capture, so
        // the window draws itself into a picture. Both are converted to one format so that pixels
        // can be compared directly.
        const QImage shot = (QGuiApplication::platformName() == "offscreen"
                                 ? window->grab()
                                 : window->windowHandle()->screen()->grabWindow(window->winId()))
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32);
        const QString saved = qEnvironmentVariable("VQ_SCREENSHOT");
        if (!saved.isEmpty()) shot.save(saved);

        // For each button: the action's text for the failure messages, the cut-out picture, and
        // whether the action is enabled.
        std::vector<std::tuple<QString, QImage, bool>> icons;
        for (QToolBar* bar : window->findChildren<QToolBar*>()) {
            if (!bar->isVisible()) continue;
            for (QAction* action : bar->actions()) {
                // Separators and other widgets that are not tool buttons give null here and are
                // skipped, as are hidden buttons and actions without an icon.
                auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(action));
                if (!button || !button->isVisible() || action->icon().isNull()) continue;
                // The icon sits centred in the button.
                const QSize size = button->iconSize();
                // Half of the space left over goes to each side: a 24 pixel icon in a 38 pixel
                // button begins at 7.
                const QRect inButton(QPoint((button->width() - size.width()) / 2, (button->height() - size.height()) / 2),
                                     size);
                const QRect area(button->mapTo(window.get(), inButton.topLeft()), size);
                icons.emplace_back(action->text(), shot.copy(area), action->isEnabled());
            }
        }
        // Guards the loops below, which would pass without checking anything if no button had been
        // found.
        QVERIFY2(icons.size() >= 5, qPrintable(QString::number(icons.size())));
        for (const auto& [name, image, enabled] : icons) {
            // A letter on a flat square leaves one colour over most of what is drawn (0.6 and
            // more of the drawn box once scaled to the tool bar); our pictures stay near 0.2.
            const QColor background = image.pixelColor(0, 0);
            // A pixel counts as drawn when one of its colour channels is more than 16 away from
            // the background, so faint shading of the button is not taken for part of the picture.
            auto differs = [&](const QColor& c) {
                return std::max({std::abs(c.red() - background.red()), std::abs(c.green() - background.green()),
                                 std::abs(c.blue() - background.blue())}) > 16;
            };
            // Grows into the smallest rectangle around all drawn pixels. It starts empty, and
            // uniting an empty rectangle with a pixel gives just that pixel.
            QRect drawn;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (differs(image.pixelColor(x, y))) drawn |= QRect(x, y, 1, 1);
            // The drawn rectangle must cover at least a quarter of the icon: for 24 by 24 pixels
            // that is 144, for instance 12 by 12. It also makes sure that the rectangle is not
            // empty before the share below divides by its area.
            QVERIFY2(drawn.width() * drawn.height() * 4 >= image.width() * image.height(),
                     qPrintable(name + ": (almost) nothing drawn"));
            std::map<QRgb, int> counts;
            QSet<int> hues;
            for (int y = drawn.top(); y <= drawn.bottom(); ++y)
                for (int x = drawn.left(); x <= drawn.right(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    ++counts[c.rgb()];
                    // Counts only pixels that are clearly coloured and not too dark, since the hue
                    // of a grey or nearly black pixel says nothing. Dividing by 30 sorts the hues
                    // 0 to 359 into twelve groups.
                    if (c.hsvSaturation() > 60 && c.value() > 60) hues.insert(c.hsvHue() / 30);
                }
            int largest = 0;
            for (const auto& [colour, n] : counts) largest = std::max(largest, n);
            // The share refers to the drawn rectangle and not to the whole icon, so empty margins
            // don't count. In a rectangle of 20 by 20 pixels a colour found 80 times has a share
            // of 0.2 and passes, while 160 times gives 0.4 and fails.
            const double share = double(largest) / (drawn.width() * drawn.height());
            QVERIFY2(share < 0.4, qPrintable(name + ": one colour covers most of the icon"));
            // Qt draws a disabled action's picture in greys.
            QVERIFY2(!enabled || !hues.isEmpty(), qPrintable(name + ": no coloured shape"));
        }
        // Compares each pair once. Two pictures of different sizes also count as different.
        for (size_t i = 0; i < icons.size(); ++i)
            for (size_t j = i + 1; j < icons.size(); ++j)
                QVERIFY2(std::get<1>(icons[i]) != std::get<1>(icons[j]),
                         qPrintable(std::get<0>(icons[i]) + " and " + std::get<0>(icons[j]) + " look the same"));
    }

    void settingsKeepLayoutAndHiddenLayersAndClearingRemovesTheKeys() {
        {
            // The values have to be stored before the window is made, because it reads them while
            // it is built. The block ends the life of this object, which writes its changes out.
            QSettings s("Velotra Quillmar", "Velotra Quillmar");
            s.setValue("layers", "sip,,rtp");
            s.setValue("projectName", "a.prj");
        }
        {
            auto window = makeWindow();
            // The stored text is split at the commas and the empty entry between two of them is
            // dropped.
            QCOMPARE(window->getHiddenLayerTypes(), (QStringList{"sip", "rtp"}));
        }
        QSettings s("Velotra Quillmar", "Velotra Quillmar");
        // The window of the block above has come and gone by now and must have left its layout
        // behind, so there is something for the clearing to remove.
        QVERIFY(s.contains("state"));
        MainWindow::clearSettings();
        // Takes in what the clearing changed through another settings object before the keys are
        // looked up.
        s.sync();
        for (const char* key : {"clearOutput", "state", "projectName", "layers", "startAgent", "dynamicCfg",
                                "checkSoftware", "virtualHardware"})
            QVERIFY2(!s.contains(key), key);
    }

    // The docks are moved, tabbed and hidden; the next window shows them as they were left.
    void theDockLayoutComesBackAtTheNextStart() {
        // Describes each dock by title, area, visibility and the docks it shares tabs with. A dock
        // alone in the left area gives "Output area 1 shown tabs []". The lines and the tab
        // partners are sorted, so the order in which Qt lists them plays no part in the
        // comparison.
        auto layoutOf = [](MainWindow& w) {
            QStringList layout;
            for (QDockWidget* dock : w.findChildren<QDockWidget*>()) {
                QStringList tabbed;
                for (QDockWidget* other : w.tabifiedDockWidgets(dock)) tabbed << other->windowTitle();
                tabbed.sort();
                layout << QString("%1 area %2 %3 tabs [%4]")
                              .arg(dock->windowTitle())
                              .arg(int(w.dockWidgetArea(dock)))
                              .arg(dock->isHidden() ? "hidden" : "shown")
                              .arg(tabbed.join(","));
            }
            layout.sort();
            return layout;
        };
        QStringList before;
        {
            auto window = makeWindow();
            QMap<QString, QDockWidget*> docks;
            for (QDockWidget* dock : window->findChildren<QDockWidget*>()) {
                // A name used twice would let the layout of one dock be applied to another.
                QVERIFY2(!docks.contains(dock->objectName()), qPrintable(dock->objectName()));
                docks[dock->objectName()] = dock;
            }
            QCOMPARE(docks.size(), 7);
            QDockWidget* output = window->findChild<QDockWidget*>("Output Dock");
            QDockWidget* events = window->findChild<QDockWidget*>("Events Dock");
            QDockWidget* commands = window->findChild<QDockWidget*>("Commands Dock");
            QDockWidget* watcher = window->findChild<QDockWidget*>("Watcher Dock");
            QVERIFY(output && events && commands && watcher);
            // Three different changes are made, so that the area, the tabs and the hidden state
            // each have something to restore: one dock moves to the left, two share tabs and one
            // is hidden.
            window->addDockWidget(Qt::LeftDockWidgetArea, output);
            window->tabifyDockWidget(events, commands);
            watcher->hide();
            // Recorded while the window still exists. The end of the block destroys it, and the
            // next window has only the stored settings to go by.
            before = layoutOf(*window);
        }
        auto again = makeWindow();
        QCOMPARE(layoutOf(*again), before);
    }

    // Started and ended three times with nobody touching it, the window shows its docks at the
    // sizes of the first start each time.
    void theDockSizesStayTheSameOverRestarts() {
        // The test before this one leaves a changed layout in the settings. Removing it makes the
        // first of these windows start with the default layout.
        QSettings("Velotra Quillmar", "Velotra Quillmar").remove("state");
        auto sizesOf = [](MainWindow& w) {
            QStringList sizes;
            for (QDockWidget* dock : w.findChildren<QDockWidget*>())
                sizes << QString("%1 %2x%3").arg(dock->objectName()).arg(dock->width()).arg(dock->height());
            sizes.sort();
            return sizes;
        };
        QList<QStringList> starts;
        // One first start and three restarts. Each window is destroyed at the end of its round, so
        // the following one starts from the layout it stored.
        for (int start = 0; start < 4; ++start) {
            auto window = makeWindow();
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
            // Whatever the start still lays out after it showed the window.
            QTest::qWait(300);
            starts << sizesOf(*window);
        }
        // Each start is compared with the first and not with the one before it, so a small drift
        // has no chance to be accepted step by step.
        for (int start = 1; start < starts.size(); ++start) QCOMPARE(starts[start], starts[0]);
    }

    // A window of the program (a dialog, a dialpad, a box) asked to open partly or wholly off
    // the screen opens inside the screen's free area; one larger than the area starts at its
    // top left corner.
    void everyNewWindowOpensInsideTheScreen() {
        auto window = makeWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The available area leaves out the space that panels take, so it can be smaller than the
        // screen and need not begin at 0,0.
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        struct placement {
            QPoint at;
            QSize size;
            // Set for the placement that already fits. Such a window must not be moved at all,
            // which keeps a correction from shifting windows that need none.
            bool keepsItsPlace;
        };
        // In this order: too low by about 220 pixels (320 high, starting 100 above the bottom),
        // too far right by about 250, completely off the top left, fitting as asked, and 50 pixels
        // larger than the area both ways.
        for (const placement& p : {placement{QPoint(area.left() + 10, area.bottom() - 100), QSize(180, 320), false},
                                   placement{QPoint(area.right() - 50, area.top() + 10), QSize(300, 200), false},
                                   placement{QPoint(area.left() - 400, area.top() - 300), QSize(300, 200), false},
                                   placement{QPoint(area.left() + 20, area.top() + 60), QSize(120, 80), true},
                                   placement{QPoint(area.left() + 100, area.top() + 100),
                                             area.size() + QSize(50, 50), false}}) {
            QDialog dialog(window.get());
            // A fixed size leaves moving as the only way to bring the dialog inside, so the test
            // can't pass through shrinking.
            dialog.setFixedSize(p.size);
            dialog.move(p.at);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            // The frame includes the title bar and borders where the platform draws them, and
            // these have to be on the screen as well.
            const QRect frame = dialog.frameGeometry();
            const QString where = QString("asked %1,%2 %3x%4, got %5,%6 %7x%8 in %9,%10 %11x%12")
                                      .arg(p.at.x()).arg(p.at.y()).arg(p.size.width()).arg(p.size.height())
                                      .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height()).arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height());
            // Decided by the real frame and not by the requested size, because a frame can make a
            // dialog too large that would fit without it.
            if (frame.width() <= area.width() && frame.height() <= area.height()) {
                QVERIFY2(area.contains(frame), qPrintable(where));
            } else {
                QVERIFY2(frame.topLeft() == area.topLeft(), qPrintable(where));
            }
            if (p.keepsItsPlace) QVERIFY2(frame.topLeft() == p.at, qPrintable(where));
            // The dialpad-sized one, kept as a picture of the screen when asked (VQ_DIALOG_SCREENSHOT).
            const QString picture = qEnvironmentVariable("VQ_DIALOG_SCREENSHOT");
            if (!picture.isEmpty() && p.size == QSize(180, 320))
                QGuiApplication::primaryScreen()->grabWindow(0).save(picture);
        }
    }

    // ---- start-up ------------------------------------------------------------------------------------

    void optionsAreReadInOrder_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("loadOnly");
        QTest::addColumn<bool>("newInstance");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<bool>("missing");
        // The later path replaces the earlier one, but loadOnly stays set once -load has been
        // seen, even though -run follows.
        QTest::newRow("load then run") << QStringList{"vqm", "-load", "a.prj", "-run", "b.prj"} << "b.prj" << true << false << "" << false;
        // Nothing behind the tool option is read as an option of the program, so the -ni here has
        // no effect.
        QTest::newRow("tool stops the loop") << QStringList{"vqm", "-se", "doc", "-ni"} << "" << false << false << "-se" << false;
        // An option in front of the tool is still taken, so here newInstance is set.
        QTest::newRow("options before a tool") << QStringList{"vqm", "-ni", "-dz", "a", "b"} << "" << false << true << "-dz" << false;
        QTest::newRow("-ma and -ns change nothing") << QStringList{"vqm", "-ma", "-ns"} << "" << false << false << "" << false;
        // The switch before it is kept, and the missing path is reported through its own flag
        // instead of an empty path alone.
        QTest::newRow("run without path") << QStringList{"vqm", "-ni", "-run"} << "" << false << true << "" << true;
        // A switch between the option and the path is read as a switch, and the next plain word is
        // still taken as the path.
        QTest::newRow("switch before the path") << QStringList{"vqm", "-silent", "-ni", "p.prj"} << "p.prj" << false << true << "" << false;
        // -ni is not mistaken for the path: it is applied as a switch, and the path counts as
        // missing.
        QTest::newRow("only switches after run") << QStringList{"vqm", "-run", "-ni"} << "" << false << true << "" << true;
    }
    void optionsAreReadInOrder() {
        QFETCH(QStringList, args);
        QFETCH(QString, path);
        QFETCH(bool, loadOnly);
        QFETCH(bool, newInstance);
        QFETCH(QString, tool);
        QFETCH(bool, missing);
        std::vector<std::string> words;
        for (const QString& a : args) words.push_back(a.toStdString());
        const startOptions o = parseOptions(words);
        QCOMPARE(QString::fromStdString(o.projectPath), path);
        QCOMPARE(o.loadOnly, loadOnly);
        QCOMPARE(o.newInstance, newInstance);
        QCOMPARE(QString::fromStdString(o.toolOption), tool);
        QCOMPARE(o.missingPath, missing);
        // Holds for every row, whatever options it has, including the one with -ma and -ns.
        QVERIFY(o.multipleAccess);
    }

    void aMissingProjectPathShowsTheUsageAndEndsWith1() {
        service.takeMessages();
        startOptions o = parseOptions({"vqm", "-run"});
        QCOMPARE(optionsExitStatus(o), 1);
        // The usage is shown once, as the only message, which is why the list was emptied at the
        // start.
        QCOMPARE(service.takeMessages(), QStringList{USAGE_TEXT});
        // A tool without its files ends with 2.
        o = parseOptions({"vqm", "-dz", "only-one"});
        QCOMPARE(optionsExitStatus(o), 2);
        // -1 is not an exit status: nothing in these options ends the program, so the start goes
        // on.
        QCOMPARE(optionsExitStatus(parseOptions({"vqm", "-ni"})), -1);
    }

    // A value a worker queued for a progress dialog does not reach it once it is retired: the
    // modal dialog's setValue processes events, and one of them may delete the dialog under it.
    void aRetiredProgressDialogTakesNoQueuedValue() {
        // Created on the heap because retireProgressDialog() has it deleted later. An object on
        // the stack would be destroyed twice.
        auto* dialog = new QProgressDialog("Applying...", "Cancel", 0, 100);
        // The modality matters: it is for modal dialogs that setValue() processes events, which is
        // the situation this test is about.
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->setMinimumDuration(0);
        dialog->show();
        dialog->setValue(10);
        // Becomes null by itself when the dialog is deleted, so the test can tell whether it still
        // exists without touching freed memory.
        QPointer<QProgressDialog> alive(dialog);
        // Leaves the call in the dialog's event queue, as a worker thread would. It has to be
        // queued before the dialog is retired.
        QVERIFY(QMetaObject::invokeMethod(dialog, "setValue", Qt::QueuedConnection, Q_ARG(int, 100)));
        retireProgressDialog(dialog);
        // Delivers just the queued calls of this dialog and not its pending deletion. The dialog
        // still exists afterwards, so its value can be read: 10 means that the queued 100 never
        // arrived.
        QCoreApplication::sendPostedEvents(dialog, QEvent::MetaCall);
        QVERIFY(alive);
        QCOMPARE(dialog->value(), 10);
        // Asking for this event type by name runs the pending deletion without going back to the
        // event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(alive.isNull());
    }

    void theHomeFolderGetsItsExamplesAndCertificates() {
        QTemporaryDir dir;
        const std::string root = dir.path().toStdString() + "/Velotra Quillmar";
        QVERIFY(prepareHomeFolder(root));
        // The two counts cover the whole set of examples. They have to be changed together with
        // the lists when an example is added or removed, and so does the number of projects
        // further down.
        QCOMPARE(int(exampleFolders().size()), 49);
        QCOMPARE(int(exampleFiles().size()), 163);
        for (const std::string& folder : exampleFolders())
            QVERIFY2(std::filesystem::is_directory(root + "/" + folder), folder.c_str());
        QVERIFY(std::filesystem::is_directory(root + "/projects") && std::filesystem::is_directory(root + "/logs"));
        int projects = 0;
        for (const std::string& file : exampleFiles()) {
            const std::string path = root + "/" + file;
            QVERIFY2(std::filesystem::is_regular_file(path) && std::filesystem::file_size(path) > 0, file.c_str());
            // The length check comes first because substr() with a start beyond the text's end
            // would throw.
            if (file.size() > 4 && file.substr(file.size() - 4) == ".prj") {
                // A project file is text and its first line is this number, which the small file
                // in the desktop test also begins with.
                QVERIFY2(readAll(QString::fromStdString(path)).startsWith("2105\n"), file.c_str());
                vyxProject project;
                QVERIFY2(project.load(path), file.c_str());
                // Every configuration of an example runs on the built-in agent, but for the
                // second of TwoAgents and the Sensor radio node of CC2531CoAP, which run on an
                // agent beside it (port offset 1).
                while (project.addNextPendingConfiguration()) {
                }
                // The loop above has to come first: it adds the pending configurations one by one
                // until none is left, so that the list here is complete.
                for (const projectConfig& config : project.getConfigurations()) {
                    // An offset of 1 moves the base port from 2105 to 2106. The folder and the
                    // configuration's name both have to match, since the other configurations of
                    // these two examples stay on the built-in agent.
                    const bool second = (file.find("/TwoAgents/") != std::string::npos && config.getName() == "C2") ||
                                        (file.find("/CC2531CoAP/") != std::string::npos && config.getName() == "Sensor");
                    QVERIFY2(config.getAgentAddress() == (second ? "127.0.0.1:2106" : "127.0.0.1:2105"),
                             (file + " " + config.getName()).c_str());
                }
                ++projects;
            }
        }
        QCOMPARE(projects, 41);
        for (const char* folder : {"/certs", "/examples/WebServer/resources", "/examples/WebServer2/resources",
                                   "/examples/AWSIoT/resources", "/examples/LTE-M-CoAP-AWS/resources"}) {
            struct stat st;
            QCOMPARE(::stat((root + folder + "/server.key").c_str(), &st), 0);
            // The mask removes the file type from the mode. What remains must let the owner read
            // and write the private key and give nobody else access.
            QCOMPARE(int(st.st_mode & 0777), 0600);
        }
        // openssl reads both files and ends with 0 if it can parse them, which a check of mere
        // existence would not show. The verify call further down proves that the certificate
        // copied into an example was issued by the CA in the common folder.
        QCOMPARE(QProcess::execute("openssl", {"x509", "-noout", "-in", QString::fromStdString(root + "/certs/server.pem")}), 0);
        QCOMPARE(QProcess::execute("openssl", {"pkey", "-noout", "-in", QString::fromStdString(root + "/certs/server.key")}), 0);
        QCOMPARE(QProcess::execute("openssl", {"verify", "-CAfile", QString::fromStdString(root + "/certs/CA.pem"),
                                               QString::fromStdString(root + "/examples/WebServer/resources/server.pem")}),
                 0);
        // Newly made keys differ from one another, so comparing with this text later tells a kept
        // or copied key from a regenerated one.
        const QString firstKey = readAll(QString::fromStdString(root + "/certs/server.key"));

        // An edited example stays, a deleted one comes back, the certificates are kept.
        const std::string edited = root + "/examples/IVR/IVR.lua";
        const std::string deleted = root + "/examples/Player/resources/music.wav";
        // The temporary stream is closed at the end of this statement, so the edited text is on
        // disk before the folder is prepared again.
        std::ofstream(edited) << "-- mine\n";
        std::filesystem::remove(deleted);
        QVERIFY(prepareHomeFolder(root));
        QCOMPARE(readAll(QString::fromStdString(edited)), QString("-- mine\n"));
        // The size shows that the real content came back and not an empty placeholder.
        QVERIFY(std::filesystem::file_size(deleted) > 1000);
        QCOMPARE(readAll(QString::fromStdString(root + "/certs/server.key")), firstKey);

        // A certificate file the user put into an example stays; a missing one comes back.
        const std::string resources = root + "/examples/AWSIoT/resources/";
        std::ofstream(resources + "CA.pem") << "my CA\n";
        std::filesystem::remove(resources + "server.key");
        QVERIFY(prepareHomeFolder(root));
        QCOMPARE(readAll(QString::fromStdString(resources + "CA.pem")), QString("my CA\n"));
        // The restored key equals the first one, so it was copied from the kept certificates and
        // not made anew. A new key would no longer match the certificate.
        QCOMPARE(readAll(QString::fromStdString(resources + "server.key")), firstKey);
    }

    void theDesktopEntryQuotesTheProgramPath_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        // %f is the desktop entry's placeholder for the one file to open. A path without special
        // characters is not quoted.
        QTest::newRow("plain") << "/usr/bin/vqm" << "/usr/bin/vqm -load %f";
        // Without the quotes the blank would split the path into two arguments.
        QTest::newRow("blank") << "/opt/my tools/vqm" << "\"/opt/my tools/vqm\" -load %f";
        // The dollar gets two backslashes in the file, because an entry's value is unescaped once
        // as a string and once more as a quoted argument. The percent sign is doubled, as a single
        // one would begin a placeholder.
        QTest::newRow("dollar and percent") << "/opt/a$b%/vqm" << "\"/opt/a\\\\$b%%/vqm\" -load %f";
    }
    void theDesktopEntryQuotesTheProgramPath() {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(desktopExec(path), exec);
    }

    void theProjectTypeIsRegisteredWithTheDesktop() {
        QTemporaryDir data;
        // Sends the registration into a temporary folder. The variable is removed again right
        // after the call, because the folder disappears with this test.
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        registerFileType("/opt/Velotra Quillmar/vqm");
        qunsetenv("XDG_DATA_HOME");
        const QString entry = data.path() + "/applications/velotra-quillmar.desktop";
        QVERIFY(readAll(entry).contains("Exec=\"/opt/Velotra Quillmar/vqm\" -load %f\n"));
        QVERIFY(readAll(entry).contains("MimeType=application/x-velotra-quillmar-project;\n"));
        QVERIFY(!readAll(entry).contains("x-scheme-handler"));
        // Checked only where the tool is installed. On other machines the comparisons above have
        // to do.
        if (!QStandardPaths::findExecutable("desktop-file-validate").isEmpty())
            QCOMPARE(QProcess::execute("desktop-file-validate", {entry}), 0);
        if (!QStandardPaths::findExecutable("xdg-mime").isEmpty() &&
            !QStandardPaths::findExecutable("update-mime-database").isEmpty()) {
            QFile project(data.path() + "/some.prj");
            QVERIFY(project.open(QIODevice::WriteOnly));
            project.write("2105\n0\n0\n");
            project.close();
            QProcess mime;
            // The variable is set for this one child process, so the query sees the temporary
            // registration while the test's own environment stays as it was.
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_DATA_HOME", data.path());
            mime.setProcessEnvironment(env);
            mime.start("xdg-mime", {"query", "filetype", project.fileName()});
            QVERIFY(mime.waitForFinished(20000));
            QCOMPARE(QString::fromUtf8(mime.readAllStandardOutput()).trimmed(), QString(PROJECT_MIME_TYPE));
        }
    }

    void aSecondInstanceRaisesTheFirst() {
        instanceGuard first;
        QVERIFY(first.listen());
        QSignalSpy raised(&first, &instanceGuard::raiseRequested);
        instanceGuard second;
        // The second guard never listens itself. It finds the first one's socket and passes the
        // request on, and true tells its program that another instance has taken over.
        QVERIFY(second.raiseOther());
        QVERIFY(raised.wait(5000));
        // Another word is not taken.
        QLocalSocket other;
        other.connectToServer(instanceGuard::socketPath());
        QVERIFY(other.waitForConnected(2000));
        other.write("quit\n");
        other.waitForBytesWritten(1000);
        // The first guard reads its socket on this same thread, so events have to be processed
        // before the count can prove that "quit" raised nothing.
        QTest::qWait(100);
        QCOMPARE(raised.count(), 1);
    }

    void aSocketLeftByAKilledInstanceIsReplaced() {
        const QString path = instanceGuard::socketPath();
        // bind() fails when the path already exists, so a file from an earlier test has to go
        // first.
        QFile::remove(path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure was zeroed above and one byte is left out of the copy, so the path ends in
        // a zero.
        strncpy(address.sun_path, path.toUtf8().constData(), sizeof address.sun_path - 1);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);   // the file stays, nobody listens
        instanceGuard second;
        // The file exists but a connection is refused. That has to count as no other instance, or
        // the program could not start again after a crash.
        QVERIFY(!second.raiseOther());
        QVERIFY(second.listen());
    }

    void instancesNumberThemselves() {
        instanceGuard a, b;
        // The first number is taken as it comes and only the step to the second is checked. Both
        // guards stay alive, so the first slot is still held when the second is taken.
        const int before = a.takeSlot();
        QCOMPARE(b.takeSlot(), before + 1);
    }

    // ---- the program ---------------------------------------------------------------------------------

    void theProgramStartsItsAgentBehindTheWindowAndKeepsOneInstance() {
        const QString program = QString(VQ_BINARY_DIR) + "/bin/vqm";
        QTemporaryDir dir;
        const QString userHome = dir.path();
        QDir().mkpath(userHome + "/.config/Velotra Quillmar");
        QDir().mkpath(userHome + "/run");
        // A runtime directory has to belong to its user alone, which is owner read, write and
        // execute and nothing for others.
        QFile::setPermissions(userHome + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Moves the agent to ports of its own, so the test does not meet an agent that already
        // runs on this machine.
        const int offset = freePortOffset();
        {
            QFile conf(userHome + "/.config/Velotra Quillmar/agent.conf");
            QVERIFY(conf.open(QIODevice::WriteOnly));
            conf.write(QString("port_offset = %1\nserial_ports = none\n").arg(offset).toUtf8());
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", userHome);
        env.insert("XDG_RUNTIME_DIR", userHome + "/run");
        // These variables would take precedence over HOME. Removing them makes the settings and
        // data folders fall under the temporary one.
        env.remove("XDG_CONFIG_HOME");
        env.remove("XDG_DATA_HOME");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        auto start = [&](const QStringList& args) {
            // The process belongs to the test object, which deletes it at the end. The function
            // returns without waiting, so callers have to wait for the start or the end
            // themselves.
            auto* p = new QProcess(this);
            p->setProcessEnvironment(env);
            p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            p->start(program, args);
            return p;
        };
        // Asks the agent on its shifted port and returns the reply, or nothing if no connection
        // comes about. It reads until the closing marker has arrived, since a reply may come in
        // pieces, and gives up after two seconds without data.
        auto ping = [&] {
            QTcpSocket s;
            s.connectToHost("127.0.0.1", quint16(2105 + offset));
            if (!s.waitForConnected(500)) return QByteArray();
            s.write("ping 7\n");
            QByteArray reply;
            while (!reply.contains("-!-!-!-!-ok") && s.waitForReadyRead(2000)) reply += s.readAll();
            return reply;
        };

        QProcess* first = start({});
        QVERIFY(first->waitForStarted());
        // The window's program starts the agent on its own, and that may take a while, so the
        // question is repeated until the agent answers.
        QVERIFY(QTest::qWaitFor([&] { return ping().startsWith("pong 7 "); }, 60000));
        QVERIFY(QFileInfo(userHome + "/Velotra Quillmar/examples/IVR/IVR.prj").isFile());

        // A second start raises the first and ends with 0.
        QProcess* second = start({"-run", userHome + "/none.prj"});
        // It ends by itself because the first instance took the request. The project named here
        // does not exist, and that does not matter.
        QVERIFY(second->waitForFinished(60000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);

        // "-ni" gives a second window without a built-in agent: one agent log only.
        QProcess* third = start({"-ni"});
        QVERIFY(third->waitForStarted());
        // Still running after three seconds means that it did not hand over to the first instance.
        QVERIFY(!third->waitForFinished(3000));
        // All the instances share this home, so a second agent would have left a second log here.
        const QStringList logs = QDir(userHome + "/Velotra Quillmar/logs").entryList({"server-*.log"});
        QCOMPARE(logs.size(), 1);
        for (QProcess* p : {third, first}) {
            p->terminate();
            p->waitForFinished(10000);
        }

        // "-na" stores startAgent false: no agent, also at the next start. The settings are
        // written while the window is made, however long a loaded machine takes to get there.
        QSettings stored(userHome + "/.config/Velotra Quillmar/Velotra Quillmar.conf", QSettings::IniFormat);
        QProcess* noAgent = start({"-na"});
        // The file is written by the other process, so it has to be read again on each try.
        QVERIFY(QTest::qWaitFor([&] {
            stored.sync();
            return stored.contains("startAgent");
        }, 60000));
        QCOMPARE(stored.value("startAgent").toBool(), false);
        QVERIFY(!noAgent->waitForFinished(3000));
        noAgent->terminate();
        noAgent->waitForFinished(10000);
        // Read once more after the program has ended, because closing the window could have
        // written the setting again.
        stored.sync();
        QCOMPARE(stored.value("startAgent").toBool(), false);
        QProcess* later = start({});
        QVERIFY(!later->waitForFinished(3000));
        // This start had no option at all, so the stored value alone keeps the agent from running.
        // Nothing listens on the port and the reply is empty.
        QVERIFY(ping().isEmpty());
        later->terminate();
        later->waitForFinished(10000);

        // "-cs" removes the keys (this run keeps what it read, and keeps running).
        QProcess* clearing = start({"-cs"});
        QVERIFY(QTest::qWaitFor([&] {
            stored.sync();
            return !stored.contains("startAgent");
        }, 60000));
        QVERIFY(!clearing->waitForFinished(3000));
        clearing->terminate();
        clearing->waitForFinished(10000);
        // The program has ended by now, and its closing must not have put the removed key back.
        stored.sync();
        QVERIFY(!stored.contains("startAgent"));
    }
};

// Defined outside this file. Its result is added to this file's count of failures, so it has to
// return 0 when its tests pass.
int runProjectTests(int argc, char** argv);

int main(int argc, char** argv) {
    // A private home for the settings, the logs and the sockets of the whole run.
    vq::test::qtTestHome home;
    // Makes the built-in resources, such as the pictures under ":/images", available before a
    // window asks for them.
    registerResources();
    // Created after the private home, so that whatever Qt looks up from the environment at its
    // start already points there.
    QApplication app(argc, argv);
    // The two names decide which settings file the default settings use. They match the names with
    // which the tests open the settings directly.
    QCoreApplication::setOrganizationName(PRODUCT_NAME);
    QCoreApplication::setApplicationName(PRODUCT_NAME);
    uiTest test;
    int failed = QTest::qExec(&test, argc, argv);
    // A run of one function of this file (as the screen check under Xvfb does) leaves the
    // project tests out.
    const bool oneOfOurs = argc > 1 && argv[1][0] != '-' &&
                           test.metaObject()->indexOfMethod((std::string(argv[1]) + "()").c_str()) >= 0;
    // With a first argument such as "instancesNumberThemselves" the lookup for
    // "instancesNumberThemselves()" succeeds and the project tests are left out. An option
    // beginning with a dash, or a name unknown to this class, still runs them.
    if (!oneOfOurs) failed += runProjectTests(argc, argv);
    return failed;
}

#include "ui_test.moc"
