// The audio layer built by the agent from "new" lines on a stack over a veth pair, with the
// file-backed ALSA PCM "vqcard" as its sound card: the device list the agent answers, the audio
// of a peer played into the card's file unchanged, and the card's recording sent to the peer.
// The Linux kernel is the peer, in a network namespace of the test's own. Needs root; skipped
// otherwise.
#include "agent/tempHome.h"
#include "agent/vethSession.h"

#include "fileSoundCard.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace vq::test {
namespace {

const char* const kernelEnd = "vqk";
const char* const agentEnd = "vqs";
const char* const kernelAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";

// A UDP socket of the kernel end.
struct peerSocket {
    int fd = -1;
    explicit peerSocket(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, kernelAddress, &a.sin_addr);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~peerSocket() {
        if (fd >= 0) ::close(fd);
    }
    bool sendTo(uint16_t port, const std::string& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, stackAddress, &a.sin_addr);
        return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               ssize_t(bytes.size());
    }
    // One datagram, or nothing within the time.
    std::string receive(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return std::string();
        char buffer[2048];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }
};

std::vector<std::string> listedBy(const std::string& tool) {
    std::istringstream lines(commandOutput(tool + " -L 2>/dev/null"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') names.push_back(line);
    return names;
}

class soundCardVeth : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (!haveTool("sox") || !haveTool("aplay") || !haveTool("ethtool"))
            GTEST_SKIP() << "sound card stack tests skipped: sox, aplay or ethtool missing";
        card = &soundCard();
        speaker = fileSoundCard::index(false);
        mic = fileSoundCard::index(true);
        if (speaker < 0 || mic < 0) GTEST_SKIP() << "the file-backed ALSA device is not listed";
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "sound card stack tests skipped: " << why;
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500)) GTEST_SKIP() << "sound card stack tests skipped: no veth pair";
        ns.run(std::string("ethtool -K ") + kernelEnd + " tx off rx off >/dev/null 2>&1");
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "sound card stack tests skipped: cannot enter the namespace";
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
        tempHome::TearDown();
    }
    // interface -> ethernet -> ip -> udp port (to port + 2000 of the kernel end).
    void buildStack(const std::string& udpTag, int port) {
        std::string reply;
        if (!protocol::findByTag("h1")) {
            ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
            ASSERT_FALSE(session->ok(std::string("new/e1 ") + agentEnd + " ethernet 02:00:00:00:42:10").empty());
            ASSERT_FALSE(
                session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress + " 255.255.255.0")
                    .empty());
            session->ok(std::string("set h1 \"Dest_Address\" ") + kernelAddress);
        }
        ASSERT_FALSE(session->ok("new/" + udpTag + " h1 udp " + std::to_string(port)).empty());
        session->ok("set " + udpTag + " \"Dest_Port\" " + std::to_string(port + 2000));
    }
    std::string audioLine(const std::string& tag, const std::string& parent) {
        return "new/" + tag + " " + parent + " audio " + std::to_string(speaker) + " " + std::to_string(mic) + " 8000";
    }

    netnsFixture ns;
    fileSoundCard* card = nullptr;
    int speaker = -1, mic = -1;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

TEST_F(soundCardVeth, theAgentListsTheDevicesAsAplayAndArecordDo) {
    std::string expected;
    const std::vector<std::string> speakers = listedBy("aplay"), mics = listedBy("arecord");
    for (size_t i = 0; i < speakers.size(); ++i) expected += "speaker:" + std::to_string(i) + ":" + speakers[i] + "\n";
    for (size_t i = 0; i < mics.size(); ++i) expected += "mic:" + std::to_string(i) + ":" + mics[i] + "\n";
    std::string reply;
    ASSERT_TRUE(session->command("get AudioCfg", reply));
    EXPECT_EQ(reply, expected);
    EXPECT_NE(expected.find("speaker:" + std::to_string(speaker) + ":vqcard\n"), std::string::npos);
}

TEST_F(soundCardVeth, aPeersAudioIsPlayedUnchangedAndGoesUpOnlyWithThreeWay) {
    ASSERT_NO_FATAL_FAILURE(buildStack("u1", 7000));
    ASSERT_FALSE(session->ok(audioLine("au1", "u1")).empty());
    session->ok("set au1 \"Play\" 1");
    session->ok("set au1 \"Playback_Direction\" 0");
    ASSERT_FALSE(session->ok("new/r1 au1 raw").empty());

    const std::string tone = commandOutput("sox -n -r 8000 -b 16 -c 1 -e signed -t raw - synth 2 sine 440 2>/dev/null");
    ASSERT_EQ(tone.size(), 32000u);
    peerSocket peer(9000);
    ASSERT_GE(peer.fd, 0);
    auto send = [&](size_t from, size_t count) {
        for (size_t i = from; i < from + count; ++i) {
            ASSERT_TRUE(peer.sendTo(7000, tone.substr(i * 320, 320)));
            ::usleep(20000);
        }
    };
    auto count = [&](const char* tag) {
        return session->ok(std::string("get ") + tag + " stats \"Upstream_Packet_Count\"");
    };
    ASSERT_NO_FATAL_FAILURE(send(0, 50));
    ASSERT_TRUE(eventually([&] { return count("au1") == "50"; }, 10000)) << count("au1");
    EXPECT_EQ(count("r1"), "0");
    session->ok("set au1 \"Three_Way\" 1");
    ASSERT_NO_FATAL_FAILURE(send(50, 50));
    ASSERT_TRUE(eventually([&] { return count("au1") == "100"; }, 10000)) << count("au1");
    EXPECT_TRUE(eventually([&] { return count("r1") == "50"; }, 5000)) << count("r1");
    // The file PCM writes whole buffers as it goes, and the rest as it closes.
    std::string reply;
    EXPECT_TRUE(session->command("remove", reply)) << reply;
    EXPECT_TRUE(readFile(card->played) == tone) << readFile(card->played).size();
}

TEST_F(soundCardVeth, theRecordingReachesThePeerAsARunOfTheRecordedFile) {
    // 60 s of a sweep: the recording never reaches the end of the file.
    const std::string sweep =
        commandOutput("sox -n -r 8000 -b 16 -c 1 -e signed -t raw - synth 60 sine 200-3000 2>/dev/null");
    ASSERT_EQ(sweep.size(), 960000u);
    writeFile(card->recorded, sweep);
    peerSocket peer(9002);
    ASSERT_GE(peer.fd, 0);
    ASSERT_NO_FATAL_FAILURE(buildStack("u2", 7002));
    ASSERT_FALSE(session->ok(audioLine("au2", "u2")).empty());
    session->ok("set au2 \"Record\" 1");
    std::string joined;
    for (int i = 0; i < 50; ++i) {
        const std::string datagram = peer.receive(5000);
        ASSERT_EQ(datagram.size(), 320u) << i;
        joined += datagram;
    }
    const size_t at = sweep.find(joined);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at % 2, 0u);
}

} // namespace
} // namespace vq::test
