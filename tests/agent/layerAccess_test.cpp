// The layer access commands over a real loopback connection: "get", "set", "reset", "query",
// "querynb", "sessionlog", "list" and "activate if", with their exact replies.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include "../common/tempFolder.h"
#include "agent/layerAccess.h"
#include "core/protocol.h"
#include "link/lowLevelIf.h"
#include "link/lowLevelIfList.h"

#include <cstdio>
#include <memory>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

namespace vq::test {
namespace {

// A layer with one parameter of its own ("Color"), a query that answers its words, and a
// listing that can be switched off.
class probeLayer : public protocol {
public:
    probeLayer() : protocol("probe") {}
    bool query(const std::vector<std::string>& words, std::string& result) override {
        if (!words.empty() && words[0] == "fail") return false;
        result = "words=" + std::to_string(words.size());
        for (const auto& w : words) result += " " + w;
        return true;
    }
    std::string get() override {
        if (emptyListing) return std::string();
        return protocol::get() + "\nset " + getId() + " Color " + color;
    }
    bool set(const std::string& key, const std::string& value) override {
        if (key == "Color") {
            if (setDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(setDelayMs));
            color = value;
            return true;
        }
        if (key == "Password") return true;   // taken, never shown
        return protocol::set(key, value);
    }
    bool emptyListing = false;
    std::string color = "blue";
    int setDelayMs = 0;   // how long a "Color" setting takes
};

// A layer of the base commands that hands what is sent through it to the layer below.
class passLayer : public protocol {
public:
    passLayer() : protocol("pass") {}
    int sendDown(std::unique_ptr<msg> packet) override { return lower ? lower->down(this, std::move(packet)) : 1; }
};

// One request and its whole reply up to the final framing line.
std::string ask(tcpClient& c, const std::string& line) {
    if (!c.send(line + "\n")) return "(not sent)";
    return c.readUntil("-!-!-!-!-\n");
}

std::string bad(const std::string& words) {
    return "bad request [" + words + "]\n" + errorLine;
}

class layerAccess : public ::testing::Test {
protected:
    runningAgent agent;
    tcpClient c{agent.port()};
};

TEST_F(layerAccess, getSetResetAndTagFormsAnswerExactly) {
    probeLayer probe;
    probe.setTag("p1");
    const std::string n = std::to_string(probe.getInstanceId());
    ASSERT_EQ(agent.state, 1);

    EXPECT_EQ(ask(c, "set p1 \"Color\" red"), "ok\n" + okLine);
    EXPECT_EQ(probe.color, "red");
    EXPECT_EQ(ask(c, "get p1 \"Color\""), "red\n" + okLine);
    EXPECT_EQ(ask(c, "get " + n + " \"Color\""), "red\n" + okLine);
    EXPECT_EQ(ask(c, "get p1"), probe.get() + "\n" + okLine);
    EXPECT_EQ(ask(c, "get p1 \"Missing_Key\""), "\n" + okLine);
    EXPECT_EQ(ask(c, "get p1 cfg"), probe.getDefinition() + "\n" + okLine);
    std::string stats, total;
    ASSERT_TRUE(probe.getStats(stats, ""));
    ASSERT_TRUE(probe.getStats(total, "Total"));
    EXPECT_EQ(ask(c, "get p1 stats"), stats + "\n" + okLine);
    EXPECT_EQ(ask(c, "get p1 stats \"Total\""), total + "\n" + okLine);
    EXPECT_EQ(ask(c, "get p1 stats \"No_Such_Stat\""), bad("get p1 stats No_Such_Stat"));

    // A tag is replaced and then names the layer.
    EXPECT_EQ(ask(c, "get p1 tag"), "p1\n" + okLine);
    EXPECT_EQ(ask(c, "set p1 tag x"), "ok\n" + okLine);
    EXPECT_EQ(ask(c, "get x tag"), "x\n" + okLine);
    EXPECT_EQ(ask(c, "get p1 tag"), bad("get p1 tag"));

    // An access id after "/" reaches the layer; the layer is still found by its tag.
    EXPECT_EQ(ask(c, "set x/\"Peer1\" \"Color\" green"), "ok\n" + okLine);
    EXPECT_EQ(probe.color, "green");

    probe.setPeerId("1001");
    EXPECT_EQ(ask(c, "reset x"), "ok\n" + okLine);
    EXPECT_EQ(probe.getPeerId(), "");

    probe.emptyListing = true;
    EXPECT_EQ(ask(c, "get x"), bad("get x"));
    EXPECT_EQ(ask(c, "get x color"), bad("get x color"));
}

TEST_F(layerAccess, unknownLayersWrongCountsAndRefusedValuesAreBadRequests) {
    probeLayer probe;
    probe.setTag("p2");
    struct badCase {
        std::string line;
        std::string words;
    };
    const std::vector<badCase> cases = {
        {"get nowhere", "get nowhere"},
        {"get nowhere tag", "get nowhere tag"},
        {"set nowhere \"Color\" red", "set nowhere Color red"},
        {"set p2 \"No_Such_Key\" 1", "set p2 No_Such_Key 1"},
        {"set p2 a b c d", "set p2 a b c d"},
        {"get p2 a b c", "get p2 a b c"},
        {"reset nowhere", "reset nowhere"},
        {"reset", "reset"},
        {"query nowhere x", "query nowhere x"},
        {"query p2 fail", "query p2 fail"},
        {"list down nowhere", "list down nowhere"},
        {"list nothing", "list nothing"},
        {"get p2 codec pcmu", "get p2 codec pcmu"},
        {"set p2 codec pcmu \"Enabled\" 0", "set p2 codec pcmu Enabled 0"},
        {"remove p2 codec pcmu", "remove p2 codec pcmu"},
        {"activate p2", "activate p2"},
        {"get define nothing", "get define nothing"},
    };
    for (const auto& k : cases) EXPECT_EQ(ask(c, k.line), bad(k.words)) << k.line;
    EXPECT_EQ(probe.color, "blue");
}

// A destination port outside 0..65535 (or not a number) is an error frame on udp and tcp layers,
// and the port set before stays.
TEST_F(layerAccess, aDestinationPortOutOfRangeIsAnErrorFrameAndTheOldPortStays) {
    ASSERT_EQ(agent.state, 1);
    // The event blocks of the stack coming up are left out.
    auto ask = [this](const std::string& line) {
        if (!c.send(line + "\n")) return std::string("(not sent)");
        for (;;) {
            std::string block = c.readUntil("-!-!-!-!-\n");
            if (!block.ends_with(eventLine)) return block;
        }
    };
    for (const char* line : {"new/px phy \"vq-nodev-port\"", "new/pe px ethernet 02:00:00:00:79:01",
                             "new/pi pe ip 10.79.0.10 10.79.0.1 255.255.255.0", "new/pu pi udp 5000",
                             "new/pt pi tcp 5001"}) {
        const std::string r = ask(line);
        ASSERT_TRUE(r.ends_with(okLine)) << line << ": " << r;
    }
    for (const char* layer : {"pu", "pt"}) {
        const std::string id = layer;
        EXPECT_EQ(ask("set " + id + " \"Dest_Port\" 9000"), "ok\n" + okLine);
        for (const char* port : {"99999", "70000", "65536", "-1", "http", ""})
            EXPECT_EQ(ask("set " + id + " \"Dest_Port\" \"" + port + "\""),
                      bad("set " + id + " Dest_Port " + port))
                << layer << " " << port;
        EXPECT_EQ(ask("get " + id + " \"Dest_Port\""), "9000\n" + okLine) << layer;
        EXPECT_EQ(ask("set " + id + " \"Dest_Port\" 65535"), "ok\n" + okLine);
    }
    agent->removeAllLayers();
}

// Commands that could not do what they were asked answer the error with its reason, never ok:
// bytes that the interface below could not send, an interface the agent does not have, a
// virtual medium while virtual media are off.
TEST_F(layerAccess, whatFailedIsAnErrorWithItsReason) {
    ASSERT_EQ(agent.state, 1);
    lowLevelIf gone;   // its device went away: nothing can be injected
    gone.init();
    gone.setDeviceName("vq-gone0");
    passLayer above;
    above.setTag("above");
    gone.addProtocol("pass", &above);
    const std::string noDevice = "not sent: interface vq-gone0 has no open device\n";
    const std::string virtualOff =
        ": virtual media are off (set virtual_media = 1 in agent.conf to use them)\n";
    const std::string made = ask(c, "new/vq_less phy vq-nodev");
    ASSERT_NE(made.find("/vq_less\n" + okLine), std::string::npos) << made;
    auto* deviceless = dynamic_cast<lowLevelIf*>(protocol::findByTag("vq_less"));
    ASSERT_NE(deviceless, nullptr);
    passLayer lessUp;
    lessUp.setTag("lessup");
    deviceless->addProtocol("pass", &lessUp);
    struct failure {
        std::string line;
        std::string answer;
    };
    const std::vector<failure> cases = {
        {"query above \"Send,0102FF\"", noDevice},
        {"query above \"Send,0102FF,10.0.0.9,5060\"", noDevice},
        {"query above \"Inject_Raw_Data\" empty empty 5060 hello", noDevice},
        {"activate if 0 vq-gone9", "no interface vq-gone9\n"},
        {"activate if 0 p2", "no interface p2\n"},
        {"activate if 0 \"Virtual-LoRa\"", "no interface Virtual-LoRa" + virtualOff},
        {"new/\"Virtual-LoRa\" phy \"Virtual-LoRa\"", "no interface Virtual-LoRa" + virtualOff},
        {"new phy \"Virtual-Ethernet\"", "no interface Virtual-Ethernet" + virtualOff},
        // Unquoted, the name arrives in lower case: still the medium.
        {"new phy Virtual-Ethernet", "no interface Virtual-Ethernet" + virtualOff},
        {"activate if 0 Virtual-LoRa", "no interface Virtual-LoRa" + virtualOff},
        // An interface without a device behind it takes frames but carries none.
        {"query lessup \"Send,0102FF\"", "not sent: interface vq-nodev has no device behind it\n"},
    };
    for (const auto& k : cases) EXPECT_EQ(ask(c, k.line), k.answer + errorLine) << k.line;
    EXPECT_EQ(protocol::findByTag("Virtual-LoRa"), nullptr);
    // Bytes an interface takes are answered as sent.
    passLayer onTop;   // nothing below it: a sink
    onTop.setTag("ontop");
    EXPECT_EQ(ask(c, "query ontop \"Send,0102FF\""), "ok\n" + okLine);
    gone.removeProtocol("pass");
    deviceless->removeProtocol("pass");
}

TEST_F(layerAccess, agentWideGetAndSetForms) {
    EXPECT_EQ(ask(c, "get multiple_access"), "0\n" + okLine);
    EXPECT_EQ(ask(c, "set multiple_access 1"), "ok\n" + okLine);
    EXPECT_EQ(ask(c, "get multiple_access"), "1\n" + okLine);
    EXPECT_TRUE(agent->getMultipleAccess());

    const int before = protocol::countInstances("probe");
    probeLayer a, b;
    EXPECT_EQ(ask(c, "get probe count"), std::to_string(before + 2) + "\n" + okLine);
    EXPECT_EQ(ask(c, "get nosuchtype count"), "0\n" + okLine);

    // The newest layers come last: a tagged one and an untagged one.
    a.setTag("eth");
    std::string prot = ask(c, "get prot");
    EXPECT_TRUE(prot.size() > 5 && prot.compare(prot.size() - okLine.size() - 6, 6, ",eth,\n") == 0) << prot;

    ASSERT_TRUE(agent->addDefinition("two", {"new", "0", "\"Probe\""}));
    EXPECT_EQ(ask(c, "get define two"), "define two new 0 \"Probe\"\n" + okLine);

    auto s = agent.firstTcpSession();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->isDeployed());
    EXPECT_EQ(ask(c, "set deployed"), okLine);
    EXPECT_TRUE(s->isDeployed());
}

TEST_F(layerAccess, voiceAndAudioListsComeFromTheMediaServices) {
    // The speech engine's voices, numbered from 0.
    const std::string voices = ask(c, "get List_Voices");
    EXPECT_EQ(voices.rfind("0 = ", 0), 0u) << voices;
    EXPECT_NE(voices.find(",1 = "), std::string::npos) << voices;
    // The sound cards' devices, one line each.
    const std::string devices = ask(c, "get AudioCfg");
    std::istringstream lines(devices.substr(0, devices.size() - okLine.size()));
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("speaker:", 0) == 0 || line.rfind("mic:", 0) == 0) << line;
    layerAccessServices sv;
    sv.listVoices = [] { return std::string("en,de"); };
    sv.playbackDevices = [] { return std::vector<std::string>{"null", "hw:0"}; };
    sv.captureDevices = [] { return std::vector<std::string>{"mic 1"}; };
    setLayerAccessServices(sv);
    EXPECT_EQ(ask(c, "get \"list_VOICES\""), "en,de\n" + okLine);
    EXPECT_EQ(ask(c, "get audiocfg"), "speaker:0:null\nspeaker:1:hw:0\nmic:0:mic 1\n" + okLine);
    setLayerAccessServices({});
}

TEST_F(layerAccess, codecFormsGoToTheCodecsOfRtpLayersOnly) {
    protocol rtp("rtp", true);
    rtp.setTag("media");
    std::vector<std::string> calls;
    layerAccessServices sv;
    sv.getCodec = [](protocol*, const std::string& name) {
        return name == "pcmu" ? std::string("set 1 pcmu Enabled 1") : std::string();
    };
    sv.setCodec = [&](protocol*, const std::string& name, const std::string& key, const std::string& value) {
        calls.push_back(name + " " + key + " " + value);
        return value != "bad";
    };
    sv.removeCodec = [](protocol*, const std::string& name) { return name == "pcmu"; };
    setLayerAccessServices(sv);
    EXPECT_EQ(ask(c, "get media codec pcmu"), "set 1 pcmu Enabled 1\n" + okLine);
    EXPECT_EQ(ask(c, "get media codec g729"), bad("get media codec g729"));
    EXPECT_EQ(ask(c, "set media codec pcmu \"Enabled\" 0"), "ok\n" + okLine);
    EXPECT_EQ(ask(c, "set media codec pcmu \"Enabled\" bad"), bad("set media codec pcmu Enabled bad"));
    EXPECT_EQ(calls, (std::vector<std::string>{"pcmu Enabled 0", "pcmu Enabled bad"}));
    EXPECT_EQ(ask(c, "remove media codec pcmu"), "pcmu\n" + okLine);
    EXPECT_EQ(ask(c, "remove media codec g729"), bad("remove media codec g729"));
    setLayerAccessServices({});
}

TEST_F(layerAccess, queryAnswersTheLayersResultAndQuerynbAnswersLater) {
    probeLayer probe;
    probe.setTag("q");
    EXPECT_EQ(ask(c, "query q"), "words=0\n" + okLine);
    EXPECT_EQ(ask(c, "query q \"Get_IP\" 2"), "words=2 Get_IP 2\n" + okLine);
    EXPECT_EQ(ask(c, "querynb q \"Get_IP\""), "pending 0\n" + okLine);
    EXPECT_EQ(c.readUntil(okLine), "ready 0 words=1 Get_IP\n" + okLine);
    EXPECT_EQ(ask(c, "querynb q fail"), "pending 1\n" + okLine);
    EXPECT_EQ(c.readUntil("-!-!-!-!-\n"), "ready 1\n" + errorLine);
    EXPECT_EQ(ask(c, "querynb nowhere x"), bad("querynb nowhere x"));
}

TEST_F(layerAccess, sessionlogMirrorsTheLayersLogToTheSession) {
    tempDir dir;
    probeLayer probe;
    probe.setTag("lg");
    probe.setLogLevel(7);
    ASSERT_TRUE(probe.openLogFile(dir / "probe.log"));

    // Mode 2: to the session and still to the file.
    EXPECT_EQ(ask(c, "query lg sessionlog 2"), "ok\n" + okLine);
    probe.log(5, "%s: first %s", "probeLayer", "line");
    EXPECT_NE(c.readUntil("first line (lg/)\n").find("probeLayer: first line"), std::string::npos);
    EXPECT_NE(readFile(dir / "probe.log").find("first line"), std::string::npos);

    // Mode 1: to the session instead of the file. A secret set meanwhile shows nowhere.
    EXPECT_EQ(ask(c, "querynb lg sessionlog 1"), "ok\n" + okLine);
    EXPECT_EQ(ask(c, "set lg \"Password\" \"s3cret-value\""), "ok\n" + okLine);
    probe.log(5, "%s: second line", "probeLayer");
    std::string seen = c.readUntil("second line (lg/)\n");
    EXPECT_NE(seen.find("second line"), std::string::npos);
    EXPECT_EQ(seen.find("s3cret-value"), std::string::npos);
    EXPECT_EQ(readFile(dir / "probe.log").find("second line"), std::string::npos);

    // Any other mode ends the mirror.
    EXPECT_EQ(ask(c, "query lg sessionlog 0"), "ok\n" + okLine);
    probe.log(5, "%s: third line", "probeLayer");
    EXPECT_EQ(c.drain(100), "");
    EXPECT_NE(readFile(dir / "probe.log").find("third line"), std::string::npos);

    // A session that ends takes its mirror with it, also while a thread still holds the session
    // (as a worker running one of its commands does).
    EXPECT_EQ(ask(c, "query lg sessionlog 1"), "ok\n" + okLine);
    const auto stillHeld = agent->tcpSessionList();
    ASSERT_EQ(stillHeld.size(), 1u);
    c.close();
    EXPECT_TRUE(eventually([&] { return agent->tcpSessionList().empty(); }));
    probe.log(5, "%s: fourth line", "probeLayer");
    EXPECT_NE(readFile(dir / "probe.log").find("fourth line"), std::string::npos);
}

TEST_F(layerAccess, listProtSelectsLayersByTagNumberOrRange) {
    auto a = std::make_unique<probeLayer>();
    auto b = std::make_unique<probeLayer>();
    auto d = std::make_unique<probeLayer>();
    a->setTag("la");
    const int first = a->getInstanceId();
    ASSERT_EQ(b->getInstanceId(), first + 1);
    ASSERT_EQ(d->getInstanceId(), first + 2);
    auto num = [](int n) { return std::to_string(n); };
    const std::string la = a->debugLine(), lb = b->debugLine(), ld = d->debugLine();

    struct listCase {
        std::string selection;
        std::string reply;
    };
    const std::vector<listCase> cases = {
        {num(first + 2) + "-" + num(first), ""},   // the end is raised to the start
        {num(first) + "-" + num(first), la},
        {num(first) + "-" + num(first + 2), la + lb + ld},
        {num(first + 1), lb},
        {"la", la},
    };
    for (const auto& k : cases) EXPECT_EQ(ask(c, "list prot " + k.selection), k.reply + okLine) << k.selection;
    EXPECT_EQ(ask(c, "list prot foo"), "unknown tag 'foo'\n" + errorLine);
    std::string all = ask(c, "list prot");
    EXPECT_NE(all.find(la + lb + ld), std::string::npos);

    // A number that names no layer lists from there to the last layer.
    b.reset();
    EXPECT_EQ(ask(c, "list prot " + num(first + 1)), ld + okLine);

    // The tree above a layer and the chain below it.
    probeLayer top;
    d->addProtocol("top", &top);
    EXPECT_EQ(ask(c, "list down " + num(first + 2)), ld + top.debugLine() + okLine);
    EXPECT_EQ(ask(c, "list up " + num(top.getInstanceId())), top.debugLine() + ld + okLine);
    d->removeProtocol("top");
}

TEST(layerAccessPeers, socatControllerWorksOnALayer) {
    if (!haveTool("socat")) GTEST_SKIP() << "socat is not installed";
    // The layer outlives the agent: the worker that answers "querynb" may still be inside the
    // layer when socat has the answer, and only the agent's end joins that worker.
    probeLayer probe;
    probe.setTag("sc");
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    // The input stays open a moment, so the pending answer finds the connection still there.
    std::string out = commandOutput("(printf 'set sc \"Color\" red\\nget sc \"Color\"\\nquery sc \"Get_IP\"\\n"
                          "reset sc\\nlist prot sc\\nget sc nothing here\\nquerynb sc x\\n'; sleep 1) | "
                          "timeout 10 socat -t 2 - TCP:127.0.0.1:" + std::to_string(agent.port()));
    EXPECT_EQ(out, "ok\n" + okLine + "red\n" + okLine + "words=1 Get_IP\n" + okLine + "ok\n" + okLine +
                       probe.debugLine() + okLine + "bad request [get sc nothing here]\n" + errorLine +
                       "pending 0\n" + okLine + "ready 0 words=1 x\n" + okLine);
}

// A command the agent takes longer to carry out than a session's idle lifetime does not end the
// session: its idle time begins with the answer.
TEST(sessionLifetime, aCommandLongerThanTheLifetimeKeepsItsSession) {
    probeLayer probe;
    probe.setTag("sl");
    probe.setDelayMs = 2500;
    runningAgent agent([](server& a) { a.setSessionLifetimes(2000, 2000); });
    ASSERT_EQ(agent.state, 1);
    tcpClient c(agent.port());
    EXPECT_EQ(ask(c, "set sl \"Color\" red"), "ok\n" + okLine);
    probe.setDelayMs = 0;
    EXPECT_EQ(ask(c, "get sl \"Color\""), "red\n" + okLine);
    EXPECT_FALSE(c.closedByPeer(0));
}

class interfaceAccess : public ::testing::Test {
protected:
    runningAgent agent{[](server& a) { a.setEnumerationFlag(true); }};
    tcpClient c{agent.port()};
};

TEST_F(interfaceAccess, listIfLeavesVirtualMediaOutUnlessAllAreAsked) {
    ASSERT_EQ(agent.state, 1);
    auto list = agent->getInterfaceList();
    ASSERT_TRUE(list);
    std::string all = list->listing(true);
    std::string real = list->listing(false);
    EXPECT_NE(all.find("Virtual-Ethernet"), std::string::npos);
    EXPECT_EQ(real.find("Virtual-Ethernet"), std::string::npos);
    // Tests running beside this one add and remove adapters: an answer is compared with the
    // listing of just before it, when the listing of just after it is the same.
    auto answers = [&](const std::string& line, bool everything) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::string before = list->listing(everything);
            const std::string answer = ask(c, line);
            if (list->listing(everything) != before) continue;
            EXPECT_EQ(answer, (before.empty() ? "" : before + "\n") + okLine) << line;
            return;
        }
        ADD_FAILURE() << "the adapters kept changing: " << line;
    };
    answers("list if 1", true);
    answers("list if", false);
    answers("list if 0", false);
}

// With virtual media on, naming a medium takes the agent's own medium.
TEST_F(interfaceAccess, aVirtualMediumIsTheAgentsOwn) {
    ASSERT_EQ(agent.state, 1);
    std::shared_ptr<lowLevelIf> medium = agent->getInterfaceList()->findByName("Virtual-LoRa");
    ASSERT_TRUE(medium);
    const std::string n = std::to_string(medium->getInstanceId());
    EXPECT_EQ(ask(c, "activate if 0 \"Virtual-LoRa\""), n + "\n" + okLine);
    // Unquoted, the name arrives in lower case and still names the medium.
    EXPECT_EQ(ask(c, "activate if 0 Virtual-LoRa"), n + "\n" + okLine);
    // A second interface of the medium's name would never reach the medium.
    auto count = [&] {
        int n = 0;
        while (agent->getInterfaceList()->getAt(n)) ++n;
        return n;
    };
    const int before = count();
    const std::string own = "Virtual-LoRa is the agent's own medium: attach to it with activate if 0 \"Virtual-LoRa\"\n";
    EXPECT_EQ(ask(c, "new phy \"Virtual-LoRa\""), own + errorLine);
    EXPECT_EQ(ask(c, "new/lora1 phy Virtual-LoRa"), own + errorLine);
    EXPECT_EQ(protocol::findByTag("lora1"), nullptr);
    EXPECT_EQ(count(), before);
}

TEST_F(interfaceAccess, activateIfStartsListeningAndAnswersTheInstanceNumber) {
    ASSERT_EQ(agent.state, 1);
    auto list = agent->getInterfaceList();
    std::shared_ptr<lowLevelIf> medium = list->findByName("Virtual-Ethernet");
    ASSERT_TRUE(medium);
    const std::string n = std::to_string(medium->getInstanceId());
    EXPECT_EQ(ask(c, "activate if 0 " + n + " ignored words"), n + "\n" + okLine);
    EXPECT_FALSE(medium->isOsTransport());

    // An interface of the list without a capture device starts listening at once.
    auto phy = std::make_shared<lowLevelIf>();
    phy->setUnbound(true);
    list->append(phy);
    const std::string p = std::to_string(phy->getInstanceId());
    ASSERT_FALSE(phy->isListening());
    EXPECT_EQ(ask(c, "activate if 1 " + p), p + "\n" + okLine);
    EXPECT_TRUE(phy->isListening());
    EXPECT_TRUE(phy->isOsTransport());

    // An interface that has no device cannot listen; its transport flag stays as set.
    lowLevelIf closed;
    closed.setTag("closed");
    EXPECT_EQ(ask(c, "activate if 1 closed"), "cannot listen\n" + errorLine);
    EXPECT_TRUE(closed.isOsTransport());
    EXPECT_FALSE(closed.isListening());
}

} // namespace
} // namespace vq::test
