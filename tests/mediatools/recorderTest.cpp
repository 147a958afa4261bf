// The recorder layer: received PCM recorded into a WAV file in the private temporary folder,
// the names it records under, and the scoring of a capture against a reference file.
#include "mediatools/recorder.h"

#include "core/msg.h"
#include "core/util/platform.h"
#include "mediatools/pesqScore.h"
#include "mediatools/player.h"

#include "common/tempFolder.h"
#include "core/testLayer.h"
#include "mediaFixtures.h"
#include "sip/sipLayerTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace vq {
namespace {

std::unique_ptr<msg> packetOf(const uint8_t* data, size_t n) {
    auto m = std::make_unique<msg>();
    m->setData(data, int(n));
    return m;
}

std::string unique(const std::string& stem) { return stem + "-" + std::to_string(::getpid()); }

struct eventLog {
    std::mutex lock;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard g(lock);
        lines.push_back(line);
    }
    size_t count(const std::string& part) {
        std::lock_guard g(lock);
        size_t n = 0;
        for (auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

TEST(recorderLayer, RecordsReceivedPcmIntoAWavFile) {
    const std::string name = unique("rec") + ".wav";
    const std::string path = privateTempFolder() + "/" + name;
    recorder layer;
    std::string answer;
    ASSERT_TRUE(layer.query({"Start_Recording:@" + name}, answer));
    EXPECT_EQ(answer, "started");
    std::vector<uint8_t> sent(100 * 320);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + i / 320);
    for (int p = 0; p < 100; ++p) {
        auto m = packetOf(sent.data() + p * 320, 320);
        EXPECT_EQ(layer.sendUp(*m), 2);  // consumed without Three_Way
    }
    ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
    EXPECT_EQ(answer, "stopped");
    std::string file = test::readFile(path);
    std::filesystem::remove(path);
    ASSERT_GE(file.size(), 44u);
    uint32_t rate, dataBytes;
    uint16_t channels, bits;
    std::memcpy(&channels, file.data() + 22, 2);
    std::memcpy(&rate, file.data() + 24, 4);
    std::memcpy(&bits, file.data() + 34, 2);
    std::memcpy(&dataBytes, file.data() + 40, 4);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(rate, 8000u);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(bits, 16u);
    ASSERT_EQ(dataBytes, file.size() - 44);
    // The whole call, written in 882-sample frames and what was left at the stop, its last
    // sample included.
    EXPECT_EQ(dataBytes, sent.size());
    EXPECT_EQ(std::memcmp(file.data() + 44, sent.data(), dataBytes), 0);
}

// At 44100 Hz (after an MPEG recording) every 8000-Hz sample is written 5 or 6 times; the call's
// last sample, an odd one, ends the file six times over.
TEST(recorderLayer, TheLastSampleOfACallAt44100HzIsWritten) {
    const std::string first = unique("rec-first") + ".mpeg", name = unique("rec-stretched") + ".wav";
    const std::string path = privateTempFolder() + "/" + name;
    recorder layer;
    std::string answer;
    ASSERT_TRUE(layer.query({"Start_Recording:@" + first}, answer));
    ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
    std::filesystem::remove(privateTempFolder() + "/" + first);
    ASSERT_TRUE(layer.query({"Start_Recording:@" + name}, answer));
    std::vector<int16_t> sent(25 * 160);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = int16_t(i * 3 + 1);
    for (int p = 0; p < 25; ++p) {
        auto m = packetOf(reinterpret_cast<const uint8_t*>(sent.data() + p * 160), 320);
        layer.sendUp(*m);
    }
    ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
    std::string file = test::readFile(path);
    std::filesystem::remove(path);
    ASSERT_GE(file.size(), 44u);
    uint32_t rate;
    std::memcpy(&rate, file.data() + 24, 4);
    EXPECT_EQ(rate, 44100u);
    ASSERT_EQ(file.size() - 44, 25u * 881 * 2);
    std::vector<int16_t> written((file.size() - 44) / 2);
    std::memcpy(written.data(), file.data() + 44, written.size() * 2);
    for (size_t k = written.size() - 6; k < written.size(); ++k) EXPECT_EQ(written[k], sent.back()) << k;
    EXPECT_EQ(written[written.size() - 7], sent[sent.size() - 2]);
}

TEST(recorderLayer, RecordsOnlyInItsDirection) {
    struct row {
        int direction;
        bool up, down;
    };
    for (row r : {row{0, true, false}, row{1, false, true}, row{2, false, false}}) {
        const std::string name = unique("dir") + ".wav", path = privateTempFolder() + "/" + name;
        recorder layer;
        std::string answer;
        ASSERT_TRUE(layer.set("Direction", std::to_string(r.direction)));
        ASSERT_TRUE(layer.query({"Start_Recording:@" + name}, answer));
        std::vector<uint8_t> block(320, 0x11);
        for (int i = 0; i < 12; ++i) {
            auto m = packetOf(block.data(), block.size());
            layer.sendUp(*m);
            layer.sendDown(packetOf(block.data(), block.size()));
        }
        layer.query({"Stop_Recording"}, answer);
        size_t written = test::readFile(path).size() - 44;
        std::filesystem::remove(path);
        EXPECT_EQ(written > 0, r.up || r.down) << "direction " << r.direction;
    }
}

TEST(recorderLayer, ThreeWayPassesWhatItRecordsOnUp) {
    for (int threeWay : {0, 1}) {
        const std::string name = unique("three") + ".wav", path = privateTempFolder() + "/" + name;
        recorder layer;
        std::string answer;
        ASSERT_TRUE(layer.set("Three_Way", std::to_string(threeWay)));
        ASSERT_TRUE(layer.query({"Start_Recording:@" + name}, answer));
        std::vector<uint8_t> block(320, 0x33);
        for (int i = 0; i < 12; ++i) {
            auto m = packetOf(block.data(), block.size());
            EXPECT_EQ(layer.sendUp(*m), threeWay ? 1 : 2) << threeWay;
        }
        layer.query({"Stop_Recording"}, answer);
        EXPECT_GT(test::readFile(path).size(), 44u) << threeWay;
        std::filesystem::remove(path);
    }
}

TEST(recorderLayer, ChoosesItsFileInsideTheTemporaryFolder) {
    const std::string folder = privateTempFolder();
    struct row {
        std::string filename, peer;
        bool starts;
        std::string destination;
    };
    const row rows[] = {
        {"/some/folder/a.wav", "", true, folder + "/a.wav"},
        {"..\\..\\b.wav", "", true, folder + "/b.wav"},
        {"dir/c.wav", "10.0.0.1:5004", true, folder + "/10.0.0.1:5004-c.wav"},
        {"@d.wav", "10.0.0.1:5004", true, folder + "/d.wav"},
        {"@sub/e.wav", "", false, ""},
        {"@../f.wav", "", false, ""},
        {"@", "", false, ""},
        {"", "", false, ""},
        {"dir/", "", false, ""},
    };
    for (const row& r : rows) {
        recorder layer;
        if (!r.peer.empty()) layer.setPeerId(r.peer);
        layer.set("Filename", r.filename);
        EXPECT_EQ(layer.start(), r.starts) << r.filename;
        if (r.starts) {
            EXPECT_EQ(layer.getDestination(), r.destination);
        }
        layer.stopRecording(true);
        if (r.starts) std::filesystem::remove(r.destination);
    }
}

TEST(recorderLayer, ListsItsMembersAndTheScore) {
    recorder layer;
    layer.set("Filename", "x.wav");
    layer.set("Width", "176");
    layer.set("Record_Video", "0");
    layer.set("QoS_Reference", "ref.raw");
    std::string listing = layer.get();
    const std::string id = layer.getId();
    for (const std::string& line : {"set " + id + " Filename \"x.wav\"", "read " + id + " Rate \"8000\"",
                                   "set " + id + " Width \"176\"", "set " + id + " Record_Video \"0\"",
                                   "set " + id + " QoS_Reference \"ref.raw\"", "set " + id + " QoS_Time_Limit \"15\""})
        EXPECT_NE(listing.find(line + "\n"), std::string::npos) << line;
    std::string stat;
    ASSERT_TRUE(layer.getStats(stat, "QoS_Score"));
    EXPECT_EQ(stat, "0.00");
    EXPECT_TRUE(layer.isPacketStat("QoS_Score"));
    ASSERT_TRUE(layer.getStats(stat, ""));
    EXPECT_NE(stat.find("\nQoS_Score"), std::string::npos);
    std::string answer;
    EXPECT_FALSE(layer.query({"Start_Something"}, answer));
    layer.set("Filename", "");
    EXPECT_FALSE(layer.query({"Start_Recording"}, answer));  // no file name
}

class recorderScoring : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new test::tempDir();
        std::string cmd = std::string("sh '") + VQ_SOURCE_DIR + "/tests/mediatools/pesqSignals.sh' '" +
                          folder->path.string() + "' short >/dev/null 2>&1";
        made = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    void SetUp() override {
        if (!made) GTEST_SKIP() << "espeak-ng and sox are needed to make the speech signals";
        refName = unique("qosref") + ".raw";
        std::filesystem::copy_file(*folder / "ref-8000.raw", privateTempFolder() + "/" + refName,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void TearDown() override {
        if (!refName.empty()) std::filesystem::remove(privateTempFolder() + "/" + refName);
    }
    static void send(recorder& layer, const std::string& file) {
        std::string bytes = test::readFile(file);
        for (size_t at = 0; at < bytes.size(); at += 320) {
            auto m = packetOf(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                              std::min<size_t>(320, bytes.size() - at));
            layer.sendUp(*m);
        }
    }
    static inline test::tempDir* folder = nullptr;
    static inline bool made = false;
    std::string refName;
};

TEST_F(recorderScoring, StopAnswersTheScoreOfTheCaptureEverywhere) {
    for (const char* kind : {"identical", "noise20"}) {
        recorder layer;
        eventLog events;
        layer.setEventCallback([&](const std::string& line, void*) { events.add(line); }, nullptr);
        layer.set("QoS_Reference", refName);  // a bare name, found in the temporary folder
        std::string answer, stat;
        ASSERT_TRUE(layer.query({"Start_QoS"}, answer));
        EXPECT_EQ(answer, "started");
        send(layer, *folder / (std::string(kind) + "-8000.raw"));
        ASSERT_TRUE(layer.query({"Stop_QoS"}, answer)) << kind;
        double expected = pesqCompare(*folder / "ref-8000.raw", *folder / (std::string(kind) + "-8000.raw"), 8000);
        EXPECT_NEAR(std::stod(answer), expected, 0.01) << kind;
        EXPECT_EQ(answer.size() - answer.find('.'), 7u);  // six decimals
        char two[32];
        std::snprintf(two, sizeof two, "%.2f", std::stod(answer));
        ASSERT_TRUE(layer.getStats(stat, "QoS_Score"));
        EXPECT_EQ(stat, two);
        EXPECT_EQ(events.count(std::string("QoS ") + two), 1u) << kind;
    }
}

TEST_F(recorderScoring, ASilentCallScoresBadInTheAnswerAndTheEvent) {
    const std::string sparseName = unique("qossparse") + ".raw";
    std::filesystem::copy_file(*folder / "sparse-8000.raw", privateTempFolder() + "/" + sparseName,
                               std::filesystem::copy_options::overwrite_existing);
    for (auto [reference, kind] : {std::pair{refName, "alawsilence"}, {sparseName, "sparsesilence"}}) {
        recorder layer;
        eventLog events;
        layer.setEventCallback([&](const std::string& line, void*) { events.add(line); }, nullptr);
        layer.set("QoS_Reference", reference);
        std::string answer;
        layer.query({"Start_QoS"}, answer);
        send(layer, *folder / (std::string(kind) + "-8000.raw"));
        ASSERT_TRUE(layer.query({"Stop_QoS"}, answer)) << kind;
        EXPECT_LE(std::stod(answer), 1.5) << kind;
        char two[32];
        std::snprintf(two, sizeof two, "QoS %.2f", std::stod(answer));
        EXPECT_EQ(events.count(two), 1u) << kind;
    }
    std::filesystem::remove(privateTempFolder() + "/" + sparseName);
}

TEST_F(recorderScoring, AReferenceLongerThanTheCaptureIsCutToIt) {
    recorder layer;
    layer.set("QoS_Reference", privateTempFolder() + "/" + refName);
    std::string answer;
    layer.query({"Start_QoS"}, answer);
    std::string half = test::readFile(*folder / "identical-8000.raw");
    half.resize(half.size() / 2 & ~size_t(1));
    test::writeFile(*folder / "half.raw", half);
    send(layer, *folder / "half.raw");
    ASSERT_TRUE(layer.query({"Stop_QoS"}, answer));
    EXPECT_GE(std::stod(answer), 4.4);
}

TEST_F(recorderScoring, WithoutAReferenceTheStopFailsAndTheScoreStays) {
    recorder layer;
    std::string answer;
    // No capture running: the stop answers the current score.
    ASSERT_TRUE(layer.query({"Stop_QoS"}, answer));
    EXPECT_EQ(answer, "0.000000");
    layer.query({"Start_QoS"}, answer);
    send(layer, *folder / "identical-8000.raw");
    EXPECT_FALSE(layer.query({"Stop_QoS"}, answer));
    layer.set("QoS_Reference", "/etc/passwd");  // outside the allowed folders
    layer.query({"Start_QoS"}, answer);
    send(layer, *folder / "identical-8000.raw");
    EXPECT_FALSE(layer.query({"Stop_QoS"}, answer));
    EXPECT_EQ(layer.getScore(), 0.0);
}

TEST_F(recorderScoring, TheTimeLimitScoresWithoutAQueryAndAStopAnswersThatScore) {
    recorder layer;
    eventLog events;
    layer.setEventCallback([&](const std::string& line, void*) { events.add(line); }, nullptr);
    layer.set("QoS_Reference", refName);
    layer.set("QoS_Time_Limit", "0");
    std::string answer;
    layer.query({"Start_QoS"}, answer);
    send(layer, *folder / "identical-8000.raw");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::vector<uint8_t> last(320, 0);
    auto m = packetOf(last.data(), last.size());
    layer.sendUp(*m);  // the first packet after the limit ends the capture
    ASSERT_TRUE(layer.query({"Stop_QoS"}, answer));  // waits for the running scoring
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (events.count("QoS ") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(events.count("QoS "), 1u);  // scored once
    EXPECT_GE(layer.getScore(), 4.0);
    EXPECT_NEAR(std::stod(answer), layer.getScore(), 1e-6);
    layer.close();
}

// The score a lone recorder answers for the degraded file against the reference name.
std::string scoreAlone(const std::string& reference, const std::string& degraded) {
    recorder layer;
    layer.set("QoS_Reference", reference);
    std::string answer;
    layer.query({"Start_QoS"}, answer);
    std::string bytes = test::readFile(degraded);
    for (size_t at = 0; at < bytes.size(); at += 320) {
        auto m = packetOf(reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min<size_t>(320, bytes.size() - at));
        layer.sendUp(*m);
    }
    return layer.query({"Stop_QoS"}, answer) ? answer : "(failed)";
}

TEST_F(recorderScoring, TwoRecordersScoringAtOnceEachAnswerTheirScoreAlone) {
    const std::string clean = *folder / "identical-8000.raw", noisy = *folder / "noise20-8000.raw";
    const std::string cleanAlone = scoreAlone(refName, clean), noisyAlone = scoreAlone(refName, noisy);
    ASSERT_NE(cleanAlone, noisyAlone);
    recorder a, b;
    eventLog events;
    for (recorder* r : {&a, &b}) {
        r->set("QoS_Reference", refName);
        r->setEventCallback([&](const std::string& line, void*) { events.add(line); }, nullptr);
    }
    std::string answerA, answerB;
    // Started in the same millisecond: each still captures into a file of its own.
    a.query({"Start_QoS"}, answerA);
    b.query({"Start_QoS"}, answerB);
    auto run = [](recorder& layer, const std::string& file, std::string& answer) {
        std::string bytes = test::readFile(file);
        for (size_t at = 0; at < bytes.size(); at += 320) {
            auto m = packetOf(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                              std::min<size_t>(320, bytes.size() - at));
            layer.sendUp(*m);
        }
        if (!layer.query({"Stop_QoS"}, answer)) answer = "(failed)";
    };
    std::thread ta([&] { run(a, clean, answerA); });
    std::thread tb([&] { run(b, noisy, answerB); });
    ta.join();
    tb.join();
    EXPECT_EQ(answerA, cleanAlone);
    EXPECT_EQ(answerB, noisyAlone);
    EXPECT_EQ(events.count("QoS "), 2u);
}

TEST_F(recorderScoring, AWavReferenceIsDecodedAndBroughtToTheScoringRate) {
    const std::string temp = privateTempFolder() + "/";
    const std::string stem = unique("qoswav");
    std::string wav8 = test::readFile(*folder / "ref-8000.wav");
    ASSERT_GT(wav8.size(), 44u);
    // A header that claims more data than the file holds: what is there is scored.
    std::string overlong = wav8;
    const uint32_t claimed = 0x7ffffff0;
    std::memcpy(overlong.data() + 40, &claimed, 4);
    test::writeFile(temp + stem + "-long.wav", overlong);
    test::writeFile(temp + stem + "-empty.wav", wav8.substr(0, 44));
    test::writeFile(temp + stem + "-tiny.wav", "RIFF?");
    test::commandOutput("sox '" + std::string(*folder / "ref-8000.wav") + "' '" + temp + stem +
                        "-short.wav' trim 0 0.1 2>/dev/null");
    std::filesystem::copy_file(*folder / "ref-8000.wav", temp + stem + "-8000.wav");
    std::filesystem::copy_file(*folder / "ref-16000.wav", temp + stem + "-16000.wav");
    // The reference in the first channel, the same backwards in the second.
    test::commandOutput("sox '" + std::string(*folder / "ref-16000.wav") + "' '" + temp + stem +
                        "-quiet.wav' reverse && sox -M '" + std::string(*folder / "ref-16000.wav") + "' '" + temp +
                        stem + "-quiet.wav' '" + temp + stem + "-stereo.wav' 2>/dev/null");
    std::filesystem::remove(temp + stem + "-quiet.wav");
    const double raw = std::stod(scoreAlone(refName, *folder / "noise20-8000.raw"));
    struct row {
        const char* what;
        std::string file;
        double low, high;
    };
    const row rows[] = {
        {"8000 Hz", "-8000.wav", raw - 0.01, raw + 0.01},
        {"16000 Hz resampled to 8000", "-16000.wav", raw - 0.15, raw + 0.15},
        {"the first channel of a stereo file", "-stereo.wav", raw - 0.15, raw + 0.15},
        {"data length past the end", "-long.wav", raw - 0.01, raw + 0.01},
        {"no samples", "-empty.wav", -0.5, -0.5},
        {"under a quarter second", "-short.wav", -0.5, -0.5},
        {"not a WAV file", "-tiny.wav", -0.5, -0.5},
    };
    for (const row& r : rows) {
        const std::string answer = scoreAlone(stem + r.file, *folder / "noise20-8000.raw");
        ASSERT_NE(answer, "(failed)") << r.what;
        EXPECT_GE(std::stod(answer), r.low) << r.what;
        EXPECT_LE(std::stod(answer), r.high) << r.what;
        std::filesystem::remove(temp + stem + r.file);
    }
}

TEST_F(recorderScoring, ResampleFileConvertsARawFileBetweenRates) {
    recorder layer;
    std::string out;
    ASSERT_TRUE(layer.resampleFile(16000, 8000, *folder / "ref-16000.raw", out));
    EXPECT_EQ(out.rfind(privateTempFolder() + "/fileout", 0), 0u) << out;
    const auto made = test::samplesOf(test::readFile(out));
    const auto sox = test::samplesOf(test::readFile(*folder / "ref-8000.raw"));
    std::filesystem::remove(out);
    // Whole 160-sample blocks in, half as many samples out (the filter's tail included).
    const size_t in = test::readFile(*folder / "ref-16000.raw").size() / 2;
    EXPECT_NEAR(double(made.size()), double((in + 159) / 160 * 80), 40.0);
    EXPECT_GT(test::bestCorrelation(sox, made, 40), 0.98);
    std::string untouched = "unchanged";
    EXPECT_FALSE(layer.resampleFile(16000, 8000, *folder / "none.raw", untouched));
    EXPECT_FALSE(layer.resampleFile(16000, 8000, "", untouched));
    EXPECT_FALSE(layer.resampleFile(0, 8000, *folder / "ref-16000.raw", untouched));
    EXPECT_EQ(untouched, "unchanged");
}

// A player playing the reference over a layer that keeps what it sends; the test hands what
// was sent to the recorder, as an undisturbed call would.
struct qosPlayerStack {
    test::testLayer below{"rtp"};
    player layer;
    qosPlayerStack(const std::string& file, int rate, const std::string& tag) {
        below.setLogLevel(0);
        below.addProtocol("player", &layer);
        layer.setLogLevel(0);
        layer.setTag(tag);
        layer.set("Filename", file);
        layer.set("Sampling_Rate", std::to_string(rate));
        layer.set("Counter", "1");
    }
    ~qosPlayerStack() { layer.close(); }
    // Plays n ticks and answers the bytes they sent.
    std::string play(int n) {
        const size_t from = below.downPayloads.size();
        for (int i = 0; i < n; ++i) layer.play();
        std::string sent;
        for (size_t i = from; i < below.downPayloads.size(); ++i) sent += below.downPayloads[i];
        return sent;
    }
};

void sendBytes(recorder& layer, const std::string& bytes, size_t packet) {
    for (size_t at = 0; at < bytes.size(); at += packet) {
        auto m = packetOf(reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min(packet, bytes.size() - at));
        layer.sendUp(*m);
    }
}

TEST_F(recorderScoring, TheQoSPlayersDumpIsTheReference) {
    const std::string name = unique("qosplay") + ".wav", path = privateTempFolder() + "/" + name;
    std::filesystem::copy_file(*folder / "ref-8000.wav", path);
    qosPlayerStack p(name, 8000, unique("qp"));
    recorder layer;
    layer.set("QoS_Rate", "16000");
    ASSERT_TRUE(layer.set("QoS_Player", unique("qp")));
    const std::string listing = layer.get(), id = layer.getId();
    EXPECT_NE(listing.find("set " + id + " QoS_Rate \"8000\"\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("set " + id + " QoS_Player \"" + p.layer.getName() + "\"\n"), std::string::npos);
    std::string answer;
    ASSERT_EQ(p.layer.query({"Play"}, answer), true);
    ASSERT_TRUE(layer.query({"Start_QoS"}, answer));
    p.play(50);   // sent before the capture starts again: not part of the reference
    ASSERT_TRUE(layer.query({"Start_QoS"}, answer));
    const std::string sent = p.play(1000);
    sendBytes(layer, sent, 320);
    ASSERT_TRUE(layer.query({"Stop_QoS"}, answer));
    EXPECT_GE(std::stod(answer), 4.3);
    EXPECT_TRUE(test::readFile(p.layer.dumpPath()) == sent);  // from the second start on
    std::filesystem::remove(p.layer.dumpPath());
    std::filesystem::remove(path);
    // Only a player or a text-to-speech layer can be the QoS player.
    recorder other;
    other.setTag(unique("notplayer"));
    EXPECT_FALSE(layer.set("QoS_Player", unique("notplayer")));
    EXPECT_FALSE(layer.set("QoS_Player", unique("nosuchlayer")));
}

TEST_F(recorderScoring, OverwriteRateChoosesTheRateOfAPlayersReference) {
    // The player sends at 16000 Hz; the scoring rate is set to 8000 after it was chosen. Off,
    // the dump is scored at the player's rate; on, it is resampled and scored at 8000 Hz.
    const std::string name = unique("qos16k") + ".wav", path = privateTempFolder() + "/" + name;
    std::filesystem::copy_file(*folder / "ref-16000.wav", path);
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "Overwrite_Rate on" : "Overwrite_Rate off");
        const std::string degraded = *folder / (overwrite ? "noise20-8000.raw" : "noise20-16000.raw");
        qosPlayerStack p(name, 16000, unique("qp16"));
        recorder layer;
        ASSERT_TRUE(layer.set("QoS_Player", unique("qp16")));
        layer.set("QoS_Rate", "8000");
        layer.set("Overwrite_Rate", overwrite ? "1" : "0");
        std::string answer;
        ASSERT_EQ(p.layer.query({"Play"}, answer), true);
        layer.query({"Start_QoS"}, answer);
        p.play(1000);
        sendBytes(layer, test::readFile(degraded), overwrite ? 320 : 640);
        ASSERT_TRUE(layer.query({"Stop_QoS"}, answer));
        const std::string dump = p.layer.dumpPath();
        if (!overwrite) {
            const double at16k = pesqCompare(dump, degraded, 16000), at8k = pesqCompare(dump, degraded, 8000);
            ASSERT_GT(std::abs(at16k - at8k), 0.05);  // the rate shows in the score
            EXPECT_NEAR(std::stod(answer), at16k, 0.01);
        } else {
            EXPECT_NEAR(std::stod(answer), pesqCompare(*folder / "ref-8000.raw", degraded, 8000), 0.15);
        }
        std::filesystem::remove(dump);
    }
    std::filesystem::remove(path);
}

// Two local legs of one call: two sip layers of the agent hold a dialog each with the same
// Call-ID. The recorder serves the calling leg; the QoS player serves another call itself and
// the answering leg with an instance of its own, which plays the reference. The recorder takes
// that instance's dump as its reference: the clean speech it received scores as clean (against
// the player itself, which plays the speech under noise, it would not).
TEST_F(recorderScoring, TheReferenceIsThePlayerInstanceServingTheCallsOtherLeg) {
    siplayertest::layerStack calling, answering;
    ASSERT_TRUE(calling.layer.init());
    ASSERT_TRUE(answering.layer.init());
    SipConnection* callingLeg = calling.layer.getEndpoint()->NewConnection("two-legs@192.0.2.10");
    SipConnection* answeringLeg = answering.layer.getEndpoint()->NewConnection("two-legs@192.0.2.10");
    ASSERT_NE(callingLeg, nullptr);
    ASSERT_NE(answeringLeg, nullptr);

    const std::string clean = unique("legclean") + ".wav", noisy = unique("legnoisy") + ".wav";
    std::filesystem::copy_file(*folder / "ref-8000.wav", privateTempFolder() + "/" + clean);
    ASSERT_EQ(std::system(("sox -t raw -r 8000 -c 1 -b 16 -e signed '" + std::string(*folder / "noise5-8000.raw") + "' '" +
                           privateTempFolder() + "/" + noisy + "'").c_str()),
              0);
    qosPlayerStack p(noisy, 8000, unique("qpleg"));
    p.layer.set("Max_Instances", "2");
    // Made without init, so that only the test ticks it (as it ticks the player itself).
    auto* leg = dynamic_cast<player*>(p.layer.newInstance());
    ASSERT_NE(leg, nullptr);
    p.layer.setPeerId("another-call");
    leg->setPeerId(SipConnection::HandleText(answeringLeg->GetHandle()));
    leg->set("Filename", clean);

    recorder layer;
    std::string answer;
    ASSERT_TRUE(layer.set("QoS_Player", unique("qpleg")));
    layer.setPeerId(SipConnection::HandleText(callingLeg->GetHandle()));
    ASSERT_TRUE(p.layer.query({"Play"}, answer));
    ASSERT_TRUE(leg->query({"Play"}, answer));
    ASSERT_TRUE(layer.query({"Start_QoS"}, answer));
    std::string received;
    for (int tick = 0; tick < 1000; ++tick) {
        const size_t from = p.below.downPayloads.size();
        leg->play();
        for (size_t i = from; i < p.below.downPayloads.size(); ++i) received += p.below.downPayloads[i];
        p.layer.play();
    }
    ASSERT_FALSE(received.empty());
    sendBytes(layer, received, 320);
    ASSERT_TRUE(layer.query({"Stop_QoS"}, answer));
    EXPECT_GE(std::stod(answer), 4.3);
    EXPECT_FALSE(leg->dumpPath().empty());
    EXPECT_TRUE(p.layer.dumpPath().empty());   // the player itself kept no dump
    EXPECT_TRUE(test::readFile(leg->dumpPath()) == received);
    std::filesystem::remove(leg->dumpPath());
    for (const std::string& name : {clean, noisy}) std::filesystem::remove(privateTempFolder() + "/" + name);
}

} // namespace
} // namespace vq
