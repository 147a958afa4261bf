// Packet trace files: record framing in text and hex mode, file placement and life cycle.
#include "core/protocol.h"
#include "core/util/platform.h"
#include "testLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vq;
using vq::test::packetOf;
using vq::test::testLayer;

namespace {

uint32_t fakeTick() { return 123456; }   // trace stamps end in ".456"

struct tracedLayer : testLayer {
    using testLayer::testLayer;
    ~tracedLayer() override {
        close();
        for (const auto& f : files) unlink(f.c_str());
    }
    void trace(bool on, bool ascii = true) {
        tracing = on;
        asciiTrace = ascii;
    }
    // The file being written; remembered so the test removes it afterwards.
    std::string current() {
        std::string path = getTraceTempFileName();
        if (!path.empty() && std::find(files.begin(), files.end(), path) == files.end())
            files.push_back(path);
        return path;
    }
    bool fileOpen() const { return traceFile != nullptr; }
    std::vector<std::string> files;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One record: the framing lines around `body`, with any local time stamp.
std::string recordPattern(const std::string& direction, const std::string& body) {
    return ">{37}\n[A-Z][a-z]{2} \\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.456 \\[" + direction +
           "\\]\n-{37}\n" + body + "<{37}\n";
}

class ProtocolTrace : public ::testing::Test {
protected:
    void SetUp() override { protocol::setTickSource(&fakeTick); }
    void TearDown() override { protocol::setTickSource(nullptr); }
};

} // namespace

TEST_F(ProtocolTrace, RecordsFramePacketsInTextAndHex) {
    struct testCase {
        const char* name;
        bool ascii;
        std::string payload;
        std::string body;   // regular expression
    };
    const testCase cases[] = {
        {"text", true, "hello", "hello"},
        {"hex", false, "hello",
         "\n0000/0005\\] 68 65 6C 6C 6F( 00){11} \\[hello\\.{11}\\]\n"},
        {"text stops at a zero byte", true, std::string("ab\0cd", 5), "ab"},
        {"leading zero byte", true, std::string("\0hello", 6), ""},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        tracedLayer layer;
        layer.trace(true, c.ascii);
        layer.up(*packetOf(c.payload));
        std::string path = layer.current();
        ASSERT_FALSE(path.empty());
        layer.close();
        EXPECT_FALSE(layer.fileOpen());
        std::string text = readAll(path);
        EXPECT_TRUE(std::regex_match(text, std::regex(recordPattern("received", c.body)))) << text;
    }
}

TEST_F(ProtocolTrace, RecordsFollowEachOtherAndStartFromTheReadOffset) {
    tracedLayer layer;
    layer.trace(true);
    auto first = packetOf("hdrone");
    first->setReadOffset(3);
    layer.up(*first);
    layer.down(nullptr, packetOf("two"));
    std::string path = layer.current();
    layer.close();
    std::string expected = recordPattern("received", "one") + recordPattern("transmitted", "two");
    std::string text = readAll(path);
    EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

TEST_F(ProtocolTrace, FilesArePrivateAndNewAfterEveryClose) {
    tracedLayer layer;
    EXPECT_FALSE(layer.writeTrace(*packetOf("x"), true));   // tracing off: no file
    EXPECT_EQ(layer.current(), "");

    layer.trace(true);
    EXPECT_TRUE(layer.writeTrace(*packetOf("x"), true));
    std::string first = layer.current();
    std::string folder = privateTempFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(first.substr(0, folder.size() + 1), folder + "/");
    std::string base = first.substr(folder.size() + 1);
    EXPECT_TRUE(std::regex_match(base, std::regex("temp[A-Za-z0-9]{6}\\.tmp"))) << base;
    struct stat info {};
    ASSERT_EQ(stat(first.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Tracing off leaves the file open without writing; close ends it and the next
    // record starts a file under a new name.
    layer.trace(false);
    EXPECT_FALSE(layer.writeTrace(*packetOf("y"), true));
    EXPECT_TRUE(layer.fileOpen());
    layer.close();
    layer.trace(true);
    layer.up(*packetOf("z"));
    std::string second = layer.current();
    EXPECT_NE(second, first);
    layer.close();
    EXPECT_TRUE(std::regex_match(readAll(first), std::regex(recordPattern("received", "x"))));
    EXPECT_TRUE(std::regex_match(readAll(second), std::regex(recordPattern("received", "z"))));
}

TEST_F(ProtocolTrace, PacketSentIntoAnotherLayerIsTracedOnTheSender) {
    tracedLayer lower, sender;
    lower.addProtocol("s", &sender);
    lower.trace(true);
    sender.trace(true);
    lower.down(&sender, packetOf("data"));
    EXPECT_EQ(lower.current(), "");
    std::string path = sender.current();
    ASSERT_FALSE(path.empty());
    sender.close();
    std::string text = readAll(path);
    EXPECT_TRUE(std::regex_match(text, std::regex(recordPattern("transmitted", "data")))) << text;
}
