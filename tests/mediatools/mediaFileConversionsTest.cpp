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

namespace {

struct frameRecord {
    uint64_t time;
    uint32_t length;
    uint32_t format;
    std::string picture;   // written as given; length is what the record claims
};

void appendLittleEndian(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char(uint8_t(value >> (8 * i)));
}

std::string frameFile(const std::vector<frameRecord>& records) {
    std::string out;
    appendLittleEndian(out, 0x12345678, 4);
    for (const auto& r : records) {
        appendLittleEndian(out, r.time, 8);
        appendLittleEndian(out, r.length, 4);
        appendLittleEndian(out, r.format, 4);
        appendLittleEndian(out, 0, 4);
        out += r.picture;
    }
    return out;
}

// A solid picture of the colour as ffmpeg makes it, bottom-up blue-green-red.
std::string solidPicture(const char* colour, int width, int height) {
    return commandOutput(std::string("ffmpeg -v error -f lavfi -i color=") + colour + ":size=" + std::to_string(width) + "x" +
                         std::to_string(height) + " -frames:v 1 -vf vflip -f rawvideo -pix_fmt bgr24 - 2>/dev/null");
}

} // namespace

// Records are checked before their pictures are read: unknown formats and lengths that do not
// match the format are skipped, a length past the end ends the file.
TEST(mediaFileConversions, videoFrameFilesYieldOnlyRecordsThatFitTheirFormat) {
    tempDir d;
    const std::string small(128 * 96 * 3, '\x11');
    const std::string qcif(176 * 144 * 3, '\x22');
    writeFile(d / "frames.vff", frameFile({{0x100000007, uint32_t(small.size()), 1, small},
                                           {20, uint32_t(small.size()), 9, small},           // no such format
                                           {40, uint32_t(small.size()), 2, small},           // not 176 x 144
                                           {60, uint32_t(qcif.size()), 2, qcif},
                                           {80, uint32_t(qcif.size()), 2, qcif.substr(1)}})); // past the end
    videoFrameFileReader reader;
    ASSERT_TRUE(reader.open(d / "frames.vff"));
    EXPECT_EQ(reader.headerWord(), 0x12345678u);
    videoFrameRecord r;
    ASSERT_TRUE(reader.next(r));
    EXPECT_EQ(r.time, 7u);
    EXPECT_EQ(r.width, 128);
    EXPECT_TRUE(std::string(r.picture.begin(), r.picture.end()) == small);
    ASSERT_TRUE(reader.next(r));
    EXPECT_EQ(r.time, 60u);
    EXPECT_EQ(r.format, 2);
    EXPECT_EQ(r.picture.size(), qcif.size());
    EXPECT_FALSE(reader.next(r));
    EXPECT_FALSE(reader.open(d / "absent.vff"));
}

// Raw audio and two frame files become MPEG and AVI with both streams; the second file's
// picture is the inset at a third of the size, 10 rows below the top and 10 columns in, and
// stays after that file ends.
TEST(mediaFileConversions, recordingsWithVideoAreJoinedWithTheirInset) {
    NEED_PEERS();
    tempDir d;
    const std::string blue = solidPicture("blue", 352, 288), red = solidPicture("red", 352, 288);
    ASSERT_EQ(blue.size(), 352u * 288u * 3u);
    writeFile(d / "audio.raw", rampSamples(44100));
    std::vector<frameRecord> first, second;
    for (uint64_t t = 0; t < 1000; t += 100) first.push_back({t, uint32_t(blue.size()), 3, blue});
    for (uint64_t t = 0; t < 300; t += 100) second.push_back({t, uint32_t(red.size()), 3, red});
    writeFile(d / "one.vff", frameFile(first));
    writeFile(d / "two.vff", frameFile(second));

    for (int kind : {2, 3}) {
        ContentEngine e(nullptr, 352, 288, 15);
        ASSERT_TRUE(e.Activate());
        const std::string name = d / (kind == 2 ? "joined.mpeg" : "joined.avi");
        ASSERT_TRUE(e.ConvertMedia(d / "audio.raw", d / "one.vff", d / "two.vff", name, kind, 0, true, 10, 10, 3, nullptr,
                                   nullptr, nullptr));
        EXPECT_EQ(::access(name.c_str(), R_OK), 0) << name;
        if (kind == 3) {
            EXPECT_NE(::access((d / "joined.mpeg").c_str(), F_OK), 0) << "the mpeg file stays";
        }
        EXPECT_EQ(commandOutput("ffprobe -v error -show_entries stream=codec_type,width,height,sample_rate -of csv=p=0 '" + name +
                                "' | sort"),
                  "audio,44100\nvideo,352,288\n") << name;
        EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + name + "' -f null - 2>&1"), "") << name;
        // Picture 12 (800 ms), top-down: the inset covers rows 10..105 and columns 10..126.
        const std::string picture = commandOutput("ffmpeg -v error -i '" + name +
                                                  "' -vf 'select=eq(n\\,12)' -vframes 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
        ASSERT_EQ(picture.size(), 352u * 288u * 3u) << name;
        auto isRed = [&](int row, int column) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&picture[(size_t(row) * 352 + size_t(column)) * 3]);
            return p[0] > 160 && p[2] < 90;
        };
        auto isBlue = [&](int row, int column) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&picture[(size_t(row) * 352 + size_t(column)) * 3]);
            return p[2] > 160 && p[0] < 90;
        };
        const struct {
            int row, column;
            bool inset;
        } points[] = {{14, 14, true}, {58, 68, true}, {101, 122, true}, {5, 68, false},
                      {58, 5, false}, {110, 68, false}, {58, 131, false}, {200, 200, false}};
        for (const auto& p : points)
            EXPECT_TRUE(p.inset ? isRed(p.row, p.column) : isBlue(p.row, p.column)) << name << " " << p.row << "," << p.column;
    }
    ContentEngine e(nullptr, 352, 288, 15);
    ASSERT_TRUE(e.Activate());
    EXPECT_FALSE(e.ConvertMedia(d / "audio.raw", d / "one.vff", d / "two.vff", d / "x.raw", 1, 0, true, 10, 10, 3, nullptr,
                                nullptr, nullptr));
    EXPECT_FALSE(e.ConvertMedia(d / "audio.raw", d / "one.vff", d / "absent.vff", d / "x.mpeg", 2, 0, true, 10, 10, 3,
                                nullptr, nullptr, nullptr));
}

// A media file split into raw 8000 Hz audio and its pictures with their time stamps.
TEST(mediaFileConversions, mediaFilesSplitIntoRawAudioAndPictures) {
    NEED_PEERS();
    mediaFile f("clip.mp4", "ffmpeg -v error -f lavfi -i testsrc=size=176x144:rate=10:duration=1 -f lavfi -i "
                            "sine=frequency=500:sample_rate=16000:duration=1 -c:v mpeg4 -c:a aac -shortest {}");
    ASSERT_TRUE(f.exists());
    tempDir d;
    ContentEngine e(nullptr, 0, 0, 18);
    ASSERT_TRUE(e.Activate());
    ASSERT_TRUE(e.DemuxToFiles(f.path, d / "audio.raw", d / "pictures.bin"));
    EXPECT_NEAR(double(readFile(d / "audio.raw").size()) / 16000, 1.0, 0.1);
    const std::string pictures = readFile(d / "pictures.bin");
    const size_t record = 8 + 176 * 144 * 3;
    ASSERT_EQ(pictures.size() % record, 0u);
    EXPECT_EQ(pictures.size() / record, 10u);
    uint32_t lastTime = 0;
    for (size_t at = 0; at < pictures.size(); at += record) {
        uint32_t time, length;
        std::memcpy(&time, &pictures[at], 4);
        std::memcpy(&length, &pictures[at + 4], 4);
        EXPECT_EQ(length, 176u * 144u * 3u);
        if (at) {
            EXPECT_GT(time, lastTime);
        }
        lastTime = time;
    }
    EXPECT_NEAR(lastTime, 900, 60);
    EXPECT_FALSE(e.DemuxToFiles(d / "absent.mp4", d / "a.raw", d / "p.bin"));
}

// Boxes hold their fields big-endian, their first child inside their size and their next
// sibling after it; serializing again gives the same bytes.
TEST(mediaFileConversions, mediaBoxesSerializeAsSizePrefixedTrees) {
    MediaBox moov("moov", 0), mvhd("mvhd", 3), free("free", 1);
    EXPECT_TRUE(mvhd.AddValue("version", 0, 1, 0));
    EXPECT_TRUE(mvhd.AddValue("scale", 1, 1, 600));
    EXPECT_TRUE(mvhd.AddValue("pair", 2, 2, 0x0102));
    EXPECT_FALSE(mvhd.AddField("extra", 0, 1, nullptr));
    EXPECT_FALSE(moov.AddField("any", 1, 1, nullptr));
    moov.SetChild(&mvhd);
    moov.SetNext(&free);
    const uint8_t zero[2] = {0, 0};
    EXPECT_TRUE(free.AddField("pad", 0, 2, zero));
    std::vector<uint8_t> bytes, again;
    ASSERT_TRUE(moov.Serialize(bytes));
    const std::vector<uint8_t> expected = {0, 0, 0, 25, 'm', 'o', 'o', 'v',                   // moov: 8 + 17
                                           0, 0, 0, 17, 'm', 'v', 'h', 'd', 0, 0, 0, 2, 0x58, 1, 2, 1, 2,
                                           0, 0, 0, 10, 'f', 'r', 'e', 'e', 0, 0};
    EXPECT_EQ(bytes, expected);
    ASSERT_TRUE(moov.Serialize(again));
    EXPECT_EQ(again, expected);
    // A box that is its own child is refused.
    MediaBox loop("loop", 0);
    loop.SetChild(&loop);
    EXPECT_FALSE(loop.Serialize(bytes));
}
