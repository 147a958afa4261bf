// The CoAP, MQTT, HTTP and cloud IoT elements: their "new" lines, the values they take and
// refuse, the settings they push in each phase, the default ports they hand down, where they may
// stand, the CoAP actions and the display of their responses, the stack the cloud elements
// configure below them, and a configuration block that reads back unchanged.
#include "fakeLink.h"

#include "elements/network/awsElement.h"
#include "elements/network/azureElement.h"
#include "elements/network/coapElement.h"
#include "elements/network/httpElement.h"
#include "elements/network/impairElement.h"
#include "elements/network/mqttElement.h"
#include "elements/network/tcpElement.h"
#include "elements/network/udpElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

std::string valueOf(networkElement& e, const std::string& name) {
    std::string value = "<none>";
    e.getParameter(name, value);
    return value;
}

std::vector<std::string> setValues(const fakeLink& link, const std::string& target = std::string()) {
    std::vector<std::string> out;
    for (const auto& c : link.calls)
        if (c.kind == "set" && (target.empty() || c.target == target)) out.push_back(c.words[0] + "=" + c.words[1]);
    return out;
}

// Stands in for the tls element until it lands: keeps the three file names it is given.
class tlsStandIn : public testElement {
public:
    tlsStandIn(clientIf* link, const std::string& name) : testElement(link, name, "tls") {}
    std::map<std::string, std::string> files;
    bool setParameter(const std::string& name, const std::string& value) override {
        if (name.rfind("Filename_", 0) != 0) return networkElement::setParameter(name, value);
        files[name] = value;
        return true;
    }
};

// Stands in for a sensor element: answers its Sensor_List.
class sensorStandIn : public testElement {
public:
    sensorStandIn(clientIf* link, const std::string& name) : testElement(link, name, "iotSensor") {}
    std::string list;
    bool getParameter(const std::string& name, std::string& value) override {
        if (name != "Sensor_List") return networkElement::getParameter(name, value);
        value = list;
        return true;
    }
};

// ip -> tcp t1 -> tls -> mqtt m1, and ip -> udp u1, all registered with the link.
struct iotStack {
    iotStack() {
        networkElement::resetInstanceCounters();
        ip = new testElement(&link, "ip1", "ip");
        link.root.addChildAndRegister(ip);
        tcp = add<tcpElement>("tcp", "t1", ip);
        udp = add<udpElement>("udp", "u1", ip);
        link.calls.clear();
    }
    template <class T>
    T* add(const std::string& type, const std::string& name, networkElement* below) {
        auto* e = dynamic_cast<T*>(link.createElement(type, name));
        EXPECT_NE(e, nullptr) << type;
        if (e) below->addChildAndRegister(e);
        return e;
    }
    fakeLink link;
    networkElement* ip = nullptr;
    tcpElement* tcp = nullptr;
    udpElement* udp = nullptr;
};

TEST(iotProtocolElements, newLinesOfTheProtocolElements) {
    iotStack s;
    auto* m = s.add<mqttElement>("mqtt", "m1", s.tcp);
    EXPECT_EQ(m->buildNewCommand(), R"(new/"m1" "t1" "mqtt")");
    auto* web = s.add<httpElement>("http", "web1", s.tcp);
    EXPECT_EQ(web->buildNewCommand(), R"(new/"web1" "t1" http)");
    auto* c = s.add<coapElement>("coap", "c1", s.udp);
    // An empty forward list is still a word of its own.
    EXPECT_EQ(c->buildNewCommand(), R"(new/"c1" "u1" "coap" "")");
    for (auto [list, rendered] : {std::pair{"fwd", R"("fwd")"}, {R"(a\b)", R"("a\\b")"}, {R"(x "y")", R"("x \"y\"")"}}) {
        ASSERT_TRUE(c->setParameter("Forward_List", list));
        EXPECT_EQ(c->buildNewCommand(), std::string(R"(new/"c1" "u1" "coap" )") + rendered) << list;
    }
    auto* aws = s.add<awsElement>("aws", "aw", m);
    EXPECT_EQ(aws->buildNewCommand(), R"(new/"aw" "m1" "aws")");
    auto* az = s.add<azureElement>("azure", "az", m);
    EXPECT_EQ(az->buildNewCommand(), R"(new/"az" "m1" "azure")");
    for (auto [element, shown] : {std::pair<networkElement*, const char*>{m, "MQTT"}, {web, "HTTP"}, {c, "CoAP"},
                                  {aws, "AWS"}, {az, "Azure"}})
        EXPECT_EQ(element->getDisplayName(), shown);
}

TEST(iotProtocolElements, mqttValuesTakenAndRefused) {
    fakeLink link;
    std::unique_ptr<networkElement> m(link.createElement("mqtt", "m1"));
    ASSERT_NE(m, nullptr);
    // Declared in display order after the common parameters; the password is masked.
    std::vector<std::string> own;
    for (const auto& p : m->getParameterList()) own.push_back(p->name);
    const std::vector<std::string> order = {"Url", "ClientId", "Username", "Topic", "Password", "Enable_Publish",
                                            "Enable_Subscribe", "Persistence", "QoS", "Retain", "Clean_Session",
                                            "Broker", "KeepAlive_Interval"};
    ASSERT_GE(own.size(), order.size());
    EXPECT_EQ(std::vector<std::string>(own.end() - order.size(), own.end()), order);
    EXPECT_TRUE(m->isMaskedParameter("Password"));
    EXPECT_FALSE(m->isMaskedParameter("Username"));
    EXPECT_EQ(m->findParameter("QoS")->choices,
              (std::vector<std::string>{"At Most Once", "At Least Once", "Exactly Once"}));
    EXPECT_EQ(m->findParameter("Persistence")->choices, (std::vector<std::string>{"Default", "None", "User"}));

    struct row {
        const char* name;
        const char* value;
        bool taken;
        const char* reads;
    };
    for (const row& r : {row{"QoS", "2", true, "2"}, {"QoS", "2.0", false, "2"}, {"QoS", "3", false, "2"},
                         {"QoS", " 1", false, "2"}, {"QoS", "0", true, "0"}, {"Persistence", "1", true, "1"},
                         {"Persistence", " 1", false, "1"}, {"Persistence", "x", false, "1"},
                         {"Retain", "7", true, "1"}, {"Retain", "on", false, "1"}, {"Broker", "0", true, "0"},
                         {"KeepAlive_Interval", "45", true, "45"}, {"KeepAlive_Interval", "4e", false, "45"},
                         {"Url", "broker.lab:1884", true, "broker.lab:1884"}, {"Password", "", true, ""}}) {
        EXPECT_EQ(m->setParameter(r.name, r.value), r.taken) << r.name << "=" << r.value;
        EXPECT_EQ(valueOf(*m, r.name), r.reads) << r.name << "=" << r.value;
    }
    // No actions, no events of its own.
    for (const auto& action : m->getActions()) EXPECT_FALSE(m->isActionAvailable(*action)) << action->name;
    EXPECT_FALSE(m->onEvent("none/connected 256"));
}

TEST(iotProtocolElements, mqttPushesItsSettingsAndTheSwitchesInEveryPhase) {
    iotStack s;
    auto* m = s.add<mqttElement>("mqtt", "m1", s.tcp);
    s.link.calls.clear();
    m->pushSettings(5, nullptr);
    // The switches are off while the connection settings go, then as they are set.
    std::vector<std::string> phase5 = {"Enable_Publish=0", "Enable_Subscribe=0",
                                       "Url=",  "ClientId=", "Username=", "Topic=", "Password=", "QoS=0",
                                       "Persistence=0", "Broker=1", "KeepAlive_Interval=20", "Clean_Session=1",
                                       "Retain=0", "Enable_Publish=0", "Enable_Subscribe=0"};
    EXPECT_EQ(setValues(s.link, "m1"), phase5);
    for (int phase : {0, 1, 2, 3, 4, 6, 7, 8, 9}) {
        s.link.calls.clear();
        m->pushSettings(phase, nullptr);
        std::vector<std::string> got = setValues(s.link, "m1");
        if (phase == 0) got.erase(got.begin() + 2, got.end());   // the common settings follow
        EXPECT_EQ(got, (std::vector<std::string>{"Enable_Publish=0", "Enable_Subscribe=0"})) << phase;
    }
    ASSERT_TRUE(m->setParameter("Enable_Subscribe", "1"));
    s.link.calls.clear();
    m->pushSettings(8, nullptr);
    EXPECT_EQ(setValues(s.link, "m1"), (std::vector<std::string>{"Enable_Publish=0", "Enable_Subscribe=1"}));
    s.link.calls.clear();
    m->pushSettings(5, nullptr);
    const std::vector<std::string> pushed = setValues(s.link, "m1");
    ASSERT_EQ(pushed.size(), 15u);
    EXPECT_EQ(pushed[1], "Enable_Subscribe=0");
    EXPECT_EQ(pushed[14], "Enable_Subscribe=1");
}

TEST(iotProtocolElements, httpValuesAndSettings) {
    iotStack s;
    auto* web = s.add<httpElement>("http", "web1", s.tcp);
    EXPECT_EQ(valueOf(*web, "Base_Path"), ".");
    EXPECT_EQ(valueOf(*web, "Persistent_Connection"), "0");
    s.link.calls.clear();
    web->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(s.link, "web1"), (std::vector<std::string>{"Base_Path=.", "Persistent_Connection=0"}));
    s.link.calls.clear();
    web->pushSettings(4, nullptr);
    EXPECT_TRUE(setValues(s.link, "web1").empty());
    for (auto [value, reads] : {std::pair{"1", "1"}, {"yes", "0"}, {"1", "1"}, {"true", "0"}}) {
        EXPECT_TRUE(web->setParameter("Persistent_Connection", value));
        EXPECT_EQ(valueOf(*web, "Persistent_Connection"), reads) << value;
    }
}

TEST(iotProtocolElements, defaultPortsGoToTheTransportBelow) {
    iotStack s;
    struct row {
        const char* type;
        const char* between;   // a stand-in element between the transport and the protocol, or ""
        bool onUdp;
        const char* port;
    };
    for (const row& r : {row{"mqtt", "", false, "1883"}, {"http", "", false, "80"}, {"http", "tls", false, "443"},
                         {"coap", "", true, "5683"}, {"coap", "dtls", true, "5684"}}) {
        networkElement* transport = r.onUdp ? static_cast<networkElement*>(s.add<udpElement>("udp", "uX", s.ip))
                                            : static_cast<networkElement*>(s.add<tcpElement>("tcp", "tX", s.ip));
        networkElement* below = transport;
        if (*r.between) {
            below = new testElement(&s.link, "mid", r.between);
            transport->addChildAndRegister(below);
        }
        networkElement* e = s.link.createElement(r.type, "p");
        ASSERT_NE(e, nullptr);
        below->addChildAndRegister(e);
        EXPECT_EQ(valueOf(*transport, "Port"), r.port) << r.type << " over " << r.between;
        s.ip->removeChild(transport);
        s.link.removeElement(transport);
        s.link.removeElement(below);
        s.link.removeElement(e);
        delete transport;
    }
}

TEST(iotProtocolElements, whereTheProtocolElementsMayStand) {
    fakeLink link;
    testElement tcp(&link, "t", "tcp"), tls(&link, "s", "tls"), udp(&link, "u", "udp"), dtls(&link, "d", "dtls"),
        ip(&link, "i", "ip"), mqtt(&link, "m", "mqtt"), busyTcp(&link, "bt", "tcp"), busyUdp(&link, "bu", "udp"),
        impairOnTls(&link, "it", "impair"), impairOnUdp(&link, "iu", "impair");
    auto* carried = new testElement(&link, "x");
    busyTcp.addChild(carried, true);
    auto* carried2 = new testElement(&link, "y");
    busyUdp.addChild(carried2, true);
    impairOnTls.setParent(&tls);
    impairOnUdp.setParent(&udp);
    struct row {
        const char* type;
        networkElement* below;
        bool loose, strict;
    };
    const row rows[] = {
        {"mqtt", &tcp, true, true},          {"mqtt", &tls, true, true},
        {"mqtt", &busyTcp, true, false},     {"mqtt", &udp, false, false},
        {"mqtt", nullptr, false, false},     {"mqtt", &impairOnTls, true, true},
        {"http", &tcp, true, true},          {"http", &tls, true, true},
        {"http", &busyTcp, true, false},     {"http", &udp, false, false},
        {"coap", &udp, true, true},          {"coap", &dtls, true, true},
        {"coap", &busyUdp, true, false},     {"coap", &tcp, false, false},
        {"coap", &tls, false, false},        {"coap", nullptr, false, false},
        {"coap", &impairOnUdp, true, true},  {"aws", &mqtt, true, true},
        {"azure", &mqtt, true, true},        {"aws", &tcp, false, false},
        {"azure", nullptr, false, false},    {"aws", &ip, false, false},
    };
    // The cloud elements share one mqtt element: it carries one already.
    auto* first = new testElement(&link, "first", "aws");
    mqtt.addChild(first, true);
    for (const row& r : rows) {
        std::unique_ptr<networkElement> e(link.createElement(r.type, "e"));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->canAttach(r.below, false), r.loose) << r.type << " on " << (r.below ? r.below->getRawName() : "none");
        EXPECT_EQ(e->canAttach(r.below, true), r.strict) << r.type << " on " << (r.below ? r.below->getRawName() : "none");
    }
    impairOnTls.setParent(nullptr);
    impairOnUdp.setParent(nullptr);
}

TEST(iotProtocolElements, coapActionsTheirAvailabilityAndTokens) {
    iotStack s;
    auto* c = s.add<coapElement>("coap", "c1", s.udp);
    const std::vector<std::string> coapActions = {"GetConfirmable",        "GetNonConfirmable",
                                                  "PostConfirmable",       "PostNonConfirmable",
                                                  "GetConfirmableObserve", "GetNonConfirmableObserve"};
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& a : c->getActions()) out.push_back(a->name);
        return out;
    };
    const std::vector<std::string> expected = [&] {
        std::vector<std::string> v = {"Set_Event_Filter", "Inject_Raw_Data", "reset"};
        v.insert(v.end(), coapActions.begin(), coapActions.end());
        return v;
    }();
    EXPECT_EQ(names(), expected);
    c->stop(nullptr);
    c->stop(nullptr);
    EXPECT_EQ(names(), expected);

    auto available = [&](const std::string& name) {
        for (const auto& a : c->getActions())
            if (a->name == name) return c->isActionAvailable(*a);
        return false;
    };
    // Availability follows Url and Post_Value; nothing of the base is offered.
    struct row {
        const char* url;
        const char* post;
        bool get, posts;
    };
    for (const row& r : {row{"", "", false, false}, {"", "v", false, false}, {"coap://h/x", "", true, false},
                         {"coap://h/x", "v", true, true}}) {
        ASSERT_TRUE(c->setParameter("Url", r.url));
        ASSERT_TRUE(c->setParameter("Post_Value", r.post));
        for (const auto& a : coapActions)
            EXPECT_EQ(available(a), a.rfind("Post", 0) == 0 ? r.posts : r.get) << a << " url=" << r.url;
        EXPECT_FALSE(available("reset"));
        EXPECT_FALSE(available("Inject_Raw_Data"));
    }

    ASSERT_TRUE(c->setParameter("Url", "coap://192.0.2.1/time"));
    ASSERT_TRUE(c->setParameter("Post_Value", "on \"now\""));
    s.link.replies["query c1 GetConfirmable coap://192.0.2.1/time"] =
        "GetConfirmable 1A2B3C4D (\"coap://192.0.2.1/time\")";
    s.link.replies["query c1 PostConfirmable coap://192.0.2.1/time on \"now\""] = "failed";
    s.link.calls.clear();
    EXPECT_TRUE(c->runAction("GetConfirmable"));
    EXPECT_FALSE(c->runAction("PostConfirmable"));
    EXPECT_FALSE(c->runAction("GetNonConfirmable"));   // no reply
    ASSERT_EQ(s.link.calls.size(), 3u);
    EXPECT_EQ(s.link.calls[0], (fakeLink::call{"query", "c1", {"GetConfirmable", "coap://192.0.2.1/time"}}));
    EXPECT_EQ(s.link.calls[1],
              (fakeLink::call{"query", "c1", {"PostConfirmable", "coap://192.0.2.1/time", "on \"now\""}}));
    EXPECT_EQ(c->getTokens(), (std::vector<std::string>{"1A2B3C4D"}));
}

struct shownMessage {
    std::vector<std::pair<std::string, std::string>> messages;
    static void hook(const std::string& title, const std::string& text, void* context, networkElement*) {
        static_cast<shownMessage*>(context)->messages.emplace_back(title, text);
    }
};

TEST(iotProtocolElements, coapShowsResponsesToItsOwnRequestsOnly) {
    iotStack s;
    auto* c = s.add<coapElement>("coap", "c1", s.udp);
    auto* other = s.add<coapElement>("coap", "c2", s.udp);
    for (auto* e : {c, other}) ASSERT_TRUE(e->setParameter("Url", "coap://192.0.2.1/time"));
    s.link.replies["query c1 GetConfirmableObserve coap://192.0.2.1/time"] = "GetConfirmableObserve 0000000A (x)";
    s.link.replies["query c2 GetConfirmable coap://192.0.2.1/time"] = "GetConfirmable 0000000B (x)";
    ASSERT_TRUE(c->runAction("GetConfirmableObserve"));
    ASSERT_TRUE(other->runAction("GetConfirmable"));
    const std::string mine = "none/response 0000000A 2.05 \"12:00 \"UTC\"\"";
    const std::string theirs = "none/response 0000000B 2.05 \"12:01\"";

    shownMessage shown;
    EXPECT_FALSE(c->onEvent(mine));   // no hook yet
    c->setMessageHook(&shownMessage::hook, &shown);
    EXPECT_FALSE(c->onEvent(mine));   // Show_Data off
    ASSERT_TRUE(c->setParameter("Show_Data", "1"));
    EXPECT_TRUE(c->onEvent(mine));
    EXPECT_FALSE(c->onEvent(theirs));
    EXPECT_FALSE(c->onEvent("none/notification 0000000A 2.05 \"x\""));
    for (const char* broken : {"", "response", "none/response 0000000A", "none/response 0000000A 2.05 x",
                               "none/response 0000000A 2.05 \""})
        EXPECT_FALSE(c->onEvent(broken)) << broken;
    ASSERT_EQ(shown.messages.size(), 1u);
    EXPECT_EQ(shown.messages[0].first, "c1");
    EXPECT_EQ(shown.messages[0].second, "Data Received: [12:00 \"UTC\"]\n(code = 2.05, token = 0000000A)");
    // Through the element's event entry, as the link hands it over.
    EXPECT_TRUE(c->event("none/response 0000000A 2.05 \"later\""));
    EXPECT_EQ(shown.messages.size(), 2u);
    // A response that overtakes the reply naming its token is shown once the reply is in; of
    // such responses only the latest few are kept.
    EXPECT_FALSE(c->event("none/response 0000000C 2.05 \"early\""));
    for (size_t i = 0; i < coapElement::maxEarlyResponses; ++i)
        EXPECT_FALSE(c->onEvent("none/response 0000000D 2.05 \"" + std::to_string(i) + "\""));
    EXPECT_FALSE(c->onEvent("none/response 0000000E 2.05 \"kept\""));
    s.link.replies["query c1 GetNonConfirmable coap://192.0.2.1/time"] = "GetNonConfirmable 0000000C (x)";
    s.link.replies["query c1 GetConfirmable coap://192.0.2.1/time"] = "GetConfirmable 0000000E (x)";
    ASSERT_TRUE(c->runAction("GetNonConfirmable"));
    EXPECT_EQ(shown.messages.size(), 2u);   // dropped: 16 later ones came after it
    ASSERT_TRUE(c->runAction("GetConfirmable"));
    ASSERT_EQ(shown.messages.size(), 3u);
    EXPECT_EQ(shown.messages[2].second, "Data Received: [kept]\n(code = 2.05, token = 0000000E)");
    ASSERT_TRUE(c->runAction("GetConfirmable"));
    EXPECT_EQ(shown.messages.size(), 3u);   // shown once
}

TEST(iotProtocolElements, coapPushesUrlAndPostReadoutsInPhaseFive) {
    iotStack s;
    auto* c = s.add<coapElement>("coap", "c1", s.udp);
    c->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(s.link, "c1"), (std::vector<std::string>{"Url=", "Post_Readouts=0"}));
    s.link.calls.clear();
    c->pushSettings(3, nullptr);
    EXPECT_TRUE(setValues(s.link, "c1").empty());
    EXPECT_FALSE(c->setParameter("Post_Readouts", "yes"));
    ASSERT_TRUE(c->setParameter("Post_Readouts", "2"));
    EXPECT_EQ(valueOf(*c, "Post_Readouts"), "1");
}

// ip -> tcp -> tls stand-in -> mqtt -> cloud -> sensor stand-in.
struct cloudStack : iotStack {
    explicit cloudStack(const std::string& type) {
        tls = new tlsStandIn(&link, "s1");
        tcp->addChildAndRegister(tls);
        mqtt = add<mqttElement>("mqtt", "m1", tls);
        cloud = link.createElement(type, "cl");
        mqtt->addChildAndRegister(cloud);
        link.calls.clear();
    }
    void addSensor(const std::string& list) {
        auto* sensor = new sensorStandIn(&link, "se");
        sensor->list = list;
        cloud->addChildAndRegister(sensor);
    }
    tlsStandIn* tls = nullptr;
    mqttElement* mqtt = nullptr;
    networkElement* cloud = nullptr;
};

TEST(iotProtocolElements, awsConfiguresTheMqttAndTlsElementsBelow) {
    cloudStack s("aws");
    networkElement& aws = *s.cloud;
    EXPECT_EQ(valueOf(aws, "Action"), "0");
    for (auto [value, taken, reads] : {std::tuple{"2", true, "2"}, {"258", false, "2"}, {"3", false, "2"},
                                       {"x", false, "2"}, {"-1", false, "2"}})
        EXPECT_EQ(aws.setParameter("Action", value), taken) << value;
    EXPECT_EQ(valueOf(aws, "Action"), "2");
    ASSERT_TRUE(aws.setParameter("EndPoint", "abc.iot.example:8883"));
    ASSERT_TRUE(aws.setParameter("Client_ID", "dev1"));
    ASSERT_TRUE(aws.setParameter("CA_Certificate", "ca.pem"));
    ASSERT_TRUE(aws.setParameter("Client_Private_Key", "k.key"));
    // Reading a common parameter writes the derived settings first.
    EXPECT_EQ(valueOf(*s.mqtt, "Url"), "");
    EXPECT_EQ(valueOf(aws, "Debug_Log_Level"), "0");
    const std::vector<std::pair<const char*, const char*>> mqttValues = {
        {"Enable_Publish", "1"}, {"Enable_Subscribe", "0"},  {"Url", "abc.iot.example:8883"},
        {"ClientId", "dev1"},    {"Username", "?SDK=C&Version=3.0.1"}, {"Password", ""},
        {"Retain", "0"},         {"KeepAlive_Interval", "600"},        {"Topic", ""}};
    for (auto [name, value] : mqttValues) EXPECT_EQ(valueOf(*s.mqtt, name), value) << name;
    EXPECT_EQ(s.tls->files, (std::map<std::string, std::string>{{"Filename_RootCA", "ca.pem"},
                                                                 {"Filename_Key", "k.key"}}));

    // A Username already set keeps its password, retain and keep-alive.
    for (auto [name, value] : {std::pair{"Username", "me"}, {"Password", "pw"}, {"Retain", "1"},
                               {"KeepAlive_Interval", "30"}})
        ASSERT_TRUE(s.mqtt->setParameter(name, value));
    ASSERT_TRUE(aws.setParameter("Action", "1"));
    ASSERT_TRUE(aws.setParameter("No_Events", "1"));
    for (auto [name, value] : {std::pair{"Username", "me"}, {"Password", "pw"}, {"Retain", "1"},
                               {"KeepAlive_Interval", "30"}, {"Enable_Publish", "0"}, {"Enable_Subscribe", "1"}})
        EXPECT_EQ(valueOf(*s.mqtt, name), value) << name;
}

TEST(iotProtocolElements, awsTakesItsTopicFromTheSensorAboveAndPushesInPhaseFive) {
    cloudStack s("aws");
    s.addSensor("Temperature, Light");
    ASSERT_TRUE(s.cloud->setParameter("Action", "2"));
    EXPECT_EQ(valueOf(*s.cloud, "No_Events"), "0");
    EXPECT_EQ(valueOf(*s.cloud, "Topic"), "Temperature, Light");
    EXPECT_EQ(valueOf(*s.mqtt, "Topic"), "Temperature, Light");
    s.link.calls.clear();
    s.cloud->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(s.link, "se"), (std::vector<std::string>{"Enable_JSON=1"}));
    EXPECT_EQ(setValues(s.link, "m1"), (std::vector<std::string>{"Enable_Publish=1"}));
    ASSERT_TRUE(s.cloud->setParameter("Action", "1"));
    s.link.calls.clear();
    s.cloud->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(s.link, "m1"), (std::vector<std::string>{"Enable_Subscribe=1"}));
    ASSERT_TRUE(s.cloud->setParameter("Action", "0"));
    s.link.calls.clear();
    s.cloud->pushSettings(5, nullptr);
    s.cloud->pushSettings(4, nullptr);
    EXPECT_TRUE(setValues(s.link, "m1").empty());
    EXPECT_EQ(setValues(s.link, "se"), (std::vector<std::string>{"Enable_JSON=1"}));
}

// A configuration file sets the cloud element's own names only, which write nothing below: the
// stack is configured before the layers are made.
TEST(iotProtocolElements, cloudElementsConfigureTheirStackBeforeTheLayersAreMade) {
    for (auto [type, host, identity, url] : {std::tuple{"aws", "EndPoint", "Client_ID", "abc.iot.example:8883"},
                                             {"azure", "HubName", "Device_Id", "h1.azure-devices.net:8883"}}) {
        cloudStack s(type);
        ASSERT_TRUE(s.cloud->setParameter(host, std::string(type) == "aws" ? "abc.iot.example:8883" : "h1"));
        ASSERT_TRUE(s.cloud->setParameter(identity, "d1"));
        ASSERT_TRUE(s.cloud->setParameter("CA_Certificate", "ca.pem"));
        EXPECT_EQ(valueOf(*s.mqtt, "Url"), "") << type;
        ASSERT_TRUE(s.cloud->preMake(nullptr)) << type;
        EXPECT_EQ(valueOf(*s.mqtt, "Url"), url) << type;
        EXPECT_EQ(valueOf(*s.mqtt, "ClientId"), "d1") << type;
        EXPECT_EQ(s.tls->files, (std::map<std::string, std::string>{{"Filename_RootCA", "ca.pem"}})) << type;
    }
}

TEST(iotProtocolElements, azureComposesTheHubSettings) {
    cloudStack s("azure");
    ASSERT_TRUE(s.mqtt->setParameter("Retain", "1"));
    ASSERT_TRUE(s.mqtt->setParameter("Enable_Publish", "1"));
    ASSERT_TRUE(s.cloud->setParameter("HubName", "h1"));
    ASSERT_TRUE(s.cloud->setParameter("Device_Id", "d1"));
    ASSERT_TRUE(s.cloud->setParameter("Action", "1"));
    ASSERT_TRUE(s.cloud->setParameter("Client_Certificate", "c.pem"));
    EXPECT_EQ(valueOf(*s.cloud, "Watch"), "0");
    for (auto [name, value] : {std::pair{"Url", "h1.azure-devices.net:8883"}, {"ClientId", "d1"},
                               {"Username", "h1.azure-devices.net/d1"}, {"Topic", "devices/d1/messages/events/"},
                               {"Retain", "0"}, {"KeepAlive_Interval", "600"}, {"Enable_Publish", "1"},
                               {"Enable_Subscribe", "0"}})
        EXPECT_EQ(valueOf(*s.mqtt, name), value) << name;
    EXPECT_EQ(valueOf(*s.cloud, "Topic"), "devices/d1/messages/events/");
    EXPECT_EQ(s.tls->files, (std::map<std::string, std::string>{{"Filename_Certificate", "c.pem"}}));
    // The suffix is a controller setting.
    azureElement::setHubDomainSuffix(".hub.example");
    ASSERT_TRUE(s.cloud->setParameter("No_Events", "1"));
    azureElement::setHubDomainSuffix(".azure-devices.net");
    EXPECT_EQ(valueOf(*s.mqtt, "Url"), "h1.hub.example:8883");
}

TEST(iotProtocolElements, cloudValidationInItsOrder) {
    for (const char* type : {"aws", "azure"}) {
        const bool aws = std::string(type) == "aws";
        fakeLink bare;
        std::unique_ptr<networkElement> alone(bare.createElement(type, "x"));
        std::string error;
        EXPECT_FALSE(alone->validate(error));
        EXPECT_EQ(error, "MQTT layer is not set");

        iotStack noTls;
        auto* m = noTls.add<mqttElement>("mqtt", "m1", noTls.tcp);
        networkElement* e = noTls.add<networkElement>(type, "x", m);
        EXPECT_FALSE(e->validate(error));
        EXPECT_EQ(error, "TLS layer is not set");

        cloudStack s(type);
        const std::vector<std::pair<std::string, std::string>> steps = {
            {"Client_Private_Key", "private key is not set"},
            {"CA_Certificate", "ca certificate is not set"},
            {"Client_Certificate", "client certificate is not set"},
            {aws ? "Client_ID" : "Device_Id", aws ? "client id is not set" : "device id is not set"},
            {"Topic", "topic is not set"},
            {aws ? "EndPoint" : "HubName", aws ? "endpoint is not set" : "hub name is not set"},
        };
        for (const auto& [name, complaint] : steps) {
            EXPECT_FALSE(s.cloud->validate(error)) << type;
            EXPECT_EQ(error, complaint) << type;
            ASSERT_TRUE(s.cloud->setParameter(name, "v"));
        }
        EXPECT_TRUE(s.cloud->validate(error)) << type << ": " << error;
    }
}

// Every parameter of the element set to a value of its own, written as the configuration file
// holds it, read into a fresh element at the same place and written again: the same block.
void expectRoundTrip(networkElement& saved, networkElement& fresh,
                     const std::vector<std::pair<const char*, const char*>>& values) {
    for (auto [name, value] : values) ASSERT_TRUE(saved.setParameter(name, value)) << name << "=" << value;
    std::string block;
    ASSERT_TRUE(saved.saveParameters(block));
    for (auto [name, value] : values)
        EXPECT_NE(block.find(std::string(name) + "=" + value + "\n"), std::string::npos) << name << " in\n" << block;
    std::vector<std::string> refused;
    EXPECT_TRUE(fresh.loadParameters(block, &refused)) << (refused.empty() ? "" : refused.front());
    std::string again;
    ASSERT_TRUE(fresh.saveParameters(again));
    EXPECT_EQ(again, block);
}

TEST(iotProtocolElements, configurationBlocksReadBackUnchanged) {
    iotStack s;
    auto* tls = new tlsStandIn(&s.link, "s1");
    s.tcp->addChildAndRegister(tls);
    auto* m = s.add<mqttElement>("mqtt", "m1", tls);
    auto* m2 = s.add<mqttElement>("mqtt", "m2", s.tcp);
    expectRoundTrip(*m, *m2,
                    {{"Url", "b:1884"}, {"ClientId", "id 1"}, {"Username", "u"}, {"Topic", "a/b"}, {"Password", "p=w"},
                     {"Enable_Publish", "1"}, {"Enable_Subscribe", "1"}, {"Persistence", "2"}, {"QoS", "1"},
                     {"Retain", "1"}, {"Clean_Session", "0"}, {"Broker", "0"}, {"KeepAlive_Interval", "33"},
                     {"Debug_Log_Level", "3"}});
    auto* c = s.add<coapElement>("coap", "c1", s.udp);
    auto* c2 = s.add<coapElement>("coap", "c2", s.udp);
    expectRoundTrip(*c, *c2, {{"Url", "coap://h/t"}, {"Post_Value", "v 1"}, {"Forward_List", "a\\b"},
                              {"Show_Data", "1"}, {"Post_Readouts", "1"}});
    auto* w = s.add<httpElement>("http", "w1", s.tcp);
    auto* w2 = s.add<httpElement>("http", "w2", s.tcp);
    expectRoundTrip(*w, *w2, {{"Base_Path", "/srv/www"}, {"Persistent_Connection", "1"}});
    for (const char* type : {"aws", "azure"}) {
        const bool aws = std::string(type) == "aws";
        auto* a = s.add<networkElement>(type, std::string(type) + "1", m);
        auto* a2 = s.add<networkElement>(type, std::string(type) + "2", m);
        expectRoundTrip(*a, *a2,
                        {{aws ? "EndPoint" : "HubName", "host"}, {aws ? "Client_ID" : "Device_Id", "dev"},
                         {"Topic", "t/1"}, {"Action", "2"}, {"CA_Certificate", "ca.pem"},
                         {"Client_Certificate", "c.pem"}, {"Client_Private_Key", "k.key"}});
    }
    auto* t = s.add<networkElement>("tls", "s2", s.tcp);
    auto* t2 = s.add<networkElement>("tls", "s3", s.tcp);
    expectRoundTrip(*t, *t2, {{"Method", "3"}, {"Mutual_Authentication", "1"}, {"Validate_Certificate", "1"},
                              {"Filename_RootCA", "CA.pem"}, {"Filename_Certificate", "a b.pem"},
                              {"Filename_Key", "k.key"}});
    auto* n = s.add<networkElement>("snmp", "n1", s.udp);
    auto* n2 = s.add<networkElement>("snmp", "n2", s.udp);
    expectRoundTrip(*n, *n2, {{"SysName", "vq 1"}, {"SysLocation", "rack"}, {"SysDescription", "d"},
                              {"SysContact", "me@x"}, {"Trap_Destination", "10.0.0.1,10.0.0.2"},
                              {"Community", "c1"}, {"CommunityTrap", "c2"}, {"CommunityWrite", "c3"}});
    auto* d = s.add<networkElement>("mdns", "d1", s.udp);
    auto* d2 = s.add<networkElement>("mdns", "d2", s.udp);
    expectRoundTrip(*d, *d2, {{"Hostname", "vqdevice"}, {"Services", "w1, w2"}});
}

} // namespace
} // namespace vq::test
