// The accessors generated from the layer types: their names, help records and errors, and
// setting, reading and counting through them against a real agent.
#include "scriptTestUtil.h"

#include "controller/client.h"
#include "scripting/scriptApi.h"

namespace vq::test {
namespace {

TEST(generatedAccessors, namesJoinTheTypeWordTheCodecAndTheParameter) {
    const std::pair<const char*, const char*> rows[] = {
        {"udp", "Dest_Port"},          {"ip", "Dest_Address"},         {"markovImpair", "RX_Loss"},
        {"rtp", "Frames [audio/pcmu]"}, {"rtp", "Mode [video/h264"},   {"phy", "Max-Rate.x"},
        {"80211", "Channel"},
    };
    const char* expected[] = {"UdpDestPort", "IpDestAddress", "MarkovimpairRXLoss", "RtpAudioPcmuFrames",
                              "RtpVideoH264Mode", "PhyMaxRatex", "80211Channel"};
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(generatedAccessorName(rows[i].first, rows[i].second), expected[i]) << rows[i].second;
}

TEST(generatedAccessors, everyStateHasTheAccessorsWithTheirHelpRecords) {
    lua engine;
    const auto records = engine.getHelpRecords();
    struct row {
        const char* name;
        const char* arguments;
        int kind;
        const char* description;
        const char* extra;
    };
    for (const row& r : {row{"getPhyQueueInSize", "layer", 0, "Get \"Queue In Size\" Parameter", "Queue_In_Size"},
                         row{"setPhyQueueInSize", "layer,value", 1, "Set \"Queue In Size\" Parameter", "Queue_In_Size"},
                         row{"setPhyDestinationPeer", "layer,value", 1, "Set \"Destination Peer\" Parameter",
                             "Destination_Peer"},
                         row{"getStatsPhyDownstreamPacketCount", "layer,session", 0,
                             "Get \"Downstream Packet Count\" Parameter", "Downstream_Packet_Count"},
                         row{"getUdpDestPort", "layer", 0, "Get \"Dest Port\" Parameter", "Dest_Port"}}) {
        ASSERT_EQ(records.count(r.name), 1u) << r.name;
        const scriptFunctionHelp& h = records.at(r.name);
        EXPECT_EQ(h.category, std::string(r.name).find("Udp") != std::string::npos ? "udp" : "phy") << r.name;
        EXPECT_EQ(h.arguments, r.arguments) << r.name;
        EXPECT_EQ(h.kind, r.kind) << r.name;
        EXPECT_EQ(h.description, r.description) << r.name;
        EXPECT_EQ(h.extra, r.extra) << r.name;
    }
    // The fixed functions keep their records.
    EXPECT_EQ(records.at("get").description, "Get Parameter of Component");

    // A second engine registers the same globals from the cache; a read-only parameter has a
    // getter and no setter.
    lua second;
    EXPECT_EQ(second.getHelpRecords().size(), records.size());
    for (lua* e : {&engine, &second}) {
        lua_State* state = e->createState();
        auto global = [&](const char* name) {
            lua_getglobal(state, name);
            const int type = lua_type(state, -1);
            lua_pop(state, 1);
            return type;
        };
        for (const char* name : {"setPhyQueueInSize", "getPhyQueueInSize", "getPhyDestinationPeer",
                                 "getStatsPhyDownstreamPacketCount", "setImpairRXLoss", "getUdpDestPort"})
            EXPECT_EQ(global(name), LUA_TFUNCTION) << name;
        EXPECT_EQ(global("setPhyDestinationPeer"), LUA_TNIL);
        lua::closeState(state);
    }
    // The generated names are completion words.
    EXPECT_EQ(engine.getCompletionWords().count("setPhyQueueInSize"), 1u);
    EXPECT_EQ(second.getCompletionWords().count("getStatsPhyDownstreamPacketCount"), 1u);
}

// Each expression's error text, or "ok" and its value when it did not fail.
std::string probeScript(const std::vector<std::string>& expressions) {
    std::string text = unplacedFunction + "function main()\n";
    for (const std::string& e : expressions)
        text += "  do local ok, r = pcall(function() return " + e + " end)\n"
                "     print(ok and ('ok ' .. tostring(r)) or unplaced(r, " + std::to_string(nextLine(text)) + ")) end\n";
    return text + "end\n";
}

using generatedAccessorErrors = scriptFixture;

TEST_F(generatedAccessorErrors, wrongArgumentsNameTheFunctionCalled) {
    const std::pair<const char*, const char*> rows[] = {
        {"setPhyQueueInSize('x')", "setPhyQueueInSize: incorrect number of arguments"},
        {"setPhyQueueInSize('x', 1, 2)", "setPhyQueueInSize: incorrect number of arguments"},
        {"setPhyQueueInSize({}, 1)", "setPhyQueueInSize: incorrect number of arguments"},
        {"setUdpDestPort('x')", "setUdpDestPort: incorrect number of arguments"},
        {"getPhyQueueInSize()", "getPhyQueueInSize: incorrect number of arguments"},
        {"getPhyQueueInSize({})", "getPhyQueueInSize: incorrect number of arguments"},
        {"getStatsPhyDownstreamPacketCount()", "getStatsPhyDownstreamPacketCount: incorrect number of arguments"},
        {"getStatsPhyDownstreamPacketCount('x', {})", "getStatsPhyDownstreamPacketCount: incorrect number of arguments"},
        {"setPhyQueueInSize('x', 1)", "setParameter: cannot find element x"},
        {"getPhyQueueInSize('x')", "getParameter: cannot find element \"x\""},
    };
    std::vector<std::string> calls;
    for (const auto& r : rows) calls.push_back(r.first);
    ASSERT_TRUE(runScript(probeScript(calls)));
    const std::vector<std::string> printed = output.all();
    ASSERT_EQ(printed.size(), std::size(rows) + 2);
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(printed[i + 1], std::string(rows[i].second) + "\n") << rows[i].first;
}

// A virtual interface with a layer on it (an interface alone is not applied).
const char* const virtualInterface =
    "-!-!-!-!-\n"
    "1,418,174,255,165,0,config layer,config,80,25,0,1,0\n"
    "Group_Name:STACK\n"
    "Type:config\n"
    "Name=cfgA\n"
    "-!-!-!-!-\n"
    "-!-!-!-!-\n"
    "0,418,199,0,255,0,virtual layer,virtualPhy,80,25,-1,1,1\n"
    "Group_Name:STACK\n"
    "Type:virtualPhy\n"
    "Name=vmA\n"
    "-!-!-!-!-\n";

class generatedAccessorsOnAnAgent : public scriptFixture {
protected:
    void SetUp() override {
        scriptFixture::SetUp();
        agent = std::make_unique<runningAgent>();
        ASSERT_NO_FATAL_FAILURE(connectAndApply(*agent, virtualInterface, link));
    }
    void TearDown() override {
        scriptFixture::TearDown();
        agent.reset();
    }
    std::unique_ptr<runningAgent> agent;
    client* link = nullptr;
};

TEST_F(generatedAccessorsOnAnAgent, settersGettersAndStatisticsReachTheLayer) {
    ASSERT_TRUE(runScript("function main()\n"
                          "  print(setPhyQueueInSize('A_vmA', 321), getPhyQueueInSize('A_vmA'))\n"
                          "  print(setPhySendAcks('A_vmA', true), getPhySendAcks('A_vmA'))\n"
                          "  print(setPhySendAcks('A_vmA', false), getPhySendAcks('A_vmA'))\n"
                          "  print(setPhySendAcks('A_vmA', nil), getPhySendAcks('A_vmA'))\n"
                          "  print(type(getStatsPhyDownstreamPacketCount('A_vmA')))\n"
                          "  print(type(getPhyDestinationPeer('A_vmA')))\n"
                          "end\n"));
    EXPECT_EQ(output.all(), (std::vector<std::string>{"running (0) => " + dir / "s.lua", "true\t321\n", "true\t1\n",
                                                      "true\t0\n", "true\t0\n", "number\n", "string\n",
                                                      "done (0) <= " + dir / "s.lua" + "\n"}));
}

// The (layer, session) form reads the statistic of "layer/session", as getStats does with the
// session in the layer argument; a statistic the agent refuses is an error in the script, never
// a value.
TEST_F(generatedAccessorsOnAnAgent, theSessionFormReadsWhatTheAgentServesAndARefusalIsAnError) {
    ASSERT_TRUE(runScript(probeScript({
        "getStatsPhyDownstreamPacketCount('A_vmA', 0) == getStats('A_vmA/0', 'Downstream_Packet_Count')",
        "type(getStatsPhyDownstreamPacketCount('A_vmA', 'none'))",
        "getStatsPhyQueueInDropped('A_vmA', 'peer-1') == getStatsPhyQueueInDropped('A_vmA/peer-1')",
        "getStatsPhyDownstreamPacketCount('A_vmA/0', 0)",
        "getStats('A_vmA', 'No_Such_Statistic')",
        "getStats('A_vmA/0', 'Queue_In_Dropped+0')",
    })));
    const std::vector<std::string> printed = output.all();
    ASSERT_EQ(printed.size(), 8u);
    EXPECT_EQ(printed[1], "ok true\n");
    EXPECT_EQ(printed[2], "ok number\n");
    EXPECT_EQ(printed[3], "ok true\n");
    EXPECT_EQ(printed[4], "getStatsPhyDownstreamPacketCount: incorrect number of arguments\n");
    EXPECT_EQ(printed[5].rfind("getStats: No_Such_Statistic of \"A_vmA\" refused", 0), 0u) << printed[5];
    EXPECT_EQ(printed[6].rfind("getStats: Queue_In_Dropped+0 of \"A_vmA/0\" refused", 0), 0u) << printed[6];
}

} // namespace
} // namespace vq::test
