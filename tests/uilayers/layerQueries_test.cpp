// The query dialog with its answer through the monitor, and the ping dialog of an IP element on a
// scripted agent link: the bar, the echo time, stopping with the dialog, a second ping after it.
#include "controller/client.h"
#include "elements/fakeLink.h"
#include "elements/network/ipElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/localMonitor.h"
#include "uilayers/layerDoubles.h"

#include <QApplication>
#include <QProgressDialog>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <mutex>

using namespace vq;
using namespace vq::layertest;

namespace {

// A link whose queries are counted under a lock (the ping thread sends them).
class countingLink : public test::fakeLink {
public:
    std::string query(const std::string& element, const std::vector<std::string>& words, bool, replyCallback,
                      void*) override {
        std::lock_guard g(lock);
        if (!words.empty() && words[0] == "Ping") {
            ++pings;
            lastWords = words;
        }
        (void)element;
        return "ok";
    }
    int pingCount() {
        std::lock_guard g(lock);
        return pings;
    }
    std::mutex lock;
    int pings = 0;
    std::vector<std::string> lastWords;
};

QProgressDialog* openProgress() {
    return qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
}

} // namespace

class layerQueriesTest : public QObject {
    Q_OBJECT

    scriptedDialogs dialogs;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<AgentClient> window;
    std::unique_ptr<countingLink> fake;

private slots:
    void initTestCase() { setDialogService(&dialogs); }
    void cleanupTestCase() { setDialogService(nullptr); }
    void init() {
        dialogs.reset();
        main = std::make_unique<MainWindow>(0, false, true, false);
        client* link = main->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
        window = std::make_unique<AgentClient>(link, main.get());
        window->setMonitor(main->getMonitor());
        fake = std::make_unique<countingLink>();
    }
    void cleanup() {
        window.reset();
        main.reset();
        fake.reset();
    }

    void aQueryShowsTheAgentsAnswerAndACancelledOneNothing() {
        auto* udp = new doubleElement(fake.get(), "udp", "u1");
        fake->addElement(udp);
        fake->keepDetached(udp);
        window->setContextBox(window->addBox(80, 25, "udp", QPoint(10, 10), QColor("lightblue"), udp));
        // Cancelled at the prompt: nothing.
        window->query();
        QCOMPARE(dialogs.labels, QStringList{"Please enter the query for interface 'u1'"});
        QVERIFY(!window->pendingQueryId());

        // Answered while the dialog is open.
        QString label;
        QTimer answer;
        connect(&answer, &QTimer::timeout, this, [&] {
            QProgressDialog* d = openProgress();
            if (!d || !window->pendingQueryId()) return;
            label = d->labelText();
            main->getMonitor()->postResponse(window->pendingQueryId(), "pong 42");
        });
        answer.start(10);
        dialogs.answers = {"status"};
        window->query();
        answer.stop();
        QCOMPARE(label, QString("Querying..."));
        QCOMPARE(dialogs.messages, QStringList{"Query Response:"});
        QCOMPARE(dialogs.informatives, QStringList{"pong 42"});

        // Cancelled before the answer: a late answer shows nothing.
        dialogs.reset();
        int32_t cancelled = 0;
        QTimer cancel;
        connect(&cancel, &QTimer::timeout, this, [&] {
            QProgressDialog* d = openProgress();
            if (!d || !window->pendingQueryId()) return;
            cancelled = window->pendingQueryId();
            d->cancel();
        });
        cancel.start(10);
        dialogs.answers = {"status"};
        window->query();
        cancel.stop();
        QVERIFY(cancelled);
        main->getMonitor()->postResponse(cancelled, "late");
        QTest::qWait(100);
        QVERIFY(dialogs.messages.isEmpty());
    }

    void pingShowsTheEchoTimeAndStopsWithItsDialog() {
        auto* ip = new ipElement(fake.get(), "ip1");
        fake->addElement(ip);
        fake->keepDetached(ip);
        window->setContextBox(window->addBox(80, 25, "ip", QPoint(10, 10), QColor("orange"), ip));
        ip->setLastPingResult(-1);

        // An address after "Ping": no question; the bar runs to 3001 and shows the echo time.
        QString label;
        int maximum = 0, first = -1;
        bool sawEcho = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            QProgressDialog* d = openProgress();
            if (!d) return;
            if (label.isEmpty()) {
                label = d->labelText();
                maximum = d->maximum();
            }
            if (first < 0 && d->value() > 0) {
                first = d->value();
                ip->setLastPingResult(12);
            }
            if (d->value() == 12) {
                sawEcho = true;
                d->cancel();
            }
        });
        watch.start(10);
        window->showCommand("Ping 10.0.0.2");
        QTRY_VERIFY_WITH_TIMEOUT(sawEcho, 10000);
        watch.stop();
        QVERIFY(dialogs.labels.isEmpty());
        QCOMPARE(label, QString("Pinging 10.0.0.2..."));
        QCOMPARE(maximum, 3001);
        QCOMPARE(first, 3000);
        QCOMPARE(fake->lastWords, (std::vector<std::string>{"Ping", "10.0.0.2"}));

        // Asked for the address with an interval of 0: a ping each second. Closing the dialog
        // stops it; a new ping right after goes on.
        ip->setLastPingResult(-1);
        int phase = 0, before = 0, after = 0, stoppedAt = 0, secondMaximum = 0;
        QElapsedTimer clock;
        QTimer steps;
        connect(&steps, &QTimer::timeout, this, [&] {
            QProgressDialog* d = openProgress();
            if (!d) return;
            if (phase == 0) {
                clock.start();
                phase = 1;
            } else if (phase == 1 && clock.elapsed() > 1500) {
                d->cancel();
                phase = 2;
            } else if (phase == 3) {
                secondMaximum = d->maximum();
                before = fake->pingCount();
                clock.restart();
                phase = 4;
            } else if (phase == 4 && clock.elapsed() > 2500) {
                after = fake->pingCount();
                d->cancel();
                phase = 5;
            }
        });
        steps.start(10);
        dialogs.answers = {"10.0.0.3,0"};
        window->showCommand("Ping");
        QTRY_COMPARE_WITH_TIMEOUT(phase, 2, 10000);
        QCOMPARE(dialogs.labels.last(), QString("Enter the remote L3 address ([,interval secs]):"));
        QTest::qWait(300);
        stoppedAt = fake->pingCount();
        QVERIFY(stoppedAt >= 2);
        QTest::qWait(1300);
        QCOMPARE(fake->pingCount(), stoppedAt);
        phase = 3;
        dialogs.answers = {"10.0.0.4,0"};
        window->showCommand("Ping");
        QTRY_COMPARE_WITH_TIMEOUT(phase, 5, 10000);
        steps.stop();
        QCOMPARE(secondMaximum, 1);
        QVERIFY2(after >= before + 2, qPrintable(QString("%1 -> %2").arg(before).arg(after)));
        QCOMPARE(fake->lastWords, (std::vector<std::string>{"Ping", "10.0.0.4"}));
    }
};

#include "layerQueries_test.moc"

std::vector<std::function<int(int, char**)>>& uilayersTests();
static const bool layerQueriesRegistered = [] {
    uilayersTests().push_back([](int argc, char** argv) {
        layerQueriesTest test;
        return QTest::qExec(&test, argc, argv);
    });
    return true;
}();
