// A dialpad of a SIP stack on the built-in agent calling sipp: the stack phy / ethernet / ip / udp
// / sip, with an rtp layer (PCMU) and a tone generator for the call's media, stands on one end of
// a veth pair made here; the other end sits in a network namespace of the test's own, where
// `sipp -sn uas` answers. The dialpad is opened from the box menu, the number typed and dialled,
// the call followed through the element's real events and hung up; sipp counts the call, and
// tshark in the namespace finds a key's DTMF tone in the call's RTP.
// Needs root (veth pair, namespace), sipp, ethtool and ss (the tone check also tshark); skips otherwise.
#include "controller/client.h"
#include "controller/coordinator.h"
#include "core/protocol.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/Dialpad.h"
#include "ui/MainWindow.h"
#include "ui/localMonitor.h"
#include "common/vethAgent.h"
#include "uilayers/layerDoubles.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

using namespace vq;
using namespace vq::layertest;

namespace {

const QString peerAddress = "192.0.2.1";
const QString number = "sip:service@192.0.2.1:5080";
const std::string referUrl = "sip:other@192.0.2.1:5080";

// One box of a saved stack: its element's settings and the boxes it is linked to.
std::string block(int id, int parentId, const std::string& type, const std::string& name,
                  const std::string& parameters, const std::vector<int>& links) {
    std::string linked;
    for (int l : links) linked += "," + std::to_string(l);
    return "-!-!-!-!-\n" + std::to_string(id) + ",100," + std::to_string(20 + 40 * (7 - id)) + ",0,255,0," + type +
           " layer," + type + ",80,25," + std::to_string(parentId) + "," + std::to_string(links.size()) + linked +
           "\nGroup_Name:STACK\nType:" + type + "\nName=" + name + "\n" + parameters + "-!-!-!-!-\n";
}

// True when the list holds the texts in that order, with others between them allowed.
bool inOrder(const QStringList& list, const QStringList& texts) {
    int at = 0;
    for (const QString& text : texts) {
        at = int(list.indexOf(text, at));
        if (at < 0) return false;
        ++at;
    }
    return true;
}

// G.711 µ-law to linear.
int ulawToLinear(uint8_t code) {
    code = uint8_t(~code);
    const int magnitude = ((((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4)) - 0x84;
    return code & 0x80 ? -magnitude : magnitude;
}

// The signal's power at the frequency (Goertzel), sampled at 8 kHz.
double powerAt(const std::vector<int>& samples, double frequency) {
    const double k = 2.0 * std::cos(2.0 * M_PI * frequency / 8000.0);
    double s1 = 0, s2 = 0;
    for (int x : samples) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The DTMF digit a 20 ms frame carries: both its row and its column tone stand ten times above
// every other DTMF tone; 0 for none.
char dtmfDigit(const std::vector<int>& samples) {
    static const double rows[4] = {697, 770, 852, 941}, columns[3] = {1209, 1336, 1477};
    static const char digits[4][3] = {{'1', '2', '3'}, {'4', '5', '6'}, {'7', '8', '9'}, {'*', '0', '#'}};
    auto strongest = [&](const double* set, int n, int& index) {
        double best = 0, next = 0;
        for (int i = 0; i < n; ++i) {
            const double p = powerAt(samples, set[i]);
            if (p > best) {
                next = best;
                best = p;
                index = i;
            } else if (p > next) {
                next = p;
            }
        }
        return best > 10 * next && best > 1e9;
    };
    int row = 0, column = 0;
    if (!strongest(rows, 4, row) || !strongest(columns, 3, column)) return 0;
    return digits[row][column];
}

bool toolPresent(const QString& tool) {
    return vq::test::run("command -v " + tool);
}

} // namespace

class dialpadSippTest : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    test::netNamespace space{test::uniqueName("vqdn")};
    test::vethPair pair{test::uniqueName("vqdA"), test::uniqueName("vqdB")};
    QString skipReason;
    bool haveTshark = false;
    QString agentConf;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<AgentClient> window;
    client* link = nullptr;
    QString choose;       // the entry the user picks in the next menu
    bool picked = false;  // whether the last menu had it
    QStringList shown;    // the entries of the last menu
    std::unique_ptr<QProcess> uas, wire, caller;

    std::string stackFile() const {
        return block(0, -1, "phy", pair.end.toStdString(), "Exact_Match=1\n", {1}) +
               block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n", {0, 2}) +
               block(2, 1, "ip", "ip1",
                     "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                     "Avoid_L3_Overlapping=0\n",
                     {1, 3, 5}) +
               block(3, 2, "udp", "u1", "Port=5060\n", {2, 4}) +
               block(4, 3, "sip", "s1", "Rtp_Interfaces=r1\nAuto_Answer=0\nRefer_URL=" + referUrl + "\n", {3}) +
               block(5, 2, "udp", "u2", "Port=5004\nDest_Port=6000\nPort_Range=3\n", {2, 6}) +
               block(6, 5, "rtp", "r1", "Codecs=pcmu\n", {5, 7}) + block(7, 6, "generator", "g1", "", {6});
    }

    std::string ask(const std::string& line) {
        std::string reply;
        link->sendRequest(reply, line, false, nullptr, nullptr);
        while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
        return reply;
    }
    ShapeItem* boxOf(const std::string& name) {
        for (ShapeItem* b : window->boxes())
            if (b->getElement() && b->getElement()->getRawName() == name) return b;
        return nullptr;
    }
    // A right-click on the box in which the user picks the entry with that text.
    void pick(const std::string& boxName, const QString& entry) {
        ShapeItem* box = boxOf(boxName);
        QVERIFY(box);
        choose = entry;
        picked = false;
        QTest::mouseClick(window->canvas(), Qt::RightButton, Qt::NoModifier, QPoint(box->x + 40, box->y + 12));
        QVERIFY2(picked, qPrintable(entry + " not in: " + shown.join("|")));
    }
    // True once something in the namespace listens on the UDP port.
    bool peerListens(int port) {
        return test::run("ip netns exec " + space.name + " ss -Hlun 'sport = :" + QString::number(port) +
                         "' | grep -q .");
    }

    // sipp in the namespace, its screen in the file; timeout passes the test's end on to it.
    void startSipp(std::unique_ptr<QProcess>& process, const QString& screen, const QStringList& arguments) {
        process = std::make_unique<QProcess>();
        process->setStandardOutputFile(screen);
        process->setStandardErrorFile(screen + ".err");
        process->start("ip", QStringList{"netns", "exec", space.name, "timeout", "90", "sipp"} + arguments +
                                 QStringList{"-i", peerAddress, "-m", "1", "-nostdin"});
        QVERIFY(process->waitForStarted());
    }
    static QString textOf(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // sipp ended with its one call successful.
    void expectOneSuccessfulCall(QProcess& process, const QString& screen) {
        QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 30000);
        const QString text = textOf(screen) + textOf(screen + ".err");
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 0, qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression("Successful call +\\| +[0-9]+ +\\| +1 ")), qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression("Failed call +\\| +[0-9]+ +\\| +0 ")), qPrintable(text));
    }
    // tshark on the namespace's end of the pair, writing what the filter passes into the file.
    void startCapture(const QString& filter, const QString& file) {
        wire = std::make_unique<QProcess>();
        wire->setProcessChannelMode(QProcess::MergedChannels);
        wire->start("ip", {"netns", "exec", space.name, "tshark", "-n", "-i", pair.peer, "-f", filter, "-w", file});
        QVERIFY(wire->waitForStarted());
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += wire->readAll()).contains("Capturing on") || wire->state() != QProcess::Running,
                                 20000);
        QVERIFY2(wire->state() == QProcess::Running, said.constData());
    }
    // The rows tshark prints for the fields of the captured packets the display filter passes.
    QStringList capturedFields(const QString& file, const QString& filter, const QStringList& fields) {
        QStringList arguments{"-n", "-r", file, "-Y", filter, "-T", "fields", "-E", "separator=|"};
        for (const QString& field : fields) arguments << "-e" << field;
        QProcess read;
        read.start("tshark", arguments);
        if (!read.waitForFinished(30000)) return {"tshark did not finish"};
        return QString::fromUtf8(read.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }
    // A new dialpad of s1 from the box menu.
    DialpadWindow* openDialpad() {
        networkElement* sip = boxOf("s1")->getElement();
        const int before = window->countDialpads(sip);
        pick("s1", "&New Dialpad");
        if (window->countDialpads(sip) != before + 1) return nullptr;
        return window->findDialpad(sip, before);
    }
    // What the window is told of s1's calls: "<code> <text>", or "<code> @<session>" for an
    // event without a text, in the order the element's events came.
    void record(QObject* scope, QStringList& told) {
        connect(window.get(), &AgentClient::updateDialButtonState, scope,
                [&told](QString session, void*, void*, void*, int, int code, bool, bool, int, QString text) {
                    told << QString::number(code) +
                                (!text.isEmpty() ? " " + text : session.isEmpty() ? QString() : " @" + session);
                },
                Qt::QueuedConnection);
    }

private slots:
    void initTestCase() {
        setScreenScaleFactor(1);
        AgentClient::setMenuRunner([this](QMenu* menu, QPoint) {
            shown.clear();
            for (QAction* a : menu->actions())
                if (!a->isSeparator()) shown << a->text();
            QAction* entry = choose.isEmpty() ? nullptr : entryOf(menu, choose);
            choose.clear();
            picked = entry != nullptr;
            if (entry) entry->trigger();
        });
        if (geteuid() != 0) {
            skipReason = "needs root for the veth pair and the network namespace";
            return;
        }
        for (const char* tool : {"sipp", "ethtool", "ss"})
            if (!toolPresent(tool)) {
                skipReason = QString("needs ") + tool;
                return;
            }
        haveTshark = toolPresent("tshark");
        // The agent lists only an adapter with an address; the stack's own address is another.
        QVERIFY(space.create() && pair.create() && space.take(pair.peer));
        QVERIFY(space.exec("ip link set lo up") && space.exec("ip addr add " + peerAddress + "/24 dev " + pair.peer) &&
                space.exec("ip link set " + pair.peer + " up"));
        // The kernel end sends whole checksums, as the stack checks them.
        QVERIFY(space.exec("ethtool -K " + pair.peer + " tx off rx off"));
        QVERIFY(pair.address(test::slotAddress(66) + "/32") && pair.up());

        const int port = test::writeAgentSettings(QDir::homePath());
        QVERIFY(port);
        agentConf = QDir::homePath() + "/.config/Velotra Quillmar/agent.conf";
        main = std::make_unique<MainWindow>(0, false, false, false);
        main->openAgentGate();
        link = main->getMonitor()->getCoordinator()->addClient("127.0.0.1:" + std::to_string(port), "lab");
        QElapsedTimer clock;
        clock.start();
        while (!test::listening(port) && clock.elapsed() < 30000) QTest::qWait(200);
        link->connect();
        while (link->getState() != clientConnected && link->getState() != clientEstablished && clock.elapsed() < 45000)
            QTest::qWait(50);
        QVERIFY2(link->getState() == clientConnected || link->getState() == clientEstablished,
                 "the built-in agent cannot be reached");
        ask("remove");
        link->refreshInterfaces();
        QVERIFY2(link->findElement(pair.end.toStdString()), "the agent does not list the veth end");

        window = std::make_unique<AgentClient>(link, main.get());
        window->setCurrentFile("lab");
        window->setMonitor(main->getMonitor());
        const QString cfg = folder.path() + "/stack.cfg";
        {
            QFile file(cfg);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray::fromStdString(stackFile()));
        }
        QVERIFY(window->loadCfg(cfg.toStdString()));
        window->apply();
        QCoreApplication::processEvents();
        QVERIFY(window->isApplied());
        QVERIFY(protocol::findByTag("s1"));
        QVERIFY(protocol::findByTag("g1"));
        // The stack answers the namespace's pings once it stands.
        QTRY_VERIFY_WITH_TIMEOUT(space.exec("ping -q -c 1 -W 1 192.0.2.10"), 20000);
    }
    void cleanupTestCase() {
        if (window && link) {
            window.reset();
            ask("remove");
        }
        main.reset();
        if (!agentConf.isEmpty()) QFile::remove(agentConf);
        pair.remove();
        space.remove();
        AgentClient::setMenuRunner(nullptr);
        setScreenScaleFactor(-1);
    }
    void init() {
        if (!skipReason.isEmpty()) QSKIP(qPrintable(skipReason));
    }
    void cleanup() {
        // timeout passes the end on to sipp.
        for (auto* process : {&uas, &wire, &caller}) {
            if (*process && (*process)->state() != QProcess::NotRunning) {
                (*process)->terminate();
                if (!(*process)->waitForFinished(5000)) (*process)->kill();
            }
            process->reset();
        }
    }

    // The number typed into a new dialpad is dialled; sipp rings and answers, the dialpad shows
    // the 180 and then "Call Established" from the element's events; hang-up ends the call with
    // a BYE that sipp answers, the dialpad shows "Call Terminated", then its idle status. A key
    // pressed during the call plays its digit into the RTP stream that sipp receives.
    void aDialledCallToSippIsEstablishedAndHungUp() {
        const QString screen = folder.path() + "/uas.out";
        uas = std::make_unique<QProcess>();
        uas->setStandardOutputFile(screen);
        uas->setStandardErrorFile(folder.path() + "/uas.err");
        uas->start("ip", {"netns", "exec", space.name, "timeout", "90", "sipp", "-sn", "uas", "-i", peerAddress, "-p",
                         "5080", "-mp", "6000", "-m", "1", "-nostdin"});
        QVERIFY(uas->waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(peerListens(5080), 10000);
        // What reaches sipp's media port.
        const QString captured = folder.path() + "/media.pcap";
        if (haveTshark) {
            wire = std::make_unique<QProcess>();
            wire->setProcessChannelMode(QProcess::MergedChannels);
            wire->start("ip", {"netns", "exec", space.name, "tshark", "-n", "-i", pair.peer, "-f", "udp port 6000",
                               "-w", captured});
            QVERIFY(wire->waitForStarted());
            QByteArray said;
            QTRY_VERIFY_WITH_TIMEOUT((said += wire->readAll()).contains("Capturing on") ||
                                         wire->state() != QProcess::Running,
                                     20000);
            QVERIFY2(wire->state() == QProcess::Running, said.constData());
        }

        pick("s1", "&New Dialpad");
        networkElement* sip = boxOf("s1")->getElement();
        QCOMPARE(window->countDialpads(sip), 1);
        DialpadWindow* d = window->findDialpad(sip, 0);
        QVERIFY(d && d->isVisible());
        QVERIFY(!d->dialButton->isEnabled());
        for (QPushButton* key : d->keys) QVERIFY(key->isEnabled());

        // What the window is told, in the order the element's events came, and what it shows.
        QStringList told, labels, statuses;
        QObject scope;   // the watchers go with the test
        connect(window.get(), &AgentClient::updateDialButtonState, &scope,
                [&](QString, void*, void*, void*, int, int code, bool, bool, int, QString text) {
                    told << QString::number(code) + (text.isEmpty() ? QString() : " " + text);
                },
                Qt::QueuedConnection);
        connect(d->statusBar(), &QStatusBar::messageChanged, &scope, [&](const QString& text) { statuses << text; });
        QTimer watch;
        connect(&watch, &QTimer::timeout, &scope, [&] {
            const QString now = d->messageLabel->text();
            if (labels.isEmpty() || labels.back() != now) labels << now;
        });
        watch.start(5);

        QTest::keyClicks(d->numberEdit, number);
        QVERIFY(d->dialButton->isEnabled());
        QTest::mouseClick(d->dialButton, Qt::LeftButton);
        QVERIFY2(!d->session.empty(), "the agent did not take the invite");
        QVERIFY(d->inCall);
        QVERIFY(!d->phonebookButton->isEnabled());

        QTRY_COMPARE_WITH_TIMEOUT(d->statusBar()->currentMessage(), QString("Call Established"), 20000);
        QVERIFY(d->holdButton->isEnabled());
        QCOMPARE(d->numberEdit->text().toStdString(), referUrl);
        QVERIFY(d->xferButton->isEnabled());
        // "-1" comes with the agent's answer to the dial command, the messages with its event
        // lines: two connections, so a busy machine may deliver the INVITE's line first.
        QVERIFY2(told.contains("-1") && inOrder(told, {"12 > INVITE", "11 < Ringing (180)", "11 < OK (200)", "0"}),
                 qPrintable(told.join("|")));
        QTRY_VERIFY_WITH_TIMEOUT(labels.contains("< Ringing (180)"), 5000);
        QVERIFY(labels.indexOf("< Ringing (180)") < labels.indexOf("< OK (200)") || !labels.contains("< OK (200)"));
        QCOMPARE(uas->state(), QProcess::Running);

        // A key during the call: its tone goes out in the call's media.
        QCOMPARE(d->keys[4]->text(), QString("5"));
        QTest::mouseClick(d->keys[4], Qt::LeftButton);

        // Two seconds on, the status line names the session.
        const QString named = "[" + QString::fromStdString(d->session).toUpper() + "]";
        QTRY_COMPARE_WITH_TIMEOUT(d->statusBar()->currentMessage(), named, 10000);

        QTest::mouseClick(d->dialButton, Qt::LeftButton);
        QVERIFY(!d->inCall);
        QTRY_VERIFY_WITH_TIMEOUT(statuses.contains("Call Terminated"), 20000);
        QVERIFY(d->session.empty());
        QVERIFY(!d->holdButton->isEnabled());
        QVERIFY(d->phonebookButton->isEnabled());
        QVERIFY2(inOrder(told, {"0", "12 > BYE", "11 < OK (200)", "5"}), qPrintable(told.join("|")));
        // Two seconds on, the status line shows the (now empty) session.
        QTRY_COMPARE_WITH_TIMEOUT(d->statusBar()->currentMessage(), QString(), 10000);
        watch.stop();
        QVERIFY2(statuses.indexOf("Call Established") < statuses.indexOf(named) &&
                     statuses.indexOf(named) < statuses.indexOf("Call Terminated"),
                 qPrintable(statuses.join("|")));

        QTRY_COMPARE_WITH_TIMEOUT(uas->state(), QProcess::NotRunning, 30000);
        QFile out(screen);
        QVERIFY(out.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(out.readAll());
        QCOMPARE(uas->exitStatus(), QProcess::NormalExit);
        QVERIFY2(uas->exitCode() == 0, qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression("Successful call +\\| +[0-9]+ +\\| +1 ")), qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression("Failed call +\\| +[0-9]+ +\\| +0 ")), qPrintable(text));

        // The key's digit in the RTP stream to sipp (PCMU, payload type 0): in-band, 20 ms frames.
        if (!haveTshark) QSKIP("needs tshark for the key's tone");
        wire->terminate();
        QVERIFY(wire->waitForFinished(10000));
        QProcess read;
        read.start("tshark", {"-n", "-r", captured, "-d", "udp.port==6000,rtp", "-Y", "rtp && ip.src==192.0.2.10", "-T",
                              "fields", "-e", "rtp.p_type", "-e", "udp.payload"});
        QVERIFY(read.waitForFinished(30000));
        const QStringList records = QString::fromUtf8(read.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(!records.isEmpty(), "no RTP reached sipp's media port");
        QString digits;
        for (const QString& record : records) {
            const QStringList fields = record.split('\t');
            QCOMPARE(fields.size(), 2);
            QCOMPARE(fields[0], QString("0"));
            const QByteArray packet = QByteArray::fromHex(fields[1].toLatin1());
            QCOMPARE(packet.size(), 12 + 160);
            std::vector<int> samples;
            for (int i = 12; i < packet.size(); ++i) samples.push_back(ulawToLinear(uint8_t(packet[i])));
            if (const char digit = dtmfDigit(samples)) digits += digit;
        }
        // 100 ms of tone: five frames, one more or less where the tone starts or ends inside a frame.
        QVERIFY2(digits.size() >= 4 && digits.size() <= 6 && digits.count('5') == digits.size(), qPrintable(digits));
    }

    // On a call to sipp, hold and then restore: each press sends a re-INVITE that sipp answers
    // (the hold offer sendonly, sipp checks it), and the button follows the element's events,
    // hold -> restore -> hold. xfer refers sipp to the number typed into the field.
    void holdRestoreAndTransferReachSipp() {
        const QString screen = folder.path() + "/hold.out", captured = folder.path() + "/hold.pcap";
        startSipp(uas, screen,
                  {"-sf", QString(VQ_SOURCE_DIR) + "/tests/uilayers/data/dialpadHoldReferUas.xml", "-p", "5080",
                   "-mp", "6000"});
        if (QTest::currentTestFailed()) return;
        QTRY_VERIFY_WITH_TIMEOUT(peerListens(5080), 10000);
        if (haveTshark) startCapture("udp port 5080", captured);
        if (QTest::currentTestFailed()) return;
        DialpadWindow* d = openDialpad();
        QVERIFY(d);
        networkElement* sip = boxOf("s1")->getElement();
        QStringList told;
        QObject scope;
        record(&scope, told);
        // The 200s the layer has had so far (sipp's retransmissions count too).
        auto answered = [&told] { return int(told.count("11 < OK (200)")); };

        d->numberEdit->clear();
        QTest::keyClicks(d->numberEdit, number);
        QTest::mouseClick(d->dialButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(d->statusBar()->currentMessage(), QString("Call Established"), 20000);
        const QString call = QString::fromStdString(d->session);
        QCOMPARE(d->holdButton->text(), QString("hold"));
        QVERIFY(d->holdButton->isEnabled());
        const int before = answered();

        QTest::mouseClick(d->holdButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(d->holdButton->text(), QString("restore"), 10000);
        QVERIFY(d->onHold);
        QTRY_VERIFY_WITH_TIMEOUT(answered() > before, 10000);
        const int held = answered();
        QTest::mouseClick(d->holdButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(d->holdButton->text(), QString("hold"), 10000);
        QVERIFY(!d->onHold);
        QTRY_VERIFY_WITH_TIMEOUT(answered() > held, 10000);
        QVERIFY2(inOrder(told, {"9 @" + call, "10 @" + call}), qPrintable(told.join("|")));
        QVERIFY(d->inCall && d->holdButton->isEnabled());

        d->numberEdit->clear();
        QVERIFY(!d->xferButton->isEnabled());
        QTest::keyClicks(d->numberEdit, "sip:carol@192.0.2.1:5080");
        QVERIFY(d->xferButton->isEnabled());
        QTest::mouseClick(d->xferButton, Qt::LeftButton);
        QTRY_VERIFY2_WITH_TIMEOUT(told.contains("11 < Accepted (202)"), qPrintable(told.join("|")), 10000);
        QVERIFY(d->inCall);

        QTest::mouseClick(d->dialButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(told.contains("5 @" + call), 20000);
        QCOMPARE(d->holdButton->text(), QString("hold"));
        QVERIFY(!d->holdButton->isEnabled());
        sip->setParameter("Refer_URL", referUrl);
        expectOneSuccessfulCall(*uas, screen);
        if (QTest::currentTestFailed()) return;

        // What went to sipp: the call's offer, then hold (sendonly) and restore (not sendonly).
        if (!haveTshark) QSKIP("needs tshark for the offers on the wire");
        wire->terminate();
        QVERIFY(wire->waitForFinished(10000));
        QStringList offers =
            capturedFields(captured, "sip.Method==INVITE && ip.src==192.0.2.10", {"sip.CSeq.seq", "sdp.media_attr"});
        offers.removeDuplicates();   // retransmissions
        // On a busy machine tshark can start reading the interface a moment after it says it
        // captures, and so miss the call's first INVITE (which the established call shows went
        // out); the hold and restore offers come seconds later.
        QVERIFY2(offers.size() == 3 || (offers.size() == 2 && offers[0].startsWith("2|")), qPrintable(offers.join("\n")));
        const qsizetype at = offers.size() - 2;
        QVERIFY2((at == 0 || !offers[0].contains("sendonly")) && offers[at].contains("sendonly") &&
                     !offers[at + 1].contains("sendonly"),
                 qPrintable(offers.join("\n")));
        const QStringList referred = capturedFields(captured, "sip.Method==REFER", {"sip.Refer-To"});
        QVERIFY2(!referred.isEmpty() && referred.front().contains("sip:carol@192.0.2.1:5080"),
                 qPrintable(referred.join("\n")));
    }

    // While the first dialpad is in a call to sipp's UAS, a call from sipp's UAC rings on the
    // next idle one; its dial button answers, and sipp ends the call after its pause.
    void anIncomingCallRingsOnTheFirstIdleDialpadAndIsAnswered() {
        networkElement* sip = boxOf("s1")->getElement();
        while (window->countDialpads(sip) < 3) QVERIFY(openDialpad());
        DialpadWindow* busy = window->findDialpad(sip, 0);
        DialpadWindow* idle = window->findDialpad(sip, 1);
        DialpadWindow* last = window->findDialpad(sip, 2);
        for (DialpadWindow* d : {busy, idle, last}) QVERIFY(d->session.empty() && !d->inCall);

        const QString uasScreen = folder.path() + "/busy.out", callerScreen = folder.path() + "/caller.out";
        startSipp(uas, uasScreen, {"-sn", "uas", "-p", "5080", "-mp", "6000"});
        if (QTest::currentTestFailed()) return;
        QTRY_VERIFY_WITH_TIMEOUT(peerListens(5080), 10000);
        busy->numberEdit->clear();
        QTest::keyClicks(busy->numberEdit, number);
        QTest::mouseClick(busy->dialButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(busy->statusBar()->currentMessage(), QString("Call Established"), 20000);
        const std::string first = busy->session;

        QStringList told;
        QObject scope;
        record(&scope, told);
        startSipp(caller, callerScreen,
                  {"192.0.2.10:5060", "-sn", "uac", "-p", "5090", "-mp", "6010", "-d", "4000", "-timeout", "60",
                   "-timeout_error"});
        if (QTest::currentTestFailed()) return;
        // On a failure: what each dialpad holds, the events and the caller's screen.
        auto states = [&] {
            QStringList out;
            for (DialpadWindow* d : {busy, idle, last})
                out << QString::fromStdString(d->session) + " '" + d->statusBar()->currentMessage() + "'" +
                           (d->ringing ? " ringing" : "") + (d->inCall ? " in call" : "");
            return out.join(", ");
        };
        QTRY_VERIFY2_WITH_TIMEOUT(idle->statusBar()->currentMessage() == "Ringing...",
                                  qPrintable(states() + "\n" + told.join("|") + "\n" + textOf(callerScreen)), 20000);
        QVERIFY(idle->ringing);
        QVERIFY(!idle->session.empty() && idle->session != first);
        QVERIFY(idle->dialButton->isEnabled());
        QCOMPARE(busy->session, first);
        QVERIFY(busy->inCall && !busy->ringing);
        QVERIFY(last->session.empty() && !last->ringing);
        QVERIFY(last->statusBar()->currentMessage() != "Ringing...");
        const QString call = QString::fromStdString(idle->session);

        QTest::mouseClick(idle->dialButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(idle->statusBar()->currentMessage(), QString("Call Established"), 10000);
        QVERIFY(idle->inCall && !idle->ringing);
        QVERIFY(idle->holdButton->isEnabled());
        // sipp's BYE after its pause.
        QTRY_VERIFY_WITH_TIMEOUT(told.contains("5 @" + call), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(idle->session.empty(), 5000);
        QVERIFY(!idle->inCall);
        QCOMPARE(idle->statusBar()->currentMessage(), QString("Call Terminated"));
        QVERIFY2(inOrder(told, {"1 @" + call, "0 @" + call, "5 @" + call}), qPrintable(told.join("|")));
        expectOneSuccessfulCall(*caller, callerScreen);
        if (QTest::currentTestFailed()) return;

        QCOMPARE(busy->session, first);
        QTest::mouseClick(busy->dialButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(busy->session.empty(), 20000);
        expectOneSuccessfulCall(*uas, uasScreen);
    }
};

// The SIP messages a dialpad scrolls through, stepped by hand through its timer's step rather
// than waited for: three queued at once show for 250 ms, 250 ms and 3 s; one more arriving
// while the last is up cuts it to 250 ms and stays 3 s itself.
class dialpadMessagesTest : public QObject {
    Q_OBJECT

private slots:
    void queuedMessagesShowFor250And250And3000Ms() {
        DialpadWindow d(nullptr);
        for (const char* text : {"> INVITE", "< Ringing (180)", "< OK (200)"}) d.queueMessage(text);
        QVERIFY(d.messageTimer->isActive());
        QVERIFY(d.messageTimer->isSingleShot());
        d.messageTimer->stop();
        const struct {
            const char* arriving;   // queued before the step, or none
            const char* shown;
            int milliseconds;
        } steps[] = {
            {nullptr, "> INVITE", 250},
            {nullptr, "< Ringing (180)", 250},
            {nullptr, "< OK (200)", 3000},
            {"> ACK", "> ACK", 3000},
        };
        for (const auto& step : steps) {
            if (step.arriving) {
                d.queueMessage(step.arriving);
                QCOMPARE(d.messageTimer->interval(), 250);
                QCOMPARE(d.messageLabel->text(), QString("< OK (200)"));
                d.messageTimer->stop();
            }
            d.showNextMessage();
            QCOMPARE(d.messageLabel->text(), QString(step.shown));
            QVERIFY(d.messageTimer->isActive());
            QCOMPARE(d.messageTimer->interval(), step.milliseconds);
            d.messageTimer->stop();
        }
        d.showNextMessage();
        QCOMPARE(d.messageLabel->text(), QString());
        QVERIFY(!d.messageTimer->isActive());
        QVERIFY(d.messages.isEmpty());
    }
};

#include "dialpadSipp_test.moc"

std::vector<std::function<int(int, char**)>>& uilayersTests();
static const bool dialpadSippRegistered = [] {
    uilayersTests().push_back([](int argc, char** argv) {
        dialpadSippTest test;
        return QTest::qExec(&test, argc, argv);
    });
    uilayersTests().push_back([](int argc, char** argv) {
        dialpadMessagesTest test;
        return QTest::qExec(&test, argc, argv);
    });
    return true;
}();
