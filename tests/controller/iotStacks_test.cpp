// Configurations with CoAP, MQTT, sensor, actuator, bus, sensor chip and GPIO elements read by a
// link and applied to a real agent in a network namespace of the test's own: the layers equal
// those of the matching "new" lines, the MQTT client reaches mosquitto with the pushed identity
// and subscription, libcoap's client is answered by the forward list and reads and sets the
// emulated devices' values, and the CoAP element's actions drive libcoap's server, whose
// responses the element shows. Needs root, mosquitto and libcoap3-bin; skipped otherwise.
#include "controllerTestUtil.h"

#include "agent/tempHome.h"
#include "agent/vethSession.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "elements/network/bmp280Element.h"
#include "elements/network/coapElement.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

namespace vq::test {
namespace {

const char* const peerEnd = "vqip";
const char* const agentEnd = "vqia";
const char* const peerAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";

// One block of a configuration file as the editor writes it.
std::string block(int id, int parentId, const std::string& type, const std::string& name,
                  const std::string& parameters) {
    return "-!-!-!-!-\n" + std::to_string(id) + ",100,100,0,255,0," + type + " layer," + type + ",80,25," +
           std::to_string(parentId) + ",0,0\nGroup_Name:STACK\nType:" + type + "\nName=" + name + "\n" + parameters +
           "-!-!-!-!-\n";
}

// The interface, Ethernet and ip1 blocks (ids 0, 1, 2).
std::string hostBlocks() {
    return block(0, -1, "phy", agentEnd, "Exact_Match=1\n") +
           block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
           block(2, 1, "ip", "ip1",
                 "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                 "Avoid_L3_Overlapping=0\n");
}

// The layers of "list prot" without instance numbers and addresses in memory.
std::vector<std::string> layersOf(const std::string& listing) {
    static const std::regex line(R"(^\d+ (.*) \d+\((.*)\) \d+ \(.*\)$)");
    std::vector<std::string> out;
    std::istringstream in(listing);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_match(text, m, line)) out.push_back(m[1].str() + " on " + m[2].str());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What the element's message hook showed.
struct shownMessages {
    std::mutex lock;
    std::vector<std::string> texts;
    static void hook(const std::string&, const std::string& text, void* context, networkElement*) {
        auto* self = static_cast<shownMessages*>(context);
        std::lock_guard hold(self->lock);
        self->texts.push_back(text);
    }
    std::vector<std::string> all() {
        std::lock_guard hold(lock);
        return texts;
    }
};

// The event texts an element filed, for a failure message.
std::string eventsOf(networkElement& e) {
    std::string text;
    localLockGuard hold(e.getEventLock());
    for (const auto& [id, queue] : e.getEventQueues())
        for (const std::string& t : queue->texts) text += "[" + id + "/" + t + "]";
    return text;
}

class iotStacks : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        const std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "iot stack tests skipped: " << why;
        for (const char* tool : {"ethtool", "mosquitto", "coap-client-notls", "coap-server-notls"})
            if (!haveTool(tool)) GTEST_SKIP() << "iot stack tests skipped: " << tool << " missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(peerEnd, agentEnd, 1500)) GTEST_SKIP() << "cannot create a veth pair";
        if (ns.run(std::string("ethtool -K ") + peerEnd + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + peerAddress + "/24 dev " + peerEnd);
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        entered = true;
        folder = root + "/";

        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        link = std::make_unique<recordingClient>();
        link->setAddress("127.0.0.1:" + std::to_string(agent->port()));
        link->launch();
        link->connect();
        ASSERT_TRUE(link->waitState(clientConnected));
        ASSERT_TRUE(link->refreshInterfaces());
        ASSERT_NE(link->findElement(agentEnd), nullptr);
    }
    void TearDown() override {
        programs.clear();
        link.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        if (entered) ns.leave();
        tempHome::TearDown();
    }

    void apply(const std::string& configuration) {
        const std::string path = root + "/stack.cfg";
        ASSERT_TRUE(writeFile(path, configuration));
        std::string error;
        ASSERT_TRUE(link->loadConfigurationFile(path, false, &error)) << error;
        networkElement* itf = link->findElement(agentEnd);
        ASSERT_NE(itf, nullptr);
        std::function<void(networkElement*)> check = [&](networkElement* e) {
            ASSERT_TRUE(e->validate(error)) << e->getRawName() << ": " << error;
            for (networkElement* child : e->getChildren()) check(child);
        };
        check(itf);
        ASSERT_TRUE(link->applyConfiguration(error)) << error;
        ASSERT_TRUE(eventually([&] {
            return shell(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1") == 0;
        })) << "the stack does not answer pings";
    }
    std::string ask(const std::string& line) {
        std::string reply;
        link->sendRequest(reply, line, false, nullptr, nullptr);
        return reply;
    }
    void start(const std::string& command, const std::string& file) {
        programs.push_back(std::make_unique<child>(command + " >" + folder + file + " 2>&1"));
    }
    bool fileHolds(const std::string& file, const std::string& text, int ms = waitMs) {
        return eventually([&] { return readFile(folder + file).find(text) != std::string::npos; }, ms);
    }
    std::string coapClient(const std::string& arguments) {
        return commandOutput("timeout 20 coap-client-notls " + arguments + " 2>&1");
    }

    netnsFixture ns;
    bool entered = false;
    std::string folder;
    // What the elements' message hooks showed; outlives the link, whose event thread calls them.
    shownMessages shown, shownByOther;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<recordingClient> link;
    std::vector<std::unique_ptr<child>> programs;
};

TEST_F(iotStacks, coapAndMqttElementsBuildWhatTheirNewLinesBuild) {
    std::ofstream(folder + "mosquitto.conf") << "listener 1883 " << peerAddress << "\nallow_anonymous true\n"
                                             << "persistence false\nlog_dest stderr\nlog_type all\n";
    start("mosquitto -v -c " + folder + "mosquitto.conf", "mosquitto.log");
    ASSERT_TRUE(fileHolds("mosquitto.log", "Opening ipv4 listen socket")) << readFile(folder + "mosquitto.log");

    ASSERT_NO_FATAL_FAILURE(
        apply(hostBlocks() + block(3, 2, "udp", "u1", "Port=5683\n") +
              block(4, 3, "coap", "c1", "Forward_List=fwd\nUrl=coap://192.0.2.1/time\n") +
              block(5, 2, "tcp", "t1", "Port=1883\n") +
              block(6, 5, "mqtt", "m1",
                    "Url=192.0.2.1\nClientId=vq-el\nTopic=vq/el\nQoS=1\nEnable_Subscribe=1\nBroker=0\n")));
    for (auto [name, value] : {std::pair{"Url", "192.0.2.1"}, {"ClientId", "vq-el"}, {"Topic", "vq/el"},
                               {"QoS", "1"}, {"Broker", "0"}, {"Enable_Subscribe", "1"}})
        EXPECT_EQ(ask(std::string("get \"m1\" \"") + name + "\""), value) << name;
    EXPECT_EQ(ask("get \"c1\" \"Url\""), "coap://192.0.2.1/time");

    // mosquitto sees the client from the stack's address subscribing with QoS 1.
    EXPECT_TRUE(fileHolds("mosquitto.log", "as vq-el", 15000)) << readFile(folder + "mosquitto.log");
    EXPECT_TRUE(fileHolds("mosquitto.log", "vq/el (QoS 1)")) << readFile(folder + "mosquitto.log");
    EXPECT_NE(readFile(folder + "mosquitto.log").find(std::string("from ") + stackAddress), std::string::npos);

    // The forward list answers posts to its path; other paths are not found.
    const std::string url = std::string("coap://") + stackAddress + "/";
    const std::string forwarded = coapClient("-v 7 -m post -e hello " + url + "fwd");
    EXPECT_NE(forwarded.find("2.04"), std::string::npos) << forwarded;
    const std::string other = coapClient("-m post -e hello " + url + "other");
    EXPECT_NE(other.find("4.04"), std::string::npos) << other;

    const std::vector<std::string> applied = layersOf(ask("list prot"));
    ASSERT_EQ(ask("remove"), "done");
    for (const std::string& line :
         {std::string("activate if 0 \"") + agentEnd + "\"",
          std::string("new/\"e1\" \"") + agentEnd + "\" ethernet 02:00:00:00:00:10",
          std::string("new/\"ip1\" \"e1\" ip 192.0.2.10 192.0.2.1 255.255.255.0"), std::string("new/\"u1\" \"ip1\" udp 5683"),
          std::string("new/\"c1\" \"u1\" \"coap\" \"fwd\""), std::string("new/\"t1\" \"ip1\" tcp 1883"),
          std::string("new/\"m1\" \"t1\" \"mqtt\"")}) {
        std::string reply;
        ASSERT_TRUE(link->sendRequest(reply, line, false, nullptr, nullptr)) << line << " => " << reply;
    }
    EXPECT_EQ(applied, layersOf(ask("list prot")));
}

TEST_F(iotStacks, coapActionsDriveLibcoapsServerAndShowItsResponses) {
    start(std::string("coap-server-notls -A ") + peerAddress, "server.log");
    ASSERT_TRUE(eventually([&] { return shell("ss -Hlun | grep -q '192.0.2.1:5683'") == 0; }));
    ASSERT_NO_FATAL_FAILURE(apply(hostBlocks() + block(3, 2, "udp", "u1", "Port=5683\n") +
                                  block(4, 3, "coap", "c1", "Url=coap://192.0.2.1/time\nShow_Data=1\n") +
                                  block(5, 2, "udp", "u2", "Port=5690\n") +
                                  block(6, 5, "coap", "c2", "Url=coap://192.0.2.1/time\nShow_Data=1\n")));
    auto* c = dynamic_cast<coapElement*>(link->findElement("c1"));
    auto* other = dynamic_cast<coapElement*>(link->findElement("c2"));
    ASSERT_TRUE(c && other);
    c->setMessageHook(&shownMessages::hook, &shown);
    other->setMessageHook(&shownMessages::hook, &shownByOther);

    ASSERT_TRUE(c->runAction("GetConfirmable"));
    ASSERT_EQ(c->getTokens().size(), 1u);
    const std::string token = c->getTokens()[0];
    EXPECT_EQ(token.size(), 8u);
    ASSERT_TRUE(eventually([&] { return !shown.all().empty(); }, 10000))
        << "no response shown; the element's events: " << eventsOf(*c) << "; the server: " << readFile(folder + "server.log");
    const std::string text = shown.all().front();
    EXPECT_EQ(text.rfind("Data Received: [", 0), 0u) << text;
    EXPECT_NE(text.find("]\n(code = 2.05, token = " + token + ")"), std::string::npos) << text;
    EXPECT_TRUE(shownByOther.all().empty());

    // A POST carries Post_Value; an address the agent cannot use keeps nothing.
    ASSERT_TRUE(c->setParameter("Post_Value", "42"));
    EXPECT_TRUE(c->runAction("PostConfirmable"));
    EXPECT_EQ(c->getTokens().size(), 2u);
    ASSERT_TRUE(c->setParameter("Url", "coap://server.example/time"));
    EXPECT_FALSE(c->runAction("GetConfirmable"));
    EXPECT_EQ(c->getTokens().size(), 2u);
}

TEST_F(iotStacks, aSensorAndAnActuatorOnCoapServeLibcoapsClient) {
    ASSERT_NO_FATAL_FAILURE(apply(hostBlocks() + block(3, 2, "udp", "u1", "Port=5683\n") +
                                  block(4, 3, "coap", "c1", "Forward_List=fwd\n") +
                                  block(5, 4, "iotSensor", "s1", "Sensor_List=Temperature, Light\nRefresh_Timer=1000\n") +
                                  block(6, 4, "iotActuator", "a1", "Actuator_List=Switch\n")));
    const std::string url = std::string("coap://") + stackAddress + "/";
    const std::string temperature = coapClient("-m get " + url + "temperature");
    EXPECT_TRUE(std::regex_search(temperature, std::regex(R"((10|15|20|21|22|23|25|28|30|35|40|45)C)"))) << temperature;
    const std::string light = coapClient("-m get " + url + "light");
    EXPECT_TRUE(std::regex_search(light, std::regex(R"((710|720|740|800|1000)lm)"))) << light;
    EXPECT_NE(coapClient("-m get " + url + "switch").find("on"), std::string::npos);
    coapClient("-m post -t 0 -e off " + url + "switch");
    EXPECT_NE(coapClient("-m get " + url + "switch").find("off"), std::string::npos);

    const std::vector<std::string> applied = layersOf(ask("list prot"));
    ASSERT_EQ(ask("remove"), "done");
    for (const std::string& line :
         {std::string("activate if 0 \"") + agentEnd + "\"",
          std::string("new/\"e1\" \"") + agentEnd + "\" ethernet 02:00:00:00:00:10",
          std::string("new/\"ip1\" \"e1\" ip 192.0.2.10 192.0.2.1 255.255.255.0"), std::string("new/\"u1\" \"ip1\" udp 5683"),
          std::string("new/\"c1\" \"u1\" \"coap\" \"fwd\""), std::string("new/\"s1\" \"c1\" \"iotSensor\""),
          std::string("new/\"a1\" \"c1\" \"iotActuator\"")}) {
        std::string reply;
        ASSERT_TRUE(link->sendRequest(reply, line, false, nullptr, nullptr)) << line << " => " << reply;
    }
    EXPECT_EQ(applied, layersOf(ask("list prot")));
}

// The readouts in an observation's output, as indexes into the chip's drift sequence.
std::vector<size_t> driftIndexes(const std::string& observed) {
    static const std::vector<std::string> sequence = {"27.43C", "30.24C", "33.34C", "36.75C",
                                                      "40.52C", "36.57C", "33.00C"};
    std::vector<size_t> seen;
    for (size_t at = 5; (at = observed.find('C', at)) != std::string::npos; ++at)
        for (size_t i = 0; i < sequence.size(); ++i)
            if (observed.compare(at - 5, 6, sequence[i]) == 0) seen.push_back(i);
    return seen;
}

TEST_F(iotStacks, aChipOnABusAndAGpioBoardOnCoapServeLibcoapsClient) {
    const std::string configuration =
        hostBlocks() + block(3, 2, "udp", "u1", "Port=5683\n") + block(4, 3, "coap", "c1", "Forward_List=fwd\n") +
        block(5, 4, "i2c", "i2", "Address=0x76\nVirtual=1\nTopic=bmp\n") +
        block(6, 5, "bmp280", "b1", "Period=1000\nSense=1\n") +
        block(7, 4, "gpio", "g1", "Input_Port_List=P3\nOutput_Port_List=P5\n");
    ASSERT_NO_FATAL_FAILURE(apply(configuration));
    auto* chip = dynamic_cast<bmp280Element*>(link->findElement("b1"));
    ASSERT_NE(chip, nullptr);
    EXPECT_TRUE(chip->isSensing());
    EXPECT_EQ(ask("get \"i2\" \"Address\""), "118");

    // The drift readouts come in their order, one every second tick of the chip's period.
    const std::string url = std::string("coap://") + stackAddress + "/";
    std::string observed = coapClient("-s 7 -m get " + url + "bmp");
    std::vector<size_t> seen = driftIndexes(observed);
    ASSERT_GE(seen.size(), 2u) << observed;
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << observed;
    std::string port;
    EXPECT_TRUE(eventually([&] { return (port = coapClient("-m get " + url + "port_3")) == "0\n"; })) << port;

    // Stopped by its action, the chip is started again by the next apply: its sensing follows
    // the agent's reply to the Start_Sensing that apply sends.
    ASSERT_TRUE(chip->runAction("Stop_Sensing"));
    EXPECT_FALSE(chip->isSensing());
    std::string error;
    ASSERT_TRUE(link->applyConfiguration(error)) << error;
    EXPECT_TRUE(chip->isSensing());

    const std::vector<std::string> applied = layersOf(ask("list prot"));
    ASSERT_EQ(ask("remove"), "done");
    for (const std::string& line :
         {std::string("activate if 0 \"") + agentEnd + "\"",
          std::string("new/\"e1\" \"") + agentEnd + "\" ethernet 02:00:00:00:00:10",
          std::string("new/\"ip1\" \"e1\" ip 192.0.2.10 192.0.2.1 255.255.255.0"), std::string("new/\"u1\" \"ip1\" udp 5683"),
          std::string("new/\"c1\" \"u1\" \"coap\" \"fwd\""), std::string("new/\"i2\" \"c1\" \"i2c\" \"118\" \"/dev/i2c-1\" \"bmp\""),
          std::string("new/\"b1\" \"i2\" bmp280 1000"), std::string("new/\"g1\" \"c1\" \"gpio\"")}) {
        std::string reply;
        ASSERT_TRUE(link->sendRequest(reply, line, false, nullptr, nullptr)) << line << " => " << reply;
    }
    EXPECT_EQ(applied, layersOf(ask("list prot")));
}

} // namespace
} // namespace vq::test
