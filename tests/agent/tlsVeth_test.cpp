// The tls layer of agent stacks against openssl s_client and s_server on the kernel end of a veth
// pair in a network namespace of the test's own: TLS server and client over tcp layers, mutual
// authentication, certificate checks, DTLS over a udp layer with and without loss, PEM contents
// given as parameters, and datagrams that are not DTLS passing beside the layer.
// Needs root and the openssl program; skipped otherwise.
#include "applayers/tls.h"
#include "applayers/tlsTestCerts.h"
#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "link/linkTestUtil.h"
#include "net/udp.h"
#include "tempHome.h"
#include "vethSession.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {
namespace {

const char* const kernelEnd = "vqtk";
const char* const agentEnd = "vqts";
const char* const kernelAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";

std::string hexOf(const std::string& text) {
    return bytesToHexText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Takes every datagram offered to it under its own key (which sorts after "tls").
class besideLayer : public protocol {
public:
    besideLayer() : protocol("beside", true) {}
    int getIndex(std::string& key, msg&) override {
        key = "zz-beside";
        return 1;
    }
    int sendUp(msg& packet) override {
        std::lock_guard g(lock);
        firstBytes.push_back(packet.getLength(-1) > 0 ? packet.getData(-1)[0] : -1);
        return 2;
    }
    std::vector<int> seen() {
        std::lock_guard g(lock);
        return firstBytes;
    }

private:
    std::mutex lock;
    std::vector<int> firstBytes;
};

class tlsStacks : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "tls stack tests skipped: " << why;
        if (shell("command -v openssl >/dev/null && command -v ethtool >/dev/null && command -v tc >/dev/null") != 0)
            GTEST_SKIP() << "tls stack tests skipped: openssl, ethtool or tc missing";
        folder = getTempFolder();
        ASSERT_FALSE(folder.empty());
        if (!certs.make(folder.substr(0, folder.size() - 1)))
            GTEST_SKIP() << "tls stack tests skipped: the openssl program could not make certificates";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500))
            GTEST_SKIP() << "tls stack tests skipped: cannot create a veth pair";
        if (ns.run(std::string("ethtool -K ") + kernelEnd + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "tls stack tests skipped: ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "tls stack tests skipped: cannot enter the namespace";
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        ASSERT_NO_FATAL_FAILURE(buildHost());
    }
    void TearDown() override {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        tempHome::TearDown();
    }

    void buildHost() {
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
    }
    // "new/<tag> <parent> tls <ca> <key> <cert>" with the server's files.
    void newServerTls(const std::string& tag, const std::string& parent) {
        const std::string reply = session->ok("new/" + tag + " " + parent + " tls " + quoteCommandWord(certs.ca()) +
                                              " " + quoteCommandWord(certs.serverKey()) + " " +
                                              quoteCommandWord(certs.serverCert()));
        ASSERT_NE(reply.find("/" + tag), std::string::npos) << reply;
    }
    std::string out(const std::string& name) { return folder + name; }
    // Waits until the file holds the text.
    bool fileHolds(const std::string& path, const std::string& text, int ms = waitMs) {
        return eventually([&] { return readFile(path).find(text) != std::string::npos; }, ms);
    }
    // s_client in the namespace: sends `line`, then stays for `seconds`; its output goes to `file`.
    // The command is a script of its own (run by child with exec).
    std::string sClient(const std::string& options, const std::string& line, int seconds, const std::string& file) {
        const std::string script = file + ".sh";
        std::ofstream(script) << "(printf '" << line << "'; sleep " << seconds << ") | openssl s_client " << options
                              << " >" << file << " 2>&1\n";
        return "sh " + script;
    }

    netnsFixture ns;
    tlsTestCerts certs;
    std::string folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

// A TLS server on "tcp 4433": s_client verifies the certificate for the stack's address, its line
// reaches the layer as "recv" and "data" events, and "Send" reaches s_client; for every method
// the peer allows.
TEST_F(tlsStacks, serverOverTcpTalksToSClient) {
    struct row {
        int method;
        const char* options;
    };
    const row rows[] = {{4, "-tls1_2"}, {0, "-tls1_3"}, {2, "-tls1 -cipher DEFAULT@SECLEVEL=0"}};
    int port = 4433;
    for (const row& r : rows) {
        SCOPED_TRACE(r.options);
        const std::string t = "t" + std::to_string(port), s = "s" + std::to_string(port);
        session->ok("new/" + t + " h1 tcp " + std::to_string(port));
        EXPECT_EQ(session->ok("query " + t + " \"Listen\""), "listening");
        ASSERT_NO_FATAL_FAILURE(newServerTls(s, t));
        session->ok("set " + s + " \"Method\" " + std::to_string(r.method));
        const std::string file = out("sclient" + std::to_string(port) + ".txt");
        child peer(sClient("-connect " + std::string(stackAddress) + ":" + std::to_string(port) + " -CAfile " +
                               certs.ca() + " -verify_return_error -verify_ip " + stackAddress + " " + r.options,
                           "hello-tls\\n", 8, file));
        EXPECT_NE(session->waitEvent("event " + s + " recv 10"), "") << readFile(file);
        EXPECT_NE(session->waitEvent("event " + s + " data " + hexOf("hello-tls\n")), "");
        EXPECT_EQ(session->ok("query " + s + " \"Send 776F726C64\""), "data sent");
        EXPECT_TRUE(fileHolds(file, "world")) << readFile(file);
        EXPECT_NE(readFile(file).find("Verify return code: 0 (ok)"), std::string::npos) << readFile(file);
        // s_client ends once its input does; its connection state goes with the tcp connection.
        auto* layer = dynamic_cast<tls*>(protocol::findByTag(s));
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->connectionKeys().size(), 1u);
        EXPECT_TRUE(eventually([&] { return layer->connectionKeys().empty(); }, 20000));
        peer.stop();
        ++port;
    }
}

// A client that resets its connection (RST) after the handshake: the tls layer forgets the
// connection's state at once, as it does for a connection closed in order.
TEST_F(tlsStacks, resetConnectionIsForgotten) {
    session->ok("new/t1 h1 tcp 4433");
    EXPECT_EQ(session->ok("query t1 \"Listen\""), "listening");
    ASSERT_NO_FATAL_FAILURE(newServerTls("s1", "t1"));
    auto* layer = dynamic_cast<tls*>(protocol::findByTag("s1"));
    ASSERT_NE(layer, nullptr);
    const std::string script = out("reset.py");
    std::ofstream(script) << "import socket, ssl, struct, time\n"
                             "context = ssl.create_default_context(cafile='" << certs.ca() << "')\n"
                             "context.check_hostname = False\n"
                             "c = context.wrap_socket(socket.create_connection(('" << stackAddress << "', 4433)))\n"
                             "c.sendall(b'hello-tls\\n')\n"
                             "time.sleep(3)\n"
                             "c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
                             "c.close()\n"
                             "time.sleep(5)\n";
    child client("python3 " + script + " >" + out("reset.txt") + " 2>&1");
    EXPECT_NE(session->waitEvent("event s1 data " + hexOf("hello-tls\n")), "") << readFile(out("reset.txt"));
    EXPECT_EQ(layer->connectionKeys().size(), 1u);
    EXPECT_TRUE(eventually([&] { return layer->connectionKeys().empty(); }, 10000))
        << layer->connectionKeys().size() << " connections kept";
}

// Mutual authentication, switched on after activation: a client without a certificate fails the
// handshake, one with the CA's client certificate gets through.
TEST_F(tlsStacks, mutualAuthenticationWantsTheClientsCertificate) {
    session->ok("new/t1 h1 tcp 4433");
    session->ok("query t1 \"Listen\"");
    ASSERT_NO_FATAL_FAILURE(newServerTls("s1", "t1"));
    session->ok("set s1 \"Mutual_Authentication\" 1");
    session->ok("set s1 \"Validate_Certificate\" 1");
    const std::string base = std::string("timeout 10 openssl s_client -connect ") + stackAddress +
                             ":4433 -tls1_2 -CAfile " + certs.ca() + " </dev/null >";
    EXPECT_NE(shell(base + out("without.txt") + " 2>&1"), 0) << readFile(out("without.txt"));
    EXPECT_EQ(shell(base + out("with.txt") + " 2>&1 -cert " + certs.clientCert() + " -key " + certs.clientKey()), 0)
        << readFile(out("with.txt"));
    EXPECT_NE(readFile(out("with.txt")).find("Verify return code: 0 (ok)"), std::string::npos);
}

// A client over "tcp 5000": a raw layer's data leaves through the tls layer as a ClientHello, the
// plaintext follows the handshake and s_server prints it. With the check on, a server
// certificate for another name ends the handshake.
TEST_F(tlsStacks, clientOverTcpReachesSServer) {
    for (bool wrongName : {false, true}) {
        SCOPED_TRACE(wrongName ? "certificate for another name" : "certificate for the address");
        const std::string n = wrongName ? "2" : "1";
        const std::string file = out("sserver" + n + ".txt");
        const std::string cert = wrongName ? certs.otherCert() : certs.serverCert();
        const std::string key = wrongName ? certs.otherKey() : certs.serverKey();
        // Under timeout, which ends the whole pipeline when the test stops it (the shell alone
        // would leave s_server running).
        child peer("timeout 60 sh -c 'sleep 30 | openssl s_server -accept 4433 -cert " + cert + " -key " + key +
                   " -tls1_2 >" + file + " 2>&1'");
        ASSERT_TRUE(eventually([&] { return shell("ss -ltn | grep -q ':4433 '") == 0; }));
        session->ok("new/t" + n + " h1 tcp 500" + n);
        session->ok("new/s" + n + " t" + n + " tls");
        session->ok("new/r" + n + " s" + n + " raw");
        if (wrongName) {
            session->ok("set s" + n + " \"Validate_Certificate\" 1");
            session->ok("set s" + n + " \"Filename_RootCA\" " + quoteCommandWord(certs.ca()));
        }
        session->ok(std::string("set h1 \"Dest_Address\" ") + kernelAddress);
        session->ok("set t" + n + " \"Dest_Port\" 4433");
        session->ok("query r" + n + " \"Send," + hexOf("HELLO-FROM-THE-STACK\n") + "\"");
        if (!wrongName) {
            EXPECT_TRUE(fileHolds(file, "HELLO-FROM-THE-STACK")) << readFile(file);
        } else {
            EXPECT_FALSE(fileHolds(file, "HELLO-FROM-THE-STACK", 3000)) << readFile(file);
            auto* layer = dynamic_cast<tls*>(protocol::findByTag("s2"));
            ASSERT_NE(layer, nullptr);
            for (const std::string& k : layer->connectionKeys()) EXPECT_NE(layer->findConnection(k)->getState(), 2);
        }
        peer.stop();
    }
}

// A DTLS server answers a ClientHello without cookie with a HelloVerifyRequest no larger than it
// (RFC 6347 4.2.1), and s_client, returning the cookie, completes the handshake.
TEST_F(tlsStacks, dtlsServerAsksForACookieFirst) {
    if (!haveTool("tcpdump") || !haveTool("tshark")) GTEST_SKIP() << "tcpdump or tshark missing";
    session->ok("new/u1 h1 udp 4436");
    ASSERT_NO_FATAL_FAILURE(newServerTls("s1", "u1"));
    session->ok("set s1 \"Method\" 7");
    const std::string capture = out("cookie.pcap");
    auto tcpdump = std::make_unique<child>(std::string("tcpdump -i ") + kernelEnd + " -U -s 0 -w " + capture +
                                           " udp port 4436 2>/dev/null");
    ASSERT_TRUE(eventually([&] { return readFile(capture).size() >= 24; }));
    // A capture may begin a little after its file: s_client connects (from a new port each time)
    // until one whole exchange is in it.
    const std::string file = out("dtls-cookie.txt");
    std::string flow;
    ASSERT_TRUE(eventually([&] {
        child peer(sClient(std::string("-dtls1_2 -connect ") + stackAddress + ":4436", "hello-cookie\\n", 3, file));
        session->waitEvent("event s1 data " + hexOf("hello-cookie\n"), 5000);
        peer.stop();
        // Source port, UDP length and handshake type of the first two datagrams of the last client.
        flow = commandOutput("tshark -r " + capture + " -d udp.port==4436,dtls -Y 'udp.port == '$(tshark -r " +
                             capture + " -T fields -e udp.srcport -Y 'udp.dstport == 4436' 2>/dev/null | tail -1) "
                             "-T fields -E separator=' ' -e udp.srcport -e udp.length -e dtls.handshake.type "
                             "2>/dev/null | head -2");
        return std::count(flow.begin(), flow.end(), '\n') >= 2;
    }, 30000)) << flow;
    tcpdump.reset();
    EXPECT_GE(session->countEvents("event s1 data " + hexOf("hello-cookie\n")), 1u) << readFile(file);
    std::istringstream in(flow);
    std::string port1, length1, type1, port2, length2, type2;
    in >> port1 >> length1 >> type1 >> port2 >> length2 >> type2;
    EXPECT_NE(port1, "4436") << flow;
    EXPECT_EQ(type1, "1") << flow;   // ClientHello
    EXPECT_EQ(port2, "4436") << flow;
    EXPECT_EQ(type2, "3") << flow;   // HelloVerifyRequest
    EXPECT_LE(std::atoi(length2.c_str()), std::atoi(length1.c_str())) << flow;
}

// A handshake that fails raises an error event with OpenSSL's reason and ends the connection
// with the alert: as client with the check on and a root CA that did not sign the server's
// certificate (after which "Send" on that connection answers an error), and as a TLS 1.2 server
// to a client that offers TLS 1.3 only.
TEST_F(tlsStacks, aFailedHandshakeIsReportedAndEndsTheConnection) {
    const std::string file = out("sserver-failed.txt");
    child peer("timeout 60 sh -c 'sleep 30 | openssl s_server -accept 4433 -cert " + certs.serverCert() + " -key " +
               certs.serverKey() + " -tls1_2 >" + file + " 2>&1'");
    ASSERT_TRUE(eventually([&] { return shell("ss -ltn | grep -q ':4433 '") == 0; }));
    session->ok("new/t1 h1 tcp 5001");
    session->ok("new/s1 t1 tls");
    session->ok("new/r1 s1 raw");
    session->ok("set s1 \"Validate_Certificate\" 1");
    // The client's certificate is no CA of the server's.
    session->ok("set s1 \"Filename_RootCA\" " + quoteCommandWord(certs.clientCert()));
    session->ok(std::string("set h1 \"Dest_Address\" ") + kernelAddress);
    session->ok("set t1 \"Dest_Port\" 4433");
    session->ok("query r1 \"Send," + hexOf("NEVER-SEEN\n") + "\"");
    const std::string failed = session->waitEvent("event s1 error handshake");
    EXPECT_NE(failed.find("certificate verify failed (unable to get local issuer certificate)"), std::string::npos)
        << failed << readFile(file);
    // s_server reads the alert, and the connection ends on both sides: the kernel's end is left
    // neither established nor waiting for the stack's FIN.
    EXPECT_TRUE(fileHolds(file, "alert unknown ca")) << readFile(file);
    EXPECT_TRUE(eventually([&] {
        return commandOutput("ss -Htn state established state fin-wait-2 '( sport = :4433 )' | wc -l") == "0\n";
    })) << commandOutput("ss -tan");
    std::string reply;
    EXPECT_FALSE(session->command("query s1 \"Send 41\"", reply)) << reply;
    EXPECT_EQ(readFile(file).find("NEVER-SEEN"), std::string::npos);
    peer.stop();

    session->ok("new/t2 h1 tcp 4435");
    session->ok("query t2 \"Listen\"");
    ASSERT_NO_FATAL_FAILURE(newServerTls("s2", "t2"));
    session->ok("set s2 \"Method\" 4");
    const std::string client = out("sclient-failed.txt");
    EXPECT_NE(shell(std::string("timeout 10 openssl s_client -connect ") + stackAddress + ":4435 -tls1_3 </dev/null >" +
                    client + " 2>&1"),
              0);
    const std::string refused = session->waitEvent("event s2 error handshake");
    EXPECT_NE(refused.find("unsupported protocol"), std::string::npos) << refused;
    EXPECT_NE(readFile(client).find("alert protocol version"), std::string::npos) << readFile(client);
}

// DTLS 1.2 on "udp 4434": data both ways with s_client; then, with 30 % of the peer's datagrams
// lost, the handshake still completes within 10 s. Datagrams that are not DTLS pass beside.
TEST_F(tlsStacks, dtlsOverUdpSurvivesLossAndLeavesOtherDatagramsBeside) {
    session->ok("new/u1 h1 udp 4434");
    ASSERT_NO_FATAL_FAILURE(newServerTls("s1", "u1"));
    session->ok("set s1 \"Method\" 7");
    auto* layer = dynamic_cast<tls*>(protocol::findByTag("s1"));
    auto* below = dynamic_cast<udp*>(protocol::findByTag("u1"));
    ASSERT_TRUE(layer && below);
    // Registered like every layer: the agent deletes it with the others.
    auto* beside = new besideLayer();
    below->addProtocol("zz-beside", beside);

    const std::string file = out("dtls.txt");
    {
        child peer(sClient(std::string("-dtls1_2 -connect ") + stackAddress + ":4434", "hello-dtls\\n", 8, file));
        EXPECT_NE(session->waitEvent("event s1 data " + hexOf("hello-dtls\n")), "") << readFile(file);
        EXPECT_EQ(session->ok("query s1 \"Send 776F726C64\""), "data sent");
        EXPECT_TRUE(fileHolds(file, "world")) << readFile(file);
        peer.stop();
    }

    // Not DTLS: first bytes 0 and 128 go to the layer beside, not to the tls layer.
    for (const char* hex : {"00010203", "80112233"})
        shell(std::string("printf '") + (hex[0] == '0' ? "\\000\\001" : "\\200\\021") + "' | socat -u - UDP:" +
              stackAddress + ":4434 >/dev/null 2>&1");
    EXPECT_TRUE(eventually([&] { return beside->seen().size() >= 2; })) << "nothing passed beside the tls layer";
    const std::vector<int> firsts = beside->seen();
    EXPECT_NE(std::find(firsts.begin(), firsts.end(), 0), firsts.end());
    EXPECT_NE(std::find(firsts.begin(), firsts.end(), 128), firsts.end());
    for (int b : firsts) EXPECT_TRUE(b < 20 || b > 64) << b;

    // 30 % of what the peer sends is lost; the handshake completes all the same.
    // netem where the kernel has it, else a random drop of the same share as the datagrams leave
    // the peer's veth (nftables' egress hook; the sender sees no error, as with netem).
    const bool netem =
        shell(std::string("tc qdisc add dev ") + kernelEnd + " root netem loss 30% >/dev/null 2>&1") == 0;
    if (!netem) {
        const std::string chain = std::string("'{ type filter hook egress device ") + kernelEnd + " priority 0; }'";
        ASSERT_EQ(shell("nft add table netdev vqloss && nft add chain netdev vqloss out " + chain +
                        " && nft add rule netdev vqloss out udp dport 4435 numgen random mod 10 '<' 3 drop"),
                  0)
            << "neither netem nor nftables can drop the peer's datagrams";
    }
    session->ok("new/u2 h1 udp 4435");
    ASSERT_NO_FATAL_FAILURE(newServerTls("s2", "u2"));
    session->ok("set s2 \"Method\" 7");
    auto* second = dynamic_cast<tls*>(protocol::findByTag("s2"));
    ASSERT_NE(second, nullptr);
    // The loss is random: a flight lost three times running waits 1 + 2 + 4 s on the
    // retransmission timers alone. A client whose handshake has not completed in 10 s is
    // replaced by a new one, at most three times; one of them must complete in time.
    std::string lossy;
    bool done = false;
    std::unique_ptr<child> peer;
    for (int attempt = 1; attempt <= 3 && !done; ++attempt) {
        if (peer) peer->stop();
        lossy = out("dtlsLoss" + std::to_string(attempt) + ".txt");
        const auto start = std::chrono::steady_clock::now();
        const auto earlier = second->connectionKeys();   // an earlier client's late handshake does not count
        peer = std::make_unique<child>(sClient(std::string("-dtls1_2 -connect ") + stackAddress + ":4435", "", 15, lossy));
        done = eventually(
            [&] {
                for (const std::string& k : second->connectionKeys())
                    if (std::find(earlier.begin(), earlier.end(), k) == earlier.end())
                        if (auto c = second->findConnection(k); c && c->getState() == 2) return true;
                return false;
            },
            10000);
        done = done && std::chrono::steady_clock::now() - start <= std::chrono::seconds(10);
    }
    EXPECT_TRUE(done) << readFile(lossy);
    EXPECT_TRUE(fileHolds(lossy, "Cipher is", 5000)) << readFile(lossy);
    peer->stop();
    if (netem)
        shell(std::string("tc qdisc del dev ") + kernelEnd + " root >/dev/null 2>&1");
    else
        shell("nft delete table netdev vqloss");
}

// PEM texts given as parameters: the handshake works with them, the files are private, in the
// temporary folder, and gone once the layer is removed; the listing shows their paths.
TEST_F(tlsStacks, pemContentsServeTheHandshakeAndGoWithTheLayer) {
    session->ok("new/t1 h1 tcp 4433");
    session->ok("query t1 \"Listen\"");
    session->ok("new/s1 t1 tls");
    auto* layer = dynamic_cast<tls*>(protocol::findByTag("s1"));
    ASSERT_NE(layer, nullptr);
    // A PEM text spans lines, which a command line cannot carry: it is set on the layer itself.
    ASSERT_TRUE(layer->set("Content_Certificate", readFile(certs.serverCert())));
    ASSERT_TRUE(layer->set("Content_Key", readFile(certs.serverKey())));
    ASSERT_TRUE(layer->set("Content_RootCA", readFile(certs.ca())));
    const std::vector<std::string> files = layer->tempPemFiles();
    ASSERT_EQ(files.size(), 3u);
    for (const std::string& f : files) {
        struct stat st {};
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        EXPECT_EQ(f.rfind(temp(), 0), 0u) << f;
    }
    const std::string listing = session->ok("get s1");
    EXPECT_EQ(listed(listing, "Filename_Certificate"), commandWord(files[0]));
    EXPECT_EQ(listed(listing, "Content_Key"), commandWord(files[1]));
    EXPECT_EQ(listed(listing, "Content_RootCA"), commandWord(files[2]));
    EXPECT_EQ(listed(listing, "Method"), "4");

    const std::string file = out("pem.txt");
    EXPECT_EQ(shell(std::string("timeout 10 openssl s_client -connect ") + stackAddress + ":4433 -tls1_2 -CAfile " +
                    certs.ca() + " -verify_return_error -verify_ip " + stackAddress + " </dev/null >" + file + " 2>&1"),
              0)
        << readFile(file);
    session->ok("remove");
    for (const std::string& f : files) EXPECT_FALSE(exists(f)) << f;
}

} // namespace
} // namespace vq::test
