// The element base: its common parameters and their values, the tree, the peer choices, the
// DNS instance, the blinking of its box, and its actions with the requests they make.
#include "fakeLink.h"

#include <gtest/gtest.h>

#include "core/util/platform.h"

#include <cctype>
#include <thread>

namespace vq::test {
namespace {

using param = networkElement::initParam;

TEST(elementParameters, theCommonParametersComeFirstInTheirOrder) {
    struct row {
        const char* name;
        int32_t kind;
        bool live;
        const char* value;
    };
    const row table[] = {
        {"Name", param::text, false, "e1"},
        {"Debug_Log_Level", param::choice, false, "0"},
        {"Destination_Peer", param::choice, false, "0"},
        {"Dependencies", param::text, false, ""},
        {"Event_Filter", param::text, false, ""},
        {"Trace_Filename", param::saveFile, false, ""},
        {"Start_Tracing", param::boolean, true, "0"},
        {"ASCII_Trace", param::boolean, true, "1"},
        {"Alias", param::text, false, ""},
        {"Raw_Data_To_Inject", param::text, true, ""},
        {"Raw_Dst_L2_To_Inject", param::text, true, ""},
        {"Raw_Dst_L3_To_Inject", param::text, true, ""},
        {"Raw_Dst_L4_To_Inject", param::text, true, ""},
        {"Passthrough", param::boolean, false, "0"},
        {"Exact_Match", param::boolean, false, "0"},
        {"Save_Dynamic_Config", param::boolean, false, "0"},
        {"Watch", param::boolean, false, "0"},
        {"Show_Events", param::boolean, false, "0"},
        {"Show_Commands", param::boolean, false, "0"},
        {"No_Events", param::boolean, false, "0"},
        {"Max_Event_Queue_Size", param::count, false, "100"},
        {"Request_Timeout", param::count, false, "5"},
        {"TXT_DNS", param::textList, false, ""},
    };
    fakeLink link;
    testElement e(&link, "e1");
    e.declare("Own_Parameter", param::integer);
    auto& list = e.getParameterList();
    ASSERT_EQ(list.size(), 25u);
    for (size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(list[i]->name, table[i].name);
        EXPECT_EQ(list[i]->kind, table[i].kind);
        EXPECT_EQ(list[i]->live, table[i].live);
        EXPECT_FALSE(list[i]->masked);
        std::string value = "untouched";
        EXPECT_TRUE(e.getParameter(table[i].name, value));
        EXPECT_EQ(value, table[i].value);
    }
    EXPECT_EQ(list[23]->name, "DNS_Instance");
    EXPECT_EQ(list[24]->name, "Own_Parameter");
    EXPECT_EQ(list[1]->choices, (std::vector<std::string>{"disabled", "critical", "error", "warning", "notice",
                                                          "debug", "info", "trace"}));
    EXPECT_EQ(list[5]->fileFilter, "Trace Files (*.txt);;");

    std::string value = "untouched";
    EXPECT_FALSE(e.getParameter("No_Such", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_FALSE(e.setParameter("No_Such", "1"));
    EXPECT_TRUE(e.removeParameter("Own_Parameter"));
    EXPECT_FALSE(e.removeParameter("Own_Parameter"));
}

TEST(elementParameters, debugLevelChoicesStandForTheLoggingLevels) {
    fakeLink link;
    testElement e(&link, "e1");
    const int levels[8] = {0, 2, 3, 4, 5, 7, 8, 9};
    for (int index = 0; index < 8; ++index) {
        ASSERT_TRUE(e.setParameter("Debug_Log_Level", std::to_string(index)));
        EXPECT_EQ(e.getLogLevel(), levels[index]);
        std::string value;
        e.getParameter("Debug_Log_Level", value);
        EXPECT_EQ(value, std::to_string(index));
    }
    ASSERT_TRUE(e.setParameter("Debug_Log_Level", "3"));
    // Values that are no choice index are refused and keep the level.
    for (const char* bad : {"8", "-1", "abc", "", "33"}) {
        EXPECT_FALSE(e.setParameter("Debug_Log_Level", bad)) << bad;
        EXPECT_EQ(e.getLogLevel(), 4);
    }
}

TEST(elementParameters, valuesAreParsedAndRefusedAsTheirMembersAllow) {
    struct row {
        const char* name;
        const char* value;
        bool accepted;
        const char* readBack;   // null: the previous value stays
    };
    const row table[] = {
        {"Max_Event_Queue_Size", "9", false, nullptr},
        {"Max_Event_Queue_Size", "1001", false, nullptr},
        {"Max_Event_Queue_Size", "-5", false, nullptr},
        {"Max_Event_Queue_Size", "10", true, "10"},
        {"Max_Event_Queue_Size", "1000", true, "1000"},
        {"Max_Instances", "100001", false, nullptr},
        {"Max_Instances", "0", false, nullptr},
        {"Max_Instances", "-3", false, nullptr},
        {"Max_Instances", "100000", true, "100000"},
        {"Request_Timeout", "12", true, "12"},
        {"Passthrough", "7", true, "1"},
        {"Passthrough", "x", false, nullptr},
        {"Save_Dynamic_Config", "2", true, "0"},
        {"Save_Dynamic_Config", "1", true, "1"},
        {"Three_Way", "1", true, "1"},
        {"Destination_Peer", "256", false, nullptr},
        {"Destination_Peer", "-1", false, nullptr},
        {"Destination_Peer", "255", true, "255"},
        {"Trace_Filename", "t x.txt", true, "t x.txt"},
        {"Alias", "", false, nullptr},
    };
    fakeLink link;
    testElement e(&link, "e1");
    for (const row& r : table) {
        SCOPED_TRACE(std::string(r.name) + "=" + r.value);
        std::string before;
        e.getParameter(r.name, before);
        EXPECT_EQ(e.setParameter(r.name, r.value), r.accepted);
        std::string after;
        e.getParameter(r.name, after);
        EXPECT_EQ(after, r.readBack ? std::string(r.readBack) : before);
    }
    testElement zeroAllowed(&link, "z");
    zeroAllowed.setLowestMaxInstances(0);
    EXPECT_TRUE(zeroAllowed.setParameter("Max_Instances", "0"));
}

TEST(elementParameters, destinationPeerListsChildlessElementsButNoInterface) {
    fakeLink link;
    testElement self(&link, "self"), a(&link, "A"), b(&link, "B"), phy(&link, "eth0", "phy");
    testElement* parent = new testElement(&link, "P");
    for (networkElement* e : {static_cast<networkElement*>(&self), static_cast<networkElement*>(&a),
                              static_cast<networkElement*>(&b), static_cast<networkElement*>(&phy),
                              static_cast<networkElement*>(parent)})
        link.addElement(e);
    testElement* child = new testElement(&link, "C");
    parent->addChild(child, false);

    std::string value;
    ASSERT_TRUE(self.setParameter("Destination_Peer", "2"));
    ASSERT_TRUE(self.getParameter("Destination_Peer", value));
    EXPECT_EQ(value, "2");
    EXPECT_EQ(self.getParameterList()[2]->choices, (std::vector<std::string>{"None", "A", "B"}));

    // An element with children has no peer.
    EXPECT_FALSE(parent->setParameter("Destination_Peer", "1"));
    EXPECT_FALSE(parent->isParameterEnabled(*parent->getParameterList()[2]));
    EXPECT_TRUE(self.isParameterEnabled(*self.getParameterList()[2]));

    // Attaching a child without keeping peers clears every peer of the link.
    testElement* other = new testElement(&link, "D");
    parent->addChild(other, false);
    EXPECT_EQ(self.getPeerIndex(), 0);
    link.elements.clear();
    delete parent;
}

TEST(elementTree, childrenAttachOnceAndKnowTheirParent) {
    fakeLink link;
    auto* top = new testElement(&link, "top");
    auto* mid = new testElement(&link, "mid");
    auto* leaf = new testElement(&link, "leaf", "udp");
    top->addChild(mid, false);
    top->addChild(mid, false);
    mid->addChildAndRegister(leaf);
    EXPECT_EQ(top->getChildren().size(), 1u);
    EXPECT_EQ(leaf->getTopElement(), top);
    EXPECT_EQ(link.findElement("leaf"), leaf);
    EXPECT_EQ(top->getParentName(), "none");
    EXPECT_EQ(leaf->getParentName(), "\"mid\"");
    EXPECT_EQ(leaf->findAncestorByType("test"), mid);
    EXPECT_EQ(leaf->findAncestorByType("udp"), leaf);
    EXPECT_EQ(leaf->findPhysicalInterface(), nullptr);
    std::vector<networkElement*> found;
    top->findDescendantsByType("udp", found);
    top->findDescendantsByName("mid", found);
    EXPECT_EQ(found, (std::vector<networkElement*>{leaf, mid}));

    mid->removeChild(leaf);
    EXPECT_EQ(leaf->getParent(), nullptr);
    EXPECT_TRUE(mid->getChildren().empty());
    delete leaf;
    link.elements.clear();
    delete top;   // takes mid with it
}

TEST(elementTree, namesAreQuotedAsOneCommandWord) {
    fakeLink link;
    testElement e(&link, R"(My "Box" C:\x)");
    EXPECT_EQ(e.getName(), R"("My \"Box\" C:\\x")");
    EXPECT_EQ(e.getRawName(), R"(My "Box" C:\x)");
    EXPECT_EQ(e.buildNewCommand(), R"(new/"My \"Box\" C:\\x" none "test")");
}

TEST(elementParameters, renamingAndAliasesKeepTheLinkMapInStep) {
    fakeLink link;
    testElement e(&link, "old"), other(&link, "other");
    link.addElement(&e);
    link.addElement(&other);
    ASSERT_TRUE(e.setParameter("Name", "new"));
    EXPECT_EQ(link.findElement("new"), &e);
    EXPECT_EQ(link.findElement("old"), nullptr);

    ASSERT_TRUE(e.setParameter("Alias", "first"));
    EXPECT_EQ(link.findElement("first"), &e);
    // A name the link knows already is refused, and the previous alias is entered again.
    EXPECT_FALSE(e.setParameter("Alias", "other"));
    EXPECT_EQ(e.getAlias(), "first");
    EXPECT_EQ(link.findElement("first"), &e);
    EXPECT_EQ(link.findElement("other"), &other);
    ASSERT_TRUE(e.setParameter("Alias", "second"));
    EXPECT_EQ(link.findElement("first"), nullptr);
    EXPECT_EQ(link.findElement("second"), &e);
    EXPECT_EQ(link.nameEvents, (std::vector<std::string>{"+first", "-first", "+first", "-first", "+second"}));
}

TEST(elementParameters, dnsInstanceIsMadeOnceFromTheName) {
    srand15(7);
    fakeLink link;
    testElement e(&link, "sip1");
    std::string first, second;
    ASSERT_TRUE(e.getParameter("DNS_Instance", first));
    ASSERT_TRUE(e.getParameter("DNS_Instance", second));
    EXPECT_EQ(first, second);
    ASSERT_EQ(first.size(), 4u + 8u);
    EXPECT_EQ(first.substr(0, 4), "sip1");
    for (char c : first.substr(4)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
}

TEST(elementParameters, enablingFollowsTheTracingAndTheTxtList) {
    fakeLink link;
    testElement e(&link, "e");
    auto record = [](const std::string& name) { return param(name, param::boolean, nullptr, nullptr, false, false, false); };
    EXPECT_FALSE(e.isParameterEnabled(record("Start_Tracing")));
    EXPECT_FALSE(e.isParameterEnabled(record("ASCII_Trace")));
    e.setParameter("Trace_Filename", "t.txt");
    e.setParameter("Start_Tracing", "1");
    EXPECT_TRUE(e.isParameterEnabled(record("Start_Tracing")));
    EXPECT_TRUE(e.isParameterEnabled(record("ASCII_Trace")));

    EXPECT_FALSE(e.isParameterEnabled(record("Remove TXT_DNS")));
    EXPECT_TRUE(e.isParameterEnabled(record("Add TXT_DNS")));
    e.setParameter("TXT_DNS", "a, b, c, d, e, f, g, h");
    EXPECT_FALSE(e.isParameterEnabled(record("TXT_DNS")));
    EXPECT_TRUE(e.isParameterEnabled(record("Remove TXT_DNS")));
    EXPECT_TRUE(e.isParameterEnabled(record("Anything_Else")));
}

TEST(elementBox, blinkingTogglesOncePerPeriod) {
    fakeLink link;
    testElement e(&link, "e");
    EXPECT_FALSE(e.isBlinkOn());
    e.setBlinking(true, 60000);
    // The first look toggles (the next toggle starts at 0), then the phase holds for the period.
    const bool first = e.isBlinkOn();
    EXPECT_EQ(e.isBlinkOn(), first);
    EXPECT_EQ(e.isBlinkOn(), first);
    e.setBlinking(false, 0);
    EXPECT_FALSE(e.isBlinkOn());
}

// ---- actions --------------------------------------------------------------------------------------

TEST(elementActions, everyElementStartsWithTheThreeCommonActions) {
    fakeLink link;
    testElement e(&link, "e");
    e.addAction("Start_PCAP", [](networkElement*) { return true; });
    std::vector<std::string> names, labels;
    for (auto& a : e.getActions()) {
        names.push_back(a->name);
        labels.push_back(networkElement::actionLabel(a->name));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Set_Event_Filter", "Inject_Raw_Data", "reset", "Start_PCAP"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"Set Event Filter", "Inject Raw Data", "Reset", "Start PCAP"}));
    EXPECT_FALSE(e.isActionAvailable(*e.getActions()[0]));
    EXPECT_TRUE(e.isActionAvailable(*e.getActions()[1]));
    EXPECT_TRUE(e.isActionAvailable(*e.getActions()[2]));
    EXPECT_FALSE(e.isActionAvailable(*e.getActions()[3]));
    e.setParameter("Event_Filter", "a,b");
    EXPECT_TRUE(e.isActionAvailable(*e.getActions()[0]));
    EXPECT_FALSE(e.runAction("No_Such_Action"));

    link.replies["query e reset"] = "ok";
    EXPECT_TRUE(e.runAction("reset"));
    EXPECT_EQ(link.calls.back(), (fakeLink::call{"query", "e", {"reset"}}));
    link.replies.clear();
    EXPECT_FALSE(e.reset(nullptr));
}

TEST(elementActions, setEventFilterSetsOneRuntimeValuePerEntry) {
    fakeLink link;
    testElement e(&link, "e");
    e.setParameter("Event_Filter", "a,b;nocomma;c,d x");
    EXPECT_TRUE(e.runAction("Set_Event_Filter"));
    EXPECT_EQ(link.calls, (std::vector<fakeLink::call>{{"set", "e", {"Set_Event_Filter", "a+b"}},
                                                       {"set", "e", {"Set_Event_Filter", "c+d x"}}}));
}

TEST(elementActions, injectRawDataAsksOnlyForWhatIsNotSet) {
    {
        fakeLink link;
        testElement e(&link, "e");
        for (auto [name, value] : {std::pair{"Raw_Data_To_Inject", "0102"}, std::pair{"Raw_Dst_L2_To_Inject", "m"},
                                   std::pair{"Raw_Dst_L3_To_Inject", "10.0.0.1"},
                                   std::pair{"Raw_Dst_L4_To_Inject", "5060"}})
            e.setParameter(name, value);
        link.replies["query e Inject_Raw_Data m 10.0.0.1 5060 0102"] = "ok";
        EXPECT_TRUE(e.runAction("Inject_Raw_Data"));
        EXPECT_TRUE(link.questions.empty());
    }
    {
        fakeLink link;
        testElement e(&link, "e");
        link.answers = {"abcd", "10.0.0.9", "7"};
        link.replies["query e Inject_Raw_Data empty 10.0.0.9 7 abcd"] = "ok";
        EXPECT_TRUE(e.runAction("Inject_Raw_Data"));
        EXPECT_EQ(link.questions, (std::vector<std::string>{"What raw data do you want to send?",
                                                            "What's the destination L3 address?",
                                                            "What's the destination L4 port?"}));
    }
    {
        // A cancelled question sends nothing.
        fakeLink link;
        testElement e(&link, "e");
        link.answers = {"abcd"};
        EXPECT_FALSE(e.runAction("Inject_Raw_Data"));
        EXPECT_TRUE(link.calls.empty());
    }
}

TEST(elementActions, shownCommandsBecomeRowsOfTheirSession) {
    struct seen {
        std::vector<std::string> rows, keys;
    } record;
    fakeLink link;
    testElement e(&link, "e");
    e.setViewHook(
        [](watcherElement*, eventElement*, eventElement* command, const std::string& id, void* context,
           networkElement*) {
            auto* s = static_cast<seen*>(context);
            if (command) s->rows.push_back(command->text);
            s->keys.push_back(id);
        },
        &record);
    e.query("Start_PCAP", false, nullptr);
    EXPECT_TRUE(record.rows.empty());
    e.setParameter("Show_Commands", "1");
    e.query("Start_PCAP", false, nullptr);
    e.querySession({"Disconnect", "a b"}, "0x1F", false, nullptr);
    EXPECT_EQ(record.rows, (std::vector<std::string>{"Start_PCAP", "Disconnect a b"}));
    EXPECT_EQ(record.keys, (std::vector<std::string>{"none", "0x1F"}));
    EXPECT_EQ(e.getCommandRows()["none"]->rows.size(), 1u);
    EXPECT_EQ(link.calls.back(), (fakeLink::call{"query", "e/0x1F", {"Disconnect", "a b"}}));
}

TEST(elementRuntime, accessorsAddressTheElementOrOneOfItsSessions) {
    fakeLink link;
    testElement e(&link, "e");
    e.setParameter("Request_Timeout", "9");
    link.replies["get e Address"] = "10.0.0.1";
    link.replies["get e/s1 Port"] = "5060";
    link.replies["stats e/none Total"] = "42";
    link.replies["get e"] = "set 3 Blocked 0\nread 3 Destination_Peer \n";
    link.replies["get e stats"] = "Total\nRate";
    EXPECT_EQ(e.getRuntimeAddress(nullptr), "10.0.0.1");
    EXPECT_EQ(link.timeout, 9);
    EXPECT_EQ(e.getSessionParameter("Port", "s1", nullptr), "5060");
    EXPECT_TRUE(e.setSessionParameter("Port", "s1", "5061", nullptr));
    EXPECT_EQ(link.calls.back(), (fakeLink::call{"set", "e/s1", {"Port", "5061"}}));
    EXPECT_EQ(e.getTotalStatistic(nullptr), "42");
    EXPECT_TRUE(e.loadRuntimeInfo());
    ASSERT_EQ(e.getRuntimeParameterList().size(), 2u);
    EXPECT_EQ(e.getRuntimeParameterList()[0].name, "Blocked");
    EXPECT_EQ(e.getStatisticsList().size(), 2u);

    // The element answers its own queue statistics.
    e.event("a/one");
    e.event("b/two");
    e.event("b/three");
    EXPECT_EQ(e.getStatistic("Queues", nullptr), "2");
    EXPECT_EQ(e.getStatistic("Messages", nullptr), "3");
    EXPECT_EQ(e.getStatistic("Main_Queue_Size", nullptr), "0");

    testElement lone(nullptr, "lone");
    EXPECT_EQ(lone.getRuntimeParameter("Address", nullptr), "");
}

TEST(elementRuntime, dependenciesAreUploadedBeforeTheElementIsMade) {
    fakeLink link;
    testElement e(&link, "e");
    EXPECT_TRUE(e.preMake(nullptr));
    EXPECT_TRUE(link.calls.empty());
    e.setParameter("Dependencies", "a.wav  b.txt");
    EXPECT_TRUE(e.preMake(nullptr));
    EXPECT_EQ(link.calls, (std::vector<fakeLink::call>{{"xfer", "a.wav", {}}, {"xfer", "b.txt", {}}}));
}

TEST(networkElement, anActionRunsWithItsNameKeptAndMayRebuildTheActionList) {
    fakeLink link;
    testElement e(&link, "t1");
    std::string seen;
    e.addAction("Rebuild", [&seen](networkElement* self) {
        self->resetActions();   // the record of the running handler goes from the list
        seen = self->getRunningAction();
        return true;
    });
    EXPECT_TRUE(e.runAction("Rebuild"));
    EXPECT_EQ(seen, "Rebuild");
    EXPECT_FALSE(e.runAction("Rebuild"));   // gone with the rebuilt list
    EXPECT_EQ(e.getRunningAction(), "Rebuild");
}

} // namespace
} // namespace vq::test
