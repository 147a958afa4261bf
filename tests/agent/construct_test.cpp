// The "new" command: grammar, replies, common steps, the simple types whose layers exist, and
// the composite network and media forms over stand-in layer classes.
#include "agentTestUtil.h"
#include "constructTestLayers.h"

#include <gtest/gtest.h>

#include "../common/tempFolder.h"
#include "core/msg.h"
#include "emulation/binder.h"
#include "emulation/echo.h"
#include "iot/i2c.h"
#include "iot/ioSensor.h"
#include "iot/spi.h"
#include "link/lowLevelIfList.h"
#include "framework/TransportData.h"
#include "media/G711MuLawRTPStack.h"
#include "media/RTPStack.h"
#include "mediatools/pesqScore.h"
#include "mediatools/speechEngine.h"
#include "net/ethernet.h"

#include <filesystem>
#include <sstream>

namespace vq::test {
namespace {

struct reply {
    std::string text;
    bool ok;
};

class construction : public testing::Test {
protected:
    void SetUp() override {
        registerFakeStackTypes();
        recordingLayer::destroyed() = 0;
        recordingLayer::failAll() = false;
    }
    void TearDown() override { agent.removeAllLayers(); }

    // Runs a line split at blanks (words taken as they are: no case folding, no quotes).
    reply run(const std::string& line) {
        commandWords words;
        std::istringstream in(line);
        for (std::string w; in >> w;) words.push_back(w);
        s->text.clear();
        bool ok = agent.newInDataParsedAux(*s, words);
        return {s->text, ok};
    }
    std::string r() const { return std::to_string(root->getInstanceId()); }
    template <class T = protocol>
    T* upper(protocol* below, const std::string& key) {
        return dynamic_cast<T*>(below->findUpperByName(key));
    }
    // The layer of the number at the front of a reply.
    template <class T = protocol>
    T* numbered(const std::string& text, size_t field = 0) {
        std::istringstream in(text);
        int n = 0;
        for (size_t i = 0; i <= field; ++i) in >> n;
        return dynamic_cast<T*>(protocol::findByInstance(n));
    }
    static std::string num(protocol* p) { return std::to_string(p->getInstanceId()); }

    layerTypeSnapshot snapshot;
    server agent{0, nullptr};
    std::shared_ptr<collectingSession> s = std::make_shared<collectingSession>(&agent);
    std::shared_ptr<lowLevelIf> root = std::make_shared<lowLevelIf>();
};

TEST_F(construction, replyIsTheNumberAndTagAndATagInUseIsRefused) {
    EXPECT_TRUE(s->isEventsMuted());
    reply first = run("new/t1 " + r() + " impair");
    ASSERT_TRUE(first.ok) << first.text;
    auto* layer = upper(root.get(), "impair");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(first.text, num(layer) + "/t1\n");
    EXPECT_EQ(protocol::findByTag("t1"), layer);
    EXPECT_EQ(layer->getAgentServer(), &agent);
    EXPECT_FALSE(s->isEventsMuted());

    reply again = run("new/t1 " + r() + " impair");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "tag 't1' already found\n");

    reply plain = run("new " + r() + " impair");
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.text, num(upper(root.get(), "impair*")) + "\n");

    // An empty tag is no tag in the reply.
    reply empty = run("new/ " + r() + " raw");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.text, num(upper(root.get(), "raw")) + "\n");
}

// Once the agent knows its layer types, the media engine scores its quality captures with the
// media tools' speech quality measurement (without it every capture would score -5).
TEST_F(construction, qualityCapturesAreScoredByTheSpeechQualityMeasurement) {
    ASSERT_TRUE(run("new/q1 " + r() + " raw").ok);
    EXPECT_EQ(getQualityScorer(), &pesqCompare);
}

// ... and plays the text of a "tts://" source as the media tools' speech voice speaks it.
TEST_F(construction, spokenPlaybackSourcesAreSpokenByTheSpeechVoice) {
    ASSERT_TRUE(run("new/q2 " + r() + " raw").ok);
    ASSERT_NE(getSpeechSynthesizer(), nullptr);
    if (!sapiInit()) GTEST_SKIP() << "espeak-ng cannot start";
    G711MuLawRTPStack stack("tts", 0, "", 0);
    stack.SetSharedTimer(true);
    stack.SetNoCommunications(true);
    stack.SetNoPacketThread(true);
    struct sent {
        int packets = 0;
        int loudest = 0;
        static void take(void* user, TransportData* packet) {
            auto* self = static_cast<sent*>(user);
            ++self->packets;
            const uint8_t* p = packet->GetDataBytes();
            for (uint32_t i = 12; i < packet->GetDataLength(); ++i)
                self->loudest = std::max(self->loudest, std::abs(int(ulawToLinear(p[i]))));
        }
    } out;
    stack.SetDataCallback(sent::take, &out);
    ASSERT_TRUE(stack.Activate());
    ASSERT_TRUE(stack.StartPlayback("tts://hello world", nullptr));
    const std::string spoken = stack.GetPlaybackPath();
    EXPECT_TRUE(std::filesystem::exists(spoken)) << spoken;
    for (int i = 0; i < 3000 && !stack.IsPlaybackIdle(); ++i) stack.PlayFileFrame();
    // Two words take well over half a second of 20 ms packets, and they are not silence.
    EXPECT_GT(out.packets, 25);
    EXPECT_GT(out.loudest, 1000);
    EXPECT_FALSE(std::filesystem::exists(spoken));
    // Without the voice the source stays as given, which is no file.
    sapiRelease();
    EXPECT_FALSE(stack.StartPlayback("tts://hello", nullptr));
    stack.Deactivate();
}

TEST_F(construction, badRequestsBuildNothing) {
    const std::vector<std::string> lines = {
        "new " + r() + " markovimpair",       // folded type word
        "new 999999 impair",                  // no such parent
        "new " + r(),                         // too few words
        "new " + r() + " impair extra",       // wrong count for the type
        "new " + r() + " nosuchtype",         // unknown type word
        "new " + r() + " tts 1 2",            // tts takes at most a voice
        "new " + r() + " echo 1 nosuch",      // echo's second parent missing
        "new " + r() + " router nosuch",
        "new " + r() + " ip 10.0.0.5/24",     // IPv4 literal in the four-word form
        "new " + r() + " ip 10.0.0.5/0 g m",  // a range of no addresses
        "new " + r() + " ip nodigits g m",
        "new " + r() + " rtp voice 0",
        "new " + r() + " rtcp " + r(),        // named layer is not rtp
        "new " + r() + " codec pcmu",         // parent is not rtp
        "new " + r() + " player a b",
        "new " + r() + " udp 70000",          // ports the layers cannot serve
        "new " + r() + " udp 65536#2/1",
        "new " + r() + " udp abc",
        "new " + r() + " udp -5",
        "new " + r() + " tcp 99999",
        "new " + r() + " tcp http",
    };
    for (const auto& line : lines) {
        reply got = run(line);
        EXPECT_FALSE(got.ok) << line;
        EXPECT_EQ(got.text, "bad request [" + line + "]\n");
    }
    EXPECT_EQ(root->findUpperByName("impair"), nullptr);
    EXPECT_EQ(recordingLayer::destroyed(), 0);   // nothing was even made
}

TEST_F(construction, capitalisedTypeWordMatchesExactly) {
    reply got = run("new " + r() + " markovImpair");
    ASSERT_TRUE(got.ok);
    auto* layer = upper(root.get(), "markovImpair");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->baseObject::getName(), "markovImpair");
}

TEST_F(construction, simpleTypesTakeTheirKeysAndArguments) {
    ASSERT_TRUE(run("new " + r() + " ethernet 02:00:00:00:00:01#4").ok);
    auto* eth = upper<ethernet>(root.get(), "02:00:00:00:00:01");
    ASSERT_NE(eth, nullptr);
    EXPECT_EQ(eth->getRange(), 4u);
    ASSERT_TRUE(run("new " + r() + " ethernet 02:00:00:00:00:09").ok);
    EXPECT_EQ(upper<ethernet>(root.get(), "02:00:00:00:00:09")->getRange(), 1u);

    // Two lines of the same type: the second key gets "*".
    ASSERT_TRUE(run("new " + r() + " capacity").ok);
    ASSERT_TRUE(run("new " + r() + " capacity").ok);
    EXPECT_NE(root->findUpperByName("capacity"), nullptr);
    EXPECT_NE(root->findUpperByName("capacity*"), nullptr);

    ASSERT_TRUE(run("new " + r() + " timer").ok);
    EXPECT_EQ(upper(root.get(), "timer")->baseObject::getName(), "timer");
    ASSERT_TRUE(run("new " + r() + " echo 5").ok);
    EXPECT_TRUE(upper<echo>(root.get(), "echo")->getBroadcast());
}

TEST_F(construction, peripheralsTakeTheirSettingsAndRefuseNumbersThatAreNone) {
    ASSERT_TRUE(run("new " + r() + " i2c 118 /dev/i2c-1 Temperature").ok);
    auto* bus = upper<i2c>(root.get(), "i2c");
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->getDefinition(), "new " + r() + " i2c 118 /dev/i2c-1 \"Temperature\"");
    ASSERT_TRUE(run("new " + r() + " spi /dev/spidev0.1 3 500000 16 Pressure").ok);
    auto* other = upper<spi>(root.get(), "spi");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->getDefinition(), "new " + r() + " spi /dev/spidev0.1 3 500000 16 \"Pressure\"");
    ASSERT_TRUE(run("new " + num(bus) + " bmp280 250").ok);
    auto* chip = upper<bmp280>(bus, "bmp280");
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->getPeriod(), 250u);
    ASSERT_TRUE(run("new " + num(bus) + " ads1015 1000").ok);
    ASSERT_TRUE(run("new " + num(bus) + " ads1015 1000").ok);
    EXPECT_NE(bus->findUpperByName("ads1015*"), nullptr);
    ASSERT_TRUE(run("new " + r() + " gpio").ok);
    ASSERT_TRUE(run("new " + r() + " uart").ok);
    EXPECT_EQ(upper(root.get(), "uart")->getDefinition(), "new " + r() + " uart");

    const std::vector<std::string> lines = {
        "new " + r() + " i2c none /dev/i2c-1 t",
        "new " + r() + " i2c 4294967296 /dev/i2c-1 t",
        "new " + r() + " i2c 118 /dev/i2c-1",
        "new " + r() + " spi /dev/spidev0.0 x 1000000 8 t",
        "new " + r() + " spi /dev/spidev0.0 0 99999999999 8 t",
        "new " + r() + " spi /dev/spidev0.0 0 1000000 -8 t",
        "new " + num(bus) + " bmp280 5",
        "new " + num(bus) + " bmp280 fast",
        "new " + num(bus) + " ads1015",
        "new " + r() + " gpio 3",
        "new " + r() + " uart 9600",
    };
    for (const auto& line : lines) {
        reply got = run(line);
        EXPECT_FALSE(got.ok) << line;
        EXPECT_EQ(got.text, "bad request [" + line + "]\n");
    }
}

TEST_F(construction, failedInitialisationLeavesNoLayerBehind) {
    reply got = run("new/f " + r() + " failing");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "failed to init\n");
    EXPECT_EQ(root->findUpperByName("failing"), nullptr);
    EXPECT_EQ(protocol::findByTag("f"), nullptr);
    EXPECT_EQ(recordingLayer::destroyed(), 1);

    // A whole ip range with its helper layers goes with its failing main layer.
    recordingLayer::failAll() = true;
    got = run("new/a " + r() + " ip 10.0.0.5/3 10.0.0.1 255.0.0.0 8.8.8.8");
    EXPECT_EQ(got.text, "failed to init\n");
    EXPECT_EQ(root->findUpperByName("10.0.0.5"), nullptr);
    EXPECT_EQ(protocol::findByTag("a"), nullptr);
    EXPECT_EQ(protocol::findByTag("a-icmp"), nullptr);
    EXPECT_EQ(recordingLayer::destroyed(), 1 + 3 * 4);
}

// A layer whose parent passes it a frame while it starts: it records the tag and log level it had
// for every frame that reached it.
class startingLayer : public recordingLayer {
public:
    startingLayer() : recordingLayer("starting") {}
    bool init() override {
        auto frame = std::make_unique<msg>();
        frame->setData("early", 5);
        lower->in(std::move(frame));
        return recordingLayer::init();
    }
    int getIndex(std::string& key, msg&) override {
        key = "starting";
        return 1;
    }
    int sendUp(msg&) override {
        seen.push_back(getTag() + "@" + std::to_string(getLogLevel()));
        return 2;
    }
    std::vector<std::string> seen;
};

TEST_F(construction, aLayerReceivesNothingBeforeItIsWhole) {
    registerSimpleLayerType<startingLayer>("starting");
    agent.setLogLevel(2);
    reply got = run("new/whole " + r() + " starting");
    ASSERT_TRUE(got.ok) << got.text;
    auto* layer = dynamic_cast<startingLayer*>(protocol::findByTag("whole"));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->inits, 1);
    EXPECT_TRUE(layer->seen.empty()) << "a frame reached the layer as " << layer->seen.front();

    auto frame = std::make_unique<msg>();
    frame->setData("later", 5);
    root->in(std::move(frame));
    EXPECT_EQ(layer->seen, std::vector<std::string>{"whole@2"});
}

TEST_F(construction, bindNeedsItsBoundLayer) {
    ASSERT_TRUE(run("new/target " + r() + " raw").ok);
    reply missing = run("new " + r() + " bind nosuch");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "nosuch not found\n");
    EXPECT_EQ(root->findUpperByName("bind"), nullptr);

    reply got = run("new " + r() + " bind target");
    ASSERT_TRUE(got.ok);
    auto* b = upper<binder>(root.get(), "bind");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(got.text, num(b) + "\n");
    EXPECT_EQ(b->getBindee(), protocol::findByTag("target"));
}

TEST_F(construction, echoSitsOnBothParents) {
    auto other = std::make_shared<lowLevelIf>();
    other->setTag("other");
    reply got = run("new " + r() + " echo 0 other");
    ASSERT_TRUE(got.ok) << got.text;
    auto* e = upper<echo>(root.get(), "echo");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(other->findUpperByName("echo"), e);
    EXPECT_EQ(e->getLower(), root.get());
    EXPECT_EQ(e->getSecondLower(), other.get());
    EXPECT_FALSE(e->getBroadcast());
    agent.removeAllLayers();
}

TEST_F(construction, udpPortRanges) {
    struct udpCase {
        std::string word, key;
        int range, skip;
    };
    for (const udpCase& c : std::vector<udpCase>{{"5000", "udp/5000", 1, 1},
                                                 {"5002#4/2", "udp/5002", 4, 2},
                                                 {"5004#4", "udp/5004", 4, 1}}) {
        reply got = run("new " + r() + " udp " + c.word);
        ASSERT_TRUE(got.ok) << c.word;
        auto* u = upper<fakeUdp>(root.get(), c.key);
        ASSERT_NE(u, nullptr) << c.word;
        EXPECT_EQ(got.text, num(u) + "\n");
        EXPECT_EQ(u->range, c.range) << c.word;
        EXPECT_EQ(u->skip, c.skip) << c.word;
        EXPECT_FALSE(u->base);
        EXPECT_EQ(u->inits, 1);
    }
}

TEST_F(construction, ipWithIcmpAndDnsHelperLayers) {
    reply got = run("new/a " + r() + " ip 10.0.0.5 10.0.0.1 255.255.255.0");
    ASSERT_TRUE(got.ok) << got.text;
    auto* ip = upper<fakeIp>(root.get(), "10.0.0.5");
    ASSERT_NE(ip, nullptr);
    auto* icmp = upper<fakeIcmp>(ip, "icmp");
    ASSERT_NE(icmp, nullptr);
    EXPECT_EQ(got.text, num(ip) + " " + num(icmp) + "/a\n");
    EXPECT_EQ(protocol::findByTag("a"), ip);
    EXPECT_EQ(protocol::findByTag("a-icmp"), icmp);
    EXPECT_EQ(ip->gateway, "10.0.0.1");
    EXPECT_EQ(ip->mask, "255.255.255.0");
    EXPECT_EQ(ip->a, 1);
    EXPECT_EQ(ip->b, 1);
    EXPECT_FALSE(ip->madeV6);
    EXPECT_EQ(ip->inits, 1);
    EXPECT_EQ(icmp->inits, 0);   // helper layers are linked, not initialised here

    got = run("new/b " + r() + " ip 10.0.1.5#3/4 10.0.1.1 255.255.255.0 8.8.4.4");
    ASSERT_TRUE(got.ok) << got.text;
    ip = upper<fakeIp>(root.get(), "10.0.1.5");
    ASSERT_NE(ip, nullptr);
    auto* udp = upper<fakeUdp>(ip, "udp/53");
    ASSERT_NE(udp, nullptr);
    auto* dns = upper<fakeDns>(udp, "dns");
    ASSERT_NE(dns, nullptr);
    EXPECT_EQ(got.text, num(ip) + " " + num(upper(ip, "icmp")) + " " + num(udp) + " " + num(dns) + "/b\n");
    EXPECT_TRUE(udp->base);
    EXPECT_EQ(udp->inits, 1);   // the DNS udp layer binds on the running ip layer's address
    EXPECT_EQ(ip->dnsServers, std::vector<std::string>{"8.8.4.4"});
    EXPECT_EQ(protocol::findByTag("b-dnsudp"), udp);
    EXPECT_EQ(protocol::findByTag("b-dnsraw"), dns);
    EXPECT_EQ(ip->a, 3);
    EXPECT_EQ(ip->b, 4);
}

TEST_F(construction, ipAddressRangeBuildsOneLayerPerAddress) {
    reply got = run("new " + r() + " ip 10.0.0.5/3 g m");
    ASSERT_TRUE(got.ok) << got.text;
    for (const char* address : {"10.0.0.5", "10.0.0.6", "10.0.0.7"}) {
        auto* ip = upper<fakeIp>(root.get(), address);
        ASSERT_NE(ip, nullptr) << address;
        EXPECT_NE(upper(ip, "icmp"), nullptr) << address;
    }
    auto* last = upper<fakeIp>(root.get(), "10.0.0.7");
    EXPECT_EQ(got.text, num(last) + " " + num(upper(last, "icmp")) + "\n");
    // Every address of the range runs; the first layer carries the definition of the range.
    for (const char* address : {"10.0.0.5", "10.0.0.6", "10.0.0.7"}) {
        auto* ip = upper<fakeIp>(root.get(), address);
        EXPECT_EQ(ip->inits, 1) << address;
        EXPECT_EQ(ip->members, std::string(address) == "10.0.0.5" ? 3 : 0) << address;
    }
    EXPECT_EQ(root->findUpperByName("10.0.0.8"), nullptr);
    // With a DNS server each address has its DNS udp layer, and each of those runs as well.
    got = run("new " + r() + " ip 10.1.0.5/2 g m 8.8.8.8");
    ASSERT_TRUE(got.ok) << got.text;
    for (const char* address : {"10.1.0.5", "10.1.0.6"}) {
        auto* ip = upper<fakeIp>(root.get(), address);
        ASSERT_NE(ip, nullptr) << address;
        auto* udp = upper<fakeUdp>(ip, "udp/53");
        ASSERT_NE(udp, nullptr) << address;
        EXPECT_EQ(udp->inits, 1) << address;
    }

    got = run("new " + r() + " ipv6 2001::41:10/2 g m");
    ASSERT_TRUE(got.ok) << got.text;
    auto* v6 = upper<fakeIp>(root.get(), "2001::41:11");
    ASSERT_NE(v6, nullptr);
    EXPECT_TRUE(v6->madeV6);
    EXPECT_NE(upper<fakeIcmp6>(v6, "icmp6"), nullptr);
}

TEST_F(construction, ipFourWordForms) {
    reply got = run("new/v " + r() + " ipv6 2001:0:0::41:10/64");
    ASSERT_TRUE(got.ok) << got.text;
    auto* ip = upper<fakeIp>(root.get(), "2001::41:10");
    ASSERT_NE(ip, nullptr);
    auto* icmp6 = upper<fakeIcmp6>(ip, "icmp6");
    ASSERT_NE(icmp6, nullptr);
    EXPECT_EQ(got.text, num(ip) + " " + num(icmp6) + "/v\n");
    EXPECT_TRUE(ip->ipv6);
    EXPECT_EQ(ip->prefix, 64);
    EXPECT_EQ(protocol::findByTag("v-icmp6"), icmp6);

    got = run("new " + r() + " ipv6 LINK-LOCAL");
    ASSERT_TRUE(got.ok);
    ip = upper<fakeIp>(root.get(), "0.0.0.0");
    ASSERT_NE(ip, nullptr);
    EXPECT_TRUE(ip->linkLocal);
    EXPECT_FALSE(ip->dhcp);
    EXPECT_EQ(got.text, num(ip) + "\n");

    ASSERT_TRUE(run("new " + r() + " ip dhcp").ok);
    EXPECT_TRUE(upper<fakeIp>(root.get(), "0.0.0.0*")->dhcp);
}

TEST_F(construction, routerPairJoinsTwoLayers) {
    auto other = std::make_shared<lowLevelIf>();
    other->setTag("side");
    reply got = run("new " + r() + " router side");
    ASSERT_TRUE(got.ok) << got.text;
    auto* first = upper<fakeRouter>(root.get(), "router");
    auto* second = upper<fakeRouter>(other.get(), "router");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(got.text, num(first) + "\n");
    EXPECT_EQ(first->secondary, 0);
    EXPECT_EQ(second->secondary, 1);
    EXPECT_EQ(first->partner, second);
    EXPECT_EQ(second->partner, first);
    EXPECT_EQ(first->inits, 1);
    EXPECT_EQ(second->inits, 1);
    agent.removeAllLayers();
}

TEST_F(construction, tcpTakesItsPortKeyAndLocalPortRange) {
    ASSERT_TRUE(run("new " + r() + " tcp 8080").ok);
    auto* t = upper<fakeTcp>(root.get(), "tcp/8080");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->firstPort, 1024);
    EXPECT_EQ(t->portCount, 10);
}

TEST_F(construction, rtpFlagsRtcpAndSip) {
    reply got = run("new/m " + r() + " rtp audio 3,1,2,0");
    ASSERT_TRUE(got.ok) << got.text;
    auto* media = upper<fakeRtp>(root.get(), "rtp/audio");
    ASSERT_NE(media, nullptr);
    EXPECT_TRUE(media->passive);
    EXPECT_EQ(media->settings, (std::map<std::string, std::string>{{"Negotiate_SRTP", "1"},
                                                                   {"SRTP_Authentication", "1"},
                                                                   {"SRTP_Cypher", "2"},
                                                                   {"Encrypt_RTCP", "0"}}));
    EXPECT_EQ(media->mediaType, "audio");
    EXPECT_FALSE(media->buffering);
    EXPECT_EQ(media->logTarget, 7);

    ASSERT_TRUE(run("new " + r() + " rtp video 2").ok);
    auto* video = upper<fakeRtp>(root.get(), "rtp/video");
    EXPECT_TRUE(video->settings.empty());   // no SRTP without bit 0

    ASSERT_TRUE(run("new " + r() + " rtcp m").ok);
    EXPECT_EQ(upper<fakeRtcp>(root.get(), "rtcp")->rtp, media);

    got = run("new " + r() + " sip m nosuch");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "nosuch not found\n");
    EXPECT_EQ(root->findUpperByName("sip"), nullptr);
    EXPECT_EQ(media->sip, nullptr);

    got = run("new " + r() + " sip m " + num(video));
    ASSERT_TRUE(got.ok) << got.text;
    auto* sip = upper<fakeSip>(root.get(), "sip");
    ASSERT_NE(sip, nullptr);
    EXPECT_EQ(sip->media, (std::vector<fakeRtp*>{media, video}));
    EXPECT_EQ(media->sip, sip);
    ASSERT_TRUE(run("new " + r() + " sip").ok);   // three words: no media yet
}

TEST_F(construction, codecChainsFollowThePortRangeBelow) {
    ASSERT_TRUE(run("new/u " + r() + " udp 5000#3").ok);
    ASSERT_TRUE(run("new/m u rtp audio 0").ok);
    auto* media = dynamic_cast<fakeRtp*>(protocol::findByTag("m"));
    ASSERT_NE(media, nullptr);

    reply got = run("new m codec pcmu 0");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, "pcmu\n");
    ASSERT_EQ(media->codecs.size(), 3u);
    EXPECT_EQ(media->codecs[0]->className, "g711u");
    EXPECT_EQ(media->codecs[0]->next, media->codecs[1]);
    EXPECT_EQ(media->codecs[1]->next, media->codecs[2]);
    EXPECT_EQ(media->codecs[2]->ptRx, 0);
    EXPECT_EQ(media->codecs[2]->ptTx, 0);
    EXPECT_TRUE(media->codecs[2]->stackMade);
    EXPECT_EQ(media->codecs[2]->logTarget, media->getLogTarget());

    got = run("new m codec ILBC");
    EXPECT_EQ(got.text, "ILBC\n");
    EXPECT_EQ(media->codecs.back()->className, "ilbc");
    EXPECT_EQ(media->codecs.back()->ptRx, -1);

    EXPECT_FALSE(run("new m codec foo").ok);
    EXPECT_FALSE(run("new m codec h264").ok);   // video codec on an audio layer

    media->codecLimit = media->codecs.size() + 1;
    got = run("new m codec pcma");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "codec table full\n");
}

TEST_F(construction, playerFileNamesStayInsideTheWorkingFolders) {
    tempDir home;
    const char* oldHome = getenv("HOME");
    std::string saved = oldHome ? oldHome : "";
    setenv("HOME", home.path.c_str(), 1);

    ASSERT_TRUE(run("new " + r() + " player").ok);
    EXPECT_EQ(upper<fakePlayer>(root.get(), "player")->fileName, "");
    ASSERT_TRUE(run("new " + r() + " player a.wav").ok);
    EXPECT_EQ(upper<fakePlayer>(root.get(), "player*")->fileName,
              home.path.string() + "/Velotra Quillmar/a.wav");

    for (const char* bad : {"/etc/passwd", "../../x.wav"}) {
        reply got = run("new " + r() + " player " + bad);
        EXPECT_FALSE(got.ok) << bad;
        EXPECT_NE(got.text.find("refused"), std::string::npos) << got.text;
    }
    EXPECT_EQ(root->findUpperByName("player**"), nullptr);
    setenv("HOME", saved.c_str(), 1);
}

TEST_F(construction, tlsFilesStayInsideTheWorkingFolders) {
    tempDir home;
    std::string saved = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path.c_str(), 1);
    const std::string folder = home.path.string() + "/Velotra Quillmar/";

    ASSERT_TRUE(run("new " + r() + " tls c.pem k.pem cert.pem").ok);
    auto* t = upper<fakeTls>(root.get(), "tls");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->chain, folder + "c.pem");
    EXPECT_EQ(t->key, folder + "k.pem");
    EXPECT_EQ(t->cert, folder + "cert.pem");

    reply got = run("new " + r() + " tls c.pem /root/.ssh/id_rsa cert.pem");
    EXPECT_FALSE(got.ok);
    EXPECT_NE(got.text.find("refused"), std::string::npos) << got.text;
    EXPECT_EQ(root->findUpperByName("tls*"), nullptr);
    setenv("HOME", saved.c_str(), 1);
}

TEST_F(construction, ipOverOsTransportTakesTheInterfaceAddress) {
    root->setOsTransport(true);
    reply got = run("new/x " + r() + " ip dhcp");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "cannot find a valid address\n");
    EXPECT_EQ(root->findUpperByName("0.0.0.0"), nullptr);
    EXPECT_EQ(recordingLayer::destroyed(), 1);

    root->getAddresses() = {"192.168.7.9", "10.1.1.1"};
    got = run("new " + r() + " ip dhcp");
    ASSERT_TRUE(got.ok) << got.text;
    auto* ip = upper<fakeIp>(root.get(), "192.168.7.9");
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->inits, 1);

    // Other layer types keep their keys.
    ASSERT_TRUE(run("new " + r() + " udp 7").ok);
    EXPECT_NE(root->findUpperByName("udp/7"), nullptr);
}

TEST_F(construction, aDefinitionNameIsExpandedAfterTheParentCheck) {
    commandWords seen;
    setDefinitionExpander([&](server&, session& out, const commandWords& words,
                              const std::vector<std::string>& elements) {
        seen = words;
        out.writeFormat("expanded %zu\n", elements.size());
        return true;
    });
    ASSERT_TRUE(agent.addDefinition("voice", {"udp", "rtp"}));
    EXPECT_EQ(run("new/x 999999 voice 5000").text, "bad request [new/x 999999 voice 5000]\n");
    EXPECT_TRUE(seen.empty());
    reply got = run("new/x " + r() + " voice 5000");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, "expanded 2\n");
    EXPECT_EQ(seen, (commandWords{"new/x", r(), "voice", "5000"}));
}

TEST_F(construction, noneAndTheInterfaceFormUseTheInterfaceList) {
    // Without an interface list there is no first interface.
    EXPECT_FALSE(run("new none impair").ok);

    agent.setSerialPorts(std::vector<std::string>{});   // the machine's serial ports stay untouched
    ASSERT_TRUE(agent.restartIfList());
    auto list = agent.getInterfaceList();
    size_t before = list->size();
    reply got = run("new/p1 phy dev0");
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(list->size(), before + 1);
    auto itf = list->getAt(int(before));
    EXPECT_EQ(got.text, num(itf.get()) + "/p1\n");
    EXPECT_EQ(itf->getDeviceName(), "dev0");
    EXPECT_EQ(itf->getName(), "dev0");
    EXPECT_EQ(itf->getAddresses(), std::vector<std::string>{"none"});
    EXPECT_TRUE(itf->isUnbound());
    EXPECT_EQ(protocol::findByTag("p1"), itf.get());

    got = run("new none udp 5000");
    ASSERT_TRUE(got.ok) << got.text;
    auto* u = upper<fakeUdp>(list->getAt(0).get(), "udp/5000");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->getLower(), list->getAt(0).get());

    // Four words: "phy" is read as the parent, which does not exist.
    got = run("new phy x y");
    EXPECT_EQ(got.text, "bad request [new phy x y]\n");
}

TEST_F(construction, catalogueListsEveryRegisteredTypeInTestOrder) {
    std::vector<std::string> words = registeredTypeWords();
    auto at = [&](const std::string& w) { return std::find(words.begin(), words.end(), w) - words.begin(); };
    for (const char* w : {"ethernet", "impair", "markovImpair", "capacity", "bind", "raw", "timer", "echo",
                          "udp", "ip", "ipv6", "codec", "failing"})
        EXPECT_LT(size_t(at(w)), words.size()) << w;
    EXPECT_EQ(std::count(words.begin(), words.end(), "echo"), 1);
    EXPECT_LT(at("ethernet"), at("impair"));
    EXPECT_LT(at("timer"), at("udp"));
    EXPECT_LT(at("ipv6"), at("failing"));   // words outside the table come last
    EXPECT_LT(at("player"), at("tts"));
    EXPECT_LT(at("tts"), at("asr"));
    {
        layerTypeSnapshot inner;
        unregisterLayerType("udp");
        EXPECT_FALSE(findLayerType("udp", 4));
    }
    EXPECT_TRUE(findLayerType("udp", 4));
}

} // namespace
} // namespace vq::test
