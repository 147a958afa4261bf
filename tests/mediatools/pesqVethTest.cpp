// Voice quality scoring end to end: a recorder built by the agent on udp 7000 over a veth pair
// scores the degraded speech that the Linux kernel peer sends it, in a network namespace of the
// test's own, against a reference in the private temporary folder. Needs root; skipped
// otherwise.
#include "agent/tempHome.h"
#include "agent/vethSession.h"

#include "core/util/platform.h"
#include "link/linkTestUtil.h"
#include "mediatools/pesqScore.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vq::test {
namespace {

const char* const kernelEnd = "vqq";
const char* const agentEnd = "vqr";
const char* const kernelAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";

// A UDP socket of the kernel end on port 9000 that sends to the stack's port 7000.
struct peerSocket {
    int fd = -1;
    peerSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9000);
        ::inet_pton(AF_INET, kernelAddress, &a.sin_addr);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~peerSocket() {
        if (fd >= 0) ::close(fd);
    }
    // A second socket of the kernel end, on the port the player's stack sends to. Its buffer
    // holds the whole play, for a test that a busy machine keeps from reading for a while.
    static int boundAt(int port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int room = 8 << 20;
        if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, kernelAddress, &a.sin_addr);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
        return fd;
    }
    bool sendTo(const std::string& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7000);
        ::inet_pton(AF_INET, stackAddress, &a.sin_addr);
        return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               ssize_t(bytes.size());
    }
};

class pesqVeth : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (!haveTool("sox") || !haveTool("espeak-ng") || !haveTool("ethtool"))
            GTEST_SKIP() << "scoring stack test skipped: sox, espeak-ng or ethtool missing";
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "scoring stack test skipped: " << why;
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500)) GTEST_SKIP() << "no veth pair";
        ns.run(std::string("ethtool -K ") + kernelEnd + " tx off rx off >/dev/null 2>&1");
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        signals = root + "/signals";
        ASSERT_EQ(std::system(("mkdir -p '" + signals + "' && sh '" + VQ_SOURCE_DIR +
                               "/tests/mediatools/pesqSignals.sh' '" + signals + "' short >/dev/null 2>&1")
                                  .c_str()),
                  0);
        folder = privateTempFolder() + "/";
        ASSERT_NE(folder, "/");
        refName = "pesqref-" + std::to_string(::getpid()) + ".raw";
        writeFile(folder + refName, readFile(signals + "/ref-8000.raw"));
        agent = std::make_unique<runningAgent>([this](server& a) {
            a.setMultipleAccess(true);
            a.setLogLevel(3);
            a.openLogFile(root + "/agent.log");
        });
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
    }
    void TearDown() override {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        if (!refName.empty()) ::unlink((folder + refName).c_str());
        for (const std::string& f : made) ::unlink(f.c_str());
        tempHome::TearDown();
    }

    // interface -> ethernet -> ip -> udp 7000 (to port 9000 of the kernel end) -> recorder r1.
    void buildStack() {
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
        ASSERT_FALSE(session->ok(std::string("new/e1 ") + agentEnd + " ethernet 02:00:00:00:43:11").empty());
        ASSERT_FALSE(
            session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress + " 255.255.255.0").empty());
        session->ok(std::string("set h1 \"Dest_Address\" ") + kernelAddress);
        ASSERT_FALSE(session->ok("new/u1 h1 udp 7000").empty());
        session->ok("set u1 \"Dest_Port\" 9000");
        ASSERT_FALSE(session->ok("new/r1 u1 recorder").empty());
    }

    netnsFixture ns;
    std::string signals, folder, refName;
    std::vector<std::string> made;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

TEST_F(pesqVeth, theRecordersScoreOfWhatThePeerSentAgreesEverywhereAndWithTheMeasurement) {
    ASSERT_NO_FATAL_FAILURE(buildStack());
    session->ok("set r1 \"QoS_Reference\" \"" + refName + "\"");
    session->ok("set r1 \"Watch\" 1");
    peerSocket peer;
    ASSERT_GE(peer.fd, 0);

    std::map<std::string, double> scores;
    size_t datagrams = 0;
    for (const char* kind : {"identical", "delayed", "ulaw", "noise20", "noise5", "clipped"}) {
        SCOPED_TRACE(kind);
        const std::string degraded = signals + "/" + kind + "-8000.raw";
        const std::string bytes = readFile(degraded);
        ASSERT_EQ(session->ok("query r1 \"Start_QoS\""), "started");
        for (size_t at = 0; at < bytes.size(); at += 320, ++datagrams) {
            ASSERT_TRUE(peer.sendTo(bytes.substr(at, 320)));
            ::usleep(20000);
        }
        const std::string count = std::to_string(datagrams);
        ASSERT_TRUE(eventually([&] { return session->ok("get u1 stats \"Upstream_Packet_Count\"") == count; }, 10000));
        const std::string answer = session->ok("query r1 \"Stop_QoS\"");
        ASSERT_FALSE(answer.empty());
        ASSERT_EQ(answer.size() - answer.find('.'), 7u) << answer;   // six decimals
        const double score = std::stod(answer);
        char two[32];
        std::snprintf(two, sizeof two, "%.2f", score);
        EXPECT_NE(session->waitEvent(std::string("event r1 QoS ") + two, 10000), "");
        EXPECT_NE(session->waitEvent(std::string("event r1 Stats none QoS_Score ") + two, 10000), "");
        EXPECT_EQ(session->ok("get r1 stats \"QoS_Score\""), two);
        EXPECT_NEAR(score, pesqCompare(signals + "/ref-8000.raw", degraded, 8000), 0.01);
        scores[kind] = score;
    }
    EXPECT_GE(scores["identical"], 4.4);
    EXPECT_NEAR(scores["delayed"], scores["identical"], 0.2);
    EXPECT_GE(scores["ulaw"], 3.7);
    EXPECT_LE(scores["noise20"], 3.6);
    EXPECT_LT(scores["noise5"], scores["noise20"]);
    EXPECT_LT(scores["clipped"], scores["ulaw"]);
}

// A player on a second stack of the same agent plays the reference to the kernel end, which
// passes every datagram on to the recorder: the player's dump is the reference.
TEST_F(pesqVeth, aQoSPlayerOnAnotherStackOfTheAgentIsTheReference) {
    ASSERT_NO_FATAL_FAILURE(buildStack());
    const std::string wavName = "pesqplay-" + std::to_string(::getpid()) + ".wav";
    made.push_back(folder + wavName);
    ASSERT_TRUE(writeFile(folder + wavName, readFile(signals + "/ref-8000.wav")));
    ASSERT_FALSE(session->ok("new/u2 h1 udp 7002").empty());
    session->ok("set u2 \"Dest_Port\" 9002");
    ASSERT_FALSE(session->ok("new/p1 u2 player").empty());
    session->ok("set p1 \"Filename\" \"" + wavName + "\"");
    session->ok("set p1 \"Counter\" 1");
    session->ok("set r1 \"QoS_Player\" p1");
    EXPECT_NE(session->ok("get r1").find("set r1 QoS_Rate \"8000\"\n"), std::string::npos);
    peerSocket peer;
    const int relay = peerSocket::boundAt(9002);
    ASSERT_GE(peer.fd, 0);
    ASSERT_GE(relay, 0);
    ASSERT_EQ(session->ok("query r1 \"Start_QoS\""), "started");
    ASSERT_EQ(session->ok("query p1 \"Play\""), "started");
    // Until the reference is covered a pause means a busy machine (the player's timer thread
    // waits its turn): only after that does a quiet spell end the relay.
    const std::string reference = readFile(signals + "/ref-8000.raw");
    const size_t samples = reference.size() / 2;
    size_t passed = 0;
    std::string missing;   // the blocks of the reference that did not come, in the order seen
    size_t nextBlock = 0;
    for (;;) {
        pollfd p{relay, POLLIN, 0};
        if (::poll(&p, 1, passed * 160 + 160 >= samples ? 2000 : 30000) <= 0) break;
        char buffer[2048];
        const ssize_t n = ::recv(relay, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        ASSERT_TRUE(peer.sendTo(std::string(buffer, size_t(n))));
        ++passed;
        const size_t at = reference.find(std::string(buffer, size_t(n)), nextBlock * 320);
        if (at != std::string::npos && at % 320 == 0) {
            for (; nextBlock < at / 320; ++nextBlock) missing += " " + std::to_string(nextBlock);
            nextBlock = at / 320 + 1;
        }
    }
    ::close(relay);
    EXPECT_NE(session->waitEvent("event p1 finished", 10000), "");
    // The player sent the whole reference (a last part shorter than a block may stay unsent),
    // and every block reached the recorder through the kernel end in order, but perhaps the
    // last: beside a CPU load on two cores the kernel end once delivered 190 of the 191
    // datagrams the agent had injected (the veth pair's counters had all of them).
    const std::string sentText = session->ok("get u2 stats \"Downstream_Packet_Count\"");
    const size_t sent = size_t(std::strtoul(sentText.c_str(), nullptr, 10));
    EXPECT_GE(sent * 160 + 160, samples) << sentText;
    EXPECT_TRUE(missing.empty()) << "missing blocks:" << missing;
    EXPECT_GE(passed + 1, sent) << passed << " of " << sent << "\n"
                                << commandOutput(std::string("ip -s link show ") + kernelEnd +
                                                 "; nstat -az 2>&1 | grep -v ' 0 *0.0$'");
    const std::string count = std::to_string(passed);
    ASSERT_TRUE(eventually([&] { return session->ok("get u1 stats \"Upstream_Packet_Count\"") == count; }, 10000));
    const std::string answer = session->ok("query r1 \"Stop_QoS\"");
    ASSERT_FALSE(answer.empty());
    EXPECT_GE(std::stod(answer), 4.3);
}

} // namespace
} // namespace vq::test
