// Applying a configuration: the exact lines a socat fake agent receives ("new" lines with
// quoted names, branching children first, the phase-9 block), and the real agent building,
// extending and refusing stacks, with the command file saved afterwards.
#include "controllerTestUtil.h"

#include "elements/configElement.h"
#include "elements/network/lowLevelIfElement.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vq::test {
namespace {

// An element of any type key the agent knows.
class plainElement : public networkElement {
public:
    plainElement(clientIf* link, const std::string& name, const std::string& type) : networkElement(type, link, false) {
        setName(name);
    }
};

// The lines of the capture that begin with one of the prefixes, in order.
std::vector<std::string> linesStarting(const std::string& capture, const std::vector<std::string>& prefixes) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < capture.size()) {
        size_t end = capture.find('\n', at);
        if (end == std::string::npos) end = capture.size();
        const std::string line = capture.substr(at, end - at);
        for (const std::string& p : prefixes)
            if (line.compare(0, p.size(), p) == 0) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

TEST(applyConfiguration, theAgentReceivesExactNewLinesAndOneBlockPerSavedStack) {
    // Every line is answered with its own text; a block is answered once its body arrived.
    fakeAgent agent(answerScript(R"(    block:*) n=$((10#${line:6:7})); have=$(( ${#line} - 12 ))
      while [ $have -lt $n ]; do IFS= read -r more || break; have=$((have + ${#more} + 1)); done
      ok block ;;
)"));
    recordingClient link;
    link.setAddress(agent.address());
    link.launch();
    link.connect();
    ASSERT_TRUE(link.waitState(clientConnected));

    auto* vm = new virtualLowLevelIfElement(&link, "vm A");
    link.getRootElement()->addChildAndRegister(vm);
    auto* leaf = new configElement(&link, "c\"1");
    auto* branch = new plainElement(&link, "T\\1", "timer");
    auto* inner = new configElement(&link, "c2");
    vm->addChildAndRegister(leaf);
    vm->addChildAndRegister(branch);
    branch->addChildAndRegister(inner);
    ASSERT_TRUE(vm->setParameter("Save_Dynamic_Config", "1"));
    vm->applyRuntimeParameters("set 3 Blocked 1\nread 3 Three_Way 0\n");
    // A top element without a parent names its parent none.
    configElement top(&link, "top");

    std::string error;
    ASSERT_TRUE(link.applyConfiguration(error)) << error;
    ASSERT_TRUE(top.makeDown(error, false, nullptr)) << error;
    const std::string body = "set \"3\" \"Blocked\" \"1\"\n";
    char header[16];
    snprintf(header, sizeof header, "block:%07d", int(body.size()));
    EXPECT_EQ(linesStarting(agent.captured(), {"new", "block"}),
              (std::vector<std::string>{"new/\"vm A\" phy \"vm A\"", "new/\"T\\\\1\" \"vm A\" \"timer\"",
                                        "new/\"c2\" \"T\\\\1\" \"config\"", "new/\"c\\\"1\" \"vm A\" \"config\"",
                                        header + body.substr(0, body.size() - 1),
                                        "new/\"top\" none \"config\""}));
    // Phase 0 went to every element of the stack before the block of phase 9.
    const std::string capture = agent.captured();
    EXPECT_LT(capture.find("set \"c2\" \"Debug_Log_Level\""), capture.find("block:"));
    EXPECT_NE(capture.find("query \"vm A\" \"New_Instances\""), std::string::npos);
}

class applyOnAgent : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(agent.state, 1);
        link.setAddress("127.0.0.1:" + std::to_string(agent.port()));
        link.launch();
        link.connect();
        ASSERT_TRUE(link.waitState(clientConnected));
    }
    void TearDown() override { agent->removeAllLayers(); }
    // The agent's layer tags of this test (its interfaces left out).
    std::vector<std::string> tags() {
        std::vector<std::string> found;
        const std::string list = ask("get prot") + ",";
        for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
            const std::string tag = list.substr(at, comma - at);
            if (tag.size() > 1 && tag.back() == 'R') found.push_back(tag);
        }
        return found;
    }
    std::string ask(const std::string& line) {
        std::string reply;
        link.sendRequest(reply, line, false, nullptr, nullptr);
        return reply;
    }

    runningAgent agent;
    recordingClient link{nullptr, 3};
};

TEST_F(applyOnAgent, aSecondApplyCreatesOnlyWhatIsMissingAndARefusedChildStopsIt) {
    auto* vm = new virtualLowLevelIfElement(&link, "vmR");
    link.getRootElement()->addChildAndRegister(vm);
    vm->addChildAndRegister(new configElement(&link, "cfgR"));
    ASSERT_TRUE(vm->setParameter("Debug_Log_Level", "4"));
    std::string error;
    ASSERT_TRUE(link.applyConfiguration(error)) << error;
    EXPECT_EQ(tags(), (std::vector<std::string>{"vmR", "cfgR"}));
    EXPECT_EQ(ask("get \"vmR\" \"Debug_Log_Level\""), "5");   // choice 4 is the level "notice"

    // Made elements are not sent "new" again (the agent would refuse their tags).
    vm->addChildAndRegister(new plainElement(&link, "tmR", "timer"));
    ASSERT_TRUE(link.applyConfiguration(error)) << error;
    EXPECT_EQ(tags(), (std::vector<std::string>{"vmR", "cfgR", "tmR"}));

    vm->addChildAndRegister(new plainElement(&link, "badR", "nosuchlayer"));
    EXPECT_FALSE(link.applyConfiguration(error));
    EXPECT_EQ(error, "failed to create badR: bad request [new/badR vmR nosuchlayer]");

    // The agent's view of the made elements goes into a command file readable by its owner only.
    tempDir dir;
    ASSERT_TRUE(link.saveConfiguration(dir / "saved.txt"));
    const std::string saved = readFile(dir / "saved.txt");
    EXPECT_NE(saved.find("cfgR"), std::string::npos) << saved;
    EXPECT_NE(saved.find("tmR"), std::string::npos) << saved;
    struct stat st{};
    ASSERT_EQ(stat((dir / "saved.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An interface the agent does not have stops the apply with the agent's own reason: a virtual
// medium while the agent's virtual media are off names the setting that turns them on.
TEST_F(applyOnAgent, anInterfaceTheAgentLacksStopsTheApplyWithTheAgentsReason) {
    auto* phy = new lowLevelIfElement(&link, "Virtual-LoRa");
    link.getRootElement()->addChildAndRegister(phy);
    phy->addChildAndRegister(new configElement(&link, "cfgL"));
    std::string error;
    EXPECT_FALSE(link.applyConfiguration(error));
    EXPECT_EQ(error, "failed to create Virtual-LoRa: no interface Virtual-LoRa: virtual media are off (set "
                     "virtual_media = 1 in agent.conf to use them)");
}

// The virtual physical layer of the editor sends "new" for whatever name it was given: a stack
// that needs no wire stands on any name, but the name of a virtual medium while the agent's
// virtual media are off is refused at once with the reason, and no interface of it is left.
TEST_F(applyOnAgent, aVirtualInterfaceNamedAfterAMediumTheAgentLacksStopsTheApplyWithTheReason) {
    auto* vm = new virtualLowLevelIfElement(&link, "Virtual-LoRa");
    link.getRootElement()->addChildAndRegister(vm);
    vm->addChildAndRegister(new configElement(&link, "cfgV"));
    std::string error;
    EXPECT_FALSE(link.applyConfiguration(error));
    EXPECT_EQ(error, "failed to create Virtual-LoRa: no interface Virtual-LoRa: virtual media are off (set "
                     "virtual_media = 1 in agent.conf to use them)");
    const std::string layers = "," + ask("get prot") + ",";
    EXPECT_EQ(layers.find(",Virtual-LoRa,"), std::string::npos) << layers;
    EXPECT_EQ(layers.find(",cfgV,"), std::string::npos) << layers;
}

// A new ethernet or mqtt element ends and fetches what an earlier apply left on the agent under
// its name: the agent is asked for the layer's capture and trace files only when it holds a
// layer of that name, so an element it never made raises no question the agent must refuse.
TEST_F(applyOnAgent, aNewElementAsksForTheFilesOfItsLayerOnlyWhenTheAgentHoldsIt) {
    link.setLogLevel(7);
    auto* vm = new virtualLowLevelIfElement(&link, "vmN");
    link.getRootElement()->addChildAndRegister(vm);
    for (const char* type : {"ethernet", "mqtt"}) {
        networkElement* e = link.createElement(type, std::string(type) + "N");
        ASSERT_NE(e, nullptr) << type;
        vm->addChildAndRegister(e);
    }
    EXPECT_EQ(link.logs.count("TempFilename"), 0) << link.logs.joined();
    EXPECT_EQ(link.logs.count("bad request"), 0) << link.logs.joined();

    // A layer left on the agent under the element's name is still asked for its files.
    ASSERT_NE(ask("new/\"vmL\" phy \"vmL\"").find("/vmL"), std::string::npos);
    ASSERT_NE(ask("new/\"ethernetL\" \"vmL\" ethernet 02:00:00:00:00:0a"), "");
    ASSERT_NE(("," + ask("get prot") + ",").find(",ethernetL,"), std::string::npos);
    vm->addChildAndRegister(link.createElement("ethernet", "ethernetL"));
    EXPECT_EQ(link.logs.count("request[out]:get \"ethernetL\" \"PCAP_TempFilename\""), 1) << link.logs.joined();
    EXPECT_EQ(link.logs.count("request[out]:get \"ethernetL\" \"Trace_TempFilename\""), 1) << link.logs.joined();
    EXPECT_EQ(link.logs.count("bad request"), 0) << link.logs.joined();
}

TEST_F(applyOnAgent, anEventFilterActionRunsOnTheAgentAsTheCommandItNames) {
    auto* vm = new virtualLowLevelIfElement(&link, "vmE");
    link.getRootElement()->addChildAndRegister(vm);
    auto* timer = new plainElement(&link, "tmE", "timer");
    vm->addChildAndRegister(timer);
    vm->addChildAndRegister(new configElement(&link, "cfgE"));
    std::string error;
    ASSERT_TRUE(link.applyConfiguration(error)) << error;
    ASSERT_TRUE(timer->setParameter("Event_Filter", R"(tick,set "cfgE" "Debug_Log_Level" 2)"));
    EXPECT_TRUE(timer->runAction("Set_Event_Filter"));
    // The action is stored as written: quoted names stay quoted words when it runs.
    const std::string listing = ask("get \"tmE\"");
    EXPECT_NE(listing.find(R"( Set_Event_Filter "tick+set \"cfgE\" \"Debug_Log_Level\" 2")"), std::string::npos)
        << listing;
    ASSERT_TRUE(timer->setRuntimeParameter("Add_Timers", "periodic 2 tick", nullptr));
    EXPECT_TRUE(eventually([&] { return ask("get \"cfgE\" \"Debug_Log_Level\"") == "2"; }));
}

} // namespace
} // namespace vq::test
