// The line channel over TCP on loopback against ncat and socat.
#include "transportTestUtil.h"

#include "framework/IPCStack.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vq {
namespace {

using namespace transport_test;

// Answers each line with its length and records it. OnLine can run on the stack's own thread while
// the test reads the list, hence the lock.
class answeringStack : public framework_test::collecting<IPCStack> {
public:
    using collecting::collecting;
    // The threads have to stop here, while lock and lines still exist. Left to a base destructor,
    // a late OnLine could reach members already destroyed.
    ~answeringStack() override
    {
        StopPacketThread();
        StopTimer();
    }
    void OnLine(const std::string& line, std::string& reply) override
    {
        {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(line);
        }
        // The length includes the line ending, so "ping\r\n" is answered with "got 6".
        reply = "got " + std::to_string(line.size());
    }
    std::vector<std::string> linesNow()
    {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }

private:
    std::mutex lock;
    std::vector<std::string> lines;
};

TEST(IPCStack, RequestReturnsTheLineNcatAnswers)
{
    if (!haveTool("ncat"))
        GTEST_SKIP() << "ncat is not installed";
    const uint16_t peer = freePorts();
    ASSERT_NE(peer, 0);
    // The closing sleep keeps the connection open for a moment after the answer.
    background server("exec ncat -l 127.0.0.1 " + std::to_string(peer) +
                      " --sh-exec 'read line; echo \"answer to $line\"; sleep 1'");
    ASSERT_TRUE(tcpListening(peer)) << server.output();
    networkStartup();
    answeringStack stack(0, peer, 2);
    ASSERT_TRUE(stack.Activate());
    std::string reply;
    EXPECT_TRUE(stack.Request("question\n", reply, 3000));
    EXPECT_EQ(reply, "answer to question");
    // A line taken as the reply to a Request must not be handed to OnLine as well.
    EXPECT_TRUE(stack.linesNow().empty());
    stack.Deactivate();
}

TEST(IPCStack, RequestWithoutAnswerTimesOut)
{
    const uint16_t peer = freePorts();
    ASSERT_NE(peer, 0);
    // A listener that accepts and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections to a listening socket before accept is called, so the stack
    // can connect and send while nobody answers.
    ASSERT_EQ(::listen(listener, 1), 0);
    networkStartup();
    answeringStack stack(0, peer, 2);
    ASSERT_TRUE(stack.Activate());
    // The old text shows that a timeout clears the reply and does not leave a stale answer behind.
    std::string reply = "old";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stack.Request("anyone?\n", reply, 250));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    // The upper bound is loose so that a busy machine does not fail the test.
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    EXPECT_TRUE(reply.empty());
    // The waiting flag is down again: a later line is answered by OnLine, not taken as a reply.
    const int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    ASSERT_EQ(::send(connection, "late\r\n", 6, 0), 6);
    // The line arrives on another thread, so the test has to wait for it.
    EXPECT_TRUE(waitUntil([&] { return stack.linesNow().size() == 1; }));
    EXPECT_EQ(stack.linesNow().at(0), "late\r\n");
    ::close(connection);
    ::close(listener);
    stack.Deactivate();
}

TEST(IPCStack, OnLineAnswersWhatSocatSends)
{
    if (!haveTool("socat"))
        GTEST_SKIP() << "socat is not installed";
    networkStartup();
    answeringStack stack(0, 9, 2);
    ASSERT_TRUE(stack.Activate());
    // The stack was created with port 0, so the actual port has to be asked for once it is active.
    const int port = stack.GetTcpPort();
    // Listening on the loopback address only.
    EXPECT_EQ(shell("ss -Htln 'sport = :" + std::to_string(port) + "' | grep -q '127.0.0.1:" + std::to_string(port) + "'"),
              0);
    // The sleep holds the pipe open, so socat does not see the end of its input before the answer
    // has come back.
    background client("(printf 'ping\\r\\n'; sleep 1) | exec socat -t 1 - TCP4:127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(client.wait(5000));
    EXPECT_EQ(client.output(), "got 6");
    ASSERT_EQ(stack.linesNow().size(), 1u);
    EXPECT_EQ(stack.linesNow()[0], "ping\r\n");
    stack.Deactivate();
}

// Feeds chunks straight into OnReceive without activating the stack, so the chunk boundaries are
// exact and no socket is involved.
TEST(IPCStack, LineBufferCutsLongLines)
{
    networkStartup();
    answeringStack stack(0, 9, 0);
    const std::string block(20000, 'x');
    // Two blocks without a line end, then the end: the line is cut at the buffer's capacity.
    for (const std::string& chunk : {block, block, std::string("\n")}) {
        stack.SetData(chunk.data(), uint32_t(chunk.size()));
        stack.SetLastSource("127.0.0.1", 9);
        stack.OnReceive();
    }
    ASSERT_EQ(stack.linesNow().size(), 1u);
    EXPECT_EQ(stack.linesNow()[0].size(), IPC_LINE_MAX);
    // The buffer starts empty for the next line.
    stack.SetData("ok\n", 3);
    stack.OnReceive();
    ASSERT_EQ(stack.linesNow().size(), 2u);
    EXPECT_EQ(stack.linesNow()[1], "ok\n");
}

// Bytes and chunks the stack's receive buffer holds.
std::pair<size_t, int> receiveBuffer(IPCStack& stack)
{
    LockHold hold(*stack.GetReceiveLock());
    size_t bytes = 0;
    int chunks = 0;
    if (TransportData* head = stack.GetReceiveQueue())
        for (BasicObject* o = head->GetFirst(); o; o = o->GetNext(), ++chunks)
            bytes += o->GetDataLength();
    return {bytes, chunks};
}

TEST(IPCStack, TheReceiveBufferIsBoundedAndDropsAreCounted)
{
    networkStartup();
    answeringStack stack(0, 9, 2);
    // Each chunk is a whole line: every one is still answered, but only what fits is kept.
    const std::string chunk(12000, 'x');
    const std::string line = chunk + "\n";
    for (int i = 0; i < 40; ++i) {
        stack.SetData(line.data(), uint32_t(line.size()));
        stack.SetLastSource("127.0.0.1", 9);
        stack.OnReceive();
    }
    EXPECT_EQ(stack.linesNow().size(), 40u);
    EXPECT_EQ(receiveBuffer(stack), (std::pair<size_t, int>{2 * line.size(), 2}));
    EXPECT_EQ(stack.GetDroppedChunks(), 38u);
    EXPECT_EQ(stack.count("Receive buffer full: 12001 bytes dropped (38 chunks so far)"), 1);
    // A subclass that takes the chunks makes room again.
    {
        // Freeing the list and clearing the pointer happen under one lock, so the stack never sees
        // a head that is already deleted.
        LockHold hold(*stack.GetReceiveLock());
        TransportData* head = stack.GetReceiveQueue();
        head->DeleteList();
        delete head;
        stack.SetReceiveQueue(nullptr);
    }
    stack.SetData("ok\n", 3);
    stack.OnReceive();
    EXPECT_EQ(receiveBuffer(stack), (std::pair<size_t, int>{3, 1}));
    // Making room does not reset the counter, which is a running total.
    EXPECT_EQ(stack.GetDroppedChunks(), 38u);
}

} // namespace
} // namespace vq
