// The agent against clients that reconnect at once, send without end, nest blocks, flood or
// forge datagrams, run out of descriptors, and against layers whose events, logs and queries
// run on threads of their own while commands are answered.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include "core/protocol.h"
#include "link/lowLevelIfList.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <thread>

namespace vq::test {
namespace {

// A layer whose query waits until the test releases it, then answers with its words.
class slowLayer : public protocol {
public:
    slowLayer() : protocol("slow", true) {}
    bool query(const std::vector<std::string>& words, std::string& result) override {
        std::unique_lock g(m);
        ++started;
        ++running;
        peak = std::max(peak, running);
        changed.notify_all();
        changed.wait(g, [this] { return released; });
        --running;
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
    int startedCount() {
        std::lock_guard g(m);
        return started;
    }
    int peakRunning() {
        std::lock_guard g(m);
        return peak;
    }

private:
    std::mutex m;
    std::condition_variable changed;
    bool released = false;
    int started = 0, running = 0, peak = 0;
};

std::string pongOf(runningAgent& agent, const std::string& x, int controllers) {
    return "pong " + x + " " + agent.id() + " " + std::to_string(controllers) + " 0\n" + okLine;
}

// Resident memory of this process in bytes.
size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            size_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// ---- connections ------------------------------------------------------------------------

TEST(agentConnections, aProbeClosedAndASessionOpenedAtOnceIsServed) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    for (int i = 0; i < 20; ++i) {
        {
            tcpClient probe(agent.port());
            ASSERT_TRUE(probe.isConnected());
            // Every other probe says something before it goes.
            if (i % 2) {
                ASSERT_TRUE(probe.send("ping 0\n"));
            }
        }
        tcpClient session(agent.port());
        ASSERT_TRUE(session.send("ping " + std::to_string(i) + "\n"));
        EXPECT_EQ(session.readUntil(okLine), pongOf(agent, std::to_string(i), 1)) << "round " << i;
    }
}

TEST(agentConnections, anEndlessLineIsRefusedWithBoundedMemoryWhileOthersAreServed) {
    runningAgent agent([](server& a) { a.setMultipleAccess(true); });
    tcpClient flooding(agent.port());
    tcpClient other(agent.port());
    ASSERT_TRUE(other.send("ping 0\n"));
    ASSERT_EQ(other.readUntil(okLine), pongOf(agent, "0", 2));
    const size_t atRest = residentBytes();

    std::atomic<bool> sent{false};
    std::thread sender([&] {
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 100; ++i)
            if (!flooding.send(chunk)) break;
        sent = true;
    });
    size_t peak = atRest;
    int pings = 0;
    while (!sent) {
        ASSERT_TRUE(other.send("ping 1\n"));
        EXPECT_EQ(other.readUntil(okLine), pongOf(agent, "1", 2));
        ++pings;
        peak = std::max(peak, residentBytes());
    }
    sender.join();
    EXPECT_GT(pings, 0);
    EXPECT_LT(peak - atRest, size_t(100) << 20) << "grew by " << ((peak - atRest) >> 20) << " MB";

    EXPECT_EQ(flooding.readUntil(errorLine),
              "bad request [line longer than " + std::to_string(server::maxLineBytes) + " bytes]\n" + errorLine);
    // The rest of the line goes with it; the next line is a command again.
    ASSERT_TRUE(flooding.send("xxx\nping 2\n"));
    EXPECT_EQ(flooding.readUntil(okLine), pongOf(agent, "2", 2));
}

// ---- hostile peers ------------------------------------------------------------------------

// 15,000 block headers, each a block holding the next one.
std::string nestedBlocks(int depth) {
    std::string text = "ping 5";
    for (int i = 0; i < depth; ++i) {
        char header[16];
        snprintf(header, sizeof header, "block:%07d", int(text.size()));
        text = header + text + "\n";
    }
    return text;
}

TEST(agentHostilePeers, nestedBlocksNeitherNestNorRunBeforeValidation) {
    runningAgent agent([](server& a) {
        a.setAccessUser("user");
        a.setAccessPassword("word");
    });
    const std::string blocks = nestedBlocks(15000);
    tcpClient c(agent.port());
    // Not validated: no block at all, only a line too long for such a session.
    ASSERT_TRUE(c.send(blocks));
    EXPECT_EQ(c.readUntil(errorLine), "bad request [line longer than " +
                                          std::to_string(server::maxUnvalidatedLineBytes) + " bytes]\n" + errorLine);
    ASSERT_TRUE(c.send("block:0000007ping 6\n\n"));
    EXPECT_EQ(c.readUntil(errorLine), "not validated\n" + errorLine);
    ASSERT_TRUE(c.send("validate user word\n"));
    EXPECT_EQ(c.readUntil(okLine), "validated OK\n" + okLine);
    // Validated: the outer block runs; the headers inside it are a line like any other.
    ASSERT_TRUE(c.send(blocks));
    EXPECT_EQ(c.readUntil(okLine), okLine);
    ASSERT_TRUE(c.send("ping 7\n"));
    EXPECT_EQ(c.readUntil(okLine), pongOf(agent, "7", 1));
}

TEST(agentHostilePeers, withCredentialsUdpCarriesOnlyDiscoveryAndNeverMoreThanItGot) {
    runningAgent agent([](server& a) {
        a.setAccessUser("user");
        a.setAccessPassword("word");
    });
    udpClient peer(agent.port());
    struct datagramCase {
        std::string sent;
        std::string answer;   // the one datagram that comes back, empty for none
    };
    const std::vector<datagramCase> cases = {
        {"ping 7\n", "pong 7 " + agent.id() + " 0 0\n"},
        {"validate user word\n", "not validated\n"},
        {"get prot\n", ""},   // the refusal would be longer than the datagram
        {std::string(32000, 'x') + "\n" + std::string(32000, 'y') + "\n", "not validated\n"},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(peer.send(k.sent)) << k.sent.substr(0, 20);
        if (!k.answer.empty()) {
            EXPECT_EQ(peer.receive(), k.answer) << k.sent.substr(0, 20);
        }
        EXPECT_EQ(peer.receive(200), "") << k.sent.substr(0, 20);
    }
    // 64 KB of one-byte lines: one short answer.
    std::string lines;
    for (int i = 0; i < 32000; ++i) lines += "x\n";
    ASSERT_TRUE(peer.send(lines));
    EXPECT_EQ(peer.receive(), "not validated\n");
    EXPECT_EQ(peer.receive(200), "");
    // A TCP controller validates and works as before.
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("validate user word\nping 1\n"));
    EXPECT_EQ(c.readUntil("pong"), "validated OK\n" + okLine + "pong");
}

// Without credentials (loopback), a datagram of many lines is answered by a bounded few
// datagrams, which carry every answer in order: not by a datagram for every line.
TEST(agentHostilePeers, aDatagramOfManyLinesIsAnsweredByAFewDatagrams) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int room = 8 << 20;   // the answers wait here whole, however slowly this test reads
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(agent.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int lines = 8000;
    std::string sent;
    for (int i = 0; i < lines; ++i) sent += "x\n";
    ASSERT_EQ(::sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(sent.size()));
    const std::string one = "bad request [x]\n" + errorLine;
    std::string received;
    int datagrams = 0;
    std::vector<char> buffer(70000);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, received.size() < one.size() * lines ? waitMs : 500) <= 0) break;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        received.append(buffer.data(), size_t(got));
        ++datagrams;
    }
    ::close(fd);
    std::string expected;
    for (int i = 0; i < lines; ++i) expected += one;
    EXPECT_TRUE(received == expected) << received.size() << " bytes of " << expected.size();
    // A few apart, then datagrams as full as a datagram takes.
    EXPECT_LE(datagrams, session::replyDatagramsApart + int(expected.size() / session::maxReplyDatagramBytes) + 1);
}

// With access credentials set, connections that have not shown them hold no controller place:
// a peer that connects and keeps talking cannot lock the controller out, and the oldest of too
// many such connections makes way. Once a controller has validated, the place is its own.
TEST(agentHostilePeers, connectionsWithoutCredentialsHoldNoControllerPlace) {
    runningAgent agent([](server& a) {
        a.setAccessUser("user");
        a.setAccessPassword("word");
    });
    tcpClient squatter(agent.port());
    ASSERT_TRUE(squatter.send("ping 1\n"));
    EXPECT_EQ(squatter.readUntil(okLine), pongOf(agent, "1", 1));
    // Many more: the oldest go.
    std::vector<std::unique_ptr<tcpClient>> crowd;
    for (size_t i = 0; i < server::maxUnvalidatedConnections; ++i)
        crowd.push_back(std::make_unique<tcpClient>(agent.port()));
    EXPECT_TRUE(squatter.closedByPeer());
    // The controller still gets in, and so does another connection while nobody has validated.
    tcpClient controller(agent.port()), second(agent.port());
    for (tcpClient* c : {&controller, &second}) {
        ASSERT_TRUE(c->send("ping 2\n"));
        EXPECT_EQ(c->readUntil("pong 2 "), "pong 2 ");
        c->readUntil(okLine);
    }
    ASSERT_TRUE(controller.send("validate user word\nget multiple_access\n"));
    EXPECT_EQ(controller.readUntil(okLine), "validated OK\n" + okLine);
    EXPECT_EQ(controller.readUntil(okLine), "0\n" + okLine);
    // The place is taken now: the credentials do not give another connection a second one.
    ASSERT_TRUE(second.send("validate user word\n"));
    EXPECT_EQ(second.readUntil(errorLine), "another controller is connected\n" + errorLine);
    EXPECT_TRUE(second.closedByPeer());
    tcpClient third(agent.port());
    EXPECT_TRUE(third.closedByPeer());
    ASSERT_TRUE(controller.send("ping 3\n"));
    EXPECT_EQ(controller.readUntil("pong 3 "), "pong 3 ");
}

// True when every thread of this process but the caller is blocked, i.e. has started and waits.
bool otherThreadsWait() {
    const std::string self = std::to_string(::gettid());
    DIR* d = opendir("/proc/self/task");
    if (!d) return false;
    bool waiting = true;
    while (dirent* e = readdir(d)) {
        const std::string tid = e->d_name;
        if (tid == "." || tid == ".." || tid == self) continue;
        std::ifstream stat("/proc/self/task/" + tid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t end = text.rfind(')');
        // A thread that ended meanwhile has no stat left.
        if (end == std::string::npos || end + 2 >= text.size()) continue;
        const char state = text[end + 2];
        if (state != 'S' && state != 'D') waiting = false;
    }
    closedir(d);
    return waiting;
}

TEST(agentHostilePeers, atTheDescriptorLimitAConnectionIsTakenAndClosed) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    // A thread that only starts once no descriptor is left trips the sanitizers' own checks
    // (they need a pipe): the adapter probe ends, and every thread the agent started runs and
    // waits, before the limit falls.
    ASSERT_TRUE(agent->getInterfaceList()->waitDeviceProbes(waitMs));
    ASSERT_TRUE(eventually(otherThreadsWait));
    // The client's socket exists before the limit falls; connecting needs no descriptor here.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int highest = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
        closedir(d);
    }
    // Every descriptor up to the limit in use: the holes are filled.
    std::vector<int> fillers;
    for (int x; (x = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        if (x > highest) {
            ::close(x);
            break;
        }
        fillers.push_back(x);
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = rlim_t(highest) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(agent.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The agent cannot keep the connection: it takes it and closes it rather than being told
    // about it again and again.
    pollfd p{fd, POLLIN, 0};
    bool closed = false;
    if (connected == 0 && ::poll(&p, 1, waitMs) > 0) {
        char byte;
        closed = ::recv(fd, &byte, 1, 0) <= 0;
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    ::close(fd);
    for (int x : fillers) ::close(x);
    EXPECT_EQ(connected, 0);
    EXPECT_TRUE(closed);
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("ping 1\n"));
    EXPECT_EQ(c.readUntil(okLine), pongOf(agent, "1", 1));
}

// ---- long commands ---------------------------------------------------------------------------

TEST(agentWorkers, queriesRunOnABoundedPoolAndLaterOnesWaitTheirTurn) {
    slowLayer layer;
    layer.setTag("slowpool");
    runningAgent agent;
    tcpClient c(agent.port());
    const int queries = 20;
    std::string lines, pending;
    for (int i = 0; i < queries; ++i) {
        lines += "querynb slowpool q" + std::to_string(i) + "\n";
        pending += "pending " + std::to_string(i) + "\n" + okLine;
    }
    ASSERT_TRUE(c.send(lines));
    EXPECT_EQ(c.readUntil("pending " + std::to_string(queries - 1) + "\n" + okLine), pending);
    ASSERT_TRUE(layer.waitStarted(int(server::maxWorkers)));
    EXPECT_EQ(c.drain(100), "");
    EXPECT_EQ(layer.startedCount(), int(server::maxWorkers));
    layer.release();
    std::string answers;
    for (int i = 0; i < queries; ++i) answers += c.readUntil(okLine);
    for (int i = 0; i < queries; ++i)
        EXPECT_NE(answers.find("ready " + std::to_string(i) + " q" + std::to_string(i) + "\n" + okLine),
                  std::string::npos) << i;
    EXPECT_EQ(layer.peakRunning(), int(server::maxWorkers));
    EXPECT_TRUE(eventually([&] { return agent->runningPendingQueries() == 0; }));
}

TEST(agentWorkers, aQueryThatWaitsHoldsOnlyItsOwnSession) {
    slowLayer layer;
    layer.setTag("slowsync");
    runningAgent agent([](server& a) { a.setMultipleAccess(true); });
    tcpClient waiting(agent.port()), other(agent.port());
    // Two lines: the second waits for the first one's answer.
    ASSERT_TRUE(waiting.send("query slowsync a b\nping 3\n"));
    ASSERT_TRUE(layer.waitStarted(1));
    ASSERT_TRUE(other.send("ping 2\n"));
    EXPECT_EQ(other.readUntil(okLine), pongOf(agent, "2", 2));
    EXPECT_EQ(waiting.drain(50), "");
    layer.release();
    EXPECT_EQ(waiting.readUntil(okLine), "a+b\n" + okLine);
    EXPECT_EQ(waiting.readUntil(okLine), pongOf(agent, "3", 2));
}

// A connection reset while its command runs on a worker is dropped at once: the listener does
// not keep waking up for it until the command ends, and the agent takes the next controller.
TEST(agentWorkers, aConnectionResetWhileItsQueryRunsIsDroppedAtOnce) {
    slowLayer layer;
    layer.setTag("slowreset");
    runningAgent agent;
    {
        tcpClient c(agent.port());
        ASSERT_TRUE(c.send("query slowreset a\n"));
        ASSERT_TRUE(layer.waitStarted(1));
        c.reset();
    }
    EXPECT_TRUE(eventually([&] { return agent->tcpSessionList().empty(); }));
    tcpClient next(agent.port());
    ASSERT_TRUE(next.send("ping 5\n"));
    EXPECT_EQ(next.readUntil(okLine), pongOf(agent, "5", 1));
    layer.release();
    EXPECT_TRUE(eventually([&] { return agent->runningPendingQueries() == 0; }));
    ASSERT_TRUE(next.send("ping 6\n"));
    EXPECT_EQ(next.readUntil(okLine), pongOf(agent, "6", 1));
}

TEST(agentWorkers, removeWaitsForRunningQueriesWithoutHoldingUpOthers) {
    auto* layer = new slowLayer;   // "remove" deletes it
    layer->setTag("slowremove");
    runningAgent agent([](server& a) { a.setMultipleAccess(true); });
    tcpClient remover(agent.port()), other(agent.port());
    ASSERT_TRUE(remover.send("querynb slowremove x\n"));
    EXPECT_EQ(remover.readUntil(okLine), "pending 0\n" + okLine);
    ASSERT_TRUE(layer->waitStarted(1));
    ASSERT_TRUE(remover.send("remove\n"));
    ASSERT_TRUE(other.send("ping 4\n"));
    EXPECT_EQ(other.readUntil(okLine), pongOf(agent, "4", 2));
    EXPECT_EQ(protocol::findByTag("slowremove"), layer);
    layer->release();
    EXPECT_EQ(remover.readUntil(okLine), "ready 0 x\n" + okLine);
    EXPECT_EQ(remover.readUntil(okLine), "done\n" + okLine);
    EXPECT_EQ(protocol::findByTag("slowremove"), nullptr);
}

// ---- events, actions and mirrors under traffic ------------------------------------------------

class plainLayer : public protocol {
public:
    plainLayer() : protocol("plain", true) {}
};

// "list down" walks the layers (taking their locks) while another thread raises events through
// the same layers (holding their locks): every reply comes whole and nothing waits for ever.
TEST(agentEvents, listDownDuringEventsThroughTheSameLayersStaysWhole) {
    runningAgent agent;
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("ping 0\n"));
    c.readUntil(okLine);
    agent.firstTcpSession()->setEventsMuted(false);
    plainLayer bottom, middle, top;
    bottom.setTag("treebottom");
    bottom.addProtocol("m", &middle);
    middle.addProtocol("t", &top);
    for (protocol* l : {static_cast<protocol*>(&bottom), static_cast<protocol*>(&middle), static_cast<protocol*>(&top)})
        l->setEventCallback(&server::eventCallback, &*agent);
    const std::string tree = bottom.debugLine() + middle.debugLine() + top.debugLine() + okLine;

    std::atomic<bool> stop{false};
    std::atomic<int> raised{0};
    std::thread raiser([&] {
        for (int i = 0; !stop; ++i) {
            bottom.eventAll("%s %d\n", "tick", i);
            raised = i + 1;
        }
    });
    // The lists go out once events flow (on a busy machine the thread may start late).
    ASSERT_TRUE(eventually([&] { return raised > 0; }, waitMs));
    const int replies = 300;
    std::string requests;
    for (int i = 0; i < replies; ++i) requests += "list down treebottom\n";
    ASSERT_TRUE(c.send(requests));
    int whole = 0, events = 0;
    while (whole < replies) {
        std::string line = c.readUntil("\n");
        ASSERT_FALSE(line.empty()) << "nothing more after " << whole << " replies";
        if (line.rfind("event ", 0) == 0) {
            ASSERT_EQ(c.readUntil("\n"), eventLine);
            ++events;
            continue;
        }
        std::string reply = line + c.readUntil(okLine);
        ASSERT_EQ(reply, tree) << "reply " << whole;
        ++whole;
    }
    // Events still flow after the lists: at least one comes whole.
    while (events == 0) {
        std::string line = c.readUntil("\n");
        if (line.empty()) break;
        if (line.rfind("event ", 0) != 0) continue;
        ASSERT_EQ(c.readUntil("\n"), eventLine);
        ++events;
    }
    stop = true;
    raiser.join();
    EXPECT_GT(events, 0);
    middle.removeProtocol("t");
    bottom.removeProtocol("m");
}

TEST(agentEvents, filterActionsRunOnTheListenerInTheirOrder) {
    std::mutex m;
    std::vector<std::string> markers;
    bool allOnListener = true;
    runningAgent agent([&](server& a) {
        server* self = &a;
        a.addCommandFamily(commandStep::activate, [&, self](session&, const commandWords& w) {
            if (w[0] != "marker" || w.size() != 2) return std::optional<bool>();
            std::lock_guard g(m);
            markers.push_back(w[1]);
            allOnListener = allOnListener && self->isListenerThread();
            return std::optional<bool>(true);
        });
    });
    plainLayer layer;
    layer.setAgentServer(&*agent);
    ASSERT_TRUE(layer.set("Set_Event_Filter", "tick %s+marker %s"));
    const int count = 200;
    std::thread raiser([&] {
        for (int i = 0; i < count; ++i) layer.event("%s %d\n", "tick", i);
    });
    raiser.join();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(m);
        return markers.size() == size_t(count);
    }));
    std::lock_guard g(m);
    for (int i = 0; i < count; ++i) EXPECT_EQ(markers[size_t(i)], std::to_string(i));
    EXPECT_TRUE(allOnListener);
}

TEST(agentEvents, aMirroredLogOutlivesNoSession) {
    runningAgent agent;
    plainLayer layer;
    layer.setTag("mirrored");
    layer.setLogLevel(7);
    ASSERT_TRUE(layer.openLogFile("/dev/null"));
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        for (int i = 0; !stop; ++i) layer.log(3, "%s: line %d", "test", i);
    });
    for (int round = 0; round < 20; ++round) {
        tcpClient c(agent.port());
        ASSERT_TRUE(c.send("query mirrored sessionlog 1\n"));
        std::string got = c.readUntil("line ");
        EXPECT_NE(got.find("ok\n" + okLine), std::string::npos) << got.substr(0, 200);
        // The connection goes while the layer goes on logging into it.
        c.close();
        ASSERT_TRUE(eventually([&] { return agent->tcpSessionList().empty(); }));
    }
    stop = true;
    logger.join();
}

} // namespace
} // namespace vq::test

namespace vq::test {
namespace {

// A layer whose queries are answered at once.
class quickLayer : public protocol {
public:
    quickLayer() : protocol("quick") {}
    bool query(const std::vector<std::string>& words, std::string& result) override {
        result = "answered " + std::to_string(words.size());
        return true;
    }
};

// How long until a new controller is answered; -1 when it is not within 30 s. A controller
// turned away is closed at once: it tries again.
long msUntilANewControllerIsAnswered(runningAgent& agent) {
    const auto from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - from < std::chrono::seconds(30)) {
        tcpClient next(agent.port());
        if (next.send("ping 7\n") && next.readUntil(okLine, 2000).starts_with("pong 7 "))
            return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
                            .count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// A controller that goes away (closes, half-closes or resets) while its query still runs frees
// the controller place at once, not when the query ends or its idle lifetime is over.
TEST(agentWorkers, aControllerThatLeftWhileItsQueryRunsFreesThePlaceAtOnce) {
    for (const char* way : {"close", "half-close", "reset"}) {
        slowLayer layer;
        layer.setTag(std::string("slowleft-") + way);
        runningAgent agent;
        {
            tcpClient c(agent.port());
            ASSERT_TRUE(c.send(std::string("query \"slowleft-") + way + "\" a\nping 1\n"));
            ASSERT_TRUE(layer.waitStarted(1));
            if (std::string(way) == "reset") c.reset();
            else if (std::string(way) == "half-close") c.shutdownSending();
            else c.close();
            const long waited = msUntilANewControllerIsAnswered(agent);
            // Bounded by what noticing the close costs the listener, not by the query.
            EXPECT_GE(waited, 0) << way;
            EXPECT_LT(waited, 5000) << way;
        }
        layer.release();
        EXPECT_TRUE(eventually([&] { return agent->runningPendingQueries() == 0; }));
    }
}

// A controller that pipelined thousands of non-blocking queries and went away (closed, or reset)
// frees the controller place at once: the next controller is answered long before the old
// session's idle lifetime (ten minutes here) would have ended it, however long the queries
// it left behind take to run.
TEST(agentWorkers, aSessionThatLeftWithThousandsOfQueriesPendingFreesThePlaceAtOnce) {
    quickLayer layer;
    layer.setTag("quickmany");
    runningAgent agent;
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "querynb quickmany q" + std::to_string(i) + "\n";
    for (bool reset : {false, true}) {
        {
            tcpClient busy(agent.port());
            ASSERT_TRUE(busy.send(lines));
            const std::string first = busy.readUntil(okLine);
            ASSERT_TRUE(first.starts_with("pending ")) << first;
            if (reset) busy.reset();
            else busy.close();
        }
        const auto left = std::chrono::steady_clock::now();
        std::string answer;
        // A controller turned away is closed at once: it tries again.
        while (std::chrono::steady_clock::now() - left < std::chrono::seconds(30)) {
            tcpClient next(agent.port());
            if (next.send("ping 7\n")) answer = next.readUntil(okLine, 2000);
            if (answer.starts_with("pong 7 ")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
        EXPECT_TRUE(answer.starts_with("pong 7 ")) << (reset ? "reset: " : "closed: ") << answer;
        // Bounded by what the close costs the listener, not by any lifetime: the place is free
        // once the peer's close is seen (the lines it left run on the workers), so the next
        // controller is answered in the listener's next rounds. Two cores shared with eight busy
        // processes answer in under 200 ms.
        EXPECT_LT(waited.count(), 1000) << (reset ? "reset" : "closed");
        EXPECT_TRUE(eventually([&] { return agent->runningPendingQueries() == 0; }));
    }
}

} // namespace
} // namespace vq::test
