// Connection states of the tls layer talking to each other in memory, driven as the layer drives
// them: a client's first packet, the plaintext that waits for the handshake, the certificate
// checks by role and setting, every method, large flights, and DTLS retransmission.
#include "applayers/tls.h"
#include "applayers/tlsInfo.h"
#include "applayers/tlsTestCerts.h"
#include "core/msg.h"
#include "net/udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {
namespace {

using packets = std::vector<std::unique_ptr<msg>>;

std::unique_ptr<msg> packetOf(const std::string& text) {
    auto p = std::make_unique<msg>();
    p->setData(text.data(), int(text.size()));
    return p;
}

packets outputOf(tlsInfo& state) {
    packets out;
    bool drainer = false;
    while (auto p = state.nextOutput(drainer)) out.push_back(std::move(p));
    return out;
}

// Counts the "Negotiated" notifications of the layer it subscribed to.
class negotiatedCounter : public protocol {
public:
    negotiatedCounter() : protocol("counter") {}
    void onNotification(const std::string& name, protocol*, void*) override {
        if (name == "Negotiated") ++count;
    }
    int count = 0;
};

// One end: its layer (the owner of the state, for method and notifications) and its state.
struct end {
    tls layer;
    negotiatedCounter counter;
    std::unique_ptr<tlsInfo> state;
    std::string plain;   // plaintext received
    end() { layer.subscribeNegotiated(&counter); }
};

// Hands the packets to the receiving end as tls::sendUp does.
void deliver(end& to, packets in) {
    for (auto& p : in) {
        msg carrier(*p);
        bool got = to.state->processUp(*p);
        if (!got && to.state->checkNegotiated()) got = to.state->takePlaintext(*p);
        to.state->queueOutput(carrier);
        if (got) to.plain.append(reinterpret_cast<const char*>(p->getData(-1)), size_t(p->getLength(-1)));
    }
}

// Moves what each end queued to the other until both are quiet.
void pump(end& a, end& b) {
    for (int round = 0; round < 50; ++round) {
        packets fromA = outputOf(*a.state), fromB = outputOf(*b.state);
        if (fromA.empty() && fromB.empty()) return;
        deliver(b, std::move(fromA));
        deliver(a, std::move(fromB));
    }
}

class tlsStates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vq-tls-certs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        if (!certs.make(pattern)) certs.folder.clear();
    }
    static void TearDownTestSuite() {
        if (!certs.folder.empty()) std::system(("rm -rf '" + certs.folder + "'").c_str());
    }
    void SetUp() override {
        if (certs.folder.empty()) GTEST_SKIP() << "the openssl program could not make the test certificates";
        unsetenv("SSL_CERT_FILE");
    }

    struct settings {
        int method = 4;
        bool datagram = false;
        bool mutual = false;
        bool serverValidate = false;
        bool clientValidate = false;
        bool clientCert = false;
        bool otherServerCert = false;
        std::string serverChain, clientChain;
        std::string host = "192.0.2.10";
    };
    void build(const settings& s) {
        for (end* e : {client.get(), server.get()}) e->layer.set("Method", std::to_string(s.method));
        client->state = std::make_unique<tlsInfo>(&client->layer, s.clientValidate, false, s.clientChain,
                                                 s.clientCert ? certs.clientCert() : "",
                                                 s.clientCert ? certs.clientKey() : "", true, s.datagram, s.host);
        server->state = std::make_unique<tlsInfo>(
            &server->layer, s.serverValidate, s.mutual, s.serverChain,
            s.otherServerCert ? certs.otherCert() : certs.serverCert(),
            s.otherServerCert ? certs.otherKey() : certs.serverKey(), false, s.datagram);
    }
    // A full exchange: "hello" from the client first, "world" back once negotiated.
    bool exchange() {
        client->state->processDown(packetOf("hello"));
        pump(*client, *server);
        if (client->state->getState() != 2 || server->state->getState() != 2) return false;
        server->state->processDown(packetOf("world"));
        pump(*client, *server);
        return server->plain == "hello" && client->plain == "world";
    }

    static tlsTestCerts certs;
    std::unique_ptr<end> client = std::make_unique<end>(), server = std::make_unique<end>();
};

tlsTestCerts tlsStates::certs;

// The first packet leaves as a ClientHello; the plaintext of three sends waits and arrives whole,
// in order, once the handshake is done; each side reports "Negotiated" exactly once.
TEST_F(tlsStates, plaintextSentBeforeTheHandshakeFollowsItInOrder) {
    build({});
    EXPECT_EQ(client->state->getState(), 0);
    EXPECT_EQ(server->state->getState(), 1);
    client->state->processDown(packetOf("one "));
    client->state->processDown(packetOf("two "));
    client->state->processDown(packetOf("three"));
    packets first = outputOf(*client->state);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_GT(first[0]->getLength(-1), 6);
    EXPECT_EQ(first[0]->getData(-1)[0], 22);   // handshake record
    EXPECT_EQ(first[0]->getData(-1)[5], 1);    // ClientHello
    EXPECT_EQ(client->state->getState(), 1);

    // The server answers a ClientHello with its flight and passes nothing up.
    deliver(*server, std::move(first));
    EXPECT_EQ(server->plain, "");
    EXPECT_EQ(server->state->getState(), 1);
    packets flight = outputOf(*server->state);
    ASSERT_FALSE(flight.empty());
    EXPECT_EQ(flight[0]->getData(-1)[0], 22);
    deliver(*client, std::move(flight));
    pump(*client, *server);

    EXPECT_EQ(server->plain, "one two three");
    EXPECT_EQ(client->counter.count, 1);
    EXPECT_EQ(server->counter.count, 1);
    EXPECT_FALSE(client->state->checkNegotiated());
    EXPECT_FALSE(server->state->checkNegotiated());
    EXPECT_EQ(client->counter.count, 1);
}

// Every method speaks to its own kind, TLS and DTLS alike.
TEST_F(tlsStates, everyMethodCompletesAnExchange) {
    for (int method : {0, 1, 2, 3, 4, 5, 6, 7}) {
        SCOPED_TRACE("Method " + std::to_string(method));
        client = std::make_unique<end>();
        server = std::make_unique<end>();
        settings s;
        s.method = method;
        s.datagram = method >= 6;
        build(s);
        EXPECT_TRUE(exchange());
    }
}

// Who checks what: the server's request for a client certificate and the client's check of the
// server's chain and address.
TEST_F(tlsStates, certificateChecksFollowRoleAndSetting) {
    // Both chains, where given, are the CA that signed every certificate.
    struct row {
        const char* name;
        bool mutual, serverValidate, clientValidate, clientCert, otherServerCert, serverChain, clientChain;
        const char* host;
        bool works;
    };
    const row rows[] = {
        {"nothing checked", false, false, false, false, false, false, false, "192.0.2.10", true},
        {"mutual, not validated, no client certificate", true, false, false, false, false, false, false,
         "192.0.2.10", true},
        {"mutual and validated, no client certificate", true, true, false, false, false, true, false, "192.0.2.10",
         false},
        {"mutual and validated, with client certificate", true, true, false, true, false, true, false, "192.0.2.10",
         true},
        {"client validates the right address", false, false, true, false, false, false, true, "192.0.2.10", true},
        {"client validates another name", false, false, true, false, true, false, true, "192.0.2.10", false},
        {"client without the check takes any name", false, false, false, false, true, false, false, "192.0.2.10",
         true},
        {"client validates against the system store", false, false, true, false, false, false, false, "192.0.2.10",
         false},
        {"client validates another address", false, false, true, false, false, false, true, "192.0.2.11", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        client = std::make_unique<end>();
        server = std::make_unique<end>();
        settings s;
        s.mutual = r.mutual;
        s.serverValidate = r.serverValidate;
        s.clientValidate = r.clientValidate;
        s.clientCert = r.clientCert;
        s.otherServerCert = r.otherServerCert;
        s.serverChain = r.serverChain ? certs.ca() : "";
        s.clientChain = r.clientChain ? certs.ca() : "";
        s.host = r.host;
        build(s);
        EXPECT_EQ(exchange(), r.works);
    }
}

// Plaintext far beyond 64 KB, before and after the handshake, arrives whole.
TEST_F(tlsStates, largePlaintextLeavesWhole) {
    build({});
    std::string before(200000, 'a'), after(300000, 'b');
    for (size_t i = 0; i < before.size(); ++i) before[i] = char('a' + i % 26);
    client->state->processDown(packetOf(before));
    pump(*client, *server);
    client->state->processDown(packetOf(after));
    pump(*client, *server);
    EXPECT_EQ(server->plain.size(), before.size() + after.size());
    EXPECT_TRUE(server->plain == before + after);
}

// What waits for the handshake is bounded: a send that would take it past the bound is refused
// whole, the sends before and after it arrive.
TEST_F(tlsStates, plaintextWaitingForTheHandshakeIsBounded) {
    build({});
    const std::string big(tls::maxPending - 10, 'p');
    client->state->processDown(packetOf(big));
    client->state->processDown(packetOf(std::string(20, 'x')));   // refused
    client->state->processDown(packetOf("tail!"));
    pump(*client, *server);
    ASSERT_EQ(server->plain.size(), big.size() + 5);
    EXPECT_EQ(server->plain.substr(big.size()), "tail!");
    EXPECT_EQ(server->plain.find('x'), std::string::npos);
}

// A method the layer does not know makes no connection: nothing is sent and nothing breaks.
TEST_F(tlsStates, anUnknownMethodMakesNoUsableConnection) {
    settings s;
    s.method = 9;
    build(s);
    EXPECT_FALSE(client->state->isUsable());
    EXPECT_FALSE(client->state->processDown(packetOf("x")));
    msg in;
    EXPECT_FALSE(server->state->processUp(in));
    EXPECT_FALSE(server->state->checkNegotiated());
    EXPECT_TRUE(outputOf(*client->state).empty());
}

// DTLS: datagrams stay within the MTU, and a lost flight is sent again by the timer.
TEST_F(tlsStates, dtlsRepeatsALostFlight) {
    settings s;
    s.method = 7;
    s.datagram = true;
    build(s);
    client->state->processDown(packetOf("hello"));
    deliver(*server, outputOf(*client->state));
    packets lost = outputOf(*server->state);   // the server's flight never arrives
    ASSERT_FALSE(lost.empty());
    for (auto& p : lost) EXPECT_LE(p->getLength(-1), tlsInfo::datagramMtu);
    EXPECT_FALSE(client->state->handleTimeout());   // not due yet

    // OpenSSL's first retransmission is due after one second.
    bool repeated = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !repeated && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(100)))
        repeated = client->state->handleTimeout();
    ASSERT_TRUE(repeated);
    pump(*client, *server);
    EXPECT_EQ(server->plain, "hello");
}

// Takes what the layer above sends down instead of sending it.
class datagramCatcher : public udp {
public:
    int sendDown(std::unique_ptr<msg> packet) override {
        std::lock_guard g(lock);
        sent.push_back(std::move(packet));
        return 1;
    }
    packets take() {
        std::lock_guard g(lock);
        return std::move(sent);
    }

private:
    std::mutex lock;
    packets sent;
};

// Over UDP each source's ClientHello makes a server connection of the layer, answered with a
// HelloVerifyRequest: a flood from forged sources leaves at most maxHalfOpen of them (the oldest
// go), and a peer that has completed its handshake stays whatever comes after it.
TEST_F(tlsStates, dtlsServerBoundsTheHandshakesItHoldsOpen) {
    datagramCatcher below;
    auto* layer = new tls();
    below.addProtocol("tls", layer);
    layer->set("Method", "7");
    layer->setCertFile(certs.serverCert());
    layer->setKeyFile(certs.serverKey());
    auto fromPeer = [&](packets in, const std::string& peer) {
        for (auto& p : in) {
            p->setAccessId(peer);
            layer->sendUp(*p);
        }
    };

    settings s;
    s.method = 7;
    s.datagram = true;
    build(s);
    const std::string genuine = "198.51.100.7+5000";
    client->state->processDown(packetOf("hello"));
    for (int round = 0; round < 20; ++round) {
        packets out = outputOf(*client->state), back = below.take();
        if (out.empty() && back.empty()) break;
        fromPeer(std::move(out), genuine);
        deliver(*client, std::move(back));
    }
    ASSERT_EQ(client->state->getState(), 2);
    ASSERT_NE(layer->findConnection(genuine), nullptr);
    ASSERT_EQ(layer->findConnection(genuine)->getState(), 2);

    end flooder;
    flooder.layer.set("Method", "7");
    flooder.state = std::make_unique<tlsInfo>(&flooder.layer, false, false, "", "", "", true, true);
    flooder.state->processDown(packetOf("x"));
    packets hello = outputOf(*flooder.state);
    ASSERT_EQ(hello.size(), 1u);
    const size_t sources = tls::maxHalfOpen + 40;
    auto source = [](size_t i) { return "203.0.113." + std::to_string(1 + i % 250) + "+" + std::to_string(10000 + i); };
    for (size_t i = 0; i < sources; ++i) {
        packets one;
        one.push_back(std::make_unique<msg>(*hello[0]));
        fromPeer(std::move(one), source(i));
        below.take();
    }
    EXPECT_EQ(layer->connectionKeys().size(), tls::maxHalfOpen + 1);
    EXPECT_EQ(layer->findConnection(source(0)), nullptr);
    EXPECT_EQ(layer->findConnection(source(39)), nullptr);
    EXPECT_NE(layer->findConnection(source(40)), nullptr);
    EXPECT_NE(layer->findConnection(source(sources - 1)), nullptr);
    ASSERT_NE(layer->findConnection(genuine), nullptr);

    // The negotiated peer still talks through the layer.
    client->state->processDown(packetOf("again"));
    packets again = outputOf(*client->state);
    ASSERT_EQ(again.size(), 1u);
    again[0]->setAccessId(genuine);
    EXPECT_EQ(layer->sendUp(*again[0]), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again[0]->getData(-1)), size_t(again[0]->getLength(-1))),
              "again");
    below.removeProtocol("tls");
    delete layer;
}

} // namespace
} // namespace vq::test
