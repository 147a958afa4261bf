// The run-time parameter dialogs, the saved dynamic configuration and the statistic box, on an
// element double whose agent link answers from a script.
#include "controller/client.h"
#include "core/localLock.h"
#include "elements/fakeLink.h"
#include "elements/runtimeParameter.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/localMonitor.h"
#include "uilayers/layerDoubles.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QtTest>

#include <functional>

using namespace vq;
using namespace vq::layertest;

namespace {

// The fake link whose sets succeed or fail as told.
class scriptedLink : public test::fakeLink {
public:
    // The base call is made in either case, so whatever it does with the set also happens for a
    // refused one. Only the returned answer comes from setsSucceed.
    bool set(const std::string& element, const std::string& parameter, const std::string& value, replyCallback cb,
             void* ctx) override {
        fakeLink::set(element, parameter, value, cb, ctx);
        return setsSucceed;
    }
    // True at the start of each test, because init builds a new link; a test that wants refusals
    // turns it off for itself.
    bool setsSucceed = true;
};

} // namespace

// Each test scripts the replies of fake and the answers of dialogs, triggers one slot of the
// window through run(), then compares what dialogs recorded and what lastSet() finds. The dialogs
// object serves the whole class and is reset before each test, while the windows, the link and the
// element are built anew.
class runtimeDialogsTest : public QObject {
    Q_OBJECT

    scriptedDialogs dialogs;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<AgentClient> window;
    std::unique_ptr<scriptedLink> fake;
    // A plain pointer that init hands to fake and sets again for each test; this class never
    // deletes it.
    doubleElement* udp = nullptr;

    // The slots take no arguments, so the entry's text and its "what's this" text are all that a
    // test passes in. Braces in the text hold the current value and are not part of the name:
    // "Session {b}" leads to a get of Session.
    void run(const QString& text, void (AgentClient::*slot)(), const QString& whatsThis = QString()) {
        QAction entry(text, window.get());
        entry.setWhatsThis(whatsThis);
        // Sender and receiver live in one thread, so the connection is direct and trigger()
        // returns after the slot has finished. That is why entry can live on the stack and the
        // caller can check results at once.
        connect(&entry, &QAction::triggered, window.get(), slot);
        entry.trigger();
    }
    // Searches from the back, so the latest set wins. The words are the parameter and its value;
    // an empty vector means that no set was made since calls was last cleared.
    std::vector<std::string> lastSet() {
        for (auto it = fake->calls.rbegin(); it != fake->calls.rend(); ++it)
            if (it->kind == "set") return it->words;
        return {};
    }

private slots:
    void initTestCase() { setDialogService(&dialogs); }
    void cleanupTestCase() { setDialogService(nullptr); }
    void init() {
        dialogs.reset();
        main = std::make_unique<MainWindow>(0, false, true, false);
        client* link = main->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
        window = std::make_unique<AgentClient>(link, main.get());
        window->setCurrentFile("lab");
        fake = std::make_unique<scriptedLink>();
        // The element talks to fake and not to the window's own client, so its gets and sets meet
        // the scripted replies.
        udp = new doubleElement(fake.get(), "udp", "u1");
        fake->addElement(udp);
        fake->keepDetached(udp);
        // The context box tells the slots which element they work on; a test for another element
        // has to set another box.
        window->setContextBox(window->addBox(80, 25, "udp", QPoint(10, 10), QColor("lightblue"), udp));
        // Starts from a saved state, so that isSaved() later shows whether the dialog under test
        // marked a change.
        window->setSaved(true);
    }
    void cleanup() {
        // Users go before what they use: window was made with a client out of main, and its box
        // points to an element handed to fake.
        window.reset();
        main.reset();
        fake.reset();
    }

    void sessionsAreChosenFromTheList() {
        // The current value stands before the colon and the choices after it. So b is preselected
        // at index 1, and pick 2 sends c.
        fake->replies["get u1 Session"] = "b:a,b,c";
        dialogs.pick = 2;
        run("Session {b}", &AgentClient::setCfgParam);
        QCOMPARE(dialogs.offered, (QStringList{"a", "b", "c"}));
        QCOMPARE(dialogs.current, 1);
        QCOMPARE(dialogs.labels.last(), QString("Please select the Session:"));
        QCOMPARE(lastSet(), (std::vector<std::string>{"Session", "c"}));
        // A list that ends with the colon: one empty item, accepting it sends nothing.
        fake->calls.clear();
        fake->replies["get u1 Session"] = "b:";
        dialogs.pick = 0;
        run("Session {b}", &AgentClient::setCfgParam);
        QCOMPARE(dialogs.offered, QStringList{""});
        // Proves something only because calls was cleared above; otherwise the earlier set of c
        // would be found.
        QVERIFY(lastSet().empty());
    }

    void aBooleanFlipsWithoutADialog() {
        // The menu shows spaces where the parameter has underscores, so "Watch Me" must reach
        // Watch_Me.
        udp->add("Watch_Me", networkElement::initParam::boolean);
        fake->replies["get u1 Watch_Me"] = "1";
        run("Watch Me", &AgentClient::setCfgParam);
        QCOMPARE(lastSet(), (std::vector<std::string>{"Watch_Me", "0"}));
        QVERIFY(dialogs.labels.isEmpty() && dialogs.messages.isEmpty());
    }

    void aCodecChoiceIsSetByItsText() {
        auto codec = std::make_unique<doubleElement>(nullptr, "codec", "pcmu");
        auto mode = codec->add("Mode", networkElement::initParam::choice);
        // Only narrow and wide are offered, so the dialog's indexes count the visible items: wide
        // is at 1 here, although it was added third.
        for (const char* c : {"narrow", "noShow", "wide"}) mode->addChoice(c);
        codec->byText.insert("Mode");
        // The codec passes to udp here, so its parameter is filled in before the move; afterwards
        // the local pointer is empty.
        udp->codecs["pcmu"] = std::move(codec);
        fake->replies["get u1 Mode_[codec/pcmu]"] = "wide";
        dialogs.pick = 0;
        // The codec part comes from the "what's this" text and is joined to the name with an
        // underscore, giving Mode_[codec/pcmu] for both the get and the set.
        run("Mode {wide}", &AgentClient::setCfgParam, "[codec/pcmu]");
        QCOMPARE(dialogs.offered, (QStringList{"narrow", "wide"}));
        QCOMPARE(dialogs.current, 1);
        QCOMPARE(lastSet(), (std::vector<std::string>{"Mode_[codec/pcmu]", "narrow"}));
    }

    void aQuotedValueIsShownAndCopiedWithoutQuotes() {
        fake->replies["get u1 Greeting"] = "\"hello world\"";
        dialogs.press = "Copy Value";
        run("Greeting", &AgentClient::setCfgParam);
        QCOMPARE(dialogs.messages, QStringList{"Greeting = hello world"});
        QCOMPARE(dialogs.buttonTexts, (QStringList{"Set", "Copy Value", "Cancel"}));
        QCOMPARE(dialogs.informatives, QStringList{"Do you want to assign a new value?"});
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("hello world"));
        // Set offers the value without quotes.
        dialogs.reset();
        dialogs.press = "Set";
        dialogs.answers = {"bye"};
        run("Greeting", &AgentClient::setCfgParam);
        QCOMPARE(dialogs.initialTexts, QStringList{"hello world"});
        QCOMPARE(lastSet(), (std::vector<std::string>{"Greeting", "bye"}));
        QCOMPARE(dialogs.messages.last(), QString("New value has been assigned."));
        QVERIFY(!window->isSaved());
    }

    void aRefusedSetIsReported() {
        fake->replies["get u1 Greeting"] = "hi";
        fake->setsSucceed = false;
        dialogs.press = "Set";
        dialogs.answers = {"bye"};
        run("Greeting", &AgentClient::setCfgParam);
        QCOMPARE(dialogs.messages.last(), QString("New value cannot be assigned!"));
        // A refused set must leave the saved mark alone, unlike the accepted one in the test
        // before.
        QVERIFY(window->isSaved());
    }

    // A port out of 0 to 65535 typed for a udp layer is refused by the element's own check: the
    // dialog says why and nothing goes to the agent; one inside the range is sent.
    void aPortOutOfRangeIsRefusedWithItsReasonAndNotSent() {
        // Built by the link and not as a doubleElement, because the range check under test is the
        // element's own.
        networkElement* real = fake->createElement("udp", "u2");
        QVERIFY(real);
        fake->addElement(real);
        fake->keepDetached(real);
        window->setContextBox(window->addBox(80, 25, "udp", QPoint(10, 60), QColor("lightblue"), real));
        fake->replies["get u2 Dest_Port"] = "9000";
        for (const char* value : {"70000", "-1", "99999"}) {
            dialogs.reset();
            // Without this, lastSet() could report a set from an earlier round.
            fake->calls.clear();
            dialogs.answers = {value};
            run("Dest Port {9000}", &AgentClient::setCfgParam);
            QCOMPARE(dialogs.messages.last(),
                     QString("New value cannot be assigned: \"%1\" is not a whole number from 0 to 65535").arg(value));
            QVERIFY(lastSet().empty());
        }
        dialogs.reset();
        // The upper bound itself is still a valid port.
        dialogs.answers = {"65535"};
        run("Dest Port {9000}", &AgentClient::setCfgParam);
        QCOMPARE(lastSet(), (std::vector<std::string>{"Dest_Port", "65535"}));
    }

    void aReadOnlyValueOffersCopyAndOk() {
        fake->replies["get u1 Local_Port"] = "5060";
        dialogs.press = "Copy Value";
        // The suffix is dropped for the get, which asks for Local_Port, but kept in the message.
        // No Set button is offered.
        run("Local Port (read-only)", &AgentClient::setCfgParam);
        QCOMPARE(dialogs.buttonTexts, (QStringList{"Copy Value", "OK"}));
        QCOMPARE(dialogs.pixmaps, QStringList{":/images/discover.png"});
        QCOMPARE(dialogs.messages, QStringList{"Local Port (read-only) = 5060"});
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("5060"));
        QVERIFY(lastSet().empty());
    }

    void aStatisticIsShownByNameAndAskedWithUnderscores() {
        fake->replies["stats u1/none Packets_In"] = "42";
        run("Packets In", &AgentClient::getStats);
        QCOMPARE(dialogs.messages, QStringList{"Packets In = 42"});
        QCOMPARE(dialogs.buttonTexts, QStringList{"OK"});
        QCOMPARE(dialogs.informatives, QStringList{" "});
    }

    void theDynamicConfigurationIsEditedAndRemovedLocally() {
        localLock lock;
        // Each line becomes an entry of its own: Frame_Size is stored once for pcmu and once for
        // pcma, and Gain without a codec, which makes three.
        parseRuntimeParameters("set 1 codec pcmu Frame_Size 20\nset 1 codec pcma Frame_Size 30\nset 1 Gain 3\n",
                               udp->getSavedRuntimeParameters(), lock);
        QCOMPARE(int(udp->getSavedRuntimeParameters().size()), 3);
        // Set replaces the value; an empty answer keeps it.
        dialogs.press = "Set";
        dialogs.answers = {"7"};
        run("Gain", &AgentClient::setCfgRealTimeParam);
        QCOMPARE(dialogs.buttonTexts, (QStringList{"Set", "Cancel", "Remove"}));
        // Looks the entry up afresh at each call, since the dialog may have changed the list. A
        // lost entry yields "missing", which cannot be mistaken for an empty value.
        auto gain = [&] {
            for (const runtimeParameter& p : udp->getSavedRuntimeParameters())
                if (p.parameter == "Gain") return p.value();
            return std::string("missing");
        };
        QCOMPARE(gain(), std::string("7"));
        dialogs.answers = {""};
        run("Gain", &AgentClient::setCfgRealTimeParam);
        QCOMPARE(gain(), std::string("7"));
        // Both edits stayed in the saved list: not even a get went to the link.
        QVERIFY(fake->calls.empty());
        // Remove on a codec parameter removes it for every codec.
        dialogs.press = "Remove";
        run("Frame Size", &AgentClient::setCfgRealTimeParam, "[codec/pcmu]");
        // Asked for pcmu alone, yet the pcma entry goes too: three entries less two leaves Gain.
        QCOMPARE(int(udp->getSavedRuntimeParameters().size()), 1);
        QVERIFY(window->isSaved());
    }
};

#include "runtimeDialogs_test.moc"

std::vector<std::function<int(int, char**)>>& uilayersTests();
// The initialiser runs during static initialisation and only adds a runner to the list; the test
// object itself is built when that runner is called.
static const bool runtimeDialogsRegistered = [] {
    uilayersTests().push_back([](int argc, char** argv) {
        runtimeDialogsTest test;
        return QTest::qExec(&test, argc, argv);
    });
    return true;
}();
