// The stun layer over stand-ins for its ip and udp layers: "translate" and "detect" against a
// scripted server, the answers it gives as a server (with partners for CHANGED-ADDRESS), the
// packets it takes, what it refuses from a peer, and its settings.
#include "applayers/stun.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {
namespace {

// Stands in for the ip layer: only its instance name (the address) matters.
class namedLayer : public protocol {
public:
    namedLayer(const char* type, const std::string& name) : protocol(type, true) { setInstanceName(name); }
};

struct sentPacket {
    std::vector<uint8_t> data;
    std::string address, port;
};

// Stands in for the udp layer: keeps what goes down and hands it to a responder, which may
// answer with packets that climb back up (from the given source).
class udpStandIn : public protocol {
public:
    using responder = std::function<void(udpStandIn& self, const sentPacket& sent)>;
    explicit udpStandIn(const std::string& name) : protocol("udp", true) { setInstanceName(name); }

    int sendDown(std::unique_ptr<msg> packet) override {
        sentPacket s{std::vector<uint8_t>(packet->getData(-1), packet->getData(-1) + packet->getLength(-1)),
                     packet->getL3Destination(), packet->getL4Destination()};
        {
            std::lock_guard g(lock);
            sent.push_back(s);
        }
        if (respond) respond(*this, s);
        return 1;
    }
    int sendUp(msg&) override { return 1; }
    // A datagram from the source to this layer's address and port, through the layers above.
    void receive(const std::vector<uint8_t>& data, const std::string& fromAddress, int fromPort,
                 const std::string& toAddress = "192.0.2.10", const std::string& toPort = "3478") {
        auto packet = std::make_unique<msg>();
        packet->setData(data.data(), int(data.size()));
        packet->setL3Source(fromAddress);
        packet->setL4Source(std::to_string(fromPort));
        packet->setL3Destination(toAddress);
        packet->setL4Destination(toPort);
        in(std::move(packet));
    }
    std::vector<sentPacket> taken() {
        std::lock_guard g(lock);
        return sent;
    }

    responder respond;

private:
    std::mutex lock;
    std::vector<sentPacket> sent;
};

// ip (named by the address) / udp ("address/port") / stun.
struct layerStack {
    namedLayer ipLayer;
    udpStandIn udpLayer;
    stun* layer = new stun();

    layerStack(const std::string& address, const std::string& port)
        : ipLayer("ip", address), udpLayer(address + "/" + port) {
        ipLayer.addProtocol(address + "/" + port, &udpLayer);
        udpLayer.addProtocol("stun", layer);
        layer->setResponseWait(300);
    }
    ~layerStack() {
        udpLayer.removeProtocol(layer->getName());
        delete layer;
        ipLayer.removeProtocol(udpLayer.getName());
    }
    std::string ask(const std::vector<std::string>& words) {
        std::string result;
        EXPECT_TRUE(layer->query(words, result));
        return result;
    }
};

std::unique_ptr<STUNData> decoded(STUNStack& context, const std::vector<uint8_t>& data) {
    return std::make_unique<STUNData>(&context, data.data(), uint32_t(data.size()));
}

// The server's answer to a request: its transaction, the mapped address and, when given, the
// changed address.
std::vector<uint8_t> answerTo(const STUNData& request, const std::string& mapped, int mappedPort,
                              const std::string& changed = "", int changedPort = 0) {
    STUNStack server;
    STUNData answer(&server);
    answer.SetType(STUN_BINDING_RESPONSE);
    answer.SetTransactionId(request.GetCookieWord(), request.GetIdWord1(), request.GetIdWord2(),
                            request.GetIdWord3());
    auto* m = new STUNAttrib();
    m->SetMappedAddress(mapped.c_str(), mappedPort);
    answer.AddAttribute(m);
    if (!changed.empty()) {
        auto* c = new STUNAttrib();
        c->SetChangedAddress(changed.c_str(), changedPort);
        answer.AddAttribute(c);
    }
    answer.Encode();
    return std::vector<uint8_t>(answer.GetDataBytes(), answer.GetDataBytes() + answer.GetDataLength());
}

TEST(stunLayer, translateWithoutServerTimesOutWithoutSending) {
    layerStack s("192.0.2.10", "5000");
    s.layer->setResponseWait(60000);   // must not be waited for
    EXPECT_EQ(s.ask({"translate"}), "timeout");
    EXPECT_TRUE(s.udpLayer.taken().empty());
    std::string address = "10.0.0.1";
    int port = 4000;
    EXPECT_FALSE(s.layer->getStack()->TranslateAddress(address, port, nullptr, 0));
    EXPECT_EQ(address, "10.0.0.1");
    EXPECT_EQ(port, 4000);
}

TEST(stunLayer, translateReportsMappedAndChangedAddressAndSendsTheModesChangeRequest) {
    struct row {
        std::vector<std::string> words;
        bool withChanged;
        int changeValue;   // -1: no CHANGE-REQUEST
        std::string result;
    };
    const row rows[] = {
        {{"translate"}, true, -1, "203.0.113.5:40000 (changed -> 198.51.100.2:3479)"},
        {{"translate"}, false, -1, "203.0.113.5:40000"},
        {{"translate", "1"}, true, 6, "203.0.113.5:40000 (changed -> 198.51.100.2:3479)"},
        {{"translate", "2"}, false, 2, "203.0.113.5:40000"},
        {{"translate", "x"}, false, -1, "203.0.113.5:40000"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.words.size() > 1 ? r.words[1] : "no mode");
        layerStack s("192.0.2.10", "5000");
        s.layer->set("Server_L3_Addr", "198.51.100.1");
        s.layer->set("Server_L4_Addr", "3478");
        STUNStack context;
        s.udpLayer.respond = [&](udpStandIn& self, const sentPacket& sent) {
            auto request = decoded(context, sent.data);
            self.receive(answerTo(*request, "203.0.113.5", 40000, r.withChanged ? "198.51.100.2" : "", 3479),
                         "198.51.100.1", 3478);
        };
        EXPECT_EQ(s.ask(r.words), r.result);
        const auto sent = s.udpLayer.taken();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].address, "198.51.100.1");
        EXPECT_EQ(sent[0].port, "3478");
        auto request = decoded(context, sent[0].data);
        EXPECT_TRUE(request->IsValid());
        EXPECT_EQ(request->GetType(), STUN_BINDING_REQUEST);
        STUNAttrib* change = request->FindAttribute(STUN_ATTR_CHANGE_REQUEST);
        if (r.changeValue < 0) {
            EXPECT_EQ(change, nullptr);
        } else {
            ASSERT_NE(change, nullptr);
            EXPECT_EQ((change->GetChangeIp() ? 4 : 0) | (change->GetChangePort() ? 2 : 0), r.changeValue);
        }
    }
}

// Answers that must not set the public address: from another address or port than the request
// went to, for another transaction, or with a broken FINGERPRINT.
TEST(stunLayer, strayOrBrokenAnswersAreNotTaken) {
    struct row {
        const char* what;
        std::string from;
        int fromPort;
        bool otherTransaction;
        bool breakFingerprint;
    };
    const row rows[] = {
        {"from another address", "198.51.100.66", 3478, false, false},
        {"from another port", "198.51.100.1", 3479, false, false},
        {"another transaction", "198.51.100.1", 3478, true, false},
        {"broken fingerprint", "198.51.100.1", 3478, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        layerStack s("192.0.2.10", "5000");
        s.layer->setResponseWait(100);
        s.layer->set("Server_L3_Addr", "198.51.100.1");
        s.layer->set("Server_L4_Addr", "3478");
        STUNStack context;
        s.udpLayer.respond = [&](udpStandIn& self, const sentPacket& sent) {
            auto request = decoded(context, sent.data);
            if (r.otherTransaction)
                request->SetTransactionId(request->GetCookieWord(), request->GetIdWord1() ^ 1, request->GetIdWord2(),
                                          request->GetIdWord3());
            auto answer = answerTo(*request, "203.0.113.5", 40000);
            if (r.breakFingerprint) answer.back() ^= 0xFF;
            self.receive(answer, r.from, r.fromPort);
        };
        EXPECT_EQ(s.ask({"translate"}), "timeout");
        // Nothing it refused was answered as a request either.
        EXPECT_EQ(s.udpLayer.taken().size(), 1u);
    }
}

TEST(stunLayer, detectFollowsTheTestSequence) {
    // What the scripted server does with each test: test I and I' (no CHANGE-REQUEST, to the
    // first or the changed address), test II (change IP and port), test III (change port).
    struct row {
        const char* expected;
        bool answerI;
        std::string mappedI;
        int mappedPortI;
        bool answerII;
        bool answerIprime;
        int mappedPortIprime;
        bool answerIII;
    };
    const row rows[] = {
        {"UDP Blocked", false, "", 0, false, false, 0, false},
        {"Open Internet", true, "192.0.2.10", 5000, true, false, 0, false},
        {"Symmetric UDP Firewall", true, "192.0.2.10", 5000, false, false, 0, false},
        {"Full Cone", true, "203.0.113.5", 40000, true, false, 0, false},
        {"Symmetric Nat", true, "203.0.113.5", 40000, false, false, 0, false},
        {"Symmetric Nat", true, "203.0.113.5", 40000, false, true, 40001, false},
        {"Restricted Nat", true, "203.0.113.5", 40000, false, true, 40000, true},
        {"Port Restricted Nat", true, "203.0.113.5", 40000, false, true, 40000, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected);
        layerStack s("192.0.2.10", "5000");
        s.layer->setResponseWait(100);
        s.layer->set("Server_L3_Addr", "198.51.100.1");
        s.layer->set("Server_L4_Addr", "3478");
        STUNStack context;
        std::vector<std::string> asked;
        s.udpLayer.respond = [&](udpStandIn& self, const sentPacket& sent) {
            auto request = decoded(context, sent.data);
            STUNAttrib* change = request->FindAttribute(STUN_ATTR_CHANGE_REQUEST);
            const bool changeIp = change && change->GetChangeIp(), changePort = change && change->GetChangePort();
            asked.push_back(sent.address + ":" + sent.port + (changeIp ? " ip" : "") + (changePort ? " port" : ""));
            if (!change && sent.address == "198.51.100.1" && r.answerI)
                self.receive(answerTo(*request, r.mappedI, r.mappedPortI, "198.51.100.2", 3479), "198.51.100.1", 3478);
            else if (changeIp && changePort && r.answerII)
                self.receive(answerTo(*request, r.mappedI, r.mappedPortI, "198.51.100.2", 3479), "198.51.100.2", 3479);
            else if (!change && sent.address == "198.51.100.2" && r.answerIprime)
                self.receive(answerTo(*request, r.mappedI, r.mappedPortIprime), "198.51.100.2", 3478);
            else if (!changeIp && changePort && r.answerIII)
                self.receive(answerTo(*request, r.mappedI, r.mappedPortI), "198.51.100.1", 3479);
        };
        EXPECT_EQ(s.ask({"detect"}), r.expected);
        const std::vector<std::string> sequence = {"198.51.100.1:3478", "198.51.100.1:3478 ip port",
                                                   "198.51.100.2:3478", "198.51.100.1:3478 port"};
        ASSERT_FALSE(asked.empty());
        ASSERT_LE(asked.size(), sequence.size());
        EXPECT_EQ(asked, std::vector<std::string>(sequence.begin(), sequence.begin() + long(asked.size())));
    }
}

TEST(stunLayer, answersBindingRequestsWithTheRequestsTransaction) {
    for (bool cookie : {true, false}) {
        SCOPED_TRACE(cookie ? "with magic cookie" : "classic");
        layerStack s("192.0.2.10", "3478");
        STUNStack client;
        client.SetMagicCookie(cookie);
        STUNData request(&client);
        request.SetType(STUN_BINDING_REQUEST);
        request.Encode();
        s.udpLayer.receive(std::vector<uint8_t>(request.GetDataBytes(), request.GetDataBytes() + request.GetDataLength()),
                           "192.0.2.1", 41000);
        const auto sent = s.udpLayer.taken();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].address, "192.0.2.1");
        EXPECT_EQ(sent[0].port, "41000");
        auto answer = decoded(client, sent[0].data);
        EXPECT_TRUE(answer->IsValid());
        EXPECT_EQ(answer->GetType(), STUN_BINDING_RESPONSE);
        EXPECT_TRUE(answer->IsSameTransaction(&request));
        STUNAttrib* mapped = answer->GetMappedAddress();
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(mapped->GetType(), cookie ? STUN_ATTR_XOR_MAPPED_ADDRESS : STUN_ATTR_MAPPED_ADDRESS);
        EXPECT_EQ(mapped->GetAddress(), "192.0.2.1");
        EXPECT_EQ(mapped->GetPort(), 41000);
        EXPECT_EQ(answer->GetChangedAddress(), nullptr);
    }
}

// A header whose length is no multiple of four, or reaches past the datagram, is no STUN
// message: it is dropped without an answer (RFC 5389 6 and 7.3), as is anything on a shared
// port that merely starts like one.
TEST(stunLayer, requestsWithAnImpossibleLengthAreDroppedSilently) {
    struct row {
        const char* what;
        uint16_t length;
        std::vector<uint8_t> after;   // bytes after the header
        bool answered;
    };
    const std::vector<uint8_t> software = {0x80, 0x22, 0x00, 0x04, 'a', 'b', 'c', 'd'};
    const row rows[] = {
        {"length 400 past a 20-byte datagram", 400, {}, false},
        {"length 4 past a 20-byte datagram", 4, {}, false},
        {"length 9 with nine bytes", 9, std::vector<uint8_t>(9, 0), false},
        {"length 9 with twelve bytes", 9, std::vector<uint8_t>(12, 0), false},
        {"length 8 with an attribute of 8 bytes", 8, software, true},
        {"length 0", 0, {}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        layerStack s("192.0.2.10", "3478");
        STUNStack client;
        STUNData request(&client);
        request.SetType(STUN_BINDING_REQUEST);
        request.Encode();
        std::vector<uint8_t> datagram(request.GetDataBytes(), request.GetDataBytes() + 20);
        datagram[2] = uint8_t(r.length >> 8);
        datagram[3] = uint8_t(r.length);
        datagram.insert(datagram.end(), r.after.begin(), r.after.end());
        s.udpLayer.receive(datagram, "192.0.2.1", 41000);
        EXPECT_EQ(s.udpLayer.taken().size(), r.answered ? 1u : 0u);
    }
}

// An attribute below 0x8000 that the layer does not know gets error 420 naming it; ICE's
// PRIORITY and USE-CANDIDATE (a browser's checks) and any optional attribute are answered.
TEST(stunLayer, unknownComprehensionRequiredAttributesAreAnswered420) {
    struct row {
        uint16_t type;
        bool refused;
    };
    for (const row r : {row{0x0031, true}, row{0x0014, true}, row{0x0024, false}, row{0x0025, false},
                        row{0x8022, false}}) {
        SCOPED_TRACE(r.type);
        layerStack s("192.0.2.10", "3478");
        STUNStack client;
        client.SetMagicCookie(true);
        STUNData request(&client);
        request.SetType(STUN_BINDING_REQUEST);
        auto* extra = new STUNAttrib();
        extra->SetRaw(r.type, {0, 0, 0, 7});
        request.AddAttribute(extra);
        request.Encode();
        s.udpLayer.receive(std::vector<uint8_t>(request.GetDataBytes(), request.GetDataBytes() + request.GetDataLength()),
                           "192.0.2.1", 41000);
        const auto sent = s.udpLayer.taken();
        ASSERT_EQ(sent.size(), 1u);
        auto answer = decoded(client, sent[0].data);
        EXPECT_TRUE(answer->IsValid());
        EXPECT_TRUE(answer->IsSameTransaction(&request));
        EXPECT_EQ(answer->GetType(), r.refused ? STUN_BINDING_ERROR_RESPONSE : STUN_BINDING_RESPONSE);
        if (!r.refused) continue;
        // ERROR-CODE class 4 number 20, then UNKNOWN-ATTRIBUTES with the type.
        const std::vector<uint8_t>& d = sent[0].data;
        const std::vector<uint8_t> code = {0x00, 0x09, 0x00, 0x15, 0, 0, 4, 20};
        const std::vector<uint8_t> unknown = {0x00, 0x0a, 0x00, 0x02, uint8_t(r.type >> 8), uint8_t(r.type), 0, 0};
        EXPECT_NE(std::search(d.begin(), d.end(), code.begin(), code.end()), d.end());
        EXPECT_NE(std::search(d.begin(), d.end(), unknown.begin(), unknown.end()), d.end());
    }
}

TEST(stunLayer, changeRequestsNameThePartnersAddressOrPort) {
    struct row {
        const char* key;
        bool ip, port;
        std::string changed;
    };
    const row rows[] = {
        {"Diff_L3_L4_STUN", true, true, "10.0.0.2:3479"},
        {"Diff_L3_STUN", true, false, "10.0.0.2:3478"},
        {"Diff_L4_STUN", false, true, "192.0.2.10:3479"},
        // A partner of another kind supplies nothing: this layer's own address and port.
        {"Diff_L3_STUN", false, true, "192.0.2.10:3478"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + (r.ip ? " ip" : "") + (r.port ? " port" : ""));
        layerStack a("192.0.2.10", "3478"), b("10.0.0.2", "3479");
        a.layer->setTag("stunA");
        b.layer->setTag("stunB");
        a.layer->set(r.key, "stunB");
        STUNStack client;
        STUNData request(&client);
        request.SetType(STUN_BINDING_REQUEST);
        auto* change = new STUNAttrib();
        change->SetChangeRequest(r.ip, r.port);
        request.AddAttribute(change);
        request.Encode();
        a.udpLayer.receive(
            std::vector<uint8_t>(request.GetDataBytes(), request.GetDataBytes() + request.GetDataLength()), "192.0.2.1",
            41000);
        const auto sent = a.udpLayer.taken();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(b.udpLayer.taken().empty());   // the answer leaves from this layer
        auto answer = decoded(client, sent[0].data);
        ASSERT_NE(answer->GetChangedAddress(), nullptr);
        std::string text;
        answer->GetChangedAddress()->FormatAddress(text);
        EXPECT_EQ(text, r.changed);
    }
}

TEST(stunLayer, takesOnlyPacketsThatCanBeStun) {
    layerStack s("192.0.2.10", "3478");
    for (uint8_t first : {0, 1, 2, 0x80}) {
        SCOPED_TRACE(int(first));
        msg packet;
        const uint8_t data[4] = {first, 1, 0, 0};
        packet.setData(data, 4);
        std::string key;
        s.layer->getIndex(key, packet);
        EXPECT_EQ(key == "pass", first <= 1);
    }
}

// A partnership holds on both layers; the later layer lists it, so that a saved session, replayed
// in the order the layers were made, names a partner that is already there.
TEST(stunLayer, partnersAreListedByTheLaterLayerAndClearedWhenOneGoes) {
    auto b = std::make_unique<layerStack>("192.0.2.10", "3479");
    b->layer->setTag("stunB");
    layerStack a("192.0.2.10", "3478");
    a.layer->setTag("stunA");
    EXPECT_FALSE(a.layer->set("Diff_L3_STUN", "nosuchlayer"));
    EXPECT_TRUE(b->layer->set("Diff_L3_STUN", "stunA"));
    a.layer->set("STUN2_Support", "1");
    a.layer->set("Server_L3_Addr", "198.51.100.1");
    const std::string idA = a.layer->getId(), idB = b->layer->getId();
    EXPECT_NE(a.layer->get().find("set " + idA + " Diff_L3_STUN " + idB), std::string::npos) << a.layer->get();
    EXPECT_EQ(b->layer->get().find("Diff_L3_STUN"), std::string::npos) << b->layer->get();
    EXPECT_NE(a.layer->get().find("set " + idA + " STUN2_Support 1"), std::string::npos);
    EXPECT_NE(a.layer->get().find("set " + idA + " Server_L3_Addr 198.51.100.1"), std::string::npos);
    EXPECT_EQ(a.layer->get().find("Server_L4_Addr"), std::string::npos);
    EXPECT_TRUE(a.layer->getStack()->UsesMagicCookie());
    b.reset();
    EXPECT_EQ(a.layer->get().find("Diff_L3_STUN"), std::string::npos);
}

} // namespace
} // namespace vq
