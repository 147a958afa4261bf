// The pcap player element: its parameters and "new" line, the streams a capture analysis hands
// it and the Stream setting it pushes, where it may stand, and the play state that its actions'
// replies and the layer's events drive.
#include "captureBuilder.h"
#include "common/tempFolder.h"
#include "fakeLink.h"

#include "elements/media/pcapPlayerElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

// The editor's part: the link analyses the element's capture as the editor window would.
class analysingLink : public fakeLink {
public:
    // Stands in for the window: it reads the file name from the element and fills the element's
    // streams directly, before the call returns. The player can thus use the result as soon as its
    // Filename has been set.
    void analyzeCapture(networkElement* element) override {
        auto* player = dynamic_cast<pcapPlayerElement*>(element);
        ASSERT_NE(player, nullptr);
        std::string file;
        player->getParameter("Filename", file);
        // Noted before the analysis runs, so a request counts even if the capture yields no
        // streams.
        analysed.push_back(file);
        trafficAnalysis analysis;
        analysis.run(file, player->streams, nullptr);
    }
    // One entry per request, repeats included. A second analysis of the same file would show as a
    // second entry.
    std::vector<std::string> analysed;
};

bool enabled(networkElement& e, const std::string& name) {
    // A throwaway parameter that carries just the name is enough for the question, so the helper
    // also works without looking up the declared row.
    return e.isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
}

bool offered(networkElement& e, const std::string& action) {
    return e.isActionAvailable(networkElement::queryParam{action, nullptr});
}

// Two confirmed streams: 10.0.0.1:6000 -> 10.0.0.2:7000 and back.
std::string twoStreams(tempDir& dir) {
    captureBuilder c;
    // Thirty packets run in each direction, 0.02 apart, at times 1 to 1.58. The second argument of
    // rtp, 0x100 or 0x200, keeps the directions apart.
    for (int i = 0; i < 30; ++i) {
        c.udp(1 + i * 0.02, "10.0.0.1", 6000, "10.0.0.2", 7000, captureBuilder::rtp(uint16_t(i), 0x100));
        c.udp(1 + i * 0.02, "10.0.0.2", 7000, "10.0.0.1", 6000, captureBuilder::rtp(uint16_t(i), 0x200));
    }
    EXPECT_TRUE(c.save(dir / "two.pcap"));
    return dir / "two.pcap";
}

std::vector<std::pair<std::string, std::string>> pushed(fakeLink& link, const std::string& target) {
    std::vector<std::pair<std::string, std::string>> sets;
    // The order of the calls is kept, so front and back of the result are the first and last
    // setting sent. The list is not cleared here: to see a single push, a test must clear
    // link.calls before it.
    for (const auto& c : link.calls)
        if (c.kind == "set" && c.target == target) sets.push_back({c.words[0], c.words[1]});
    return sets;
}

TEST(pcapPlayerElement, newElementAndItsParameters) {
    analysingLink link;
    auto* p = dynamic_cast<pcapPlayerElement*>(link.createElement("pcap", "p1"));
    ASSERT_NE(p, nullptr);
    link.root.addChildAndRegister(p);
    EXPECT_EQ(p->getDisplayName(), "PCAP Player");
    struct row {
        const char* name;
        const char* set;   // nullptr: read the default
        bool accepted;
        const char* reads;
    };
    // The rows run on one element and build on each other. "-1" is stored in 32 unsigned bits and
    // reads as 4294967295, and the refused "abc" after it must leave that value alone. "yes" is
    // accepted for the flag but reads as 0.
    for (const row& r : {row{"Timing", nullptr, true, "100"}, row{"Stream", nullptr, true, "0"},
                         row{"Play_On_Media", nullptr, true, "0"}, row{"Timing", "-1", true, "4294967295"},
                         row{"Timing", "abc", false, "4294967295"}, row{"Play_On_Media", "yes", true, "0"},
                         row{"Play_On_Media", "1", true, "1"}, row{"Replace", "a=b", true, "a=b"},
                         row{"Counter", "c", true, "c"}, row{"Init", "x\ny", false, ""},
                         row{"Stream", "-1", false, "0"}, row{"Stream", "3", true, "3"}}) {
        // A null text skips the set, so the first three rows see the defaults before a later row
        // changes them.
        if (r.set) {
            EXPECT_EQ(p->setParameter(r.name, r.set), r.accepted) << r.name << "=" << r.set;
        }
        std::string value;
        ASSERT_TRUE(p->getParameter(r.name, value)) << r.name;
        EXPECT_EQ(value, r.reads) << r.name;
    }
    // The line without a file ends with the quoted type, seven characters with its leading space.
    // It is kept as the base to which the file name is then appended.
    const std::string plain = p->buildNewCommand();
    EXPECT_EQ(plain.substr(plain.size() - 7), " \"pcap\"");
    p->setParameter("Filename", "/x/a \\b\".pcap");
    // A backslash and a quote each gain a backslash and the whole name is quoted, so the name
    // stays one word of the line.
    EXPECT_EQ(p->buildNewCommand(), plain + " \"/x/a \\\\b\\\".pcap\"");
    // Timing goes out as the signed number it holds.
    p->pushSettings(5, nullptr);
    const auto sets = pushed(link, p->getRawName());
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front(), std::make_pair(std::string("Timing"), std::string("-1")));
    EXPECT_EQ(sets.back(), std::make_pair(std::string("Play_On_Media"), std::string("1")));
    // Stream still holds 3 from the last row, but the player stands at the top with no rtp element
    // above it, so the setting must not go out.
    for (const auto& s : sets) EXPECT_NE(s.first, "Stream");
}

TEST(pcapPlayerElement, streamsOfTheCaptureAreOfferedAndPushed) {
    tempDir dir;
    analysingLink link;
    // Plain test elements with the type keys udp and rtp suffice as the stack, because the player
    // looks at what kind of element it stands on.
    auto* udp = new testElement(&link, "u1", "udp");
    link.root.addChildAndRegister(udp);
    auto* rtp = new testElement(&link, "r1", "rtp");
    udp->addChildAndRegister(rtp);
    auto* p = dynamic_cast<pcapPlayerElement*>(link.createElement("pcap", "p1"));
    rtp->addChildAndRegister(p);

    // A file that is not there is not analysed.
    ASSERT_TRUE(p->setParameter("Filename", dir / "missing.pcap"));
    EXPECT_TRUE(link.analysed.empty());
    EXPECT_FALSE(enabled(*p, "Stream"));

    const std::string file = twoStreams(dir);
    ASSERT_TRUE(p->setParameter("Filename", file));
    std::string value;
    // The streams found for a file are kept with the element. If each read of the name started an
    // analysis, the list below would hold the file twice.
    p->getParameter("Filename", value);   // read again: no second analysis
    EXPECT_EQ(link.analysed, std::vector<std::string>{file});
    EXPECT_EQ(p->findParameter("Stream")->choices,
              (std::vector<std::string>{"10.0.0.1:6000 -> 10.0.0.2:7000", "10.0.0.2:7000 -> 10.0.0.1:6000"}));
    EXPECT_TRUE(enabled(*p, "Stream"));
    EXPECT_FALSE(enabled(*p, "RTC_Analysis"));   // not at the top
    EXPECT_EQ(p->buildNewCommand(), "new/\"p1\" \"r1\" \"pcap\" \"" + file + "\"");

    struct row {
        const char* stream;
        bool accepted;
        std::string pushedValue;   // empty: no Stream setting
    };
    // The pushed value is the index followed by address, IP and port of the sender and then of the
    // receiver. Index 5 is outside the two known streams, so it is refused and stream 0 from the
    // row before is pushed again.
    for (const row& r : {row{"1", true, "1-02:00:00:aa:bb:01-10.0.0.2-7000-02:00:00:aa:bb:02-10.0.0.1-6000"},
                         row{"0", true, "0-02:00:00:aa:bb:01-10.0.0.1-6000-02:00:00:aa:bb:02-10.0.0.2-7000"},
                         row{"5", false, "0-02:00:00:aa:bb:01-10.0.0.1-6000-02:00:00:aa:bb:02-10.0.0.2-7000"}}) {
        // Without the clear, a Stream setting from the previous row could be found and hide that
        // this push sent none.
        link.calls.clear();
        EXPECT_EQ(p->setParameter("Stream", r.stream), r.accepted) << r.stream;
        p->pushSettings(5, nullptr);
        std::string found;
        for (const auto& [name, v] : pushed(link, p->getRawName()))
            if (name == "Stream") found = v;
        EXPECT_EQ(found, r.pushedValue) << r.stream;
    }
    // Without an rtp element above, the choice is not offered.
    rtp->removeChild(p);
    link.root.addChildAndRegister(p);
    EXPECT_FALSE(enabled(*p, "Stream"));
    EXPECT_TRUE(enabled(*p, "RTC_Analysis"));
}

TEST(pcapPlayerElement, standsAnywhereAndSendsItsFileBeforeTheMake) {
    analysingLink link;
    auto* p = dynamic_cast<pcapPlayerElement*>(link.createElement("pcap", "p1"));
    link.root.addChildAndRegister(p);
    // This element stays outside the tree and serves just as a lower neighbour to ask about.
    testElement other(&link, "x", "udp");
    EXPECT_TRUE(p->canAttach(nullptr, true));
    EXPECT_TRUE(p->canAttach(&other, true));
    // With no file name there is nothing to copy, which counts as success and must not hold up the
    // make.
    EXPECT_TRUE(p->preMake(nullptr));
    EXPECT_TRUE(link.calls.empty());
    p->setParameter("Filename", "/tmp/none/c.pcap");
    EXPECT_TRUE(p->preMake(nullptr));
    // One transfer is requested even though no such file needs to exist, since the fake link
    // merely records the call.
    ASSERT_EQ(link.calls.size(), 1u);
    EXPECT_EQ(link.calls[0], (fakeLink::call{"xfer", "/tmp/none/c.pcap", {}}));
}

TEST(pcapPlayerElement, playStateFollowsRepliesAndEvents) {
    analysingLink link;
    auto* p = dynamic_cast<pcapPlayerElement*>(link.createElement("pcap", "p1"));
    link.root.addChildAndRegister(p);
    // The fake link finds its answers by the whole text of the request, for example "query p1
    // Start_Playing".
    const std::string q = "query " + p->getRawName() + " ";
    EXPECT_FALSE(offered(*p, "Start_Playing"));   // no file yet
    p->setParameter("Filename", "c.pcap");
    EXPECT_TRUE(offered(*p, "Start_Playing"));

    // Each step: the action, whether the agent answers, then what is offered.
    struct row {
        const char* action;
        bool answered;
        bool start, stop, pause, resume;
    };
    // The state carries over from row to row. An unanswered action must leave the offers as they
    // were: after the failed Resume the player is still paused, and after the failed Stop it still
    // offers Stop and Resume.
    for (const row& r : {row{"Start_Playing", false, true, false, false, false},
                         row{"Start_Playing", true, false, true, true, false},
                         row{"Pause_Playing", true, false, true, false, true},
                         row{"Resume_Playing", false, false, true, false, true},
                         row{"Resume_Playing", true, false, true, true, false},
                         row{"Pause_Playing", true, false, true, false, true},
                         row{"Stop_Playing", false, false, true, false, true},
                         row{"Stop_Playing", true, true, false, false, false}}) {
        // Answers of earlier rows are dropped, so an action can succeed only through the reply set
        // for its own row.
        link.replies.clear();
        if (r.answered) link.replies[q + r.action] = "ok";
        auto& actions = p->getActions();
        // The handler is fetched from the element's action list by name, as a user interface would
        // reach it, so the test covers the wiring as well as the method behind it.
        auto found = std::find_if(actions.begin(), actions.end(), [&](auto& a) { return a->name == r.action; });
        ASSERT_NE(found, actions.end()) << r.action;
        EXPECT_EQ((*found)->handler(p), r.answered) << r.action;
        EXPECT_EQ(offered(*p, "Start_Playing"), r.start) << r.action;
        EXPECT_EQ(offered(*p, "Stop_Playing"), r.stop) << r.action;
        EXPECT_EQ(offered(*p, "Pause_Playing"), r.pause) << r.action;
        EXPECT_EQ(offered(*p, "Resume_Playing"), r.resume) << r.action;
    }
    // Paused before the stop: a new start offers Resume.
    link.replies[q + "Start_Playing"] = "ok";
    EXPECT_TRUE(p->startPlaying());
    EXPECT_TRUE(offered(*p, "Resume_Playing"));
    EXPECT_TRUE(p->stop(nullptr));
    EXPECT_FALSE(p->isPlaying());
    // Stopping ends the playing but leaves the paused flag, so the two must be treated as separate
    // states.
    EXPECT_TRUE(p->isPaused());

    struct event {
        const char* text;
        bool playing;
    };
    // The steps start from a stopped player. Text without a known pattern keeps the state reached
    // before, here playing. onEvent returns false even for the events that change the state.
    for (const event& e : {event{"started c.pcap ()", true}, event{"no pattern here", true},
                           event{"finished c.pcap (10 packets)", false}, event{"restarted c.pcap (x)", true}}) {
        EXPECT_FALSE(p->onEvent(e.text));
        EXPECT_EQ(p->isPlaying(), e.playing) << e.text;
    }
}

} // namespace
} // namespace vq::test
