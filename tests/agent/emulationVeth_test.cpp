// The capture, replay, file transfer and tone layers built by the agent from "new" lines and
// run against the Linux kernel at the other end of a veth pair in a network namespace of the
// test's own, checked with the kernel's peers: tshark on the FIFO, capinfos, tcpdump, socat, sox
// and multimon-ng. Needs root; skipped otherwise, or per test when a tool is missing.
#include "vethSession.h"
#include "tempHome.h"

#include "agent/layerTypes.h"
#include "common/frequencyPeak.h"
#include "core/testLayer.h"
#include "core/util/ToneGenerator.h"
#include "core/util/platform.h"
#include "elements/fakeLink.h"
#include "elements/media/pcapPlayerElement.h"
#include "elements/media/trafficAnalysis.h"
#include "emulation/pcapRecords.h"
#include "emulation/playerControl.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

namespace vq::test {
namespace {

const char* const kernelEnd = "vqk";
const char* const agentEnd = "vqs";
const char* const osKernelEnd = "vqo";     // a second pair for the OS-transport interface
const char* const osAgentEnd = "vqt";
const char* const kernelAddress = "192.168.31.1";
const char* const stackAddress = "192.168.31.10";
const char* const absentAddress = "192.168.31.99";   // a static neighbour of the kernel
const char* const absentMac = "02:00:00:00:31:99";

// Stands in for the media player layer below a generator: passes packets down and reports
// every pause and resume as an event.
class playerStandIn : public protocol, public playerControl {
public:
    playerStandIn() : protocol("player") {}
    int getIndex(std::string& key, msg&) override {
        key = "pass";
        return 1;
    }
    int sendDown(std::unique_ptr<msg> packet) override { return lower ? lower->down(this, std::move(packet)) : 0; }
    void pause() override { event("paused\n"); }
    void resume() override { event("resumed\n"); }
};

// The payload of a UDP datagram in an Ethernet II / IPv4 frame.
std::string udpPayload(const pcapRecord& r) {
    if (r.bytes.size() < 42) return std::string();
    const size_t ipHeader = size_t(r.bytes[14] & 0x0f) * 4;
    const size_t start = 14 + ipHeader + 8;
    if (start > r.bytes.size()) return std::string();
    return std::string(r.bytes.begin() + long(start), r.bytes.end());
}

uint64_t stampMs(const pcapRecord& r) {
    return uint64_t(r.seconds) * 1000 + r.micros / 1000;
}

// The mean gap between the captured datagrams, from the capture's time stamps.
double meanGapMs(const pcapContent& c) {
    if (c.records.size() < 2) return 0;
    return double(int64_t(stampMs(c.records.back())) - int64_t(stampMs(c.records.front()))) /
           double(c.records.size() - 1);
}

// A sender paced on a 20 ms grid never sends ahead of it and catches up after a late tick, so
// its datagrams come 20 ms apart on average; a busy machine only delays them (a late tick, then
// short gaps). Over the capture the mean gap is off the period only by how much later the first
// datagram came than the last (spread over all gaps), and far below a doubled period however
// busy the machine: no tick is skipped.
void expectPacedAt20Ms(const pcapContent& c) {
    const double mean = meanGapMs(c);
    EXPECT_GE(mean, 17.0) << "sent faster than paced";
    EXPECT_LT(mean, 40.0) << "ticks were skipped";
}

uint64_t wallMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

std::string sha256(const std::string& path) {
    std::string out = commandOutput("sha256sum '" + path + "'");
    return out.substr(0, out.find(' '));
}

class emulationVeth : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "emulation stack tests skipped: " << why;
        if (!haveTool("ethtool") || !haveTool("ping") || !haveTool("tcpdump"))
            GTEST_SKIP() << "emulation stack tests skipped: ethtool, ping or tcpdump missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500) || !ns.addVethPair(osKernelEnd, osAgentEnd, 1500))
            GTEST_SKIP() << "emulation stack tests skipped: cannot create a veth pair";
        if (ns.run(std::string("ethtool -K ") + kernelEnd + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "emulation stack tests skipped: ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        ns.run(std::string("ip addr add 192.168.32.1/24 dev ") + osKernelEnd);
        ns.run(std::string("ip neigh add ") + absentAddress + " lladdr " + absentMac + " dev " + kernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "emulation stack tests skipped: cannot enter the namespace";
        folder = privateTempFolder() + "/";
        ASSERT_NE(folder, "/");

        agent = std::make_unique<runningAgent>([this](server& a) {
            a.setMultipleAccess(true);
            a.setLogLevel(7);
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

    // The interface -> [wireshark "w1"] -> ethernet "e1" -> ip "h1"; the kernel end answers pings.
    void buildHost(bool withTap = false) {
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
        std::string parent = agentEnd;
        if (withTap) {
            ASSERT_NE(session->ok(std::string("new/w1 ") + agentEnd + " wireshark").find("/w1"), std::string::npos);
            parent = "w1";
        }
        ASSERT_NE(session->ok("new/e1 " + parent + " ethernet 02:00:00:00:31:10").find("/e1"), std::string::npos);
        ASSERT_FALSE(session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress +
                                 " 255.255.255.0")
                         .empty());
        ASSERT_TRUE(eventually([&] { return ping(1); })) << "the stack does not answer pings";
    }
    bool ping(int count) {
        return ns.run("ping -q -c " + std::to_string(count) + " -i 0.2 -W 2 " + stackAddress + " >/dev/null 2>&1") == 0;
    }
    // tcpdump on the kernel end writing every frame as it comes; started once it listens.
    std::unique_ptr<child> tcpdump(const std::string& file, const std::string& filter, const std::string& options = "") {
        const std::string log = file + ".log";
        auto c = std::make_unique<child>("tcpdump -n -U --immediate-mode -Z root " + options + " -i " + kernelEnd + " -w '" + file +
                                         "' " + filter + " 2>'" + log + "'");
        EXPECT_TRUE(eventually([&] { return readFile(log).find("listening on") != std::string::npos; }))
            << readFile(log);
        return c;
    }
    std::string agentLog() { return readFile(root + "/agent.log"); }
    // Whether a program in the namespace listens on the UDP port.
    bool udpListening(int port) {
        return ns.run("ss -Hlun 'sport = :" + std::to_string(port) + "' | grep -q .") == 0;
    }
    // Waits until at least n events hold the text (reading what arrives meanwhile).
    bool waitEvents(const std::string& text, size_t n) {
        return eventually([&] {
            session->collect(20);
            return session->countEvents(text) >= n;
        });
    }
    // The records of a capture file once they stopped growing.
    pcapContent settled(const std::string& path, size_t atLeast) {
        eventually([&] { return parsePcap(readFile(path)).records.size() >= atLeast; });
        return parsePcap(readFile(path));
    }

    netnsFixture ns;
    std::string folder;   // the private temporary folder, with a trailing "/"
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

// ---- live capture ------------------------------------------------------------------------------

TEST_F(emulationVeth, tsharkOnTheFifoSeesArpAndIcmpAndASecondReaderIsServed) {
    if (!haveTool("tshark")) GTEST_SKIP() << "tshark missing";
    ASSERT_NO_FATAL_FAILURE(buildHost(true));
    EXPECT_TRUE(ping(2));   // frames pass with no reader
    EXPECT_EQ(session->ok("query w1 \"Init_Pipe\""), "initialized");
    const std::string fifo = folder + "wireshark";
    struct stat st{};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    ASSERT_TRUE(S_ISFIFO(st.st_mode));

    for (int round = 1; round <= 2; ++round) {
        const std::string out = root + "/tshark" + std::to_string(round) + ".txt";
        child tshark("tshark -l -n -i '" + fifo + "' -T fields -e frame.protocols >'" + out + "' 2>'" + out + ".err'");
        ASSERT_TRUE(tshark.started());
        // tshark's own start (its dissectors) takes long on a busy machine: it reads once it
        // says it captures (a hung start is given up on here and fails below).
        eventually([&] { return readFile(out + ".err").find("Capturing on") != std::string::npos; }, 180000);
        // The kernel forgets the stack's address, so each round starts with ARP.
        EXPECT_TRUE(eventually(
            [&] {
                ns.run(std::string("ip neigh flush dev ") + kernelEnd + " >/dev/null 2>&1");
                ping(1);
                const std::string seen = readFile(out);
                return seen.find("eth:ethertype:arp") != std::string::npos &&
                       seen.find("eth:ethertype:ip:icmp") != std::string::npos;
            },
            30000))
            << "round " << round << ": " << readFile(out) << readFile(out + ".err");
        tshark.stop();
        // The reader has left; the next "Init_Pipe" waits for a new one.
        if (round == 1) {
            EXPECT_EQ(session->ok("query w1 \"Init_Pipe\""), "initialized");
        }
    }
    EXPECT_TRUE(ping(2));   // and after the reader left
}

TEST_F(emulationVeth, captureFileEqualsTcpdumpAndIsFetchedWithDl) {
    if (!haveTool("capinfos") || !haveTool("tshark")) GTEST_SKIP() << "capinfos or tshark missing";
    ASSERT_NO_FATAL_FAILURE(buildHost(true));
    const auto before = std::distance(std::filesystem::directory_iterator(folder), {});
    std::string reply;
    EXPECT_FALSE(session->command("query w1 \"Start_PCAP\"", reply));   // no "PCAP_Filename"
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), before);
    session->ok("set w1 \"PCAP_Filename\" \"C:\\\\captures\\\\agent.pcap\"");

    const std::string peerFile = root + "/peer.pcap";
    auto peer = tcpdump(peerFile, "");
    EXPECT_EQ(session->ok("query w1 \"Start_PCAP\""), "started");
    EXPECT_TRUE(ping(3));
    EXPECT_EQ(session->ok("query w1 \"Stop_PCAP\""), "stopped");
    eventually([&] {
        auto frames = readPcapFrames(peerFile);
        return std::count_if(frames.begin(), frames.end(), [](const frame& f) { return isIcmpEcho(f, 0); }) >= 3;
    });
    peer->stop();

    const std::string first = listed(session->ok("get w1"), "PCAP_TempFilename");
    const std::string ours = first.size() > 2 ? first.substr(1, first.size() - 2) : first;   // quoted
    ASSERT_EQ(ours.rfind(folder, 0), 0u) << ours;
    const std::vector<frame> agentFrames = readPcapFrames(ours), peerFrames = readPcapFrames(peerFile);
    ASSERT_FALSE(agentFrames.empty());
    EXPECT_EQ(parsePcap(readFile(ours)).linkType, 1u);
    std::string info = commandOutput("capinfos -c -M '" + ours + "' 2>&1");
    EXPECT_NE(info.find("Number of packets:   " + std::to_string(agentFrames.size())), std::string::npos) << info;
    std::string listing = commandOutput("tshark -n -r '" + ours + "' 2>/dev/null");
    EXPECT_EQ(size_t(std::count(listing.begin(), listing.end(), '\n')), agentFrames.size()) << listing;
    EXPECT_EQ(std::count_if(agentFrames.begin(), agentFrames.end(), [](const frame& f) { return isIcmpEcho(f, 8); }), 3);
    auto start = std::find(peerFrames.begin(), peerFrames.end(), agentFrames.front());
    ASSERT_NE(start, peerFrames.end());
    ASSERT_GE(size_t(peerFrames.end() - start), agentFrames.size());
    for (size_t i = 0; i < agentFrames.size(); ++i) EXPECT_EQ(agentFrames[i], *(start + long(i))) << "frame " << i;

    // A second capture is a second file, which the listing names and "dl" fetches.
    EXPECT_EQ(session->ok("query w1 \"Start_PCAP\""), "started");
    EXPECT_TRUE(ping(1));
    EXPECT_EQ(session->ok("query w1 \"Stop_PCAP\""), "stopped");
    std::string second = listed(session->ok("get w1"), "PCAP_TempFilename");
    second = second.substr(1, second.size() - 2);
    EXPECT_NE(second, ours);
    const std::string content = readFile(second);
    ASSERT_GT(content.size(), 24u);
    tcpClient download(agent->port());
    ASSERT_TRUE(download.send("dl \"" + second + "\"\ndl\n"));
    const std::string announced = "ok " + std::to_string(content.size()) + "\n";
    EXPECT_EQ(download.read(announced.size() + content.size()), announced + content);
}

TEST_F(emulationVeth, radioLayersAboveChooseTheirLinkTypes) {
    if (!haveTool("capinfos")) GTEST_SKIP() << "capinfos missing";
    layerTypeSnapshot keep;
    struct row {
        const char* type;
        uint32_t link;
    };
    const row rows[] = {{"802154", 195}, {"ble", 251}, {"lora", 270}, {"nbiot", 147}};
    std::string reply;
    ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
    int n = 0;
    for (const row& r : rows) {
        const std::string type = r.type;
        registerLayerType({type, {3}, false, [type](layerBuild& b) {
                               auto* layer = b.adopt(new testLayer(type));
                               b.link(b.parent, type, layer);
                               return buildResult::main(layer);
                           }});
        const std::string tap = "t" + std::to_string(++n);
        ASSERT_FALSE(session->ok("new/" + tap + " " + agentEnd + " wireshark").empty());
        ASSERT_FALSE(session->ok("new/r" + std::to_string(n) + " " + tap + " " + type).empty());
        session->ok("set " + tap + " \"PCAP_Filename\" radio.pcap");
        EXPECT_EQ(session->ok("query " + tap + " \"Start_PCAP\""), "started");
        EXPECT_EQ(session->ok("query " + tap + " \"Stop_PCAP\""), "stopped");
        std::string file = listed(session->ok("get " + tap), "PCAP_TempFilename");
        file = file.substr(1, file.size() - 2);
        EXPECT_EQ(parsePcap(readFile(file)).linkType, r.link) << type;
        EXPECT_NE(commandOutput("capinfos -E '" + file + "' 2>&1").find("File encapsulation"), std::string::npos);
    }
}

TEST_F(emulationVeth, osTransportFramesClimbOnlyWithACaptureLayer) {
    // The kernel looks for addresses on both links: ARP requests reach both interfaces.
    auto arpFromKernel = [&] {
        ns.run("ping -q -c 2 -i 0.2 -W 1 192.168.32.7 >/dev/null 2>&1");
        ns.run("ping -q -c 2 -i 0.2 -W 1 192.168.31.7 >/dev/null 2>&1");
    };
    std::string reply;
    ASSERT_TRUE(session->command(std::string("activate if 1 ") + osAgentEnd, reply)) << reply;
    ASSERT_FALSE(session->ok(std::string("new/r0 ") + osAgentEnd + " raw").empty());
    ASSERT_TRUE(session->command(std::string("activate if 1 ") + agentEnd, reply)) << reply;
    ASSERT_FALSE(session->ok(std::string("new/w3 ") + agentEnd + " wireshark").empty());
    ASSERT_FALSE(session->ok("new/r3 w3 raw").empty());
    session->ok("set w3 \"PCAP_Filename\" os.pcap");
    EXPECT_EQ(session->ok("query w3 \"Start_PCAP\""), "started");
    arpFromKernel();
    EXPECT_NE(session->waitEvent("event r3 data FFFFFFFFFFFF"), "") << "broadcasts climb through the capture layer";
    EXPECT_EQ(session->ok("query w3 \"Stop_PCAP\""), "stopped");
    session->collect(200);
    EXPECT_EQ(session->countEvents("event r0 data"), 0u) << "no frame climbs without a capture layer";

    std::string file = listed(session->ok("get w3"), "PCAP_TempFilename");
    file = file.substr(1, file.size() - 2);
    pcapContent c = parsePcap(readFile(file));
    EXPECT_EQ(c.linkType, 148u);   // nothing known above
    EXPECT_TRUE(std::any_of(c.records.begin(), c.records.end(), [](const pcapRecord& r) {
        return r.bytes.size() >= 14 && r.bytes[12] == 0x08 && r.bytes[13] == 0x06;
    }));
}

// ---- capture replay ---------------------------------------------------------------------------

TEST_F(emulationVeth, replayOfATcpdumpFileArrivesAsRecorded) {
    if (!haveTool("socat") || !haveTool("editcap")) GTEST_SKIP() << "socat or editcap missing";
    // Three datagrams 500 ms and 1 s apart, recorded on the kernel end whole and cut at 60 bytes.
    const std::string recorded = folder + "recorded.pcap", cut = folder + "cut.pcap";
    {
        auto whole = tcpdump(recorded, "udp port 7777");
        auto shortened = tcpdump(cut, "udp port 7777", "-s 60");
        const std::string send = std::string("head -c 100 /dev/zero | tr '\\0' ") + "X | socat -u - UDP-SENDTO:" +
                                 absentAddress + ":7777";
        ASSERT_EQ(ns.run("sh -c \"" + std::string("printf a | socat -u - UDP-SENDTO:") + absentAddress +
                         ":7777; sleep 0.5; printf b | socat -u - UDP-SENDTO:" + absentAddress +
                         ":7777; sleep 1; " + send + "\""),
                  0);
        settled(recorded, 3);
        settled(cut, 3);
    }
    const pcapContent source = parsePcap(readFile(recorded));
    ASSERT_EQ(source.records.size(), 3u);
    EXPECT_EQ(udpPayload(source.records[1]), "b");

    std::string reply;
    ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
    ASSERT_FALSE(session->ok(std::string("new/p1 ") + agentEnd + " pcap \"" + recorded + "\"").empty());
    session->ok("set p1 \"Counter\" 1");

    // Played with its gaps, halved, and back to back; byte for byte as recorded. Measured on the
    // peer's capture: a frame never leaves before its gap (the timer never fires early), while a
    // busy machine may send it late by any amount, so the upper bounds lie halfway between the
    // gap asked and the one a player that ignored "Timing" (or the start) would keep.
    const int64_t g1 = int64_t(stampMs(source.records[1]) - stampMs(source.records[0]));
    const int64_t g2 = int64_t(stampMs(source.records[2]) - stampMs(source.records[1]));
    int played = 0;
    for (int timing : {100, 50, 0}) {
        const std::string out = root + "/replay" + std::to_string(timing) + ".pcap";
        auto peer = tcpdump(out, "udp port 7777");
        session->ok("set p1 \"Timing\" " + std::to_string(timing));
        const uint64_t start = wallMs();
        EXPECT_EQ(session->ok("query p1 \"Start_Playing\""), "started");
        ++played;
        EXPECT_TRUE(waitEvents("event p1 stopped", size_t(played)));
        const pcapContent got = settled(out, 3);
        peer->stop();
        ASSERT_EQ(got.records.size(), 3u) << "timing " << timing;
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got.records[i].bytes, source.records[i].bytes);
        EXPECT_LT(int64_t(stampMs(got.records[0]) - start), g1 / 2) << "the first frame leaves about 1 ms after the start";
        const int64_t d1 = int64_t(stampMs(got.records[1]) - stampMs(got.records[0]));
        const int64_t d2 = int64_t(stampMs(got.records[2]) - stampMs(got.records[1]));
        EXPECT_GE(d1, g1 * timing / 100 - 3) << "timing " << timing;
        EXPECT_LT(d1, g1 * timing / 100 + g1 / 2) << "timing " << timing;
        EXPECT_GE(d2, g2 * timing / 100 - 3) << "timing " << timing;
        EXPECT_LT(d2, g2 * timing / 100 + g2 / 2) << "timing " << timing;
    }

    // Selection, filter, rewriting and passes.
    session->ok("set p1 \"Timing\" 0");
    struct row {
        std::vector<std::string> settings;
        std::string counter;
        std::vector<size_t> sent;
    };
    const row rows[] = {
        {{"Init 2", "End 2"}, "1", {1}},
        {{"Init \"\"", "End \"\"", "Filter \"12 8,13 0\""}, "1", {0, 1, 2}},
        {{"Filter \"12 8,13 0,42 98\""}, "1", {1}},
        {{"Filter \"\""}, "2", {0, 1, 2, 0, 1, 2}},
    };
    for (const row& r : rows) {
        for (const std::string& setting : r.settings) {
            const size_t blank = setting.find(' ');
            session->ok("set p1 \"" + setting.substr(0, blank) + "\" " + setting.substr(blank + 1));
        }
        session->ok("set p1 \"Counter\" " + r.counter);
        const std::string out = root + "/rows" + std::to_string(played) + ".pcap";
        auto peer = tcpdump(out, "udp port 7777");
        const size_t startedBefore = session->countEvents("event p1 started");
        EXPECT_EQ(session->ok("query p1 \"Start_Playing\""), "started");
        played += r.counter == "2" ? 2 : 1;
        EXPECT_TRUE(waitEvents("event p1 stopped", size_t(played)));
        EXPECT_EQ(session->countEvents("event p1 started") - startedBefore, r.counter == "2" ? 2u : 1u);
        const pcapContent got = settled(out, r.sent.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer->stop();
        const pcapContent all = parsePcap(readFile(out));
        ASSERT_EQ(all.records.size(), r.sent.size()) << r.settings.front();
        for (size_t i = 0; i < r.sent.size(); ++i) EXPECT_EQ(all.records[i].bytes, source.records[r.sent[i]].bytes);
    }
    session->ok("set p1 \"Counter\" 1");
    session->ok(std::string("set p1 \"Replace\" \"") + absentMac + "=02:00:00:00:31:98\"");
    {
        const std::string out = root + "/replaced.pcap";
        auto peer = tcpdump(out, "udp port 7777");
        EXPECT_EQ(session->ok("query p1 \"Start_Playing\""), "started");
        const pcapContent got = settled(out, 3);
        peer->stop();
        ASSERT_EQ(got.records.size(), 3u);
        const frame replaced = {0x02, 0x00, 0x00, 0x00, 0x31, 0x98};
        EXPECT_TRUE(std::equal(replaced.begin(), replaced.end(), got.records[0].bytes.begin()));
        EXPECT_TRUE(std::equal(got.records[0].bytes.begin() + 6, got.records[0].bytes.end(),
                               source.records[0].bytes.begin() + 6));
    }

    // Files that cannot be played.
    const std::string nsec = folder + "nsec.pcap", corrupt = folder + "corrupt.pcap";
    ASSERT_EQ(shell("editcap -F nsecpcap '" + recorded + "' '" + nsec + "'"), 0);
    pcapRecord big;
    big.bytes.assign(10001, 0x55);
    ASSERT_TRUE(writeFile(corrupt, pcapBytes({source.records[0], big})));
    struct bad {
        std::string file;
        const char* logged;
        size_t sent;
    };
    int n = 1;
    for (const bad& b : {bad{nsec, "wrong magic number!", 0}, bad{corrupt, "hmmm... corrupted frame", 1},
                         bad{cut, "playing stopped", 2}}) {
        const std::string tag = "q" + std::to_string(n++);
        ASSERT_FALSE(session->ok("new/" + tag + " " + agentEnd + " pcap \"" + b.file + "\"").empty());
        const std::string out = root + "/" + tag + ".pcap";
        auto peer = tcpdump(out, "udp port 7777");
        session->command("query " + tag + " \"Start_Playing\"", reply);
        EXPECT_NE(session->waitEvent("event " + tag + " stopped"), "") << b.logged;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer->stop();
        EXPECT_EQ(parsePcap(readFile(out)).records.size(), b.sent) << b.logged;
        EXPECT_NE(agentLog().find(b.logged), std::string::npos) << b.logged;
    }
}

// Two RTP streams recorded on the kernel end; the pcap player element offers them from the
// analysis of the file, and the agent's pcap layer takes the Stream setting it pushes.
TEST_F(emulationVeth, theChosenStreamOfARecordedFileIsTakenByThePcapLayer) {
    if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
    const std::string recorded = folder + "streams.pcap";
    {
        auto peer = tcpdump(recorded, "udp");
        writeFile(root + "/rtp.py",
                  "import socket, struct, time\n"
                  "a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(('', 4000))\n"
                  "b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); b.bind(('', 4002))\n"
                  "for i in range(30):\n"
                  "    for s, port, ssrc in ((a, 5000, 0x1111), (b, 5002, 0x2222)):\n"
                  "        s.sendto(struct.pack('!BBHII', 0x80, 0, i, i * 160, ssrc) + bytes(160), ('" +
                      std::string(absentAddress) + "', port))\n"
                  "    time.sleep(0.005)\n");
        ASSERT_EQ(ns.run("python3 " + root + "/rtp.py"), 0);
        settled(recorded, 60);
    }
    const pcapContent source = parsePcap(readFile(recorded));
    ASSERT_EQ(source.records.size(), 60u);

    // The element, above an rtp element, as the editor holds it once the file is analysed.
    struct analysingLink : test::fakeLink {
        void analyzeCapture(networkElement* e) override {
            auto* player = dynamic_cast<pcapPlayerElement*>(e);
            std::string file;
            player->getParameter("Filename", file);
            trafficAnalysis analysis;
            analysed = analysis.run(file, player->streams, nullptr);
        }
        bool analysed = false;
    } link;
    auto* udp = new test::testElement(&link, "u1", "udp");
    link.root.addChildAndRegister(udp);
    auto* rtp = new test::testElement(&link, "r1", "rtp");
    udp->addChildAndRegister(rtp);
    auto* element = dynamic_cast<pcapPlayerElement*>(link.createElement("pcap", "p1"));
    ASSERT_NE(element, nullptr);
    rtp->addChildAndRegister(element);
    ASSERT_TRUE(element->setParameter("Filename", recorded));
    ASSERT_TRUE(link.analysed);
    const std::vector<std::string> choices = element->findParameter("Stream")->choices;
    ASSERT_EQ(choices.size(), 2u);
    const std::string chosen = std::string(absentAddress) + ":5002";
    const size_t index = choices[0].find(chosen) != std::string::npos ? 0 : 1;
    ASSERT_NE(choices[index].find(chosen), std::string::npos) << choices[index];
    ASSERT_TRUE(element->setParameter("Stream", std::to_string(index)));
    element->pushSettings(5, nullptr);
    std::string stream;
    for (const auto& c : link.calls)
        if (c.kind == "set" && c.words.size() == 2 && c.words[0] == "Stream") stream = c.words[1];
    ASSERT_EQ(stream.rfind(std::to_string(index) + "-", 0), 0u) << stream;

    // The agent's pcap layer above an rtp layer takes the element's setting as its stream.
    std::string reply;
    ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
    ASSERT_FALSE(session->ok(std::string("new/u1 ") + agentEnd + " raw").empty());
    ASSERT_FALSE(session->ok("new/r1 u1 rtp audio 0").empty());
    ASSERT_FALSE(session->ok("new/p1 r1 pcap \"" + recorded + "\"").empty());
    ASSERT_TRUE(session->command("set p1 \"Stream\" \"" + stream + "\"", reply)) << reply;
    EXPECT_NE(session->ok("get p1").find("read p1 Stream " + std::to_string(index)), std::string::npos)
        << session->ok("get p1");
    // A text that is no stream is refused.
    session->command("set p1 \"Stream\" \"abc\"", reply);
    EXPECT_EQ(reply.rfind("ok", 0), std::string::npos) << reply;
}

// ---- file transfer -----------------------------------------------------------------------------

TEST_F(emulationVeth, fileTransferOverUdpMatchesWhatSocatSendsAndGets) {
    if (!haveTool("socat") || !haveTool("sha256sum")) GTEST_SKIP() << "socat or sha256sum missing";
    ASSERT_NO_FATAL_FAILURE(buildHost());
    ASSERT_FALSE(session->ok("new/u1 h1 udp 7000").empty());
    ASSERT_FALSE(session->ok("new/f1 u1 ft").empty());

    // Sending: 19500 bytes reach socat on the kernel end as 19 datagrams of 1000 bytes and one of
    // 500, 20 ms apart.
    const std::string source = folder + "source.bin", received = root + "/received.bin";
    ASSERT_EQ(shell("head -c 19500 /dev/urandom > '" + source + "'"), 0);
    session->ok("set f1 \"Filename_TX\" \"" + source + "\"");
    session->ok(std::string("set f1 \"L3_Dst\" ") + kernelAddress);
    session->ok("set f1 \"L4_Dst\" 9000");
    const std::string trace = root + "/ft.pcap";
    auto peer = tcpdump(trace, "udp port 9000");
    child sink("socat -u UDP-RECV:9000 OPEN:'" + received + "',creat,trunc");
    ASSERT_TRUE(eventually([&] { return udpListening(9000); })) << "socat does not listen";
    EXPECT_EQ(session->ok("query f1 \"Start_TX\""), "started");
    const pcapContent got = settled(trace, 20);
    EXPECT_TRUE(eventually([&] { return readFile(received).size() >= 19500; }));
    sink.stop();
    peer->stop();
    ASSERT_EQ(got.records.size(), 20u);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(udpPayload(got.records[i]).size(), i < 19 ? 1000u : 500u) << i;
    expectPacedAt20Ms(got);
    EXPECT_EQ(sha256(received), sha256(source));

    // Receiving: what socat sends in datagrams of 1000 bytes makes an identical file.
    const std::string sent = root + "/sent.bin", written = folder + "written.bin";
    ASSERT_EQ(shell("head -c 7300 /dev/urandom > '" + sent + "'"), 0);
    session->ok("set f1 \"Filename_RX\" \"" + written + "\"");
    EXPECT_EQ(session->ok("query f1 \"Start_RX\""), "started");
    ASSERT_EQ(ns.run("socat -u -b 1000 OPEN:'" + sent + "' UDP-SENDTO:" + std::string(stackAddress) + ":7000"), 0);
    EXPECT_TRUE(waitEvents("event u1 recv ", 8));   // every datagram arrived
    EXPECT_EQ(session->ok("query f1 \"Stop_RX\""), "stopped");
    EXPECT_EQ(sha256(written), sha256(sent));
}

// ---- tone generator and detector -------------------------------------------------------------

TEST_F(emulationVeth, generatorSendsTonesDigitsAndQueuesToTheKernel) {
    if (!haveTool("sox") || !haveTool("multimon-ng")) GTEST_SKIP() << "sox or multimon-ng missing";
    layerTypeSnapshot keep;
    registerLayerType({"player", {3}, false, [](layerBuild& b) {
                           auto* layer = b.adopt(new playerStandIn());
                           b.link(b.parent, "player", layer);
                           return buildResult::main(layer);
                       }});
    ASSERT_NO_FATAL_FAILURE(buildHost());
    session->ok(std::string("set h1 \"Dest_Address\" ") + kernelAddress);
    ASSERT_FALSE(session->ok("new/u2 h1 udp 7002").empty());
    session->ok("set u2 \"Dest_Port\" 9002");
    ASSERT_FALSE(session->ok("new/m1 u2 player").empty());
    ASSERT_FALSE(session->ok("new/g1 m1 generator").empty());

    // What reaches the kernel after the queries, once at least `records` datagrams have come.
    auto capture = [&](const std::string& name, const std::vector<std::string>& queries, size_t records) {
        const std::string out = root + "/" + name + ".pcap";
        auto peer = tcpdump(out, "udp port 9002");
        for (const std::string& q : queries) session->ok("query g1 " + q);
        settled(out, records);
        peer->stop();
        return parsePcap(readFile(out));
    };

    // "single" 425: 320-byte datagrams every 20 ms of 17 whole cycles in 320 samples, so that the
    // peer hears 425 Hz; one more after the stop.
    session->ok("query g1 single 425");
    EXPECT_NE(session->waitEvent("event g1 start single (425)"), "");
    EXPECT_NE(session->waitEvent("event m1 paused"), "");
    pcapContent tone = capture("single", {}, 50);
    const uint64_t stopAt = wallMs();
    EXPECT_EQ(session->ok("query g1 \"Stop_Playing\""), "stopped");
    EXPECT_NE(session->waitEvent("event g1 stop"), "");
    EXPECT_NE(session->waitEvent("event m1 resumed"), "");
    ASSERT_GE(tone.records.size(), 50u);
    std::vector<int16_t> cycles(320);
    ToneGenerator().GenerateSingle(425, cycles.data(), 320, 2);
    std::vector<int16_t> heard;
    for (const pcapRecord& r : tone.records) {
        const std::string payload = udpPayload(r);
        ASSERT_EQ(payload.size(), 320u);
        std::vector<int16_t> samples(160);
        std::memcpy(samples.data(), payload.data(), 320);
        // Some rotation of the table, repeated.
        bool rotation = false;
        for (size_t k = 0; k < 320 && !rotation; ++k) {
            rotation = true;
            for (size_t i = 0; i < 160 && rotation; ++i) rotation = samples[i] == cycles[(k + i) % 320];
        }
        EXPECT_TRUE(rotation);
        heard.insert(heard.end(), samples.begin(), samples.end());
    }
    EXPECT_NEAR(frequencyPeak(heard, 8000, 425), 425.0, 2.0);
    expectPacedAt20Ms(tone);
    // Nothing is awaited here: whatever comes within 200 ms.
    pcapContent after;
    {
        const std::string out = root + "/after.pcap";
        auto peer = tcpdump(out, "udp port 9002");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peer->stop();
        after = parsePcap(readFile(out));
    }
    EXPECT_LE(after.records.size(), 1u) << "one more packet at most after " << stopAt;

    // "dtmf" 123 100: five 16-byte records per digit, the last of each marked as its end.
    pcapContent digits = capture("dtmf", {"dtmf 123 100"}, 15);
    ASSERT_EQ(digits.records.size(), 15u);
    for (size_t i = 0; i < 15; ++i) {
        const std::string payload = udpPayload(digits.records[i]);
        ASSERT_EQ(payload.size(), 16u);
        uint32_t fields[4];
        std::memcpy(fields, payload.data(), 16);
        EXPECT_EQ(fields[0], 1u);
        EXPECT_EQ(fields[1], uint32_t("123"[i / 5]));
        EXPECT_EQ(fields[2], 20u);
        EXPECT_EQ(fields[3], i % 5 == 4 ? 1u : 0u) << i;
    }
    for (const char* text : {"start dtmf (1)", "start dtmf (2)", "start dtmf (3)"})
        EXPECT_NE(session->waitEvent(std::string("event g1 ") + text), "") << text;

    // "Play": 5 packets of 1000 Hz, 2 of silence, 6 of 350 and 440 Hz.
    pcapContent queued = capture("play", {"Play single,1000,100,50 double,350,440,100,0"}, 13);
    ASSERT_EQ(queued.records.size(), 13u);
    for (size_t i = 0; i < 13; ++i) {
        const std::string payload = udpPayload(queued.records[i]);
        ASSERT_EQ(payload.size(), 320u);
        const bool silent = payload == std::string(320, '\0');
        EXPECT_EQ(silent, i == 5 || i == 6) << i;
    }

    // "double" 770 1336 is the digit 5 for a DTMF receiver.
    pcapContent five = capture("five", {"double \"770 1336\""}, 25);
    session->ok("query g1 \"Stop_Playing\"");
    ASSERT_GE(five.records.size(), 25u);
    std::string audio(1600, '\0');   // silence around the tone
    for (const pcapRecord& r : five.records) audio += udpPayload(r);
    audio += std::string(1600, '\0');
    const std::string raw = root + "/five.raw", resampled = root + "/five.22k";
    ASSERT_TRUE(writeFile(raw, audio));
    ASSERT_EQ(shell("sox -t raw -r 8000 -e signed-integer -b 16 -c 1 -L '" + raw + "' -t raw -r 22050 -e signed-integer "
                    "-b 16 -c 1 '" + resampled + "'"),
              0);
    EXPECT_NE(commandOutput("multimon-ng -q -a DTMF -t raw '" + resampled + "' 2>&1").find("DTMF: 5"),
              std::string::npos);
}

TEST_F(emulationVeth, detectorReportsWhatSoxMadeAndWhatTheGeneratorSends) {
    if (!haveTool("sox") || !haveTool("socat")) GTEST_SKIP() << "sox or socat missing";
    ASSERT_NO_FATAL_FAILURE(buildHost());
    ASSERT_FALSE(session->ok("new/u3 h1 udp 7003").empty());
    ASSERT_FALSE(session->ok("new/d1 u3 detector").empty());
    ASSERT_FALSE(session->ok("new/r1 d1 raw").empty());

    // Audio as sox makes it, sent by socat in datagrams of 320 bytes.
    auto play = [&](const std::string& name, const std::string& synth) {
        const std::string raw = root + "/" + name + ".raw";
        ASSERT_EQ(shell("sox -n -r 8000 -b 16 -e signed-integer -c 1 -L '" + raw + "' " + synth + " pad 0 0.1"), 0);
        ASSERT_EQ(ns.run("socat -u -b 320 OPEN:'" + raw + "' UDP-SENDTO:" + std::string(stackAddress) + ":7003"), 0);
    };
    auto digit = [&](char d) {
        unsigned high = 0, low = 0;
        ToneGenerator().GetDigitFrequencies(d, high, low);
        play(std::string("digit") + d, "synth 0.2 sine " + std::to_string(low) + " sine " + std::to_string(high) +
                                           " channels 1");
    };
    // The detector answers for the sender (its peer id follows the layer's id): the texts after it.
    auto count = [&](const std::string& text) {
        return size_t(std::count_if(session->allEvents().begin(), session->allEvents().end(), [&](const std::string& e) {
            if (e.rfind("event d1", 0) != 0) return false;
            const size_t blank = e.find(' ', 6);
            return blank != std::string::npos && e.substr(blank + 1) == text;
        }));
    };
    auto waitFor = [&](const std::string& text, size_t atLeast = 1) {
        return eventually([&] {
            session->collect(20);
            return count(text) >= atLeast;
        });
    };
    digit('5');
    EXPECT_TRUE(waitFor("start dtmf 5\n"));
    EXPECT_TRUE(waitFor("stop dtmf 5\n"));
    EXPECT_TRUE(waitFor("5\n"));
    EXPECT_EQ(session->countEvents("event r1 data"), 0u) << "the audio ends in the detector";

    EXPECT_EQ(session->ok("query d1 seq dtmf \"1,2,3,abc\""), "added sequence 1,2,3,abc");
    for (char d : std::string("123")) digit(d);
    EXPECT_TRUE(waitFor("seq abc\n"));

    EXPECT_EQ(session->ok("query d1 add single 1000"), "added single as 1000");
    play("single", "synth 0.2 sine 1000 vol 0.5");
    EXPECT_TRUE(waitFor("start single 1000\n"));
    EXPECT_TRUE(waitFor("single 1000\n"));
    const std::string list = session->ok("get d1 \"List\"");
    EXPECT_EQ(list.rfind("single[1209](1), single[1336](1), ", 0), 0u) << list;
    EXPECT_NE(list.find("dtmf[#](0), single[1000](0)"), std::string::npos) << list;

    session->ok("set d1 \"Three_Way\" 1");
    play("quiet", "synth 0.1 sine 300 vol 0.01");
    EXPECT_NE(session->waitEvent("event r1 data"), "") << "with Three_Way the audio goes on up";

    // The generator's digit, reflected by socat on the kernel end into the detector's port.
    child reflector("ip netns exec " + ns.name + " socat -u UDP-RECV:9004 UDP-SENDTO:" + std::string(stackAddress) +
                    ":7003");
    ASSERT_TRUE(eventually([&] { return udpListening(9004); })) << "socat does not listen";
    session->ok(std::string("set h1 \"Dest_Address\" ") + kernelAddress);
    ASSERT_FALSE(session->ok("new/u4 h1 udp 7004").empty());
    session->ok("set u4 \"Dest_Port\" 9004");
    ASSERT_FALSE(session->ok("new/g2 u4 generator").empty());
    const size_t before = count("5\n"), startedBefore = count("start dtmf 5\n");
    session->ok("query g2 double \"770 1336\"");
    EXPECT_TRUE(waitFor("start dtmf 5\n", startedBefore + 1)) << "the generator's 770 and 1336 Hz are heard";
    session->ok("query g2 \"Stop_Playing\"");
    session->ok("query g2 single 300");   // quiet audio after the pair: both tones stop together
    EXPECT_TRUE(waitFor("5\n", before + 1))
        << "the generator's 770 and 1336 Hz are the digit 5";
    session->ok("query g2 \"Stop_Playing\"");
}

} // namespace
} // namespace vq::test
