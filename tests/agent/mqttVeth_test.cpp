// The mqtt layer of an agent stack (ethernet, ip 192.0.2.10, tcp 1883, mqtt) against the mosquitto
// broker and clients on the kernel end of a veth pair, in a network namespace of the test's own:
// the client role talks to mosquitto, mosquitto's clients talk to the layer's broker.
// Needs root, mosquitto and mosquitto-clients; skipped otherwise.
#include "../iot/peripheralStack.h"
#include "applayers/tlsTestCerts.h"
#include "core/util/files.h"
#include "iot/io.h"
#include "iot/mqtt.h"
#include "link/linkTestUtil.h"
#include "tempHome.h"
#include "vethSession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {
namespace {

const char* const kernelEnd = "vqmk";
const char* const agentEnd = "vqms";
const char* const kernelAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";

// Whether a line of the text holds both parts.
bool lineWith(const std::string& text, const std::string& first, const std::string& second) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) return true;
    return false;
}

class mqttStacks : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "mqtt stack tests skipped: " << why;
        if (shell("command -v mosquitto >/dev/null && command -v mosquitto_pub >/dev/null && "
                  "command -v mosquitto_sub >/dev/null && command -v ethtool >/dev/null") != 0)
            GTEST_SKIP() << "mqtt stack tests skipped: mosquitto, mosquitto-clients or ethtool missing";
        folder = getTempFolder();
        ASSERT_FALSE(folder.empty());
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500))
            GTEST_SKIP() << "mqtt stack tests skipped: cannot create a veth pair";
        if (ns.run(std::string("ethtool -K ") + kernelEnd + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "mqtt stack tests skipped: ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "mqtt stack tests skipped: cannot enter the namespace";
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        ASSERT_NO_FATAL_FAILURE(buildStack());
    }
    void TearDown() override {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        programs.clear();
        ns.leave();
        tempHome::TearDown();
    }

    void buildStack() {
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
        ASSERT_NE(session->ok(std::string("new/e1 ") + agentEnd + " ethernet 02:00:00:00:02:10").find("/e1"),
                  std::string::npos);
        ASSERT_NE(session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress + " 255.255.255.0")
                      .find("/h1"),
                  std::string::npos);
        ASSERT_TRUE(eventually([&] {
            return shell(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1") == 0;
        })) << "the stack does not answer pings";
        ASSERT_NE(session->ok("new/t1 h1 tcp 1883").find("/t1"), std::string::npos);
        ASSERT_NE(session->ok("new/m1 t1 mqtt").find("/m1"), std::string::npos);
    }
    std::string out(const std::string& name) { return folder + name; }
    bool fileHolds(const std::string& path, const std::string& text, int ms = waitMs) {
        return eventually([&] { return readFile(path).find(text) != std::string::npos; }, ms);
    }
    // A program of the test, ended (SIGTERM) with the test; its output goes to the file.
    void start(const std::string& command, const std::string& file) {
        programs.push_back(std::make_unique<child>(command + " >" + file + " 2>&1"));
    }
    // mosquitto on the kernel end's address; the log shows every packet.
    void startBroker(int port, bool anonymous) {
        const std::string conf = out("mosquitto-" + std::to_string(port) + ".conf");
        std::ofstream(conf) << "listener " << port << " " << kernelAddress << "\n"
                            << "allow_anonymous " << (anonymous ? "true" : "false") << "\n"
                            << "persistence false\nlog_dest stderr\nlog_type all\n";
        brokerLog = out("mosquitto-" + std::to_string(port) + ".log");
        start("mosquitto -v -c " + conf, brokerLog);
        ASSERT_TRUE(fileHolds(brokerLog, "Opening ipv4 listen socket")) << readFile(brokerLog);
    }
    // tshark on the kernel end; checkCapture ends it and answers the MQTT packets it decoded.
    bool startCapture() {
        if (shell("command -v tshark >/dev/null") != 0) return false;
        capture = out("mqtt.pcapng");
        const std::string log = out("tshark.log");
        start(std::string("tshark -n -i ") + kernelEnd + " -w " + capture, log);
        if (!fileHolds(log, "Capturing on")) return false;
        // Capturing for certain once a ping shows in the file.
        return eventually([&] {
            shell(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1");
            return !commandOutput("tshark -n -r " + capture + " -Y icmp 2>/dev/null").empty();
        });
    }
    // The MQTT message types decoded, and the frames tshark found malformed.
    std::set<int> checkCapture(std::string& malformed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (auto& p : programs) p->stop();
        std::string types = commandOutput("tshark -n -r " + capture + " -Y mqtt -T fields -e mqtt.msgtype");
        malformed = commandOutput("tshark -n -r " + capture + " -Y _ws.malformed -T fields -e frame.number");
        for (char& c : types)
            if (c == ',') c = '\n';
        std::set<int> out;
        std::istringstream in(types);
        for (int t; in >> t;) out.insert(t);
        return out;
    }
    // broker.pem and broker.key in the certificates' folder: the kernel end's address, signed by
    // their root.
    static constexpr const char* keyOptions = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    bool makeBrokerCertificate(const tlsTestCerts& certs) {
        return shell("cd '" + certs.folder + "' && echo subjectAltName=IP:" + kernelAddress + " >broker.ext && openssl req" +
                     keyOptions + "-keyout broker.key -out broker.csr -subj /CN=vq-broker && openssl x509 -req -in broker.csr"
                     " -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile broker.ext -out broker.pem >/dev/null 2>&1") == 0;
    }
    void configureClient(const std::string& url) {
        for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"Url", url}, {"ClientId", "vq-i1"}, {"Topic", "vq/in"}, {"QoS", "1"}, {"Enable_Publish", "1"}}) {
            session->ok("set m1 \"" + key + "\" \"" + value + "\"");
        }
        session->ok("set m1 \"Enable_Subscribe\" 1");   // the tick connects from now on
    }

    netnsFixture ns;
    std::string folder, brokerLog, capture;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
    std::vector<std::unique_ptr<child>> programs;
};

// The client connects from the stack's address and a port of its own, subscribes to its Topic,
// takes publications as "data" events (pieces of 128 bytes, control characters shown as "."),
// and publishes to mosquitto's subscribers, retained ones included.
TEST_F(mqttStacks, clientTalksToMosquitto) {
    ASSERT_NO_FATAL_FAILURE(startBroker(1883, true));
    const bool capturing = startCapture();
    EXPECT_EQ(listed(session->ok("get m1"), "Status"), "0");
    configureClient(kernelAddress);
    ASSERT_NE(session->waitEvent("event m1 connected 0"), "") << readFile(brokerLog);
    ASSERT_NE(session->waitEvent("event m1 request 0"), "") << "the subscription";
    const std::string log = readFile(brokerLog);
    const size_t from = log.find(std::string("New client connected from ") + stackAddress + ":");
    ASSERT_NE(from, std::string::npos) << log;
    // Bound to the tcp layer's port plus the process's connection count (1884 for the first).
    const int localPort = std::atoi(log.c_str() + log.find(':', from + 26) + 1);
    EXPECT_TRUE(localPort > 1883 && localPort < 1883 + 64) << log;
    EXPECT_NE(log.find("as vq-i1"), std::string::npos) << log;
    EXPECT_NE(log.find("vq-i1 1 vq/in"), std::string::npos) << "subscribed to vq/in with QoS 1:\n" << log;
    EXPECT_EQ(listed(session->ok("get m1"), "Status"), "1");

    const std::string pub = std::string("mosquitto_pub -h ") + kernelAddress + " ";
    ASSERT_EQ(shell(pub + "-t vq/in -m to-agent-7 -q 1"), 0);
    EXPECT_NE(session->waitEvent("event m1 data to-agent-7 1"), "");

    ASSERT_EQ(shell(pub + "-t vq/in -m \"$(printf 'a\\nevent m1 forged 1\\rb')\""), 0);
    EXPECT_NE(session->waitEvent("event m1 data a.event m1 forged 1.b 1"), "");

    // A long payload comes in pieces of the engine's 128-byte buffer, the last flagged 1.
    const std::string big(300, 'x');
    ASSERT_EQ(shell(pub + "-t vq/in -m " + big), 0);
    ASSERT_TRUE(eventually([&] {
        session->collect(100);
        return session->countEvents("event m1 data x") >= 3;
    }));
    std::string joined, flags;
    for (const std::string& e : session->allEvents()) {
        if (e.find("event m1 data x") != 0) continue;
        const size_t start = e.find("data ") + 5, end = e.find(' ', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 128u);
        joined += e.substr(start, end - start);
        flags += e.substr(end + 1, 1);
    }
    EXPECT_EQ(flags, "001");
    EXPECT_EQ(joined, big);

    const std::string subFile = out("sub.txt");
    start(std::string("mosquitto_sub -h ") + kernelAddress + " -v -t vq/out", subFile);
    ASSERT_TRUE(fileHolds(brokerLog, "vq/out")) << "mosquitto_sub subscribed";
    EXPECT_EQ(session->ok("query m1 \"Publish\" \"vq/out\" \"from-agent-42\" 2"), "ok");
    EXPECT_TRUE(fileHolds(subFile, "vq/out from-agent-42")) << readFile(subFile);
    EXPECT_NE(session->waitEvent("event m1 request 0"), "");

    EXPECT_EQ(session->ok("query m1 \"Publish\" \"vq/kept\" \"stays\" 1 1"), "ok");
    ASSERT_NE(session->waitEvent("event m1 request 0"), "");
    const std::string later = std::string("mosquitto_sub -h ") + kernelAddress + " -t vq/kept -C 1 -W 5";
    EXPECT_EQ(commandOutput(later), "stays\n");

    std::string refusal;
    EXPECT_FALSE(session->command("query m1 \"Publish\" \"vq/out\"", refusal)) << "a message is needed";
    EXPECT_EQ(refusal, "error\n");
    if (!capturing) GTEST_SKIP() << "no tshark: the capture is not checked";
    std::string malformed;
    const std::set<int> decoded = checkCapture(malformed);
    for (int type : {1, 2, 3, 4, 8, 9}) EXPECT_TRUE(decoded.count(type)) << "message type " << type;
    EXPECT_EQ(malformed, "") << "malformed frames";
}

TEST_F(mqttStacks, refusedConnectionIsReported) {
    ASSERT_NO_FATAL_FAILURE(startBroker(1885, false));
    configureClient(std::string(kernelAddress) + ":1885");
    EXPECT_NE(session->waitEvent("event m1 connected 5"), "") << readFile(brokerLog);
    EXPECT_EQ(listed(session->ok("get m1"), "Status"), "0");
}

// Publications from above go through an impair layer below the mqtt layer: with 100 % loss none
// reaches mosquitto's subscriber, with 0 % they all do.
TEST_F(mqttStacks, impairBelowDecidesWhichPublicationsLeave) {
    ASSERT_NO_FATAL_FAILURE(startBroker(1883, true));
    ASSERT_NE(session->ok("new/t2 h1 tcp 1890").find("/t2"), std::string::npos);
    ASSERT_NE(session->ok("new/i2 t2 impair").find("/i2"), std::string::npos);
    ASSERT_NE(session->ok("new/m2 i2 mqtt").find("/m2"), std::string::npos);
    ASSERT_NE(session->ok("new/r2 m2 raw").find("/r2"), std::string::npos);
    for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"Url", kernelAddress}, {"ClientId", "vq-i2"}, {"Topic", "vq/imp"}, {"Enable_Publish", "1"}})
        session->ok("set m2 \"" + key + "\" \"" + value + "\"");
    session->ok("set m2 \"Enable_Subscribe\" 1");
    ASSERT_NE(session->waitEvent("event m2 connected 0"), "") << readFile(brokerLog);
    const std::string subFile = out("imp.txt");
    start(std::string("mosquitto_sub -h ") + kernelAddress + " -v -t vq/imp", subFile);
    // The layer's own subscription and mosquitto_sub's, both QoS 0.
    ASSERT_TRUE(eventually([&] {
        const std::string log = readFile(brokerLog);
        size_t count = 0;
        for (size_t at = log.find(" 0 vq/imp\n"); at != std::string::npos; at = log.find(" 0 vq/imp\n", at + 1)) ++count;
        return count >= 2;
    })) << readFile(brokerLog);
    auto hex = [](const std::string& text) {
        std::string h;
        char b[3];
        for (unsigned char c : text) {
            std::snprintf(b, sizeof b, "%02X", c);
            h += b;
        }
        return h;
    };
    session->ok("set i2 \"TX_Loss\" 100");
    for (int i = 0; i < 3; ++i) session->ok("query r2 \"Send," + hex("lost-" + std::to_string(i)) + "\"");
    session->ok("set i2 \"TX_Loss\" 0");
    session->ok("query r2 \"Send," + hex("passed") + "\"");
    EXPECT_TRUE(fileHolds(subFile, "vq/imp passed")) << readFile(subFile);
    EXPECT_EQ(readFile(subFile).find("lost-"), std::string::npos) << readFile(subFile);
}

// With a tls layer below, the client on lwIP's TCP runs TLS to mosquitto's TLS listener with the
// tls layer's root, key and certificate (mosquitto asks for the client's certificate): the
// exchange works both ways and nothing of it shows in clear on the wire. A broker whose
// certificate names another host or comes from another root gets no CONNECT, and a tls layer
// without a key gives no connection at all.
TEST_F(mqttStacks, clientReachesMosquittoThroughTls) {
    tlsTestCerts certs;
    ASSERT_TRUE(certs.make(folder.substr(0, folder.size() - 1))) << "the openssl program made no certificates";
    ASSERT_TRUE(makeBrokerCertificate(certs));
    ASSERT_EQ(shell("cd '" + certs.folder + "' && openssl req -x509" + keyOptions +
                    "-keyout stranger.key -out stranger.pem -days 30 -subj /CN=vq-stranger"
                    " -addext subjectAltName=IP:" + kernelAddress + " >/dev/null 2>&1"),
              0);
    // One TLS listener per broker certificate: the right one, one naming another host, one of
    // another root.
    const std::vector<std::pair<int, std::string>> listeners = {
        {8883, certs.folder + "/broker"}, {8884, certs.folder + "/other"}, {8885, certs.folder + "/stranger"}};
    const std::string conf = out("mosquitto-tls.conf");
    {
        std::ofstream c(conf);
        c << "user root\nper_listener_settings true\npersistence false\nlog_dest stderr\nlog_type all\n";
        for (auto& [port, cert] : listeners)
            c << "listener " << port << " " << kernelAddress << "\nallow_anonymous true\ncafile " << certs.ca()
              << "\ncertfile " << cert << ".pem\nkeyfile " << cert << ".key\nrequire_certificate true\n";
    }
    brokerLog = out("mosquitto-tls.log");
    start("mosquitto -v -c " + conf, brokerLog);
    ASSERT_TRUE(fileHolds(brokerLog, "port 8885")) << readFile(brokerLog);
    const std::string wire = out("tls.pcap"), dumpLog = out("tls-dump.txt");
    auto dump = std::make_unique<child>(std::string("tcpdump --immediate-mode -U -n -i ") + kernelEnd + " -w " + wire + " tcp port 8883 >" +
                                        dumpLog + " 2>&1");
    ASSERT_TRUE(fileHolds(dumpLog, "listening on")) << readFile(dumpLog);

    ASSERT_NE(session->ok("new/t3 h1 tcp 1893").find("/t3"), std::string::npos);
    ASSERT_NE(session->ok("new/s3 t3 tls").find("/s3"), std::string::npos);
    ASSERT_NE(session->ok("new/m3 s3 mqtt").find("/m3"), std::string::npos);
    auto setFiles = [&](const std::string& keyFile) {
        for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"Filename_RootCA", certs.ca()}, {"Filename_Key", keyFile}, {"Filename_Certificate", certs.clientCert()}})
            session->ok("set s3 \"" + name + "\" \"" + value + "\"");
    };
    setFiles(certs.clientKey());
    session->ok("set m3 \"Enable_Publish\" 1");
    const std::string tlsOptions = std::string(" -h ") + kernelAddress + " -p 8883 --cafile " + certs.ca() +
                                   " --cert " + certs.clientCert() + " --key " + certs.clientKey() + " ";
    EXPECT_EQ(session->ok(std::string("query m3 \"Connect\" 60 \"") + kernelAddress + ":8883\" \"vq-tls\""), "ok");
    ASSERT_NE(session->waitEvent("event m3 connected 0"), "") << readFile(brokerLog);
    EXPECT_TRUE(lineWith(readFile(brokerLog), std::string("New client connected from ") + stackAddress + ":", "as vq-tls"))
        << readFile(brokerLog);
    EXPECT_EQ(session->ok("query m3 \"Subscribe\" \"vq/in\" 1"), "ok");
    ASSERT_TRUE(fileHolds(brokerLog, "vq-tls 1 vq/in")) << readFile(brokerLog);
    ASSERT_EQ(shell("mosquitto_pub" + tlsOptions + "-t vq/in -m to-agent-7 -q 1"), 0);
    EXPECT_NE(session->waitEvent("event m3 data to-agent-7 1"), "");
    const std::string subFile = out("tls-sub.txt");
    start("mosquitto_sub" + tlsOptions + "-v -t vq/out", subFile);
    ASSERT_TRUE(fileHolds(brokerLog, "\tvq/out (QoS 0)")) << readFile(brokerLog);
    EXPECT_EQ(session->ok("query m3 \"Publish\" \"vq/out\" \"from-agent-42\" 1"), "ok");
    EXPECT_TRUE(fileHolds(subFile, "vq/out from-agent-42")) << readFile(subFile);
    EXPECT_NE(session->waitEvent("event m3 request 0"), "");
    EXPECT_EQ(session->ok("query m3 \"Disconnect\""), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    dump.reset();
    const std::string captured = readFile(wire);
    EXPECT_GT(captured.size(), 1000u) << readFile(dumpLog);
    for (const char* secret : {"vq-tls", "to-agent-7", "from-agent-42", "vq/in"})
        EXPECT_EQ(captured.find(secret), std::string::npos) << secret << " went out in clear";

    // Brokers the client must not trust, and a tls layer that cannot make a configuration.
    struct refusal {
        const char* what;
        int port;
        bool withKey;
        const char* answer;
    };
    for (const refusal& r : {refusal{"a certificate naming another host", 8884, true, "ok"},
                             refusal{"a certificate of another root", 8885, true, "ok"},
                             refusal{"no key file", 8883, false, "error"}}) {
        SCOPED_TRACE(r.what);
        setFiles(r.withKey ? certs.clientKey() : "");
        const std::string id = "vq-refused-" + std::to_string(r.port);
        // A refused Connect is an error frame.
        std::string reply;
        EXPECT_EQ(session->command("query m3 \"Connect\" 60 \"" + std::string(kernelAddress) + ":" +
                                       std::to_string(r.port) + "\" \"" + id + "\"",
                                   reply),
                  std::string(r.answer) == "ok");
        EXPECT_EQ(reply, std::string(r.answer) + "\n");
        if (std::string(r.answer) == "ok") {
            EXPECT_NE(session->waitEvent("event m3 connected 256"), "");
        }
        EXPECT_EQ(readFile(brokerLog).find(id), std::string::npos) << readFile(brokerLog);
    }
}

// Publications of 200 KB from mosquitto, over plain TCP and through TLS on lwIP's TCP: each
// spans many TCP segments and TLS records, which reach the engine piece by piece; every byte
// reaches it, in order, and the connection stays up.
TEST_F(mqttStacks, longPublicationsArriveWholePlainAndThroughTls) {
    tlsTestCerts certs;
    ASSERT_TRUE(certs.make(folder.substr(0, folder.size() - 1))) << "the openssl program made no certificates";
    ASSERT_TRUE(makeBrokerCertificate(certs));
    const std::string conf = out("mosquitto-long.conf");
    std::ofstream(conf) << "user root\nper_listener_settings true\npersistence false\nlog_dest stderr\nlog_type all\n"
                        << "listener 1883 " << kernelAddress << "\nallow_anonymous true\n"
                        << "listener 8883 " << kernelAddress << "\nallow_anonymous true\ncafile " << certs.ca()
                        << "\ncertfile " << certs.folder << "/broker.pem\nkeyfile " << certs.folder
                        << "/broker.key\nrequire_certificate true\n";
    brokerLog = out("mosquitto-long.log");
    start("mosquitto -c " + conf, brokerLog);
    ASSERT_TRUE(fileHolds(brokerLog, "port 8883")) << readFile(brokerLog);
    // Numbered words, so that a lost or misplaced piece shows.
    std::string payload;
    for (int i = 0; payload.size() < 200000; ++i) payload += std::to_string(1000000 + i) + ",";
    const std::string file = out("long.txt");
    std::ofstream(file) << payload;
    ASSERT_NE(session->ok("new/s4 t1 tls").find("/s4"), std::string::npos);
    ASSERT_NE(session->ok("new/m4 s4 mqtt").find("/m4"), std::string::npos);
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Filename_RootCA", certs.ca()}, {"Filename_Key", certs.clientKey()}, {"Filename_Certificate", certs.clientCert()}})
        session->ok("set s4 \"" + name + "\" \"" + value + "\"");
    struct round {
        const char* layer;
        const char* port;
        std::string pubOptions;
    };
    for (const round& r : {round{"m1", "1883", ""},
                           round{"m4", "8883", " --cafile " + certs.ca() + " --cert " + certs.clientCert() + " --key " +
                                                   certs.clientKey()}}) {
        SCOPED_TRACE(r.port);
        const std::string layer = r.layer, prefix = "event " + layer + " data ";
        session->ok("set " + layer + " \"Enable_Publish\" 1");
        EXPECT_EQ(session->ok("query " + layer + " \"Connect\" 60 \"" + kernelAddress + ":" + r.port + "\" \"vq-long-" + layer + "\""),
                  "ok");
        ASSERT_NE(session->waitEvent("event " + layer + " connected 0"), "") << readFile(brokerLog);
        EXPECT_EQ(session->ok("query " + layer + " \"Subscribe\" \"vq/long\" 0"), "ok");
        ASSERT_TRUE(fileHolds(brokerLog, "vq-long-" + layer + " 0 vq/long")) << readFile(brokerLog);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(shell("mosquitto_pub -h " + std::string(kernelAddress) + " -p " + r.port + r.pubOptions +
                            " -t vq/long -f " + file),
                      0);
        // The data events in order, and how many ended a publication.
        std::string joined;
        size_t ends = 0;
        auto gather = [&] {
            joined.clear();
            ends = 0;
            for (const std::string& e : session->allEvents()) {
                if (e.rfind(prefix, 0) != 0) continue;
                const size_t start = prefix.size(), blank = e.find(' ', start);   // the payload holds no blank
                if (blank == std::string::npos) continue;
                joined += e.substr(start, blank - start);
                if (e.compare(blank + 1, 1, "1") == 0) ++ends;
            }
            return ends == 2;
        };
        EXPECT_TRUE(eventually([&] {
            session->collect(200);
            return gather();
        }, 180000)) << joined.size() << " bytes of " << 2 * payload.size();
        EXPECT_EQ(joined.size(), 2 * payload.size());
        EXPECT_TRUE(joined == payload + payload) << "bytes lost or out of order";
        EXPECT_EQ(session->countEvents("event " + layer + " connected 256"), 0u) << "the connection ended";
    }
}

// Over IPv6 (an ipv6 layer beside the IPv4 one): the client reaches mosquitto by a bracketed Url
// and publishes to its subscriber, and mosquitto's clients use the layer's broker.
TEST_F(mqttStacks, clientAndBrokerWorkOverIpv6) {
    // IPv6 on the kernel end, and on lo, which carries mosquitto's own clients to it.
    for (const std::string& device : {std::string(kernelEnd), std::string("lo")})
        ASSERT_EQ(ns.run("sysctl -qw net.ipv6.conf." + device + ".disable_ipv6=0"), 0) << device;
    ASSERT_EQ(ns.run(std::string("ip -6 addr add 2001:db8:21::1/64 dev ") + kernelEnd + " nodad"), 0);
    const std::string conf = out("mosquitto-6.conf");
    std::ofstream(conf) << "listener 1886 2001:db8:21::1\nallow_anonymous true\npersistence false\n"
                        << "log_dest stderr\nlog_type all\n";
    brokerLog = out("mosquitto-6.log");
    start("mosquitto -v -c " + conf, brokerLog);
    ASSERT_TRUE(fileHolds(brokerLog, "Opening ipv6 listen socket")) << readFile(brokerLog);
    ASSERT_NE(session->ok("new/h6 e1 ipv6 2001:db8:21::10 2001:db8:21::1 ffff:ffff:ffff:ffff::").find("/h6"),
              std::string::npos);
    ASSERT_NE(session->ok("new/t6 h6 tcp 1894").find("/t6"), std::string::npos);
    ASSERT_NE(session->ok("new/m6 t6 mqtt").find("/m6"), std::string::npos);

    const std::string subFile = out("sub6.txt");
    start("mosquitto_sub -h 2001:db8:21::1 -p 1886 -v -t vq/six", subFile);
    ASSERT_TRUE(fileHolds(brokerLog, "\tvq/six (QoS 0)")) << readFile(brokerLog) << readFile(subFile);
    session->ok("set m6 \"Enable_Publish\" 1");
    // The stack's address is tentative for a moment.
    ASSERT_TRUE(eventually([&] { return shell("ping -6 -q -c 1 -W 1 2001:db8:21::10 >/dev/null 2>&1") == 0; }, 15000));
    EXPECT_EQ(session->ok("query m6 \"Connect\" 60 \"[2001:db8:21::1]:1886\" \"vq-six\""), "ok");
    ASSERT_NE(session->waitEvent("event m6 connected 0"), "") << readFile(brokerLog);
    EXPECT_TRUE(lineWith(readFile(brokerLog), "New client connected from 2001:db8:21::10", "as vq-six")) << readFile(brokerLog);
    EXPECT_EQ(session->ok("query m6 \"Publish\" \"vq/six\" \"over-six\""), "ok");
    EXPECT_TRUE(fileHolds(subFile, "vq/six over-six")) << readFile(subFile);

    const std::string brokerSub = out("broker6.txt");
    start("stdbuf -oL mosquitto_sub -d -h 2001:db8:21::10 -p 1894 -v -t b/six", brokerSub);
    ASSERT_TRUE(fileHolds(brokerSub, "received SUBACK")) << readFile(brokerSub);
    ASSERT_EQ(shell("mosquitto_pub -h 2001:db8:21::10 -p 1894 -t b/six -m through-ours"), 0);
    EXPECT_TRUE(fileHolds(brokerSub, "b/six through-ours")) << readFile(brokerSub);
}

// mosquitto's clients against the layer's broker on "tcp 1883": wildcard subscriptions with their
// QoS, retained messages, wills (killed client: sent; clean exit: not) and a kept session.
TEST_F(mqttStacks, brokerServesMosquittoClients) {
    const bool capturing = startCapture();
    const std::string host = std::string(" -h ") + stackAddress + " ";
    auto subscriber = [&](const std::string& options, const std::string& file) {
        start("stdbuf -oL mosquitto_sub -d" + host + options, file);
        return fileHolds(file, "received SUBACK");
    };
    const std::string plus = out("plus.txt"), all = out("all.txt"), levels = out("levels.txt");
    ASSERT_TRUE(subscriber("-v -q 2 -t 'dev/+/temp'", plus)) << readFile(plus);
    ASSERT_TRUE(subscriber("-v -q 2 -t '#'", all)) << readFile(all);
    ASSERT_TRUE(subscriber("-v -q 2 -t '+/+/temp'", levels)) << readFile(levels);
    const std::string pub = "mosquitto_pub" + host;
    ASSERT_EQ(shell(pub + "-t dev/a/temp -m 21C -q 1"), 0);
    ASSERT_EQ(shell(pub + "-t dev/a/hum -m 40 -q 1"), 0);
    ASSERT_EQ(shell(pub + "-t dev/b/temp -m 22C -q 2"), 0);
    for (const std::string& file : {plus, all, levels}) {
        EXPECT_TRUE(fileHolds(file, "dev/b/temp 22C")) << readFile(file);
        const std::string text = readFile(file);
        EXPECT_NE(text.find("dev/a/temp 21C"), std::string::npos) << text;
        EXPECT_TRUE(lineWith(text, "received PUBLISH (d0, q1, r0,", "'dev/a/temp'")) << text;
        EXPECT_TRUE(lineWith(text, "received PUBLISH (d0, q2, r0,", "'dev/b/temp'")) << text;
        EXPECT_EQ(text.find("dev/a/hum 40") != std::string::npos, file == all) << text;
    }

    ASSERT_EQ(shell(pub + "-t r/1 -m kept -r"), 0);
    EXPECT_EQ(commandOutput("mosquitto_sub" + host + "-t r/1 -C 1 -W 5"), "kept\n");

    const std::string wills = out("wills.txt");
    ASSERT_TRUE(subscriber("-v -t w/x", wills));
    const std::string dying = out("dying.txt"), pidFile = out("dying.pid");
    start("sh -c 'stdbuf -oL mosquitto_sub -d" + host + "-t x/y --will-topic w/x --will-payload gone & echo $! >" + pidFile +
              "; wait'",
          dying);
    ASSERT_TRUE(fileHolds(dying, "received SUBACK")) << readFile(dying);
    ASSERT_EQ(shell("kill -9 $(cat " + pidFile + ")"), 0);
    EXPECT_TRUE(fileHolds(wills, "w/x gone")) << readFile(wills);
    const std::string polite = out("polite.txt");
    start("stdbuf -oL mosquitto_sub -d" + host + "-t z/z -C 1 --will-topic w/x --will-payload clean", polite);
    ASSERT_TRUE(fileHolds(polite, "received SUBACK"));
    ASSERT_EQ(shell(pub + "-t z/z -m bye"), 0);
    ASSERT_TRUE(fileHolds(polite, "Client") && fileHolds(polite, "sending DISCONNECT")) << readFile(polite);
    ASSERT_EQ(shell(pub + "-t w/x -m marker"), 0);
    ASSERT_TRUE(fileHolds(wills, "w/x marker"));
    EXPECT_EQ(readFile(wills).find("w/x clean"), std::string::npos) << "a clean exit sends no will";

    const std::string keeper = out("keeper.txt");
    ASSERT_TRUE(subscriber("-c -i keeper -q 1 -t k/1", keeper));
    programs.back()->stop();   // SIGTERM: mosquitto_sub disconnects, the session stays
    ASSERT_EQ(shell(pub + "-t k/1 -m while-away -q 1"), 0);
    EXPECT_EQ(commandOutput("mosquitto_sub" + host + "-c -i keeper -q 1 -t k/1 -C 1 -W 5"), "while-away\n");
    if (!capturing) GTEST_SKIP() << "no tshark: the capture is not checked";
    std::string malformed;
    const std::set<int> decoded = checkCapture(malformed);
    for (int type : {2, 3, 4, 5, 6, 7, 9}) EXPECT_TRUE(decoded.count(type)) << "message type " << type;
    EXPECT_EQ(malformed, "") << "malformed frames";
}

// A client of the layer's broker that puts three PUBLISHes in one segment and spreads a fourth
// over three segments: a subscriber gets all four, in order.
TEST_F(mqttStacks, brokerTakesPacketsWhateverTheSegments) {
    if (shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "no python3";
    const std::string subFile = out("segments.txt");
    start(std::string("stdbuf -oL mosquitto_sub -d -h ") + stackAddress + " -v -t t/seg -C 4", subFile);
    ASSERT_TRUE(fileHolds(subFile, "received SUBACK")) << readFile(subFile);
    const std::string script = out("segments.py");
    std::ofstream(script) << "import socket, time\n"
                             "def packet(kind, body): return bytes([kind, len(body)]) + body\n"
                             "def text(b): return len(b).to_bytes(2, 'big') + b\n"
                             "c = socket.create_connection(('" << stackAddress << "', 1883))\n"
                             "c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)\n"
                             "c.sendall(packet(0x10, text(b'MQTT') + bytes([4, 2, 0, 60]) + text(b'vq-py')))\n"
                             "assert c.recv(4) == b'\\x20\\x02\\x00\\x00'\n"
                             "c.sendall(b''.join(packet(0x30, text(b't/seg') + m) for m in (b'one', b'two', b'three')))\n"
                             "time.sleep(0.3)\n"
                             "p = packet(0x30, text(b't/seg') + b'four-split')\n"
                             "for piece in (p[:1], p[1:6], p[6:]):\n"
                             "    c.send(piece)\n"
                             "    time.sleep(0.3)\n"
                             "c.sendall(b'\\xe0\\x00')\n"
                             "c.close()\n";
    const std::string result = out("segments-py.txt");
    EXPECT_EQ(shell("timeout 20 python3 " + script + " >" + result + " 2>&1"), 0) << readFile(result);
    ASSERT_TRUE(fileHolds(subFile, "t/seg four-split")) << readFile(subFile);
    const std::string got = readFile(subFile);
    size_t at = 0;
    for (const char* m : {"t/seg one\n", "t/seg two\n", "t/seg three\n", "t/seg four-split\n"}) {
        const size_t found = got.find(m, at);
        EXPECT_NE(found, std::string::npos) << m << " in order:\n" << got;
        if (found != std::string::npos) at = found;
    }
}

// Connections the layer's broker ends, seen by raw-socket clients: a keep-alive run out, a
// client id taken over, topics that are not UTF-8 or hold a wildcard and a remaining length of
// five bytes each get the broker's FIN, and none of their publications reaches a subscriber to
// everything. A client reset (RST) has its will published at once, with keep-alive 0 as with 60.
TEST_F(mqttStacks, brokerClosesDeadAndBrokenConnectionsAndResetsSendTheirWills) {
    if (shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "no python3";
    const std::string allFile = out("everything.txt");
    start(std::string("stdbuf -oL mosquitto_sub -d -h ") + stackAddress + " -v -t '#'", allFile);
    ASSERT_TRUE(fileHolds(allFile, "received SUBACK")) << readFile(allFile);
    const std::string script = out("dead.py");
    std::ofstream(script) << "import socket, struct, sys, time\n"
                             "HOST = '" << stackAddress << "'\n"
                             "def length(n):\n"
                             "    out = b''\n"
                             "    while True:\n"
                             "        d, n = n % 128, n // 128\n"
                             "        out += bytes([d | (0x80 if n else 0)])\n"
                             "        if not n: return out\n"
                             "def packet(kind, body): return bytes([kind]) + length(len(body)) + body\n"
                             "def text(b): return len(b).to_bytes(2, 'big') + b\n"
                             "def opened(cid, keep=60, will=None):\n"
                             "    flags, tail = 2, b''\n"
                             "    if will: flags, tail = 6, text(will[0]) + text(will[1])\n"
                             "    c = socket.create_connection((HOST, 1883), timeout=10)\n"
                             "    c.sendall(packet(0x10, text(b'MQTT') + bytes([4, flags]) + keep.to_bytes(2, 'big') + text(cid) + tail))\n"
                             "    assert c.recv(4) == b'\\x20\\x02\\x00\\x00', cid\n"
                             "    return c\n"
                             "def ends(c, within=8):\n"
                             "    c.settimeout(within)\n"
                             "    try:\n"
                             "        while c.recv(100): pass\n"
                             "        return 'fin'\n"
                             "    except socket.timeout: return 'open'\n"
                             "    except OSError as e: return 'error ' + str(e)\n"
                             "def report(name, result): print(name, result, flush=True)\n"
                             "c = opened(b'idle', keep=1)\n"
                             "t = time.time()\n"
                             "report('keep-alive', ends(c))\n"
                             "report('keep-alive-early', time.time() - t < 1.4)\n"
                             "a = opened(b'same')\n"
                             "b = opened(b'same')\n"
                             "report('take-over', ends(a))\n"
                             "b.sendall(b'\\xc0\\x00')\n"
                             "report('taker-ping', b.recv(2) == b'\\xd0\\x00')\n"
                             "for name, topic in (('ff-fe', b'\\xff\\xfe'), ('overlong', b'a/\\xc0\\xaf'),\n"
                             "                    ('surrogate', b'\\xed\\xa0\\x80'), ('wildcard', b'a/+/b')):\n"
                             "    c = opened(b'bad-' + name.encode())\n"
                             "    c.sendall(packet(0x30, text(topic) + b'bad-payload'))\n"
                             "    report(name, ends(c))\n"
                             "c = opened(b'bad-length')\n"
                             "c.sendall(b'\\x30\\xff\\xff\\xff\\xff\\x01')\n"
                             "report('length', ends(c))\n"
                             "for keep in (0, 60):\n"
                             "    c = opened(b'reset-%d' % keep, keep, (b'w/%d' % keep, b'gone-%d' % keep))\n"
                             "    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
                             "    c.close()\n"
                             "report('done', True)\n";
    const std::string result = out("dead-py.txt");
    EXPECT_EQ(shell("timeout 100 python3 " + script + " >" + result + " 2>&1"), 0) << readFile(result);
    const std::string lines = readFile(result);
    for (const char* expected : {"keep-alive fin\n", "keep-alive-early False\n", "take-over fin\n", "taker-ping True\n",
                                 "ff-fe fin\n", "overlong fin\n", "surrogate fin\n", "wildcard fin\n", "length fin\n",
                                 "done True\n"})
        EXPECT_NE(lines.find(expected), std::string::npos) << expected << "in:\n" << lines;
    // The wills of the reset clients, long before 1.5 keep-alives (and with keep-alive 0 at all).
    EXPECT_TRUE(fileHolds(allFile, "w/0 gone-0", 5000)) << readFile(allFile);
    EXPECT_TRUE(fileHolds(allFile, "w/60 gone-60", 5000)) << readFile(allFile);
    ASSERT_EQ(shell(std::string("mosquitto_pub -h ") + stackAddress + " -t end/marker -m marker"), 0);
    ASSERT_TRUE(fileHolds(allFile, "end/marker marker")) << readFile(allFile);
    EXPECT_EQ(readFile(allFile).find("bad-payload"), std::string::npos) << readFile(allFile);
}

// The client after its broker went: a failed attempt ends the pending state and the layer tries
// again every mqtt::retryMs, so mosquitto back 3 s later sees it connect and subscribe again
// within that interval. A Disconnect query leaves it disconnected (and trying nothing by itself)
// until a Connect query; a Connect while connected is refused. Commands that come as one word,
// as scripts send them, work as well.
TEST_F(mqttStacks, clientComesBackAfterABrokerRestartAndFollowsDisconnect) {
    ASSERT_NO_FATAL_FAILURE(startBroker(1883, true));
    configureClient(kernelAddress);
    ASSERT_NE(session->waitEvent("event m1 connected 0"), "") << readFile(brokerLog);
    ASSERT_TRUE(fileHolds(brokerLog, "vq-i1 1 vq/in")) << readFile(brokerLog);
    const std::string pub = std::string("mosquitto_pub -h ") + kernelAddress + " ";

    programs.front()->stop();   // the broker
    ASSERT_NE(session->waitEvent("event m1 connected 256"), "");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::remove(brokerLog.c_str());   // the new broker's log only
    ASSERT_NO_FATAL_FAILURE(startBroker(1883, true));
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(fileHolds(brokerLog, "vq-i1 1 vq/in", 20000)) << readFile(brokerLog);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
    EXPECT_LE(waited.count(), 3 * int(mqtt::retryMs)) << "subscribed again within the retry interval";
    ASSERT_EQ(shell(pub + "-t vq/in -m after-restart -q 1"), 0);
    EXPECT_NE(session->waitEvent("event m1 data after-restart 1"), "");

    const std::string subFile = out("one-word.txt");
    start(std::string("stdbuf -oL mosquitto_sub -h ") + kernelAddress + " -v -t vq/one", subFile);
    ASSERT_TRUE(fileHolds(brokerLog, "vq/one")) << "mosquitto_sub subscribed";
    EXPECT_EQ(session->ok("query m1 \"Publish vq/one from-one-word 1.000000\""), "ok");
    EXPECT_TRUE(fileHolds(subFile, "vq/one from-one-word")) << readFile(subFile);

    // Every refusal of the layer is an error frame, while the connection stays up.
    for (const std::string& line : {std::string("query m1 \"Connect\""),   // already connected
                                    std::string("query m1 \"Connect\" 20 \"192.0.2.1\" id u p extra"),
                                    std::string("query m1 \"Disconnect\" now"),
                                    std::string("query m1 \"Publish\" \"vq/one\""),
                                    std::string("query m1 \"Subscribe\""),
                                    std::string("query m1 \"Unsubscribe\"")}) {
        std::string reply;
        EXPECT_FALSE(session->command(line, reply)) << line.substr(0, 60);
        EXPECT_EQ(reply, "error\n") << line.substr(0, 60);
    }
    EXPECT_EQ(listed(session->ok("get m1"), "Status"), "1");
    EXPECT_EQ(session->ok("query m1 \"Disconnect\""), "ok");
    EXPECT_EQ(listed(session->ok("get m1"), "Status"), "0");
    EXPECT_TRUE(fileHolds(brokerLog, "Client vq-i1 closed its connection")) << readFile(brokerLog);
    std::this_thread::sleep_for(std::chrono::milliseconds(mqtt::retryMs + 1000));
    EXPECT_EQ(listed(session->ok("get m1"), "Status"), "0") << "no connection by itself after a Disconnect";
    session->collect(100);
    const size_t before = session->countEvents("event m1 connected 0");
    EXPECT_EQ(session->ok("query m1 \"Connect\""), "ok");
    EXPECT_TRUE(eventually([&] {
        session->collect(100);
        return session->countEvents("event m1 connected 0") > before;
    }));
    EXPECT_EQ(listed(session->ok("get m1"), "Status"), "1");
}

// A gpio board over the mqtt layer: its input levels reach mosquitto's subscribers on the port
// topics, its output port is subscribed to, and a publication there drives the port.
TEST_F(mqttStacks, gpioBoardPublishesInputsAndTakesItsOutputFromMosquitto) {
    ASSERT_NO_FATAL_FAILURE(startBroker(1883, true));
    const std::string subFile = out("ports.txt");
    start(std::string("mosquitto_sub -h ") + kernelAddress + " -v -t port_3 -t port_4", subFile);
    ASSERT_TRUE(fileHolds(brokerLog, " port_4")) << readFile(subFile) << readFile(brokerLog);

    ASSERT_NE(session->ok("new/g1 m1 gpio").find("/g1"), std::string::npos);
    auto* board = dynamic_cast<io*>(protocol::findByTag("g1"));
    ASSERT_NE(board, nullptr);
    auto access = std::make_shared<recordingPortAccess>();
    board->setPortAccess(access);
    session->ok("set g1 \"Input_Port_List\" \"Port 3,Port 4\"");
    session->ok("set g1 \"Output_Port_List\" \"Port 5\"");
    // The stack's address came before the lists: the board is told again, as a new address would.
    board->onNotification("NewAddress", nullptr, nullptr);
    // Publishing and subscribing at once: the board's first publications come right after the
    // connection, and the connection still gets its subscription.
    for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"Url", kernelAddress}, {"ClientId", "vq-i1"}, {"QoS", "1"}, {"Enable_Publish", "1"},
             {"Enable_Subscribe", "1"}})
        session->ok("set m1 \"" + key + "\" \"" + value + "\"");
    ASSERT_NE(session->waitEvent("event m1 connected 0"), "") << readFile(brokerLog);
    ASSERT_TRUE(fileHolds(brokerLog, "vq-i1 1 port_5")) << "subscribed to port_5:\n" << readFile(brokerLog);
    EXPECT_TRUE(fileHolds(subFile, "port_3 0")) << readFile(subFile);
    EXPECT_TRUE(fileHolds(subFile, "port_4 0")) << readFile(subFile);

    ASSERT_EQ(shell(std::string("mosquitto_pub -h ") + kernelAddress + " -t port_5 -m 1"), 0);
    EXPECT_TRUE(eventually([&] { return access->of("high") == std::vector<int>{5}; }));
}

// A gpio board and an actuator on one mqtt layer: both topics are subscribed at the connection,
// and each takes its own topic's messages from mosquitto_pub, not the other's.
TEST_F(mqttStacks, gpioBoardAndActuatorOnOneLayerEachTakeTheirOwnTopic) {
    ASSERT_NO_FATAL_FAILURE(startBroker(1883, true));
    ASSERT_NE(session->ok("new/g1 m1 gpio").find("/g1"), std::string::npos);
    auto* board = dynamic_cast<io*>(protocol::findByTag("g1"));
    ASSERT_NE(board, nullptr);
    auto access = std::make_shared<recordingPortAccess>();
    board->setPortAccess(access);
    session->ok("set g1 \"Output_Port_List\" \"Port 5\"");
    board->onNotification("NewAddress", nullptr, nullptr);
    ASSERT_NE(session->ok("new/a1 m1 \"iotActuator\"").find("/a1"), std::string::npos);
    session->ok("set a1 \"List\" \"switch:on>\"");
    configureClient(kernelAddress);
    ASSERT_NE(session->waitEvent("event m1 connected 0"), "") << readFile(brokerLog);
    ASSERT_TRUE(fileHolds(brokerLog, "vq-i1 1 port_5")) << readFile(brokerLog);
    ASSERT_TRUE(fileHolds(brokerLog, "vq-i1 1 switch")) << readFile(brokerLog);
    const std::string pub = std::string("mosquitto_pub -h ") + kernelAddress + " ";
    ASSERT_EQ(shell(pub + "-t switch -m 1 -q 1"), 0);
    EXPECT_TRUE(eventually([&] { return session->ok("get a1").find("switch:1") != std::string::npos; }))
        << session->ok("get a1");
    ASSERT_EQ(shell(pub + "-t port_5 -m 1 -q 1"), 0);
    EXPECT_TRUE(eventually([&] { return access->of("high") == std::vector<int>{5}; }));
    EXPECT_NE(session->ok("get a1").find("switch:1"), std::string::npos) << "the actuator kept its own value";
    EXPECT_EQ(session->ok("get a1").find("port_5"), std::string::npos) << session->ok("get a1");
}

// An iotSensor and an iotActuator over the mqtt layer: the sensor publishes its entry on its name
// every refresh, wrapped as JSON; the actuator subscribes its entry's name (set after the layer
// was made) and takes what mosquitto_pub sends there as its value.
TEST_F(mqttStacks, sensorPublishesAndActuatorTakesItsValueFromMosquitto) {
    ASSERT_NO_FATAL_FAILURE(startBroker(1883, true));
    const std::string subFile = out("sensor.txt");
    start(std::string("mosquitto_sub -h ") + kernelAddress + " -v -t Temperature", subFile);
    ASSERT_TRUE(fileHolds(brokerLog, "\tTemperature (QoS 0)")) << readFile(brokerLog);

    ASSERT_NE(session->ok("new/s1 m1 \"iotSensor\"").find("/s1"), std::string::npos);
    session->ok("set s1 \"Enable_JSON\" 1");
    session->ok("set s1 \"Refresh_Timer\" 0");
    session->ok("set s1 \"List\" \"1:Temperature:10C:15C:20C>\"");
    ASSERT_NE(session->ok("new/a1 m1 \"iotActuator\"").find("/a1"), std::string::npos);
    session->ok("set a1 \"List\" \"switch:on>\"");
    for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"Url", kernelAddress}, {"ClientId", "vq-i1"}, {"QoS", "1"}, {"Enable_Publish", "1"},
             {"Enable_Subscribe", "1"}})
        session->ok("set m1 \"" + key + "\" \"" + value + "\"");
    ASSERT_NE(session->waitEvent("event m1 connected 0"), "") << readFile(brokerLog);
    ASSERT_TRUE(fileHolds(brokerLog, "vq-i1 1 switch")) << "subscribed to switch:\n" << readFile(brokerLog);

    // Two publications, each the JSON text of a value the sensor reported.
    ASSERT_TRUE(eventually([&] {
        const std::string got = readFile(subFile);
        return got.find("\"message\"") != got.rfind("\"message\"");
    }, 20000)) << readFile(subFile);
    const std::string got = readFile(subFile);
    EXPECT_EQ(got.find("Temperature {\n\t\"message\": \""), 0u) << got;
    for (const char* value : {"10C", "15C", "20C"}) {
        if (got.find(std::string("\"message\": \"") + value + "\"") == std::string::npos) continue;
        EXPECT_TRUE(session->countEvents(std::string("event s1 readout Temperature ") + value) > 0 ||
                    session->waitEvent(std::string("event s1 readout Temperature ") + value) != "")
            << value;
    }

    ASSERT_EQ(shell(std::string("mosquitto_pub -h ") + kernelAddress + " -t switch -m off -q 1"), 0);
    // "Update" publishes the actuator's value on the topic it subscribes: asked before the new
    // value is in, its echo of the old one would overwrite it. So the listing shows it first.
    EXPECT_TRUE(eventually([&] { return session->ok("get a1").find("switch:off") != std::string::npos; }))
        << session->ok("get a1") << readFile(brokerLog);
    session->ok("query a1 \"Update\"");
    EXPECT_NE(session->waitEvent("event a1 readout switch off"), "") << readFile(brokerLog);
}

// The sensor over a udp layer with a destination sends each value as one datagram.
TEST_F(mqttStacks, sensorSendsPlainDatagramsOverUdp) {
    const std::string file = out("datagrams.txt");
    start(std::string("socat -u UDP-RECV:6000,bind=") + kernelAddress + " -", file);
    ASSERT_TRUE(eventually([&] { return shell("ss -lun | grep -q ':6000 '") == 0; }));
    ASSERT_NE(session->ok("new/u1 h1 udp 5000").find("/u1"), std::string::npos);
    session->ok(std::string("set h1 \"Dest_Address\" ") + kernelAddress);
    session->ok("set u1 \"Dest_Port\" 6000");
    ASSERT_NE(session->ok("new/s2 u1 \"iotSensor\"").find("/s2"), std::string::npos);
    session->ok("set s2 \"Refresh_Timer\" 0");
    session->ok("set s2 \"List\" \"1:Noise:10dba:20dba>\"");
    EXPECT_TRUE(fileHolds(file, "10dba") || fileHolds(file, "20dba")) << readFile(file);
    EXPECT_NE(session->waitEvent("event s2 readout Noise "), "");
}

} // namespace
} // namespace vq::test
