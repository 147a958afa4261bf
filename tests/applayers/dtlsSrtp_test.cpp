// DTLS-SRTP: the layout of the exported keying material, the choice of the browser's ICE
// candidate, and a DTLS 1.2 handshake of openssl s_client with use_srtp against a tls layer over
// udp (in a network namespace of the test's own): the rtp layer beside it gets the keys that the
// client exported. The rtp layer is a stand-in that records what it is handed.
#include "agent/tempHome.h"
#include "agent/vethSession.h"
#include "applayers/dtlsSrtp.h"
#include "applayers/tls.h"
#include "applayers/tlsTestCerts.h"
#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "link/linkTestUtil.h"
#include "net/udp.h"

#include <gtest/gtest.h>

#include "media/layers/rtp.h"

#include <arpa/inet.h>

#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

namespace vq {
namespace {

bool parseDotted(const std::string& text, uint32_t& value) { return inet_pton(AF_INET, text.c_str(), &value) == 1; }

TEST(dtlsSrtp, keyingMaterialIsSplitAsTheClientAndServerHalves) {
    uint8_t exported[srtpKeyingLength];
    std::iota(exported, exported + srtpKeyingLength, uint8_t(0));
    srtpKeyingMaterial keys;
    splitSrtpKeyingMaterial(exported, keys);
    auto range = [](int from, int count) {
        std::vector<uint8_t> v(static_cast<size_t>(count));
        std::iota(v.begin(), v.end(), uint8_t(from));
        return v;
    };
    EXPECT_EQ(std::vector<uint8_t>(keys.clientKey.begin(), keys.clientKey.end()), range(0, 16));
    EXPECT_EQ(std::vector<uint8_t>(keys.serverKey.begin(), keys.serverKey.end()), range(16, 16));
    EXPECT_EQ(std::vector<uint8_t>(keys.clientSalt.begin(), keys.clientSalt.end()), range(32, 14));
    EXPECT_EQ(std::vector<uint8_t>(keys.serverSalt.begin(), keys.serverSalt.end()), range(46, 14));
}

TEST(dtlsSrtp, candidateInTheLocalSubnetAbovePort1024ReplacesTheRemote) {
    struct row {
        const char* what;
        std::vector<std::string> lines;
        std::string address;   // empty: none chosen
        std::string port;
    };
    const row rows[] = {
        {"port 1024", {"1 1 udp 2130706431 192.0.2.1 1024 typ host"}, "", ""},
        {"port 1025", {"1 1 udp 2130706431 192.0.2.1 1025 typ host"}, "192.0.2.1", "1025"},
        {"outside the subnet", {"1 1 udp 2130706431 198.51.100.1 5000 typ host"}, "", ""},
        {"the later of two", {"1 1 udp 1 192.0.2.1 5000 typ host", "2 1 udp 1 192.0.2.2 6000 typ srflx"}, "192.0.2.2",
         "6000"},
        {"a qualifying line before others that do not",
         {"1 1 udp 1 192.0.2.1 5000 typ host", "2 1 udp 1 198.51.100.2 6000 typ srflx", "short line"}, "192.0.2.1",
         "5000"},
        {"too few fields", {"1 1 udp 1 192.0.2.1 5000"}, "", ""},
        {"port not a number", {"1 1 udp 1 192.0.2.1 50x0 typ host"}, "", ""},
        {"address not an address", {"1 1 udp 1 host.example 5000 typ host"}, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string address = "unchanged", port = "unchanged";
        const bool chosen = chooseSrtpCandidate(r.lines, "192.0.2.10", "255.255.255.0", parseDotted, address, port);
        EXPECT_EQ(chosen, !r.address.empty());
        EXPECT_EQ(address, chosen ? r.address : "unchanged");
        EXPECT_EQ(port, chosen ? r.port : "unchanged");
    }
}

} // namespace

namespace test {
namespace {

const std::string pidText = std::to_string(getpid() % 100000);
const std::string kernelEnd = "vqdk" + pidText;
const std::string agentEnd = "vqda" + pidText;
const char* const stackAddress = "192.0.2.10";

// Stands in for the rtp layer: Negotiate_SRTP on, one audio codec, and a browser's description
// with a host candidate in the stack's subnet; keeps what the tls layer hands it.
class rtpStandIn : public protocol, public srtpKeyTaker {
public:
    rtpStandIn() : protocol("rtp", true) {}
    int getIndex(std::string&, msg&) override { return 0; }
    int getSrtpCypher() override { return 0; }
    bool getNegotiateSrtp() override { return true; }
    void setSrtpMasterKey(const uint8_t* key, size_t n) override {
        std::lock_guard g(lock);
        masterKey.assign(key, key + n);
    }
    void setSrtpMasterSalt(const uint8_t* salt, size_t n) override {
        std::lock_guard g(lock);
        masterSalt.assign(salt, salt + n);
    }
    bool getSrtpMedia(mediaList& local, mediaList& remote) override {
        local.encodingNames = {"opus"};
        local.payloadTypes = {111};
        local.fmtps = {"minptime=10"};
        local.address = "0.0.0.0";
        local.port = 9;
        remote.address = "203.0.113.7";
        remote.port = 9;
        remote.candidates = {"1 1 udp 2130706431 192.0.2.1 50000 typ host"};
        return true;
    }
    void newMedia(const mediaHandOver& h) override {
        std::lock_guard g(lock);
        handedOver = true;
        clientKey.assign(h.clientKey, h.clientKey + 16);
        clientSalt.assign(h.clientSalt, h.clientSalt + 14);
        where = h.localAddress + ":" + h.localPort + " -> " + h.remoteAddress + ":" + h.remotePort;
        codecs = h.encodingNames.size() == 1 && h.payloadTypes == std::vector<uint8_t>{111} ? h.encodingNames[0] : "";
    }
    std::string hex(const std::vector<uint8_t>& bytes) {
        std::lock_guard g(lock);
        return bytesToHexText(bytes.data(), bytes.size());
    }
    bool done() {
        std::lock_guard g(lock);
        return handedOver;
    }

    std::mutex lock;
    std::vector<uint8_t> masterKey, masterSalt, clientKey, clientSalt;
    std::string where, codecs;
    bool handedOver = false;
};

class dtlsSrtpStack : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "DTLS-SRTP test skipped: " << why;
        if (shell("command -v openssl >/dev/null && command -v ethtool >/dev/null") != 0)
            GTEST_SKIP() << "DTLS-SRTP test skipped: openssl or ethtool missing";
        folder = getTempFolder();
        ASSERT_FALSE(folder.empty());
        if (!certs.make(folder.substr(0, folder.size() - 1)))
            GTEST_SKIP() << "DTLS-SRTP test skipped: no certificates";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("ip link set lo up");
        ASSERT_TRUE(ns.addVethPair(kernelEnd, agentEnd, 1500));
        ASSERT_EQ(ns.run("ethtool -K " + kernelEnd + " tx off rx off >/dev/null 2>&1"), 0);
        ns.run("ip addr add 192.0.2.1/24 dev " + kernelEnd);
        ASSERT_TRUE(ns.enter());
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        std::string reply;
        ASSERT_TRUE(session->command("activate if 0 " + agentEnd, reply)) << reply;
        session->ok("new/e1 " + agentEnd + " ethernet 02:00:00:00:02:10");
        session->ok(std::string("new/h1 e1 ip ") + stackAddress + " 192.0.2.1 255.255.255.0");
        ASSERT_TRUE(eventually([&] {
            return shell(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1") == 0;
        }));
    }
    void TearDown() override {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        tempHome::TearDown();
    }

    netnsFixture ns;
    tlsTestCerts certs;
    std::string folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

// Server side: the rtp layer's master key and salt are the server halves of what s_client
// exported, the client halves go with the media, and the browser's candidate in the subnet
// becomes the remote address.
TEST_F(dtlsSrtpStack, rtpLayerGetsTheKeysTheClientExported) {
    session->ok("new/u1 h1 udp 4434");
    session->ok("new/s1 u1 tls " + quoteCommandWord(certs.ca()) + " " + quoteCommandWord(certs.serverKey()) + " " +
                quoteCommandWord(certs.serverCert()));
    session->ok("set s1 \"Method\" 7");
    auto* below = dynamic_cast<udp*>(protocol::findByTag("u1"));
    ASSERT_NE(below, nullptr);
    auto* rtp = new rtpStandIn();   // the agent deletes it with the others
    below->addProtocol("rtp", rtp);

    const std::string out = folder + "sclient.txt";
    const std::string script = folder + "sclient.sh";
    std::ofstream(script) << "sleep 8 | openssl s_client -dtls1_2 -use_srtp SRTP_AES128_CM_SHA1_80 -keymatexport "
                             "EXTRACTOR-dtls_srtp -keymatexportlen 60 -connect "
                          << stackAddress << ":4434 >" << out << " 2>&1\n";
    child peer("sh " + script);
    ASSERT_TRUE(eventually([&] { return rtp->done(); }, 15000)) << readFile(out);
    ASSERT_TRUE(eventually([&] { return readFile(out).find("Keying material: ") != std::string::npos; }))
        << readFile(out);
    const std::string text = readFile(out);
    const size_t at = text.find("Keying material: ") + 17;
    const std::string exported = text.substr(at, 120);
    EXPECT_NE(text.find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"), std::string::npos) << text;
    EXPECT_EQ(rtp->hex(rtp->clientKey), exported.substr(0, 32));
    EXPECT_EQ(rtp->hex(rtp->masterKey), exported.substr(32, 32));
    EXPECT_EQ(rtp->hex(rtp->clientSalt), exported.substr(64, 28));
    EXPECT_EQ(rtp->hex(rtp->masterSalt), exported.substr(92, 28));
    std::lock_guard g(rtp->lock);
    EXPECT_EQ(rtp->where, "192.0.2.10:4434 -> 192.0.2.1:50000");
    EXPECT_EQ(rtp->codecs, "opus");
}

// The agent's own rtp layer with "Negotiate_SRTP" beside a tls layer of "Method" 7: its audio
// master key and salt become the server halves of what s_client exported.
TEST_F(dtlsSrtpStack, theAgentsRtpLayerTakesTheServerKeys) {
    session->ok("new/u1 h1 udp 4434");
    session->ok("new/s1 u1 tls " + quoteCommandWord(certs.ca()) + " " + quoteCommandWord(certs.serverKey()) + " " +
                quoteCommandWord(certs.serverCert()));
    session->ok("set s1 \"Method\" 7");
    session->ok("new/ra u1 rtp audio 0");
    session->ok("set ra \"Negotiate_SRTP\" 1");
    auto* layer = dynamic_cast<rtp*>(protocol::findByTag("ra"));
    ASSERT_NE(layer, nullptr);
    uint8_t before[16], salt[14];
    layer->getSrtpKeying("audio", before, salt);

    const std::string out = folder + "sclient.txt";
    const std::string script = folder + "sclient.sh";
    std::ofstream(script) << "sleep 8 | openssl s_client -dtls1_2 -use_srtp SRTP_AES128_CM_SHA1_80 -keymatexport "
                             "EXTRACTOR-dtls_srtp -keymatexportlen 60 -connect "
                          << stackAddress << ":4434 >" << out << " 2>&1\n";
    child peer("sh " + script);
    ASSERT_TRUE(eventually([&] { return readFile(out).find("Keying material: ") != std::string::npos; }, 15000))
        << readFile(out);
    const std::string text = readFile(out);
    const std::string exported = text.substr(text.find("Keying material: ") + 17, 120);
    uint8_t key[16];
    // The keys are set before s_client prints what it exported, but look again a while.
    std::string keyHex, saltHex;
    eventually([&] {
        layer->getSrtpKeying("audio", key, salt);
        keyHex = bytesToHexText(key, 16);
        saltHex = bytesToHexText(salt, 14);
        return keyHex == exported.substr(32, 32);
    });
    EXPECT_NE(bytesToHexText(before, 16), keyHex);
    EXPECT_EQ(keyHex, exported.substr(32, 32));
    EXPECT_EQ(saltHex, exported.substr(92, 28));
}

} // namespace
} // namespace test
} // namespace vq
