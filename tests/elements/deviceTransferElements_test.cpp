// The audio device, camera, file transfer and FreePBX elements: the devices the agent reports, the
// "new" lines, the settings of an apply, the raw-audio file fetched at stop, the transfer actions,
// the set-up questions, and where they may stand.
#include "mediaToolStack.h"

#include "common/tempFolder.h"
#include "elements/media/cameraElement.h"
#include "elements/media/freePBXElement.h"
#include "elements/media/ftElement.h"
#include "elements/media/playbackElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

TEST(playbackElement, deviceReplyParsing) {
    struct row {
        const char* reply;
        std::vector<std::string> mics, speakers;
    };
    // The name is everything after the second colon, so "mic:1:USB: Headset" gives "USB: Headset".
    // Lines without that form, such as "mic 1 x", are skipped. In the second reply spk counts as a
    // speaker, carriage returns are dropped and the last line needs no newline. The index is not a
    // position: B has index 2 and lands second.
    const row rows[] = {
        {"speaker:0:Built-in Out\nmic:0:Built-in Mic\nmic:1:USB: Headset\n",
         {"Built-in Mic", "USB: Headset"},
         {"Built-in Out"}},
        {"speaker:0:A\r\nnonsense\r\nmic 1 x\r\nspk:2:B", {}, {"A", "B"}},
        {"", {}, {}},
    };
    for (const row& r : rows) {
        std::vector<std::string> mics, speakers;
        playbackElement::parseDeviceList(r.reply, mics, speakers);
        EXPECT_EQ(mics, r.mics) << r.reply;
        EXPECT_EQ(speakers, r.speakers) << r.reply;
    }
}

TEST(playbackElement, devicesNewLineAndChoices) {
    mediaToolStack s;
    // The reply has to be in place before the element is added, because adding it is what sends
    // the request checked below.
    s.link.replies["get AudioCfg"] = "speaker:0:Out\nmic:0:M1\nmic:1:M2\n";
    auto* a = s.add<playbackElement>("audio", "a1", s.audio);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(callsOf(s.link, "request"), std::vector<std::string>{"get AudioCfg"});
    EXPECT_EQ(a->getDisplayName(), "Audio");
    EXPECT_EQ(a->findParameter("Microphone")->choices, (std::vector<std::string>{"M1", "M2"}));
    EXPECT_EQ(a->findParameter("Speaker")->choices, std::vector<std::string>{"Out"});
    // The numbers after audio are the speaker index, the microphone index and the sampling rate in
    // hertz. The later line "0 1 48000" shows the order, since microphone 1 is then chosen.
    EXPECT_EQ(a->buildNewCommand(), "new/\"a1\" \"r1\" audio 0 0 8000");
    EXPECT_TRUE(a->setParameter("Microphone", "1"));
    EXPECT_TRUE(a->setParameter("Speaker", "1"));   // beyond the one speaker: the first
    // The parameter is an index into the rates, not a rate: 0 gives 8000 and 3 gives 48000.
    EXPECT_TRUE(a->setParameter("Sampling_Rate", "3"));
    EXPECT_EQ(a->buildNewCommand(), "new/\"a1\" \"r1\" audio 0 1 48000");
    // An index beyond the rates is accepted and falls back to 16000, which is not the initial
    // 8000.
    EXPECT_TRUE(a->setParameter("Sampling_Rate", "9"));
    EXPECT_EQ(a->buildNewCommand(), "new/\"a1\" \"r1\" audio 0 1 16000");
    // Out-of-range device and rate indexes are accepted and replaced when the line is built, but
    // text that is no number and an unknown direction are refused at once.
    EXPECT_FALSE(a->setParameter("Microphone", "x"));
    EXPECT_FALSE(a->setParameter("Playback_Direction", "3"));

    // Without an answer neither device row is declared; the indexes are 0.
    mediaToolStack quiet;
    // No reply is set on this second stack, so the device lists stay empty. The rate does not
    // depend on the agent and is still declared.
    auto* b = quiet.add<playbackElement>("audio", "a2", quiet.audio);
    EXPECT_FALSE(declares(*b, "Microphone"));
    EXPECT_FALSE(declares(*b, "Speaker"));
    EXPECT_TRUE(declares(*b, "Sampling_Rate"));
    EXPECT_EQ(b->buildNewCommand(), "new/\"a2\" \"r1\" audio 0 0 8000");
    expectRoundTrip(s.link, *a);
}

// Three-way is derived from the other settings, so the order of the calls matters here: each check
// depends on the state the earlier lines left behind.
TEST(playbackElement, playRecordAndThreeWayFollowTheChildren) {
    mediaToolStack s;
    auto* a = s.add<playbackElement>("audio", "a1", s.audio);
    EXPECT_TRUE(a->getThreeWay());
    ASSERT_TRUE(a->setParameter("Record", "1"));
    EXPECT_FALSE(a->getThreeWay());
    // Play alone does not bring three-way back. Record has to be 0 as well, which the next steps
    // show.
    ASSERT_TRUE(a->setParameter("Play", "1"));
    EXPECT_FALSE(a->getThreeWay());   // still recording
    ASSERT_TRUE(a->setParameter("Record", "0"));
    ASSERT_TRUE(a->setParameter("Play", "1"));
    EXPECT_TRUE(a->getThreeWay());

    // No child: the direction row is off (and back to Up), Record may be chosen.
    ASSERT_TRUE(a->setParameter("Playback_Direction", "2"));
    EXPECT_FALSE(enabled(*a, "Playback_Direction"));
    EXPECT_EQ(valueOf(*a, "Playback_Direction"), "0");
    EXPECT_TRUE(enabled(*a, "Record"));
    EXPECT_FALSE(a->getThreeWay());
    EXPECT_TRUE(offered(*a, "Start_Recording"));

    // With a child, recording is not possible.
    ASSERT_TRUE(a->setParameter("Record", "1"));
    // Adding the child is enough to change the parent: the Record=1 set just before now reads 0,
    // and three-way is on again.
    s.add<networkElement>("udp", "u9", a);
    EXPECT_FALSE(enabled(*a, "Record"));
    EXPECT_EQ(valueOf(*a, "Record"), "0");
    EXPECT_TRUE(a->getThreeWay());
    EXPECT_FALSE(offered(*a, "Start_Recording"));
    EXPECT_TRUE(enabled(*a, "Playback_Direction"));

    EXPECT_TRUE(offered(*a, "Start_Playback"));
    // Drops the calls made so far, so that the comparison below sees just what the action sends.
    s.link.calls.clear();
    EXPECT_TRUE(a->runAction("Start_Playback"));   // true whatever the agent answered
    EXPECT_EQ(callsOf(s.link, "set"), std::vector<std::string>{"a1 Play 1"});
    // The offered action follows the element's own state: once playback was started, Stop_Playback
    // takes the place of Start_Playback.
    EXPECT_TRUE(offered(*a, "Stop_Playback"));
    EXPECT_FALSE(offered(*a, "Start_Playback"));
}

// The number given to ownSettings is the phase of the apply. Phase 5 yields the whole set, while
// phase 2 leaves out Record, Playback_Direction and Play.
TEST(playbackElement, settingsByPhase) {
    mediaToolStack s;
    auto* a = s.add<playbackElement>("audio", "a1", s.audio);
    a->setParameter("Play", "1");
    a->setParameter("Raw_Audio_Filename", "out.raw");
    a->setParameter("Start_Raw_Audio_Recording", "1");
    const std::vector<std::string> names = {"Record", "Playback_Direction", "Play", "Play_Volume", "Raw_Audio_Filename",
                                            "Start_Raw_Audio_Recording"};
    // Play_Volume was not set by the test, so 16384 is its initial value, and it is sent although
    // nobody changed it.
    EXPECT_EQ(ownSettings(s.link, *a, 5, names),
              (std::vector<std::string>{"Record=0", "Playback_Direction=0", "Play=1", "Play_Volume=16384",
                                        "Raw_Audio_Filename=out.raw", "Start_Raw_Audio_Recording=1"}));
    EXPECT_TRUE(a->isPlayingBack());
    EXPECT_EQ(ownSettings(s.link, *a, 2, names),
              (std::vector<std::string>{"Play_Volume=16384", "Raw_Audio_Filename=out.raw",
                                        "Start_Raw_Audio_Recording=1"}));
}

TEST(playbackElement, stopEndsTheRawRecordingAndFetchesItToTheOwnFile) {
    mediaToolStack s;
    auto* a = s.add<playbackElement>("audio", "a1", s.audio);
    a->setParameter("Raw_Audio_Filename", "mine.raw");
    // Nothing recorded: nothing asked beyond the listing.
    s.link.calls.clear();
    // No temporary file name is set as a reply, which the element takes to mean that nothing was
    // recorded, so it neither stops a trace nor downloads.
    a->stop(nullptr);
    EXPECT_TRUE(callsOf(s.link, "query").empty());
    EXPECT_TRUE(callsOf(s.link, "download").empty());

    s.link.replies["get a1 Raw_Audio_TempFilename"] = "/elsewhere/agent-name.raw";
    s.link.calls.clear();
    a->stop(nullptr);
    EXPECT_EQ(callsOf(s.link, "query"), std::vector<std::string>{"a1 Stop_Trace"});
    // The agent's path is the source and the element's Raw_Audio_Filename the target. The agent's
    // own file name, agent-name.raw, is not used locally.
    EXPECT_EQ(callsOf(s.link, "download"), std::vector<std::string>{"/elsewhere/agent-name.raw mine.raw"});
}

TEST(playbackElement, aFailedFetchLeavesTheOlderLocalFile) {
    // The element hands the fetch to its link, which replaces the file only once the download
    // arrived: the element itself deletes nothing first.
    tempDir folder;
    const std::string local = folder / "older.raw";
    writeFile(local, "older");
    mediaToolStack s;
    auto* a = s.add<playbackElement>("audio", "a1", s.audio);
    a->setParameter("Raw_Audio_Filename", local);
    s.link.replies["get a1 Raw_Audio_TempFilename"] = "raw.raw";
    // The agent does name a recording, so stop gets as far as the download, and it is the download
    // that fails.
    s.link.downloadOk = false;
    a->stop(nullptr);
    FILE* f = std::fopen(local.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Zero-filled and larger than the content, so the 5 bytes read are followed by a terminator
    // and can be compared as a string.
    char text[16] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, f), 5u);
    std::fclose(f);
    EXPECT_STREQ(text, "older");
}

TEST(cameraElement, newLineTestSignalAndNumbers) {
    mediaToolStack s;
    auto* c = s.add<cameraElement>("camera", "c1", s.video);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getDisplayName(), "Video Camera");
    // The line ends with the width, the height and the frame rate: 176 by 144 at 15 before
    // anything is set.
    EXPECT_EQ(c->buildNewCommand(), "new/\"c1\" \"rv\" camera 176 144 15");
    EXPECT_EQ(valueOf(*c, "Three_Way"), "0");
    ASSERT_TRUE(c->setParameter("Width", "320"));
    ASSERT_TRUE(c->setParameter("Height", "240"));
    EXPECT_EQ(c->buildNewCommand(), "new/\"c1\" \"rv\" camera 320 240 15");
    EXPECT_FALSE(c->setParameter("Width", "wide"));
    // This is 2 to the power of 32, one more than 32 unsigned bits can hold. Cut to 32 bits it
    // would become 0, so it has to be refused.
    EXPECT_FALSE(c->setParameter("Height", "4294967296"));
    // Any accepted value is not kept as written here: 2 is stored, and later sent, as 1.
    ASSERT_TRUE(c->setParameter("Test_Signal", "2"));
    EXPECT_EQ(valueOf(*c, "Test_Signal"), "1");
    EXPECT_EQ(ownSettings(s.link, *c, 5, {"Test_Signal"}), std::vector<std::string>{"Test_Signal=1"});
    EXPECT_TRUE(ownSettings(s.link, *c, 4, {"Test_Signal"}).empty());
    expectRoundTrip(s.link, *c);
}

TEST(ftElement, transferActionsFileCopyAndSettings) {
    mediaToolStack s;
    auto* f = s.add<ftElement>("ft", "f1", s.udp2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->getDisplayName(), "File Transfer");
    EXPECT_EQ(f->buildNewCommand(), "new/\"f1\" \"u2\" \"ft\"");
    // Joins the offered actions in a fixed order, so one string comparison checks both the actions
    // that are offered and those that are not.
    auto offers = [&] {
        std::string out;
        for (const char* w : {"Start_TX", "Start_RX", "Stop_TX", "Stop_RX"})
            if (offered(*f, w)) out += std::string(out.empty() ? "" : " ") + w;
        return out;
    };
    EXPECT_EQ(offers(), "Start_TX Start_RX");
    // Only Start_TX gets an answer. An action the agent leaves unanswered returns false and
    // changes nothing, unlike Start_Playback of the audio element, which succeeds either way.
    s.link.replies["query f1 Start_TX"] = "started";
    EXPECT_TRUE(f->runAction("Start_TX"));
    // The two directions are independent: a running send swaps its own start for a stop and leaves
    // Start_RX on offer.
    EXPECT_EQ(offers(), "Start_RX Stop_TX");
    EXPECT_FALSE(f->runAction("Start_RX"));   // unanswered
    EXPECT_EQ(offers(), "Start_RX Stop_TX");
    f->stop(nullptr);
    EXPECT_EQ(offers(), "Start_TX Start_RX");

    // With no file to send there is nothing to copy, and that counts as success.
    EXPECT_TRUE(f->preMake(nullptr));
    EXPECT_TRUE(callsOf(s.link, "xfer").empty());
    ASSERT_TRUE(f->setParameter("Filename_TX", "send.bin"));
    // Empty values are listed too, as with "L3_Dst=", and not left out.
    EXPECT_EQ(ownSettings(s.link, *f, 5, {"Filename_RX", "Filename_TX", "L3_Dst", "L4_Dst"}),
              (std::vector<std::string>{"Filename_RX=", "Filename_TX=send.bin", "L3_Dst=", "L4_Dst="}));
    s.link.calls.clear();
    EXPECT_TRUE(f->preMake(nullptr));
    EXPECT_EQ(callsOf(s.link, "xfer"), std::vector<std::string>{"send.bin"});
    // The same file is now named twice, as Filename_TX and as a dependency, yet it must be copied
    // once.
    ASSERT_TRUE(f->setParameter("Dependencies", "send.bin"));
    s.link.calls.clear();
    EXPECT_TRUE(f->preMake(nullptr));
    EXPECT_EQ(callsOf(s.link, "xfer"), std::vector<std::string>{"send.bin"});   // once, by the Dependencies
    ASSERT_TRUE(f->setParameter("Dependencies", ""));
    // The dependencies are empty again, so the copy that fails is the one for Filename_TX, and its
    // failure must make preMake fail.
    s.link.xferOk = false;
    EXPECT_FALSE(f->preMake(nullptr));
    // Fills the fields that are still empty, so the round trip below has real values to carry.
    f->setParameter("Filename_RX", "got.bin");
    f->setParameter("L3_Dst", "192.0.2.1");
    f->setParameter("L4_Dst", "9000");
    expectRoundTrip(s.link, *f);
}

TEST(freePBXElement, questionChainAndSavedAnswers) {
    struct row {
        std::vector<int> answers;
        std::vector<std::string> asked;
        const char* stored;   // build, srtp, tls, tcp
    };
    const std::string b = freePBXElement::buildQuestion, sr = freePBXElement::srtpQuestion,
                      tl = freePBXElement::tlsQuestion, tc = freePBXElement::tcpQuestion;
    // A no to the first question ends the chain. The TCP question depends on the TLS answer: after
    // a yes, as in 1, 0, 1, it is not asked, and after a no, as in 1, 1, 0, 1, it is. A cancelled
    // question keeps 0, and the answers given before it stay stored.
    const row rows[] = {
        {{0}, {b}, "0000"},
        {{1, 0, 1}, {b, sr, tl}, "1010"},
        {{1, 1, 0, 1}, {b, sr, tl, tc}, "1101"},
        {{1, -1}, {b, sr}, "1000"},   // cancelled
    };
    for (const row& r : rows) {
        mediaToolStack s;
        auto* p = dynamic_cast<freePBXElement*>(s.loose("freepbx", "x1"));
        ASSERT_NE(p, nullptr);
        std::vector<std::string> asked;
        size_t next = 0;
        p->askSetupQuestions([&](const std::string& q) {
            asked.push_back(q);
            // Running out of answers counts as a cancel, so a question too many ends the chain and
            // shows up as an extra entry in asked.
            return next < r.answers.size() ? r.answers[next++] : -1;
        });
        EXPECT_EQ(asked, r.asked);
        std::string stored;
        for (const std::string& q : {b, sr, tl, tc}) stored += valueOf(*p, q);
        EXPECT_EQ(stored, r.stored);
        expectRoundTrip(s.link, *p);
    }
}

TEST(toolElements, stackingRules) {
    mediaToolStack s;
    networkElement* sip = s.add<networkElement>("udp", "u5", s.ip);
    auto* sipElement = new testElement(&s.link, "sip1", "sip");
    sip->addChildAndRegister(sipElement);
    // Gives the sip element a child, so the first row asks for an exclusive place on an element
    // that is already in use and still expects a yes.
    sipElement->addChildAndRegister(new testElement(&s.link, "child", "x"));
    networkElement* freshUdp = s.add<networkElement>("udp", "u6", s.ip);
    networkElement* pbx = s.loose("freepbx", "pbx");
    networkElement* cam = s.loose("camera", "c");
    networkElement* ft = s.loose("ft", "f");
    networkElement* snd = s.loose("audio", "a");
    networkElement* gen = s.loose("generator", "g");
    struct row {
        networkElement* upper;
        networkElement* lower;
        bool exclusive;
        bool accepted;
    };
    // The exclusive flag matters for ft on s.udp, which is refused with it and accepted without
    // it, while the childless freshUdp accepts both. Audio and camera may each stand on the other.
    // A null lower element stands for no place at all and is refused.
    const row rows[] = {
        {pbx, sipElement, true, true}, {pbx, s.udp, false, false},   {pbx, nullptr, false, false},
        {cam, s.video, true, true},    {cam, s.audio, false, false}, {cam, snd, true, true},
        {cam, s.udp, true, false},     {cam, freshUdp, true, true},  {ft, freshUdp, true, true},
        {ft, s.udp, true, false},      {ft, s.udp, false, true},     {ft, s.audio, false, false},
        {snd, s.video, false, false},  {snd, s.audio, true, true},   {snd, freshUdp, true, true},
        {snd, gen, true, true},        {snd, cam, true, true},       {snd, nullptr, false, false},
    };
    // The lower element can be null, so the message tests it before asking for its name; the flag
    // is printed too because two rows differ in nothing else.
    for (const row& r : rows)
        EXPECT_EQ(r.upper->canAttach(r.lower, r.exclusive), r.accepted)
            << r.upper->getRawName() << " on " << (r.lower ? r.lower->getRawName() : "nothing") << " " << r.exclusive;
}

} // namespace
} // namespace vq::test
