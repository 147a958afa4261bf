// The dialogs behind a box's context menu on element doubles: the parameter editor (lists,
// references, choices, booleans) and the stack sampling rate.
#include "controller/client.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/networkElement.h"
#include "ui/AgentClient.h"
#include "ui/MainWindow.h"
#include "ui/dialogHelpers.h"
#include "ui/localMonitor.h"
#include "uilayers/layerDoubles.h"

#include <QAction>
#include <QtTest>

#include <functional>

using namespace vq;
using namespace vq::layertest;

class layerDialogsTest : public QObject {
    Q_OBJECT

    scriptedDialogs dialogs;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<AgentClient> window;
    client* link = nullptr;

    doubleElement* element(const char* type, const char* name) {
        auto* e = new doubleElement(link, type, name);
        link->addElement(e);
        link->keepDetached(e);
        return e;
    }
    // The box of the element becomes the context box; the entry with the text runs the slot.
    void run(networkElement* owner, const QString& text, void (AgentClient::*slot)()) {
        const bool saved = window->isSaved();
        ShapeItem* box = window->addBox(80, 25, owner->getTypeKey(), QPoint(10, 10), QColor("wheat"), owner);
        window->setSaved(saved);
        window->setContextBox(box);
        QAction entry(text, window.get());
        connect(&entry, &QAction::triggered, window.get(), slot);
        entry.trigger();
    }

private slots:
    void initTestCase() { setDialogService(&dialogs); }
    void cleanupTestCase() { setDialogService(nullptr); }
    void init() {
        dialogs.reset();
        main = std::make_unique<MainWindow>(0, false, true, false);
        link = main->getMonitor()->getCoordinator()->addClient("127.0.0.1:1", "lab");
        window = std::make_unique<AgentClient>(link, main.get());
        window->setCurrentFile("lab");
        window->setSaved(true);
    }
    void cleanup() {
        window.reset();
        main.reset();
    }

    void textListsRefuseDuplicatesAndJoinWithCommaBlank() {
        doubleElement* e = element("udp", "u1");
        e->add("Filter_List", networkElement::initParam::textList);
        e->values["Filter_List"] = "a";
        dialogs.answers = {"a"};
        run(e, "Add Filter List {a}", &AgentClient::setParam);
        QCOMPARE(dialogs.messages, QStringList{"Entry is already in list!"});
        QCOMPARE(e->values["Filter_List"], std::string("a"));
        QVERIFY(window->isSaved());
        QCOMPARE(dialogs.labels, QStringList{"Please enter an additional Filter List item for this interface:"});
        dialogs.answers = {"b"};
        run(e, "Add Filter List {a}", &AgentClient::setParam);
        QCOMPARE(e->values["Filter_List"], std::string("a, b"));
        QVERIFY(!window->isSaved());
    }

    void removingFromATextList() {
        doubleElement* e = element("udp", "u1");
        e->add("Filter_List", networkElement::initParam::textList);
        e->values["Filter_List"] = "a, b, c";
        dialogs.pick = 2;
        run(e, "Remove Filter List {a, b, c}", &AgentClient::setParam);
        QCOMPARE(dialogs.offered, (QStringList{"a", "b", "c"}));
        QCOMPARE(dialogs.labels.last(), QString("Please select the Filter List item to remove in this interface:"));
        QCOMPARE(e->values["Filter_List"], std::string("a, b"));
        e->values["Filter_List"] = "a";
        dialogs.pick = 0;
        run(e, "Remove Filter List {a}", &AgentClient::setParam);
        QCOMPARE(e->values["Filter_List"], std::string());
    }

    void referenceCandidatesFollowTheReferenceType_data() {
        QTest::addColumn<QString>("referenceType");
        QTest::addColumn<QStringList>("offered");
        QTest::newRow("Any") << "Any" << QStringList{"p1", "t1", "u2"};
        QTest::newRow("PlayerTTS") << "PlayerTTS" << QStringList{"p1", "t1"};
        QTest::newRow("udp and Any") << "udp,Any" << QStringList{"u2", "p1", "t1", "u2"};
    }
    void referenceCandidatesFollowTheReferenceType() {
        QFETCH(QString, referenceType);
        QFETCH(QStringList, offered);
        doubleElement* owner = element("sip", "s1");
        element("player", "p1");
        element("tts", "t1");
        element("udp", "u2");
        owner->add("Linked_Layers", networkElement::initParam::referenceList)->setReferenceType(referenceType.toStdString());
        dialogs.pick = offered.size() - 1;
        run(owner, "Add Linked Layers", &AgentClient::setParam);
        QCOMPARE(dialogs.offered, offered);
        QCOMPARE(dialogs.labels.last(), QString("Please select this interface's Linked Layers:"));
        QCOMPARE(owner->values["Linked_Layers"], offered.last().toStdString());
        // In remove mode only the items held are offered.
        dialogs.pick = 0;
        run(owner, "Remove Linked Layers {" + offered.last() + "}", &AgentClient::setParam);
        QCOMPARE(dialogs.offered.first(), offered.last());
        QCOMPARE(owner->values["Linked_Layers"], std::string());
    }

    // A list whose candidates the element offers: adding offers the kinds not held, removing
    // the kinds held.
    void elementOfferedCandidatesFollowTheRow() {
        networkElement* e = link->createElement("iotSensor", "s1");
        QVERIFY(e);
        link->addElement(e);
        link->keepDetached(e);
        QVERIFY(e->setParameter("Sensor_List", "Light"));
        dialogs.pick = 0;
        run(e, "Add Sensor List {Light}", &AgentClient::setParam);
        QCOMPARE(dialogs.offered, (QStringList{"Temperature", "Pressure", "Noise"}));
        std::string value;
        e->getParameter("Sensor_List", value);
        QCOMPARE(value, std::string("Light, Temperature"));
        dialogs.pick = 1;
        run(e, "Remove Sensor List {Light, Temperature}", &AgentClient::setParam);
        QCOMPARE(dialogs.offered, (QStringList{"Temperature", "Light"}));
        e->getParameter("Sensor_List", value);
        QCOMPARE(value, std::string("Temperature"));
    }

    void choicesHideNoShowAndStorePositionOrText_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("byText");
        QTest::addColumn<int>("preselected");
        QTest::addColumn<QString>("after");
        QTest::newRow("position 2") << "2" << false << 1 << "2";
        QTest::newRow("the hidden entry") << "1" << false << 0 << "2";
        QTest::newRow("a choice text") << "16000" << false << 1 << "2";
        QTest::newRow("stored as text") << "2" << true << 1 << "16000";
    }
    void choicesHideNoShowAndStorePositionOrText() {
        QFETCH(QString, stored);
        QFETCH(bool, byText);
        QFETCH(int, preselected);
        QFETCH(QString, after);
        doubleElement* e = element("audio", "a1");
        auto p = e->add("Sampling_Rate", networkElement::initParam::choice);
        for (const char* c : {"8000", "noShow", "16000"}) p->addChoice(c);
        if (byText) e->byText.insert("Sampling_Rate");
        e->values["Sampling_Rate"] = stored.toStdString();
        dialogs.pick = 1;
        run(e, "Sampling Rate {16000}", &AgentClient::setParam);
        QCOMPARE(dialogs.offered, (QStringList{"8000", "16000"}));
        QCOMPARE(dialogs.current, preselected);
        QCOMPARE(QString::fromStdString(e->values["Sampling_Rate"]), after);
        QCOMPARE(window->isSaved(), stored == after);
    }

    void booleansToggleWithoutADialog() {
        doubleElement* e = element("udp", "u1");
        auto p = e->add("Watch_It", networkElement::initParam::boolean);
        p->state = true;
        e->values["Watch_It"] = "1";
        run(e, "Watch It", &AgentClient::setParam);
        QCOMPARE(e->values["Watch_It"], std::string("0"));
        QVERIFY(!window->isSaved());
        QVERIFY(dialogs.labels.isEmpty());
        // A stored value that already equals the new state leaves the configuration unmarked.
        window->setSaved(true);
        e->values["Watch_It"] = "1";
        run(e, "Watch It", &AgentClient::setParam);
        QCOMPARE(e->values["Watch_It"], std::string("1"));
        QVERIFY(window->isSaved());
    }

    // Texts, addresses and numbers go to the value editor: its question, its checks, its
    // masking, and the value without double quotes.
    void typedValuesGoThroughTheValueEditor() {
        doubleElement* e = element("ip", "ip1");
        e->add("Greeting", networkElement::initParam::text);
        e->add("Connect_Address", networkElement::initParam::requiredAddress);
        e->add("Address", networkElement::initParam::optionalAddress);
        e->add("Secret", networkElement::initParam::text)->masked = true;
        e->values["Greeting"] = "hi";
        dialogs.answers = {"\"hello\""};
        run(e, "Greeting {hi}", &AgentClient::setParam);
        QCOMPARE(dialogs.labels, QStringList{"Please enter this interface's Greeting:"});
        QCOMPARE(dialogs.initialTexts, QStringList{"hi"});
        QCOMPARE(dialogs.maskedAsked, QList<bool>{false});
        QCOMPARE(e->values["Greeting"], std::string("hello"));
        QVERIFY(!window->isSaved());

        // A host name is no address: refused with a message, nothing stored or marked.
        window->setSaved(true);
        dialogs.reset();
        dialogs.answers = {"host.example"};
        run(e, "Connect Address", &AgentClient::setParam);
        QCOMPARE(dialogs.messages, QStringList{"host.example is not a valid IP format"});
        QVERIFY(!e->values.count("Connect_Address"));
        QVERIFY(window->isSaved());

        // An IPv6 address of an ip element also sets its IPv6 flag.
        dialogs.answers = {"2001:db8::1"};
        run(e, "Address", &AgentClient::setParam);
        QCOMPARE(e->values["Address"], std::string("2001:db8::1"));
        QCOMPARE(e->values["IPv6"], std::string("1"));

        dialogs.reset();
        dialogs.answers = {"s3cret"};
        run(e, "Secret", &AgentClient::setParam);
        QCOMPARE(dialogs.maskedAsked, QList<bool>{true});
        QCOMPARE(e->values["Secret"], std::string("s3cret"));
    }

    // Choosing the "Name" of an interface element: a host-address interface ("Virtual_If_")
    // switches its OS transport on, any other off.
    void aPhysicalInterfaceNamedVirtualIfUsesOsTransport() {
        auto* eth = new lowLevelIfElement(link, "eth0");
        auto* host = new lowLevelIfElement(link, "Virtual_If_192_0_2_7");
        host->setAddressText("192.0.2.7");
        link->getRootElement()->addChild(eth, false);
        link->getRootElement()->addChild(host, false);
        eth->reassign();
        window->setContextBox(window->addBox(80, 25, "phy", QPoint(10, 10), QColor("lime"), eth));
        window->setSaved(true);
        auto choose = [&](int row) {
            dialogs.pick = row;
            QAction entry(QString::fromStdString("Name {" + eth->getRawName() + "}"), window.get());
            connect(&entry, &QAction::triggered, window.get(), &AgentClient::setParam);
            entry.trigger();
        };
        choose(1);
        QCOMPARE(dialogs.offered, (QStringList{"eth0", "Virtual_If_192_0_2_7 [192.0.2.7]"}));
        QCOMPARE(dialogs.current, 0);
        QCOMPARE(eth->getRawName(), std::string("Virtual_If_192_0_2_7"));
        QVERIFY(eth->isOsTransport());
        QVERIFY(!window->isSaved());
        choose(0);
        QCOMPARE(dialogs.current, 1);
        QCOMPARE(eth->getRawName(), std::string("eth0"));
        QVERIFY(!eth->isOsTransport());
    }

    void anEntryThatNamesNoParameterChangesNothing() {
        doubleElement* e = element("udp", "u1");
        run(e, "No Such Thing {1}", &AgentClient::setParam);
        QVERIFY(dialogs.labels.isEmpty());
        QVERIFY(window->isSaved());
    }

    void theSampleRateReachesEveryMediaElementOfTheTree() {
        doubleElement* root = element("phy", "eth");
        doubleElement* other = element("phy", "eth2");
        window->addBox(80, 25, "phy", QPoint(0, 0), QColor("lime"), root);
        window->setSaved(true);
        auto child = [&](doubleElement* parent, const char* type, const char* name) {
            doubleElement* e = element(type, name);
            link->releaseDetached(e);
            parent->addChild(e, false);
            return e;
        };
        // Both stacks stand under one top element, as interfaces stand under the link's root.
        doubleElement* top = element("config", "top");
        link->releaseDetached(root);
        link->releaseDetached(other);
        top->addChild(root, false);
        top->addChild(other, false);
        doubleElement* player = child(root, "player", "p1");
        doubleElement* qos = child(root, "qos", "q1");
        doubleElement* audio = child(other, "audio", "a1");
        doubleElement* tts = child(other, "tts", "t1");
        qos->values["QoS_Time_Limit"] = "60";
        dialogs.pick = -1;
        run(player, "&Set Sample Rate", &AgentClient::setSampleRate);
        QVERIFY(player->values.count("Sampling_Rate") == 0);   // cancelled: nothing
        QCOMPARE(dialogs.offered, (QStringList{"8000", "16000", "32000", "48000"}));
        QCOMPARE(dialogs.labels.last(), QString("Select Stack Sampling Rate"));
        dialogs.pick = 3;
        run(player, "&Set Sample Rate", &AgentClient::setSampleRate);
        QCOMPARE(player->values["Sampling_Rate"], std::string("48000"));
        QCOMPARE(tts->values["Sampling_Rate"], std::string("48000"));
        QCOMPARE(audio->values["Sampling_Rate"], std::string("48000"));
        QCOMPARE(qos->values["QoS_Rate"], std::string("48000"));
        QCOMPARE(qos->values["QoS_Time_Limit"], std::string("15"));
        QVERIFY(window->isSaved());
        // Without a context box nothing happens.
        window->setContextBox(nullptr);
        QAction entry("&Set Sample Rate", window.get());
        connect(&entry, &QAction::triggered, window.get(), &AgentClient::setSampleRate);
        dialogs.pick = 0;
        entry.trigger();
        QCOMPARE(player->values["Sampling_Rate"], std::string("48000"));
    }
};

#include "layerDialogs_test.moc"

std::vector<std::function<int(int, char**)>>& uilayersTests();
static const bool layerDialogsRegistered = [] {
    uilayersTests().push_back([](int argc, char** argv) {
        layerDialogsTest test;
        return QTest::qExec(&test, argc, argv);
    });
    return true;
}();
