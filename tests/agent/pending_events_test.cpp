// Pending queries ("querynb") and event lines: byte-exact framing, replies that stay whole,
// and sessions that outlive their connection.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include "core/protocol.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vq::test {
namespace {

// A layer whose query waits until the test releases it, then answers with the words.
class slowLayer : public protocol {
public:
    slowLayer() : protocol("slow", true) {}
    bool query(const std::vector<std::string>& words, std::string& result) override {
        std::unique_lock g(m);
        ++started;
        changed.notify_all();
        changed.wait(g, [this] { return released; });
        if (words.empty() || words[0] == "fail") return false;
        for (auto& w : words) result += (result.empty() ? "" : "+") + w;
        return true;
    }
    void release() {
        std::lock_guard g(m);
        released = true;
        changed.notify_all();
    }
    bool waitStarted(int count) {
        std::unique_lock g(m);
        return changed.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return started >= count; });
    }

private:
    std::mutex m;
    std::condition_variable changed;
    bool released = false;
    int started = 0;
};

// The test's stand-in for the "querynb" form: the layer named by the second word, the rest
// of the words to its query.
void installQuerynb(server& agent) {
    agent.addCommandFamily(commandStep::query, [&agent](session& s, const commandWords& w) {
        if (w[0] != "querynb" || w.size() < 2) return std::optional<bool>();
        protocol* layer = protocol::findByTag(w[1]);
        if (!layer) return std::optional<bool>();
        return std::optional<bool>(agent.startPending(s, layer, commandWords(w.begin() + 2, w.end())));
    });
}

TEST(pendingQuery, answersPendingAtOnceAndReadyLaterWithRepliesInBetweenWhole) {
    slowLayer layer;
    layer.setTag("slow");
    runningAgent agent(installQuerynb);
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("querynb slow a b\nquerynb slow fail\n"));
    EXPECT_EQ(c.readUntil("pending 1\n" + okLine), "pending 0\n" + okLine + "pending 1\n" + okLine);
    ASSERT_TRUE(layer.waitStarted(2));
    ASSERT_TRUE(c.send("ping 4\n"));
    EXPECT_EQ(c.readUntil(okLine), "pong 4 " + agent.id() + " 1 0\n" + okLine);
    layer.release();
    std::string rest = c.readUntil(errorLine);
    rest += c.readUntil(okLine, rest.find(okLine) == std::string::npos ? waitMs : 200);
    // The two threads finish in either order; each answer is whole.
    std::string ready0 = "ready 0 a+b\n" + okLine;
    std::string ready1 = "ready 1\n" + errorLine;
    EXPECT_TRUE(rest == ready0 + ready1 || rest == ready1 + ready0) << rest;
    EXPECT_TRUE(eventually([&] { return agent->runningPendingQueries() == 0; }));
}

// A session that is not shared-owned gets its answer on the calling thread, "ready" included.
TEST(pendingQuery, aSessionNobodySharesIsAnsweredAtOnce) {
    struct recordingSession : session {
        using session::session;
        bool writeStr(const std::string& text) override {
            written += text;
            return true;
        }
        std::string written;
    };
    slowLayer layer;
    layer.release();
    server agent{0, nullptr};
    recordingSession s(&agent);
    EXPECT_TRUE(agent.startPending(s, &layer, {"a"}));
    EXPECT_EQ(s.written, "pending 0\nready 0 a\n" + okLine);
    EXPECT_EQ(agent.runningPendingQueries(), 0);
}

TEST(pendingQuery, aSessionThatEndsBeforeTheAnswerIsKeptUntilTheThreadIsDone) {
    slowLayer layer;
    layer.setTag("slow");
    runningAgent agent(installQuerynb);
    {
        tcpClient c(agent.port());
        ASSERT_TRUE(c.send("querynb slow x\n"));
        EXPECT_EQ(c.readUntil(okLine), "pending 0\n" + okLine);
        ASSERT_TRUE(layer.waitStarted(1));
    }
    EXPECT_TRUE(eventually([&] { return agent->tcpSessionList().empty(); }));
    layer.release();
    EXPECT_TRUE(eventually([&] { return agent->runningPendingQueries() == 0; }));
    // The agent goes on serving.
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("ping 1\n"));
    EXPECT_EQ(c.readUntil(okLine), "pong 1 " + agent.id() + " 1 0\n" + okLine);
}

TEST(pendingQuery, removeKeepsTheLayersWhileAQueryThreadStillUsesOne) {
    auto* layer = new slowLayer;  // "remove" deletes it once it may
    layer->setTag("slowrm");
    runningAgent agent(installQuerynb);
    agent->setPendingRemoveWait(100);
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("querynb slowrm x\n"));
    EXPECT_EQ(c.readUntil(okLine), "pending 0\n" + okLine);
    ASSERT_TRUE(layer->waitStarted(1));
    ASSERT_TRUE(c.send("remove\n"));
    EXPECT_EQ(c.readUntil(errorLine), "pending queries still running\n" + errorLine);
    EXPECT_EQ(protocol::findByTag("slowrm"), layer);
    layer->release();
    EXPECT_EQ(c.readUntil(okLine), "ready 0 x\n" + okLine);
    EXPECT_TRUE(eventually([&] { return agent->runningPendingQueries() == 0; }));
    ASSERT_TRUE(c.send("remove\n"));
    EXPECT_EQ(c.readUntil(okLine), "done\n" + okLine);
    EXPECT_EQ(protocol::findByTag("slowrm"), nullptr);
}

TEST(pendingQuery, aLayerRemovedWhileItsQueryWaitsForAWorkerIsNeverCalled) {
    // Every worker busy with a query of one layer; a query of a second layer waits for its turn
    // while "remove" (waiting for the busy workers) deletes both.
    auto* busy = new slowLayer;    // "remove" deletes both
    auto* waiting = new slowLayer;
    busy->setTag("slowbusy");
    waiting->setTag("slowwaiting");
    waiting->release();
    runningAgent agent([](server& a) {
        installQuerynb(a);
        a.setMultipleAccess(true);
    });
    agent->setPendingRemoveWait(waitMs);
    tcpClient c(agent.port());
    const int workers = int(server::maxWorkers);
    std::string lines, expected;
    for (int i = 0; i < workers; ++i) {
        lines += "querynb slowbusy b" + std::to_string(i) + "\n";
        expected += "pending " + std::to_string(i) + "\n" + okLine;
    }
    ASSERT_TRUE(c.send(lines));
    EXPECT_EQ(c.readUntil("pending " + std::to_string(workers - 1) + "\n" + okLine), expected);
    ASSERT_TRUE(busy->waitStarted(workers));
    ASSERT_TRUE(c.send("querynb slowwaiting w\n"));
    EXPECT_EQ(c.readUntil(okLine), "pending " + std::to_string(workers) + "\n" + okLine);
    ASSERT_TRUE(c.send("remove\n"));
    // Another controller served after it: the agent has taken the "remove" (it waits).
    tcpClient other(agent.port());
    ASSERT_TRUE(other.send("ping 1\n"));
    EXPECT_EQ(other.readUntil(okLine).rfind("pong 1 ", 0), 0u);
    busy->release();
    std::string readies;
    for (int i = 0; i < workers; ++i) readies += c.readUntil(okLine);
    for (int i = 0; i < workers; ++i)
        EXPECT_NE(readies.find("ready " + std::to_string(i) + " b" + std::to_string(i) + "\n"), std::string::npos)
            << readies;
    // The layers went before the waiting query started: it fails without reaching its layer.
    EXPECT_EQ(c.readUntil(okLine), "done\n" + okLine);
    EXPECT_EQ(c.readUntil(errorLine), "ready " + std::to_string(workers) + "\n" + errorLine);
    EXPECT_EQ(protocol::findByTag("slowwaiting"), nullptr);
    EXPECT_TRUE(eventually([&] { return agent->runningPendingQueries() == 0; }));
}

class eventLayer : public protocol {
public:
    eventLayer() : protocol("evt", true) {}
};

TEST(agentEvents, eventLinesReachSessionsThatTakeEventsWithTheirFramingLine) {
    runningAgent agent;
    agent->setMultipleAccess(true);
    tcpClient listening(agent.port());
    ASSERT_TRUE(listening.send("ping 1\n"));
    listening.readUntil(okLine);
    auto s = agent.firstTcpSession();
    ASSERT_TRUE(s);
    s->setEventsMuted(false);
    tcpClient muted(agent.port());
    ASSERT_TRUE(muted.send("ping 2\n"));
    muted.readUntil(okLine);

    eventLayer layer;
    layer.setTag("ph1");
    layer.setEventCallback(&server::eventCallback, &*agent);
    layer.setPeerId("1001");
    layer.event("%s %d\n", "sent", 12);
    layer.setPeerId("none");
    layer.event("%s\n", "100% done %s");
    EXPECT_EQ(listening.readUntil("done %s\n" + eventLine),
              "event ph1/1001 sent 12\n" + eventLine + "event ph1 100% done %s\n" + eventLine);
    EXPECT_EQ(muted.drain(100), "");
}

// An event line longer than the agent carries is cut to its bound with its line end kept: the
// framing line follows on a line of its own and the next reply is framed as usual.
TEST(agentEvents, aLineBeyondTheBoundIsCutWithItsLineEndAndTheFramingStays) {
    runningAgent agent;
    tcpClient listening(agent.port());
    ASSERT_TRUE(listening.send("ping 1\n"));
    listening.readUntil(okLine);
    auto s = agent.firstTcpSession();
    ASSERT_TRUE(s);
    s->setEventsMuted(false);
    const std::string head = "event ph1 data ";
    for (size_t length : {size_t(65535), size_t(65536), size_t(70000)}) {
        const std::string line = head + std::string(length - head.size() - 1, 'x') + "\n";
        agent->sendEvent(line);
        const std::string carried = line.size() <= 65535 ? line : line.substr(0, 65534) + "\n";
        EXPECT_EQ(listening.readUntil(eventLine), carried + eventLine) << length;
    }
    ASSERT_TRUE(listening.send("ping 2\n"));
    EXPECT_EQ(listening.readUntil(okLine), "pong 2 " + agent.id() + " 1 0\n" + okLine);
}

// A controller that reads its events slower than the layers raise them keeps its session: the
// events beyond the backlog are dropped and counted, one line tells how many, and its commands
// are answered.
TEST(agentEvents, eventsBeyondTheBacklogAreDroppedWithACountAndTheSessionStays) {
    runningAgent agent;
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("ping 1\n"));
    c.readUntil(okLine);
    auto s = agent.firstTcpSession();
    ASSERT_TRUE(s);
    s->setEventsMuted(false);
    s->setEventBacklog(64 * 1024, 64);
    const std::string detail(200, 'x');
    // Far more than the socket buffers and the backlog hold, while the controller reads nothing.
    constexpr int raised = 200000;
    for (int i = 0; i < raised; ++i) agent->sendEvent("event udp1 rx " + std::to_string(i) + " " + detail + "\n");
    EXPECT_GT(s->getDroppedEvents(), 0u);
    EXPECT_FALSE(s->isClosed());
    // What was queued arrives whole; the next event that fits says how many went.
    std::string got;
    for (std::string more; !(more = c.drain(500)).empty();) got += more;
    agent->sendEvent("event udp1 rx last\n");
    got += c.readUntil("event udp1 rx last\n" + eventLine);
    // Each note counts what went since the one before (the queue may have drained enough for
    // a note while the layers still raised events): together they count every dropped event.
    const std::string note = "event agent events_dropped ";
    size_t notes = 0;
    unsigned long long noted = 0;
    for (size_t at = got.find(note); at != std::string::npos; at = got.find(note, at + 1)) {
        ++notes;
        noted += std::stoull(got.substr(at + note.size(), got.find('\n', at) - at - note.size()));
    }
    ASSERT_GT(notes, 0u);
    EXPECT_EQ(noted, s->getDroppedEvents());
    // Every event either arrived whole or was counted.
    size_t arrived = 0;
    for (size_t p = got.find("event udp1 rx "); p != std::string::npos; p = got.find("event udp1 rx ", p + 1)) ++arrived;
    EXPECT_EQ(arrived + s->getDroppedEvents(), size_t(raised) + 1);
    ASSERT_TRUE(c.send("ping 2\n"));
    EXPECT_NE(c.readUntil(okLine).find("pong 2"), std::string::npos);
}

// The lines of a block answer nothing, but the events they raise still reach the controller:
// after the block's ok line, each with its framing line.
TEST(agentEvents, eventsRaisedByTheLinesOfABlockAreSentAfterItsOk) {
    eventLayer layer;
    layer.setTag("blk");
    runningAgent agent([&layer](server& a) {
        a.addCommandFamily(commandStep::activate, [&layer](session& s, const commandWords& w) {
            if (w[0] != "raise" || w.size() != 2) return std::optional<bool>();
            s.writeFormat("raised %s\n", w[1].c_str());
            layer.event("%s %s\n", "raised", w[1].c_str());
            return std::optional<bool>(true);
        });
    });
    layer.setEventCallback(&server::eventCallback, &*agent);
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("ping 1\n"));
    c.readUntil(okLine);
    agent.firstTcpSession()->setEventsMuted(false);
    const std::string body = "raise 1\nraise 2\n";
    char header[16];
    snprintf(header, sizeof header, "block:%07d", int(body.size() - 1));
    ASSERT_TRUE(c.send(header + body + "ping 2\n"));
    const std::string id = std::to_string(layer.getInstanceId());
    EXPECT_EQ(c.readUntil("pong"), okLine + "event blk raised 1\n" + eventLine + "event blk raised 2\n" +
                                       eventLine + "pong");
    EXPECT_EQ(c.readUntil(okLine), " 2 " + agent.id() + " 1 0\n" + okLine);
}

// Events raised by several threads at once while the controller reads them, far more than the
// socket takes at a time: each arrives once, whole, with its framing line, and in the order
// its thread raised it.
TEST(agentEvents, aBurstFromSeveralThreadsArrivesWholeAndInEachThreadsOrder) {
    runningAgent agent;
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("ping 1\n"));
    c.readUntil(okLine);
    auto s = agent.firstTcpSession();
    ASSERT_TRUE(s);
    s->setEventsMuted(false);
    s->setEventBacklog(size_t(1) << 30, 1 << 20);
    constexpr int threads = 4, perThread = 20000;
    const std::string detail(100, 'y');
    std::vector<std::thread> raisers;
    for (int t = 0; t < threads; ++t)
        raisers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                agent->sendEvent("event burst " + std::to_string(t) + " " + std::to_string(i) + " " + detail + "\n");
        });
    std::vector<int> next(threads, 0);
    int seen = 0;
    while (seen < threads * perThread) {
        const std::string line = c.readUntil("\n");
        ASSERT_FALSE(line.empty()) << seen << " events arrived";
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "event burst %d %d ", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ASSERT_EQ(line, "event burst " + std::to_string(t) + " " + std::to_string(i) + " " + detail + "\n");
        ASSERT_EQ(c.readUntil("\n"), eventLine);
        ++next[t];
        ++seen;
    }
    for (auto& r : raisers) r.join();
    EXPECT_EQ(s->getDroppedEvents(), 0u);
}

// A controller that goes away while its events are still queued (it read nothing, so the
// socket is full and a part waits): the session ends, the threads still raising events go on,
// and the next controller gets what is raised after it came, from the start of a line.
TEST(agentEvents, aControllerThatLeavesWithEventsQueuedEndsItsSessionAndTheNextOneGetsWholeLines) {
    runningAgent agent;
    agent->setMultipleAccess(true);
    auto first = std::make_unique<tcpClient>(agent.port());
    ASSERT_TRUE(first->send("ping 1\n"));
    first->readUntil(okLine);
    auto s = agent.firstTcpSession();
    ASSERT_TRUE(s);
    s->setEventsMuted(false);
    s->setEventBacklog(size_t(64) << 20, 1 << 20);
    std::atomic<bool> stop{false};
    std::atomic<int> raised{0};
    const std::string detail(200, 'z');
    std::thread raiser([&] {
        while (!stop) agent->sendEvent("event gone " + std::to_string(raised++) + " " + detail + "\n");
    });
    // Until the socket's buffers are full and bytes wait in the session.
    for (int i = 0; i < 500 && s->pendingOutputSize() < (size_t(4) << 20); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(s->pendingOutputSize(), size_t(4) << 20);
    first->reset();
    for (int i = 0; i < 500 && !s->isClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(s->isClosed());
    EXPECT_FALSE(s->hasPendingOutput());
    s.reset();

    tcpClient second(agent.port());
    ASSERT_TRUE(second.send("ping 2\n"));
    EXPECT_NE(second.readUntil(okLine).find("pong 2"), std::string::npos);
    auto next = agent.firstTcpSession();
    ASSERT_TRUE(next);
    next->setEventsMuted(false);
    for (int i = 0; i < 50; ++i) {
        const std::string line = second.readUntil("\n");
        ASSERT_EQ(line.rfind("event gone ", 0), 0u) << line;
        ASSERT_EQ(line.size(), line.find(' ', 11) + 1 + detail.size() + 1) << line;
        ASSERT_EQ(second.readUntil("\n"), eventLine);
    }
    stop = true;
    raiser.join();
}

TEST(agentEvents, eventsFromManyThreadsNeverSplitAReply) {
    runningAgent agent;
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("ping 1\n"));
    c.readUntil(okLine);
    agent.firstTcpSession()->setEventsMuted(false);
    eventLayer layer;
    layer.setEventCallback(&server::eventCallback, &*agent);
    const int events = 200, pings = 200;
    std::thread raiser([&] {
        for (int i = 0; i < events; ++i) layer.event("%s %d\n", "tick", i);
    });
    std::string pings200;
    for (int i = 0; i < pings; ++i) pings200 += "ping 9\n";
    ASSERT_TRUE(c.send(pings200));
    raiser.join();
    const std::string pong = "pong 9 " + agent.id() + " 1 0\n" + okLine;
    std::string all;
    int seenPongs = 0, seenEvents = 0;
    while (seenPongs < pings || seenEvents < events) {
        std::string line = c.readUntil("\n");
        ASSERT_FALSE(line.empty());
        if (line.rfind("pong", 0) == 0) {
            EXPECT_EQ(line + c.readUntil("\n"), pong);
            ++seenPongs;
        } else {
            EXPECT_EQ(line.rfind("event " + std::to_string(layer.getInstanceId()) + " tick ", 0), 0u) << line;
            EXPECT_EQ(c.readUntil("\n"), eventLine);
            ++seenEvents;
        }
    }
}

// Two controllers at once where the agent allows several: while the first takes a steady stream
// of event lines, read on a thread of its own, every command of the second is answered. Where
// it allows one, the second connection is closed at once rather than left without answers.
TEST(agentEvents, aSecondControllerIsAnsweredWhileTheFirstReadsAStreamOfEvents) {
    for (bool multiple : {true, false}) {
        SCOPED_TRACE(multiple ? "several controllers allowed" : "one controller allowed");
        runningAgent agent([multiple](server& a) { a.setMultipleAccess(multiple); });
        tcpClient first(agent.port());
        ASSERT_TRUE(first.send("ping 1\n"));
        first.readUntil(okLine);
        agent.firstTcpSession()->setEventsMuted(false);
        eventLayer layer;
        layer.setTag("st");
        layer.setEventCallback(&server::eventCallback, &*agent);
        std::atomic<bool> running{true};
        std::atomic<size_t> framesRead{0};
        std::thread raiser([&] {
            for (int i = 0; running; ++i) layer.event("%s %d\n", "tick", i);
        });
        std::thread reader([&] {
            while (running) {
                const std::string got = first.drain(50);
                size_t frames = 0;
                for (size_t at = got.find(eventLine); at != std::string::npos; at = got.find(eventLine, at + 1)) ++frames;
                framesRead += frames;
            }
        });
        struct stopBoth {
            std::atomic<bool>& running;
            std::thread &a, &b;
            ~stopBoth() {
                running = false;
                a.join();
                b.join();
            }
        } stop{running, raiser, reader};
        // The stream is under way before the second controller connects.
        ASSERT_TRUE(eventually([&] { return framesRead.load() > 1000; }));
        tcpClient second(agent.port());
        ASSERT_TRUE(second.isConnected());
        if (!multiple) {
            EXPECT_TRUE(second.closedByPeer());
            continue;
        }
        // Commands answered on the listener and on a worker (a layer query) in turn.
        for (int i = 0; i < 100; ++i) {
            const std::string number = std::to_string(i);
            if (i % 4 == 3) {
                ASSERT_TRUE(second.send("query st " + number + "\n"));
                const std::string reply = second.readUntil("-!-!-!-!-\n");
                ASSERT_TRUE(reply.ends_with(okLine) || reply.ends_with(errorLine)) << "command " << i << ": " << reply;
                ASSERT_EQ(reply.find("event"), std::string::npos) << reply;
                continue;
            }
            ASSERT_TRUE(second.send("ping " + number + "\n"));
            const std::string reply = second.readUntil(okLine);
            ASSERT_EQ(reply.rfind("pong " + number + " " + agent.id() + " ", 0), 0u) << "command " << i << ": " << reply;
            ASSERT_EQ(reply.find("event"), std::string::npos) << reply;
        }
        // The first kept its stream meanwhile.
        const size_t before = framesRead.load();
        EXPECT_TRUE(eventually([&] { return framesRead.load() > before + 1000; }));
    }
}

} // namespace
} // namespace vq::test
