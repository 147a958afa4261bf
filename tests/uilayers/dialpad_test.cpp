// The dialpads of a running SIP stack: placing, answering, holding, transferring and ending calls
// through the SIP element's exact query words, the state that the element's call events give the
// window, the DTMF keys, the message queue, the phonebook link and the box menu's dialpad rows.
// The stack's elements talk to a recording link; the window's own link only holds the tree.
#include "controller/client.h"
#include "elements/fakeLink.h"
#include "elements/media/generatorElement.h"
#include "elements/network/sipElement.h"
#include "ui/AgentClient.h"
#include "ui/Dialpad.h"
#include "ui/MainWindow.h"
#include "ui/Phonebook.h"
#include "ui/localMonitor.h"
#include "uilayers/layerDoubles.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTreeWidget>
#include <QtTest>

using namespace vq;
using namespace vq::layertest;

using words = std::vector<std::string>;

class dialpadTest : public QObject {
    Q_OBJECT

    test::fakeLink fake;   // outlives the tree, whose elements report to it
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<AgentClient> window;
    client* link = nullptr;
    doubleElement *phy = nullptr, *ip = nullptr, *udp = nullptr, *udp2 = nullptr;
    vyxSipElement* sip = nullptr;
    generatorElement* generator = nullptr;
    ShapeItem* phyBox = nullptr;

    // The queries of one element, as word lists.
    std::vector<words> queriesTo(const std::string& target) const {
        std::vector<words> out;
        for (const auto& c : fake.calls)
            if (c.kind == "query" && c.target == target) out.push_back(c.words);
        return out;
    }
    DialpadWindow* pad(int index) { return window->findDialpad(sip, index); }
    QString status(int index) { return pad(index)->statusBar()->currentMessage(); }
    // An event of the layer as the link hands it over, and the queued slot run.
    void event(const std::string& text) {
        QVERIFY(sip->onEvent(text));
        QCoreApplication::processEvents();
    }
    void placeCall(int index, const std::string& id) {
        fake.replies["query s1 Invite sip:b@192.0.2.9"] = "called " + id + " (sip:b@192.0.2.9) () () ()";
        pad(index)->numberEdit->setText("sip:b@192.0.2.9");
        QTest::mouseClick(pad(index)->dialButton, Qt::LeftButton);
        QCoreApplication::processEvents();
    }

private slots:
    void init() {
        main = std::make_unique<MainWindow>(0, false, true, false);
        link = main->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
        window = std::make_unique<AgentClient>(link, main.get());
        fake.calls.clear();
        fake.replies.clear();
        // phy -> ip -> udp -> sip s1, and ip -> udp2 -> generator g1; the tree belongs to the window's link.
        phy = new doubleElement(nullptr, "phy", "eth");
        ip = new doubleElement(&fake, "ip", "ip1");
        udp = new doubleElement(&fake, "udp", "u1");
        udp2 = new doubleElement(&fake, "udp", "u2");
        sip = new vyxSipElement(&fake, "s1");
        generator = new generatorElement(&fake, "g1");
        link->getRootElement()->addChild(phy, false);
        phy->addChild(ip, false);
        ip->addChild(udp, false);
        ip->addChild(udp2, false);
        udp->addChild(sip, false);
        udp2->addChild(generator, false);
        udp->values["Port_Range"] = "2";
        phy->setMade(true);
        phyBox = window->addBox(80, 25, "phy", QPoint(10, 200), QColor("wheat"), phy);
        window->setDialpadElement(sip);
    }
    void cleanup() {
        window.reset();
        main.reset();
    }

    void aDialpadIsTitledByItsLayerAndShowsWhoItIs_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("realm");
        QTest::addColumn<QString>("shown");
        QTest::newRow("user and realm") << "alice" << "lab.example" << "alice@lab.example";
        QTest::newRow("user alone") << "alice" << "" << "alice";
        QTest::newRow("neither: the stack's address") << "" << "" << "10.1.2.3";
    }
    void aDialpadIsTitledByItsLayerAndShowsWhoItIs() {
        QFETCH(QString, username);
        QFETCH(QString, realm);
        QFETCH(QString, shown);
        sip->setParameter("Username", username.toStdString());
        sip->setParameter("Realm", realm.toStdString());
        sip->setParameter("URL", "sip:b@192.0.2.9");
        fake.replies["get ip1 Address"] = "10.1.2.3";
        window->newDialpad();
        window->newDialpad();
        QCOMPARE(window->countDialpads(sip), 2);
        QCOMPARE(pad(0)->windowTitle(), QString("s1 (1)"));
        QCOMPARE(pad(1)->windowTitle(), QString("s1 (2)"));
        QCOMPARE(status(0), shown);
        QVERIFY(pad(0)->isVisible());
        QCOMPARE(pad(0)->numberEdit->text(), QString("sip:b@192.0.2.9"));
        QVERIFY(pad(0)->dialButton->isEnabled());
        QVERIFY(!pad(0)->xferButton->isEnabled());
        QVERIFY(!pad(0)->holdButton->isEnabled());
        QVERIFY(pad(0)->phonebookButton->isEnabled());
        QCOMPARE(pad(0)->keys.size(), 12);
        for (QPushButton* key : pad(0)->keys) QVERIFY(key->isEnabled());
        // Closing hides; the dialpad stays.
        pad(0)->close();
        QVERIFY(!pad(0)->isVisible());
        QCOMPARE(window->countDialpads(sip), 2);
    }

    // A dialpad opened with the pointer near the screen's lower right corner stays on the screen.
    void aDialpadOpensWhollyOnTheScreen() {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QCursor::setPos(area.bottomRight() - QPoint(5, 5));
        window->newDialpad();
        QVERIFY(pad(0)->isVisible());
        QVERIFY2(area.contains(pad(0)->frameGeometry()),
                 qPrintable(QString("%1,%2 %3x%4").arg(pad(0)->frameGeometry().x()).arg(pad(0)->frameGeometry().y())
                                .arg(pad(0)->frameGeometry().width()).arg(pad(0)->frameGeometry().height())));
        // Kept as a picture of the screen when asked (VQ_DIALOG_SCREENSHOT).
        const QString picture = qEnvironmentVariable("VQ_DIALOG_SCREENSHOT");
        if (!picture.isEmpty()) {
            QTest::qWait(200);
            QGuiApplication::primaryScreen()->grabWindow(0).save(picture);
        }
    }

    // With neither URL nor Username the destination is the other SIP layer of the configuration.
    void anEmptyDestinationIsTheOtherSipLayer_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("url");
        QTest::newRow("own port") << "5062" << "10.9.9.9:5062";
        QTest::newRow("standard port") << "5060" << "10.9.9.9";
    }
    void anEmptyDestinationIsTheOtherSipLayer() {
        QFETCH(QString, port);
        QFETCH(QString, url);
        auto* ipB = new doubleElement(&fake, "ip", "ipB");
        auto* udpB = new doubleElement(&fake, "udp", "uB");
        auto* sipB = new vyxSipElement(&fake, "s2");
        phy->addChild(ipB, false);
        ipB->addChild(udpB, false);
        udpB->addChild(sipB, false);
        fake.replies["get ipB Address"] = "10.9.9.9";
        fake.replies["get uB Port"] = port.toStdString();
        window->newDialpad();
        QCOMPARE(pad(0)->numberEdit->text(), url);
        std::string value;
        sip->getParameter("URL", value);
        QCOMPARE(QString::fromStdString(value), url);
    }

    void typingEnablesTheDialButtonOnlyWhileIdle() {
        window->newDialpad();
        DialpadWindow* d = pad(0);
        QVERIFY(d->numberEdit->text().isEmpty());
        QVERIFY(!d->dialButton->isEnabled());
        QTest::keyClicks(d->numberEdit, "sip:x");
        QVERIFY(d->dialButton->isEnabled());
        QVERIFY(!d->xferButton->isEnabled());
        d->numberEdit->clear();
        QVERIFY(!d->dialButton->isEnabled());
    }

    // Dial, established, hold and restore, transfer, hang up, terminated; then the status returns.
    void aCallGoesFromCallingToEstablishedToEnded() {
        sip->setParameter("Refer_URL", "sip:t@192.0.2.7");
        window->newDialpad();
        DialpadWindow* d = pad(0);
        placeCall(0, "0A1B");
        QCOMPARE(queriesTo("s1"), (std::vector<words>{{"Invite", "sip:b@192.0.2.9"}}));
        QCOMPARE(d->session, std::string("0a1b"));
        QVERIFY(d->inCall);
        QVERIFY(d->active);
        QVERIFY(!d->phonebookButton->isEnabled());

        event("none/call_established 0A1B (0)");
        QCOMPARE(status(0), QString("Call Established"));
        QVERIFY(d->holdButton->isEnabled());
        QCOMPARE(d->numberEdit->text(), QString("sip:t@192.0.2.7"));
        QVERIFY(d->xferButton->isEnabled());
        QVERIFY(d->inCall);

        fake.calls.clear();
        QTest::mouseClick(d->holdButton, Qt::LeftButton);
        window->onUpdateDialButtonState("0A1B", sip, nullptr, nullptr, 20, 9, false, false, 0, QString());
        QCOMPARE(d->holdButton->text(), QString("restore"));
        QTest::mouseClick(d->holdButton, Qt::LeftButton);
        window->onUpdateDialButtonState("0A1B", sip, nullptr, nullptr, 20, 10, false, false, 0, QString());
        QCOMPARE(d->holdButton->text(), QString("hold"));
        d->numberEdit->setText("sip:c@192.0.2.8");
        QTest::mouseClick(d->xferButton, Qt::LeftButton);
        std::string refer;
        sip->getParameter("Refer_URL", refer);
        QCOMPARE(refer, std::string("sip:c@192.0.2.8"));
        QTest::mouseClick(d->dialButton, Qt::LeftButton);
        const std::string referrer = sip->referredBy();
        QCOMPARE(queriesTo("s1"), (std::vector<words>{{"OnHold", "0x0a1b"},
                                                      {"Restore_Media", "0x0a1b"},
                                                      {"Refer", "0x0a1b", "sip:c@192.0.2.8", referrer},
                                                      {"Bye", "0x0a1b"}}));
        QVERIFY(!d->inCall);

        event("none/call_terminated 0A1B (0)");
        QCOMPARE(status(0), QString("Call Terminated"));
        QVERIFY(d->session.empty());
        QVERIFY(!d->holdButton->isEnabled());
        QVERIFY(!d->xferButton->isEnabled());
        QVERIFY(d->phonebookButton->isEnabled());
        std::string url;
        sip->getParameter("URL", url);
        QCOMPARE(d->numberEdit->text().toStdString(), url);
        QTRY_COMPARE_WITH_TIMEOUT(status(0), QString(), 10000);

        // Idle again: the next press places a new call.
        fake.calls.clear();
        placeCall(0, "0C");
        QCOMPARE(queriesTo("s1"), (std::vector<words>{{"Invite", "sip:b@192.0.2.9"}}));
    }

    // A second press before the call is established cancels it; a failure ends the call and the
    // status line then shows the (empty) session.
    void aPressBeforeTheAnswerCancels() {
        window->newDialpad();
        DialpadWindow* d = pad(0);
        placeCall(0, "0A1B");
        QTest::mouseClick(d->dialButton, Qt::LeftButton);
        QCOMPARE(queriesTo("s1"), (std::vector<words>{{"Invite", "sip:b@192.0.2.9"}, {"Cancel", "0x0a1b"}}));
        event("none/failed_to_establish 0A1B (487)");
        QCOMPARE(status(0), QString("Failed To Establish"));
        QVERIFY(d->session.empty());
        QTRY_COMPARE_WITH_TIMEOUT(status(0), QString(), 10000);
    }

    // An invite the agent does not take leaves the dialpad idle, so the next press tries again.
    void aRefusedInviteLeavesTheDialpadIdle() {
        window->newDialpad();
        DialpadWindow* d = pad(0);
        d->numberEdit->setText("sip:b@192.0.2.9");
        QTest::mouseClick(d->dialButton, Qt::LeftButton);
        QVERIFY(d->session.empty());
        QVERIFY(!d->inCall);
        QVERIFY(!d->active);
        QTest::mouseClick(d->dialButton, Qt::LeftButton);
        QCOMPARE(queriesTo("s1").size(), size_t(2));
    }

    void returnAndEnterInTheNumberFieldDial() {
        window->newDialpad();
        DialpadWindow* d = pad(0);
        d->numberEdit->setText("sip:b@192.0.2.9");
        QTest::keyClick(d->numberEdit, Qt::Key_Return);
        QCOMPARE(queriesTo("s1"), (std::vector<words>{{"Invite", "sip:b@192.0.2.9"}}));
        QTest::keyClick(d->numberEdit, Qt::Key_Enter);
        QCOMPARE(queriesTo("s1").size(), size_t(2));
        QCOMPARE(d->numberEdit->text(), QString("sip:b@192.0.2.9"));   // the key does not change the text
        QTest::keyClick(d->numberEdit, Qt::Key_A);
        QCOMPARE(queriesTo("s1").size(), size_t(2));
    }

    // An incoming call rings on the first idle dialpad; the dial button answers it; with every
    // dialpad busy it is not offered; an event matches its dialpad ignoring letter case.
    void anIncomingCallRingsOnTheFirstIdleDialpad() {
        window->newDialpad();
        window->newDialpad();
        placeCall(0, "0A1B");
        event("none/call_ringing 0C0D (x)");
        QVERIFY(!pad(0)->ringing);
        QVERIFY(pad(1)->ringing);
        QCOMPARE(pad(1)->session, std::string("0C0D"));
        QCOMPARE(status(1), QString("Ringing..."));
        fake.calls.clear();
        QTest::mouseClick(pad(1)->dialButton, Qt::LeftButton);
        QCOMPARE(queriesTo("s1"), (std::vector<words>{{"Answer_Call", "0x0C0D"}}));
        QVERIFY(!pad(1)->ringing);
        event("none/call_established 0c0d (0)");
        QCOMPARE(status(1), QString("Call Established"));
        QVERIFY(status(0) != QString("Call Established"));

        event("none/call_ringing 0E (x)");
        QVERIFY(!pad(0)->ringing);
        QCOMPARE(pad(1)->session, std::string("0C0D"));

        // Terminated resets that dialpad only; the dialpad that answered hangs up with its next press.
        event("none/call_terminated 0A1B (0)");
        QVERIFY(pad(0)->session.empty());
        QCOMPARE(pad(1)->session, std::string("0C0D"));
        fake.calls.clear();
        QTest::mouseClick(pad(1)->dialButton, Qt::LeftButton);
        QCOMPARE(queriesTo("s1"), (std::vector<words>{{"Bye", "0x0C0D"}}));
    }

    // The status due two seconds after a call's end does not replace the ringing of a call that
    // arrives meanwhile; after an outcome it comes as before.
    void aCallRingingSoonAfterTheLastEndedKeepsRinging() {
        window->newDialpad();
        placeCall(0, "0A1B");
        event("none/call_established 0A1B (0)");
        event("none/call_terminated 0A1B (0)");
        QCOMPARE(status(0), QString("Call Terminated"));
        event("none/call_ringing 0C0D (x)");
        QCOMPARE(status(0), QString("Ringing..."));
        QTest::qWait(2600);
        QCOMPARE(status(0), QString("Ringing..."));
        QVERIFY(pad(0)->ringing);
        event("none/call_terminated 0C0D (0)");
        QCOMPARE(status(0), QString("Call Terminated"));
        QTRY_COMPARE_WITH_TIMEOUT(status(0), QString(), 10000);
    }

    void keysPlayDtmfOnTheGenerator() {
        window->newDialpad();
        for (QPushButton* key : pad(0)->keys) QTest::mouseClick(key, Qt::LeftButton);
        std::vector<words> expected;
        for (const char* k : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"})
            expected.push_back({"dtmf", k, "100"});
        QCOMPARE(queriesTo("g1"), expected);
        QVERIFY(queriesTo("s1").empty());
    }

    void withoutAGeneratorTheKeysAreDisabled() {
        udp2->removeChild(generator);
        delete generator;
        window->newDialpad();
        for (QPushButton* key : pad(0)->keys) QVERIFY(!key->isEnabled());
    }

    // Three SIP messages in a burst are shown in order, the last one stays, then the label empties.
    void sipMessagesScrollThroughTheLabel() {
        window->newDialpad();
        DialpadWindow* d = pad(0);
        QStringList seen;
        QElapsedTimer clock;
        clock.start();
        event("none/sip_reply 0A (180,Ringing)");
        event("none/sip_request 0A (INFO)");
        event("none/sip_reply 0A (200,OK)");
        QCOMPARE(d->messages.size(), 3);
        while (clock.elapsed() < 10000) {
            QTest::qWait(20);
            const QString now = d->messageLabel->text();
            if (seen.isEmpty() || seen.back() != now) seen << now;
            if (d->messages.isEmpty()) break;
        }
        QCOMPARE(seen.mid(seen.indexOf("Ringing (180)")),
                 (QStringList{"Ringing (180)", "INFO", "OK (200)", QString()}));
        QVERIFY(!d->showingMessage);
    }

    // The phonebook button opens the phonebook for this dialpad; a dial there fills the number and dials it.
    void thePhonebookDialsIntoItsDialpad() {
        QVERIFY(writePhonebook(phonebookPath(), {{{"Bob", "", "", "", "", "sip:b@192.0.2.9"}}}));
        window->newDialpad();
        window->newDialpad();
        DialpadWindow* d = pad(1);
        fake.replies["query s1 Invite sip:b@192.0.2.9"] = "called 0B (sip:b@192.0.2.9) () () ()";
        QTest::mouseClick(d->phonebookButton, Qt::LeftButton);
        PhonebookWindow* book = window->phonebookWindow();
        QVERIFY(book);
        QCOMPARE(window->getPhonebookTarget(), static_cast<QLineEdit*>(d->numberEdit));
        QCOMPARE(book->entries().size(), size_t(1));
        book->list()->setCurrentItem(book->list()->topLevelItem(0));
        book->fillForm();
        QTest::mouseClick(book->button("dial mn"), Qt::LeftButton);
        QCOMPARE(d->numberEdit->text(), QString("sip:b@192.0.2.9"));
        QCOMPARE(queriesTo("s1"), (std::vector<words>{{"Invite", "sip:b@192.0.2.9"}}));
        QCOMPARE(d->session, std::string("0b"));
        QVERIFY(pad(0)->session.empty());
        QTRY_VERIFY(!window->phonebookWindow());
        QFile::remove(QString::fromStdString(phonebookPath()));
    }

    // Rows 4 and 5 of a running stack's box menu, and what they do.
    void theBoxMenuOffersTheDialpads() {
        auto texts = [this] {
            std::unique_ptr<QMenu> menu(window->buildContextMenu(QPoint(30, 210)));
            QStringList list;
            for (QAction* a : menu->actions())
                if (a->text().contains("Dialpad")) list << a->text() + "|" + a->statusTip();
            return list;
        };
        QCOMPARE(texts(), QStringList{"&New Dialpad|New Dialpad..."});
        std::unique_ptr<QMenu> menu(window->buildContextMenu(QPoint(30, 210)));
        entryOf(menu.get(), "&New Dialpad")->trigger();
        QCOMPARE(window->countDialpads(sip), 1);
        QCOMPARE(texts(), (QStringList{"&Hide Dialpad|Hide Dialpad...", "&New Dialpad|New Dialpad..."}));
        window->newDialpad();
        QCOMPARE(texts(), (QStringList{"&Hide Dialpad|Hide Dialpad...", "&Hide Dialpad 2|Hide Dialpad..."}));
        menu.reset(window->buildContextMenu(QPoint(30, 210)));
        entryOf(menu.get(), "&Hide Dialpad 2")->trigger();
        QVERIFY(!pad(1)->isVisible());
        QVERIFY(pad(0)->isVisible());
        QCOMPARE(texts(), (QStringList{"&Hide Dialpad|Hide Dialpad...", "&Show Dialpad 2|Show Dialpad..."}));
        menu.reset(window->buildContextMenu(QPoint(30, 210)));
        entryOf(menu.get(), "&Show Dialpad 2")->trigger();
        QVERIFY(pad(1)->isVisible());

        // Stopped: no rows, and the dialpads are gone with their hooks.
        window->onDoneStopping();
        QCOMPARE(window->countDialpads(sip), 0);
        phy->setMade(false);
        QCOMPARE(texts(), QStringList{});
        phy->setMade(true);
        event("none/call_ringing 0E (x)");   // no hook left to reach a dialpad
        QCOMPARE(window->countDialpads(sip), 0);
    }

    void noMediaLayerNoDialpadRows() {
        udp2->removeChild(generator);
        delete generator;
        std::unique_ptr<QMenu> menu(window->buildContextMenu(QPoint(30, 210)));
        for (QAction* a : menu->actions()) QVERIFY(!a->text().contains("Dialpad"));
    }
};

#include "dialpad_test.moc"

std::vector<std::function<int(int, char**)>>& uilayersTests();
static const bool dialpadRegistered = [] {
    uilayersTests().push_back([](int argc, char** argv) {
        dialpadTest test;
        return QTest::qExec(&test, argc, argv);
    });
    return true;
}();
