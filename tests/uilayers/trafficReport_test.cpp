// The traffic analysis a pcap player's capture file starts in its window: the progress dialog
// closes, the element gets the streams, and the report is shown from a file of the private
// temporary folder; a file that is no usable capture is told, not reported.
#include "controller/client.h"
#include "core/util/platform.h"
#include "elements/captureBuilder.h"
#include "elements/media/pcapPlayerElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/fileDialogs.h"
#include "ui/localMonitor.h"
#include "common/scriptedDialogs.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace vq;

namespace {

// A SIP message of the one dialog; media "address port" adds its SDP body.
std::string invite(const std::string& first, const std::string& cseq, const std::string& media) {
    const size_t blank = media.find(' ');
    std::string body = media.empty() ? "" : "v=0\r\nc=IN IP4 " + media.substr(0, blank) + "\r\nm=audio " +
                                                media.substr(blank + 1) + " RTP/AVP 0\r\n";
    // The tags and the Call-ID are the same in every message, which ties them to one call. The
    // empty line that ends the headers is written even when no body follows.
    return first + "\r\nFrom: <sip:a@10.0.0.1>;tag=1\r\nTo: <sip:b@10.0.0.2>\r\nCall-ID: k1\r\nCSeq: " + cseq +
           "\r\n" + (body.empty() ? "" : "Content-Type: application/sdp\r\n") + "\r\n" + body;
}

} // namespace

// Each test writes a capture with captureBuilder, hands its name to a player as Filename and reads
// the outcome from the element's streams, the pages and messages that dialogs recorded, and the
// window's last report file.
class trafficReportTest : public QObject {
    Q_OBJECT

    test::scriptedDialogs dialogs;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<AgentClient> window;
    // Belongs to the coordinator of main, so it is usable only while main lives; init fetches it
    // again for each test.
    client* link = nullptr;
    // Lives as long as the test object, so all tests write into one folder and each uses file
    // names of its own.
    QTemporaryDir dir;

    // The element is made on the same client that window was built for, which is how its analysis
    // ends up in window->lastReportFile().
    pcapPlayerElement* player() {
        auto* p = dynamic_cast<pcapPlayerElement*>(link->createElement("pcap", "p1"));
        link->addElement(p);
        link->keepDetached(p);
        return p;
    }

private slots:
    void initTestCase() { setDialogService(&dialogs); }
    void cleanupTestCase() { setDialogService(nullptr); }
    void init() {
        dialogs.reset();
        main = std::make_unique<MainWindow>(0, false, true, false);
        link = main->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
        window = std::make_unique<AgentClient>(link, main.get());
    }
    void cleanup() {
        window.reset();
        main.reset();
    }

    void aCaptureIsAnalysedAndItsReportShown() {
        test::captureBuilder c(276);
        c.udp(1, "10.0.0.1", 5060, "10.0.0.2", 5060, invite("INVITE sip:b@10.0.0.2 SIP/2.0", "1 INVITE", "10.0.0.1 4000"));
        c.udp(2, "10.0.0.2", 5060, "10.0.0.1", 5060, invite("SIP/2.0 200 OK", "1 INVITE", "10.0.0.2 5000"));
        c.udp(3, "10.0.0.1", 5060, "10.0.0.2", 5060, invite("ACK sip:b@10.0.0.2 SIP/2.0", "1 ACK", ""));
        // Times run from 4 to 4.48 and the first argument of rtp from 0 to 24 without a gap, which
        // the report must give as count:25 lost:0.
        for (int i = 0; i < 25; ++i)
            c.udp(4 + i * 0.02, "10.0.0.1", 4000, "10.0.0.2", 5000, test::captureBuilder::rtp(uint16_t(i), 9));
        const std::string file = dir.filePath("call.pcap").toStdString();
        QVERIFY(c.save(file));

        pcapPlayerElement* p = player();
        // The analysis is over when this returns: the checks below read the streams and the report
        // without waiting.
        QVERIFY(p->setParameter("Filename", file));
        // No dialog is left open, the element has the stream and offers it.
        QVERIFY(!QApplication::activeModalWidget());
        // The packets go one way only, hence a single stream.
        QCOMPARE(int(p->streams.size()), 1);
        QCOMPARE(p->findParameter("Stream")->choices, std::vector<std::string>{"10.0.0.1:4000 -> 10.0.0.2:5000"});
        QCOMPARE(dialogs.pages, QStringList{window->lastReportFile()});
        QVERIFY(window->lastReportFile().startsWith(QString::fromStdString(privateTempFolder())));
        QFile report(window->lastReportFile());
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(report.readAll());
        QVERIFY(text.contains("Session #1"));
        QVERIFY(text.contains("call established"));
        QVERIFY(text.contains("src1 count:25 lost:0"));
        QVERIFY(dialogs.messages.isEmpty());
        // The same file once more (a configuration that names it again) shows no second report.
        QVERIFY(p->setParameter("Filename", file));
        std::string value;
        QVERIFY(p->getParameter("Filename", value));
        QCOMPARE(dialogs.pages.size(), 1);
    }

    // With the real boxes: the report window goes at the first OK and does not come back.
    void theReportWindowClosesOnOneOk() {
        test::captureBuilder c(276);
        c.udp(1, "10.0.0.1", 5060, "10.0.0.2", 5060, invite("INVITE sip:b@10.0.0.2 SIP/2.0", "1 INVITE", "10.0.0.1 4000"));
        c.udp(2, "10.0.0.2", 5060, "10.0.0.1", 5060, invite("SIP/2.0 200 OK", "1 INVITE", "10.0.0.2 5000"));
        const std::string file = dir.filePath("ok.pcap").toStdString();
        QVERIFY(c.save(file));
        pcapPlayerElement* p = player();
        QVERIFY(QDir(dir.path()).mkpath("work"));
        // Without the scripted service the real boxes open, and each one blocks its caller until
        // it is closed. The timer below does the closing from within the box's own event loop.
        setDialogService(nullptr);
        int shown = 0;
        QTimer presser;
        QObject::connect(&presser, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // Only a visible dialog with a text field counts as the report; any other modal box is
            // left alone and the next tick looks again.
            if (!dialog || !dialog->findChild<QTextEdit*>() || !dialog->isVisible()) return;
            ++shown;
            // Keeps the test from hanging if the window came back after each OK: the fourth
            // sighting is rejected instead, and the count then fails the comparison with 1.
            if (shown > 3) {
                dialog->reject();
                return;
            }
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            // A failure here leaves only the lambda, not the test function.
            QVERIFY(buttons);
            buttons->button(QDialogButtonBox::Ok)->click();
        });
        presser.start(50);
        const bool taken = p->setParameter("Filename", file);
        QCOMPARE(shown, 1);
        // Chosen through the layer's menu entry: copied into the working folder and analysed.
        shown = 0;
        // The current folder belongs to the whole process, so it is put back after the menu entry
        // has been tried.
        const QString before = QDir::currentPath();
        QDir::setCurrent(dir.filePath("work"));
        const QString chosen = dir.filePath("chosen.pcap");
        // A new name is needed, because a file that the element already has gives no second
        // report.
        QFile::copy(QString::fromStdString(file), chosen);
        // Stands in for the file chooser and returns the same path whatever it is asked. It refers
        // to the local variable chosen, so it must be removed before this function ends.
        setFileDialogHook([&](const QString&, const QString&, const QString&, bool) { return chosen; });
        QAction entry("Filename {" + QString::fromStdString(file) + "}");
        window->editParameter(p, &entry);
        setFileDialogHook(nullptr);
        QDir::setCurrent(before);
        presser.stop();
        // initTestCase installs the service once for the whole class, so the tests that follow
        // depend on getting it back here.
        setDialogService(&dialogs);
        QVERIFY(taken);
        QCOMPARE(shown, 1);
    }

    void aFileThatIsNoCaptureIsToldNotReported() {
        test::captureBuilder c(1, 0x0a0d0d0a);
        const std::string file = dir.filePath("capture.pcapng").toStdString();
        QVERIFY(c.save(file));
        pcapPlayerElement* p = player();
        // The name is accepted even though the content cannot be used; the failure shows in the
        // message and in the missing streams and report.
        QVERIFY(p->setParameter("Filename", file));
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(dialogs.pages.isEmpty());
        // Comes before the access to messages[0], so an empty list ends the test here.
        QCOMPARE(dialogs.messages.size(), 1);
        QVERIFY(dialogs.messages[0].contains("pcapng"));
        QVERIFY(p->streams.empty());
    }
};

#include "trafficReport_test.moc"

std::vector<std::function<int(int, char**)>>& uilayersTests();
// The temporary folder is made when the runner builds the test object, not at program start, and
// goes with it after qExec.
static const bool trafficReportRegistered = [] {
    uilayersTests().push_back([](int argc, char** argv) {
        trafficReportTest test;
        return QTest::qExec(&test, argc, argv);
    });
    return true;
}();
