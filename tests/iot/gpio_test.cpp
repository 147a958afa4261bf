// The gpio layer with a recording port access: port lists, queries, the scan over a ready coap
// layer, CoAP writes, MQTT topics, the web page and form posts, and close.
#include "iot/io.h"
#include "iot/iotActuator.h"
#include "iot/mqtt.h"
#include "peripheralStack.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

struct gpioBoard {
    gpioBoard() {
        layer.setPortAccess(access);
        events.follow(layer);
    }
    std::shared_ptr<recordingPortAccess> access = std::make_shared<recordingPortAccess>();
    io layer;
    eventLog events;
};

TEST(gpio, portListsTakeTheNumberAfterPortAndRefuseNumbersOffTheBoard) {
    const struct {
        const char* list;
        std::vector<int> ports;
    } cases[] = {
        {"Port 1,Port 2,junk,Port 2", {1, 2, 2}},
        {"Port 70", {}},
        {"Port 3,Port 64,Port -1,Port 63,Port 99999999999999999999", {3, 63}},
        {"GPIO Port 7 (pin 26),,Port x", {7, 0}},
        {"", {}},
    };
    for (const auto& c : cases) {
        gpioBoard b;
        EXPECT_TRUE(b.layer.set("Input_Port_List", c.list)) << c.list;
        EXPECT_EQ(b.layer.inputList(), c.ports) << c.list;
        EXPECT_TRUE(b.layer.set("Output_Port_List", c.list)) << c.list;
        EXPECT_EQ(b.layer.outputList(), c.ports) << c.list;
    }
    gpioBoard b;
    b.layer.set("Input_Port_List", "Port 4");
    b.layer.set("Input_Port_List", "Port 5");
    EXPECT_EQ(b.layer.inputList(), std::vector<int>{5}) << "a new list replaces the old one";
}

TEST(gpio, queriesDriveThePortAccess) {
    gpioBoard b;
    const struct {
        std::vector<std::string> words;
        bool answer;
        const char* result;
        const char* access;   // the kind of access made on port 5, or "" for none
    } cases[] = {
        {{"Enable", "5"}, true, "true", "enable"},
        {{"Disable", "5"}, true, "true", "disable"},
        {{"Direction_In", "5"}, true, "true", "in"},
        {{"Direction_Out", "5"}, true, "true", "out"},
        {{"Write_Hi", "5"}, true, "true", "high"},
        {{"Write_Low", "5"}, true, "true", "low"},
        {{"Write_Hi 5"}, true, "true", "high"},
        {{"Read", "5"}, true, "0", "read"},
        {{"PWM_Start", "5", "50"}, false, "", "pwm"},
        {{"PWM_Start", "5", "half"}, false, "", ""},
        {{"PWM_Start", "5"}, false, "", ""},
        {{"PWM_Stop", "5"}, false, "", ""},
        {{"Write_Hi"}, false, "", ""},
        {{"Write_Hi", "64"}, false, "", ""},
        {{"Write_Hi", "-1"}, false, "", ""},
        {{"write_hi", "5"}, false, "", ""},
        {{"Disable_Interrupt", "5"}, false, "", "detach"},
    };
    for (const auto& c : cases) {
        b.access->clear();
        std::string result;
        EXPECT_EQ(b.layer.query(c.words, result), c.answer) << c.words[0];
        EXPECT_EQ(result, c.result) << c.words[0];
        const std::string kind = c.access;
        if (!kind.empty()) {
            EXPECT_EQ(b.access->of(kind), std::vector<int>{5}) << c.words[0];
        }
    }
    b.access->pwmWorks = true;
    std::string result;
    EXPECT_TRUE(b.layer.query({"PWM_Start", "5", "12.5"}, result));
    EXPECT_EQ(result, "ok");
    b.access->level = -1;
    result.clear();
    EXPECT_FALSE(b.layer.query({"Read", "3"}, result)) << "a failed read";
    EXPECT_EQ(result, "");
}

TEST(gpio, interruptWorkerRunsTheAttachAndCloseWaitsForIt) {
    gpioBoard b;
    // The double calls back from inside the attach, as a port raising an interrupt would.
    b.access->fireOnAttach = true;
    std::string result;
    EXPECT_FALSE(b.layer.query({"Enable_Interrupt", "5"}, result)) << "answers false although the worker runs";
    EXPECT_FALSE(b.layer.query({"Enable_Interrupt", "70"}, result));
    b.layer.close();
    EXPECT_EQ(b.access->of("attach"), std::vector<int>{5});
    EXPECT_EQ(b.events.with("input"), std::vector<std::string>{"input 5\n"});
    EXPECT_EQ(b.access->of("detach"), std::vector<int>{-1});
}

TEST(gpio, closeDisablesEveryListedPortOnce) {
    gpioBoard b;
    b.layer.set("Input_Port_List", "Port 3,Port 4");
    b.layer.set("Output_Port_List", "Port 5,Port 3");
    b.layer.init();
    b.layer.close();
    EXPECT_EQ(b.access->of("disable"), (std::vector<int>{3, 4, 5, 3}));
}

TEST(gpio, pageListsInputsThenOutputsAndAnswersInputLevels) {
    gpioBoard b;
    b.layer.set("Input_Port_List", "Port 3,Port 4");
    b.layer.set("Output_Port_List", "Port 5");
    b.layer.init();
    const std::string page =
        "get <a href=\"port_3\">port 3</a><br>\n"
        "get <a href=\"port_4\">port 4</a><br>\n"
        "<form action=\"port_5\" method=\"post\">set port 5 value: <input type=\"text\" name=\"value\">"
        "<input type=\"submit\" value=\"set\"></form>\n";
    EXPECT_EQ(b.layer.buildPage("/index.html"), page);
    EXPECT_EQ(b.layer.buildPage("/index.html?x=1"), page);
    EXPECT_EQ(b.layer.buildPage("/port_3"), "0") << "unknown level";
    b.layer.scanPorts();
    EXPECT_EQ(b.layer.buildPage("/port_3"), "0");
    b.access->level = 1;
    b.layer.scanPorts();
    EXPECT_EQ(b.layer.buildPage("/port_4"), "1");
    EXPECT_EQ(b.layer.buildPage("/port_5"), "") << "an output port";
    EXPECT_EQ(b.layer.buildPage("/port_70"), "");
    EXPECT_EQ(b.layer.buildPage("/other"), "");

    const struct {
        const char* path;
        const char* body;
        bool handled;
        const char* write;   // "high", "low" or "" for none
    } posts[] = {
        {"/port_5", "value=1", true, "high"},
        {"/port_5", "value=0", true, "low"},
        {"/port_5", "value=10", true, "high"},
        {"/port_5", "1", true, "low"},
        {"/port_3", "value=1", false, ""},
        {"/port_70", "value=1", false, ""},
        {"/port5", "value=1", false, ""},
    };
    for (const auto& p : posts) {
        b.access->clear();
        EXPECT_EQ(b.layer.handleForm(p.path, p.body), p.handled) << p.path << " " << p.body;
        const std::string kind = p.write;
        EXPECT_EQ(b.access->of("high").size() + b.access->of("low").size(), kind.empty() ? 0u : 1u);
        if (!kind.empty()) {
            EXPECT_EQ(b.access->of(kind), std::vector<int>{5}) << p.path << " " << p.body;
        }
    }
    b.layer.close();
}

TEST(gpio, scanMakesObservableInputResourcesAndWritableOutputResources) {
    coapBelow below;
    gpioBoard b;
    below.c.addProtocol("gpio", &b.layer);
    b.layer.set("Input_Port_List", "Port 3,Port 4");
    b.layer.set("Output_Port_List", "Port 5");
    b.layer.init();
    b.layer.scanPorts();

    const coapMessage got = below.ask(coapMessage::get, "port_3", "", true);
    EXPECT_EQ(got.messageCode, coapMessage::code(2, 5));
    EXPECT_EQ(below.text(got), "0");
    uint32_t format = 99, observe = 0;
    EXPECT_TRUE(got.uintOption(coapMessage::contentFormat, format));
    EXPECT_EQ(format, 0u);
    EXPECT_TRUE(got.uintOption(coapMessage::observe, observe)) << "the resource is observable";

    // A level that stays sends nothing; a change notifies the observer.
    const size_t sent = below.udp.count();
    b.layer.scanPorts();
    EXPECT_EQ(below.udp.count(), sent);
    b.access->level = 1;
    b.layer.scanPorts();
    ASSERT_GT(below.udp.count(), sent);
    EXPECT_EQ(below.text(below.lastSent()), "1");

    const struct {
        const char* path;
        const char* payload;
        const char* write;
    } writes[] = {{"port_5", "1", "high"}, {"port_5", "10", "low"}, {"port_5", "0", "low"}};
    for (const auto& w : writes) {
        b.access->clear();
        const coapMessage answer = below.ask(coapMessage::post, w.path, w.payload);
        EXPECT_EQ(answer.messageCode, coapMessage::code(2, 4)) << w.payload;
        EXPECT_EQ(b.access->of(w.write), std::vector<int>{5}) << w.payload;
    }
    b.access->clear();
    const coapMessage refused = below.ask(coapMessage::post, "port_3", "1");
    EXPECT_NE(refused.messageCode, coapMessage::code(2, 4)) << "an input resource is read-only";
    EXPECT_TRUE(b.access->of("high").empty());

    b.layer.close();
    below.c.removeProtocol("gpio");
}

// A board and an actuator on one coap layer: each takes the writes to its own resources, in
// whichever order they handed their handlers, and the other's writes leave it alone.
TEST(gpio, writesReachTheBoardAndAnActuatorBesideItOnOneCoapLayer) {
    for (const bool boardFirst : {true, false}) {
        coapBelow below;
        gpioBoard b;
        iotActuator actuator;
        below.c.addProtocol("gpio", &b.layer);
        below.c.addProtocol("iotActuator", &actuator);
        b.layer.set("Output_Port_List", "Port 5");
        actuator.set("List", "switch:on>");
        if (boardFirst) {
            b.layer.init();
            b.layer.scanPorts();
            actuator.init();
        } else {
            actuator.init();
            b.layer.init();
            b.layer.scanPorts();
        }

        b.access->clear();
        EXPECT_EQ(below.ask(coapMessage::post, "switch", "off").messageCode, coapMessage::code(2, 4)) << boardFirst;
        EXPECT_EQ(below.text(below.ask(coapMessage::get, "switch")), "off") << boardFirst;
        EXPECT_TRUE(b.access->of("high").empty() && b.access->of("low").empty()) << boardFirst;

        EXPECT_EQ(below.ask(coapMessage::post, "port_5", "1").messageCode, coapMessage::code(2, 4)) << boardFirst;
        EXPECT_EQ(b.access->of("high"), std::vector<int>{5}) << boardFirst;
        EXPECT_EQ(below.text(below.ask(coapMessage::get, "switch")), "off") << boardFirst;

        // A layer that goes withdraws its own handler only.
        actuator.close();
        b.access->clear();
        below.ask(coapMessage::post, "port_5", "0");
        EXPECT_EQ(b.access->of("low"), std::vector<int>{5}) << boardFirst;
        b.layer.close();
        below.c.removeProtocol("iotActuator");
        below.c.removeProtocol("gpio");
    }
}

TEST(gpio, mqttTopicsWriteAnyPortOnTheBoardAndOutputsAreOfferedLastFirst) {
    keepingLayer impairStandIn("impair");
    mqtt m;
    impairStandIn.addProtocol("mqtt", &m);
    gpioBoard b;
    m.addProtocol("gpio", &b.layer);
    b.layer.set("Input_Port_List", "Port 3");
    b.layer.set("Output_Port_List", "Port 5,Port 6");
    b.layer.init();
    b.layer.onNotification("NewAddress", nullptr, nullptr);
    EXPECT_EQ(b.access->of("enable"), (std::vector<int>{3, 5, 6}));
    EXPECT_EQ(b.access->of("in"), std::vector<int>{3});
    EXPECT_EQ(b.access->of("out"), (std::vector<int>{5, 6}));

    // The input level goes out as a publication (through the impair stage below the mqtt layer).
    ASSERT_EQ(impairStandIn.count(), 1u);
    auto info = std::static_pointer_cast<reDirInfo>(impairStandIn.packets[0]->getRedirectRecord());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->topic, "port_3");
    EXPECT_EQ(info->message, "0");
    b.layer.scanPorts();
    EXPECT_EQ(impairStandIn.count(), 1u) << "handed on: not published again while the level stays";

    std::string topic;
    EXPECT_TRUE(b.layer.nextSubscription(topic));
    EXPECT_EQ(topic, "port_6");
    EXPECT_TRUE(b.layer.nextSubscription(topic));
    EXPECT_EQ(topic, "port_5");
    EXPECT_FALSE(b.layer.nextSubscription(topic));

    const struct {
        const char* topic;
        const char* payload;
        const char* write;
        int port;
    } messages[] = {
        {"port_5", "1", "high", 5}, {"port_5", "10", "high", 5}, {"port_5", "0", "low", 5},
        {"port_9", "1", "high", 9}, {"gpio/port_3", "on", "low", 3},
        {"port_70", "1", "", 0},    {"port5", "1", "", 0},
    };
    for (const auto& msgCase : messages) {
        b.access->clear();
        b.layer.onMqttMessage(msgCase.topic, msgCase.payload);
        const std::string kind = msgCase.write;
        EXPECT_EQ(b.access->of("high").size() + b.access->of("low").size(), kind.empty() ? 0u : 1u) << msgCase.topic;
        if (!kind.empty()) {
            EXPECT_EQ(b.access->of(kind), std::vector<int>{msgCase.port}) << msgCase.topic;
        }
    }
    b.layer.close();
    m.removeProtocol("gpio");
    impairStandIn.removeProtocol("mqtt");
}

TEST(gpio, listingShowsThePwmPeriodOnly) {
    gpioBoard b;
    b.layer.set("Input_Port_List", "Port 3");
    EXPECT_NE(b.layer.get().find(" PWM_Period 100000"), std::string::npos);
    EXPECT_TRUE(b.layer.set("PWM_Period", "2500"));
    EXPECT_FALSE(b.layer.set("PWM_Period", "4294967296"));
    const std::string listing = b.layer.get();
    EXPECT_EQ(listing.substr(listing.rfind("PWM_Period")), "PWM_Period 2500");
    EXPECT_EQ(listing.find("Port_List"), std::string::npos);
}

} // namespace
} // namespace vq::test
