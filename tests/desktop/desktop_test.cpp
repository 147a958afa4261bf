// The framework's Qt helpers under the offscreen platform.
#include "framework/desktop/desktopWindows.h"
#include "framework/util/desktopServices.h"
#include "framework/util/processSettings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace {

// Waits for the next modal widget of type T and hands it to the action (on the GUI thread).
template <typename T> void onNextModal(std::function<void(T*)> action)
{
    auto* poll = new QTimer(qApp);
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, action] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            poll->stop();
            poll->deleteLater();
            action(w);
        }
    });
    poll->start();
}

struct boxSeen {
    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text, title;
};

// Clicks the button on the next box and records what the box looked like.
void clickOnNextBox(QMessageBox::StandardButton button, boxSeen* seen = nullptr)
{
    onNextModal<QMessageBox>([button, seen](QMessageBox* box) {
        if (seen) {
            seen->buttons = box->standardButtons();
            seen->icon = box->icon();
            seen->text = box->text();
            seen->title = box->windowTitle();
        }
        if (QAbstractButton* b = box->button(button))
            b->click();
        else
            box->reject();
    });
}

} // namespace

class desktopTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { vq::installMessageBoxPresenter(); }

    void presenterYesAnswersSix()
    {
        boxSeen seen;
        clickOnNextBox(QMessageBox::Yes, &seen);
        const int answer = vq::messageBoxUtf(nullptr, "Send the report to &#8364; support?", "Velotra Quillmar",
                                             vq::BOX_YES_NO | vq::BOX_ICON_QUESTION);
        QCOMPARE(answer, 6);
        QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(seen.icon, QMessageBox::Question);
        QCOMPARE(seen.text, QString::fromUtf8("Send the report to \xE2\x82\xAC support?"));
        QCOMPARE(seen.title, QString("Velotra Quillmar"));
    }

    void presenterButtonsIconsAndAnswers_data()
    {
        QTest::addColumn<uint>("type");
        QTest::addColumn<int>("buttons");
        QTest::addColumn<int>("click");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("icon");
        using B = QMessageBox;
        QTest::newRow("ok") << 0u << int(B::Ok) << int(B::Ok) << 1 << int(B::NoIcon);
        QTest::newRow("ok/cancel") << 1u << int(B::Ok | B::Cancel) << int(B::Cancel) << 2 << int(B::NoIcon);
        QTest::newRow("abort") << (2u | 0x10u) << int(B::Abort | B::Retry | B::Ignore) << int(B::Abort) << 3
                               << int(B::Critical);
        QTest::newRow("retry") << 2u << int(B::Abort | B::Retry | B::Ignore) << int(B::Retry) << 4 << int(B::NoIcon);
        QTest::newRow("ignore") << (2u | 0x30u) << int(B::Abort | B::Retry | B::Ignore) << int(B::Ignore) << 5
                                << int(B::Warning);
        QTest::newRow("yes/no/cancel") << (3u | 0x40u) << int(B::Yes | B::No | B::Cancel) << int(B::No) << 7
                                       << int(B::Information);
        QTest::newRow("yes/no") << 4u << int(B::Yes | B::No) << int(B::No) << 7 << int(B::NoIcon);
        QTest::newRow("retry/cancel") << 5u << int(B::Retry | B::Cancel) << int(B::Retry) << 4 << int(B::NoIcon);
    }

    void presenterButtonsIconsAndAnswers()
    {
        QFETCH(uint, type);
        QFETCH(int, buttons);
        QFETCH(int, click);
        QFETCH(int, answer);
        QFETCH(int, icon);
        boxSeen seen;
        clickOnNextBox(QMessageBox::StandardButton(click), &seen);
        QCOMPARE(vq::messageBoxUtf(nullptr, "text", "caption", type), answer);
        QCOMPARE(int(seen.buttons), buttons);
        QCOMPARE(int(seen.icon), icon);
    }

    void presenterFromAnotherThread()
    {
        // An engine thread asks; the box appears on the GUI thread and the thread gets the answer.
        clickOnNextBox(QMessageBox::Yes);
        std::atomic<int> answer{-1};
        std::thread engine([&] { answer = vq::messageBoxUtf(nullptr, "From a thread", "T", vq::BOX_YES_NO); });
        QVERIFY(QTest::qWaitFor([&] { return answer.load() != -1; }, 10000));
        engine.join();
        QCOMPARE(answer.load(), 6);
    }

    void filterSuppressesTheBox()
    {
        static int afterCalls = 0;
        vq::setMessageBoxFilter([](const char*, uintptr_t) { return false; }, 0);
        vq::setAfterMessageBoxHook([](uintptr_t) { ++afterCalls; }, 0);
        QCOMPARE(vq::messageBoxUtf(nullptr, "hidden", "T", vq::BOX_YES_NO), 1);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QCOMPARE(afterCalls, 0);
        vq::setMessageBoxFilter(nullptr, 0);
        vq::setAfterMessageBoxHook(nullptr, 0);
    }

    void clipboardKeepsItsCuts()
    {
        const std::string long600(600, 'k');
        QVERIFY(vq::clipboardSetText(nullptr, long600.c_str(), 600));
        QVERIFY(vq::clipboardHasText());
        std::string out;
        QCOMPARE(vq::clipboardGetText(nullptr, out), 512);
        QCOMPARE(out, std::string(512, 'k'));

        // The length given cuts the text; a character is never split at either cut.
        QVERIFY(vq::clipboardSetText(nullptr, "abcdef", 3));
        QCOMPARE(vq::clipboardGetText(nullptr, out), 3);
        QCOMPARE(out, std::string("abc"));
        const std::string accented = std::string(511, 'a') + "\xC3\xA9tail";
        QVERIFY(vq::clipboardSetText(nullptr, accented.c_str(), int(accented.size())));
        QCOMPARE(vq::clipboardGetText(nullptr, out), 511);
        std::string huge(70000, 'h');
        QVERIFY(vq::clipboardSetText(nullptr, huge.c_str(), int(huge.size())));
        QCOMPARE(QGuiApplication::clipboard()->text().size(), 65535);

        QVERIFY(vq::clipboardSetText(nullptr, "", 0));
        QVERIFY(!vq::clipboardHasText());
        QCOMPARE(vq::clipboardGetText(nullptr, out), 0);
    }

    void fileDialogFilters_data()
    {
        QTest::addColumn<QString>("windows");
        QTest::addColumn<QString>("qt");
        QTest::newRow("two") << "Text|*.txt|All|*.*|" << "Text (*.txt);;All (*.*)";
        QTest::newRow("no end bar") << "Projects|*.prj" << "Projects (*.prj)";
        QTest::newRow("several patterns") << "Pictures|*.png;*.jpg|" << "Pictures (*.png *.jpg)";
        QTest::newRow("empty") << "" << "";
    }

    void fileDialogFilters()
    {
        QFETCH(QString, windows);
        QFETCH(QString, qt);
        QCOMPARE(QString::fromStdString(vq::fileDialogFilter(windows.toUtf8().constData())), qt);
    }

    void fileDialogReturnsTheChosenPath()
    {
        QTemporaryDir dir;
        const QString chosen = dir.filePath("report");
        QStringList filters;
        onNextModal<QFileDialog>([&](QFileDialog* d) {
            filters = d->nameFilters();
            d->selectFile(chosen);
            static_cast<QDialog*>(d)->accept(); // QFileDialog::accept checks the choice
        });
        std::string out;
        QVERIFY(vq::fileDialog(false, "txt", "start.txt", "Text|*.txt|All|*.*|", nullptr, out));
        QCOMPARE(QString::fromStdString(out), chosen + ".txt"); // the default extension is added
        QCOMPARE(filters, QStringList({"Text (*.txt)", "All (*.*)"}));

        // Cancelled: false, output untouched; no initial file name: no dialog at all.
        onNextModal<QFileDialog>([](QFileDialog* d) { d->reject(); });
        out = "unchanged";
        QVERIFY(!vq::fileDialog(true, "", "x", "All|*.*|", nullptr, out));
        QCOMPARE(out, std::string("unchanged"));
        QVERIFY(!vq::fileDialog(true, "", nullptr, "All|*.*|", nullptr, out));
    }

    void windowCoordinates()
    {
        QWidget top;
        top.setGeometry(100, 50, 200, 120);
        QWidget child(&top);
        child.setGeometry(10, 20, 50, 40);
        top.show();
        QVERIFY(QTest::qWaitForWindowExposed(&top));

        const QPoint origin = top.frameGeometry().topLeft();
        QPoint p(5, 7);
        QVERIFY(vq::windowToScreen(&top, p));
        QCOMPARE(p, origin + QPoint(5, 7));
        QVERIFY(vq::screenToWindow(&top, p));
        QCOMPARE(p, QPoint(5, 7));

        QPoint c(3, 4);
        QVERIFY(vq::pointClientToScreen(&child, c));
        QCOMPARE(c, top.mapToGlobal(QPoint(13, 24)));
        QVERIFY(vq::pointScreenToClient(&child, c));
        QCOMPARE(c, QPoint(3, 4));
        QVERIFY(vq::windowToScreen(&child, c));
        QCOMPARE(c, top.mapToGlobal(QPoint(13, 24)));

        // Half the width difference and the whole height difference of frame and client area.
        const QSize frame = top.frameGeometry().size(), client = top.size();
        QPoint o(0, 0);
        QVERIFY(vq::clientToWindowOffset(&top, o));
        QCOMPARE(o, QPoint((frame.width() - client.width()) / 2, frame.height() - client.height()));
        QVERIFY(vq::windowToClientOffset(&top, o));
        QCOMPARE(o, QPoint(0, 0));
        QVERIFY(!vq::windowToScreen(nullptr, o));
    }

    void windowTitlesAndSearch()
    {
        QWidget a, b, c;
        QVERIFY(vq::setWindowTextUtf(&a, "Monitor &#8364; \xC3\xBC"));
        QCOMPARE(a.windowTitle(), QString::fromUtf8("Monitor \xE2\x82\xAC \xC3\xBC"));
        std::string title;
        QCOMPARE(vq::getWindowText(&a, title, 64), int(std::string("Monitor \xE2\x82\xAC \xC3\xBC").size()));
        QCOMPARE(title, std::string("Monitor \xE2\x82\xAC \xC3\xBC"));
        // Cut to size - 1 bytes, never inside a character.
        QCOMPARE(vq::getWindowText(&a, title, 11), 8);
        QCOMPARE(title, std::string("Monitor "));

        vq::setWindowTextUtf(&b, "Agent");
        vq::setWindowTextUtf(&c, "Agent");
        QWidget* first = vq::findNextWindow("Agent", nullptr);
        QVERIFY(first == &b || first == &c);
        QWidget* second = vq::findNextWindow("Agent", first);
        QVERIFY(second == &b || second == &c);
        QVERIFY(second != first);
        QCOMPARE(vq::findNextWindow("Agent", second), nullptr);
        QCOMPARE(vq::findNextWindow("Nobody", nullptr), nullptr);
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    desktopTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_test.moc"
