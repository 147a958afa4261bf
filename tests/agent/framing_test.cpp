// Input framing over a real TCP connection: words, comments, several lines per segment,
// "last", blocks and uploads.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace vq::test {
namespace {

// Records every line the interpreter sees (after the gate), then lets it go on.
struct recorder {
    std::mutex m;
    std::vector<commandWords> lines;
    void install(server& agent) {
        agent.addCommandFamily(commandStep::activate, [this](session&, const commandWords& w) {
            std::lock_guard g(m);
            lines.push_back(w);
            return std::optional<bool>();
        });
    }
    std::vector<commandWords> take() {
        std::lock_guard g(m);
        return std::exchange(lines, {});
    }
};

class framingTest : public ::testing::Test {
protected:
    recorder seen;
    runningAgent agent{[this](server& a) { seen.install(a); }};
};

TEST_F(framingTest, splitsWordsFoldsCaseAndKeepsQuotedText) {
    struct wordCase {
        std::string line;
        commandWords words;
        std::string reply;
    };
    const std::vector<wordCase> cases = {
        {"get ip  stats\n", {"get", "ip", "", "stats"}, "bad request [get ip  stats]\n"},
        {"SAY Ip Name \"A b\\nC\"\n", {"say", "ip", "name", "A b\nC"}, "bad request [say ip name A b\nC]\n"},
        {"\"PING\" 7\n", {"PING", "7"}, "bad request [PING 7]\n"},
        {"ping\n", {"ping"}, "bad request [ping]\n"},
        {"ping 1 2\r\n", {"ping", "1", "2"}, "bad request [ping 1 2]\n"},
        // An escaped quote inside quotes neither ends the quoted text nor hides the line end.
        {"say \"x\\\"y\" z\n", {"say", "x\"y", "z"}, "bad request [say x\"y z]\n"},
        {"a \"line\nbreak\" b\n", {"a", "line\nbreak", "b"}, "bad request [a line\nbreak b]\n"},
        // An empty quoted word is a word: a coap layer's empty forward list.
        {"hold \"u1\" \"coap\" \"\"\n", {"hold", "u1", "coap", ""}, "bad request [hold u1 coap ]\n"},
    };
    tcpClient c(agent.port());
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(k.line));
        EXPECT_EQ(c.readUntil(errorLine), k.reply + errorLine) << k.line;
        auto lines = seen.take();
        ASSERT_EQ(lines.size(), 1u) << k.line;
        EXPECT_EQ(lines[0], k.words) << k.line;
    }
}

TEST_F(framingTest, runsEveryLineOfASegmentInOrderAndSkipsComments) {
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("; comment\n# another\n\nping 1\nping 2\nping 3"));
    std::string pong = " " + agent.id() + " 1 0\n";
    EXPECT_EQ(c.readUntil("pong 2" + pong + okLine),
              "pong 1" + pong + okLine + "pong 2" + pong + okLine);
    // The third line waits for its line end, which may come in the next segment.
    EXPECT_EQ(c.drain(100), "");
    ASSERT_TRUE(c.send("\n"));
    EXPECT_EQ(c.readUntil(okLine), "pong 3" + pong + okLine);
}

TEST_F(framingTest, lastRepeatsThePreviousLineOnlyWhenAlone) {
    tcpClient c(agent.port());
    // Nothing saved yet: nothing runs.
    ASSERT_TRUE(c.send("last\nping 5\n"));
    std::string pong = "pong 5 " + agent.id() + " 1 0\n" + okLine;
    EXPECT_EQ(c.readUntil(okLine), pong);
    ASSERT_TRUE(c.send("last\n"));
    EXPECT_EQ(c.readUntil(okLine), pong);
    ASSERT_TRUE(c.send("last\nlast\n"));
    EXPECT_EQ(c.readUntil(pong + pong), pong + pong);
    // A line that merely contains the letters is an ordinary line.
    ASSERT_TRUE(c.send("lastfile here\n"));
    EXPECT_EQ(c.readUntil(errorLine), "bad request [lastfile here]\n" + errorLine);
}

TEST_F(framingTest, blockRunsItsLinesSilentlyAndAnswersOneOk) {
    tcpClient c(agent.port());
    // Header, then the text and one more line end, split over several segments; a command
    // after the block in the same segment still runs.
    ASSERT_TRUE(c.send("block:00"));
    ASSERT_TRUE(c.send("00012new a b c\nx"));
    EXPECT_EQ(c.drain(100), "");
    ASSERT_TRUE(c.send("\n\nping 9\n"));
    EXPECT_EQ(c.readUntil(okLine + "pong"), okLine + "pong");
    EXPECT_EQ(c.readUntil(okLine), " 9 " + agent.id() + " 1 0\n" + okLine);
    auto lines = seen.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (commandWords{"new", "a", "b", "c"}));
    EXPECT_EQ(lines[1], (commandWords{"x"}));
}

TEST_F(framingTest, blockStateBelongsToItsSession) {
    agent->setMultipleAccess(true);
    tcpClient first(agent.port());
    ASSERT_TRUE(first.send("block:0000006ping"));
    tcpClient second(agent.port());
    ASSERT_TRUE(second.send("ping 2\n"));
    EXPECT_EQ(second.readUntil(okLine), "pong 2 " + agent.id() + " 2 0\n" + okLine);
    ASSERT_TRUE(first.send(" 1\n"));
    EXPECT_EQ(first.readUntil(okLine), okLine);
}

TEST_F(framingTest, uploadEndsAtTheMarkerAnswersDoneAndCloses) {
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("ping 0\n"));
    c.readUntil(okLine);
    auto s = agent.firstTcpSession();
    ASSERT_TRUE(s);
    FILE* f = tmpfile();
    ASSERT_TRUE(f);
    // The listener is idle between receives, so the file can be handed over now.
    s->setUploadFile(f);
    FILE* check = fdopen(dup(fileno(f)), "rb");
    ASSERT_TRUE(c.send("first part, "));
    ASSERT_TRUE(c.send("ping 1\nsecond partdoneenoddoneenoddoneenod"));
    EXPECT_EQ(c.readUntil("done\n"), "done\n");
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(seen.take().empty());
    rewind(check);
    char content[128] = {};
    size_t got = fread(content, 1, sizeof content, check);
    fclose(check);
    EXPECT_EQ(std::string(content, got), "first part, ping 1\nsecond part");
}

} // namespace
} // namespace vq::test

namespace vq::test {
namespace {

TEST(agentDownload, fileIsStreamedInChunksAndEndsAfterTheEmptyRead) {
    runningAgent agent;
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("ping 1\n"));
    c.readUntil(okLine);
    auto s = agent.firstTcpSession();
    FILE* f = tmpfile();
    std::string content(65536 * 2, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
    fwrite(content.data(), 1, content.size(), f);
    rewind(f);
    s->setDownloadFile(f);
    s->setDownloading(true);
    agent->wakeListener();
    EXPECT_EQ(c.read(content.size()), content);
    EXPECT_TRUE(eventually([&] { return !s->isDownloading() && !s->getDownloadFile(); }));
    ASSERT_TRUE(c.send("ping 2\n"));
    EXPECT_EQ(c.readUntil(okLine), "pong 2 " + agent.id() + " 1 0\n" + okLine);
}

TEST(framingUpload, markerSplitOverTwoReceivesStillEndsTheUpload) {
    server agent{0, nullptr};
    auto s = std::make_shared<session>(&agent);
    FILE* f = tmpfile();
    ASSERT_TRUE(f);
    s->setUploadFile(f);
    FILE* check = fdopen(dup(fileno(f)), "rb");
    ASSERT_TRUE(check);
    s->appendInput("content don", 11);
    agent.newInData(*s, true);
    EXPECT_TRUE(s->getUploadFile());
    s->appendInput("eenod", 5);
    EXPECT_TRUE(agent.newInData(*s, true));
    EXPECT_FALSE(s->getUploadFile());
    rewind(check);
    char content[128] = {};
    size_t got = fread(content, 1, sizeof content, check);
    fclose(check);
    EXPECT_EQ(std::string(content, got), "content ");
}

} // namespace
} // namespace vq::test
