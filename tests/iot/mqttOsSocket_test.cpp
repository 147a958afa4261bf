// The mqtt layer's client on an interface whose traffic the operating system carries: the
// engine's bytes go down through a tcp layer on kernel sockets, plain or through a tls layer
// that checks the broker's chain, to mosquitto in a network namespace of the test's own.
// Needs root, mosquitto, mosquitto-clients and the openssl program; skipped otherwise.
#include "agent/tempHome.h"
#include "agent/vethSession.h"
#include "applayers/tls.h"
#include "applayers/tlsTestCerts.h"
#include "core/util/files.h"
#include "iot/io.h"
#include "iot/iotActuator.h"
#include "iot/mqtt.h"
#include "link/linkTestUtil.h"
#include "link/lowLevelIf.h"
#include "net/tcp.h"
#include "peripheralStack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace vq::test {
namespace {

// The broker's address: the name its test certificate is made for.
const char* const brokerAddress = "192.0.2.10";

// Whether a line of the text holds both parts.
bool lineWith(const std::string& text, const std::string& first, const std::string& second) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) return true;
    return false;
}

class mqttOverSockets : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
        if (shell("command -v mosquitto >/dev/null && command -v mosquitto_pub >/dev/null && "
                  "command -v mosquitto_sub >/dev/null && command -v openssl >/dev/null") != 0)
            GTEST_SKIP() << "skipped: mosquitto, mosquitto-clients or openssl missing";
        folder = getTempFolder();
        ASSERT_FALSE(folder.empty());
        if (!certs.make(folder.substr(0, folder.size() - 1))) GTEST_SKIP() << "skipped: no test certificates";
        ns.run("ip link set lo up");
        ns.run(std::string("ip addr add ") + brokerAddress + "/32 dev lo");
        if (!ns.enter()) GTEST_SKIP() << "skipped: cannot enter the namespace";
        const std::string conf = folder + "mosquitto.conf";
        // Root keeps its rights: the files are in the test's private folder.
        std::ofstream(conf) << "user root\nper_listener_settings false\nallow_anonymous true\npersistence false\n"
                            << "log_dest stderr\nlog_type all\n"
                            << "listener 1883 " << brokerAddress << "\n"
                            << "listener 8883 " << brokerAddress << "\n"
                            << "cafile " << certs.ca() << "\ncertfile " << certs.serverCert() << "\nkeyfile "
                            << certs.serverKey() << "\n";
        brokerLog = folder + "mosquitto.log";
        broker = std::make_unique<child>("mosquitto -v -c " + conf + " >" + brokerLog + " 2>&1");
        ASSERT_TRUE(eventually([&] { return readFile(brokerLog).find("port 8883") != std::string::npos; }))
            << readFile(brokerLog);
    }
    void TearDown() override {
        if (client) client->close();
        if (secure) secure->close();
        if (transport) transport->close();
        phy.detachAll();
        broker.reset();
        ns.leave();
        tempHome::TearDown();
    }

    // phy (kernel sockets on 127.0.0.1) / tcp / [tls] / mqtt, with the mqtt layer's events kept.
    void buildStack(bool withTls) {
        phy.setTag("Virtual_If_127_0_0_1");
        phy.setOsTransport(true);
        phy.getAddresses().push_back("127.0.0.1");
        transport = std::make_unique<tcp>();
        client = std::make_unique<mqtt>();
        ASSERT_TRUE(phy.addProtocol("tcp/" + std::to_string(20000 + getpid() % 20000), transport.get()));
        protocol* top = transport.get();
        if (withTls) {
            secure = std::make_unique<tls>();
            ASSERT_TRUE(transport->addProtocol("tls", secure.get()));
            top = secure.get();
        }
        ASSERT_TRUE(top->addProtocol("mqtt", client.get()));
        client->setEventCallback([this](const std::string& line, void*) {
            std::lock_guard g(lock);
            events.push_back(line);
        }, nullptr);
        ASSERT_TRUE(transport->init());
        if (secure) {
            ASSERT_TRUE(secure->init());   // which turns the check off: the settings come after it
            for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
                     {"Filename_RootCA", certs.ca()}, {"Validate_Certificate", "1"}, {"Method", "4"}})
                EXPECT_TRUE(secure->set(key, value)) << key;
        }
        ASSERT_TRUE(client->init());
        ASSERT_TRUE(client->isLayerTransport());
    }
    bool sawEvent(const std::string& text, int ms = waitMs) {
        return eventually([&] {
            std::lock_guard g(lock);
            for (auto& e : events)
                if (e.find(text) != std::string::npos) return true;
            return false;
        }, ms);
    }
    std::string allEvents() {
        std::lock_guard g(lock);
        std::string all;
        for (auto& e : events) all += e;
        return all;
    }
    std::string ask(const std::vector<std::string>& words) {
        std::string result;
        client->query(words, result);
        return result;
    }

    netnsFixture ns;
    tlsTestCerts certs;
    std::string folder, brokerLog;
    std::unique_ptr<child> broker;
    lowLevelIf phy;
    std::unique_ptr<tcp> transport;
    std::unique_ptr<tls> secure;
    std::unique_ptr<mqtt> client;
    std::mutex lock;
    std::vector<std::string> events;
};

// Plain and through TLS: the client connects, subscribes, receives what mosquitto_pub sends and
// publishes what mosquitto_sub receives; through TLS the broker only ever sees the TLS listener.
TEST_F(mqttOverSockets, clientConnectsSubscribesAndPublishes) {
    for (bool withTls : {false, true}) {
        SCOPED_TRACE(withTls ? "through tls" : "plain");
        if (withTls) {
            // A fresh stack for the second round.
            client->close();
            transport->close();
            phy.detachAll();
            client.reset();
            transport.reset();
            std::lock_guard g(lock);
            events.clear();
        }
        ASSERT_NO_FATAL_FAILURE(buildStack(withTls));
        const std::string port = withTls ? "8883" : "1883";
        const std::string id = withTls ? "vq-tls" : "vq-plain";
        client->set("Enable_Publish", "1");
        client->set("QoS", "1");
        ASSERT_EQ(ask({"Connect", "60", std::string(brokerAddress) + ":" + port, id}), "ok");
        ASSERT_TRUE(sawEvent("connected 0")) << allEvents() << readFile(brokerLog);
        EXPECT_TRUE(client->isConnected());
        EXPECT_TRUE(lineWith(readFile(brokerLog), "New connection from", "on port " + port + ".")) << readFile(brokerLog);
        EXPECT_TRUE(lineWith(readFile(brokerLog), "New client connected from", " as " + id + " ")) << readFile(brokerLog);
        EXPECT_EQ(ask({"Subscribe", "vq/in", "1"}), "ok");
        ASSERT_TRUE(eventually([&] { return readFile(brokerLog).find("Received SUBSCRIBE from " + id) != std::string::npos; }));
        const std::string tlsOptions = withTls ? " --cafile " + certs.ca() : std::string();
        shell("mosquitto_pub -h " + std::string(brokerAddress) + " -p " + port + tlsOptions +
              " -t vq/in -q 1 -m to-agent-7 >/dev/null 2>&1");
        EXPECT_TRUE(sawEvent("data to-agent-7 1")) << allEvents();
        const std::string subOut = folder + "sub-" + port + ".txt";
        auto subscriptions = [&] {
            const std::string log = readFile(brokerLog);
            size_t n = 0;
            for (size_t at = log.find("\tvq/out (QoS 0)"); at != std::string::npos; at = log.find("\tvq/out (QoS 0)", at + 1))
                ++n;
            return n;
        };
        const size_t before = subscriptions();
        {
            child sub("mosquitto_sub -h " + std::string(brokerAddress) + " -p " + port + tlsOptions +
                      " -t vq/out -C 1 -W 10 >" + subOut + " 2>&1");
            ASSERT_TRUE(eventually([&] { return subscriptions() > before; })) << readFile(subOut);
            EXPECT_EQ(ask({"Publish", "vq/out", "from-agent-42", "1"}), "ok");
            EXPECT_TRUE(eventually([&] { return readFile(subOut).find("from-agent-42") != std::string::npos; }))
                << readFile(subOut) << readFile(brokerLog);
        }
    }
}

// Two actuators above one client: at the connection each names its own topic, mosquitto gets
// both subscriptions, and what mosquitto_pub sends to each topic sets that actuator's entry.
TEST_F(mqttOverSockets, twoActuatorsAboveOneClientEachGetTheirTopic) {
    ASSERT_NO_FATAL_FAILURE(buildStack(false));
    struct actuators {
        mqtt* below;
        iotActuator lamp, fan;
        ~actuators() {
            below->removeProtocol("lamp");
            below->removeProtocol("fan");
        }
    } above{client.get(), {}, {}};
    ASSERT_TRUE(client->addProtocol("lamp", &above.lamp));
    ASSERT_TRUE(client->addProtocol("fan", &above.fan));
    above.lamp.set("List", "lamp:off>");
    above.fan.set("List", "fan:0>");
    ASSERT_TRUE(above.lamp.init());
    ASSERT_TRUE(above.fan.init());
    client->set("Url", std::string(brokerAddress) + ":1883");
    client->set("ClientId", "vq-two");
    // A publication connects from this thread, which is in the test's namespace (the tick's is
    // not); once connected the tick subscribes.
    client->set("Enable_Publish", "1");
    EXPECT_FALSE(client->publish("vq/first", "x")) << "not connected yet";
    client->set("Enable_Subscribe", "1");
    ASSERT_TRUE(sawEvent("connected 0")) << allEvents() << readFile(brokerLog);
    for (const char* topic : {"lamp", "fan"})
        EXPECT_TRUE(eventually([&] { return readFile(brokerLog).find(std::string("vq-two 0 ") + topic) != std::string::npos; }))
            << topic << "\n" << readFile(brokerLog);
    const std::string pub = "mosquitto_pub -h " + std::string(brokerAddress) + " -p 1883 ";
    ASSERT_EQ(shell(pub + "-t lamp -m on >/dev/null 2>&1"), 0);
    ASSERT_EQ(shell(pub + "-t fan -m 3 >/dev/null 2>&1"), 0);
    EXPECT_TRUE(eventually([&] { return above.lamp.buildPage("/lamp") == "on"; })) << allEvents();
    EXPECT_TRUE(eventually([&] { return above.fan.buildPage("/fan") == "3"; })) << allEvents();
}

// A gpio board above the client, its output list set after the layer was made (as the agent and a
// project do it): once connected, mosquitto sees a subscription to every output port and to
// every entry of an actuator beside it, and a publication on each port drives it; a list set
// while connected is subscribed at once, and a new connection subscribes again.
TEST_F(mqttOverSockets, aGpioBoardAboveSubscribesToEveryOutputPort) {
    ASSERT_NO_FATAL_FAILURE(buildStack(false));
    struct above {
        mqtt* below;
        io board;
        iotActuator lamp;
        ~above() {
            board.close();
            below->removeProtocol("gpio");
            below->removeProtocol("lamp");
        }
    } layers{client.get(), {}, {}};
    auto access = std::make_shared<recordingPortAccess>();
    layers.board.setPortAccess(access);
    ASSERT_TRUE(client->addProtocol("gpio", &layers.board));
    ASSERT_TRUE(client->addProtocol("lamp", &layers.lamp));
    ASSERT_TRUE(layers.board.init());
    ASSERT_TRUE(layers.lamp.init());
    layers.lamp.set("List", "lamp:off>heat:0>");
    layers.board.set("Output_Port_List", "Port 17,Port 18");
    client->set("Url", std::string(brokerAddress) + ":1883");
    client->set("ClientId", "vq-gpio");
    client->set("Enable_Publish", "1");
    EXPECT_FALSE(client->publish("vq/first", "x")) << "not connected yet";
    client->set("Enable_Subscribe", "1");
    ASSERT_TRUE(sawEvent("connected 0")) << allEvents() << readFile(brokerLog);
    auto subscribed = [&](const std::string& topic) {
        return eventually([&] { return readFile(brokerLog).find("vq-gpio 0 " + topic + "\n") != std::string::npos; });
    };
    for (const char* topic : {"port_17", "port_18", "lamp", "heat"})
        EXPECT_TRUE(subscribed(topic)) << topic << "\n" << readFile(brokerLog);
    const std::string pub = "mosquitto_pub -h " + std::string(brokerAddress) + " -p 1883 ";
    for (int port : {17, 18}) {
        access->clear();
        ASSERT_EQ(shell(pub + "-t port_" + std::to_string(port) + " -m 1 >/dev/null 2>&1"), 0);
        EXPECT_TRUE(eventually([&] { return access->of("high") == std::vector<int>{port}; })) << port;
    }
    layers.board.set("Output_Port_List", "Port 17,Port 19");
    EXPECT_TRUE(subscribed("port_19")) << readFile(brokerLog);
}

// Through TLS the broker's chain is checked: with a root that did not sign its certificate, no
// MQTT exchange starts.
TEST_F(mqttOverSockets, brokerOutsideTheRootGetsNoConnect) {
    ASSERT_NO_FATAL_FAILURE(buildStack(true));
    const std::string stranger = folder + "stranger.pem";
    ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + folder +
                    "stranger.key -out " + stranger + " -days 30 -subj /CN=vq-stranger-ca >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(secure->set("Filename_RootCA", stranger));
    client->set("Enable_Publish", "1");
    ASSERT_EQ(ask({"Connect", "60", std::string(brokerAddress) + ":8883", "vq-untrusted"}), "ok");
    EXPECT_FALSE(sawEvent("connected 0", 4000));
    EXPECT_EQ(readFile(brokerLog).find("vq-untrusted"), std::string::npos) << readFile(brokerLog);
}

} // namespace
} // namespace vq::test
