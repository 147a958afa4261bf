// Radio stacks built by the agent from "new" lines over a controller's TCP session: the LoRa
// module and the cellular modem are simulators on pseudo-terminals that the agent is told to
// probe (serial_ports), and the virtual NB-IoT and 4G media carry lwIP traffic between stacks.
#include "agentTestUtil.h"
#include "tempHome.h"

#include <gtest/gtest.h>

#include "agent/agentSettings.h"
#include "link/ble.h"
#include "link/ieee802154.h"
#include "link/lora.h"
#include "link/lowLevelIfList.h"
#include "link/radioTestUtil.h"
#include "sim/rylr896Simulator.h"
#include "sim/sim7080gSimulator.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace vq::test {
namespace {

using vq::sim::rylr896Simulator;
using vq::sim::sim7080gSimulator;

// A controller's session: command lines, their replies, and the events that come meanwhile.
class controller {
public:
    explicit controller(uint16_t port) : link(port) {}

    // The reply of a command that must succeed, without its last line end.
    std::string ok(const std::string& line, int ms = waitMs) {
        std::string reply;
        bool good = command(line, reply, ms);
        EXPECT_TRUE(good) << line << " => " << reply;
        if (!reply.empty() && reply.back() == '\n') reply.pop_back();
        return reply;
    }
    bool command(const std::string& line, std::string& reply, int ms = waitMs) {
        if (!link.send(line + "\n")) return false;
        for (;;) {
            std::string block;
            int kind = readBlock(block, ms);
            if (kind < 0) return false;
            if (kind == 0) continue;
            reply = block;
            return kind == 1;
        }
    }
    // The first event line holding the text, waiting for it when needed; "" when none came.
    std::string waitEvent(const std::string& text, int ms = waitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (const std::string& e : events)
                if (e.find(text) != std::string::npos) return e;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return std::string();
            std::string block;
            readBlock(block, left);
        }
    }
    size_t eventIndex(const std::string& text) {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].find(text) != std::string::npos) return i;
        return events.size();
    }

private:
    // 0 an event (kept), 1 "ok", 2 "error", -1 nothing in time.
    int readBlock(std::string& text, int ms = waitMs) {
        std::string block = link.readUntil("-!-!-!-!-\n", ms);
        for (auto [marker, kind] : {std::pair{eventLine, 0}, {okLine, 1}, {errorLine, 2}}) {
            if (block.size() >= marker.size() && block.compare(block.size() - marker.size(), marker.size(), marker) == 0) {
                text = block.substr(0, block.size() - marker.size());
                if (kind == 0) events.push_back(text);
                return kind;
            }
        }
        return -1;
    }

    tcpClient link;
    std::vector<std::string> events;
};

std::string listed(const std::string& listing, const std::string& name) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string mode, id, key, value;
        words >> mode >> id >> key;
        std::getline(words, value);
        if (key == name) return value.empty() ? value : value.substr(1);
    }
    return std::string();
}

class radioStacks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.start() && modem.start() && secondModule.start());
        agent = std::make_unique<runningAgent>([&](server& s) {
            s.setEnumerationFlag(true);
            s.setSerialPorts(std::vector<std::string>{module.path(), modem.path(), secondModule.path()});
            s.setPendingRemoveWait(removeParkMs);
        });
        ASSERT_EQ(agent->state, 1);
        // The agent listens before its serial probes end; the devices are there once they have.
        ASSERT_TRUE((*agent)->getInterfaceList()->waitDeviceProbes(20000));
        session = std::make_unique<controller>(agent->port());
    }
    void TearDown() override {
        // "remove" answers once the queries still running have ended, or after the agent's
        // wait for them, and then once every layer is closed: the reply is awaited past that wait.
        if (session) session->ok("remove", removeParkMs + waitMs);
        session.reset();
        agent.reset();
    }

    static constexpr int removeParkMs = 10000;
    radioClockHolder clock;
    rylr896Simulator module, secondModule;
    sim7080gSimulator modem;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

TEST_F(radioStacks, listIfShowsTheProbedDevicesWithTheirPorts) {
    std::string listing = session->ok("list if");
    for (auto [name, port] : {std::pair{"RYLR896+LoRa+1", module.path()}, {"SIM7080g+LTE-M+NB-IoT+1", modem.path()},
                              {"RYLR896+LoRa+2", secondModule.path()}})
        EXPECT_NE(listing.find(std::string(name) + " [/" + name + " (" + port + "/" + port + "/0)]"), std::string::npos)
            << listing;
    EXPECT_LT(listing.find("RYLR896+LoRa+1"), listing.find("RYLR896+LoRa+2"));
}

// The agent listens while a port that answers nothing still holds its probes; "list if" meanwhile
// lists the device that the probes found before it.
TEST(radioStartUp, theAgentListensBeforeItsSerialProbesEnd) {
    rylr896Simulator module, silent;
    silent.setSilent(true);
    ASSERT_TRUE(module.start() && silent.start());
    runningAgent agent([&](server& s) { s.setSerialPorts(std::vector<std::string>{module.path(), silent.path()}); });
    ASSERT_EQ(agent.state, 1);
    EXPECT_TRUE(agent->getInterfaceList()->isProbing());
    controller session(agent.port());
    EXPECT_NE(session.ok("list if").find("RYLR896+LoRa+1 [/RYLR896+LoRa+1 (" + module.path()), std::string::npos);
}

// "new … lora 10 6 12 1 4 7 1" configures the module; "Send" goes out as AT+SEND; a received
// report raises "data" and "data_up"; the ip layer above reads "State" up only after five quiet
// seconds.
TEST_F(radioStacks, loraOnTheModule) {
    std::string made = session->ok("new/l1 \"RYLR896+LoRa+1\" lora 10 6 12 1 4 7 1");
    EXPECT_NE(made.find("/l1"), std::string::npos) << made;
    ASSERT_TRUE(module.waitCommand("AT+PARAMETER=12,7,1,4"));
    const std::vector<std::string> configuration = {"AT+RESET",         "AT+MODE=0", "AT+ADDRESS=10", "AT+NETWORKID=6",
                                                    "AT+BAND=915000000", "AT+PARAMETER=12,7,1,4"};
    std::vector<std::string> sent = module.commands();
    auto reset = std::find(sent.begin(), sent.end(), "AT+RESET");
    EXPECT_EQ(std::vector<std::string>(reset, sent.end()), configuration);

    EXPECT_EQ(session->ok("query l1 \"Send,68656c6c6f\""), "ok");
    EXPECT_TRUE(module.waitCommand("AT+SEND=0,5,hello"));
    EXPECT_NE(session->waitEvent("data_down 000A"), "");

    module.receive(50, "HELLO");
    ASSERT_NE(session->waitEvent("data_up 000A"), "");
    size_t data = session->eventIndex("data 48454C4C4F");
    EXPECT_EQ(data + 1, session->eventIndex("data_up 000A"));

    std::string lines = session->ok("get l1");
    EXPECT_EQ(listed(lines, "Address"), "10");
    EXPECT_EQ(listed(lines, "Spreading_Factor"), "12");
    EXPECT_EQ(listed(lines, "Bandwidth"), "7");
    std::string reply;
    EXPECT_FALSE(session->command("set l1 \"Address\" 11", reply));

    session->ok("new/h1 l1 ip 10.7.0.1 0.0.0.0 255.255.255.0");
    EXPECT_EQ(listed(session->ok("get h1"), "State"), "down");
    clock.advance(6);
    EXPECT_EQ(listed(session->ok("get h1"), "State"), "up");
    session->ok("query l1 \"Send,41\"");
    EXPECT_EQ(listed(session->ok("get h1"), "State"), "down");
}

// The modem's registration chain gives the ip layer its address; a udp layer opens the modem's
// server socket after each address report, sends through one connection per destination and
// receives what the modem fetches; removing the stack closes the modem's sockets.
TEST_F(radioStacks, nbiotOnTheModem) {
    session->ok("new/n1 \"SIM7080g+LTE-M+NB-IoT+1\" nbiot 1");
    EXPECT_TRUE(modem.waitCommand("AT+CNMP=38"));
    EXPECT_TRUE(modem.waitCommand("AT+CMNB=2"));
    session->ok("new/h1 n1 ip 0.0.0.0 0.0.0.0 0.0.0.0");
    session->ok("new/u1 h1 udp 5683");
    session->ok("new/r1 u1 raw");

    EXPECT_NE(session->waitEvent("Registered 10.64.1.7"), "");
    EXPECT_NE(session->waitEvent("ifup 10.64.1.7"), "");
    EXPECT_TRUE(modem.waitCommand("AT+CASERVER=0,0,\"UDP\",5683,1"));
    EXPECT_TRUE(eventually([&] { return modem.serverPort() == 5683; }));

    session->ok("query u1 \"Send,4142,10.0.0.9,7000\"");
    session->ok("query u1 \"Send,4344,10.0.0.9,7000\"");
    session->ok("query u1 \"Send,4546,10.0.0.10,7000\"");
    ASSERT_TRUE(eventually([&] { return modem.sentDatagrams().size() == 3; }));
    EXPECT_EQ(modem.countCommand("AT+CAOPEN= 1,0,\"UDP\",\"10.0.0.9\",7000"), 1u);
    EXPECT_EQ(modem.countCommand("AT+CAOPEN= 2,0,\"UDP\",\"10.0.0.10\",7000"), 1u);
    auto datagrams = modem.sentDatagrams();
    EXPECT_EQ(datagrams[1].data, "CD");
    EXPECT_EQ(datagrams[2].connection, 2);

    modem.deliver(1, "HELLO");
    EXPECT_NE(session->waitEvent("data 48454C4C4F"), "");

    // Another registration state.
    modem.setRegistration(0);
    clock.advance(6);
    EXPECT_NE(session->waitEvent("Unregistered"), "");

    session->ok("remove");
    EXPECT_TRUE(modem.waitCommand("AT+CACLOSE=0"));
    EXPECT_TRUE(modem.waitCommand("AT+CACLOSE=2"));
    EXPECT_TRUE(modem.waitCommand("AT+CNACT=0,0"));
}

// Two nbiot/ip stacks on the virtual NB-IoT medium and two 4g/ip stacks on the virtual 4G
// medium ping each other through lwIP; the link layers' capture files open in tshark as MAC-LTE.
// lwIP keeps one 6LoWPAN interface per process: on the agent's virtual 802.15.4 medium the first
// station's ipv6 layer comes up, a second station's is refused with an error (it would list an
// address and an "ifup" and answer nothing: two stations talk through two agents), and the first
// goes on as it was.
TEST_F(radioStacks, aSecondLowpanStationOfOneAgentIsRefused) {
    session->ok("new/z1 \"Virtual-IEEE802-15-4\" 802154 02:00:00:00:00:01 1 1911 11");
    session->ok("new/l1 z1 6lowpan");
    EXPECT_FALSE(session->ok("new/h1 l1 ipv6 fd00::ff:fe00:1/64").empty());
    session->ok("new/z2 \"Virtual-IEEE802-15-4\" 802154 02:00:00:00:00:02 2 1911 11");
    session->ok("new/l2 z2 6lowpan");
    std::string reply;
    EXPECT_FALSE(session->command("new/h2 l2 ipv6 fd00::ff:fe00:2/64", reply)) << reply;
    EXPECT_EQ(protocol::findByTag("h2"), nullptr);
    EXPECT_TRUE(session->waitEvent("ifup fd00::ff:fe00:2", 500).empty());
    EXPECT_NE(session->ok("get h1").find("read h1 State up"), std::string::npos) << session->ok("get h1");
}

TEST_F(radioStacks, virtualCellularLinksCarryPings) {
    struct stack {
        const char* medium;
        const char* type;
        const char* words;
        const char* prefix;
    };
    std::vector<std::string> captures;
    for (const stack& s : {stack{"Virtual-NB-IoT", "n", "nbiot 1", "10.61.0."}, stack{"Virtual-4G", "g", "4g", "10.62.0."}}) {
        for (int node = 1; node <= 2; ++node) {
            std::string link = std::string(s.type) + std::to_string(node);
            session->ok("new/" + link + " \"" + s.medium + "\" " + s.words);
            session->ok("new/h" + link + " " + link + " ip " + s.prefix + std::to_string(node) + " 0.0.0.0 255.255.255.0");
            session->ok("set " + link + " \"PCAP_Filename\" cell.pcap");
            EXPECT_EQ(session->ok("query " + link + " \"Start_PCAP\""), "started");
        }
        std::string id = session->ok(std::string("query h") + s.type + "1 \"Ping\" " + s.prefix + "2");
        ASSERT_FALSE(id.empty());
        EXPECT_NE(session->waitEvent("pingResult " + id + " "), "") << s.medium;
        for (int node = 1; node <= 2; ++node) {
            std::string link = std::string(s.type) + std::to_string(node);
            EXPECT_EQ(session->ok("query " + link + " \"Stop_PCAP\""), "stopped");
            captures.push_back(listed(session->ok("get " + link), "PCAP_TempFilename"));
        }
    }
    if (!haveTool("tshark")) GTEST_SKIP() << "tshark missing";
    for (const std::string& file : captures) {
        ASSERT_FALSE(file.empty());
        // Each file numbers its own records from 0 and holds an ICMP echo as MAC-LTE frames.
        std::string decoded = commandOutput(
            "tshark -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"' -r '" + file +
            "' -T fields -e mac-lte.rnti -e frame.len 2>/dev/null");
        EXPECT_NE(decoded.find("2272\t"), std::string::npos) << file << ": " << decoded;
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(bytes.size(), 24u + 16u + 20u);
        EXPECT_EQ(bytes[24 + 16 + 17], '\0') << "the first record of every file has sequence 0";
    }
}

// "serial_ports" in agent.conf: device paths joined by commas, or "none"; the agent then probes
// exactly those ports.
// "save" and the start-up replay of the session: the radio layers on the virtual media come
// back with the radio values and addresses of their "new" lines.
class radioSessionFile : public tempHome {};

TEST_F(radioSessionFile, savedRadioLayersComeBackWithTheirRadioValuesAndAddresses) {
    {
        runningAgent agent([](server& s) { s.setEnumerationFlag(true); });
        ASSERT_EQ(agent.state, 1);
        controller c(agent.port());
        c.ok("new/z1 \"Virtual-IEEE802-15-4\" 802154 02:00:00:00:31:42 7 4660 15");
        c.ok("new/bt \"Virtual-BLE\" ble 02:00:00:00:31:43");
        c.ok("new/lr \"Virtual-LoRa\" lora 20 7 9 2 8 6 2");
        EXPECT_EQ(c.ok("save"), "done");
        c.ok("remove");
    }
    runningAgent again([](server& s) { s.setEnumerationFlag(true); });
    ASSERT_EQ(again.state, 1);
    ieee802154* z = nullptr;
    ble* bt = nullptr;
    lora* lr = nullptr;
    ASSERT_TRUE(eventually([&] {
        z = dynamic_cast<ieee802154*>(protocol::findByTag("z1"));
        bt = dynamic_cast<ble*>(protocol::findByTag("bt"));
        lr = dynamic_cast<lora*>(protocol::findByTag("lr"));
        return z && bt && lr;
    })) << tempHome::readFile(root + "/home/Velotra Quillmar/session.txt");
    EXPECT_EQ(z->getName(), "02:00:00:00:31:42");
    EXPECT_EQ(z->getShortAddress(), 7);
    EXPECT_EQ(z->getPanId(), 4660);
    EXPECT_EQ(z->getChannel(), 15);
    EXPECT_EQ(bt->getOwnAddress(), "02:00:00:00:31:43");
    EXPECT_EQ(lr->getDefinition().substr(lr->getDefinition().find(" lora ")), " lora 20 7 9 2 8 6 2");
    controller c(again.port());
    c.ok("remove");
}

TEST(serialPortsSetting, pathsOrNoneReachTheEnumeration) {
    rylr896Simulator module;
    ASSERT_TRUE(module.start());
    struct settingCase {
        std::string value;
        bool ok;
        std::vector<std::string> ports;
    };
    const std::vector<settingCase> cases = {
        {"none", true, {}},
        {"/dev/ttyUSB0", true, {"/dev/ttyUSB0"}},
        {"/dev/ttyUSB0 , /dev/ttyACM1", true, {"/dev/ttyUSB0", "/dev/ttyACM1"}},
        {"ttyUSB0", false, {}},
        {"/dev/ttyUSB0,", false, {}},
        {"", false, {}},
    };
    char name[] = "/tmp/vq-agent-conf-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (const settingCase& c : cases) {
        std::ofstream(name) << "serial_ports = " << c.value << "\n";
        agentSettings settings;
        std::string error;
        EXPECT_EQ(settings.load(name, error), c.ok) << c.value << ": " << error;
        if (c.ok) {
            ASSERT_TRUE(settings.serialPorts.has_value()) << c.value;
            EXPECT_EQ(*settings.serialPorts, c.ports) << c.value;
        }
    }
    agentSettings unset;
    std::string error;
    std::ofstream(name) << "port_offset = 0\n";
    ASSERT_TRUE(unset.load(name, error));
    EXPECT_FALSE(unset.serialPorts.has_value());

    // The setting read back from the file decides what the started agent probes.
    std::ofstream(name) << "serial_ports = " << module.path() << "\n";
    agentSettings settings;
    ASSERT_TRUE(settings.load(name, error)) << error;
    unlink(name);
    runningAgent agent([&](server& s) { settings.applyTo(s); });
    ASSERT_EQ(agent.state, 1);
    controller session(agent.port());
    EXPECT_NE(session.ok("list if").find("RYLR896+LoRa+1 [/RYLR896+LoRa+1 (" + module.path()), std::string::npos);
}

} // namespace
} // namespace vq::test
