// The generator, detector and timer elements: their query words, play state, events, where they
// may stand, and the timer settings they send.
#include "mediaToolStack.h"

#include "elements/media/detectorElement.h"
#include "elements/media/generatorElement.h"
#include "elements/media/timerElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

// Walks one element through stopped, playing, paused and stopped again. At each step the offered
// actions show the state: Play while stopped, Pause while playing, Resume while paused.
TEST(generatorElement, playSendsEachWordQuotedApartAndFollowsTheReplies) {
    mediaToolStack s;
    auto* g = s.add<generatorElement>("generator", "g1", s.audio);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getDisplayName(), "Generator");
    EXPECT_EQ(g->buildNewCommand(), "new/\"g1\" \"r1\" \"generator\"");
    EXPECT_EQ(actionNames(*g).back(), "Play");
    EXPECT_FALSE(offered(*g, "Play"));   // nothing to play yet

    ASSERT_TRUE(g->setParameter("Playing_Sequence", "a1 B2"));
    EXPECT_TRUE(offered(*g, "Play"));
    s.link.replies["query g1 Play a1 B2"] = "playing";
    EXPECT_TRUE(g->runAction("Play"));
    // The scripted reply is looked up by the words joined with spaces, which would look the same
    // if "a1 B2" were sent as one word. Comparing the recorded call shows that it went out as two.
    EXPECT_EQ(s.link.calls.back(), (fakeLink::call{"query", "g1", {"Play", "a1", "B2"}}));
    EXPECT_FALSE(offered(*g, "Play"));
    EXPECT_TRUE(offered(*g, "Pause"));
    EXPECT_FALSE(offered(*g, "Resume"));

    // Pause gets an answer and Resume is left without one, so the same element shows both
    // outcomes.
    s.link.replies["query g1 Pause"] = "ok";
    EXPECT_TRUE(g->runAction("Pause"));
    EXPECT_FALSE(offered(*g, "Pause"));
    EXPECT_TRUE(offered(*g, "Resume"));
    // An unanswered resume leaves the element paused.
    EXPECT_FALSE(g->runAction("Resume"));
    EXPECT_TRUE(offered(*g, "Resume"));

    // No answer is scripted for the stop, yet the element must end up stopped, unlike the failed
    // resume, which changes nothing.
    g->stop(nullptr);
    EXPECT_TRUE(offered(*g, "Play"));
    EXPECT_FALSE(offered(*g, "Stop_Playing"));

    // An empty sequence is one empty word; an unanswered play leaves it stopped.
    ASSERT_TRUE(g->setParameter("Playing_Sequence", ""));
    // play() is called directly and does not hold back on an empty sequence: the query is still
    // sent, and the result is false because nothing answers it.
    EXPECT_FALSE(g->play(nullptr));
    EXPECT_EQ(s.link.calls.back(), (fakeLink::call{"query", "g1", {"Play", ""}}));
    // The dialpad's key: the digit and its duration as words of their own, for a session too.
    s.link.replies["query g1 dtmf # 100"] = "dtmf as #";
    EXPECT_TRUE(g->playDtmf("#", 100, "", false));
    // A session index is appended to the element's name, so "7" makes the target g1/7. Only the
    // query to plain g1 has an answer, hence the false here.
    EXPECT_FALSE(g->playDtmf("5", 100, "7", false));
    EXPECT_EQ(s.link.calls.back(), (fakeLink::call{"query", "g1/7", {"dtmf", "5", "100"}}));
    // Sending a digit must leave the stored sequence alone, so it is still the empty text set
    // above.
    EXPECT_EQ(valueOf(*g, "Playing_Sequence"), "");
}

// onEvent() returns true for all three events, so only isPlaying() can tell them apart. The end of
// a single digit or the report of a tone must not end the whole play.
TEST(generatorElement, eventsStopThePlayOnlyOnStopPlaying) {
    mediaToolStack s;
    auto* g = s.add<generatorElement>("generator", "g1", s.audio);
    g->setParameter("Playing_Sequence", "1");
    s.link.replies["query g1 Play 1"] = "ok";
    ASSERT_TRUE(g->play(nullptr));
    EXPECT_TRUE(g->onEvent("stop dtmf (5)"));
    EXPECT_TRUE(g->onEvent("Play 1 (tone)"));
    EXPECT_TRUE(g->isPlaying());
    EXPECT_TRUE(g->onEvent("Stop_Playing"));
    EXPECT_FALSE(g->isPlaying());
}

TEST(generatorElement, maxInstancesReachesZeroButTheDetectorsDoesNot) {
    mediaToolStack s;
    auto* g = s.add<generatorElement>("generator", "g1", s.audio);
    auto* d = s.add<detectorElement>("detector", "d1", s.audio);
    // Both limits are probed from either side: 0 is allowed for the generator and refused for the
    // detector, 100001 is refused for the generator, and 100000 is still accepted by the detector.
    EXPECT_TRUE(g->setParameter("Max_Instances", "0"));
    EXPECT_FALSE(g->setParameter("Max_Instances", "100001"));
    EXPECT_FALSE(d->setParameter("Max_Instances", "0"));
    EXPECT_TRUE(d->setParameter("Max_Instances", "100000"));
}

TEST(toneElements, stackingRules) {
    mediaToolStack s;
    networkElement* g = s.loose("generator", "g");
    networkElement* d = s.loose("detector", "d");
    // Carries nothing, so it can pass the exclusive check that s.audio fails.
    networkElement* fresh = s.loose("rtp", "r9");
    networkElement* impair = s.add<networkElement>("impair", "i1", s.video);
    // Occupies s.audio. The same pair, generator on s.audio, is then accepted when sharing is
    // allowed and refused when exclusive is asked for.
    s.add<networkElement>("detector", "busy", s.audio);
    struct row {
        networkElement* upper;
        networkElement* lower;
        bool exclusive;
        bool accepted;
    };
    // Generator and detector may stand on each other in either order, but neither on its own type.
    const row rows[] = {
        {g, fresh, true, true},    {g, s.audio, false, true}, {g, s.video, false, true},
        {g, s.audio, true, false},  // it already carries a child
        {g, nullptr, false, false}, {g, d, false, true},      {d, g, false, true},
        {d, d, false, false},       {g, g, false, false},     {g, s.udp, false, false},
        {g, impair, false, true},   // looked through to the rtp element below it
    };
    for (const row& r : rows)
        EXPECT_EQ(r.upper->canAttach(r.lower, r.exclusive), r.accepted)
            << r.upper->getTypeKey() << " on " << (r.lower ? r.lower->getRawName() : "nothing");
}

TEST(detectorElement, applySequencesSendsTheKindAndListAsWordsOfTheirOwn) {
    mediaToolStack s;
    auto* d = s.add<detectorElement>("detector", "d1", s.audio);
    EXPECT_EQ(d->getDisplayName(), "Detector");
    // Neither the own action nor the common ones while both texts are empty.
    for (const auto& a : d->getActions()) EXPECT_FALSE(d->isActionAvailable(*a)) << a->name;

    // Spaces part the sequences and commas part the items, with the last item being the name.
    // "1,2,3,open pin 9,#,Alarm" is therefore three pieces, and the middle one, "pin", has a name
    // but no digits, so no query is sent for it.
    ASSERT_TRUE(d->setParameter("DTMF_Detection_Sequence", "1,2,3,open pin 9,#,Alarm"));
    ASSERT_TRUE(d->setParameter("Frequency_Detection_Sequence", "1000,abc,beep 99999999999,2,big"));
    EXPECT_TRUE(offered(*d, "Apply_Sequences"));
    EXPECT_TRUE(d->runAction("Apply_Sequences"));   // true although nothing answered
    const std::vector<std::string> wanted = {
        "d1 seq dtmf 1,2,3,open",
        "d1 seq dtmf 9,#,Alarm",
        "d1 seq single 1000,0,beep",   // "abc" is read as 0; a number beyond 32 bits installs nothing
    };
    // The order counts in this comparison: the DTMF sequences go out before the frequency ones,
    // each in the order of its text.
    EXPECT_EQ(callsOf(s.link, "query"), wanted);

    s.link.replies["query d1 seq single 440,880,la"] = "added sequence 440,880,la";
    EXPECT_TRUE(d->addToneSequence({440, 880}, "la"));
    // Here the missing answer does show in the result, while the action above returns true
    // whatever the link says.
    EXPECT_FALSE(d->addDtmfSequence({"1"}, "x"));
}

// The hooks are observed through what they print to standard output. An event that is not
// recognised must return false and print nothing.
TEST(detectorElement, eventsRunTheirHooksAndRuntimeListingHidesTheQueries) {
    mediaToolStack s;
    auto* d = s.add<detectorElement>("detector", "d1", s.audio);
    struct row {
        const char* event;
        bool answer;
        const char* printed;
    };
    // A DTMF event needs its digit, and the hook prints it. For "single" the frequency is in the
    // event but not in the output, with or without a unit behind it.
    const row rows[] = {
        {"start dtmf 5", true, "START DTMF 5\n"},     {"stop dtmf 5", true, "STOP DTMF 5\n"},
        {"start single 1000", true, "START SINGLE\n"}, {"stop single 1000 Hz", true, "STOP SINGLE\n"},
        {"start dtmf", false, ""},                     {"begin dtmf 5", false, ""},
        {"start tone 5", false, ""},
    };
    for (const row& r : rows) {
        // Capturing starts anew for each row and is ended by reading it back, since googletest
        // allows only one capture of standard output at a time.
        testing::internal::CaptureStdout();
        EXPECT_EQ(d->onEvent(r.event), r.answer) << r.event;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.event;
    }

    // The names add, clear and remove are dropped from the listing by whole name: "added" begins
    // with "add" and must stay. Both a read and a write entry are among those kept.
    s.link.replies["get d1"] = "read d1 add x\nread d1 clear x\nwrite d1 Counter 3\nread d1 remove x\nread d1 "
                               "added 2\n";
    std::vector<runtimeParameter> list;
    ASSERT_TRUE(d->getRuntimeParameters(list, nullptr));
    std::vector<std::string> names;
    for (const auto& r : list) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Counter", "added"}));
}

TEST(timerElement, addTimersSendsOneSettingPerWordAndScriptTimersTheirOwnName) {
    mediaToolStack s;
    auto* t = dynamic_cast<timerElement*>(s.loose("timer", "t1"));
    ASSERT_NE(t, nullptr);
    // With no element below it, the timer puts the bare word none where the others name their
    // lower element in quotes.
    EXPECT_EQ(t->buildNewCommand(), "new/\"t1\" none \"timer\"");
    EXPECT_FALSE(offered(*t, "Add_Timers"));
    // A space ends one timer and commas part its fields, so this text holds two timers and must
    // give two separate settings, with the commas turned into word breaks.
    ASSERT_TRUE(t->setParameter("Timers", "periodic,1000,tick onetime,5000,Done"));
    EXPECT_TRUE(offered(*t, "Add_Timers"));
    // Empties the log so that the comparison sees only the settings this action sends.
    s.link.calls.clear();
    EXPECT_TRUE(t->runAction("Add_Timers"));
    EXPECT_EQ(callsOf(s.link, "set"),
              (std::vector<std::string>{"t1 Add_Timers periodic 1000 tick", "t1 Add_Timers onetime 5000 Done"}));

    struct row {
        int32_t period;
        const char* index;
        bool periodic, temporary;
        const char* sent;
    };
    // An index goes behind the setting's name ("2" gives Add_Timers/2), and a temporary timer uses
    // a different setting name. The period is passed on unchanged, even when negative or at the
    // largest 32-bit value.
    const row rows[] = {
        {1000, "2", true, false, "t1 Add_Timers/2 periodic 1000 tick"},
        {-5, "", false, true, "t1 Add_Timers_Tmp onetime -5 tick"},
        {2147483647, "", true, false, "t1 Add_Timers periodic 2147483647 tick"},
    };
    for (const row& r : rows) {
        s.link.calls.clear();
        EXPECT_TRUE(t->addTimers(r.period, "tick", r.index, r.periodic, r.temporary, nullptr));
        EXPECT_EQ(callsOf(s.link, "set"), std::vector<std::string>{r.sent});
    }
    expectRoundTrip(s.link, *t);
}

TEST(timerElement, standsOnlyAtTheTop) {
    mediaToolStack s;
    networkElement* t = s.loose("timer", "t1");
    networkElement* topImpair = s.link.createElement("impair", "i0");
    // Placed directly under the root, which lets a timer stand on it, whereas s.udp is refused.
    s.link.root.addChildAndRegister(topImpair);
    EXPECT_TRUE(t->canAttach(nullptr, true));
    // The root already has a child at this point, so asking for exclusivity does not keep a timer
    // off it.
    EXPECT_TRUE(t->canAttach(&s.link.root, true));
    EXPECT_FALSE(t->canAttach(s.udp, false));
    EXPECT_TRUE(t->canAttach(topImpair, false));
}

TEST(toneElements, settingsSurviveSaveAndLoad) {
    mediaToolStack s;
    auto* g = s.add<generatorElement>("generator", "g1", s.audio);
    auto* d = s.add<detectorElement>("detector", "d1", s.audio);
    // These texts contain the spaces and commas that separate their own items, so saving and
    // loading must bring them back exactly for the sequences to split the same way.
    g->setParameter("Playing_Sequence", "1 2 tone,440");
    g->setParameter("Max_Instances", "0");
    d->setParameter("DTMF_Detection_Sequence", "1,2,open");
    d->setParameter("Frequency_Detection_Sequence", "440,beep");
    d->setParameter("Three_Way", "1");
    expectRoundTrip(s.link, *g);
    expectRoundTrip(s.link, *d);
    EXPECT_NE(valueOf(*g, "Max_Instances"), "<none>");
}

} // namespace
} // namespace vq::test
