// How elements become agent commands: the make of a tree, the apply phases with the saved dynamic
// configuration, the destination peer, the stop of a tree, the saved parameters, and the root,
// group and configuration elements with the element factory.
#include "fakeLink.h"

#include "elements/configElement.h"
#include "elements/elementFactory.h"
#include "elements/groupElement.h"
#include "elements/network/lowLevelIfElement.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vq::test {
namespace {

// The command lines the link was asked to send, in order.
std::vector<std::string> requests(const fakeLink& link) {
    std::vector<std::string> lines;
    for (const auto& c : link.calls)
        if (c.kind == "request") lines.push_back(c.target);
    return lines;
}

// An element that links to other elements by name (as a SIP element names its RTP elements).
class linkingElement : public testElement {
public:
    linkingElement(clientIf* link, const std::string& name, std::vector<std::string> linked)
        : testElement(link, name, "sip"), names(std::move(linked)) {}
    bool getLinkedElements(std::vector<std::string>& out) override {
        out = names;
        return true;
    }
    std::vector<std::string> names;
};

// A made element answers its descriptors: "new" lines and listings of these names succeed.
void agentKnows(fakeLink& link, const std::vector<std::pair<std::string, std::string>>& elements) {
    for (const auto& [name, line] : elements) {
        link.replies[line] = name;
        link.replies["get " + name] = "";
        link.replies["get " + name + " stats"] = "";
    }
}

TEST(elementApply, stacksAreMadeTopDownWithBranchingChildrenFirstAndLinkedStacksBefore) {
    fakeLink link;
    auto* itfA = new lowLevelIfElement(&link, "a");
    auto* itfB = new lowLevelIfElement(&link, "b");
    link.root.addChildAndRegister(itfA);
    link.root.addChildAndRegister(itfB);
    auto* leaf = new testElement(&link, "leaf", "raw");
    auto* udpA = new testElement(&link, "udpA", "udp");
    auto* sip = new linkingElement(&link, "sip", {"rtpB"});
    auto* udpB = new testElement(&link, "udpB", "udp");
    auto* rtpB = new testElement(&link, "rtpB", "rtp");
    itfA->addChildAndRegister(leaf);   // childless: made after udpA, which has children
    itfA->addChildAndRegister(udpA);
    udpA->addChildAndRegister(sip);
    itfB->addChildAndRegister(udpB);
    udpB->addChildAndRegister(rtpB);
    link.replies["activate if 0 \"a\""] = "1";
    link.replies["activate if 0 \"b\""] = "2";
    agentKnows(link, {{"udpA", "new/\"udpA\" \"a\" \"udp\""},
                      {"leaf", "new/\"leaf\" \"a\" \"raw\""},
                      {"sip", "new/\"sip\" \"udpA\" \"sip\""},
                      {"udpB", "new/\"udpB\" \"b\" \"udp\""},
                      {"rtpB", "new/\"rtpB\" \"udpB\" \"rtp\""}});

    std::string error;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(itfA->makeDown(error, true, nullptr)) << error;
    // The linked element's stack is made from its top element (never the root), then the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    std::vector<std::string> made;
    for (const std::string& line : requests(link))
        if (line.compare(0, 3, "new") == 0 || line.compare(0, 8, "activate") == 0) made.push_back(line);
    EXPECT_EQ(made, (std::vector<std::string>{"activate if 0 \"a\"", "new/\"udpA\" \"a\" \"udp\"",
                                              "activate if 0 \"b\"", "new/\"udpB\" \"b\" \"udp\"",
                                              "new/\"rtpB\" \"udpB\" \"rtp\"", "new/\"sip\" \"udpA\" \"sip\"",
                                              "new/\"leaf\" \"a\" \"raw\""}));
    for (networkElement* e : std::vector<networkElement*>{itfA, itfB, udpA, sip, udpB, rtpB, leaf})
        EXPECT_TRUE(e->isMade()) << e->getRawName();

    // A second make sends nothing new.
    link.calls.clear();
    ASSERT_TRUE(itfA->makeDown(error, true, nullptr));
    EXPECT_TRUE(requests(link).empty());
}

TEST(elementApply, aRefusedChildEndsTheMakeWithItsName) {
    fakeLink link;
    auto* top = new testElement(&link, "top", "udp");
    link.root.addChildAndRegister(top);
    auto* refused = new testElement(&link, "x\\y", "nosuch");
    top->addChildAndRegister(refused);
    agentKnows(link, {{"top", "new/\"top\" \"\" \"udp\""}});
    std::string error;
    EXPECT_FALSE(top->makeDown(error, true, nullptr));
    EXPECT_EQ(error, "failed to create x\\y");
    EXPECT_EQ(requests(link).back(), "new/\"x\\\\y\" \"top\" \"nosuch\"");
    EXPECT_TRUE(top->isMade());
    EXPECT_FALSE(refused->isMade());
}

TEST(elementApply, phaseZeroPushesTheCommonSettingsInOrder) {
    fakeLink link;
    testElement e(&link, "e");
    ASSERT_TRUE(e.setParameter("Debug_Log_Level", "5"));
    ASSERT_TRUE(e.setParameter("Trace_Filename", "t.txt"));
    ASSERT_TRUE(e.setParameter("Watch", "1"));
    e.applyPhase(0, nullptr);
    std::vector<std::pair<std::string, std::string>> sets;
    for (const auto& c : link.calls)
        if (c.kind == "set") sets.emplace_back(c.words[0], c.words[1]);
    EXPECT_EQ(sets, (std::vector<std::pair<std::string, std::string>>{
                        {"Three_Way", "0"}, {"Debug_Log_Level", "7"}, {"No_Events", "0"}, {"Max_Instances", "1"},
                        {"Trace_Filename", "t.txt"}, {"Start_Tracing", "0"}, {"ASCII_Trace", "1"}, {"Watch", "1"},
                        {"Passthrough", "0"}}));
    EXPECT_EQ(link.calls.back(), (fakeLink::call{"query", "e", {"New_Instances"}}));
    // Other phases send nothing of the base.
    link.calls.clear();
    for (int phase = 1; phase < 9; ++phase) e.applyPhase(phase, nullptr);
    EXPECT_TRUE(link.calls.empty());
}

TEST(elementApply, phaseNineResendsTheSavedSettableLinesQuotedAsOneBlock) {
    struct row {
        std::string listing;
        std::string body;   // empty: no block
    };
    const std::vector<row> rows = {
        {"set 3 Blocked 0\nset 3 codec pcmu Packet_Duration 20\n",
         "set \"3\" \"Blocked\" \"0\"\nset \"3\" \"codec\" \"pcmu\" \"Packet_Duration\" \"20\"\n"},
        // Only the access words "read" and "hidden" keep a line back: a name holding those
        // letters is sent; a value with capitals and blanks stays one word.
        {"set 3 Thread_Count 4\nread 3 Max_Instances 1\nhidden 3 Secret x\nset 3 Greeting Hello World\n",
         "set \"3\" \"Thread_Count\" \"4\"\nset \"3\" \"Greeting\" \"Hello World\"\n"},
        // A listing value in double quotes goes out quoted once.
        {"set 3 Set_Event_Filter \"a+b \\\"c\\\"\"\n", "set \"3\" \"Set_Event_Filter\" \"a+b \\\"c\\\"\"\n"},
        // A codec line without its six words, and lines that are only read or hidden, send nothing.
        {"set 3 codec pcmu 20\nread 3 Three_Way 0\nhidden 3 Session 1\n", ""},
    };
    for (const row& r : rows) {
        fakeLink link;
        testElement e(&link, "e");
        ASSERT_TRUE(e.setParameter("Save_Dynamic_Config", "1"));
        e.applyRuntimeParameters(r.listing);
        e.applyPhase(9, nullptr);
        const std::vector<std::string> sent = requests(link);
        if (r.body.empty()) {
            EXPECT_TRUE(sent.empty()) << r.listing;
            continue;
        }
        char header[16];
        snprintf(header, sizeof header, "block:%07d", int(r.body.size()));
        ASSERT_EQ(sent.size(), 1u) << r.listing;
        // The listing is kept sorted by name, so the lines go out in that order.
        EXPECT_EQ(sent[0].substr(0, 13), header);
        EXPECT_EQ(sent[0].size(), 13 + r.body.size());
        for (size_t at = 0; at < r.body.size();) {
            const size_t end = r.body.find('\n', at);
            EXPECT_NE(sent[0].find(r.body.substr(at, end - at + 1)), std::string::npos) << sent[0];
            at = end + 1;
        }
    }
    // Without Save_Dynamic_Config nothing is re-sent.
    fakeLink link;
    testElement e(&link, "e");
    e.applyRuntimeParameters("set 3 Blocked 0\n");
    e.applyPhase(9, nullptr);
    EXPECT_TRUE(requests(link).empty());
}

TEST(elementApply, childrenGetTheirBlockAfterTheParentsPhase) {
    fakeLink link;
    testElement parent(&link, "p");
    auto* child = new testElement(&link, "c");
    parent.addChild(child, true);
    for (testElement* e : {&parent, child}) {
        ASSERT_TRUE(e->setParameter("Save_Dynamic_Config", "1"));
        e->applyRuntimeParameters("set " + e->getRawName() + " Queue_In_Size 300\n");
    }
    parent.applyPhase(9, nullptr);
    const std::vector<std::string> sent = requests(link);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("\"p\""), std::string::npos);
    EXPECT_NE(sent[1].find("\"c\""), std::string::npos);
}

TEST(elementApply, destinationPeerCountsChildlessElementsOtherThanInterfaces) {
    fakeLink link;
    auto* itf = new lowLevelIfElement(&link, "eth0");
    link.root.addChildAndRegister(itf);
    auto* a = new testElement(&link, "a");
    auto* b = new testElement(&link, "b");
    auto* self = new testElement(&link, "self");
    itf->addChildAndRegister(a);
    itf->addChildAndRegister(b);
    itf->addChildAndRegister(self);
    EXPECT_EQ(self->getDestinationPeer(), "");
    ASSERT_TRUE(self->setParameter("Destination_Peer", "2"));
    EXPECT_EQ(self->getDestinationPeer(), "b");
    ASSERT_TRUE(self->setParameter("Destination_Peer", "3"));
    EXPECT_EQ(self->getDestinationPeer(), "");
}

TEST(elementApply, stopFetchesTheTraceOnlyWhenTheAgentHasOneAndClearsTheTree) {
    fakeLink link;
    testElement top(&link, "top");
    auto* child = new testElement(&link, "child");
    top.addChild(child, true);
    ASSERT_TRUE(top.setParameter("Trace_Filename", "trace.txt"));
    top.setMade(true);
    child->setMade(true);
    link.replies["get top Trace_TempFilename"] = "/tmp/t1.txt";
    EXPECT_TRUE(top.stopTree(nullptr));
    EXPECT_FALSE(top.isMade());
    EXPECT_FALSE(child->isMade());
    std::vector<fakeLink::call> wanted = {{"get", "top", {"Trace_TempFilename"}},
                                          {"query", "top", {"Stop_Trace"}},
                                          {"download", "/tmp/t1.txt", {"trace.txt"}},
                                          {"get", "child", {"Trace_TempFilename"}}};
    EXPECT_EQ(link.calls, wanted);
}

TEST(elementApply, savedParametersLoadBackAndStopAtTheCodecSeparator) {
    fakeLink link;
    testElement e(&link, "e1");
    ASSERT_TRUE(e.setParameter("Debug_Log_Level", "5"));
    ASSERT_TRUE(e.setParameter("Dependencies", "a.wav b=c.wav"));
    std::string text;
    ASSERT_TRUE(e.saveParameters(text));
    EXPECT_EQ(text.compare(0, 26, "Name=e1\nDebug_Log_Level=5\n"), 0) << text;
    EXPECT_NE(text.find("\nDependencies=a.wav b=c.wav\n"), std::string::npos);

    testElement back(&link, "other");
    ASSERT_TRUE(back.loadParameters(text));
    std::string again;
    back.saveParameters(again);
    EXPECT_EQ(again, text);

    testElement partial(&link, "p");
    partial.loadParameters("Name=abc\nDebug_Log_Level=5\n-/-/-/-/-\nWatch=1\n");
    EXPECT_EQ(partial.getRawName(), "abc");
    EXPECT_EQ(link.findElement("abc"), nullptr);   // renamed without registering
    EXPECT_EQ(partial.getLogLevel(), 7);
    std::string watch;
    partial.getParameter("Watch", watch);
    EXPECT_EQ(watch, "0");
}

TEST(elementClasses, configElementStandsOnTransportsAndThroughImpairmentStages) {
    fakeLink link;
    configElement cfg(&link, "cfg");
    EXPECT_EQ(cfg.getTypeKey(), "config");
    EXPECT_EQ(cfg.getDisplayName(), "Configuration");
    testElement udp(&link, "udp1", "udp"), tcp(&link, "tcp1", "tcp"), tls(&link, "tls1", "tls"),
        ip(&link, "ip1", "ip");
    auto* impair = new testElement(&link, "imp", "impair");
    udp.addChild(impair, true);
    for (testElement* t : {&udp, &tcp, &tls, impair}) EXPECT_TRUE(cfg.canAttach(t, false)) << t->getRawName();
    EXPECT_FALSE(cfg.canAttach(&ip, false));
    EXPECT_FALSE(cfg.canAttach(nullptr, false));
    EXPECT_FALSE(cfg.canAttach(nullptr, true));
    EXPECT_FALSE(cfg.canAttach(&udp, true));   // udp1 has a child already
    EXPECT_TRUE(cfg.canAttach(&tcp, true));
    // The base accepts nothing, not even through an impairment stage.
    testElement plain(&link, "plain");
    EXPECT_FALSE(plain.canAttach(impair, false));
}

TEST(elementClasses, groupDumpNamesEveryMembersLastArgument) {
    fakeLink link;
    testElement parent(&link, "p1");
    auto* group = new groupElement(&link, "d", "g1");
    parent.addChild(group, true);
    group->getMembers().push_back(new testElement(&link, "m1"));
    group->getMembers().push_back(new testElement(&link, "m2"));
    link.replies["get m1 cfg"] = "new/m1 p1 udp a1";
    link.replies["get m1"] = "set m1 Port 5060";
    link.replies["get m2 cfg"] = "new/m2 m1 sip a2";
    link.replies["get m2"] = "set m2 Name x";
    EXPECT_EQ(group->getConfiguration(nullptr), "new/\"g1\" \"p1\" d *a1 *a2\nset m1 \"Port\" 5060\nset m2 \"Name\" x");
}

TEST(elementFactory, keysOfTheTableMakeTheirClassOthersNothing) {
    fakeLink link;
    std::unique_ptr<networkElement> v(constructElement(&link, "virtualPhy", "vm"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->getTypeKey(), "virtualPhy");
    EXPECT_EQ(v->getRawName(), "vm");
    EXPECT_TRUE(dynamic_cast<lowLevelIfElement*>(v.get())->isVirtualInterface());
    std::unique_ptr<networkElement> c(constructElement(&link, "config", "c"));
    ASSERT_TRUE(c);
    EXPECT_TRUE(dynamic_cast<configElement*>(c.get()));
    for (const char* key : {"phy", "dns", "Udp", ""}) EXPECT_EQ(constructElement(&link, key, "x"), nullptr) << key;

    const std::vector<std::string> keys = elementTypeKeys();
    ASSERT_GE(keys.size(), 61u);
    EXPECT_EQ(keys.front(), "virtualPhy");
    EXPECT_EQ(keys[48 + 1], "config");   // row 49, after the second key of row 9
    EXPECT_EQ(keys[60], "sip");
}

} // namespace
} // namespace vq::test
