// The command lines of the link, byte for byte as a socat fake agent receives them, what the link
// makes of the replies, and names and values with blanks, capitals, backslashes and quotes that
// reach the real agent intact.
#include "controllerTestUtil.h"

#include <gtest/gtest.h>

#include "core/util/textConversion.h"

namespace vq::test {
namespace {

class commandLines : public testing::Test {
protected:
    void SetUp() override {
        link.setAddress(agent.address());
        link.launch();
        link.connect();
        ASSERT_TRUE(link.waitState(clientConnected));
    }

    fakeAgent agent{answerScript(R"(    "get prot") ok "t1,,t2" ;;
    "get multiple_access") ok "1" ;;
    "get \"El\" stats") ok $'Total\nRate_Bps_Upstream' ;;
    "get \"El\"") ok $'set 3 Blocked 0\nset 3 codec pcmu Sampling_Rate 8000' ;;
    "get \"El\" \"fail\"") printf 'no such\n-!-!-!-!-error-!-!-!-!-\n' ;;
)")};
    recordingClient link;
};

TEST_F(commandLines, everyCommandGoesOutAsOneExactLine) {
    std::vector<runtimeParameter> list;
    std::string reply;
    EXPECT_EQ(link.get("el 1", "Debug_Log_Level"), "get \"el 1\" \"Debug_Log_Level\"");
    EXPECT_TRUE(link.set("El", "Sampling_Rate [codec/pcmu]", "8000"));
    EXPECT_TRUE(link.set("El", "Sampling_Rate_[codec/pcmu]", "8000"));
    EXPECT_TRUE(link.set("El", "Odd [x]", "1"));
    EXPECT_TRUE(link.set("El", "Debug_Log_Level", "5"));
    EXPECT_TRUE(link.set(R"(E\l)", R"(P"q)", R"(v\ "w")"));
    EXPECT_EQ(link.query("El", "Start_PCAP", false), "query \"El\" \"Start_PCAP\"");
    EXPECT_FALSE(link.query("El", std::vector<std::string>{"Disconnect", "a b"}, false).empty());
    EXPECT_FALSE(link.getStatistic("El", R"(To\tal)").empty());
    EXPECT_TRUE(link.getStatisticsNames("El", list));
    std::vector<std::string> names;
    for (auto& p : list) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Main_Queue_Size", "Messages", "Queues", "Rate_Bps_Upstream",
                                               "Total"}));
    EXPECT_TRUE(link.getRuntimeParameters("El", list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "Sampling_Rate [codec/pcmu]");
    link.listInterfaces(reply, false);
    link.setVirtualHardware(true);
    link.listInterfaces(reply, false);
    link.setAgentName("a1");
    EXPECT_EQ(link.getProtocolList(), (std::vector<std::string>{"t1", "a1_t1", "", "a1_", "t2", "a1_t2"}));
    EXPECT_TRUE(link.getMultipleAccess());
    EXPECT_TRUE(link.setMultipleAccess(true));
    EXPECT_EQ(link.execute("ls -l", false), "execute \"ls -l\"");
    EXPECT_TRUE(link.sendRemove(false));
    const std::string expected = "get \"el 1\" \"Debug_Log_Level\"\n"
                                 "set \"El\" \"codec\" \"pcmu\" \"Sampling_Rate\" \"8000\"\n"
                                 "set \"El\" \"codec\" \"pcmu\" \"Sampling_Rate\" \"8000\"\n"
                                 "set \"El\" \"Odd [x]\" \"1\"\n"
                                 "set \"El\" \"Debug_Log_Level\" \"5\"\n"
                                 R"(set "E\\l" "P\"q" "v\\ \"w\"")" "\n"
                                 "query \"El\" \"Start_PCAP\"\n"
                                 "query \"El\" \"Disconnect\" \"a b\"\n"
                                 R"(get "El" stats "To\\tal")" "\n"
                                 "get \"El\" stats\n"
                                 "get \"El\"\n"
                                 "list if 0\n"
                                 "list if 1\n"
                                 "get prot\n"
                                 "get multiple_access\n"
                                 "set multiple_access 1\n"
                                 "execute \"ls -l\"\n"
                                 "remove\n";
    EXPECT_EQ(agent.captured(), expected);
}

TEST_F(commandLines, negativeRepliesAndLineBreaksGiveNothing) {
    std::string reply;
    EXPECT_EQ(link.get("El", "fail"), "");
    EXPECT_FALSE(link.sendRequest(reply, "get \"El\" \"fail\"", false, nullptr, nullptr));
    EXPECT_EQ(reply, "no such");   // a negative reply is still a reply

    // A word holding a line break is never sent: it would end the command and start another.
    EXPECT_FALSE(link.set("El", "Name", "x\nremove"));
    EXPECT_EQ(link.get("El\r", "x"), "");
    EXPECT_EQ(link.query("El", "a\nb", false), "");
    EXPECT_EQ(link.get("El", "after"), "get \"El\" \"after\"");
    EXPECT_EQ(agent.captured(), "get \"El\" \"fail\"\nget \"El\" \"fail\"\nget \"El\" \"after\"\n");
    EXPECT_GE(link.logs.count("refused a command holding a line break"), 1);
}

TEST_F(commandLines, aStatisticsListWithoutReplyKeepsTheLocalNames) {
    recordingClient offline;
    std::vector<runtimeParameter> list;
    EXPECT_FALSE(offline.getStatisticsNames("El", list));
    std::vector<std::string> names;
    for (auto& p : list) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Queues", "Messages", "Main_Queue_Size"}));
    EXPECT_FALSE(offline.getRuntimeParameters("El", list));
    EXPECT_TRUE(list.empty());
}

// The real agent reads every quoted word back exactly, and one word never becomes two commands.
TEST(agentCommands, namesAndValuesReachTheAgentIntact) {
    runningAgent agent;
    recordingClient link;
    link.setAddress("127.0.0.1:" + std::to_string(agent.port()));
    link.launch();
    link.connect();
    ASSERT_TRUE(link.waitState(clientConnected));

    const std::vector<std::string> names = {"Mixed Case", R"(back\slash)", R"(quo"ted)", R"(a "b" \c d)",
                                            "x\" \"remove"};
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string device = "vq-none-" + std::to_string(i);
        ASSERT_TRUE(link.sendCommand("new/" + quoteCommandWord(names[i]) + " phy " + quoteCommandWord(device), false,
                                     nullptr, nullptr));
        EXPECT_EQ(link.get(names[i], "tag"), names[i]);
        const std::string value = "Some Value \\ " + std::to_string(i);
        ASSERT_TRUE(link.set(names[i], "DNS_Instance", value));
        EXPECT_EQ(link.get(names[i], "DNS_Instance"), value);
    }
    // A tag set to any text comes back unchanged.
    ASSERT_TRUE(link.set("Mixed Case", "tag", R"(New "Tag" \ x)"));
    EXPECT_EQ(link.get(R"(New "Tag" \ x)", "tag"), R"(New "Tag" \ x)");

    // A value with a line break is refused and changes nothing.
    EXPECT_FALSE(link.set(R"(back\slash)", "DNS_Instance", "v\nremove"));
    EXPECT_EQ(link.get(R"(back\slash)", "DNS_Instance"), "Some Value \\ 1");
    const auto tags = link.getProtocolList();
    EXPECT_NE(std::find(tags.begin(), tags.end(), R"(New "Tag" \ x)"), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), "x\" \"remove"), tags.end());
    agent->removeAllLayers();
}

} // namespace
} // namespace vq::test
