// Each emulation layer of the agent between the ethernet and the ip layer of a stack, run against
// the Linux kernel at the other end of a veth pair in a namespace of the test's own, under a ping
// flood and a TCP stream from the kernel at once. The layers' own threads (delay queues, replay
// ticks) pass lwIP's datagrams on to the link; a call into lwIP's core from any of them would
// end the process (lwIP's core-lock check), as would any report of the sanitizers. The traffic is
// delayed or dropped as the layer is set. Needs root; skipped otherwise.
#include "vethSession.h"
#include "tempHome.h"

#include "core/util/platform.h"
#include "emulation/capacity.h"
#include "emulation/pcapRecords.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {
namespace {

const char* const kernelEnd = "vqk";
const char* const agentEnd = "vqs";
const char* const kernelAddress = "192.168.31.1";
const char* const stackAddress = "192.168.31.10";
const char* const stackMac = "02:00:00:00:31:10";
constexpr int floodSeconds = 3;
constexpr int replayFrames = 40;   // 50 ms apart: the replay lasts about as long as the flood
constexpr int pingPayload = 1000;
// What a rate limit between ethernet and ip counts of one flood ping: its IP datagram.
constexpr double pingBits = (20 + 8 + pingPayload) * 8.0;

struct layerCase {
    const char* name;
    std::string type;                    // the words after "new/l1 e1"
    std::vector<std::string> settings;   // "key value", each set on the layer
    bool passesUp;                       // the ip layer above gets the kernel's frames
    int leastRoundTripMs;                // the delays set, both ways together
    uint32_t upstreamLimitBps = 0;       // a rate limit on what climbs, 0 for none
};

std::string caseName(const ::testing::TestParamInfo<layerCase>& info) {
    return info.param.name;
}

// What a ping run reports.
struct pingSummary {
    int sent = -1, received = -1;
    double leastMs = -1;
};

pingSummary parsePing(const std::string& out) {
    pingSummary s;
    const size_t at = out.find(" packets transmitted, ");
    if (at != std::string::npos) {
        size_t start = out.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        std::sscanf(out.c_str() + start, "%d packets transmitted, %d", &s.sent, &s.received);
    }
    const size_t rtt = out.find(" = ", out.find("min/avg/max"));
    if (rtt != std::string::npos) std::sscanf(out.c_str() + rtt + 3, "%lf", &s.leastMs);
    return s;
}

// An IPv4/UDP frame from the kernel's address to a port of its own (checksums are not looked at).
std::vector<uint8_t> udpFrame(int number) {
    std::vector<uint8_t> f(14 + 20 + 8 + 4, 0);
    f[12] = 0x08;
    const size_t ipLength = f.size() - 14;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    ip[2] = uint8_t(ipLength >> 8);
    ip[3] = uint8_t(ipLength);
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, stackAddress, ip + 12);
    inet_pton(AF_INET, kernelAddress, ip + 16);
    uint8_t* udp = ip + 20;
    udp[0] = 7777 >> 8, udp[1] = 7777 & 0xff, udp[2] = 7777 >> 8, udp[3] = 7777 & 0xff;
    udp[5] = 12;
    udp[8] = uint8_t(number);
    return f;
}

class emulationUnderIp : public tempHome, public ::testing::WithParamInterface<layerCase> {
protected:
    void SetUp() override {
        tempHome::SetUp();
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "emulation-under-ip tests skipped: " << why;
        if (!haveTool("ethtool") || !haveTool("ping") || !haveTool("tcpdump"))
            GTEST_SKIP() << "emulation-under-ip tests skipped: ethtool, ping or tcpdump missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500))
            GTEST_SKIP() << "emulation-under-ip tests skipped: cannot create a veth pair";
        // The kernel leaves checksums of a veth to hardware that is not there; lwIP checks them.
        if (ns.run(std::string("ethtool -K ") + kernelEnd + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "emulation-under-ip tests skipped: ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "emulation-under-ip tests skipped: cannot enter the namespace";
        folder = privateTempFolder() + "/";
        ASSERT_NE(folder, "/");
        // A second session reaches the layers of the first.
        agent = std::make_unique<runningAgent>([](server& a) { a.setMultipleAccess(true); });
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

    // interface -> ethernet "e1" -> the layer "l1" -> ip "h1" -> tcp "t1" listening on 8080.
    void buildStack(const layerCase& c) {
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
        ASSERT_NE(session->ok(std::string("new/e1 ") + agentEnd + " ethernet " + stackMac).find("/e1"),
                  std::string::npos);
        ASSERT_NE(session->ok("new/l1 e1 " + c.type).find("/l1"), std::string::npos);
        for (const std::string& setting : c.settings) {
            const size_t blank = setting.find(' ');
            session->ok("set l1 \"" + setting.substr(0, blank) + "\" " + setting.substr(blank + 1));
        }
        ASSERT_FALSE(session->ok(std::string("new/h1 l1 ip ") + stackAddress + " " + kernelAddress +
                                 " 255.255.255.0")
                         .empty());
        // A flood's "dataup" of every frame would bury the replies to the session's commands.
        session->ok("set e1 \"No_Events\" 1");
        session->ok("set h1 \"No_Events\" 1");
        ASSERT_NE(session->ok("new/t1 h1 tcp 8080").find("/t1"), std::string::npos);
        EXPECT_EQ(session->ok("query t1 \"Listen\""), "listening");
    }

    // Connects to the stack's port 8080 and sends `total` bytes; true once the stack has
    // acknowledged all of them (nothing left in the kernel's send queue).
    bool streamAcknowledged(size_t total, int seconds) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        timeval limit{seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8080);
        inet_pton(AF_INET, stackAddress, &to.sin_addr);
        bool done = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        const std::string chunk(4096, 'q');
        for (size_t sent = 0; done && sent < total;) {
            const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
            done = n > 0;
            if (done) sent += size_t(n);
        }
        done = done && eventually(
                           [&] {
                               int queued = -1;
                               return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
                           },
                           seconds * 1000);
        ::close(fd);
        return done;
    }

    netnsFixture ns;
    std::string folder;   // the private temporary folder, with a trailing "/"
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

TEST_P(emulationUnderIp, pingFloodAndTcpStreamPassAsTheLayerIsSet) {
    layerCase c = GetParam();
    const bool replays = c.type == "pcap";
    const std::string replayed = folder + "replay.pcap";
    if (replays) {
        std::vector<pcapRecord> records;
        for (int i = 0; i < replayFrames; ++i) {
            pcapRecord r;
            // A time of day as a capture holds it (a player may take 0 seconds for "no time yet").
            r.seconds = 1700000000 + uint32_t(i) / 20;
            r.micros = uint32_t(i) % 20 * 50000;
            r.bytes = udpFrame(i);
            records.push_back(r);
        }
        ASSERT_TRUE(writeFile(replayed, pcapBytes(records)));
        c.type += " \"" + replayed + "\"";
    }
    ASSERT_NO_FATAL_FAILURE(buildStack(c));
    if (!c.passesUp) {
        // No ARP answer climbs back either: the kernel is told the stack's address, so that its
        // flood and stream still reach the layer.
        ns.run(std::string("ip neigh replace ") + stackAddress + " lladdr " + stackMac + " dev " + kernelEnd);
    } else {
        ASSERT_TRUE(eventually([&] {
            return ns.run(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1") == 0;
        })) << "the stack does not answer pings";
    }

    // The kernel end's capture of the replayed frames, once it listens.
    const std::string seen = root + "/seen.pcap";
    std::unique_ptr<child> capture;
    if (replays) {
        capture = std::make_unique<child>(std::string("tcpdump -n -U --immediate-mode -Z root -i ") + kernelEnd +
                                          " -w '" + seen + "' udp port 7777 2>'" + seen + ".log'");
        ASSERT_TRUE(eventually([&] { return readFile(seen + ".log").find("listening on") != std::string::npos; }));
        EXPECT_EQ(session->ok("query l1 \"Start_Playing\""), "started");
    }

    std::string pingOut;
    // The time the flood took, from before its start to after its end: every ping it counts was
    // sent and answered within it.
    const auto floodStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point floodEnd;
    std::thread flood([&] {
        pingOut = commandOutput("ip netns exec " + ns.name + " ping -q -f -i 0.002 -s " +
                                std::to_string(pingPayload) + " -w " + std::to_string(floodSeconds) + " " +
                                stackAddress + " 2>&1");
        floodEnd = std::chrono::steady_clock::now();
    });
    const bool streamed = streamAcknowledged(64 * 1024, c.passesUp ? 45 : 2);
    flood.join();
    const double floodTook = std::chrono::duration<double>(floodEnd - floodStart).count();

    const pingSummary pings = parsePing(pingOut);
    ASSERT_GT(pings.sent, 0) << pingOut;
    if (c.passesUp) {
        EXPECT_TRUE(streamed) << "the stack did not take the whole stream";
        EXPECT_GT(pings.received, 0) << pingOut;
        // A loss drops whatever the machine offers; a rate limit only what goes beyond it. A busy
        // machine's kernel may offer its flood below the limit: then nothing need be dropped.
        bool drops = true;
        std::string offeredText;
        if (c.upstreamLimitBps) {
            const double limit = c.upstreamLimitBps;
            const double offered = pings.sent * pingBits / floodTook;
            offeredText =
                " (" + std::to_string(offered) + " bit/s offered in " + std::to_string(floodTook) + " s)";
            drops = offered > limit * 1.1;
            // Every answered ping climbed through the limit while the flood ran (the stream's
            // segments too): no more than the limit carries in that time, one burst and the
            // packet that starts a burst (the limit counts on a millisecond clock).
            const double burst = limit * (capacity::burstWindowMs + 2) / 1000.0 + 1500 * 8;
            EXPECT_LE(pings.received * pingBits, limit * floodTook + burst)
                << "more passed than the limit carries" << offeredText << ": " << pingOut;
        }
        if (drops) {
            // More than the few requests still out when the flood ends.
            EXPECT_LT(pings.received, pings.sent * 95 / 100)
                << "hardly anything was dropped" << offeredText << ": " << pingOut;
        }
        // A delay runs out on a millisecond clock: up to 1 ms early in each direction.
        EXPECT_GE(pings.leastMs, c.leastRoundTripMs - 2) << pingOut;
    } else {
        // Nothing climbs past the layer: the ip layer never answers.
        EXPECT_FALSE(streamed);
        EXPECT_EQ(pings.received, 0) << pingOut;
    }
    if (c.type == "raw") {
        EXPECT_NE(session->waitEvent("event l1 data "), "") << "the raw layer reported nothing";
    }
    if (capture) {
        // A busy machine slows the replay and the capture, never the count: wait for all of them.
        EXPECT_TRUE(eventually([&] { return parsePcap(readFile(seen)).records.size() >= size_t(replayFrames); },
                               60000))
            << "replayed frames seen: " << parsePcap(readFile(seen)).records.size();
        capture->stop();
    }
    // The agent still serves a controller (a new session: the first one holds the stream's
    // events), and the stack its kernel peer where it can.
    controller fresh(agent->port());
    ASSERT_TRUE(fresh.connected());
    EXPECT_FALSE(fresh.ok("get l1").empty());
    if (c.passesUp) {
        EXPECT_TRUE(eventually([&] {
            return ns.run(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1") == 0;
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    layers, emulationUnderIp,
    ::testing::Values(
        layerCase{"impair", "impair", {"TX_Loss 10", "TX_Delay 30", "RX_Loss 10", "RX_Delay 20"}, true, 50},
        // The default chain loses about one packet in eight each way, in bursts.
        layerCase{"markovImpair", "\"markovImpair\"", {"Apply_Downstream 1", "Apply_Upstream 1"}, true, 0},
        // The flood alone offers up to about 4 Mbit/s upstream (a busy machine's kernel less).
        layerCase{"capacity",
                  "capacity",
                  {"Apply_Upstream 1", "Max_Rate_Bps_Upstream 2000000", "Apply_Downstream 1",
                   "Max_Rate_Bps_Downstream 2000000"},
                  true,
                  0,
                  2000000},
        layerCase{"raw", "raw", {}, false, 0},
        layerCase{"pcap", "pcap", {"Pkt_Id ip", "Counter 1", "Timing 100"}, false, 0}),
    caseName);

} // namespace
} // namespace vq::test
