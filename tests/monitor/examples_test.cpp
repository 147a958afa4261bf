// The examples that ship with the controller, run as a user runs them: `vqm -silent` on the
// example's own project against the built-in agent, inside a network namespace of the test's
// own where the adapter's agent end VQM-agent leads to the host's end VQM (192.168.21.5) in a
// second namespace, as vqm-launcher makes the adapter. The peer there checks what the example did.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "applayers/tlsTestCerts.h"
#include "common/netSlot.h"
#include "net/vethPeerUtil.h"
#include "sim/cc2531Simulator.h"
#include "sim/nrf52840Simulator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace vq::test {
namespace {

int shell(const std::string& command) {
    return std::system(command.c_str());
}

class examples : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (!toolPresent("ip") || !toolPresent("ethtool") || !toolPresent("socat"))
            GTEST_SKIP() << "needs ip, ethtool and socat";
        if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
        const std::string id = std::to_string(slot.index());
        agentNs = "vqex" + id + "a";
        peerNs = "vqex" + id + "b";
        std::string why;
        const adapterResult made = makeAdapter(agentNs, peerNs, why);
        if (made == adapterSkipped) GTEST_SKIP() << why;
        ASSERT_EQ(made, adapterMade) << why;

        // The built-in agent at a port offset of its own, as a user with another agent on 2105
        // would run it; the example's project is rewritten to name that port (copyExample).
        offset = 10 * (1 + int(getpid() % 600));
        home = root + "/home";
        std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
        std::filesystem::create_directories(home + "/run");
        ::chmod((home + "/run").c_str(), 0700);
        writeFile(home + "/.config/Velotra Quillmar/agent.conf",
                  "port_offset = " + std::to_string(offset) + "\nserial_ports = none\nvirtual_media = 1\n");
    }
    void TearDown() override {
        secondAgent.reset();
        mosquitto.reset();
        for (const std::string& ns : created) shell("ip netns del " + ns + " >/dev/null 2>&1");
        tempHome::TearDown();
    }
    enum adapterResult { adapterMade, adapterSkipped, adapterFailed };
    // The adapter as vqm-launcher makes it, between two new namespaces: the host's end VQM
    // (192.168.21.5) in the peer's and the agent's end VQM-agent in the agent's; why says what
    // could not be done.
    adapterResult makeAdapter(const std::string& agent, const std::string& peer, std::string& why) {
        for (const std::string& ns : {agent, peer}) {
            shell("ip netns del " + ns + " >/dev/null 2>&1");
            if (shell("ip netns add " + ns + " >/dev/null 2>&1") != 0) {
                why = "cannot create a network namespace";
                return adapterSkipped;
            }
            created.push_back(ns);
            if (inside(ns, "ip link set lo up") != 0) {
                why = "lo of " + ns + " stays down";
                return adapterFailed;
            }
        }
        if (inside(agent, "ip link add VQM-agent type veth peer name VQM netns " + peer) != 0 ||
            inside(agent, "ip link set VQM-agent up") != 0 ||
            inside(peer, "ip addr add 192.168.21.5/24 dev VQM && ip netns exec " + peer + " ip link set VQM up") != 0) {
            why = "cannot make the adapter VQM";
            return adapterFailed;
        }
        // The kernel leaves checksums of a veth to hardware that is not there; lwIP checks them.
        if (inside(peer, "ethtool -K VQM tx off rx off >/dev/null 2>&1") != 0) {
            why = "ethtool cannot turn off checksum offload";
            return adapterSkipped;
        }
        inside(agent, "ethtool -K VQM-agent tx off rx off >/dev/null 2>&1");
        return adapterMade;
    }
    // The adapter in namespaces of its own for each of count runs at once: namespaces[i] + "a"
    // holds the agent's end; skips the test where namespaces cannot be made.
    void makeAdapters(const std::string& prefix, size_t count, std::vector<std::string>& namespaces) {
        namespaces.assign(count, std::string());
        for (size_t i = 0; i < count; ++i) {
            namespaces[i] = prefix + std::to_string(slot.index()) + "n" + std::to_string(i);
            std::string why;
            const adapterResult made = makeAdapter(namespaces[i] + "a", namespaces[i] + "b", why);
            if (made == adapterSkipped) GTEST_SKIP() << why;
            ASSERT_EQ(made, adapterMade) << why;
        }
    }
    int inside(const std::string& ns, const std::string& command) {
        return shell("ip netns exec " + ns + " sh -c '" + command + "'");
    }
    // The port of the agent at 2105 + k, once the test's offset is added.
    int agentPort(int k = 0) const { return 2105 + offset + k; }
    // A copy of the example's folder where the home folder holds it (a layer's relative file
    // names resolve inside the home folder). Its project's agent addresses (127.0.0.1:2105 and
    // the second agent's 2106; the first line, 2105, marks the file as a project) are rewritten
    // for the test's port offset; its configurations' elements wait longer for replies.
    std::string copyExample(const std::string& name) {
        const std::string target = home + "/Velotra Quillmar/examples/" + name;
        std::filesystem::create_directories(target);
        std::filesystem::copy(std::string(VQ_SOURCE_DIR) + "/ui/resources/examples/" + name, target,
                              std::filesystem::copy_options::recursive);
        for (const auto& entry : std::filesystem::directory_iterator(target)) {
            if (entry.path().extension() == ".cfg") {
                // Every element waits up to a minute for the agent's replies instead of 5 s: a
                // sanitizer build beside a CPU load may answer later than that, and a time-out drops the link.
                std::istringstream in(readWholeFile(entry.path().string()));
                std::string text, line, before;
                while (std::getline(in, line)) {
                    text += line + "\n";
                    if (before.rfind("Type:", 0) == 0 && line.rfind("Name=", 0) == 0) text += "Request_Timeout=60\n";
                    before = line;
                }
                writeFile(entry.path().string(), text);
                continue;
            }
            if (entry.path().extension() != ".prj") continue;
            std::istringstream in(readWholeFile(entry.path().string()));
            std::string text, line;
            static const std::regex address("^127\\.0\\.0\\.1:(210[5-9])(\r?)$");
            for (int number = 1; std::getline(in, line); ++number) {
                std::smatch m;
                if (number > 1 && std::regex_match(line, m, address))
                    line = "127.0.0.1:" + std::to_string(agentPort(std::stoi(m[1]) - 2105)) + m[2].str();
                text += line + "\n";
            }
            writeFile(entry.path().string(), text);
        }
        return target;
    }
    // Runs `vqm -silent` on the example's project in the agent's namespace; its exit status.
    int runExample(const std::string& name, const std::string& project, int ms = 90000) {
        return startExample(name, project)->wait(ms);
    }
    // The same, started for the test to act as the example's peer while it runs.
    std::unique_ptr<shellChild> startExample(const std::string& name, const std::string& project) {
        const std::string folder = copyExample(name);
        return std::make_unique<shellChild>("ip netns exec " + agentNs + " env HOME='" + home + "' XDG_RUNTIME_DIR='" +
                                            home + "/run' " + std::string(VQ_BINARY_DIR) + "/bin/vqm -silent '" +
                                            folder + "/" + project + "' >" + root + "/out 2>" + root + "/err");
    }
    std::string output() { return readWholeFile(root + "/out") + readWholeFile(root + "/err"); }
    // A second agent beside the built-in one in the agent's namespace, at agentPort(k), with a
    // home folder of its own; true once it listens.
    bool startSecondAgent(int k) {
        const std::string other = root + "/home" + std::to_string(k);
        std::filesystem::create_directories(other + "/.config/Velotra Quillmar");
        std::filesystem::create_directories(other + "/run");
        ::chmod((other + "/run").c_str(), 0700);
        writeFile(other + "/.config/Velotra Quillmar/agent.conf",
                  "port_offset = " + std::to_string(offset + k) + "\nserial_ports = none\n");
        secondAgent = std::make_unique<shellChild>("ip netns exec " + agentNs + " env HOME='" + other +
                                                   "' XDG_RUNTIME_DIR='" + other + "/run' " +
                                                   std::string(VQ_BINARY_DIR) + "/bin/quillmar >" + other +
                                                   "/agent.out 2>&1");
        const std::string port = std::to_string(agentPort(k));
        return within(20000, [&] { return inside(agentNs, "ss -ltn | grep -q 127.0.0.1:" + port) == 0; });
    }

    // mosquitto on the host's end (192.168.21.5:1883), its log showing every packet; true once
    // it listens.
    bool startMosquitto() {
        writeFile(root + "/mosquitto.conf", "user root\nlistener 1883 192.168.21.5\nallow_anonymous true\n"
                                            "persistence false\nlog_dest stderr\nlog_type all\n");
        mosquitto = std::make_unique<shellChild>("ip netns exec " + peerNs + " mosquitto -v -c " + root +
                                                 "/mosquitto.conf 2>" + mosquittoLog());
        return within(10000, [&] { return brokerLog().find("listen socket") != std::string::npos; });
    }
    std::string mosquittoLog() { return root + "/mosquitto.log"; }
    std::string brokerLog() { return readWholeFile(mosquittoLog()); }
    // A mosquitto client in the host's namespace, its output (-d: every packet) in the file.
    std::unique_ptr<shellChild> mosquittoClient(const std::string& arguments, const std::string& file) {
        return std::make_unique<shellChild>("ip netns exec " + peerNs + " stdbuf -oL " + arguments + " >" + file + " 2>&1");
    }

    netSlot slot;   // the namespace names
    std::string agentNs, peerNs, home;
    int offset = 0;
    std::vector<std::string> created;
    std::unique_ptr<shellChild> secondAgent, mosquitto;
};

// UdpSender: the datagrams arrive at the host's end, from the stack's address and port.
TEST_F(examples, udpSenderSendsItsDatagramsToTheHostsEnd) {
    const std::string received = root + "/received.txt";
    shellChild receiver("ip netns exec " + peerNs + " socat -u UDP4-RECVFROM:5001,fork,sourceport=5000,range=192.168.21.10/32"
                        " OPEN:" + received + ",creat,append");
    ASSERT_TRUE(within(5000, [&] { return inside(peerNs, "ss -lun | grep -q :5001") == 0; }));
    const int status = runExample("UdpSender", "UdpSender.prj");
    EXPECT_EQ(status, 0) << output();
    EXPECT_NE(output().find("UdpSender sent 10 datagrams to 192.168.21.5:5001"), std::string::npos) << output();
    std::string text;
    within(5000, [&] { return (text = readWholeFile(received)).find("datagram 10\n") != std::string::npos; });
    EXPECT_NE(text.find("UdpSender datagram 10\n"), std::string::npos) << text;
    // The first may wait for the address resolution; the rest all arrive.
    int count = 0;
    for (size_t at = text.find("UdpSender datagram "); at != std::string::npos; at = text.find("UdpSender datagram ", at + 1))
        ++count;
    EXPECT_GE(count, 9) << text;
}

// TcpClient: a server on the host's end takes the connection and reads the three lines.
TEST_F(examples, tcpClientConnectsAndSendsItsLines) {
    const std::string received = root + "/received.txt";
    shellChild server("ip netns exec " + peerNs + " socat -u TCP4-LISTEN:7000,reuseaddr,range=192.168.21.11/32 OPEN:" +
                      received + ",creat,append");
    ASSERT_TRUE(within(5000, [&] { return inside(peerNs, "ss -ltn | grep -q :7000") == 0; }));
    const int status = runExample("TcpClient", "TcpClient.prj");
    EXPECT_EQ(status, 0) << output();
    EXPECT_NE(output().find("TcpClient sent 3 lines to 192.168.21.5:7000"), std::string::npos) << output();
    std::string text;
    within(5000, [&] { return (text = readWholeFile(received)).find("line 3\n") != std::string::npos; });
    EXPECT_EQ(text, "TcpClient line 1\nTcpClient line 2\nTcpClient line 3\n") << output();
}

// WebServer: curl on the host's end gets the example's index.html over HTTP, and the script
// reports the page it served.
TEST_F(examples, webServerServesItsPageToCurl) {
    if (!toolPresent("curl")) GTEST_SKIP() << "needs curl";
    auto vqm = startExample("WebServer", "WebServer.prj");
    const std::string page = readWholeFile(std::string(VQ_SOURCE_DIR) + "/ui/resources/examples/WebServer/resources/index.html");
    ASSERT_FALSE(page.empty());
    const std::string fetched = root + "/fetched.html";
    const bool got = within(60000, [&] {
        inside(peerNs, "curl -s --max-time 2 -o " + fetched + " http://192.168.21.13/index.html");
        return readWholeFile(fetched) == page;
    });
    EXPECT_TRUE(got) << readWholeFile(fetched) << "\n" << output();
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("WebServer served /index.html with status 200\n"), std::string::npos) << output();
}

// WebServer2: curl on the host's end gets the page the script generated, over HTTPS through the
// tls layer with the certificates of the example's resources folder (made here as the program
// makes them for a new home folder), which the tls element ships to the agent.
TEST_F(examples, webServer2ServesItsGeneratedPageOverHttps) {
    if (!toolPresent("curl") || !toolPresent("openssl")) GTEST_SKIP() << "needs curl and openssl";
    const std::string resources = home + "/Velotra Quillmar/examples/WebServer2/resources";
    std::filesystem::create_directories(resources);
    tlsTestCerts certs;
    ASSERT_TRUE(certs.make(resources));
    std::filesystem::copy_file(certs.ca(), resources + "/CA.pem");
    auto vqm = startExample("WebServer2", "WebServer2.prj");
    const std::string fetched = root + "/fetched.html";
    const bool got = within(60000, [&] {
        inside(peerNs, "curl -s -k --max-time 2 -o " + fetched + " https://192.168.21.18/");
        return readWholeFile(fetched).find("Generated by WebServer2 at ") != std::string::npos;
    });
    EXPECT_TRUE(got) << readWholeFile(fetched) << "\n" << output();
    EXPECT_EQ(readWholeFile(fetched).rfind("<html><head><title>WebServer2</title></head><body>", 0), 0u);
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("WebServer2 served /index.html over HTTPS with status 200\n"), std::string::npos)
        << output();
}

// SNMPAgent: snmpget on the host's end reads the example's four system values, and the cold-start
// trap the script sends reaches snmptrapd there.
TEST_F(examples, snmpAgentAnswersSnmpgetAndSendsItsTrap) {
    if (!toolPresent("snmpget") || !toolPresent("snmptrapd")) GTEST_SKIP() << "needs snmpget and snmptrapd";
    const std::string traps = root + "/traps.txt";
    auto receiver = std::make_unique<shellChild>("ip netns exec " + peerNs + " snmptrapd -m \"\" -f -Lf " + traps +
                                                 " -On -C --disableAuthorization=yes udp:192.168.21.5:162");
    ASSERT_TRUE(within(20000, [&] { return inside(peerNs, "ss -lun | grep -q 192.168.21.5:162") == 0; }));
    auto vqm = startExample("SNMPAgent", "SNMPAgent.prj");
    const std::string got = root + "/snmpget.txt";
    const bool answered = within(30000, [&] {
        inside(peerNs, "snmpget -v2c -c public -m \"\" -t 1 -r 0 -Oqv 192.168.21.17 1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.1.4.0"
                       " 1.3.6.1.2.1.1.6.0 1.3.6.1.2.1.1.1.0 >" + got + " 2>&1");
        return readWholeFile(got).find("vqm-agent") != std::string::npos;
    });
    EXPECT_TRUE(answered) << readWholeFile(got) << "\n" << output();
    EXPECT_EQ(readWholeFile(got),
              "\"vqm-agent\"\n\"examples@localhost\"\n\"the example rack\"\n\"Velotra Quillmar SNMPAgent example\"\n");
    // A wrong community gets no answer.
    EXPECT_NE(inside(peerNs, "snmpget -v2c -m \"\" -c wrong -t 1 -r 0 192.168.21.17 1.3.6.1.2.1.1.5.0 >/dev/null 2>&1"), 0);
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("SNMPAgent answered managers for 20 seconds\n"), std::string::npos) << output();
    EXPECT_TRUE(within(5000, [&] { return readWholeFile(traps).find("Cold Start Trap (0)") != std::string::npos; }))
        << readWholeFile(traps);
}

// mDNS: dig on the host's end asks the responder for the example's name and gets its address.
TEST_F(examples, mdnsAnswersForItsName) {
    if (!toolPresent("dig")) GTEST_SKIP() << "needs dig";
    auto vqm = startExample("mDNS", "mDNS.prj");
    const std::string got = root + "/dig.txt";
    // Asked at the responder's own address and port: lwIP answers a query from another port by
    // unicast from its address, which dig takes only from the address it asked.
    const bool answered = within(30000, [&] {
        inside(peerNs, "dig +noedns +time=1 +tries=1 +noall +answer -p 5353 @192.168.21.16 vqm-example.local A >" + got +
                           " 2>&1");
        return readWholeFile(got).find("\tA\t192.168.21.16") != std::string::npos;
    });
    EXPECT_TRUE(answered) << readWholeFile(got) << "\n" << output();
    EXPECT_NE(readWholeFile(got).find("vqm-example.local."), std::string::npos) << readWholeFile(got) << output();
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("mDNS answered queries for 20 seconds\n"), std::string::npos) << output();
}

// SipRegistrar: sipp on the host's end registers three users one after the other; each gets its
// 200 and the script counts the three registrations it accepted.
TEST_F(examples, sipRegistrarAcceptsTheRegistrationsOfSipp) {
    if (!toolPresent("sipp")) GTEST_SKIP() << "needs sipp";
    writeFile(root + "/register.xml", R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="register">
  <send>
    <![CDATA[
REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:[field0]@[remote_ip]:[remote_port]>;tag=[pid]reg[call_number]
To: <sip:[field0]@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 REGISTER
Contact: <sip:[field0]@[local_ip]:[local_port]>
Expires: 600
Max-Forwards: 70
Content-Length: 0

]]>
  </send>
  <recv response="200"/>
</scenario>
)");
    writeFile(root + "/users.csv", "SEQUENTIAL\nalice\nbob\ncarol\n");
    auto vqm = startExample("SipRegistrar", "SipRegistrar.prj");
    // sipp sends each REGISTER once: it starts when the layer answers an OPTIONS.
    writeFile(root + "/options.txt", "OPTIONS sip:192.168.21.14 SIP/2.0\r\nVia: SIP/2.0/UDP 192.168.21.5:5071;branch=z9hG4bKprobe\r\n"
                                     "From: <sip:probe@192.168.21.5>;tag=1\r\nTo: <sip:192.168.21.14>\r\nCall-ID: probe\r\n"
                                     "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(within(30000, [&] {
        return inside(peerNs, "socat -t 1 -T 1 - UDP4:192.168.21.14:5060,sourceport=5071 <" + root +
                                  "/options.txt | grep -q ^SIP/2.0") == 0;
    })) << output();
    const int sipp = inside(peerNs, "cd " + root + " && sipp -sf register.xml -inf users.csv -m 3 -l 1 -nr -i 192.168.21.5"
                                    " -p 5070 -timeout 20s -timeout_error 192.168.21.14:5060 >sipp.out 2>&1");
    EXPECT_EQ(sipp, 0) << readWholeFile(root + "/sipp.out");
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("SipRegistrar accepted 3 of 3 registrations\n"), std::string::npos) << output();
}

// TelnetServer: a client on the host's end types two lines and "quit"; each line is answered and
// the script ends once the client said "quit".
TEST_F(examples, telnetServerAnswersTheLinesOfAClient) {
    auto vqm = startExample("TelnetServer", "TelnetServer.prj");
    const std::string seen = root + "/seen.txt";
    // Attempts made before the stack listens find no one; the first that connects is the client.
    const bool answered = within(60000, [&] {
        inside(peerNs, "(printf \"hello\\r\\nworld\\r\\nquit\\r\\n\"; sleep 3) | socat -t 3 - "
                       "TCP4:192.168.21.15:23,connect-timeout=2 >" + seen + " 2>/dev/null");
        return readWholeFile(seen).find("bye") != std::string::npos;
    });
    EXPECT_TRUE(answered) << readWholeFile(seen) << "\n" << output();
    EXPECT_EQ(readWholeFile(seen), "Velotra Quillmar TelnetServer: type a line, \"quit\" ends\r\n"
                                   "you said: hello\r\nyou said: world\r\nbye\r\n");
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("TelnetServer answered 2 lines\n"), std::string::npos) << output();
}

// 6LoWPANSender: the host's end sees its datagrams as 802.15.4 frames carried over Ethernet from
// the configured extended address, each with the datagram's text behind the compressed headers.
TEST_F(examples, sixLowpanSenderSendsItsDatagramsAsRadioFrames) {
    if (!toolPresent("tcpdump") || !toolPresent("tshark")) GTEST_SKIP() << "needs tcpdump and tshark";
    capture wire(root, "VQM", peerNs);
    ASSERT_TRUE(wire.ready);
    const int status = runExample("6LoWPANSender", "6LoWPANSender.prj");
    EXPECT_EQ(status, 0) << output();
    EXPECT_NE(output().find("6LoWPANSender sent 10 datagrams to [ff02::1]:5001"), std::string::npos) << output();
    const std::string filter = "eth.type == 0x809a && eth.src == 02:00:00:00:21:0c";
    EXPECT_TRUE(wire.waitFrames(filter + " && frame contains \"6LoWPANSender datagram 10\"", 1));
    wire.stop();
    EXPECT_EQ(wire.fields(filter + " && frame contains \"6LoWPANSender datagram \"", "-e frame.number").size(), 10u);
    // The frames come from the extended address the 802.15.4 element was given.
    for (const std::string& source : wire.fields(filter, "-e wpan.src64"))
        EXPECT_EQ(source, "02:00:00:00:00:00:21:0c");
}

// MQTTBroker: mosquitto_sub on the host's end subscribes at the example's broker, mosquitto_pub
// publishes there; the subscriber gets the message through the broker, and the script names the
// clients, the subscription and the publication it saw.
TEST_F(examples, mqttBrokerRelaysBetweenMosquittoClients) {
    if (!toolPresent("mosquitto_sub") || !toolPresent("mosquitto_pub")) GTEST_SKIP() << "needs mosquitto-clients";
    auto vqm = startExample("MQTTBroker", "MQTTBroker.prj");
    const std::string received = root + "/sub.txt";
    std::unique_ptr<shellChild> sub;
    // Attempts made before the stack listens are refused; the first that subscribes stays.
    const bool subscribed = within(60000, [&] {
        sub = mosquittoClient("mosquitto_sub -d -h 192.168.21.16 -i vq-sub -t vq/# -C 1 -W 60", received);
        return within(3000, [&] { return readWholeFile(received).find("received SUBACK") != std::string::npos; });
    });
    ASSERT_TRUE(subscribed) << readWholeFile(received) << "\n" << output();
    EXPECT_EQ(inside(peerNs, "mosquitto_pub -h 192.168.21.16 -i vq-pub -t vq/hello -m \"hello broker\""), 0);
    EXPECT_EQ(sub->wait(10000), 0) << readWholeFile(received);
    EXPECT_NE(readWholeFile(received).find("\nhello broker\n"), std::string::npos) << readWholeFile(received);
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    for (const char* line : {"MQTTBroker: client \"vq-sub\" connected", "MQTTBroker: a client subscribed to vq/#",
                             "MQTTBroker: client \"vq-pub\" connected", "MQTTBroker: a client published vq/hello = hello broker",
                             "MQTTBroker served 2 clients, 1 subscription and relayed vq/hello = hello broker"})
        EXPECT_NE(output().find(std::string(line) + "\n"), std::string::npos) << line << "\n" << output();
}

// MQTTSensor: mosquitto on the host's end takes the sensor's connection; its subscriber gets
// three temperature readings on the topic Temperature.
TEST_F(examples, mqttSensorPublishesItsReadingsToMosquitto) {
    if (!toolPresent("mosquitto") || !toolPresent("mosquitto_sub")) GTEST_SKIP() << "needs mosquitto and mosquitto-clients";
    ASSERT_TRUE(startMosquitto()) << brokerLog();
    const std::string received = root + "/readings.txt";
    auto sub = mosquittoClient("mosquitto_sub -h 192.168.21.5 -t Temperature -C 3 -W 60", received);
    ASSERT_TRUE(within(10000, [&] { return brokerLog().find("\tTemperature (QoS 0)") != std::string::npos; })) << brokerLog();
    const int status = runExample("MQTTSensor", "MQTTSensor.prj");
    EXPECT_EQ(status, 0) << output() << brokerLog();
    EXPECT_NE(output().find("MQTTSensor published 3 readings of Temperature to 192.168.21.5:1883\n"), std::string::npos)
        << output();
    EXPECT_NE(brokerLog().find("New client connected from 192.168.21.17:"), std::string::npos) << brokerLog();
    EXPECT_EQ(sub->wait(10000), 0) << readWholeFile(received);
    const std::string readings = readWholeFile(received);
    EXPECT_TRUE(std::regex_match(readings, std::regex("([0-9]+C\n){3}"))) << readings;
}

// MQTTActuator: once the actuator has subscribed at mosquitto on the host's end, mosquitto_pub
// sets its switch to "off", which the script reads back from the actuator layer.
TEST_F(examples, mqttActuatorFollowsMosquittoPub) {
    if (!toolPresent("mosquitto") || !toolPresent("mosquitto_pub")) GTEST_SKIP() << "needs mosquitto and mosquitto-clients";
    ASSERT_TRUE(startMosquitto()) << brokerLog();
    auto vqm = startExample("MQTTActuator", "MQTTActuator.prj");
    ASSERT_TRUE(within(60000, [&] { return brokerLog().find("MQTTActuator 0 switch") != std::string::npos; }))
        << brokerLog() << "\n" << output();
    EXPECT_EQ(inside(peerNs, "mosquitto_pub -h 192.168.21.5 -t switch -m off"), 0);
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    for (const char* line : {"MQTTActuator connected to the broker", "MQTTActuator subscribed to switch",
                             "MQTTActuator: the switch is now off"})
        EXPECT_NE(output().find(std::string(line) + "\n"), std::string::npos) << line << "\n" << output();
}

// A user's project of the three MQTT examples on one agent and the one medium Virtual-Ethernet,
// the sensor and the actuator pointed at the example broker. The agent's layer tags are one name
// space per agent, so the user gives the elements of each configuration names of their own (as
// shipped, the second configuration is refused: tag 'e1' already found). Three config layers hear
// every frame on the medium while the sensor publishes through the broker; the agent's log stays
// small and none of them answers another.
TEST_F(examples, mqttExamplesOnOneVirtualMediumKeepTheAgentsLogSmall) {
    for (const char* name : {"MQTTBroker", "MQTTSensor", "MQTTActuator"}) copyExample(name);
    const std::string examplesFolder = home + "/Velotra Quillmar/examples/";
    const std::string folder = examplesFolder + "MQTTTrio";
    std::filesystem::create_directories(folder);
    const std::string agent = "127.0.0.1:" + std::to_string(agentPort());
    std::string project = "2105\n3\n";
    for (const std::string name : {"MQTTBroker", "MQTTSensor", "MQTTActuator"}) {
        std::istringstream in(readWholeFile(examplesFolder + name + "/" + name + ".cfg"));
        std::string text;
        for (std::string line; std::getline(in, line);) {
            static const std::regex element("^Name=(e1|ip1|t1|m1|s1|a1)$");
            if (line == "Name=VQM-agent") line = "Name=Virtual-Ethernet";
            else if (line == "Url=192.168.21.5") line = "Url=192.168.21.16";
            else if (std::regex_match(line, element)) line = "Name=" + name.substr(4, 1) + line.substr(5);
            text += line + "\n";
        }
        writeFile(folder + "/" + name + ".cfg", text);
        project += name + ".cfg\n" + name + "\n" + agent + "\n0\n";
    }
    // The run lasts until the sensor has published two readings through the broker, and 5 s more.
    writeFile(folder + "/trio.lua",
              "function main()\n"
              "  local published = 0\n"
              "  for _ = 1, 600 do\n"
              "    if string.match(getEvent('MQTTSensor_Sm1', 100), '^request 0') then published = published + 1 end\n"
              "    if published == 2 then break end\n"
              "  end\n"
              "  if published < 2 then error('the sensor published ' .. published .. ' readings') end\n"
              "  sleep(5000)\n"
              "  print('trio done')\n"
              "end\n");
    writeFile(folder + "/trio.prj", project + "1\ntrio.lua\nmain\n0\n1\n1\n");

    auto vqm = std::make_unique<shellChild>("ip netns exec " + agentNs + " env HOME='" + home + "' XDG_RUNTIME_DIR='" +
                                            home + "/run' " + std::string(VQ_BINARY_DIR) + "/bin/vqm -silent '" +
                                            folder + "/trio.prj' >" + root + "/out 2>" + root + "/err");
    EXPECT_EQ(vqm->wait(90000), 0) << output();
    EXPECT_NE(output().find("trio done\n"), std::string::npos) << output();
    std::uintmax_t logged = 0;
    std::string badRequests;
    for (const auto& e : std::filesystem::directory_iterator(home + "/Velotra Quillmar/logs")) {
        if (e.path().filename().string().rfind("server-", 0) != 0) continue;
        logged += e.file_size();
        std::istringstream in(readWholeFile(e.path().string()));
        for (std::string line; std::getline(in, line);)
            // No line is refused: neither one a config layer read off the medium nor a question
            // of the controller's about a layer the agent does not hold.
            if (line.find("bad request") != std::string::npos && badRequests.size() < 2000) badRequests += line + "\n";
    }
    EXPECT_GT(logged, 0u);
    EXPECT_LT(logged, std::uintmax_t(1) << 20);
    EXPECT_EQ(badRequests, "");
}

// Examples whose scripts check what happened between their own layers and say so: each ends
// with 0 and prints every line. TwoAgents' second configuration runs on a second agent.
struct selfCheckingExample {
    const char* name;
    const char* project;
    int secondAgentOffset;   // 0: the built-in agent serves every configuration
    std::vector<std::string> lines;
};

class selfCheckingExamples : public examples, public ::testing::WithParamInterface<selfCheckingExample> {};

TEST_P(selfCheckingExamples, endWith0AfterTheirLayersTalked) {
    const selfCheckingExample& example = GetParam();
    if (example.secondAgentOffset != 0) {
        ASSERT_TRUE(startSecondAgent(example.secondAgentOffset));
    }
    const int status = runExample(example.name, example.project);
    EXPECT_EQ(status, 0) << output();
    for (const std::string& line : example.lines)
        EXPECT_NE(output().find(line + "\n"), std::string::npos) << line << "\n" << output();
}

INSTANTIATE_TEST_SUITE_P(
    examples, selfCheckingExamples,
    ::testing::Values(
        // Two configurations of the built-in agent, one LoRa node each, on the virtual LoRa medium.
        selfCheckingExample{"LoRa", "LoRa.prj", 0,
                            {"LoRa node 10 sent 3 frames to node 11", "LoRa node 11 received 3 frames from node 10",
                             "LoRa node 10 received the answer of node 11"}},
        // IPv6 with header compression over one LoRa node; a second, plain LoRa node hears it.
        selfCheckingExample{"LoRaIP", "LoRaIP.prj", 0,
                            {"LoRaIP node 10 sent 3 datagrams over LoRa to [fd00::b]:5001",
                             "LoRaIP node 11 received 3 datagrams from node 10"}},
        // One stack on each agent, both on the loopback adapter.
        selfCheckingExample{"TwoAgents", "TwoAgents.prj", 1,
                            {"TwoAgents: C1 sent 5 datagrams to 192.168.21.21:6001",
                             "TwoAgents: C1 received the answer of C2"}}),
    [](const ::testing::TestParamInfo<selfCheckingExample>& info) { return std::string(info.param.name); });

// ---- CoAP and IoT examples: libcoap's client, curl and tcpdump on the host's end -----------------

// The words that follow each occurrence of prefix in text, up to the line's end.
std::vector<std::string> wordsAfter(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const size_t from = at + prefix.size();
        out.push_back(text.substr(from, text.find('\n', from) - from));
    }
    return out;
}

// The temperatures ("21C") of an observation, in order: coap-client prints the payloads one
// after the other without separators.
std::vector<std::string> temperatures(const std::string& text) {
    std::vector<std::string> out;
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digits += c;
            continue;
        }
        if (c == 'C' && !digits.empty()) out.push_back(digits + "C");
        digits.clear();
    }
    return out;
}

// Whether part occurs in whole as one run of consecutive items.
bool containsRun(const std::vector<std::string>& whole, const std::vector<std::string>& part) {
    for (size_t at = 0; !part.empty() && at + part.size() <= whole.size(); ++at)
        if (std::vector<std::string>(whole.begin() + long(at), whole.begin() + long(at + part.size())) == part) return true;
    return false;
}

// CoAPSensor: libcoap's client on the host's end observes /temperature; after the current value
// it is notified of the sensor's readouts in the order the script printed them.
TEST_F(examples, coapSensorNotifiesItsReadoutsToAnObserver) {
    if (!toolPresent("coap-client-notls")) GTEST_SKIP() << "needs coap-client-notls (libcoap3-bin)";
    auto vqm = startExample("CoAPSensor", "CoAPSensor.prj");
    const std::string url = "coap://192.168.21.30/temperature";
    const std::string first = root + "/first.txt", observed = root + "/observed.txt";
    // Attempts made before the stack answers give up after 2 s.
    const bool answered = within(60000, [&] {
        inside(peerNs, "timeout 5 coap-client-notls -B 2 " + url + " >" + first + " 2>/dev/null");
        return temperatures(readWholeFile(first)).size() == 1;
    });
    ASSERT_TRUE(answered) << readWholeFile(first) << "\n" << output();
    inside(peerNs, "timeout 40 coap-client-notls -B 30 -s 20 " + url + " >" + observed + " 2>/dev/null");
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("CoAPSensor answered a client; 4 readouts published since\n"), std::string::npos) << output();
    const std::vector<std::string> printed = wordsAfter(output(), "CoAPSensor readout Temperature ");
    const std::vector<std::string> values = temperatures(readWholeFile(observed));
    ASSERT_GE(values.size(), 2u) << readWholeFile(observed) << "\n" << output();
    EXPECT_TRUE(containsRun(printed, std::vector<std::string>(values.begin() + 1, values.end())))
        << readWholeFile(observed) << "\n" << output();
}

// CoAPClient: libcoap's server on the host's end holds a value the test put there; the example
// gets it, then observes the server's clock three times and cancels.
TEST_F(examples, coapClientGetsAndObservesTheResourcesOfLibcoapsServer) {
    if (!toolPresent("coap-client-notls") || !toolPresent("coap-server-notls"))
        GTEST_SKIP() << "needs coap-client-notls and coap-server-notls (libcoap3-bin)";
    shellChild server("ip netns exec " + peerNs + " coap-server-notls -A 192.168.21.5 >" + root + "/server.txt 2>&1");
    ASSERT_TRUE(within(5000, [&] { return inside(peerNs, "ss -lun | grep -q 192.168.21.5:5683") == 0; }));
    const std::string value = "CoAPClient test " + std::to_string(getpid());
    ASSERT_EQ(inside(peerNs, "coap-client-notls -B 5 -m put -e \"" + value + "\" coap://192.168.21.5/example_data"), 0);
    const int status = runExample("CoAPClient", "CoAPClient.prj");
    EXPECT_EQ(status, 0) << output();
    EXPECT_NE(output().find("CoAPClient got 2.05 from coap://192.168.21.5/example_data: " + value + "\n"), std::string::npos)
        << output();
    EXPECT_NE(output().find("CoAPClient observed coap://192.168.21.5/time 3 times, then cancelled\n"), std::string::npos)
        << output();
    // The server's clock text each time ("Dec 19 14:50:08").
    const std::vector<std::string> seen = wordsAfter(output(), "CoAPClient coap://192.168.21.5/time ");
    ASSERT_EQ(seen.size(), 3u) << output();
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].substr(0, 8), std::to_string(i + 1) + ": 2.05 ") << seen[i];
        EXPECT_GT(seen[i].size(), 8u) << seen[i];
    }
}

// Examples with a Sensor configuration whose emulated chip's readings a Client configuration of
// the same agent reads over CoAP, both on the virtual Ethernet medium: each reading the client
// prints is one that the sensor's chip made.
struct chipExample {
    const char* name;
    std::vector<std::string> units;   // what follows the digits of a reading
};

class chipExamples : public examples, public ::testing::WithParamInterface<chipExample> {};

// Whether text is a reading: digits, a point, digits, then one of the units.
bool isReading(const std::string& text, const std::vector<std::string>& units) {
    const size_t point = text.find('.');
    if (point == 0 || point == std::string::npos) return false;
    size_t end = point + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == point + 1 || text.find_first_not_of("0123456789") != point) return false;
    for (const std::string& unit : units)
        if (text.substr(end) == unit) return true;
    return false;
}

TEST_P(chipExamples, clientReadsTheReadingsOfTheSensorsChip) {
    const chipExample& example = GetParam();
    const std::string name = example.name;
    const std::vector<std::string>& units = example.units;
    const int status = runExample(name, name + ".prj");
    EXPECT_EQ(status, 0) << output();
    const std::vector<std::string> made = wordsAfter(output(), name + " sensor readout ");
    const std::vector<std::string> got = wordsAfter(output(), name + " client read ");
    ASSERT_EQ(got.size(), 3u) << output();
    // The sensor's script sees the chip's readouts from its own start on: on a busy machine the
    // client may read one made before that, which it then reads before the sensor prints any.
    const std::string text = output();
    ASSERT_FALSE(made.empty()) << text;
    const size_t firstMade = text.find(name + " sensor readout ");
    for (const std::string& reading : got) {
        EXPECT_TRUE(isReading(reading, units)) << reading;
        if (std::find(made.begin(), made.end(), reading) != made.end()) continue;
        EXPECT_LT(text.find(name + " client read " + reading + "\n"), firstMade) << reading << "\n" << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    examples, chipExamples,
    ::testing::Values(
        // An ADS1015 on I2C: the voltage of its conversion register, which the emulated bus reads
        // as zero.
        chipExample{"ADS1015CoAP", {"V"}},
        // A BMP280 on I2C: temperatures and pressures in turn.
        chipExample{"BMP280CoAPI2C", {"C", "hPA"}},
        // The same chip on SPI.
        chipExample{"BMP280CoAPSPI", {"C", "hPA"}}),
    [](const ::testing::TestParamInfo<chipExample>& info) { return std::string(info.param.name); });

// CoAP-HTTP-Proxy: curl on the host's end gets the resources of libcoap's server there through
// the example's HTTP port: the value the test put (20 KB, which CoAP carries block by block),
// and 404 for a path the server does not have.
TEST_F(examples, coapHttpProxyAnswersCurlWithTheResourcesOfLibcoapsServer) {
    if (!toolPresent("curl") || !toolPresent("coap-client-notls") || !toolPresent("coap-server-notls"))
        GTEST_SKIP() << "needs curl, coap-client-notls and coap-server-notls (libcoap3-bin)";
    shellChild server("ip netns exec " + peerNs + " coap-server-notls -A 192.168.21.5 >" + root + "/server.txt 2>&1");
    ASSERT_TRUE(within(5000, [&] { return inside(peerNs, "ss -lun | grep -q 192.168.21.5:5683") == 0; }));
    std::string value = "proxied value " + std::to_string(getpid());
    for (int i = 0; value.size() < 20480; ++i) value += " " + std::to_string(i);
    value.resize(20480);
    writeFile(root + "/value.txt", value);
    ASSERT_EQ(inside(peerNs, "coap-client-notls -B 5 -m put -f " + root + "/value.txt coap://192.168.21.5/example_data"), 0);
    auto vqm = startExample("CoAP-HTTP-Proxy", "CoAP-HTTP-Proxy.prj");
    const std::string page = root + "/page.txt";
    auto fetch = [&](const std::string& path) {
        std::filesystem::remove(page);
        return commandOutput("ip netns exec " + peerNs + " curl -s --max-time 15 -o " + page + " -w '%{http_code}' http://192.168.21.38" +
                             path);
    };
    // The script forwards once it has set the layer to wait for its answers and reached the
    // server; a request before that would be answered by the layer alone (404).
    ASSERT_TRUE(within(60000, [&] { return output().find("CoAP-HTTP-Proxy forwards") != std::string::npos; }))
        << output();
    std::string status;
    within(60000, [&] { return (status = fetch("/example_data")) != "000"; });
    EXPECT_EQ(status, "200") << output();
    EXPECT_TRUE(readWholeFile(page) == value) << readWholeFile(page).size() << " bytes\n" << output();
    EXPECT_EQ(fetch("/nothere"), "404") << output();
    EXPECT_EQ(fetch("/example_data"), "200") << output();
    EXPECT_TRUE(readWholeFile(page) == value) << readWholeFile(page).size() << " bytes\n" << output();
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("CoAP-HTTP-Proxy GET /example_data: CoAP 2.05\nCoAP-HTTP-Proxy GET /nothere: CoAP 4.04\n"
                            "CoAP-HTTP-Proxy GET /example_data: CoAP 2.05\nCoAP-HTTP-Proxy proxied 3 requests\n"),
              std::string::npos)
        << output();
}

// GPIOHTTP: curl on the host's end gets the board's page with the form of output port 17 and
// posts it twice; the script prints both settings.
TEST_F(examples, gpioHttpSetsThePortThatCurlPosts) {
    if (!toolPresent("curl")) GTEST_SKIP() << "needs curl";
    auto vqm = startExample("GPIOHTTP", "GPIOHTTP.prj");
    const std::string page = root + "/page.html";
    const std::string curl = "ip netns exec " + peerNs + " curl -s --max-time 5 -o " + page + " -w '%{http_code}' ";
    std::string status;
    // The http layer may answer before the board has put up its page (404 until then).
    within(60000, [&] {
        status = commandOutput(curl + "http://192.168.21.39/");
        return status != "000" && status != "404";
    });
    EXPECT_EQ(status, "200") << output();
    EXPECT_NE(readWholeFile(page).find("<form action=\"port_17\" method=\"post\">set port 17 value:"), std::string::npos)
        << readWholeFile(page);
    EXPECT_NE(readWholeFile(page).find("<a href=\"port_4\">port 4</a>"), std::string::npos) << readWholeFile(page);
    EXPECT_EQ(commandOutput(curl + "-d value=1 http://192.168.21.39/port_17"), "200") << output();
    EXPECT_EQ(commandOutput(curl + "-d value=0 http://192.168.21.39/port_17"), "200") << output();
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("GPIOHTTP: the page set port 17 to 1\nGPIOHTTP: the page set port 17 to 0\n"), std::string::npos)
        << output();
}

// WebOfThings: curl on the host's end gets the sensor's page of links and then its temperature,
// one of the readouts the script printed.
TEST_F(examples, webOfThingsServesTheSensorsReadoutsToCurl) {
    if (!toolPresent("curl")) GTEST_SKIP() << "needs curl";
    auto vqm = startExample("WebOfThings", "WebOfThings.prj");
    const std::string page = root + "/page.html";
    const std::string curl = "ip netns exec " + peerNs + " curl -s --max-time 5 -o " + page + " -w '%{http_code}' ";
    std::string status;
    // The http layer may answer before the sensor has put up its pages (404 until then).
    within(60000, [&] {
        status = commandOutput(curl + "http://192.168.21.40/");
        return status != "000" && status != "404";
    });
    EXPECT_EQ(status, "200") << output();
    EXPECT_EQ(readWholeFile(page), "<a href=\"Light\">get Light</a><br>\n<a href=\"Temperature\">get Temperature</a><br>\n");
    EXPECT_EQ(commandOutput(curl + "http://192.168.21.40/Temperature"), "200") << output();
    const std::string temperature = readWholeFile(page);
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("WebOfThings served /index.html\nWebOfThings served /Temperature\n"), std::string::npos) << output();
    const std::vector<std::string> printed = wordsAfter(output(), "WebOfThings readout Temperature ");
    EXPECT_EQ(temperatures(temperature).size(), 1u) << temperature;
    EXPECT_NE(std::find(printed.begin(), printed.end(), temperature), printed.end()) << temperature << "\n" << output();
}

// InternetOfThings: mosquitto on the host's end takes the sensor's connection; a subscriber
// there receives every readout the script printed, each on the topic of its name.
TEST_F(examples, internetOfThingsPublishesItsReadoutsToMosquitto) {
    if (!toolPresent("mosquitto") || !toolPresent("mosquitto_sub")) GTEST_SKIP() << "needs mosquitto and mosquitto-clients";
    writeFile(root + "/mosquitto.conf", "listener 1883 192.168.21.5\nallow_anonymous true\npersistence false\n"
                                        "log_dest stderr\nlog_type all\n");
    shellChild broker("ip netns exec " + peerNs + " mosquitto -c " + root + "/mosquitto.conf >" + root + "/broker 2>&1");
    ASSERT_TRUE(within(10000, [&] { return inside(peerNs, "ss -ltn | grep -q 192.168.21.5:1883") == 0; }))
        << readWholeFile(root + "/broker");
    const std::string received = root + "/received.txt";
    shellChild subscriber("ip netns exec " + peerNs + " mosquitto_sub -h 192.168.21.5 -t Temperature -t Light -v >" + received);
    ASSERT_TRUE(within(10000, [&] { return readWholeFile(root + "/broker").find("Received SUBSCRIBE") != std::string::npos; }));
    const int status = runExample("InternetOfThings", "InternetOfThings.prj");
    EXPECT_EQ(status, 0) << output();
    EXPECT_NE(output().find("InternetOfThings connected to the broker\n"), std::string::npos) << output();
    EXPECT_NE(readWholeFile(root + "/broker").find("as vq-InternetOfThings"), std::string::npos) << readWholeFile(root + "/broker");
    const std::vector<std::string> printed = wordsAfter(output(), "InternetOfThings readout ");
    std::vector<std::string> messages;
    within(5000, [&] {
        messages = wordsAfter("\n" + readWholeFile(received), "\n");
        if (!messages.empty() && messages.back().empty()) messages.pop_back();
        return messages.size() >= printed.size();
    });
    ASSERT_GE(printed.size(), 4u) << output();
    for (const std::string& readout : printed)
        EXPECT_NE(std::find(messages.begin(), messages.end(), readout), messages.end())
            << readout << " printed, not received:\n" << readWholeFile(received) << "\n" << output();
}

// ---- media examples: sipp answers on the host's end, tcpdump and sox check the media ----------

// The samples from the first to the last of magnitude above the threshold.
std::vector<int> sounding(const std::vector<int>& samples, int threshold) {
    auto loud = [&](int s) { return s > threshold || s < -threshold; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    return first < last ? std::vector<int>(first, last) : std::vector<int>();
}

// Sign changes per second at 8000 samples a second.
double crossingRate(const std::vector<int>& samples) {
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return samples.empty() ? 0.0 : crossings * 8000.0 / double(samples.size());
}

// The best correlation of the 20 ms energy envelopes of two sounds, one shifted against the other
// by up to a tenth of a second.
double envelopeCorrelation(const std::vector<int>& a, const std::vector<int>& b) {
    auto envelope = [](const std::vector<int>& samples) {
        std::vector<double> out;
        for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
            double energy = 0;
            for (size_t i = at; i < at + 160; ++i) energy += double(samples[i]) * samples[i];
            out.push_back(std::sqrt(energy / 160));
        }
        return out;
    };
    const std::vector<double> x = envelope(a), y = envelope(b);
    double best = -1;
    for (int lag = -5; lag <= 5; ++lag) {
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        size_t n = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const long j = long(i) + lag;
            if (j < 0 || size_t(j) >= y.size()) continue;
            sx += x[i], sy += y[size_t(j)], sxx += x[i] * x[i], syy += y[size_t(j)] * y[size_t(j)], sxy += x[i] * y[size_t(j)];
            ++n;
        }
        if (n < 2) continue;
        const double cov = sxy - sx * sy / double(n), vx = sxx - sx * sx / double(n), vy = syy - sy * sy / double(n);
        if (vx > 0 && vy > 0) best = std::max(best, cov / std::sqrt(vx * vy));
    }
    return best;
}

class mediaExamples : public examples {
protected:
    void SetUp() override {
        examples::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"sipp", "tcpdump", "tshark", "sox"})
            if (!toolPresent(tool)) GTEST_SKIP() << "needs " << tool;
    }
    // The audio of the RTP packets the capture holds from the stack to the port, as 16-bit samples:
    // each packet RTP version 2 with the payload type, µ-law payloads decoded by sox.
    std::vector<int> receivedPcmu(capture& wire, const std::string& filter) {
        std::string ulaw;
        for (const std::string& hex : wire.fields(filter, "-e udp.payload")) {
            std::string packet;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) packet += char(std::stoi(hex.substr(i, 2), nullptr, 16));
            EXPECT_GT(packet.size(), 12u);
            if (packet.size() <= 12) continue;
            EXPECT_EQ(uint8_t(packet[0]) >> 6, 2);
            EXPECT_EQ(uint8_t(packet[1]) & 0x7f, 0);
            ulaw += packet.substr(12);
        }
        writeFile(root + "/call.ul", ulaw);
        std::vector<int> samples;
        if (shell("sox -t ul -r 8000 -c 1 " + root + "/call.ul -t s16 -e signed-integer -L " + root + "/call.raw") != 0)
            return samples;
        const std::string pcm = readWholeFile(root + "/call.raw");
        for (size_t i = 0; i + 1 < pcm.size(); i += 2) samples.push_back(int16_t(uint8_t(pcm[i]) | uint8_t(pcm[i + 1]) << 8));
        return samples;
    }
    // A wave file's samples at 8000 Hz, 16 bits, by sox.
    std::vector<int> waveSamples(const std::string& file) {
        std::vector<int> samples;
        if (shell("sox " + file + " -r 8000 -c 1 -t s16 -e signed-integer -L " + root + "/wave.raw") != 0) return samples;
        const std::string pcm = readWholeFile(root + "/wave.raw");
        for (size_t i = 0; i + 1 < pcm.size(); i += 2) samples.push_back(int16_t(uint8_t(pcm[i]) | uint8_t(pcm[i + 1]) << 8));
        return samples;
    }
    // sipp's UAS on the host's end, its media port 6000; it ends after one call.
    std::unique_ptr<shellChild> answering() {
        return std::make_unique<shellChild>("ip netns exec " + peerNs + " timeout 90 sipp -sn uas -i 192.168.21.5 -p 5070"
                                            " -mp 6000 -m 1 -nostdin >" + root + "/uas.out 2>&1");
    }
};

// Player: the stack calls sipp, plays music.wav into the call and hangs up; what reaches sipp's
// media port is PCMU that sox decodes to the file's two seconds, at the file's pitch.
TEST_F(mediaExamples, playerPlaysItsMusicIntoACallToSipp) {
    capture wire(root, "VQM", peerNs);
    ASSERT_TRUE(wire.ready) << readWholeFile(wire.log);
    auto uas = answering();
    const int status = runExample("Player", "Player.prj");
    EXPECT_EQ(status, 0) << output();
    EXPECT_EQ(uas->wait(30000), 0) << readWholeFile(root + "/uas.out");
    EXPECT_NE(output().find("Player played music.wav into the call and hung up\n"), std::string::npos) << output();
    wire.stop();
    const std::vector<int> heard = sounding(receivedPcmu(wire, "ip.src==192.168.21.22 && udp.dstport==6000"), 1000);
    const std::vector<int> music =
        sounding(waveSamples(std::string(VQ_SOURCE_DIR) + "/ui/resources/examples/Player/resources/music.wav"), 1000);
    ASSERT_FALSE(music.empty());
    EXPECT_NEAR(double(heard.size()), double(music.size()), 8000 * 0.1) << output();
    EXPECT_NEAR(crossingRate(heard), crossingRate(music), crossingRate(music) * 0.03);
}

// TextToSpeech: the stack calls sipp, speaks its text into the call and hangs up; what reaches
// sipp's media port is PCMU that sox decodes to espeak-ng's own speaking of the text, about as
// long and with the same loudness over time.
TEST_F(mediaExamples, textToSpeechSpeaksItsTextIntoACallToSipp) {
    if (!toolPresent("espeak-ng")) GTEST_SKIP() << "needs espeak-ng";
    capture wire(root, "VQM", peerNs);
    ASSERT_TRUE(wire.ready) << readWholeFile(wire.log);
    auto uas = answering();
    const int status = runExample("TextToSpeech", "TextToSpeech.prj");
    EXPECT_EQ(status, 0) << output();
    EXPECT_EQ(uas->wait(30000), 0) << readWholeFile(root + "/uas.out");
    EXPECT_NE(output().find("TextToSpeech spoke its text into the call and hung up\n"), std::string::npos) << output();
    wire.stop();
    const std::vector<int> heard = sounding(receivedPcmu(wire, "ip.src==192.168.21.24 && udp.dstport==6000"), 500);
    ASSERT_EQ(shell("espeak-ng -v en-us -w " + root + "/spoken.wav 'Hello. This is the text to speech example, speaking"
                    " into your call.'"), 0);
    const std::vector<int> spoken = sounding(waveSamples(root + "/spoken.wav"), 125);
    ASSERT_FALSE(spoken.empty());
    EXPECT_NEAR(double(heard.size()), double(spoken.size()), 0.1 * double(spoken.size())) << output();
    EXPECT_GE(envelopeCorrelation(heard, spoken), 0.8);
}

// VideoPlayer: sipp calls the stack with audio and H.264 video; the stack answers, plays
// video.mov into the call and hangs up. The H.264 packets that reach sipp's video port, put
// together as a stream, hold for ffprobe the clip's pictures at its size, and the audio port gets
// PCMU of the clip's 440 Hz tone.
TEST_F(mediaExamples, videoPlayerAnswersAVideoCallAndPlaysItsClip) {
    if (!toolPresent("ffprobe")) GTEST_SKIP() << "needs ffprobe";
    writeFile(root + "/video.xml", R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="video call">
  <send retrans="500">
    <![CDATA[
INVITE sip:video@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]video[call_number]
To: <sip:video@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
m=video [media_port+2] RTP/AVP 99
a=rtpmap:99 H264/90000
a=fmtp:99 packetization-mode=1
]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rtd="true"/>
  <send>
    <![CDATA[
ACK sip:video@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]video[call_number]
To: <sip:video@[remote_ip]:[remote_port]>[peer_tag_param]
Call-ID: [call_id]
CSeq: 1 ACK
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]>
  </send>
  <recv request="BYE"/>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]>
  </send>
</scenario>
)");
    capture wire(root, "VQM", peerNs);
    ASSERT_TRUE(wire.ready) << readWholeFile(wire.log);
    auto vqm = startExample("VideoPlayer", "VideoPlayer.prj");
    // The call starts once the stack answers; attempts made before that find no one.
    const std::string uac = root + "/uac.out";
    const bool called = within(60000, [&] {
        return inside(peerNs, "cd " + root + " && timeout 40 sipp 192.168.21.23:5060 -sf video.xml -i 192.168.21.5 -p 5070"
                              " -mp 7000 -m 1 -timeout 30s -timeout_error -nostdin >uac.out 2>&1") == 0;
    });
    EXPECT_TRUE(called) << readWholeFile(uac);
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("VideoPlayer played video.mov into the call and hung up\n"), std::string::npos) << output();
    wire.stop();
    // Single NAL units, aggregation (24) and fragmentation (28) packets into an Annex B stream.
    std::string stream;
    const std::string start("\0\0\0\1", 4);
    for (const std::string& hex : wire.fields("ip.src==192.168.21.23 && udp.dstport==7002", "-e udp.payload")) {
        std::string packet;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) packet += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        if (packet.size() < 14) continue;
        const std::string nal = packet.substr(12);
        const int type = uint8_t(nal[0]) & 0x1f;
        if (type >= 1 && type <= 23) {
            stream += start + nal;
        } else if (type == 24) {
            for (size_t at = 1; at + 2 <= nal.size();) {
                const size_t size = size_t(uint8_t(nal[at])) << 8 | uint8_t(nal[at + 1]);
                stream += start + nal.substr(at + 2, size);
                at += 2 + size;
            }
        } else if (type == 28 && nal.size() > 2) {
            if (uint8_t(nal[1]) & 0x80) stream += start + char((uint8_t(nal[0]) & 0xe0) | (uint8_t(nal[1]) & 0x1f));
            stream += nal.substr(2);
        }
    }
    writeFile(root + "/received.h264", stream);
    const std::string probed = outputOf("ffprobe -v error -f h264 -count_frames -show_entries "
                                        "stream=codec_name,width,height,nb_read_frames -of default=nw=1 " + root +
                                        "/received.h264 2>&1");
    EXPECT_NE(probed.find("codec_name=h264\n"), std::string::npos) << probed;
    EXPECT_NE(probed.find("width=160\nheight=120\n"), std::string::npos) << probed;
    std::smatch frames;
    ASSERT_TRUE(std::regex_search(probed, frames, std::regex("nb_read_frames=([0-9]+)"))) << probed;
    // The clip holds twenty pictures.
    EXPECT_GE(std::stoi(frames[1]), 18) << probed;
    const std::vector<int> heard = sounding(receivedPcmu(wire, "ip.src==192.168.21.23 && udp.dstport==7000"), 1000);
    EXPECT_NEAR(double(heard.size()), 16000.0, 8000 * 0.2);
    EXPECT_NEAR(crossingRate(heard), 880.0, 880.0 * 0.03);
}

// ---- Radio examples on simulated dongles: CC2531CoAP and NRF52840BLECoAP ----------------------
// Each radio node is an agent of its own (one 6lowpan and one 6lobtle interface per process): the
// built-in agent of `vqm -silent` and a second quillmar at the next port. Each agent finds a dongle on a
// pseudo-terminal (its serial_ports setting); the two simulated dongles of a pair hear each other.

class radioExamples : public examples {
protected:
    void TearDown() override {
        peerSession.reset();
        peerAgent.reset();
        examples::TearDown();
    }
    // The built-in agent probes firstPort; a second agent (agentPort(1)) probes secondPort. True
    // once the second one listens.
    bool startAgentsOn(const std::string& firstPort, const std::string& secondPort) {
        writeFile(home + "/.config/Velotra Quillmar/agent.conf",
                  "port_offset = " + std::to_string(offset) + "\nserial_ports = " + firstPort + "\n");
        const std::string other = root + "/radioPeer";
        std::filesystem::create_directories(other + "/.config/Velotra Quillmar");
        std::filesystem::create_directories(other + "/run");
        ::chmod((other + "/run").c_str(), 0700);
        writeFile(other + "/.config/Velotra Quillmar/agent.conf",
                  "port_offset = " + std::to_string(offset + 1) + "\nserial_ports = " + secondPort + "\n");
        peerAgent = std::make_unique<shellChild>("ip netns exec " + agentNs + " env HOME='" + other + "' XDG_RUNTIME_DIR='" +
                                                 other + "/run' " + std::string(VQ_BINARY_DIR) + "/bin/quillmar >" +
                                                 other + "/agent.out 2>&1");
        return within(20000, [&] {
            return inside(agentNs, "ss -ltn | grep -q 127.0.0.1:" + std::to_string(agentPort(1))) == 0;
        });
    }
    // A controller session with the second agent; the socket is made in the agents' namespace and
    // stays there.
    bool openPeerSession() {
        const int here = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = ::open(("/var/run/netns/" + agentNs).c_str(), O_RDONLY | O_CLOEXEC);
        if (here >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
            peerSession = std::make_unique<tcpClient>(uint16_t(agentPort(1)));
            if (::setns(here, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot return to the test's namespace";
        }
        if (here >= 0) ::close(here);
        if (there >= 0) ::close(there);
        return peerSession && peerSession->isConnected();
    }
    // One command line to the second agent: its reply, with the events that came before it left out.
    std::string peerCommand(const std::string& line) {
        EXPECT_TRUE(peerSession->send(line + "\n")) << line;
        for (;;) {
            const std::string block = peerSession->readUntil("-!-!-!-!-\n", 20000);
            if (block.size() < okLine.size()) {
                ADD_FAILURE() << line << ": no reply";
                return std::string();
            }
            if (block.compare(block.size() - eventLine.size(), eventLine.size(), eventLine) == 0) continue;
            const bool ok = block.compare(block.size() - okLine.size(), okLine.size(), okLine) == 0;
            EXPECT_TRUE(ok) << line << " => " << block;
            return block.substr(0, block.size() - (ok ? okLine.size() : errorLine.size()));
        }
    }
    std::string agentOutput() { return readWholeFile(root + "/radioPeer/agent.out"); }

    // The dongles outlive the agents that hold them.
    std::unique_ptr<sim::cc2531Simulator> ieee802154[2];
    std::unique_ptr<sim::nrf52840Simulator> ble[2];
    std::unique_ptr<shellChild> peerAgent;
    std::unique_ptr<tcpClient> peerSession;
};

// Whether one of the frames carries text.
bool anyCarries(const std::vector<std::vector<uint8_t>>& frames, const std::string& text) {
    return std::any_of(frames.begin(), frames.end(), [&](const std::vector<uint8_t>& frame) {
        return std::search(frame.begin(), frame.end(), text.begin(), text.end()) != frame.end();
    });
}

// CC2531CoAP: Application (built-in agent) and Sensor (second agent) each on a simulated CC2531;
// the application's GET and observation reach the sensor's /temperature over 6LoWPAN. Every
// reading the application prints is a readout of the sensor, and went through the dongles: the
// request's path leaves the application's dongle, the reading the sensor's.
TEST_F(radioExamples, cc2531CoapReadsTheSensorNodeOverPairedDongles) {
    sim::cc2531Simulator& application = *(ieee802154[0] = std::make_unique<sim::cc2531Simulator>());
    sim::cc2531Simulator& sensor = *(ieee802154[1] = std::make_unique<sim::cc2531Simulator>());
    ASSERT_TRUE(application.start() && sensor.start());
    application.pair(sensor);
    ASSERT_TRUE(startAgentsOn(application.path(), sensor.path())) << agentOutput();
    const int status = runExample("CC2531CoAP", "CC2531CoAP.prj");
    EXPECT_EQ(status, 0) << output() << agentOutput();
    EXPECT_TRUE(application.started() && sensor.started()) << "the dongles' MAC was started";
    EXPECT_EQ(sensor.shortAddress(), 0x2128);
    EXPECT_EQ(application.shortAddress(), 0x2129);
    EXPECT_EQ(application.panId(), 0x23);
    const std::vector<std::string> made = wordsAfter(output(), "CC2531CoAP sensor readout Temperature ");
    std::vector<std::string> got = wordsAfter(output(), "CC2531CoAP application got 2.05: ");
    ASSERT_EQ(got.size(), 1u) << output();
    for (const std::string& line : wordsAfter(output(), "CC2531CoAP application notification "))
        got.push_back(line.substr(line.rfind(' ') + 1));
    ASSERT_EQ(got.size(), 4u) << output();
    EXPECT_NE(output().find("CC2531CoAP application read the sensor over 6LoWPAN and observed it 3 times\n"),
              std::string::npos)
        << output();
    EXPECT_TRUE(anyCarries(application.dataRequests(), "temperature"));
    for (const std::string& reading : got) {
        EXPECT_TRUE(std::regex_match(reading, std::regex("[0-9]+C"))) << reading;
        EXPECT_NE(std::find(made.begin(), made.end(), reading), made.end()) << reading << "\n" << output();
        EXPECT_TRUE(anyCarries(sensor.dataRequests(), reading)) << reading;
    }
}

// NRF52840BLECoAP: the example's node (built-in agent, its simulated dongle in the master role)
// connects to the second agent's node on the paired dongle, which the test builds as a CoAP
// sensor over 6LoBTLE with readings of its own; the example prints the sensor's readings, each
// of them carried in a "ble send" of the sensor's dongle, and its GET went out through its own.
TEST_F(radioExamples, nrf52840BleCoapReadsASensorNodeOverPairedDongles) {
    const sim::ptySimulator::options quiet{true, 20, false, 1};
    sim::nrf52840Simulator& central = *(ble[0] = std::make_unique<sim::nrf52840Simulator>(quiet));
    sim::nrf52840Simulator& sensor = *(ble[1] = std::make_unique<sim::nrf52840Simulator>(quiet));
    central.setMaster(true);
    ASSERT_TRUE(central.start() && sensor.start());
    central.pair(sensor);
    ASSERT_TRUE(startAgentsOn(central.path(), sensor.path())) << agentOutput();
    ASSERT_TRUE(openPeerSession());
    // The interface list answers once the agent's probes have ended.
    EXPECT_NE(peerCommand("list if").find("NRF52840+BLE+1"), std::string::npos);
    for (const char* line : {"new/b1 \"NRF52840+BLE+1\" ble 02:00:00:00:21:2B", "set b1 \"Dest_BD_Address\" 02:00:00:00:21:2A",
                             "new/l1 b1 6lobtle", "new/h1 l1 ipv6 fd00::212b/64", "new/u1 h1 udp 5683",
                             "new/c1 u1 coap \"fwd\"", "new/s1 c1 \"iotSensor\"",
                             "set s1 \"List\" \"1:Temperature:17C:18C:19C>\"", "set s1 \"Refresh_Timer\" 1000"})
        peerCommand(line);
    const int status = runExample("NRF52840BLECoAP", "NRF52840BLECoAP.prj");
    EXPECT_EQ(status, 0) << output() << agentOutput();
    EXPECT_TRUE(central.waitCommand("ble connect 02:00:00:00:21:2B"));
    for (const char* line : {"NRF52840BLECoAP: BLE connection and L2CAP channel to 02:00:00:00:21:2B are up",
                             "NRF52840BLECoAP read the sensor over BLE and observed it 3 times"})
        EXPECT_NE(output().find(std::string(line) + "\n"), std::string::npos) << line << "\n" << output();
    std::vector<std::string> got = wordsAfter(output(), "NRF52840BLECoAP got 2.05: ");
    ASSERT_EQ(got.size(), 1u) << output();
    for (const std::string& line : wordsAfter(output(), "NRF52840BLECoAP notification "))
        got.push_back(line.substr(line.rfind(' ') + 1));
    ASSERT_EQ(got.size(), 4u) << output();
    // The dongles carry the frames as hex text.
    auto hexOf = [](const std::string& text) {
        std::string hex;
        char pair[3];
        for (unsigned char c : text) {
            std::snprintf(pair, sizeof pair, "%02X", c);
            hex += pair;
        }
        return hex;
    };
    const std::vector<std::string> fromCentral = central.sentPayloads(), fromSensor = sensor.sentPayloads();
    auto carried = [](const std::vector<std::string>& payloads, const std::string& hex) {
        return std::any_of(payloads.begin(), payloads.end(),
                           [&](const std::string& p) { return p.find(hex) != std::string::npos; });
    };
    EXPECT_TRUE(carried(fromCentral, hexOf("temperature")));
    for (const std::string& reading : got) {
        EXPECT_TRUE(reading == "17C" || reading == "18C" || reading == "19C") << reading << "\n" << output();
        EXPECT_TRUE(carried(fromSensor, hexOf(reading))) << reading;
    }
}

// ==== call examples: two sip stacks of one configuration on the virtual Ethernet medium ==========
// SimpleCaller and Phone call from one stack of their configuration to the other. The test's copy
// of the configuration turns on the capture of the caller's ethernet layer e1, which the script's
// closing exit(true) fetches: e1 records what it sends and what reaches it (its own frames, which
// the medium hands back to it, twice), so packets are told apart by their RTP sequence numbers.

class callExamples : public examples {
protected:
    void SetUp() override {
        examples::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"tshark", "sox"})
            if (!toolPresent(tool)) GTEST_SKIP() << "needs " << tool;
    }
    std::string callCapture() { return root + "/call.pcap"; }
    // Runs the example with e1's capture going to callCapture(); the exit status.
    int runCapturing(const std::string& name) {
        const std::string folder = copyExample(name);
        const std::string file = folder + "/" + name + ".cfg";
        std::string text = readWholeFile(file);
        const std::string marker = "\nName=e1\n";
        const size_t at = text.find(marker);
        if (at == std::string::npos) return -1;
        text.insert(at + marker.size(), "PCAP_Filename=" + callCapture() + "\nStart_PCAP=1\n");
        writeFile(file, text);
        shellChild vqm("ip netns exec " + agentNs + " env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " +
                       std::string(VQ_BINARY_DIR) + "/bin/vqm -silent '" + folder + "/" + name + ".prj' >" + root +
                       "/out 2>" + root + "/err");
        return vqm.wait(90000);
    }
    // The RTP packets (udp port 5004) from the address, each once, in the order of the capture:
    // the tshark fields after the sequence number.
    std::vector<std::string> rtpFrom(const std::string& source, const std::string& names) {
        const std::string text = outputOf("tshark -r " + callCapture() + " -d udp.port==5004,rtp -Y 'rtp && ip.src==" +
                                          source + "' -T fields -E separator=/s -e rtp.seq " + names + " 2>/dev/null");
        std::vector<std::string> packets;
        std::set<std::string> seen;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const size_t blank = line.find(' ');
            if (blank == std::string::npos) continue;
            if (seen.insert(line.substr(0, blank)).second) packets.push_back(line.substr(blank + 1));
        }
        return packets;
    }
    // The µ-law payloads of the address's RTP packets of payload type 0, decoded by sox.
    std::vector<int> pcmuFrom(const std::string& source) {
        std::string ulaw;
        for (const std::string& line : rtpFrom(source, "-e rtp.p_type -e udp.payload")) {
            std::istringstream words(line);
            std::string type, hex;
            words >> type >> hex;
            if (type != "0" || hex.size() <= 24) continue;
            for (size_t i = 24; i + 1 < hex.size(); i += 2) ulaw += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        std::vector<int> samples;
        writeFile(root + "/leg.ul", ulaw);
        if (shell("sox -t ul -r 8000 -c 1 " + root + "/leg.ul -t s16 -e signed-integer -L " + root + "/leg.raw") != 0)
            return samples;
        const std::string pcm = readWholeFile(root + "/leg.raw");
        for (size_t i = 0; i + 1 < pcm.size(); i += 2) samples.push_back(int16_t(uint8_t(pcm[i]) | uint8_t(pcm[i + 1]) << 8));
        return samples;
    }
    bool printed(const std::string& line) { return output().find(line + "\n") != std::string::npos; }
};

// SimpleCaller: s1 calls s2, which answers; each end's tone crosses the medium as PCMU for two
// seconds (s1's 440 Hz, s2's 660 Hz), the script counts both ways and s1 hangs up.
TEST_F(callExamples, simpleCallerCarriesEachEndsToneToTheOther) {
    EXPECT_EQ(runCapturing("SimpleCaller"), 0) << output();
    for (const char* line : {"SimpleCaller: call established", "SimpleCaller: call ended",
                             "SimpleCaller: media flowed both ways"})
        EXPECT_TRUE(printed(line)) << line << "\n" << output();
    const std::string out = output();
    const std::regex counts("SimpleCaller: (r[12]) sent ([0-9]+) and received ([0-9]+) RTP packets");
    int legs = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), counts), end; it != end; ++it, ++legs) {
        EXPECT_GE(std::stoi((*it)[2]), 90) << (*it)[0];
        EXPECT_GE(std::stoi((*it)[3]), 90) << (*it)[0];
    }
    EXPECT_EQ(legs, 2) << output();
    struct leg {
        const char* from;
        double hz;
    };
    for (const leg& l : {leg{"192.168.21.50", 440.0}, leg{"192.168.21.51", 660.0}}) {
        EXPECT_GE(rtpFrom(l.from, "-e rtp.p_type").size(), 90u) << l.from;
        const std::vector<int> heard = sounding(pcmuFrom(l.from), 1000);
        // Each tone sounds for the script's two seconds, and longer when the script is slow to stop it.
        EXPECT_GE(heard.size(), 14400u) << l.from;
        EXPECT_LE(heard.size(), 24000u) << l.from;
        EXPECT_NEAR(crossingRate(heard), 2 * l.hz, 2 * l.hz * 0.03) << l.from;
    }
}

// Phone: s1 dials, s2 rings and is answered, s1 keys 2468*# and hangs up. The telephone events
// that leave s1 end once per key, in the order keyed, and s2's detector reports the same digits.
TEST_F(callExamples, phoneSendsItsDigitsAsTelephoneEventsThatTheOtherEndDetects) {
    EXPECT_EQ(runCapturing("Phone"), 0) << output();
    for (const char* line : {"Phone: s2 rings, answering", "Phone: call established",
                             "Phone: s2 received the digits 2468*#", "Phone: call ended"})
        EXPECT_TRUE(printed(line)) << line << "\n" << output();
    const std::string out = output();
    std::string detected;
    const std::regex report("Phone: s2 detected (.)\n");
    for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it) detected += (*it)[1];
    EXPECT_EQ(detected, "2468*#") << output();
    const std::string keys = "0123456789*#ABCD";
    std::string ended;
    int previous = -1;
    for (const std::string& line : rtpFrom("192.168.21.52", "-e rtp.p_type -e rtpevent.event_id -e rtpevent.end_of_event")) {
        std::istringstream words(line);
        int type = -1, event = -1, end = -1;
        words >> type >> event >> end;
        EXPECT_EQ(type, 101) << line;
        // An event's end goes out three times.
        if (end == 1 && event != previous && event >= 0 && event < int(keys.size())) ended += keys[size_t(event)];
        previous = end == 1 ? event : -1;
    }
    EXPECT_EQ(ended, "2468*#");
}


// EVSTextToSpeech: s1 calls s2 with EVS as the only codec, both ends agree on it, and t1 speaks into
// the call. Without an EVS coder (Debian has none) no RTP packet leaves s1 and the example says so;
// with one, the speech goes out as EVS packets that s2 receives.
TEST_F(callExamples, evsTextToSpeechSpeaksWithEvsOrSaysThatTheCodecIsMissing) {
    EXPECT_EQ(runCapturing("EVSTextToSpeech"), 0) << output();
    for (const char* line : {"EVSTextToSpeech: call established, speaking", "EVSTextToSpeech: call ended"})
        EXPECT_TRUE(printed(line)) << line << "\n" << output();
    for (const char* source : {"192.168.21.54", "192.168.21.55"}) {
        const std::string offers = outputOf("tshark -r " + callCapture() + " -Y 'sdp && ip.src==" + source +
                                            "' -T fields -e sdp.media -e sdp.media_attr 2>/dev/null");
        EXPECT_NE(offers.find("RTP/AVP 119\trtpmap:119 EVS/16000/1,"), std::string::npos) << source << "\n" << offers;
    }
    const std::vector<std::string> speech = rtpFrom("192.168.21.54", "-e rtp.p_type");
    if (printed("EVSTextToSpeech: the EVS codec is not available here, so the speech left as no packet")) {
        EXPECT_TRUE(speech.empty()) << speech.size();
    } else {
        EXPECT_TRUE(printed("EVSTextToSpeech spoke its text into the call with EVS and hung up")) << output();
        EXPECT_GE(speech.size(), 100u);
        for (const std::string& type : speech) EXPECT_EQ(type, "119");
    }
}

// ==== cloud examples: a stand-in hub on the host's end ===========================================
// The cloud examples build their MQTT-over-TLS stack to the hub their aws or azure layer names.
// A hosts file of the agent's namespace gives the hubs' names the host's end, where either a TLS
// server with a certificate for another name (the hub is not there: the example says "not
// connected" and ends with 0) or mosquitto with a certificate for the hubs' names (the readings
// arrive) answers. The example's resources hold the CA and the client certificate the test made.

const char* const cloudAwsEndpoint = "a3vqm7example-ats.iot.eu-central-1.amazonaws.com";
const char* const cloudAzureHost = "vqm-example.azure-devices.net";

struct cloudExample {
    const char* name;
    const char* address;              // the address of the stack that talks to the hub
    const char* topic;                // where its readings arrive
    std::vector<std::string> lines;   // printed however the hub answers: the stacks below the hub's worked
    std::vector<std::string> units;   // of a BMP280's readings as the gateway got them (none: not checked)
};

class cloudHub : public examples {
protected:
    void SetUp() override {
        examples::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"openssl", "tcpdump", "tshark"})
            if (!toolPresent(tool)) GTEST_SKIP() << "needs " << tool;
        certs = root + "/certs";
        std::filesystem::create_directories(certs);
        ASSERT_TRUE(tlsCerts.make(certs));
        // The hub's certificate, for both hub names.
        writeFile(certs + "/hub.ext", std::string("subjectAltName=DNS:") + cloudAwsEndpoint + ",DNS:" + cloudAzureHost + "\n");
        ASSERT_EQ(shell("cd " + certs + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                        " -keyout hub.key -out hub.csr -subj /CN=vq-hub >/dev/null 2>&1 && openssl x509 -req -in hub.csr"
                        " -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile hub.ext -out hub.pem >/dev/null 2>&1"),
                  0);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!hostsFolder.empty()) std::filesystem::remove_all(hostsFolder, ignored);
        if (madeNetnsFolder) std::filesystem::remove("/etc/netns", ignored);   // only when empty
        examples::TearDown();
    }
    // The hubs' names lead to the host's end inside the agent's namespace (ip netns exec puts
    // the file over /etc/hosts).
    void mapHubNames() {
        madeNetnsFolder = !std::filesystem::exists("/etc/netns");
        hostsFolder = "/etc/netns/" + agentNs;
        std::filesystem::create_directories(hostsFolder);
        writeFile(hostsFolder + "/hosts", std::string("127.0.0.1 localhost\n192.168.21.5 ") + cloudAwsEndpoint + " " +
                                              cloudAzureHost + "\n");
    }
    // The example's copy with the test's CA and client certificate in its resources folder.
    void giveCertificates(const std::string& name) {
        const std::string resources = home + "/Velotra Quillmar/examples/" + name + "/resources";
        std::filesystem::create_directories(resources);
        std::filesystem::copy_file(tlsCerts.ca(), resources + "/CA.pem");
        std::filesystem::copy_file(tlsCerts.clientCert(), resources + "/server.pem");
        std::filesystem::copy_file(tlsCerts.clientKey(), resources + "/server.key");
    }
    void expectLines(const cloudExample& example) {
        for (const std::string& line : example.lines)
            EXPECT_NE(output().find(line), std::string::npos) << line << "\n" << output();
        if (example.units.empty()) return;
        const std::vector<std::string> got = wordsAfter(output(), std::string(example.name) + " reading ");
        EXPECT_FALSE(got.empty()) << output();
        for (const std::string& reading : got) EXPECT_TRUE(isReading(reading, example.units)) << reading;
    }

    tlsTestCerts tlsCerts;
    std::string certs, hostsFolder;
    bool madeNetnsFolder = false;
};

class cloudExamples : public cloudHub, public ::testing::WithParamInterface<cloudExample> {};

// The hub's name leads to a TLS server whose certificate names another host: the example's
// ClientHello leaves from its cloud stack, the handshake fails, the script says so and ends with 0.
TEST_P(cloudExamples, sayNotConnectedWhenTheHubIsNotThere) {
    const cloudExample& example = GetParam();
    mapHubNames();
    giveCertificates(example.name);
    shellChild server("ip netns exec " + peerNs + " openssl s_server -quiet -accept 192.168.21.5:8883 -cert " +
                      tlsCerts.otherCert() + " -key " + tlsCerts.otherKey() + " >" + root + "/server.txt 2>&1 </dev/null");
    ASSERT_TRUE(within(5000, [&] { return inside(peerNs, "ss -ltn | grep -q 192.168.21.5:8883") == 0; }));
    capture wire(root, "VQM", peerNs);
    ASSERT_TRUE(wire.ready) << readWholeFile(wire.log);
    const std::string name = example.name;
    EXPECT_EQ(runExample(name, name + ".prj"), 0) << output();
    EXPECT_NE(output().find(name + ": not connected: the connection closed before the hub accepted it"), std::string::npos)
        << output();
    expectLines(example);
    wire.stop();
    const std::string hello = std::string("ip.src==") + example.address + " && tcp.dstport==8883 && tls.handshake.type==1";
    EXPECT_GE(wire.fields(hello, "-e frame.number").size(), 1u) << output();
}

// mosquitto with a certificate for the hubs' names and the test's CA stands in for the hub: it
// takes the example's client certificate, and its subscriber gets three readings, each one the
// example printed, in the hubs' JSON object.
TEST_P(cloudExamples, publishTheirReadingsToAStandInHub) {
    const cloudExample& example = GetParam();
    if (!toolPresent("mosquitto") || !toolPresent("mosquitto_sub")) GTEST_SKIP() << "needs mosquitto and mosquitto-clients";
    mapHubNames();
    giveCertificates(example.name);
    writeFile(root + "/mosquitto.conf", "user root\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type all\n"
                                        "listener 1883 127.0.0.1\nlistener 8883 192.168.21.5\ncafile " + tlsCerts.ca() +
                                        "\ncertfile " + certs + "/hub.pem\nkeyfile " + certs +
                                        "/hub.key\nrequire_certificate true\n");
    mosquitto = std::make_unique<shellChild>("ip netns exec " + peerNs + " mosquitto -v -c " + root + "/mosquitto.conf 2>" +
                                             mosquittoLog());
    ASSERT_TRUE(within(10000, [&] { return inside(peerNs, "ss -ltn | grep -q 192.168.21.5:8883") == 0; })) << brokerLog();
    const std::string received = root + "/readings.txt";
    auto sub = mosquittoClient(std::string("mosquitto_sub -h 127.0.0.1 -t '") + example.topic + "' -C 3 -W 80", received);
    ASSERT_TRUE(within(10000, [&] { return brokerLog().find("Received SUBSCRIBE") != std::string::npos; })) << brokerLog();
    const std::string name = example.name;
    EXPECT_EQ(runExample(name, name + ".prj"), 0) << output() << brokerLog();
    EXPECT_NE(output().find(name + " published 3 readings to "), std::string::npos) << output();
    expectLines(example);
    EXPECT_NE(brokerLog().find(std::string("New client connected from ") + example.address + ":"), std::string::npos)
        << brokerLog();
    EXPECT_EQ(sub->wait(10000), 0) << readWholeFile(received);
    const std::string readings = readWholeFile(received);
    const std::vector<std::string> printed = wordsAfter(output(), name + " reading ");
    int count = 0;
    const std::regex message("\\{\n\t\"message\": \"([^\"]*)\"\n\\}");
    for (auto it = std::sregex_iterator(readings.begin(), readings.end(), message); it != std::sregex_iterator(); ++it) {
        ++count;
        EXPECT_NE(std::find(printed.begin(), printed.end(), (*it)[1].str()), printed.end()) << (*it)[1] << "\n" << output();
    }
    EXPECT_EQ(count, 3) << readings;
}

INSTANTIATE_TEST_SUITE_P(
    examples, cloudExamples,
    ::testing::Values(
        // A temperature sensor above the aws layer.
        cloudExample{"AWSIoT", "192.168.21.50", "Temperature", {"AWSIoT reading "}, {}},
        // The same above the azure layer, on the hub's device topic.
        cloudExample{"AzureIoT", "192.168.21.51", "devices/AzureIoT/messages/events/", {"AzureIoT reading "}, {}},
        // A BMP280 on I2C served by CoAP on the virtual Ethernet medium, which a gateway reads.
        cloudExample{"BMP280-CoAP-AWS-I2C", "192.168.21.52", "bmp280", {}, {"C", "hPA"}},
        // The same chip on SPI.
        cloudExample{"BMP280-CoAP-AWS-SPI", "192.168.21.53", "bmp280", {}, {"C", "hPA"}},
        // A BMP280 on I2C whose readings go over the virtual LoRa medium to the gateway's node.
        cloudExample{"BMP280-LoRa-AWS-I2C", "192.168.21.54", "bmp280", {}, {"C", "hPA"}},
        // The same chip on SPI.
        cloudExample{"BMP280-LoRa-AWS-SPI", "192.168.21.55", "bmp280", {}, {"C", "hPA"}},
        // A temperature sensor on LTE-M, read over CoAP from the operator's side of the virtual
        // NB-IoT medium.
        cloudExample{"LTE-M-CoAP-AWS", "192.168.21.56", "Temperature", {"LTE-M-CoAP-AWS reading "}, {}}),
    [](const ::testing::TestParamInfo<cloudExample>& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// A failure other than the hub's absence ends non-zero: with the sensor's bus no longer emulated
// the chip makes no readings, the gateway gets none and the script says so.
TEST_F(cloudHub, aFailureBesideTheHubEndsNonZero) {
    mapHubNames();
    giveCertificates("BMP280-LoRa-AWS-I2C");
    const std::string folder = copyExample("BMP280-LoRa-AWS-I2C");
    std::string sensor = readWholeFile(folder + "/sensor.cfg");
    const size_t at = sensor.find("Virtual=1\n");
    ASSERT_NE(at, std::string::npos) << sensor;
    writeFile(folder + "/sensor.cfg", sensor.replace(at, 9, "Virtual=0"));
    shellChild vqm("ip netns exec " + agentNs + " env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " +
                   std::string(VQ_BINARY_DIR) + "/bin/vqm -silent '" + folder + "/BMP280-LoRa-AWS-I2C.prj' >" + root +
                   "/out 2>" + root + "/err");
    EXPECT_EQ(vqm.wait(90000), 1) << output();
    EXPECT_NE(output().find("BMP280-LoRa-AWS-I2C: the gateway got no reading from the sensor within 30 s"), std::string::npos)
        << output();
    EXPECT_EQ(output().find("not connected"), std::string::npos) << output();
}

// Without a hosts entry the hub's name does not resolve in the test's namespace: the example
// says so and ends with 0.
TEST_F(cloudHub, awsIotSaysNotConnectedWhenItsEndpointDoesNotResolve) {
    giveCertificates("AWSIoT");
    EXPECT_EQ(runExample("AWSIoT", "AWSIoT.prj"), 0) << output();
    EXPECT_NE(output().find(std::string("AWSIoT: not connected: ") + cloudAwsEndpoint + " does not resolve\n"),
              std::string::npos)
        << output();
}

// ---- IVR examples: sipp calls the answering service and presses its keys as RFC 2833 events;
// ---- IVRQualityTest calls it from a second stack of its own and scores the prompts -----------

namespace ivr {

// A classic pcap file of RTP telephone events (payload type 101) from 192.168.21.5:7000 to
// 192.168.21.25:5004, for sipp's play_pcap_audio: each key pressed for 120 ms (six updates and
// three end packets), the first key at `first` seconds and the next ones `gap` seconds apart.
std::string telephoneEvents(const std::string& keys, double first, double gap) {
    std::string out;
    auto le32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out += char(v >> (8 * i)); };
    auto be16 = [](std::string& s, uint32_t v) { s += char(v >> 8), s += char(v); };
    auto be32 = [&](std::string& s, uint32_t v) { be16(s, v >> 16), be16(s, v & 0xffff); };
    le32(0xa1b2c3d4);
    out += std::string("\x02\x00\x04\x00", 4);
    le32(0), le32(0), le32(65535), le32(1);
    uint16_t sequence = 1000;
    for (size_t k = 0; k < keys.size(); ++k) {
        const char key = keys[k];
        const uint8_t code = key == '*' ? 10 : key == '#' ? 11 : uint8_t(key - '0');
        const double start = first + gap * double(k);
        const uint32_t timestamp = 8000 + uint32_t(start * 8000);
        for (int p = 0; p < 9; ++p) {
            const bool end = p >= 6;
            std::string rtp;
            rtp += char(0x80), rtp += char((p == 0 ? 0x80 : 0) | 101);
            be16(rtp, sequence++), be32(rtp, timestamp), be32(rtp, 0x2833abcd);
            rtp += char(code), rtp += char((end ? 0x80 : 0) | 10);
            be16(rtp, 160 * uint32_t(std::min(p, 5) + 1));
            std::string udp;
            be16(udp, 7000), be16(udp, 5004), be16(udp, uint32_t(8 + rtp.size())), be16(udp, 0);
            std::string ip("\x45\x00", 2);
            be16(ip, uint32_t(20 + udp.size() + rtp.size())), be32(ip, 0), ip += char(64), ip += char(17);
            be16(ip, 0), be32(ip, 0xc0a81501), be32(ip, 0xc0a81519);
            const std::string frame = std::string("\x02\x00\x00\x00\x21\x19\x02\x00\x00\x00\x21\x01\x08\x00", 14) + ip + udp + rtp;
            const double at = start + 0.02 * std::min(p, 6);
            le32(uint32_t(at)), le32(uint32_t((at - std::floor(at)) * 1e6)), le32(uint32_t(frame.size())),
                le32(uint32_t(frame.size()));
            out += frame;
        }
    }
    return out;
}

// sipp's UAC: it calls the service offering PCMU and telephone events, plays the events' file
// into the call and answers the service's BYE.
const char* callerScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="ivr caller">
  <send retrans="500">
    <![CDATA[
INVITE sip:ivr@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]ivr[call_number]
To: <sip:ivr@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0 101
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000
a=fmtp:101 0-15
]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rtd="true"/>
  <send>
    <![CDATA[
ACK sip:ivr@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]ivr[call_number]
To: <sip:ivr@[remote_ip]:[remote_port]>[peer_tag_param]
Call-ID: [call_id]
CSeq: 1 ACK
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]>
  </send>
  <nop>
    <action>
      <exec play_pcap_audio="keys.pcap"/>
    </action>
  </nop>
  <recv request="BYE"/>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]>
  </send>
</scenario>
)";

// The words after each occurrence of the text at the start of a line, in order.
std::vector<std::string> linesAfter(const std::string& output, const std::string& head) {
    std::vector<std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, head.size(), head) == 0) found.push_back(line.substr(head.size()));
    return found;
}

} // namespace ivr

// IVR: sipp calls the service and presses 1, # and 1 while the prompts play. The service plays
// its greeting and menus in order, hears the three keys as sipp sent them, takes the message and
// hangs up; what reaches sipp's media port is PCMU as long as the prompts it played, the first
// of them with the greeting's loudness over time.
TEST_F(mediaExamples, ivrPlaysItsMenuAndFollowsTheKeysSippPresses) {
    writeFile(root + "/caller.xml", ivr::callerScenario);
    writeFile(root + "/keys.pcap", ivr::telephoneEvents("1#1", 11.0, 6.0));
    capture wire(root, "VQM", peerNs);
    ASSERT_TRUE(wire.ready) << readWholeFile(wire.log);
    auto vqm = startExample("IVR", "IVR.prj");
    writeFile(root + "/options.txt", "OPTIONS sip:192.168.21.25 SIP/2.0\r\nVia: SIP/2.0/UDP 192.168.21.5:5071;branch=z9hG4bKprobe\r\n"
                                     "From: <sip:probe@192.168.21.5>;tag=1\r\nTo: <sip:192.168.21.25>\r\nCall-ID: probe\r\n"
                                     "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(within(30000, [&] {
        return inside(peerNs, "socat -t 1 -T 1 - UDP4:192.168.21.25:5060,sourceport=5071 <" + root +
                                  "/options.txt | grep -q ^SIP/2.0") == 0;
    })) << output();
    const int sipp = inside(peerNs, "cd " + root + " && timeout 80 sipp 192.168.21.25:5060 -sf caller.xml -i 192.168.21.5"
                                    " -p 5070 -mp 7000 -m 1 -timeout 70s -timeout_error -nostdin >uac.out 2>&1");
    EXPECT_EQ(sipp, 0) << readWholeFile(root + "/uac.out");
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_EQ(ivr::linesAfter(output(), "IVR heard digit "), (std::vector<std::string>{"1", "#", "1"})) << output();
    EXPECT_EQ(ivr::linesAfter(output(), "IVR menu choice "), std::vector<std::string>{"1"}) << output();
    EXPECT_EQ(ivr::linesAfter(output(), "IVR message menu choice "), std::vector<std::string>{"1"}) << output();
    const std::vector<std::string> prompts{"init.wav", "mm.wav", "leave.wav", "msgmenu.wav", "sent.wav", "goodbye.wav"};
    EXPECT_EQ(ivr::linesAfter(output(), "IVR played "), prompts) << output();
    EXPECT_NE(output().find("IVR took the caller through its menus and hung up\n"), std::string::npos) << output();
    wire.stop();
    const std::vector<int> heard = receivedPcmu(wire, "ip.src==192.168.21.25 && udp.dstport==7000");
    const std::string resources = std::string(VQ_SOURCE_DIR) + "/ui/resources/examples/IVR/resources/";
    size_t played = 0;
    for (const std::string& file : prompts) played += waveSamples(resources + file).size();
    EXPECT_NEAR(double(heard.size()), double(played), 0.05 * double(played));
    const std::vector<int> greeting = sounding(waveSamples(resources + "init.wav"), 500);
    const std::vector<int> start = sounding(heard, 500);
    ASSERT_GT(start.size(), greeting.size());
    EXPECT_GE(envelopeCorrelation(std::vector<int>(start.begin(), start.begin() + long(greeting.size())), greeting), 0.8);
}

// IVRQualityTest: the caller of the project calls its answering service over the virtual Ethernet
// medium. The service plays its greeting and menu; the caller's recorder scores the menu against
// what the service's player sent (a clean PCMU path), then presses 9, which the service hears
// before it says goodbye and hangs up.
TEST_F(mediaExamples, ivrQualityTestScoresTheMenuItHearsAndPressesNine) {
    const int status = runExample("IVRQualityTest", "IVRQualityTest.prj");
    EXPECT_EQ(status, 0) << output();
    EXPECT_EQ(ivr::linesAfter(output(), "IVRQualityTest service played "),
              (std::vector<std::string>{"init.wav", "mm.wav", "goodbye.wav"})) << output();
    const std::vector<std::string> scores = ivr::linesAfter(output(), "IVRQualityTest P.862 score of mm.wav: ");
    ASSERT_EQ(scores.size(), 1u) << output();
    // G.711 alone costs a clean path about a quarter of a point (4.2 seen); a lost packet shifts
    // the rest of the prompt and costs more.
    EXPECT_GE(std::stod(scores[0]), 3.5) << output();
    EXPECT_LE(std::stod(scores[0]), 4.5) << output();
    EXPECT_EQ(ivr::linesAfter(output(), "IVRQualityTest service heard digit "), std::vector<std::string>{"9"}) << output();
    EXPECT_NE(output().find("IVRQualityTest scored the menu and hung up\n"), std::string::npos) << output();
}

// ---- a new user's first runs: a fresh home folder, README's one step, no peer ----------------------

// The settings a new user writes: README's step for virtual media, and no probing of the machine's
// serial ports, which other runs beside this one may hold.
void writeFirstSettings(const std::string& home) {
    std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
    std::filesystem::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);
    tempHome::writeFile(home + "/.config/Velotra Quillmar/agent.conf", "virtual_media = 1\nserial_ports = none\n");
}

// `vqm -silent` on an example of a home folder that the same start makes, in the namespace; with
// "-run", the window on the X display of the test (the windows draw nothing through OpenGL).
std::string firstRunCommand(const std::string& ns, const std::string& home, const std::string& example,
                            const std::string& project, const std::string& out, const std::string& mode = "-silent") {
    return "ip netns exec " + ns + " env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " +
           (mode == "-run" ? "QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none " : "") + std::string(VQ_BINARY_DIR) +
           "/bin/vqm " + mode + " '" + home + "/Velotra Quillmar/examples/" + example + "/" + project + "' >" + out +
           " 2>&1";
}

// The Output log of the home folder's last windowed run (logs/output<time>.log, the newest).
std::string outputLogOf(const std::string& home) {
    std::string newest;
    std::filesystem::file_time_type when{};
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(home + "/Velotra Quillmar/logs", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("output", 0) != 0 || entry.path().extension() != ".log") continue;
        if (newest.empty() || entry.last_write_time() > when) {
            newest = entry.path().string();
            when = entry.last_write_time();
        }
    }
    return newest.empty() ? std::string() : readWholeFile(newest);
}

// What a sanitizer says of a program that crashed (it ends the program with 1, a crash without
// one ends it by the signal).
bool saysItCrashed(const std::string& printed) {
    for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "SEGV", "Segmentation fault"})
        if (printed.find(mark) != std::string::npos) return true;
    return false;
}

// Runs job(i) for every i below count, threads of them at once.
void atOnce(size_t count, unsigned threads, const std::function<void(size_t)>& job) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < threads; ++k)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < count;) job(i);
        });
    for (std::thread& worker : workers) worker.join();
}

// The first start of a new user is one without a display: it makes the home folder with the
// examples and this installation's certificates, so the cloud example it names reaches its tls
// layer, which has its files; the hub's name does not resolve here and the example says so.
TEST_F(examples, aFirstSilentStartMakesTheHomeFolderAndRunsTheExampleItNames) {
    const std::string fresh = root + "/fresh";
    writeFirstSettings(fresh);
    ASSERT_FALSE(std::filesystem::exists(fresh + "/Velotra Quillmar"));
    shellChild vqm(firstRunCommand(agentNs, fresh, "AWSIoT", "AWSIoT.prj", root + "/first.txt"));
    EXPECT_EQ(vqm.wait(90000), 0) << readWholeFile(root + "/first.txt");
    EXPECT_NE(readWholeFile(root + "/first.txt")
                  .find(std::string("AWSIoT: not connected: ") + cloudAwsEndpoint + " does not resolve\n"),
              std::string::npos)
        << readWholeFile(root + "/first.txt");
    const std::string certs = fresh + "/Velotra Quillmar/certs/";
    for (const char* file : {"CA.pem", "server.pem", "server.key"})
        EXPECT_EQ(readWholeFile(fresh + "/Velotra Quillmar/examples/AWSIoT/resources/" + file), readWholeFile(certs + file))
            << file;
}

// An example that prints its line and then serves, or waits for the peer the line names, until
// it is stopped.
constexpr int waitsForItsPeer = -1;

// What each shipped example does on its first run, alone on the adapter.
struct firstRun {
    const char* name;      // its folder
    const char* project;
    int status;            // exit status, or waitsForItsPeer
    const char* line;      // in what it printed (standard output and error)
};

const firstRun firstRuns[] = {
    {"6LoWPANSender", "6LoWPANSender.prj", 0, "6LoWPANSender sent 10 datagrams to [ff02::1]:5001"},
    {"ADS1015CoAP", "ADS1015CoAP.prj", 0, "ADS1015CoAP sensor readout "},
    {"AWSIoT", "AWSIoT.prj", 0, "AWSIoT: not connected: a3vqm7example-ats.iot.eu-central-1.amazonaws.com does not resolve"},
    {"AzureIoT", "AzureIoT.prj", 0, "AzureIoT: not connected: vqm-example.azure-devices.net does not resolve"},
    {"BMP280-CoAP-AWS-I2C", "BMP280-CoAP-AWS-I2C.prj", 0, "BMP280-CoAP-AWS-I2C: not connected: "},
    {"BMP280-CoAP-AWS-SPI", "BMP280-CoAP-AWS-SPI.prj", 0, "BMP280-CoAP-AWS-SPI: not connected: "},
    {"BMP280-LoRa-AWS-I2C", "BMP280-LoRa-AWS-I2C.prj", 0, "BMP280-LoRa-AWS-I2C: not connected: "},
    {"BMP280-LoRa-AWS-SPI", "BMP280-LoRa-AWS-SPI.prj", 0, "BMP280-LoRa-AWS-SPI: not connected: "},
    {"BMP280CoAPI2C", "BMP280CoAPI2C.prj", 0, "BMP280CoAPI2C sensor readout "},
    {"BMP280CoAPSPI", "BMP280CoAPSPI.prj", 0, "BMP280CoAPSPI sensor readout "},
    {"CC2531CoAP", "CC2531CoAP.prj", 2, "the agent of the configuration Sensor (127.0.0.1:2106) was not reached"},
    {"CoAP-HTTP-Proxy", "CoAP-HTTP-Proxy.prj", waitsForItsPeer, "CoAP-HTTP-Proxy waits for the CoAP server coap://192.168.21.5"},
    {"CoAPClient", "CoAPClient.prj", waitsForItsPeer, "CoAPClient asks coap://192.168.21.5/"},
    {"CoAPSensor", "CoAPSensor.prj", waitsForItsPeer, "CoAPSensor serves coap://192.168.21.30/"},
    {"EVSTextToSpeech", "EVSTextToSpeech.prj", 0, "EVSTextToSpeech: the EVS codec is not available here"},
    {"GPIOHTTP", "GPIOHTTP.prj", waitsForItsPeer, "GPIOHTTP serves the page of its board at http://192.168.21.39/"},
    {"IVR", "IVR.prj", waitsForItsPeer, "IVR answers calls at sip:192.168.21.25:5060"},
    {"IVRQualityTest", "IVRQualityTest.prj", 0, "IVRQualityTest scored the menu and hung up"},
    {"InternetOfThings", "InternetOfThings.prj", 1, "InternetOfThings: not connected to the broker at 192.168.21.5:1883"},
    {"LTE-M-CoAP-AWS", "LTE-M-CoAP-AWS.prj", 0, "LTE-M-CoAP-AWS: not connected: "},
    {"LoRa", "LoRa.prj", 0, "LoRa node 10 received the answer of node 11"},
    {"LoRaIP", "LoRaIP.prj", 0, "LoRaIP node 11 received 3 datagrams from node 10"},
    {"MQTTActuator", "MQTTActuator.prj", 1, "MQTTActuator: the broker at 192.168.21.5:1883 refused or failed the connection"},
    {"MQTTBroker", "MQTTBroker.prj", waitsForItsPeer, "MQTTBroker serves MQTT on 192.168.21.16:1883"},
    {"MQTTSensor", "MQTTSensor.prj", 1, "MQTTSensor: the broker at 192.168.21.5:1883 refused or failed the connection"},
    {"NRF52840BLECoAP", "NRF52840BLECoAP.prj", 1, "NRF52840BLECoAP: no L2CAP channel to 02:00:00:00:21:2B (it needs an nRF52840 dongle"},
    {"Phone", "Phone.prj", 0, "Phone: call ended"},
    {"Player", "Player.prj", 1, "Player: the call was not answered"},
    {"SNMPAgent", "SNMPAgent.prj", 0, "SNMPAgent answered managers for 20 seconds"},
    {"SimpleCaller", "SimpleCaller.prj", 0, "SimpleCaller: media flowed both ways"},
    {"SipRegistrar", "SipRegistrar.prj", waitsForItsPeer, "SipRegistrar takes registrations at sip:192.168.21.14:5060"},
    {"TcpClient", "TcpClient.prj", 1, "TcpClient: no connection to 192.168.21.5:7000 (start a server there first"},
    {"TelnetServer", "TelnetServer.prj", waitsForItsPeer, "TelnetServer listens on 192.168.21.15:23"},
    {"TextToSpeech", "TextToSpeech.prj", 1, "TextToSpeech: the call was not answered"},
    {"TwoAgents", "TwoAgents.prj", 2, "the agent of the configuration C2 (127.0.0.1:2106) was not reached"},
    {"UdpSender", "UdpSender.prj", 0, "UdpSender sent 10 datagrams to 192.168.21.5:5001"},
    {"VideoPlayer", "VideoPlayer.prj", waitsForItsPeer, "VideoPlayer answers video calls at sip:192.168.21.23:5060"},
    {"WebOfThings", "WebOfThings.prj", waitsForItsPeer, "WebOfThings serves http://192.168.21.40/"},
    {"WebServer", "WebServer.prj", waitsForItsPeer, "WebServer serves http://192.168.21.13/index.html"},
    {"WebServer2", "WebServer2.prj", waitsForItsPeer, "WebServer2 serves https://192.168.21.18/"},
    {"mDNS", "mDNS.prj", 0, "mDNS answered queries for 20 seconds"},
};

// Every shipped example as a new user first runs it: a fresh home folder of its own made by its
// `vqm -silent`, README's one setting, the adapter as vqm-launcher makes it in namespaces of its
// own and no peer. Each ends as its row says within a minute, or prints its line and waits for its
// peer. Several at once, one per processor; some minutes on two cores, so `make examples` runs it
// and `make test` skips it.
TEST_F(examples, everyExampleEndsAsItsRowSaysOnAFreshHome) {
    if (!std::getenv("VQ_ALL_EXAMPLES")) GTEST_SKIP() << "make examples runs it (VQ_ALL_EXAMPLES=1)";
    // A row for every example the program ships.
    std::set<std::string> shipped, listed;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VQ_SOURCE_DIR) + "/ui/resources/examples"))
        if (entry.is_directory()) shipped.insert(entry.path().filename().string());
    for (const firstRun& row : firstRuns) listed.insert(row.name);
    ASSERT_EQ(listed, shipped);

    const size_t count = std::size(firstRuns);
    std::vector<std::string> namespaces;
    ASSERT_NO_FATAL_FAILURE(makeAdapters("vqfr", count, namespaces));
    if (IsSkipped()) return;
    struct outcome {
        int status = -2;   // -2: did not end in time
        std::string printed;
    };
    std::vector<outcome> outcomes(count);
    atOnce(count, std::max(2u, std::thread::hardware_concurrency()), [&](size_t i) {
        const firstRun& row = firstRuns[i];
        const std::string fresh = root + "/first/" + row.name, out = fresh + ".txt";
        writeFirstSettings(fresh);
        shellChild vqm(firstRunCommand(namespaces[i] + "a", fresh, row.name, row.project, out));
        if (row.status == waitsForItsPeer) {
            if (within(60000, [&] { return readWholeFile(out).find(row.line) != std::string::npos; })) {
                outcomes[i].status = waitsForItsPeer;
            } else if (const int ended = vqm.wait(0); ended >= 0) {
                outcomes[i].status = ended;
            }
        } else {
            const int status = vqm.wait(60000);
            if (status >= 0) outcomes[i].status = status;
        }
        vqm.stop();
        outcomes[i].printed = readWholeFile(out);
    });

    for (size_t i = 0; i < count; ++i) {
        const firstRun& row = firstRuns[i];
        EXPECT_EQ(outcomes[i].status, row.status) << row.name << "\n" << outcomes[i].printed;
        EXPECT_NE(outcomes[i].printed.find(row.line), std::string::npos) << row.name << "\n" << outcomes[i].printed;
    }
}

// The same rows in the window, as README gives it for a suite: `vqm -run` on the X display of the
// test (make examples starts a private one), each example on a fresh home folder with README's one
// step and namespaces of its own, nobody at the keyboard, four at once, each within 90 s. Each
// ends with the status of its row (a box waiting for a key keeps it from ending), without a crash,
// without a script that misses an element of a configuration not yet applied, and the Output log
// holds what `-silent` prints; a run that cannot start names the reason on standard error, as
// `-silent` does.
TEST_F(examples, everyExampleEndsUnderTheWindowedRunAsItsRowSaysOnAFreshHome) {
    if (!std::getenv("VQ_ALL_EXAMPLES")) GTEST_SKIP() << "make examples runs it (VQ_ALL_EXAMPLES=1)";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (make examples starts one with xvfb-run)";
    const size_t count = std::size(firstRuns);
    std::vector<std::string> namespaces;
    ASSERT_NO_FATAL_FAILURE(makeAdapters("vqwx", count, namespaces));
    if (IsSkipped()) return;
    struct outcome {
        int status = -2;   // -2: did not end in time or ended by a signal
        std::string printed, log;
    };
    std::vector<outcome> outcomes(count);
    atOnce(count, 4, [&](size_t i) {
        const firstRun& row = firstRuns[i];
        const std::string fresh = root + "/window/" + row.name, out = fresh + ".txt";
        writeFirstSettings(fresh);
        shellChild vqm(firstRunCommand(namespaces[i] + "a", fresh, row.name, row.project, out, "-run"));
        int ended = -1;
        if (row.status == waitsForItsPeer) {
            if (within(90000, [&] { return outputLogOf(fresh).find(row.line) != std::string::npos; }))
                outcomes[i].status = waitsForItsPeer;
            else
                ended = vqm.wait(0);
        } else {
            ended = vqm.wait(90000);
        }
        if (ended >= 0) outcomes[i].status = ended;
        vqm.stop();
        outcomes[i].printed = readWholeFile(out);
        outcomes[i].log = outputLogOf(fresh);
    });

    for (size_t i = 0; i < count; ++i) {
        const firstRun& row = firstRuns[i];
        const outcome& got = outcomes[i];
        const std::string both = got.printed + "\n--- Output log ---\n" + got.log;
        EXPECT_EQ(got.status, row.status) << row.name << "\n" << both;
        EXPECT_NE((row.status == 2 ? got.printed : got.log).find(row.line), std::string::npos) << row.name << "\n" << both;
        EXPECT_EQ(both.find("cannot find element"), std::string::npos) << row.name << "\n" << both;
        EXPECT_FALSE(saysItCrashed(got.printed)) << row.name << "\n" << both;
    }
}

// The end of a windowed run on a loaded machine: SimpleCaller's passed suite ends `vqm -run` with 0
// twenty times, four at once beside `stress-ng --cpu 8`, each on a fresh home folder, and never
// with a crash (the stop at the end once let go of a dialog that was already gone).
TEST_F(examples, simpleCallerEndsTheWindowedRunWithoutACrashTwentyTimesUnderLoad) {
    if (!std::getenv("VQ_ALL_EXAMPLES")) GTEST_SKIP() << "make examples runs it (VQ_ALL_EXAMPLES=1)";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (make examples starts one with xvfb-run)";
    if (!toolPresent("stress-ng")) GTEST_SKIP() << "needs stress-ng";
    constexpr size_t runs = 20;
    constexpr unsigned together = 4;
    std::vector<std::string> namespaces;
    ASSERT_NO_FATAL_FAILURE(makeAdapters("vqsl", together, namespaces));
    if (IsSkipped()) return;
    shellChild load("stress-ng --cpu 8 --timeout 1200 >" + root + "/stress.txt 2>&1");
    ASSERT_TRUE(load.started());
    struct outcome {
        int status = -2;   // -2: did not end in time or ended by a signal
        std::string printed, log;
    };
    std::vector<outcome> outcomes(runs);
    // Each thread keeps to its own namespaces, where one run follows the other.
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < together; ++k)
        workers.emplace_back([&, k] {
            for (size_t i; (i = next++) < runs;) {
                const std::string fresh = root + "/load/" + std::to_string(i), out = fresh + ".txt";
                writeFirstSettings(fresh);
                shellChild vqm(firstRunCommand(namespaces[k] + "a", fresh, "SimpleCaller", "SimpleCaller.prj", out, "-run"));
                const int ended = vqm.wait(90000);
                if (ended >= 0) outcomes[i].status = ended;
                        vqm.stop();
                outcomes[i].printed = readWholeFile(out);
                outcomes[i].log = outputLogOf(fresh);
            }
        });
    for (std::thread& worker : workers) worker.join();
    load.stop();

    size_t passed = 0;
    for (size_t i = 0; i < runs; ++i) {
        const outcome& got = outcomes[i];
        const std::string both = got.printed + "\n--- Output log ---\n" + got.log;
        EXPECT_EQ(got.status, 0) << "run " << i << "\n" << both;
        EXPECT_FALSE(saysItCrashed(got.printed)) << "run " << i << "\n" << both;
        EXPECT_NE(got.log.find("SimpleCaller: media flowed both ways"), std::string::npos) << "run " << i << "\n" << both;
        if (got.status == 0 && !saysItCrashed(got.printed)) ++passed;
    }
    std::printf("SimpleCaller under vqm -run beside stress-ng --cpu 8: %zu of %zu ended 0 without a crash\n", passed, runs);
}

} // namespace
} // namespace vq::test
