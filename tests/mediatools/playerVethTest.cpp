// The player layer built by the agent from "new" lines on a stack over a veth pair, playing a
// WAV file made by sox to the Linux kernel in a network namespace of the test's own: tcpdump
// there sees the file, as ffmpeg decodes it, twice, in 320-byte datagrams paced at 20 ms. Needs
// root; skipped otherwise.
#include "agent/tempHome.h"
#include "agent/vethSession.h"

#include "core/util/platform.h"
#include "emulation/pcapRecords.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vq::test {
namespace {

const char* const kernelEnd = "vqk";
const char* const agentEnd = "vqs";
const char* const kernelAddress = "192.168.41.1";
const char* const stackAddress = "192.168.41.10";
constexpr size_t headers = 14 + 20 + 8;   // Ethernet, IPv4, UDP

class playerVeth : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (!haveTool("sox") || !haveTool("ffmpeg") || !haveTool("tcpdump") || !haveTool("ethtool"))
            GTEST_SKIP() << "player stack tests skipped: sox, ffmpeg, tcpdump or ethtool missing";
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "player stack tests skipped: " << why;
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500)) GTEST_SKIP() << "player stack tests skipped: no veth pair";
        ns.run(std::string("ethtool -K ") + kernelEnd + " tx off rx off >/dev/null 2>&1");
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "player stack tests skipped: cannot enter the namespace";
        folder = privateTempFolder() + "/";
        ASSERT_NE(folder, "/");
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
    // interface -> ethernet -> ip -> udp 7000 (to port 9000 of the kernel end) -> player "m1".
    void buildStack() {
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
        ASSERT_FALSE(session->ok(std::string("new/e1 ") + agentEnd + " ethernet 02:00:00:00:41:10").empty());
        ASSERT_FALSE(session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress + " 255.255.255.0")
                         .empty());
        session->ok(std::string("set h1 \"Dest_Address\" ") + kernelAddress);
        ASSERT_FALSE(session->ok("new/u1 h1 udp 7000").empty());
        session->ok("set u1 \"Dest_Port\" 9000");
        ASSERT_FALSE(session->ok("new/m1 u1 player").empty());
    }

    netnsFixture ns;
    std::string folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

TEST_F(playerVeth, aWavFilePlayedTwiceReachesThePeerAsFfmpegDecodesIt) {
    const std::string name = "f.wav", path = folder + name;
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 '" + path + "' synth 2 sine 300-3000 vol 0.7").c_str()), 0);
    const std::string once = commandOutput("ffmpeg -v error -i '" + path + "' -f s16le -ac 1 -ar 8000 -");
    ASSERT_EQ(once.size(), 32000u);
    ASSERT_NO_FATAL_FAILURE(buildStack());
    session->ok("set m1 \"Filename\" \"" + name + "\"");
    session->ok("set m1 \"Counter\" 2");

    const std::string capture = root + "/peer.pcap";
    child tcpdump("tcpdump -n -U --immediate-mode -Z root -i " + std::string(kernelEnd) + " -w '" + capture +
                  "' udp port 9000 2>'" + capture + ".log'");
    ASSERT_TRUE(eventually([&] { return readFile(capture + ".log").find("listening on") != std::string::npos; }));
    EXPECT_EQ(session->ok("query m1 \"Play\""), "started");
    EXPECT_NE(session->waitEvent("event m1 started f.wav ()", 10000), "");
    EXPECT_NE(session->waitEvent("event m1 finished f.wav ()", 20000), "");
    eventually([&] { return parsePcap(readFile(capture)).records.size() >= 200; });
    tcpdump.stop();
    EXPECT_EQ(session->countEvents("event m1 finished"), 1u);

    const pcapContent c = parsePcap(readFile(capture));
    ASSERT_EQ(c.records.size(), 200u);
    std::string payload;
    for (const pcapRecord& r : c.records) {
        ASSERT_EQ(r.bytes.size(), headers + 320);
        payload.append(r.bytes.begin() + headers, r.bytes.end());
    }
    EXPECT_TRUE(payload == once + once);
    // Paced on the 20 ms grid: never ahead of it, and no tick skipped however busy the machine.
    auto ms = [](const pcapRecord& r) { return double(r.seconds) * 1000 + r.micros / 1000.0; };
    const double meanGap = (ms(c.records.back()) - ms(c.records.front())) / double(c.records.size() - 1);
    EXPECT_GE(meanGap, 17.0);
    EXPECT_LT(meanGap, 40.0);
}

} // namespace
} // namespace vq::test
