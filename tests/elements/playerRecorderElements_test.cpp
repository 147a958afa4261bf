// The media player, recorder and QoS elements: their "new" lines, the file copied before the make
// and fetched after a recording, the settings of an apply, the play and scoring state, the rows
// and actions they offer, and where they may stand.
#include "mediaToolStack.h"

#include "elements/media/playerElement.h"
#include "elements/media/qosElement.h"
#include "elements/media/recorderElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

// The settings the tests below filter for; a push may contain others, which these tests ignore.
const std::vector<std::string> playerSettings = {"Counter", "Sampling_Rate", "Play", "Play_On_Media"};

TEST(playerElement, newLineRatesCounterAndEnabledRows) {
    mediaToolStack s;
    auto* p = s.add<playerElement>("player", "p1", s.audio);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getDisplayName(), "Media Player");
    EXPECT_EQ(p->buildNewCommand(), "new/\"p1\" \"r1\" player");
    // Playing needs a file, so both the row and the action of that name stay off until Filename is
    // set.
    EXPECT_FALSE(enabled(*p, "Play"));
    EXPECT_FALSE(offered(*p, "Play"));
    EXPECT_EQ(valueOf(*p, "Sampling_Rate"), "0");

    ASSERT_TRUE(p->setParameter("Filename", "a.wav"));
    EXPECT_EQ(p->buildNewCommand(), "new/\"p1\" \"r1\" player a.wav");
    // A name the agent would fold to lower case goes quoted.
    ASSERT_TRUE(p->setParameter("Filename", "Tone 1.wav"));
    EXPECT_EQ(p->buildNewCommand(), "new/\"p1\" \"r1\" player \"Tone 1.wav\"");
    // A line break would end the "new" line in the middle of the name, so such a text is refused.
    // The checks that follow show the player still has a file.
    EXPECT_FALSE(p->setParameter("Filename", "a\nnew/x"));
    EXPECT_TRUE(enabled(*p, "Play"));
    // Play_On_Media depends on Play: it is enabled once Play is on.
    EXPECT_FALSE(enabled(*p, "Play_On_Media"));
    ASSERT_TRUE(p->setParameter("Play", "1"));
    EXPECT_TRUE(enabled(*p, "Play_On_Media"));
    EXPECT_TRUE(p->setParameter("Play", "yes"));   // any other text is off
    EXPECT_EQ(valueOf(*p, "Play"), "0");

    struct row {
        const char* set;
        bool taken;
        const char* read;
        const char* pushed;
    };
    // The parameter holds the number of a choice, while the agent gets the rate itself: 0, 1, 2
    // and 3 go out as 8000, 16000, 32000 and 48000. The unknown choice 7 is taken without an error
    // but still reads as 1. The texts "x" and 99999999999, which does not fit 32 bits, are refused
    // and leave 0 in place.
    const row rates[] = {{"1", true, "1", "16000"}, {"7", true, "1", "16000"},   {"3", true, "3", "48000"},
                         {"2", true, "2", "32000"}, {"0", true, "0", "8000"},    {"x", false, "0", "8000"},
                         {"99999999999", false, "0", "8000"}};
    for (const row& r : rates) {
        EXPECT_EQ(p->setParameter("Sampling_Rate", r.set), r.taken) << r.set;
        EXPECT_EQ(valueOf(*p, "Sampling_Rate"), r.read) << r.set;
        EXPECT_EQ(ownSettings(s.link, *p, 5, {"Sampling_Rate"}), std::vector<std::string>{std::string("Sampling_Rate=") + r.pushed});
    }
    EXPECT_TRUE(p->setParameter("Counter", "5"));
    EXPECT_EQ(ownSettings(s.link, *p, 5, {"Counter"}), std::vector<std::string>{"Counter=5"});
    EXPECT_TRUE(p->setParameter("Counter", "0"));
    // A counter of 0 goes to the agent as -1, so the stored value and the pushed value differ. The
    // apply test below sees the same -1 for a counter that was not set.
    EXPECT_EQ(ownSettings(s.link, *p, 5, {"Counter"}), std::vector<std::string>{"Counter=-1"});
    // 4294967296 is 2 to the power 32, one more than 32 unsigned bits can hold.
    EXPECT_FALSE(p->setParameter("Counter", "4294967296"));
    EXPECT_TRUE(p->setParameter("Max_Instances", "0"));
    // Zero is a valid number of instances, while 100001 is above the accepted range.
    EXPECT_FALSE(p->setParameter("Max_Instances", "100001"));
}

TEST(playerElement, applyPushesTheFourSettingsThenPlaysUnlessPlayOnMedia) {
    mediaToolStack s;
    auto* p = s.add<playerElement>("player", "p1", s.audio);
    p->setParameter("Filename", "a.wav");
    p->setParameter("Play", "1");
    p->setParameter("Play_On_Media", "1");
    EXPECT_EQ(ownSettings(s.link, *p, 5, playerSettings),
              (std::vector<std::string>{"Counter=-1", "Sampling_Rate=8000", "Play=1", "Play_On_Media=1"}));
    // With Play_On_Media on, the settings are sent but the player does not ask the agent to play.
    EXPECT_TRUE(callsOf(s.link, "query").empty());
    // Pushing with 4 instead of 5 sends none of the four settings, so the first argument decides
    // whether they belong to this push.
    EXPECT_TRUE(ownSettings(s.link, *p, 4, playerSettings).empty());

    p->setParameter("Play_On_Media", "0");
    s.link.replies["query p1 Play"] = "playing";
    // Called for its effect and not its result: it pushes the settings and so triggers the Play
    // request. It also starts from an empty call list, or the second push below would still show
    // the first push's query.
    ownSettings(s.link, *p, 5, playerSettings);
    EXPECT_EQ(callsOf(s.link, "query"), std::vector<std::string>{"p1 Play"});
    EXPECT_TRUE(p->isPlaying());
    // Already playing: a second apply does not ask again.
    ownSettings(s.link, *p, 5, playerSettings);
    EXPECT_TRUE(callsOf(s.link, "query").empty());
}

TEST(playerElement, actionsFollowTheRepliesAndEventsTheLayersState) {
    mediaToolStack s;
    auto* p = s.add<playerElement>("player", "p1", s.audio);
    p->setParameter("Filename", "a.wav");
    // The answers are prepared for the six actions up front, so that the test can later take one
    // away to make that action fail.
    for (const char* w : {"Play", "Mute", "Unmute", "Pause", "Resume", "Stop_Playing"})
        s.link.replies[std::string("query p1 ") + w] = "ok";
    // Joins the offered actions in a fixed order, so one text comparison shows both what is
    // offered and what is not.
    auto offers = [&] {
        std::string out;
        for (const char* w : {"Play", "Mute", "Unmute", "Pause", "Resume", "Stop_Playing"})
            if (offered(*p, w)) out += std::string(out.empty() ? "" : " ") + w;
        return out;
    };
    EXPECT_EQ(offers(), "Play");
    EXPECT_TRUE(p->runAction("Play"));
    EXPECT_EQ(offers(), "Mute Pause Stop_Playing");
    EXPECT_TRUE(p->runAction("Mute"));
    EXPECT_TRUE(p->runAction("Pause"));
    // Mute and pause are independent: each replaces its own action by the opposite one and leaves
    // the other alone.
    EXPECT_EQ(offers(), "Unmute Resume Stop_Playing");
    s.link.replies.erase("query p1 Unmute");
    EXPECT_FALSE(p->runAction("Unmute"));   // unconfirmed: still muted
    EXPECT_EQ(offers(), "Unmute Resume Stop_Playing");
    // Stopping also clears mute and pause here. The player offers plain Play afterwards, unlike
    // the pcap player, which stays paused.
    p->stop(nullptr);
    EXPECT_EQ(offers(), "Play");

    struct row {
        const char* event;
        bool playing;
    };
    // An event counts only with its part in parentheses: "started a.wav" alone leaves the player
    // stopped. The file name is not compared, since "restarted x (1)" also sets the state.
    const row events[] = {{"started a.wav ()", true}, {"stopped a.wav ()", false}, {"started a.wav", false},
                          {"restarted x (1)", true},  {"finished a.wav ()", false}};
    for (const row& r : events) {
        EXPECT_FALSE(p->onEvent(r.event));
        EXPECT_EQ(p->isPlaying(), r.playing) << r.event;
    }
}

TEST(playerElement, fileGoesToTheAgentOnceAndAFailedCopyFailsTheMake) {
    mediaToolStack s;
    auto* p = s.add<playerElement>("player", "p1", s.audio);
    // Without a file the step succeeds and copies nothing.
    EXPECT_TRUE(p->preMake(nullptr));
    EXPECT_TRUE(callsOf(s.link, "xfer").empty());
    p->setParameter("Filename", "tone.wav");
    EXPECT_TRUE(p->preMake(nullptr));
    EXPECT_EQ(callsOf(s.link, "xfer"), std::vector<std::string>{"tone.wav"});
    s.link.calls.clear();
    // The same file is now named twice, as Filename and as a dependency.
    ASSERT_TRUE(p->setParameter("Dependencies", "tone.wav"));
    EXPECT_TRUE(p->preMake(nullptr));
    EXPECT_EQ(callsOf(s.link, "xfer"), std::vector<std::string>{"tone.wav"});   // by the Dependencies, once

    auto* q = s.add<playerElement>("player", "p2", s.audio);
    q->setParameter("Filename", "gone.wav");
    s.link.xferOk = false;
    s.link.calls.clear();
    // The failed copy must reach the caller as false, so that the element is not made on the agent
    // without its file. One attempt is made, with no retry.
    EXPECT_FALSE(q->preMake(nullptr));
    EXPECT_EQ(callsOf(s.link, "xfer"), std::vector<std::string>{"gone.wav"});
}

TEST(mediaToolElements, stackingOnMediaStreamsAndTools) {
    mediaToolStack s;
    s.add<networkElement>("player", "busy", s.audio);   // r1 now carries a child
    // The loose elements are not yet placed in the stack, so canAttach is asked about a move that
    // has not happened.
    networkElement* fresh = s.loose("rtp", "r9");
    networkElement* p = s.loose("player", "p");
    networkElement* rec = s.loose("recorder", "rec");
    networkElement* qos = s.loose("qos", "q");
    networkElement* gen = s.loose("generator", "g");
    networkElement* impair = s.add<networkElement>("impair", "i1", s.udp);
    struct row {
        networkElement* upper;
        networkElement* lower;
        bool exclusive;
        bool accepted;
    };
    // With exclusive set, a stream that already has a child is refused: p fits on the empty r9 but
    // not on r1, which carries "busy". Without it r1 is accepted. The kinds differ as well: a
    // recorder may stand on video and a player may not, and a player may stand on a QoS element
    // while a recorder may not.
    const row rows[] = {
        {p, fresh, true, true},    {p, s.audio, false, true},  {p, s.audio, true, false},
        {p, s.video, false, false}, {p, rec, true, true},      {p, qos, true, true},
        {p, gen, true, true},       {p, s.udp, false, false},  {p, nullptr, false, false},
        {rec, s.video, false, true}, {rec, p, true, true},     {rec, qos, false, false},
        {qos, s.audio, false, true}, {qos, s.udp, false, false}, {rec, impair, false, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.upper->canAttach(r.lower, r.exclusive), r.accepted)
            << r.upper->getRawName() << " on " << (r.lower ? r.lower->getRawName() : "nothing") << " " << r.exclusive;
}

// A recorder that only scores what it hears against a reference or a player writes no file: it
// is complete without a file name (the agent makes it so), as a run without a display applies it.
TEST(recorderElement, aScoringRecorderNeedsNoFile) {
    mediaToolStack s;
    auto* r = s.add<recorderElement>("recorder", "scorer", s.audio);
    ASSERT_NE(r, nullptr);
    std::string why;
    // With neither a file nor a reference the recorder is incomplete, which shows that the
    // reference set next is what makes it valid.
    EXPECT_FALSE(r->validate(why));
    ASSERT_TRUE(r->setParameter("QoS_Reference", "reference.wav"));
    EXPECT_TRUE(r->validate(why)) << why;
}

TEST(recorderElement, newLineValidationSettingsAndTheFetchedRecording) {
    mediaToolStack s;
    auto* r = s.add<recorderElement>("recorder", "rec", s.audio);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->getDisplayName(), "Media Recorder");
    std::string why;
    EXPECT_FALSE(r->validate(why));
    EXPECT_EQ(why, "no filename has been assigned");
    EXPECT_EQ(r->buildNewCommand(), "new/\"rec\" \"r1\" recorder");
    ASSERT_TRUE(r->setParameter("Filename", "rec.wav"));
    EXPECT_TRUE(r->validate(why));
    EXPECT_EQ(r->buildNewCommand(), "new/\"rec\" \"r1\" recorder rec.wav");
    EXPECT_EQ(valueOf(*r, "Three_Way"), "1");

    // The names to filter for. The result comes in the order in which the settings are pushed, not
    // in the order of this list.
    const std::vector<std::string> names = {"QoS_Player", "QoS_Reference", "Record_Video", "Record_Audio",
                                            "Width", "Height", "Direction"};
    ASSERT_TRUE(r->setParameter("Direction", "1"));
    ASSERT_TRUE(r->setParameter("Record_Video", "0"));
    // The player and the reference are empty and so are not sent at all, rather than being sent as
    // empty values.
    EXPECT_EQ(ownSettings(s.link, *r, 5, names),
              (std::vector<std::string>{"Record_Video=0", "Record_Audio=1", "Width=352", "Height=288", "Direction=1"}));
    ASSERT_TRUE(r->setParameter("QoS_Reference", "ref.wav"));
    EXPECT_EQ(ownSettings(s.link, *r, 5, names).front(), "QoS_Reference=ref.wav");
    EXPECT_FALSE(r->setParameter("Direction", "2"));
    EXPECT_FALSE(r->setParameter("Width", "99999999999"));
    // The recorder's flag refuses a text that is not a number, while the player's Play takes any
    // such text as off.
    EXPECT_FALSE(r->setParameter("Record_Audio", "on"));

    // Start, then stop: the agent's file comes to the element's own name, whatever the agent calls it.
    EXPECT_TRUE(offered(*r, "Start_Recording"));
    EXPECT_FALSE(offered(*r, "reset"));   // never the common actions
    s.link.replies["query rec Start_Recording"] = "ok";
    s.link.replies["query rec Stop_Recording"] = "ok";
    // The agent's answer supplies the source of the download only. The local target is the
    // element's Filename, so the directories in this path have no influence on where the file is
    // written.
    s.link.replies["get rec Destination"] = "/tmp/velotra/../../etc/evil.wav";
    EXPECT_TRUE(r->runAction("Start_Recording"));
    EXPECT_TRUE(offered(*r, "Stop_Recording"));
    s.link.calls.clear();
    s.link.downloadOk = false;   // the action still counts: the agent stopped
    EXPECT_TRUE(r->runAction("Stop_Recording"));
    EXPECT_EQ(callsOf(s.link, "download"), std::vector<std::string>{"/tmp/velotra/../../etc/evil.wav rec.wav"});
    EXPECT_FALSE(r->isRecording());

    // An unconfirmed stop fetches nothing and stays recording.
    s.link.downloadOk = true;
    EXPECT_TRUE(r->startRecording(nullptr));
    // The missing answer makes the stop unconfirmed. The recording may still be running on the
    // agent, so its file must not be fetched yet.
    s.link.replies.erase("query rec Stop_Recording");
    s.link.calls.clear();
    EXPECT_FALSE(r->stopRecording(nullptr));
    EXPECT_TRUE(callsOf(s.link, "download").empty());
    EXPECT_TRUE(r->isRecording());
    // Stopping the configuration fetches nothing either.
    s.link.calls.clear();
    r->stop(nullptr);
    EXPECT_TRUE(callsOf(s.link, "download").empty());
    // Run last, when the recorder holds values that differ from a new one, such as the file, the
    // reference and the direction.
    expectRoundTrip(s.link, *r);
}

TEST(recorderElement, referenceRowsAndScoring) {
    mediaToolStack s;
    auto* r = s.add<recorderElement>("recorder", "rec", s.audio);
    EXPECT_FALSE(enabled(*r, "Add QoS_Player"));   // no player or tts element yet
    EXPECT_FALSE(enabled(*r, "Direction"));
    EXPECT_FALSE(offered(*r, "Start_QoS"));
    // The player is placed beside the media streams and not on the recorder's own. It still counts
    // as a possible reference, so the search covers more than the stream the recorder stands on.
    s.add<networkElement>("player", "p1", s.video->getParent());
    EXPECT_TRUE(enabled(*r, "Add QoS_Player"));
    EXPECT_FALSE(enabled(*r, "Remove QoS_Player"));

    ASSERT_TRUE(r->setParameter("QoS_Reference", "ref.wav"));
    EXPECT_TRUE(offered(*r, "Start_QoS"));
    ASSERT_TRUE(r->setParameter("QoS_Player", "p1"));
    // A player and a reference file exclude each other: choosing p1 empties the file set before
    // and disables its row, so a single reference is pushed.
    EXPECT_EQ(valueOf(*r, "QoS_Reference"), "");
    EXPECT_TRUE(enabled(*r, "Remove QoS_Player"));
    EXPECT_FALSE(enabled(*r, "QoS_Reference"));
    EXPECT_TRUE(enabled(*r, "Direction"));
    EXPECT_TRUE(offered(*r, "Start_QoS"));
    EXPECT_EQ(ownSettings(s.link, *r, 5, {"QoS_Player", "QoS_Reference"}), std::vector<std::string>{"QoS_Player=p1"});

    s.link.replies["query rec Start_QoS"] = "ok";
    EXPECT_TRUE(r->runAction("Start_QoS"));
    EXPECT_TRUE(offered(*r, "Stop_QoS"));
    // A text that does not match leaves the scoring running. The "QoS" result below ends it and is
    // the event for which onEvent returns true.
    EXPECT_FALSE(r->onEvent("Score 4.2"));
    EXPECT_TRUE(r->isScoring());
    EXPECT_TRUE(r->onEvent("QoS 4.2 MOS"));
    EXPECT_FALSE(r->isScoring());

    // A reference that is a recorder is no reference; one that is gone is dropped from the row.
    s.add<networkElement>("recorder", "other", s.audio);
    // The name exists but belongs to a recorder, so scoring cannot be started against it. The
    // results of these two sets are not checked, only their effect on the rows and actions.
    r->setParameter("QoS_Player", "other");
    EXPECT_FALSE(offered(*r, "Start_QoS"));
    r->setParameter("QoS_Player", "gone");
    EXPECT_TRUE(enabled(*r, "Add QoS_Player"));
    EXPECT_EQ(valueOf(*r, "QoS_Player"), "");
}

TEST(qosElement, hidesTheRecordingRowsAndPushesItsScoringSettings) {
    mediaToolStack s;
    auto* q = s.add<qosElement>("qos", "q1", s.audio);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->getDisplayName(), "QoS");
    EXPECT_EQ(q->getTypeKey(), "qos");
    // The element has its own type key but is made on the agent as a recorder, so the "new" line
    // carries that word.
    EXPECT_EQ(q->buildNewCommand(), "new/\"q1\" \"r1\" recorder");
    std::string why = "x";
    // No file is set, and the element is valid all the same, unlike a plain recorder.
    EXPECT_TRUE(q->validate(why));
    for (const char* shown : {"Max_Instances", "Direction", "QoS_Player", "QoS_Reference", "QoS_Rate", "QoS_Algorithm",
                              "QoS_Time_Limit"})
        EXPECT_TRUE(declares(*q, shown)) << shown;
    for (const char* hidden : {"Filename", "Width", "Height", "Three_Way", "Record_Audio", "Record_Video"})
        EXPECT_FALSE(declares(*q, hidden)) << hidden;
    std::vector<std::string> own;
    // The action list also holds actions shared with other elements. Filtering for both words
    // keeps the check to the element's own ones and would reveal a recording action that is still
    // offered.
    for (const auto& a : actionNames(*q))
        if (a.find("QoS") != std::string::npos || a.find("Recording") != std::string::npos) own.push_back(a);
    EXPECT_EQ(own, (std::vector<std::string>{"Start_QoS", "Stop_QoS"}));

    ASSERT_TRUE(q->setParameter("QoS_Rate", "1"));
    ASSERT_TRUE(q->setParameter("QoS_Algorithm", "1"));
    EXPECT_FALSE(q->setParameter("QoS_Algorithm", "2"));
    ASSERT_TRUE(q->setParameter("QoS_Time_Limit", "30"));
    // Hidden rows are still pushed with their defaults, here Record_Audio=1 and Width=352.
    // QoS_Rate goes out as the rate 16000 for choice 1, and the refused algorithm 2 has left 1 in
    // place.
    EXPECT_EQ(ownSettings(s.link, *q, 5, {"QoS_Rate", "QoS_Algorithm", "QoS_Time_Limit", "Width", "Record_Audio"}),
              (std::vector<std::string>{"QoS_Rate=16000", "QoS_Algorithm=1", "QoS_Time_Limit=30", "Record_Audio=1",
                                        "Width=352"}));
    expectRoundTrip(s.link, *q);
}

} // namespace
} // namespace vq::test
