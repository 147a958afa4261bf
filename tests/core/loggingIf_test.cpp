#include "core/loggingIf.h"
#include "core/objectLogger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A layer-like object whose log name is its type key.
class udpLike : public vq::loggingIf {
public:
    std::string getLogName() override { return "udp"; }
};

class collectingSink : public vq::sessionSink {
public:
    bool writeStr(const std::string& text) override
    {
        lines.push_back(text);
        return true;
    }
    std::vector<std::string> lines;
};

const std::string stamp = R"([A-Z][a-z]{2} \d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} )";

class loggingIfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = ::testing::TempDir() + "vq_log_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        layer.setLogLevel(vq::loggingIf::logInfo);
        ASSERT_TRUE(layer.openLogFile(path));
        EXPECT_EQ(layer.getLogFileName(), path);
    }
    void TearDown() override
    {
        layer.closeLogFile();
        unlink(path.c_str());
    }
    std::string content()
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool matches(const std::string& pattern) { return std::regex_match(content(), std::regex(pattern)); }

    std::string path;
    udpLike layer;
};

TEST_F(loggingIfTest, lineHasStampTextNameAndNewline)
{
    EXPECT_TRUE(layer.log(vq::loggingIf::logDebug, "%s: %s gets %d bytes", "protocol::in", "udp", 12));
    EXPECT_TRUE(matches(stamp + R"(protocol::in: udp gets 12 bytes \(udp\)\n)")) << content();
}

TEST_F(loggingIfTest, formatEndingInNewlinePutsNameAfterItAndNoFinalNewline)
{
    layer.log(vq::loggingIf::logDebug, "%s: first\n", "a::b");
    layer.log(vq::loggingIf::logDebug, "%s: second", "a::b");
    EXPECT_TRUE(matches(stamp + R"(a::b: first\n \(udp\))" + stamp + R"(a::b: second \(udp\)\n)")) << content();
}

TEST_F(loggingIfTest, repeatedLineIsWrittenOnceUntilAnotherComesBetween)
{
    for (const char* word : {"same", "same", "other", "same"})
        EXPECT_TRUE(layer.log(vq::loggingIf::logDebug, "%s: %s", "t", word));
    EXPECT_TRUE(matches(stamp + R"(t: same \(udp\)\n)" + stamp + R"(t: other \(udp\)\n)" + stamp +
                        R"(t: same \(udp\)\n)"))
        << content();
}

TEST_F(loggingIfTest, levelFiltersLinesAboveTheObjectLevel)
{
    layer.setLogLevel(vq::loggingIf::logError);
    EXPECT_TRUE(layer.log(vq::loggingIf::logError, "%s: kept", "t"));
    EXPECT_FALSE(layer.log(vq::loggingIf::logDebug, "%s: dropped", "t"));
    EXPECT_TRUE(matches(stamp + R"(t: kept \(udp\)\n)")) << content();

    layer.setLogLevel(vq::loggingIf::logDisabled);
    EXPECT_FALSE(layer.log(vq::loggingIf::logCritical, "%s: off", "t"));
}

TEST_F(loggingIfTest, sessionSinkGetsLineWithoutStamp)
{
    collectingSink sink;
    layer.setSessionSink(&sink, false);
    layer.log(vq::loggingIf::logDebug, "%s: only session", "t");
    EXPECT_EQ(content(), "");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "t: only session (udp)\n");

    layer.setSessionSink(&sink, true);
    layer.log(vq::loggingIf::logDebug, "%s: both", "t");
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[1], "t: both (udp)\n");
    EXPECT_TRUE(matches(stamp + R"(t: both \(udp\)\n)")) << content();

    layer.setSessionSink(nullptr, false);
    layer.log(vq::loggingIf::logDebug, "%s: file again", "t");
    EXPECT_EQ(sink.lines.size(), 2u);
    EXPECT_TRUE(matches(stamp + R"(t: both \(udp\)\n)" + stamp + R"(t: file again \(udp\)\n)")) << content();
}

TEST_F(loggingIfTest, logHexWritesTheDumpAndRefusesNothing)
{
    const uint8_t bytes[] = {'A', 'B', 'C'};
    EXPECT_FALSE(layer.logHex(vq::loggingIf::logInfo, bytes, 0));
    EXPECT_EQ(content(), "");
    EXPECT_FALSE(layer.logHex(vq::loggingIf::logTrace, bytes, 3));
    EXPECT_TRUE(layer.logHex(vq::loggingIf::logInfo, bytes, 3));
    EXPECT_TRUE(matches(stamp + R"(\n0000/0003\] 41 42 43 (00 ){13}\[ABC\.{13}\] \(udp\)\n)")) << content();
}

TEST_F(loggingIfTest, objectLoggerWritesOutsideTextLiterallyAtTheTargetLevel)
{
    vq::objectLogger logger;
    EXPECT_FALSE(logger.write("no target"));
    logger.setTarget(&layer);
    layer.setLogLevel(vq::loggingIf::logWarning);
    EXPECT_TRUE(logger.write("100% %s %n %d done"));
    EXPECT_TRUE(matches(stamp + R"(100% %s %n %d done \(udp\)\n)")) << content();
}

TEST_F(loggingIfTest, sharedFileClosedByOneOwnerSendsTheOthersToStandardOutput)
{
    udpLike upper;
    upper.setLogLevel(vq::loggingIf::logDebug);
    upper.setLogFile(layer.getLogFile());
    upper.log(vq::loggingIf::logDebug, "%s: into the shared file", "t");
    EXPECT_TRUE(matches(stamp + R"(t: into the shared file \(udp\)\n)")) << content();

    EXPECT_TRUE(layer.closeLogFile());
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(upper.log(vq::loggingIf::logDebug, "%s: after close", "t"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(stamp + R"(t: after close \(udp\)\n)"))) << out;
    EXPECT_TRUE(matches(stamp + R"(t: into the shared file \(udp\)\n)")) << content();
}

TEST_F(loggingIfTest, objectsSharingTheFileNeverSplitEachOthersLines)
{
    udpLike upper;
    upper.setLogLevel(vq::loggingIf::logInfo);
    upper.setLogFile(layer.getLogFile());
    auto writeMany = [](udpLike& object, const char* who) {
        for (int i = 0; i < 2000; ++i) object.log(vq::loggingIf::logInfo, "%s: line %d", who, i);
    };
    std::thread a([&] { writeMany(layer, "a"); });
    std::thread b([&] { writeMany(upper, "b"); });
    a.join();
    b.join();
    std::istringstream in(content());
    const std::regex whole(stamp + R"([ab]: line \d+ \(udp\))");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, whole)) << "line " << count << ": " << line;
        ++count;
    }
    EXPECT_EQ(count, 4000);
}

// Over more than a second of lines the stamps never step backwards: the milliseconds belong to the
// same reading of the clock as the seconds, so a second's last lines never read ".999" and then
// ".000" of the same second.
TEST_F(loggingIfTest, stampsNeverStepBackwardsAcrossSeconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    int written = 0;
    while (std::chrono::steady_clock::now() < until)
        layer.log(vq::loggingIf::logInfo, "%s: line %d", "t", written++);
    std::istringstream in(content());
    const std::regex parts(R"(([A-Z][a-z]{2} \d\d/\d\d/\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) t: line \d+ \(udp\))");
    std::string line, previousDay;
    long previous = -1;
    int count = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, parts)) << line;
        const long at = ((std::stol(m[2]) * 60 + std::stol(m[3])) * 60 + std::stol(m[4])) * 1000 + std::stol(m[5]);
        // A new day starts the clock of the day again.
        if (m[1] == previousDay)
            ASSERT_GE(at, previous) << "line " << count << ": " << line;
        previousDay = m[1];
        previous = at;
        ++count;
    }
    EXPECT_EQ(count, written);
    EXPECT_GT(count, 10);
}

TEST(loggingIf, openLogFileFailsForAMissingFolder)
{
    vq::loggingIf object;
    EXPECT_FALSE(object.openLogFile("/nonexistent-folder-vq/x.log"));
    EXPECT_EQ(object.getLogLevel(), 0);
    EXPECT_TRUE(object.closeLogFile());
}

} // namespace
