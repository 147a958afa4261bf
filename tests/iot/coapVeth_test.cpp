// The coap layer of an agent stack (ethernet, ip 192.0.2.10, udp, coap) against libcoap's client
// and server on the kernel end of a veth pair in a network namespace of the test's own, with
// tshark decoding what the layer sends. Needs root, libcoap3-bin, tshark and ethtool; skipped
// otherwise.
#include "agent/tempHome.h"
#include "agent/vethSession.h"
#include "iot/coap.h"
#include "iot/io.h"
#include "peripheralStack.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace vq::test {
namespace {

const std::string pidText = std::to_string(getpid() % 100000);
const std::string kernelEnd = "vqck" + pidText;
const std::string agentEnd = "vqca" + pidText;
const char* const kernelAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";

class coapStacks : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "coap stack tests skipped: " << why;
        if (shell("command -v coap-client-notls >/dev/null && command -v coap-server-notls >/dev/null && "
                  "command -v tshark >/dev/null && command -v ethtool >/dev/null") != 0)
            GTEST_SKIP() << "coap stack tests skipped: libcoap3-bin, tshark or ethtool missing";
        folder = root + "/";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        ASSERT_TRUE(ns.addVethPair(kernelEnd, agentEnd, 1500));
        ASSERT_EQ(ns.run("ethtool -K " + kernelEnd + " tx off rx off >/dev/null 2>&1"), 0);
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        ASSERT_TRUE(ns.enter());
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        std::string reply;
        ASSERT_TRUE(session->command("activate if 0 " + agentEnd, reply)) << reply;
        ASSERT_NE(session->ok("new/e1 " + agentEnd + " ethernet 02:00:00:00:02:10").find("/e1"), std::string::npos);
        ASSERT_NE(session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress + " 255.255.255.0")
                      .find("/h1"),
                  std::string::npos);
        session->ok("new/u1 h1 udp 5683");
        session->ok("new/c1 u1 coap \"fwd\"");
        layer = dynamic_cast<coap*>(protocol::findByTag("c1"));
        ASSERT_NE(layer, nullptr);
        ASSERT_TRUE(eventually([&] { return layer->isReady(); }));
        ASSERT_TRUE(eventually([&] { return shell(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1") == 0; }))
            << "the stack does not answer pings";
    }
    void TearDown() override {
        tshark.reset();
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        tempHome::TearDown();
    }

    // Starts capturing CoAP on the kernel end into a file.
    void capture() {
        tshark = std::make_unique<child>("tcpdump --immediate-mode -U -n -i " + kernelEnd + " -w " + folder + "coap.pcap udp 2>" +
                                         folder + "tshark.txt");
        ASSERT_TRUE(eventually([&] { return readFile(folder + "tshark.txt").find("listening on") != std::string::npos; }));
    }
    // Stops the capture (taken packet by packet, so the last ones are in the file too): how many
    // CoAP messages the layer sent, and how many of the capture were marked malformed or carried
    // an expert warning of the CoAP dissector.
    void decoded(int& fromLayer, int& faulty) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        tshark.reset();
        const std::string file = folder + "coap.pcap";
        fromLayer = faulty = -1;
        const std::string out = folder + "count.txt";
        shell("tshark -r " + file + " -Y 'coap && ip.src==" + stackAddress + "' 2>/dev/null | wc -l >" + out);
        fromLayer = std::atoi(readFile(out).c_str());
        shell("tshark -r " + file + " -Y '_ws.malformed || (coap && _ws.expert.severity >= warning)' 2>/dev/null | wc -l >" + out);
        faulty = std::atoi(readFile(out).c_str());
    }
    // One field of the captured CoAP messages the layer sent that match the filter, a line each.
    std::string sentFields(const std::string& filter, const std::string& field) {
        const std::string out = folder + "fields.txt";
        shell("tshark -r " + folder + "coap.pcap -Y 'coap && ip.src==" + stackAddress + " && " + filter + "' -T fields -e " +
              field + " 2>/dev/null >" + out);
        return readFile(out);
    }
    std::string client(const std::string& arguments) {
        const std::string out = folder + "client.txt";
        shell("timeout 20 coap-client-notls " + arguments + " >" + out + " 2>&1");
        return readFile(out);
    }

    netnsFixture ns;
    std::string folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
    std::unique_ptr<child> tshark;
    coap* layer = nullptr;
};

// libcoap's client against the layer's resources: values, observe notifications, posts reaching
// the write handler and the layer above, the error codes, all decoded cleanly by tshark.
TEST_F(coapStacks, serverAnswersLibcoapsClient) {
    session->ok("new/r1 c1 raw");
    void* temperature = layer->addResource("Temperature", "10C", false);
    void* swtch = layer->addResource("switch", "on", true);
    ASSERT_TRUE(temperature && swtch);
    std::atomic<int> writes{0};
    layer->setWriteHandler([&](void* handle, const std::string& value) {
        ++writes;
        layer->updateResource(handle, value, true);
    });
    ASSERT_NO_FATAL_FAILURE(capture());
    const std::string url = std::string("coap://") + stackAddress + "/";

    EXPECT_NE(client("-m get " + url + "temperature").find("10C"), std::string::npos);

    // An observer for six seconds while the value changes every 800 ms.
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 1; !stop && i < 40; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            layer->updateResource(temperature, std::to_string(10 + i) + "C", true);
        }
    });
    const std::string observed = client("-s 6 -m get " + url + "temperature");
    stop = true;
    changer.join();
    int values = 0;
    for (int i = 1; i < 40; ++i)
        if (observed.find(std::to_string(10 + i) + "C") != std::string::npos) ++values;
    EXPECT_GE(values, 3) << observed;

    const std::string posted = client("-m post -t 0 -e off " + url + "switch");
    EXPECT_EQ(writes.load(), 1) << posted;
    EXPECT_NE(client("-m get " + url + "switch").find("off"), std::string::npos);

    client("-m post -t 0 -e hello " + url + "fwd");
    EXPECT_NE(session->waitEvent("data 68656C6C6F"), "");

    const std::string missing = client("-m get " + url + "nothere");
    EXPECT_NE(missing.find("4.04"), std::string::npos) << missing;
    const std::string put = client("-m put -e x " + url + "switch");
    EXPECT_NE(put.find("4.05"), std::string::npos) << put;
    // Resource discovery: the link format of every resource, the observable ones marked.
    EXPECT_EQ(client("-m get " + url + ".well-known/core"), "</fwd>,</temperature>;obs,</switch>;obs\n");

    int fromLayer = 0, faulty = 0;
    decoded(fromLayer, faulty);
    EXPECT_GE(fromLayer, 8);
    EXPECT_EQ(faulty, 0);
}

// libcoap's client asking for JSON gets 4.06; with its own smaller block size (-b) it gets the
// representation in blocks of that size and puts it together whole.
TEST_F(coapStacks, libcoapsAcceptAndBlockSizeAreHonoured) {
    const std::string value(200, 'q');
    ASSERT_TRUE(layer->addResource("long", value, false));
    ASSERT_NO_FATAL_FAILURE(capture());
    const std::string url = std::string("coap://") + stackAddress + "/";
    const std::string json = client("-m get -A 50 " + url + "long");
    EXPECT_NE(json.find("4.06"), std::string::npos) << json;
    const std::string blocks = client("-m get -b 0,32 " + url + "long");
    EXPECT_NE(blocks.find(value), std::string::npos) << blocks;
    int fromLayer = 0, faulty = 0;
    decoded(fromLayer, faulty);
    EXPECT_GE(fromLayer, 8);   // the 4.06 and the seven blocks of 32 bytes
    EXPECT_EQ(faulty, 0);
}

// The layer as client of libcoap's server: a confirmable GET of /time, an observation ended by a
// cancel, 4.04 for an unknown resource, and a host name refused (the agent's "bad request").
TEST_F(coapStacks, clientDrivesLibcoapsServer) {
    child server(std::string("coap-server-notls -A ") + kernelAddress + " >" + folder + "server.txt 2>&1");
    ASSERT_TRUE(eventually([&] { return shell("ss -Hlun | grep -q '192.0.2.1:5683'") == 0; }));
    ASSERT_NO_FATAL_FAILURE(capture());
    const std::string timeUrl = std::string("coap://") + kernelAddress + "/time";

    const std::string reply = session->ok("query c1 \"GetConfirmable\" \"" + timeUrl + "\"");
    ASSERT_EQ(reply.size(), std::string("GetConfirmable 01234567 (\"\")").size() + timeUrl.size()) << reply;
    EXPECT_EQ(reply.substr(reply.size() - timeUrl.size() - 5), " (\"" + timeUrl + "\")");
    const std::string token = reply.substr(15, 8);
    EXPECT_NE(session->waitEvent("response " + token + " 2.05 \""), "");

    const std::string observe = session->ok("query c1 \"GetConfirmableObserve\" \"" + timeUrl + "\"");
    const std::string watched = observe.substr(22, 8);
    ASSERT_TRUE(eventually([&] {
        session->collect(200);
        return session->countEvents("response " + watched + " 2.05") >= 3;
    }, 10000))
        << session->countEvents("response " + watched);
    session->ok("query c1 \"GetConfirmableCancel\" \"" + timeUrl + "\" \"" + watched + "\"");
    session->collect(1500);
    const size_t afterCancel = session->countEvents("response " + watched);
    session->collect(2500);
    EXPECT_EQ(session->countEvents("response " + watched), afterCancel) << "notifications went on after the cancel";

    const std::string missing = session->ok(std::string("query c1 \"GetConfirmable\" \"coap://") + kernelAddress + "/nothere\"");
    EXPECT_NE(session->waitEvent("response " + missing.substr(15, 8) + " 4.04 \"Not Found\""), "");

    std::string failed;
    EXPECT_FALSE(session->command("query c1 \"GetConfirmable\" \"coap://server.example/time\"", failed));

    const std::string posted = session->ok(std::string("query c1 \"PostNonConfirmable\" \"coap://") + kernelAddress + "/time\" \"\"");
    EXPECT_EQ(posted.substr(0, 19), "PostNonConfirmable ") << posted;

    int fromLayer = 0, faulty = 0;
    decoded(fromLayer, faulty);
    EXPECT_GE(fromLayer, 4);
    EXPECT_EQ(faulty, 0);
    // The empty POST went out non-confirmable, without Content-Format and payload.
    EXPECT_EQ(sentFields("coap.code == 2", "coap.type"), "1\n");
    EXPECT_EQ(sentFields("coap.code == 2 && (coap.opt.ctype || coap.payload)", "coap.mid"), "");
}

// Answers longer than one block (RFC 7959 Block2) from libcoap's server: its 1500-byte
// /example_data and a 20 KB resource put there first come whole, in one "response" event, the
// same bytes libcoap's own client reads.
TEST_F(coapStacks, clientReadsBlockwiseAnswersWhole) {
    child server(std::string("coap-server-notls -d 4 -A ") + kernelAddress + " >" + folder + "server.txt 2>&1");
    ASSERT_TRUE(eventually([&] { return shell("ss -Hlun | grep -q '192.0.2.1:5683'") == 0; }));
    const std::string base = std::string("coap://") + kernelAddress + "/";
    std::string big;
    for (int i = 0; big.size() < 20480; ++i) big += std::to_string(i) + (i % 17 ? "," : ";");
    big.resize(20480);
    ASSERT_TRUE(writeFile(folder + "big.txt", big));
    ASSERT_EQ(client("-m put -f " + folder + "big.txt " + base + "big"), "");
    const std::string example = client("-m get " + base + "example_data");
    ASSERT_GE(example.size(), 1500u) << example;
    const struct {
        const char* path;
        std::string body;
    } resources[] = {{"example_data", example.substr(0, example.find_last_not_of('\n') + 1)}, {"big", big}};
    for (const auto& r : resources) {
        ASSERT_EQ(client("-m get " + base + r.path), r.body + "\n") << "libcoap's own client reads it so";
        const std::string reply = session->ok("query c1 \"GetConfirmable\" \"" + base + r.path + "\"");
        ASSERT_GE(reply.size(), 23u) << reply;
        const std::string line = session->waitEvent("response " + reply.substr(15, 8) + " 2.05 \"");
        const size_t open = line.find('"'), close = line.rfind('"');
        ASSERT_NE(open, close) << line.substr(0, 200);
        const std::string got = line.substr(open + 1, close - open - 1);
        EXPECT_EQ(got.size(), r.body.size()) << r.path;
        EXPECT_TRUE(got == r.body) << r.path;
    }
}

// An observed resource longer than one block: libcoap's server sends each notification of its
// /example_data with the first block only (RFC 7959 section 2.6); the layer fetches the rest and
// reports every representation whole under the observation's token, the one it held at the
// registration and the one a PUT brings.
TEST_F(coapStacks, observedResourceLongerThanABlockIsNotifiedWhole) {
    child server(std::string("coap-server-notls -A ") + kernelAddress + " >" + folder + "server.txt 2>&1");
    ASSERT_TRUE(eventually([&] { return shell("ss -Hlun | grep -q '192.0.2.1:5683'") == 0; }));
    const std::string url = std::string("coap://") + kernelAddress + "/example_data";
    auto body = [](size_t size, const char* separator) {
        std::string text;
        for (int i = 0; text.size() < size; ++i) text += std::to_string(i) + separator;
        text.resize(size);
        return text;
    };
    const std::string first = body(3000, ","), second = body(2500, ";");
    ASSERT_TRUE(writeFile(folder + "first.txt", first) && writeFile(folder + "second.txt", second));
    ASSERT_EQ(client("-m put -f " + folder + "first.txt " + url), "");

    const std::string observe = session->ok("query c1 \"GetConfirmableObserve\" \"" + url + "\"");
    ASSERT_GE(observe.size(), 30u) << observe;
    const std::string watched = observe.substr(22, 8);
    EXPECT_NE(session->waitEvent("response " + watched + " 2.05 \"" + first + "\""), "") << "the registration's";
    ASSERT_EQ(client("-m put -f " + folder + "second.txt " + url), "");
    EXPECT_NE(session->waitEvent("response " + watched + " 2.05 \"" + second + "\""), "") << "the notification's";
    session->ok("query c1 \"GetConfirmableCancel\" \"" + url + "\" \"" + watched + "\"");
}

// An observer whose port has closed acknowledges nothing: its notifications, though the value
// changes every second, take over the retransmissions of the one in flight, and after those
// (RFC 7641 section 4.5.2) the observer is dropped: nothing more goes to its port.
TEST_F(coapStacks, observerThatIsGoneIsDroppedAfterOneNotificationsRetransmissions) {
    session->ok("new/s1 c1 \"iotSensor\"");
    session->ok("set s1 \"List\" \"1:Temperature:10C:15C:20C>\"");
    session->ok("set s1 \"Refresh_Timer\" 0");
    // Gaps of 1, 1, 2 and 4 s on the one-second tick.
    for (auto [key, value] : {std::pair{"Ack_Timeout", "0.5"}, {"Ack_Random_Factor", "1.0"}, {"Max_Transmit", "3"}})
        session->ok(std::string("set c1 \"") + key + "\" \"" + value + "\"");
    ASSERT_NO_FATAL_FAILURE(capture());
    const std::string script = folder + "observer.py";
    ASSERT_TRUE(writeFile(script, std::string("import socket\n"
                                              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                              "s.bind(('") + kernelAddress + "', 40123))\n"
                                  "s.settimeout(10)\n"
                                  "s.sendto(bytes([0x44, 1, 0x12, 0x34, 1, 2, 3, 4, 0x60, 0x5b]) + b'temperature', ('" +
                                  stackAddress + "', 5683))\n"
                                  "first = s.recv(1500)\n"
                                  "second = s.recv(1500)\n"
                                  "print(first[1] == 0x45, second[0] >> 4 & 3 == 0, flush=True)\n"
                                  "s.close()\n"));
    EXPECT_EQ(commandOutput("timeout 20 python3 " + script + " 2>&1"), "True True\n") << "registered, a CON notification";
    std::this_thread::sleep_for(std::chrono::seconds(25));
    const std::string stopped = commandOutput("date +%s.%N");
    int fromLayer = 0, faulty = 0;
    decoded(fromLayer, faulty);
    const std::string times = sentFields("udp.dstport == 40123", "frame.time_epoch");
    std::vector<double> sent;
    std::istringstream in(times);
    for (double t; in >> t;) sent.push_back(t);
    ASSERT_GE(sent.size(), 4u) << "the notifications and their retransmissions:\n" << times;
    EXPECT_LT(sent.back(), std::atof(stopped.c_str()) - 10) << "still notified 15 s after it went:\n" << times;
    EXPECT_EQ(faulty, 0);
}

// A confirmable request sent twice with one message id from one endpoint (a Python socket
// client) gets two identical acknowledgements and reaches its handler once: a GET whose value
// changed in between is answered the first value again, a POST calls the write handler once.
TEST_F(coapStacks, repeatedConfirmableRequestIsAnsweredFromTheStore) {
    if (shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "no python3";
    void* temperature = layer->addResource("Temperature", "10C", false);
    void* swtch = layer->addResource("switch", "on", true);
    ASSERT_TRUE(temperature && swtch);
    std::atomic<int> writes{0};
    layer->setWriteHandler([&](void*, const std::string&) { ++writes; });
    const std::string script = folder + "repeat.py";
    std::ofstream(script) << "import socket, sys\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "s.bind(('" << kernelAddress << "', int(sys.argv[2])))\n"
                             "s.settimeout(5)\n"
                             "s.sendto(bytes.fromhex(sys.argv[1]), ('" << stackAddress << "', 5683))\n"
                             "print(s.recv(1500).hex())\n";
    struct repeat {
        const char* what;
        std::string datagram;   // CON, token 55, message id as given
        int port;
    };
    const std::string path = "bb74656d7065726174757265";   // Uri-Path "temperature"
    for (const repeat& r : {repeat{"GET", "41011234" "55" + path, 40123},
                            repeat{"POST", "41021235" "55" "b6737769746368" "10" "ff6f6666", 40124}}) {
        SCOPED_TRACE(r.what);
        const std::string out = folder + "repeat.txt";
        auto send = [&] {
            shell("timeout 10 python3 " + script + " " + r.datagram + " " + std::to_string(r.port) + " >" + out + " 2>&1");
            return readFile(out);
        };
        const std::string first = send();
        layer->updateResource(temperature, "99C", false);
        const std::string second = send();
        EXPECT_EQ(first.substr(0, 2), "61") << first;   // ACK, token length 1
        EXPECT_EQ(first.substr(4, 6), r.datagram.substr(4, 6)) << "message id and token: " << first;
        EXPECT_EQ(first, second);
        if (std::string(r.what) == "GET") {
            EXPECT_NE(second.find("ff313043"), std::string::npos) << "10C: " << second;
        }
        layer->updateResource(temperature, "10C", false);
    }
    EXPECT_EQ(writes.load(), 1);
}

// Over IPv6 (an ipv6 layer beside the IPv4 one): libcoap's client reads a resource of the
// layer, and the layer's client reads /time of libcoap's server.
TEST_F(coapStacks, servesAndAsksOverIpv6) {
    ASSERT_EQ(ns.run("sysctl -qw net.ipv6.conf." + kernelEnd + ".disable_ipv6=0"), 0);
    ASSERT_EQ(ns.run("ip -6 addr add 2001:db8:21::1/64 dev " + kernelEnd + " nodad"), 0);
    ASSERT_NE(session->ok("new/h6 e1 ipv6 2001:db8:21::10 2001:db8:21::1 ffff:ffff:ffff:ffff::").find("/h6"),
              std::string::npos);
    session->ok("new/u6 h6 udp 5684");
    session->ok("new/c6 u6 coap \"fwd\"");
    auto* six = dynamic_cast<coap*>(protocol::findByTag("c6"));
    ASSERT_NE(six, nullptr);
    ASSERT_TRUE(eventually([&] { return six->isReady(); }));
    ASSERT_NE(six->addResource("Temperature", "10C", false), nullptr);
    // The address is tentative for a moment: the first answer may take a few tries.
    std::string got;
    EXPECT_TRUE(eventually([&] {
        got = client("-B 2 -m get coap://[2001:db8:21::10]:5684/temperature");
        return got.find("10C") != std::string::npos;
    }, 15000)) << got;

    child server("coap-server-notls -A 2001:db8:21::1 >" + folder + "server6.txt 2>&1");
    ASSERT_TRUE(eventually([&] { return shell("ss -Hlun | grep -q '\\[2001:db8:21::1\\]:5683'") == 0; }));
    const std::string timeUrl = "coap://[2001:db8:21::1]/time";
    const std::string reply = session->ok("query c6 \"GetConfirmable\" \"" + timeUrl + "\"");
    ASSERT_EQ(reply.substr(0, 15), "GetConfirmable ") << reply;
    EXPECT_NE(session->waitEvent("response " + reply.substr(15, 8) + " 2.05 \""), "") << reply;
}

// A request to the All-CoAP-Nodes groups (IPv4 and IPv6) reaches the layer: resource discovery
// and a resource are answered Non-confirmable from the layer's own address within the leisure; a
// resource it does not have draws nothing. The client waits twice the leisure, for a loaded
// machine (the answer goes out at the layer's next tick after its random point).
TEST_F(coapStacks, theAllCoapNodesGroupsAreAnsweredFromTheLayersOwnAddress) {
    ASSERT_NE(layer->addResource("Temperature", "10C", false), nullptr);
    ASSERT_EQ(ns.run("ip route add 224.0.0.0/4 dev " + kernelEnd), 0);
    ASSERT_NO_FATAL_FAILURE(capture());
    const std::string core = client("-N -B 10 -m get coap://224.0.1.187/.well-known/core");
    EXPECT_NE(core.find("</temperature>"), std::string::npos) << core;
    const std::string value = client("-N -B 10 -m get coap://224.0.1.187/temperature");
    EXPECT_NE(value.find("10C"), std::string::npos) << value;
    client("-N -B 7 -m get coap://224.0.1.187/nothere");
    int fromLayer = 0, faulty = 0;
    decoded(fromLayer, faulty);
    EXPECT_EQ(fromLayer, 2);   // the two answers; nothing for the missing resource
    EXPECT_EQ(faulty, 0);
    EXPECT_EQ(sentFields("coap.type == 1", "coap.code"), "69\n69\n");
    EXPECT_EQ(sentFields("ip.dst == 224.0.1.187", "coap.code"), "");

    // The same over IPv6, to ff02::fd on the link.
    ASSERT_EQ(ns.run("sysctl -qw net.ipv6.conf." + kernelEnd + ".disable_ipv6=0"), 0);
    ASSERT_EQ(ns.run("ip -6 addr add 2001:db8:22::1/64 dev " + kernelEnd + " nodad"), 0);
    ASSERT_NE(session->ok("new/h6 e1 ipv6 2001:db8:22::10 2001:db8:22::1 ffff:ffff:ffff:ffff::").find("/h6"),
              std::string::npos);
    session->ok("new/u6 h6 udp 5683");
    session->ok("new/c6 u6 coap \"fwd\"");
    auto* six = dynamic_cast<coap*>(protocol::findByTag("c6"));
    ASSERT_NE(six, nullptr);
    ASSERT_TRUE(eventually([&] { return six->isReady(); }));
    ASSERT_NE(six->addResource("Humidity", "40%", false), nullptr);
    std::string got;
    EXPECT_TRUE(eventually([&] {
        got = client("-N -B 10 -m get coap://[ff02::fd%" + kernelEnd + "]/humidity");
        return got.find("40%") != std::string::npos;
    }, 45000)) << got;
}

// An emulated sensor and actuator on the coap layer, read, observed and set by libcoap's client.
TEST_F(coapStacks, sensorAndActuatorServeLibcoapsClient) {
    session->ok("new/s1 c1 \"iotSensor\"");
    session->ok("set s1 \"List\" \"1:Temperature:10C:15C:20C>3:Noise:10dba:20dba>\"");
    session->ok("set s1 \"Refresh_Timer\" 0");
    session->ok("new/a1 c1 \"iotActuator\"");
    session->ok("set a1 \"List\" \"switch:on>\"");
    const std::string listing = session->ok("get s1");
    EXPECT_NE(listing.find("List \"3:Noise:10dba:20dba>1:Temperature:10C:15C:20C>\""), std::string::npos) << listing;
    ASSERT_NO_FATAL_FAILURE(capture());
    const std::string url = std::string("coap://") + stackAddress + "/";

    const std::string first = client("-m get " + url + "temperature");
    EXPECT_TRUE(first.find("10C") != std::string::npos || first.find("15C") != std::string::npos ||
                first.find("20C") != std::string::npos)
        << first;
    const std::string observed = client("-s 9 -m get " + url + "temperature");
    // The client prints the values one after another; each notification changes the value.
    std::vector<std::string> values;
    for (size_t at = 0; at + 3 <= observed.size();) {
        const std::string piece = observed.substr(at, 3);
        if (piece == "10C" || piece == "15C" || piece == "20C") {
            values.push_back(piece);
            at += 3;
        } else {
            ++at;
        }
    }
    EXPECT_GE(values.size(), 3u) << observed;
    for (size_t i = 1; i < values.size(); ++i) EXPECT_NE(values[i], values[i - 1]) << observed;
    EXPECT_NE(session->waitEvent("readout Temperature "), "");

    EXPECT_NE(client("-m get " + url + "switch").find("on"), std::string::npos);
    // An observer of /switch hears of the posted value.
    const std::string watching = folder + "switch-observer.txt";
    {
        child observer("timeout 20 coap-client-notls -s 4 -m get " + url + "switch >" + watching + " 2>&1");
        ASSERT_TRUE(eventually([&] { return readFile(watching).find("on") != std::string::npos; })) << readFile(watching);
        client("-m post -t 0 -e off " + url + "switch");
        EXPECT_TRUE(eventually([&] { return readFile(watching).find("off") != std::string::npos; })) << readFile(watching);
    }
    EXPECT_NE(session->waitEvent("readout switch off"), "");
    EXPECT_NE(client("-m get " + url + "switch").find("off"), std::string::npos);

    // Beside the device layers, a raw layer gets what is posted to the forward resource.
    session->ok("new/r1 c1 raw");
    client("-m post -t 0 -e hello " + url + "fwd");
    EXPECT_NE(session->waitEvent("data 68656C6C6F"), "");

    int fromLayer = 0, faulty = 0;
    decoded(fromLayer, faulty);
    EXPECT_GE(fromLayer, 6);
    EXPECT_EQ(faulty, 0);
    // Every value the layer answered (2.05) is text/plain: Content-Format 0.
    // The temperature's notifications carry rising Observe numbers.
    std::istringstream numbers(sentFields("coap.opt.observe && frame matches \"[0-9]{2}C$\"", "coap.opt.observe"));
    std::vector<long> observes;
    for (long n; numbers >> n;) observes.push_back(n);
    EXPECT_GE(observes.size(), 3u);
    for (size_t i = 1; i < observes.size(); ++i) EXPECT_GT(observes[i], observes[i - 1]);
    EXPECT_NE(sentFields("coap.code == 69 && coap.opt.ctype == \"text/plain; charset=utf-8\"", "coap.mid"), "");
    EXPECT_EQ(sentFields("coap.code == 69 && !(coap.opt.ctype == \"text/plain; charset=utf-8\")", "coap.mid"), "");
}

// The emulated peripherals on the coap layer: a bmp280 on an i2c bus whose readouts libcoap's
// client reads and observes, the bus queries, and a gpio board whose input port it reads and
// whose output port it writes.
TEST_F(coapStacks, emulatedSensorAndGpioBoardServeLibcoapsClient) {
    session->ok("new/i1 c1 i2c 118 \"/dev/i2c-1\" \"Temperature\"");
    const std::string url = std::string("coap://") + stackAddress + "/";
    EXPECT_NE(client("-m get " + url + "temperature").find("unknown"), std::string::npos);
    EXPECT_EQ(session->ok("get i1").substr(session->ok("get i1").find("set i1 Address")),
              "set i1 Address 118\nset i1 Topic Temperature\nset i1 Virtual 0\nset i1 Readout unknown\n"
              "set i1 Device /dev/i2c-1");
    session->ok("new/b1 i1 bmp280 1000");
    session->ok("set i1 \"Virtual\" 1");

    // The readouts follow their sequence, one every second tick; an observer gets them as they come.
    const std::vector<std::string> sequence = {"27.43C", "30.24C", "33.34C", "36.75C", "40.52C", "36.57C", "33.00C"};
    const std::string observed = client("-s 7 -m get " + url + "temperature");
    std::vector<size_t> seen;
    for (size_t at = 0; (at = observed.find('C', at)) != std::string::npos; ++at) {
        if (at < 5) continue;
        const std::string value = observed.substr(at - 5, 6);
        for (size_t i = 0; i < sequence.size(); ++i)
            if (sequence[i] == value) seen.push_back(i);
    }
    ASSERT_GE(seen.size(), 2u) << observed;
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << observed;
    EXPECT_NE(session->waitEvent("readout  27.43C"), "");
    EXPECT_NE(session->waitEvent("readout  30.24C"), "");

    EXPECT_EQ(session->ok("query i1 \"Read\" 2"), "0000");
    EXPECT_NE(session->waitEvent("data 0000"), "");
    EXPECT_EQ(session->ok("query i1 \"ReadUnBlock\" 4"), "ok");
    EXPECT_EQ(session->countEvents("data 00000000"), 0u) << "the reply comes first";
    EXPECT_NE(session->waitEvent("data 00000000"), "");
    std::string reply;
    EXPECT_FALSE(session->command("query i1 \"Write\" 0A0B", reply)) << reply;

    session->ok("new/g1 c1 gpio");
    auto* board = dynamic_cast<io*>(protocol::findByTag("g1"));
    ASSERT_NE(board, nullptr);
    auto access = std::make_shared<recordingPortAccess>();
    board->setPortAccess(access);
    session->ok("set g1 \"Input_Port_List\" \"Port 3,Port 4\"");
    session->ok("set g1 \"Output_Port_List\" \"Port 5\"");
    // The first scan after the lists makes the resources.
    ASSERT_TRUE(eventually([&] { return client("-m get " + url + "port_3") == "0\n"; })) << client("-m get " + url + "port_3");
    const std::string posted = client("-v 7 -m post -t 0 -e 1 " + url + "port_5");
    EXPECT_NE(posted.find("c:2.04"), std::string::npos) << posted;
    EXPECT_EQ(access->of("high"), std::vector<int>{5});
    EXPECT_EQ(session->ok("query g1 \"Read\" 3"), "0");
    EXPECT_EQ(session->ok("query g1 \"Write_Hi\" 5"), "true");
    EXPECT_FALSE(session->command("query g1 \"PWM_Start\" 5 50", reply));
    EXPECT_FALSE(session->command("query g1 \"Enable_Interrupt\" 5", reply));
    session->ok("set g1 \"Input_Port_List\" \"Port 70\"");
    EXPECT_TRUE(board->inputList().empty());
}

// A bmp280 with pressure on an spi bus: libcoap's client observes its readouts, pressure and
// temperature in turn on the bus's resource, until the bus stops being Virtual and again once it
// is Virtual again; an ads1015 beside it on an i2c bus answers its sensing queries and never
// makes a readout.
TEST_F(coapStacks, emulatedSensorOnSpiServesLibcoapsClientWhileTheBusIsVirtual) {
    session->ok("new/p1 c1 spi \"/dev/spidev0.0\" 0 1000000 8 \"Pressure\"");
    session->ok("new/b1 p1 bmp280 1000");
    session->ok("set b1 \"Pressure\" 1");
    session->ok("set b1 \"Topic\" \"Pressure\"");
    session->ok("set p1 \"Virtual\" 1");
    session->ok("new/i2 c1 i2c 72 \"/dev/i2c-1\" \"adc\"");
    session->ok("set i2 \"Virtual\" 1");
    session->ok("new/d1 i2 ads1015 1000");
    session->ok("set d1 \"Topic\" \"adc\"");
    EXPECT_EQ(session->ok("query d1 \"Start_Sensing\""), "ok");

    const std::string observed = client(std::string("-s 7 -m get coap://") + stackAddress + "/pressure");
    // Pressure and temperature in turn; the temperatures follow their drift, and every value
    // observed was raised as a readout event.
    const std::vector<std::string> temperatures = {"27.43C", "30.24C", "33.34C", "36.75C", "40.52C", "36.57C", "33.00C"};
    static const std::regex readout(R"(\d+\.\d\d(hPA|C))");
    std::vector<std::string> values;
    for (auto it = std::sregex_iterator(observed.begin(), observed.end(), readout); it != std::sregex_iterator(); ++it)
        values.push_back(it->str());
    ASSERT_GE(values.size(), 4u) << observed;
    int last = -1;
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_NE(session->waitEvent("readout Pressure " + values[i] + "\n"), "") << values[i];
        const bool pressure = values[i].ends_with("hPA");
        if (i > 0) {
            EXPECT_NE(pressure, values[i - 1].ends_with("hPA")) << observed;
        }
        if (pressure) continue;
        const int at = int(std::find(temperatures.begin(), temperatures.end(), values[i]) - temperatures.begin());
        ASSERT_LT(at, int(temperatures.size())) << values[i];
        if (last >= 0) {
            EXPECT_EQ(at, last + 1) << observed;
        }
        last = at;
    }

    // Not Virtual: no readouts. A tick under way when the set came may still end in one.
    session->ok("set p1 \"Virtual\" 0");
    session->collect(2500);
    const size_t stopped = session->countEvents("readout Pressure ");
    session->collect(3000);
    EXPECT_EQ(session->countEvents("readout Pressure "), stopped);
    session->ok("set p1 \"Virtual\" 1");
    EXPECT_TRUE(eventually([&] {
        session->collect(200);
        return session->countEvents("readout Pressure ") > stopped;
    })) << "readouts resume";

    // Stop_Sensing stops the readouts (a tick under way may still end in one); Start_Sensing
    // resumes them.
    EXPECT_EQ(session->ok("query b1 \"Stop_Sensing\""), "ok");
    session->collect(2500);
    const size_t halted = session->countEvents("readout Pressure ");
    session->collect(4000);
    EXPECT_EQ(session->countEvents("readout Pressure "), halted) << "readouts after Stop_Sensing";
    EXPECT_EQ(session->ok("query b1 \"Start_Sensing\""), "ok");
    EXPECT_TRUE(eventually([&] {
        session->collect(200);
        return session->countEvents("readout Pressure ") > halted;
    })) << "readouts resume";

    EXPECT_EQ(session->ok("query d1 \"Stop_Sensing\""), "ok");
    EXPECT_EQ(session->countEvents("readout adc"), 0u);
}

// A confirmable GET to a port where nothing answers leaves the stack once and Max_Transmit times
// more, on the interface timer's ticks, with one message id and gaps that double.
TEST_F(coapStacks, unansweredConfirmableRequestIsRetransmitted) {
    session->ok("set c1 \"Ack_Timeout\" 1");
    const std::string file = folder + "silent.pcap";
    child dump("tcpdump -U -n -i " + kernelEnd + " -w " + file + " udp dst port 5699 2>" + folder + "dump.txt");
    ASSERT_TRUE(eventually([&] { return readFile(folder + "dump.txt").find("listening on") != std::string::npos; }));
    session->ok(std::string("query c1 \"GetConfirmable\" \"coap://") + kernelAddress + ":5699/x\"");
    // 1 to 2 s, then about 2, 4 and 8 s: all sent within 20 s.
    ASSERT_TRUE(eventually([&] { return readPcapFrames(file).size() >= 5; }, 25000)) << readPcapFrames(file).size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    dump.stop();
    const auto frames = readPcapFrames(file);
    ASSERT_EQ(frames.size(), 5u);
    const std::string out = folder + "ids.txt";
    shell("tshark -r " + file + " -T fields -e coap.mid -e frame.time_relative 2>/dev/null >" + out);
    std::istringstream in(readFile(out));
    std::vector<std::string> ids;
    std::vector<double> times;
    std::string id;
    double time = 0;
    while (in >> id >> time) {
        ids.push_back(id);
        times.push_back(time);
    }
    ASSERT_EQ(ids.size(), 5u) << readFile(out);
    for (const std::string& other : ids) EXPECT_EQ(other, ids[0]);
    for (size_t i = 2; i < times.size(); ++i)
        EXPECT_GT(times[i] - times[i - 1], times[i - 1] - times[i - 2]) << "gap " << i;
    layer->set("Ack_Timeout", "2");   // the process-wide value back for the other tests
}

} // namespace
} // namespace vq::test
