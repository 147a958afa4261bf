// The text-to-speech layer speaking through espeak-ng into a layer that keeps what comes down,
// its voice list against espeak-ng's own, and the speech recognition layer against
// pocketsphinx's command-line recogniser on the same file.
#include "mediatools/asr.h"
#include "mediatools/speechEngine.h"
#include "mediatools/tts.h"

#include "core/testLayer.h"
#include "core/util/platform.h"
#include "emulation/emuEventLog.h"
#include "common/tempFolder.h"
#include "mediaFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <sstream>

using namespace vq;
using namespace vq::test;

namespace {

#define NEED_SPEECH_PEERS()                                                                        \
    if (!haveTool("espeak-ng") || !haveTool("sox") || !haveTool("ffmpeg"))                         \
    GTEST_SKIP() << "espeak-ng, sox and ffmpeg are needed as peers"

std::string blanked(std::string name) {
    for (char& c : name)
        if (c == '_') c = ' ';
    return name;
}

// espeak-ng's own voice list: the names of `espeak-ng --voices` in its order, and the language
// of each.
struct voiceTable {
    std::vector<std::string> names, languages;
    voiceTable() {
        std::istringstream lines(commandOutput("espeak-ng --voices 2>/dev/null"));
        std::string line;
        std::getline(lines, line);   // the heading
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string priority, language, gender, name;
            if (words >> priority >> language >> gender >> name) {
                names.push_back(blanked(name));
                languages.push_back(language);
            }
        }
    }
    int indexOf(const std::string& language) const {
        for (size_t i = 0; i < languages.size(); ++i)
            if (languages[i] == language) return int(i);
        return -1;
    }
};

// Stands in for the rtp layer below the speaker.
struct speakingStack {
    testLayer below{"rtp"};
    tts layer;
    eventLog events;
    speakingStack() {
        below.setLogLevel(0);
        below.addProtocol("tts", &layer);
        layer.setLogLevel(0);
        layer.setTag("t1");
        events.attach(layer);
        // The voice object as init makes it, without the player's own 20 ms tick: the test
        // ticks by hand.
        sapiInit();
    }
    ~speakingStack() {
        layer.close();
        const std::string spoken = layer.getFilename();
        if (!spoken.empty()) ::unlink(spoken.c_str());
    }
    std::string query(const std::vector<std::string>& words) {
        std::string reply;
        return layer.query(words, reply) ? reply : "(failed)";
    }
    // Ticks until the file has played through.
    void playThrough() {
        for (int i = 0; i < 2000 && layer.isPlaying(); ++i) layer.play();
    }
    std::vector<int16_t> sent() {
        std::string all;
        for (const std::string& p : below.downPayloads) all += p;
        return samplesOf(all);
    }
    std::vector<std::string> eventWords() {
        std::vector<std::string> out;
        for (const std::string& line : events.snapshot()) {
            std::istringstream words(line.substr(std::string("event t1 ").size()));
            std::string first;
            words >> first;
            out.push_back(first);
        }
        return out;
    }
};

// Energy of each 10 ms of 8000 Hz samples.
std::vector<int16_t> envelope(const std::vector<int16_t>& samples) {
    std::vector<int16_t> out;
    for (size_t at = 0; at + 80 <= samples.size(); at += 80) {
        double sum = 0;
        for (size_t i = at; i < at + 80; ++i) sum += double(samples[i]) * samples[i];
        out.push_back(int16_t(std::min(sum / 80 / 32768.0, 32767.0)));
    }
    return out;
}

std::vector<int16_t> louder(std::vector<int16_t> samples) {
    for (int16_t& s : samples) s = int16_t(std::clamp(int32_t(s) * 4, -32767, 32767));
    return samples;
}

} // namespace

TEST(speechEngine, theVoicesAreEspeaksInItsOrder) {
    NEED_SPEECH_PEERS();
    const voiceTable expected;
    ASSERT_GT(expected.names.size(), 1u);
    std::string wanted;
    for (size_t i = 0; i < expected.names.size(); ++i)
        wanted += (i ? "," : "") + std::to_string(i) + " = " + expected.names[i];
    EXPECT_EQ(blanked(listVoices()), wanted);
}

TEST(ttsLayer, saysItsTextWithTheChosenVoiceLikeEspeakDoes) {
    NEED_SPEECH_PEERS();
    const voiceTable voices;
    const int english = voices.indexOf("en-us");
    ASSERT_GE(english, 0);
    speakingStack s;
    ASSERT_TRUE(s.layer.set("Voice", std::to_string(english)));
    ASSERT_TRUE(s.layer.set("Text", "one two three four five"));
    ASSERT_EQ(s.query({"Say"}), "started");
    const std::string spoken = s.layer.getFilename();
    EXPECT_EQ(spoken.rfind(getTempFolder() + "tts", 0), 0u) << spoken;
    s.playThrough();
    ASSERT_FALSE(s.below.downPayloads.empty());
    for (const std::string& p : s.below.downPayloads) ASSERT_EQ(p.size(), 320u);
    EXPECT_EQ(s.eventWords(), (std::vector<std::string>{"started", "finished"}));

    // What was sent is the spoken file at four times its level, sample for sample.
    const std::string file = readFile(spoken);
    ASSERT_GT(file.size(), 44u);
    const std::vector<int16_t> inFile = louder(samplesOf(file.substr(44)));
    const std::vector<int16_t> sent = s.sent();
    ASSERT_LE(sent.size(), inFile.size());
    ASSERT_GT(sent.size() + 160, inFile.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], inFile[i]) << i;

    // And it sounds like espeak-ng itself: the same energy over time, about as long.
    const std::vector<int16_t> reference = louder(samplesOf(commandOutput(
        "espeak-ng -v en-us --stdout 'one two three four five' 2>/dev/null | sox -t wav - -t raw -e signed -b 16 "
        "-c 1 -r 8000 - 2>/dev/null")));
    ASSERT_FALSE(reference.empty());
    EXPECT_GE(bestCorrelation(envelope(reference), envelope(sent), 10), 0.9);
    EXPECT_NEAR(double(sent.size()), double(reference.size()), 0.15 * double(reference.size()));
    // espeak-ng's peaks are far above a quarter of full scale: the gain clamps them.
    EXPECT_GT(std::count_if(sent.begin(), sent.end(), [](int16_t v) { return v == 32767 || v == -32767; }), 0) << *std::max_element(inFile.begin(), inFile.end()) << " " << *std::max_element(reference.begin(), reference.end());
}

TEST(ttsLayer, sayTakesItsTextFromTheQueryUnlessItIsNone) {
    NEED_SPEECH_PEERS();
    struct row {
        std::vector<std::string> words;
        std::string stored, answer, textAfter;
    } const rows[] = {
        {{"Say", "*none*"}, "hello there", "started", "hello there"},
        {{"Say", "good", "morning"}, "hello there", "started", "good morning"},
        {{"Say"}, "hello", "started", "hello"},
        {{"Say"}, "", "(failed)", ""},
        {{"Speak"}, "hello", "(failed)", "hello"},
    };
    for (const row& r : rows) {
        speakingStack s;
        s.layer.set("Text", r.stored);
        EXPECT_EQ(s.query(r.words), r.answer) << r.words.size() << " " << r.stored;
        EXPECT_EQ(s.layer.getText(), r.textAfter);
        s.playThrough();
        EXPECT_EQ(!s.below.downPayloads.empty(), r.answer == "started");
    }
}

// Each Say speaks into a new file; the one before it goes, and the last goes with the layer's
// close, so a long session leaves no spoken files behind.
TEST(ttsLayer, spokenFilesDoNotPileUp) {
    NEED_SPEECH_PEERS();
    speakingStack s;
    s.layer.set("Text", "one");
    ASSERT_EQ(s.query({"Say"}), "started");
    const std::string first = s.layer.getFilename();
    s.playThrough();
    ASSERT_EQ(s.query({"Say", "two"}), "started");
    const std::string second = s.layer.getFilename();
    ASSERT_NE(first, second);
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));
    s.playThrough();
    s.layer.close();
    EXPECT_FALSE(std::filesystem::exists(second));
}

TEST(ttsLayer, withoutAVoiceObjectSayFails) {
    NEED_SPEECH_PEERS();
    speakingStack s;
    s.layer.set("Text", "hello");
    sapiRelease();
    EXPECT_EQ(s.query({"Say"}), "(failed)");
    EXPECT_TRUE(sapiInit());
    EXPECT_EQ(s.query({"Say"}), "started");
}

// With Play_On_Media the call's media starting says the text and its end stops it; the Play flag
// is not consulted.
TEST(ttsLayer, theCallsMediaStartsAndStopsTheSpeechWithPlayOnMedia) {
    NEED_SPEECH_PEERS();
    for (const char* onMedia : {"0", "1"}) {
        speakingStack s;
        s.layer.set("Text", "hello there");
        s.layer.set("Play", "0");
        s.layer.set("Play_On_Media", onMedia);
        s.layer.onMediaState(nullptr, true);
        EXPECT_EQ(s.layer.isPlaying(), std::string(onMedia) == "1") << onMedia;
        s.layer.play();
        s.layer.onMediaState(nullptr, false);
        EXPECT_FALSE(s.layer.isPlaying()) << onMedia;
        EXPECT_EQ(s.below.downPayloads.size(), std::string(onMedia) == "1" ? 1u : 0u) << onMedia;
    }
}

TEST(ttsLayer, listsVoiceTextAndTheVoices) {
    NEED_SPEECH_PEERS();
    speakingStack s;
    s.layer.set("Voice", "3");
    s.layer.set("Text", "hello");
    const std::string listing = s.layer.get();
    const std::string id = s.layer.getId();
    const std::string tail = "set " + id + " Voice 3\nset " + id + " Text \"hello\"\nread " + id +
                             " Capabilities \"" + listVoices() + "\"";
    ASSERT_GE(listing.size(), tail.size());
    EXPECT_EQ(listing.substr(listing.size() - tail.size()), tail);
    EXPECT_EQ(listing.find("Sampling_Rate"), std::string::npos);
    auto* twin = dynamic_cast<tts*>(s.layer.clone());
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->getVoice(), 3);
    EXPECT_EQ(twin->getText(), "hello");
    delete twin;
}

// ---- recognition ------------------------------------------------------------------------------

namespace {

std::vector<std::string> lowerWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        for (char& c : w) c = char(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(w);
    }
    return out;
}

struct recognisingLayer {
    asr layer;
    eventLog events;
    recognisingLayer() {
        layer.setLogLevel(0);
        layer.setTag("a1");
        events.attach(layer);
    }
    std::vector<std::string> eventTexts() {
        std::vector<std::string> out;
        for (const std::string& line : events.snapshot()) out.push_back(line.substr(std::string("event a1 ").size()));
        return out;
    }
};

} // namespace

TEST(asrLayer, recognisesAsPocketsphinxDoesOnTheSameFile) {
    NEED_SPEECH_PEERS();
    if (!haveTool("pocketsphinx_continuous")) GTEST_SKIP() << "pocketsphinx_continuous is needed as a peer";
    mediaFile f("speech.wav", "espeak-ng -v en-us --stdout 'the quick brown fox jumps over the lazy dog' | sox -t wav - "
                              "-r 16000 -c 1 -b 16 {}");
    ASSERT_TRUE(f.exists());
    const std::string expected =
        commandOutput("pocketsphinx_continuous -infile '" + f.path + "' -logfn /dev/null 2>/dev/null");
    recognisingLayer r;
    ASSERT_TRUE(r.layer.set("Filename", f.name));
    std::string reply;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.layer.query({"Recognize"}, reply));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(reply, "recognizing");
    const std::vector<std::string> events = r.eventTexts();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].rfind("recognized:", 0), 0u) << events[0];
    const std::vector<std::string> words = lowerWords(events[0].substr(11)), wanted = lowerWords(expected);
    EXPECT_FALSE(wanted.empty());
    // The recognition stops at the file's length plus a second: on a machine too loaded to finish
    // by then it answers with the words the decoder had, its best guess for the part it heard
    // (not always the start of what it hears in the whole file).
    const auto fileLength = std::chrono::milliseconds(int64_t(std::filesystem::file_size(f.path)) * 1000 / 16000);
    if (took < fileLength + std::chrono::milliseconds(1000)) {
        EXPECT_EQ(words, wanted);
    }
    EXPECT_EQ(events[1], "finished\n");
    EXPECT_EQ(lowerWords(r.layer.getText()), words);
    const std::string listing = r.layer.get();
    const std::string line = "\nread " + r.layer.getId() + " Text \"" + r.layer.getText() + "\"\n";
    ASSERT_GE(listing.size(), line.size());
    EXPECT_EQ(listing.substr(listing.size() - line.size()), line);
    EXPECT_EQ(listing.find("QoS_Rate"), std::string::npos);
}

// Two phrases a second apart: the recogniser splits the file where the speech pauses, as
// pocketsphinx_continuous does, and the text is the last phrase.
TEST(asrLayer, aFileOfTwoPhrasesGivesTheLastPhraseAsPocketsphinxSplitsIt) {
    NEED_SPEECH_PEERS();
    if (!haveTool("pocketsphinx_continuous")) GTEST_SKIP() << "pocketsphinx_continuous is needed as a peer";
    mediaFile f("phrases.wav", "espeak-ng -v en-us -w {}.a.wav 'hello world' && espeak-ng -v en-us -w {}.b.wav "
                               "'how are you today' && sox -n -r 22050 -c 1 -b 16 {}.gap.wav trim 0 1 && sox {}.a.wav "
                               "{}.gap.wav {}.b.wav -r 16000 -c 1 -b 16 {}; rm -f {}.a.wav {}.b.wav {}.gap.wav");
    ASSERT_TRUE(f.exists());
    std::istringstream lines(commandOutput("pocketsphinx_continuous -infile '" + f.path + "' -logfn /dev/null 2>/dev/null"));
    std::vector<std::string> phrases;
    for (std::string line; std::getline(lines, line);)
        if (!lowerWords(line).empty()) phrases.push_back(line);
    ASSERT_EQ(phrases.size(), 2u) << "the peer heard no pause";
    recognisingLayer r;
    ASSERT_TRUE(r.layer.set("Filename", f.name));
    std::string reply;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.layer.query({"Recognize"}, reply));
    const auto took = std::chrono::steady_clock::now() - started;
    const auto fileLength = std::chrono::milliseconds(int64_t(std::filesystem::file_size(f.path)) * 1000 / 32000);
    if (took >= fileLength + std::chrono::milliseconds(1000)) GTEST_SKIP() << "too loaded to recognise in time";
    const std::vector<std::string> events = r.eventTexts();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(lowerWords(events[0].substr(std::string("recognized:").size())), lowerWords(phrases.back())) << events[0];
    EXPECT_EQ(lowerWords(r.layer.getText()), lowerWords(phrases.back()));
}

TEST(asrLayer, aMissingOrUnreadableFileGivesOnlyFinished) {
    for (const std::string name : {"", "no-such-file.wav", "/etc/hostname", "../outside.wav"}) {
        recognisingLayer r;
        r.layer.set("Filename", name);
        std::string reply;
        ASSERT_TRUE(r.layer.query({"Recognize"}, reply)) << name;
        EXPECT_EQ(reply, "recognizing");
        EXPECT_EQ(r.eventTexts(), (std::vector<std::string>{"finished\n"})) << name;
        EXPECT_EQ(r.layer.getText(), "");
    }
    recognisingLayer r;
    std::string reply;
    EXPECT_FALSE(r.layer.query({"Recognize", "now"}, reply));
    EXPECT_FALSE(r.layer.query({"Recognise"}, reply));
}

TEST(asrLayer, recordsAsARecorderDoes) {
    const std::string name = "asr" + std::to_string(::getpid()) + ".wav";
    recognisingLayer r;
    std::string reply;
    ASSERT_TRUE(r.layer.query({"Start_Recording:@" + name}, reply));
    EXPECT_EQ(reply, "started");
    std::vector<uint8_t> block(320, 0x21);
    for (int i = 0; i < 20; ++i) {
        msg m;
        m.setData(block.data(), int(block.size()));
        r.layer.sendUp(m);
    }
    ASSERT_TRUE(r.layer.query({"Stop_Recording"}, reply));
    const std::string path = privateTempFolder() + "/" + name;
    const std::string file = readFile(path);
    ::unlink(path.c_str());
    ASSERT_GT(file.size(), 44u);
    EXPECT_EQ(file.substr(44), std::string(file.size() - 44, '\x21'));
}
