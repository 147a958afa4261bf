// The whole-file media jobs against sox and ffmpeg: the WAV wrapper, the sample-rate tools, the
// raw decoder and the conversion to 8000 Hz mono.
#include "media/mediaConversions.h"

#include "media/ContentEngine.h"

#include "common/tempFolder.h"
#include "mediaFixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vq;
using namespace vq::test;

namespace {

#define NEED_PEERS()                                                        \
    if (!havePeers()) GTEST_SKIP() << "ffmpeg and sox are needed as peers"

std::string rampSamples(size_t count) {
    std::string bytes(count * 2, '\0');
    for (size_t i = 0; i < count; ++i) {
        const int16_t v = int16_t((i * 37) % 20000 - 10000);
        std::memcpy(&bytes[i * 2], &v, 2);
    }
    return bytes;
}

} // namespace

TEST(mediaFileConversions, rawToWavEqualsSoxAndAnEmptyFileGetsAnEmptyDataChunk) {
    NEED_PEERS();
    tempDir d;
    writeFile(d / "in.raw", rampSamples(4000));
    ASSERT_TRUE(rawToWav(d / "in.raw", d / "ours.wav"));
    ASSERT_EQ(std::system(("sox -t raw -r 8000 -e signed -b 16 -c 1 '" + (d / "in.raw") + "' '" + (d / "sox.wav") + "'").c_str()), 0);
    EXPECT_TRUE(readFile(d / "ours.wav") == readFile(d / "sox.wav"));

    writeFile(d / "empty.raw", "");
    ASSERT_TRUE(rawToWav(d / "empty.raw", d / "empty.wav"));
    const std::string empty = readFile(d / "empty.wav");
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(empty.substr(4, 4), std::string("\x24\0\0\0", 4));
    EXPECT_EQ(empty.substr(40, 4), std::string(4, '\0'));
    EXPECT_FALSE(rawToWav(d / "absent.raw", d / "x.wav"));
}

TEST(mediaFileConversions, sampleRateToolsRewriteTheFileInPlace) {
    tempDir d;
    const std::string path = d / "rec.raw";
    writeFile(path, rampSamples(8000));
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(upsample8kTo44k(path));
    const std::vector<int16_t> wide = samplesOf(readFile(path));
    ASSERT_EQ(wide.size(), 44100u);
    const std::vector<int16_t> narrow = samplesOf(rampSamples(8000));
    // Each pair: the first six times, the second five, then the block's last once more.
    EXPECT_EQ(std::vector<int16_t>(wide.begin(), wide.begin() + 11),
              (std::vector<int16_t>{narrow[0], narrow[0], narrow[0], narrow[0], narrow[0], narrow[0], narrow[1], narrow[1],
                                    narrow[1], narrow[1], narrow[1]}));
    EXPECT_EQ(wide[440], narrow[79]);
    EXPECT_EQ(wide[441], narrow[80]);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    writeFile(path, rampSamples(16000));
    ASSERT_TRUE(downsampleTo8k(16000, path));
    const std::vector<int16_t> half = samplesOf(readFile(path));
    const std::vector<int16_t> full = samplesOf(rampSamples(16000));
    ASSERT_EQ(half.size(), 8000u);
    for (size_t i = 0; i < half.size(); ++i) ASSERT_EQ(half[i], full[2 * i]) << i;

    EXPECT_FALSE(upsample8kTo44k(d / "absent.raw"));
    EXPECT_FALSE(downsampleTo8k(16000, d / "absent.raw"));
    // Nothing is left behind beside the file.
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(d.path)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST(mediaFileConversions, decodingAndConvertingToMono8k) {
    NEED_PEERS();
    mediaFile music("music.wav", "sox -n -r 44100 -c 2 -b 16 {} synth 1 sine 440 sine 660 vol 0.5");
    tempDir d;
    int rate = 0;
    ASSERT_TRUE(decodeMediaToRaw(music.path, d / "music.raw", rate));
    EXPECT_EQ(rate, 88200);
    const std::string theirs = commandOutput("ffmpeg -v error -i '" + music.path + "' -f s16le - 2>/dev/null");
    const std::string ours = readFile(d / "music.raw");
    // Whole blocks of 1024 samples.
    ASSERT_EQ(ours.size(), theirs.size() / 2048 * 2048);
    EXPECT_TRUE(ours == theirs.substr(0, ours.size()));
    EXPECT_FALSE(decodeMediaToRawFile(d / "absent.wav", d / "none.raw"));

    ASSERT_TRUE(convertToMono8k(music.path, d / "mono.wav"));
    const std::string probe = commandOutput("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" +
                                            (d / "mono.wav") + "'");
    EXPECT_EQ(probe, "8000,1\n");
    EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + (d / "mono.wav") + "' -f null - 2>&1"), "");
    const std::vector<int16_t> mono = samplesOf(readFile(d / "mono.wav").substr(44));
    EXPECT_NEAR(double(mono.size()), 8000.0, 40.0);
    EXPECT_GE(bestCorrelation(ffmpegDecode(music.path, 8000), mono, 40), 0.98);
}

// Kinds 3 and 4 are written as MPEG and rewritten as AVI or QuickTime: only the new file stays.
TEST(mediaFileConversions, mpegRecordingsAreRewrittenAsAviAndQuickTime) {
    NEED_PEERS();
    tempDir d;
    writeFile(d / "rec.raw", rampSamples(44100));
    for (int kind : {3, 4}) {
        ContentEngine e(nullptr, 0, 0, 18);
        ASSERT_TRUE(e.Activate());
        const std::string mpeg = d / "rec.mpeg";
        ASSERT_TRUE(e.ConvertFromRaw(d / "rec.raw", mpeg, kind, 0, nullptr, nullptr, nullptr));
        std::string result;
        ASSERT_TRUE(e.RemuxToContainer(mpeg, kind, result));
        EXPECT_EQ(result, d / (kind == 3 ? "rec.avi" : "rec.mov"));
        EXPECT_FALSE(std::filesystem::exists(mpeg));
        EXPECT_EQ(commandOutput("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + result + "'"),
                  kind == 3 ? "avi\n" : "\"mov,mp4,m4a,3gp,3g2,mj2\"\n");   // csv quotes the commas
        EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + result + "' -f null - 2>&1"), "");
        std::string none;
        EXPECT_FALSE(e.RemuxToContainer(result, 2, none));
    }
}

TEST(mediaFileConversions, theConverterEntryTakesItsTwoShapesOnly) {
    NEED_PEERS();
    mediaFile music("tune.wav", "sox -n -r 22050 -c 2 -b 16 {} synth 0.5 sine 440");
    tempDir d;
    const std::string mono = d / "mono.wav", copy = d / "copy.mov";
    const struct {
        std::vector<const char*> arguments;
        int result;
    } table[] = {
        {{"dummy", "-i", music.path.c_str(), copy.c_str()}, 0},
        {{"dummy", "-i", music.path.c_str(), "-ac", "1", "-ar", "8000", mono.c_str()}, 0},
        {{"dummy", "-i", music.path.c_str(), "-ac", "2", "-ar", "8000", mono.c_str()}, 1},
        {{"dummy", "-y", music.path.c_str(), copy.c_str()}, 1},
        {{"dummy", "-i", music.path.c_str()}, 1},
        {{"dummy", "-i", "/nonexistent/in.wav", copy.c_str()}, 1},
    };
    for (const auto& t : table) EXPECT_EQ(convertMain(int(t.arguments.size()), t.arguments.data()), t.result) << t.arguments.size();
    EXPECT_EQ(commandOutput("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" + copy + "'"),
              "22050,2\n");
    EXPECT_EQ(commandOutput("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" + mono + "'"),
              "8000,1\n");
}
