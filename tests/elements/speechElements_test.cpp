// The text-to-speech and speech recognition elements: the voices the agent reports, the "new"
// lines, the settings of an apply, Say and its state, and where they may stand.
#include "mediaToolStack.h"

#include "elements/media/asrElement.h"
#include "elements/media/ttsElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

// Each reply is split at the commas and each entry at " = ", and only the name after it is kept,
// so the number in front never reaches the list. The rows with an empty reply and with bare commas
// must both give an empty list, not a list of empty names.
TEST(ttsElement, voiceReplyParsing) {
    struct row {
        const char* reply;
        std::vector<std::string> voices;
    };
    const row rows[] = {
        {"0 = en-US Amy,1 = de", {"en-US Amy", "de"}},
        {"0 = en,nothing,2 = fr\r\n", {"en", "fr"}},   // an entry without " = " is skipped
        {"", {}},
        {",,,", {}},
        {"0 = a\nb,1 = ", {"a.b"}},   // no line end reaches a choice; an empty name is none
    };
    for (const row& r : rows) EXPECT_EQ(ttsElement::parseVoiceList(r.reply), r.voices) << r.reply;
}

TEST(ttsElement, voicesFromTheAgentBecomeTheVoiceChoice) {
    // The reply has to be scripted before add(), because the voice request has already been
    // recorded when add() returns.
    mediaToolStack s;
    s.link.replies["get List_Voices"] = "0 = alan,1 = betty,2 = carl";
    // Set beforehand so that the comparison below sees what creating the element left in the link,
    // not the link's own default.
    s.link.timeout = 99;
    auto* t = s.add<ttsElement>("tts", "t1", s.audio);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(callsOf(s.link, "request"), std::vector<std::string>{"get List_Voices"});
    EXPECT_EQ(s.link.timeout, t->getRequestTimeout());
    auto voice = t->findParameter("Voice");
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(voice->choices, (std::vector<std::string>{"alan", "betty", "carl"}));
    EXPECT_EQ(t->buildNewCommand(), "new/\"t1\" \"r1\" tts 0");
    // The value of Voice is an index into the choices, and that index goes into the "new" line:
    // "2" stands for carl, but the line ends in 2.
    EXPECT_TRUE(t->setParameter("Voice", "2"));
    EXPECT_EQ(t->buildNewCommand(), "new/\"t1\" \"r1\" tts 2");
    EXPECT_TRUE(t->setParameter("Voice", "5"));   // beyond the voices: the first
    EXPECT_EQ(valueOf(*t, "Voice"), "0");
    // Two kinds of bad index behave differently: 5 is accepted and turned into 0, while a number
    // too large for 32 bits is refused.
    EXPECT_FALSE(t->setParameter("Voice", "99999999999"));

    // Without an answer there is no Voice row, and the first voice is asked for.
    mediaToolStack quiet;
    auto* t2 = quiet.add<ttsElement>("tts", "t2", quiet.audio);
    EXPECT_FALSE(declares(*t2, "Voice"));
    EXPECT_EQ(t2->buildNewCommand(), "new/\"t2\" \"r1\" tts 0");
}

TEST(ttsElement, applyPushesTheTextAndSaysItUnlessPlayOnMedia) {
    mediaToolStack s;
    auto* t = s.add<ttsElement>("tts", "t1", s.audio);
    EXPECT_EQ(t->getDisplayName(), "Text-to-Speech");
    EXPECT_FALSE(enabled(*t, "Say"));
    EXPECT_FALSE(offered(*t, "Say"));
    // The text comes before Say, since Say is not enabled while the text is empty. The inner
    // quotes must reach the setting unescaped.
    ASSERT_TRUE(t->setParameter("Text", "One \"two\" three"));
    ASSERT_TRUE(t->setParameter("Say", "1"));
    EXPECT_TRUE(enabled(*t, "Say"));
    EXPECT_TRUE(enabled(*t, "Play_On_Media"));
    // With this answer the Say query counts as successful, which is what moves the element into
    // its playing state.
    s.link.replies["query t1 Say *none*"] = "saying";
    const std::vector<std::string> names = {"Text", "Counter", "Sampling_Rate", "Play", "Play_On_Media"};
    EXPECT_EQ(ownSettings(s.link, *t, 5, names),
              (std::vector<std::string>{"Text=One \"two\" three", "Counter=-1", "Sampling_Rate=8000", "Play=1",
                                        "Play_On_Media=0"}));
    // The text itself travels only as a setting. The query carries the fixed word *none* in its
    // place.
    EXPECT_EQ(callsOf(s.link, "query"), std::vector<std::string>{"t1 Say *none*"});
    EXPECT_TRUE(t->isPlaying());
    EXPECT_TRUE(offered(*t, "Stop_Playing"));
    EXPECT_FALSE(offered(*t, "Say"));
    // The event ends the playing state although onEvent() returns false, so the result does not
    // tell whether the state changed.
    EXPECT_FALSE(t->onEvent("stopped speech ()"));
    EXPECT_FALSE(t->isPlaying());

    // The Say answer is still scripted here, so the missing query comes from Play_On_Media alone.
    ASSERT_TRUE(t->setParameter("Play_On_Media", "1"));
    ownSettings(s.link, *t, 5, names);
    EXPECT_TRUE(callsOf(s.link, "query").empty());

    // An empty text switches Say off.
    ASSERT_TRUE(t->setParameter("Text", ""));
    EXPECT_EQ(valueOf(*t, "Say"), "0");
    EXPECT_FALSE(offered(*t, "Say"));
    expectRoundTrip(s.link, *t);
}

TEST(speechElements, asrNewLineAndStacking) {
    mediaToolStack s;
    // a1 stays on s.audio for the rest of the test, and the exclusive check further down relies on
    // it.
    auto* a = s.add<asrElement>("asr", "a1", s.audio);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getDisplayName(), "Automatic Speech Recognition");
    EXPECT_EQ(a->buildNewCommand(), "new/\"a1\" \"r1\" asr");
    EXPECT_FALSE(a->setParameter("Max_Instances", "0"));
    EXPECT_TRUE(a->setParameter("Max_Instances", "3"));
    expectRoundTrip(s.link, *a);

    networkElement* tts = s.loose("tts", "t");
    networkElement* asr = s.loose("asr", "a");
    // A second audio element with nothing on it, because s.audio is already occupied and would
    // fail an exclusive check for that reason.
    networkElement* audio = new testElement(&s.link, "snd", "audio");
    s.link.keepDetached(audio);
    EXPECT_TRUE(tts->canAttach(s.video, false));
    EXPECT_TRUE(tts->canAttach(audio, true));
    EXPECT_TRUE(tts->canAttach(asr, true));
    EXPECT_FALSE(tts->canAttach(s.audio, true));   // it carries a1
    // The two types differ here: tts takes the loose audio element even exclusively, asr refuses
    // it even when exclusivity is not asked for, yet each accepts the other below it.
    EXPECT_FALSE(asr->canAttach(audio, false));
    EXPECT_TRUE(asr->canAttach(tts, true));
    EXPECT_FALSE(asr->canAttach(s.udp, false));
    EXPECT_FALSE(asr->canAttach(nullptr, false));
}

} // namespace
} // namespace vq::test
