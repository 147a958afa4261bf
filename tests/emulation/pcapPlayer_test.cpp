// The capture replay layer: recorded gaps and their scaling, record selection, byte filter,
// rewriting, passes, refused files and streams, and what goes down to transport layers.
#include "emulation/pcapPlayer.h"

#include "agent/tempHome.h"
#include "core/testLayer.h"
#include "core/util/platform.h"
#include "emuEventLog.h"
#include "pcapRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace vq;
using namespace vq::test;

namespace {

// The bottom of the stack: keeps every frame with its arrival time and attributes.
class frameSink : public testLayer {
public:
    explicit frameSink(const std::string& type = "phy") : testLayer(type) {}
    struct arrival {
        uint64_t tick;
        std::vector<uint8_t> bytes;
        std::string tag, l3, l4;
    };
    int sendDown(std::unique_ptr<msg> packet) override {
        std::lock_guard g(m);
        const uint8_t* p = packet->getData(-1);
        got.push_back({tickCount64(), std::vector<uint8_t>(p, p + packet->getLength(-1)), packet->getProtocol(),
                       packet->getL3Destination(), packet->getL4Destination()});
        changed.notify_all();
        return 1;
    }
    std::vector<arrival> arrivals() {
        std::lock_guard g(m);
        return got;
    }
    bool waitCount(size_t n) {
        std::unique_lock g(m);
        return changed.wait_for(g, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }

private:
    std::mutex m;
    std::condition_variable changed;
    std::vector<arrival> got;
};

// Ethernet II / IPv4 / UDP frame with the given addresses and ports (checksums not filled).
std::vector<uint8_t> udpFrame(uint8_t macSeed, const uint8_t src[4], const uint8_t dst[4], uint16_t sport,
                              uint16_t dport, size_t payload = 18) {
    std::vector<uint8_t> f(42 + payload, 0);
    for (int i = 0; i < 6; ++i) {
        f[i] = uint8_t(0x02 + i + macSeed);       // destination MAC
        f[6 + i] = uint8_t(0x12 + i + macSeed);   // source MAC
    }
    f[12] = 0x08;
    f[13] = 0x00;
    f[14] = 0x45;
    f[23] = 17;
    std::copy(src, src + 4, f.begin() + 26);
    std::copy(dst, dst + 4, f.begin() + 30);
    f[34] = uint8_t(sport >> 8);
    f[35] = uint8_t(sport);
    f[36] = uint8_t(dport >> 8);
    f[37] = uint8_t(dport);
    for (size_t i = 0; i < payload; ++i) f[42 + i] = uint8_t(i);
    return f;
}

std::vector<uint8_t> arpFrame() {
    std::vector<uint8_t> f(60, 0);
    f[12] = 0x08;
    f[13] = 0x06;
    return f;
}

const uint8_t hostA[4] = {10, 0, 0, 1}, hostB[4] = {10, 0, 0, 2};

pcapRecord at(uint32_t ms, std::vector<uint8_t> bytes) {
    pcapRecord r;
    r.seconds = 1000 + ms / 1000;
    r.micros = (ms % 1000) * 1000;
    r.bytes = std::move(bytes);
    return r;
}

struct replayStack : tempHome {
    frameSink phy;
    pcapPlayer player;
    eventLog events;
    std::string logPath;

    void SetUp() override {
        tempHome::SetUp();
        phy.setLogLevel(0);
        phy.addProtocol("pcap", &player);   // the player takes the interface's logging
        player.setLogLevel(3);
        logPath = root + "/player.log";
        player.openLogFile(logPath);
        events.attach(player);
        player.init();
    }
    void TearDown() override {
        player.close();
        tempHome::TearDown();
    }
    void useFile(const std::vector<pcapRecord>& records, uint32_t magic = 0xa1b2c3d4u) {
        const std::string path = privateTempFolder() + "/play.pcap";
        ASSERT_TRUE(writeFile(path, pcapBytes(records, magic)));
        ASSERT_TRUE(player.set("Filename", path));
    }
    std::string query(const std::string& word) {
        std::string reply;
        return player.query({word}, reply) ? reply : "(failed)";
    }
    // Waits for the n-th "stopped" event.
    bool waitStopped(size_t n = 1) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            auto lines = events.snapshot();
            if (size_t(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                    return l.find(" stopped ") != std::string::npos;
                })) >= n)
                return true;
            events.waitFor(lines.size() + 1, std::chrono::seconds(1));
        }
        return false;
    }
    // What the layer logged since the last call (the log starts afresh).
    std::string logText() {
        player.closeLogFile();
        std::string text = readFile(logPath);
        player.openLogFile(logPath);
        return text;
    }
};

} // namespace

TEST_F(replayStack, recordedGapsAreKeptScaledOrDropped) {
    useFile({at(0, arpFrame()), at(400, arpFrame()), at(1000, arpFrame())});
    struct row {
        const char* timing;
        uint64_t first, second;              // expected gaps in ms
        uint64_t firstBelow, secondBelow;    // those of the next larger scaling
    };
    size_t passes = 0;
    for (const row& r : {row{"100", 400, 600, 800, 1200}, row{"50", 200, 300, 400, 600}, row{"0", 0, 0, 200, 300}}) {
        const size_t before = phy.arrivals().size();
        ASSERT_TRUE(player.set("Timing", r.timing));
        ASSERT_TRUE(player.set("Counter", "1"));
        const uint64_t start = tickCount64();
        ASSERT_EQ(query("Start_Playing"), "started");
        ASSERT_TRUE(waitStopped(++passes));
        auto got = phy.arrivals();
        ASSERT_EQ(got.size(), before + 3);
        const uint64_t t0 = got[before].tick, t1 = got[before + 1].tick, t2 = got[before + 2].tick;
        EXPECT_LT(t0 - start, 200u) << "timing " << r.timing;   // about 1 ms after the start
        // Never early; late by the timer's service, which a loaded machine makes long: each gap
        // only has to stay short of the gap of the next larger scaling, so no scaling passes for
        // another.
        EXPECT_GE(t1 - t0 + 1, r.first) << "timing " << r.timing;
        EXPECT_LT(t1 - t0, r.firstBelow) << "timing " << r.timing;
        EXPECT_GE(t2 - t1 + 1, r.second) << "timing " << r.timing;
        EXPECT_LT(t2 - t1, r.secondBelow) << "timing " << r.timing;
    }
}

// Time stamps decades apart scaled by a large "Timing": the gap saturates (the next frame waits
// its longest), it does not overflow.
TEST_F(replayStack, hugeGapsTimesALargeTimingWaitTheLongest) {
    pcapRecord early = at(0, arpFrame()), late = at(0, arpFrame());
    early.seconds = 1;
    late.seconds = 4000000000u;
    for (const char* timing : {"2147483647", "-2147483647"}) {
        useFile({early, late, early});
        const size_t before = phy.arrivals().size();
        ASSERT_TRUE(player.set("Timing", timing));
        ASSERT_EQ(query("Start_Playing"), "started");
        ASSERT_TRUE(phy.waitCount(before + 1));
        EXPECT_EQ(query("Stop_Playing"), "stopped");
    }
}

TEST_F(replayStack, recordsAreChosenByNumberAndFilter) {
    auto ipFrame = udpFrame(0, hostA, hostB, 5000, 6000);
    std::vector<pcapRecord> records = {at(0, ipFrame), at(1, arpFrame()), at(2, ipFrame), at(3, arpFrame())};
    records[2].bytes[50] = 0x77;   // tells the two IPv4 records apart
    useFile(records);
    ASSERT_TRUE(player.set("Timing", "0"));
    ASSERT_TRUE(player.set("Counter", "1"));

    struct row {
        const char *init, *end, *filter;
        std::vector<size_t> sent;   // record indexes
    };
    const row rows[] = {
        {"2", "2", "", {1}},
        {"2", "", "", {1, 2, 3}},
        {"", "", "12 8,13 0", {0, 2}},
        {"", "", "12 8,13 0,50 119", {2}},
        {"", "", "12 8,nonsense,13 0", {0, 2}},   // an item without a blank is ignored
        {"", "", "100 0", {}},                     // an offset past every frame matches none
        {"3", "", "12 8,13 0", {2}},
    };
    size_t passes = 0;
    for (const row& r : rows) {
        ASSERT_TRUE(player.set("Init", r.init));
        ASSERT_TRUE(player.set("End", r.end));
        ASSERT_TRUE(player.set("Filter", r.filter));
        const size_t before = phy.arrivals().size();
        ASSERT_EQ(query("Start_Playing"), "started");
        ASSERT_TRUE(waitStopped(++passes));
        auto got = phy.arrivals();
        ASSERT_EQ(got.size() - before, r.sent.size()) << r.init << "/" << r.end << "/" << r.filter;
        for (size_t i = 0; i < r.sent.size(); ++i) EXPECT_EQ(got[before + i].bytes, records[r.sent[i]].bytes);
    }
}

TEST_F(replayStack, replaceRewritesFramesForAnInterfaceOnly) {
    auto frame = udpFrame(0, hostA, hostB, 5000, 6000);
    auto answer = udpFrame(0, hostB, hostA, 6000, 5000);
    std::swap_ranges(answer.begin(), answer.begin() + 6, answer.begin() + 6);   // MACs the other way
    useFile({at(0, frame), at(1, answer)});
    ASSERT_TRUE(player.set("Timing", "0"));
    ASSERT_TRUE(player.set("Counter", "1"));
    ASSERT_TRUE(player.set("Replace", "02:03:04:05:06:07=aa:bb:cc:dd:ee:ff,10.0.0.1=192.168.1.9,5000=7000,bad"));
    EXPECT_NE(player.get().find("set " + player.getId() +
                                " Replace \"02:03:04:05:06:07=aa:bb:cc:dd:ee:ff,10.0.0.1=192.168.1.9,5000=7000,bad\""),
              std::string::npos);
    ASSERT_EQ(query("Start_Playing"), "started");
    ASSERT_TRUE(waitStopped());
    auto got = phy.arrivals();
    ASSERT_EQ(got.size(), 2u);
    const std::vector<uint8_t> newMac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_TRUE(std::equal(newMac.begin(), newMac.end(), got[0].bytes.begin()));        // destination
    EXPECT_TRUE(std::equal(newMac.begin(), newMac.end(), got[1].bytes.begin() + 6));    // source
    EXPECT_EQ(got[0].bytes[26], 192);   // source address
    EXPECT_EQ(got[1].bytes[30], 192);   // destination address
    EXPECT_EQ(got[0].bytes[34] << 8 | got[0].bytes[35], 7000);
    EXPECT_EQ(got[1].bytes[36] << 8 | got[1].bytes[37], 7000);
    EXPECT_EQ(got[0].tag, "pcap");

    // On any other layer than an interface the frames go as recorded.
    frameSink other("udp");
    pcapPlayer above;
    above.setLogLevel(0);
    other.addProtocol("pcap", &above);
    ASSERT_TRUE(above.set("Replace", "02:03:04:05:06:07=aa:bb:cc:dd:ee:ff"));
    auto m = std::make_unique<msg>();
    m->setData(frame.data(), int(frame.size()));
    EXPECT_EQ(above.down(nullptr, std::move(m)), 1);
    ASSERT_EQ(other.arrivals().size(), 1u);
    EXPECT_EQ(other.arrivals()[0].bytes, frame);
}

TEST_F(replayStack, counterPlaysTheFileThatManyTimes) {
    useFile({at(0, arpFrame()), at(5, udpFrame(1, hostA, hostB, 1, 2))});
    ASSERT_TRUE(player.set("Timing", "0"));
    ASSERT_TRUE(player.set("Counter", "2"));
    ASSERT_EQ(query("Start_Playing"), "started");
    ASSERT_TRUE(waitStopped(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // nothing more may follow
    auto lines = events.snapshot();
    std::vector<std::string> kinds;
    for (const auto& l : lines) kinds.push_back(l.substr(l.find(' ', 6) + 1, 7));
    EXPECT_EQ(kinds, (std::vector<std::string>{"started", "stopped", "started", "stopped"}));
    EXPECT_EQ(lines[0], "event " + player.getId() +  " started " + privateTempFolder() + "/play.pcap ()\n");
    EXPECT_EQ(phy.arrivals().size(), 4u);
    EXPECT_FALSE(player.isPlaying());
}

TEST_F(replayStack, filesThatCannotBePlayedStopWithTheReason) {
    struct row {
        std::vector<pcapRecord> records;
        uint32_t magic;
        const char* logged;
        size_t sent;
        bool starts;
    };
    pcapRecord big = at(1, std::vector<uint8_t>(10001, 1));
    pcapRecord cut = at(2, udpFrame(0, hostA, hostB, 1, 2));
    cut.wire = 1500;   // a snapshot length below the frame
    // The two refused magics are not neighbours: the log drops a line equal to the one before.
    const row rows[] = {
        {{at(0, arpFrame())}, 0xd4c3b2a1u, "wrong magic number!", 0, false},   // the other byte order
        {{at(0, arpFrame()), big, at(3, arpFrame())}, 0xa1b2c3d4u, "hmmm... corrupted frame", 1, true},
        {{at(0, arpFrame())}, 0xa1b23c4du, "wrong magic number!", 0, false},   // nanosecond stamps
        {{at(0, arpFrame()), cut, at(3, arpFrame())}, 0xa1b2c3d4u, "playing stopped", 1, true},
    };
    size_t stops = 0;
    for (const row& r : rows) {
        const size_t before = phy.arrivals().size();
        useFile(r.records, r.magic);
        ASSERT_TRUE(player.set("Counter", "3"));
        ASSERT_TRUE(player.set("Timing", "0"));
        EXPECT_EQ(query("Start_Playing"), r.starts ? "started" : "(failed)");
        ASSERT_TRUE(waitStopped(++stops));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(phy.arrivals().size() - before, r.sent) << r.logged;
        EXPECT_FALSE(player.isPlaying());
        const std::string logged = logText();
        EXPECT_NE(logged.find(r.logged), std::string::npos) << r.logged << ": " << logged;
    }
    // Only the passes played: no further pass after a corrupt record.
    EXPECT_EQ(stops, 4u);
}

TEST_F(replayStack, stopEndsTheTickChainSoARestartPlaysOnce) {
    useFile({at(0, arpFrame()), at(300, arpFrame()), at(600, arpFrame())});
    ASSERT_TRUE(player.set("Counter", "1"));
    ASSERT_EQ(query("Start_Playing"), "started");
    ASSERT_TRUE(phy.waitCount(1));
    EXPECT_EQ(query("Stop_Playing"), "stopped");
    // Usually one frame; a test thread that was held up may have let the second one go too.
    const size_t beforeRestart = phy.arrivals().size();
    EXPECT_LT(beforeRestart, 3u);
    EXPECT_EQ(query("Stop_Playing"), "(failed)");
    ASSERT_EQ(query("Start_Playing"), "started");
    EXPECT_EQ(query("Start_Playing"), "(failed)");   // a file is open
    ASSERT_TRUE(waitStopped(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(phy.arrivals().size(), beforeRestart + 3);

    EXPECT_EQ(query("Pause_Playing"), "paused");
    EXPECT_EQ(query("Pause_Playing"), "(failed)");
    EXPECT_EQ(query("Resume_Playing"), "resumed");
    EXPECT_EQ(query("Resume_Playing"), "(failed)");
}

TEST_F(replayStack, pausedPlayerHoldsItsFrameUntilResumed) {
    useFile({at(0, arpFrame()), at(1, arpFrame())});
    ASSERT_TRUE(player.set("Counter", "1"));
    EXPECT_EQ(query("Pause_Playing"), "paused");   // the flag holds across start
    ASSERT_EQ(query("Start_Playing"), "started");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(phy.arrivals().empty());
    EXPECT_EQ(query("Resume_Playing"), "resumed");
    ASSERT_TRUE(phy.waitCount(2));
    ASSERT_TRUE(waitStopped());
}

TEST_F(replayStack, streamAboveRtpChoosesOneStreamOnly) {
    frameSink bottom;
    testLayer rtp("rtp");
    rtp.forwardDown = true;
    pcapPlayer above;
    eventLog log;
    for (protocol* p : {static_cast<protocol*>(&bottom), static_cast<protocol*>(&rtp), static_cast<protocol*>(&above)})
        p->setLogLevel(0);
    bottom.addProtocol("rtp", &rtp);
    rtp.addProtocol("pcap", &above);
    log.attach(above);

    auto wanted = udpFrame(0, hostA, hostB, 4000, 4002);
    auto otherPort = udpFrame(0, hostA, hostB, 4000, 4004);
    auto otherMac = udpFrame(3, hostA, hostB, 4000, 4002);
    const std::string path = privateTempFolder() + "/stream.pcap";
    ASSERT_TRUE(writeFile(path, pcapBytes({at(0, otherPort), at(1, wanted), at(2, otherMac), at(3, wanted)})));
    ASSERT_TRUE(above.set("Filename", path));
    ASSERT_TRUE(above.set("Timing", "0"));
    ASSERT_TRUE(above.set("Counter", "1"));
    EXPECT_FALSE(above.set("Stream", "5"));   // no "-"
    ASSERT_TRUE(above.set("Stream", "5-12:13:14:15:16:17-10.0.0.1-4000-02:03:04:05:06:07-10.0.0.2-4002"));
    EXPECT_NE(above.get().find("read " + above.getId() + " Stream 5\n"), std::string::npos);

    std::string reply;
    ASSERT_TRUE(above.query({"Start_Playing"}, reply));
    ASSERT_TRUE(log.waitFor(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto got = bottom.arrivals();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, wanted);
    EXPECT_EQ(got[1].bytes, wanted);
    above.close();
}

TEST_F(replayStack, onATransportTheRecordedHeadersMakeRoomForFreshOnes) {
    frameSink ethernetLike("ethernet");
    testLayer ipLike("ip"), udpLike("udp");
    ethernetLike.headerSize = 14;
    ipLike.headerSize = 20;
    udpLike.headerSize = 8;
    ipLike.forwardDown = udpLike.forwardDown = true;
    pcapPlayer above;
    for (protocol* p : {static_cast<protocol*>(&ethernetLike), static_cast<protocol*>(&ipLike),
                        static_cast<protocol*>(&udpLike), static_cast<protocol*>(&above)})
        p->setLogLevel(0);
    ethernetLike.addProtocol("ip", &ipLike);
    ipLike.addProtocol("udp", &udpLike);
    udpLike.addProtocol("pcap", &above);
    ASSERT_TRUE(above.set("L3_Dst", "192.168.31.1"));
    ASSERT_TRUE(above.set("L4_Dst", "9000"));
    ASSERT_TRUE(above.set("Pkt_Id", "rtp"));
    auto frame = udpFrame(0, hostA, hostB, 1, 2, 30);
    auto m = std::make_unique<msg>();
    m->setData(frame.data(), int(frame.size()));
    EXPECT_EQ(above.down(nullptr, std::move(m)), 1);
    auto shortOne = std::make_unique<msg>();
    shortOne->setData(frame.data(), 20);   // shorter than the headers below: refused
    EXPECT_EQ(above.down(nullptr, std::move(shortOne)), 0);
    auto got = ethernetLike.arrivals();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, std::vector<uint8_t>(frame.begin() + 42, frame.end()));
    EXPECT_EQ(got[0].tag, "rtp");
    EXPECT_EQ(got[0].l3, "192.168.31.1");
    EXPECT_EQ(got[0].l4, "9000");

    const std::string listing = above.get(), id = above.getId();
    EXPECT_NE(listing.find("set " + id + " L3_Dst \"192.168.31.1\"\nset " + id + " L4_Dst \"9000\"\nset " + id +
                           " Pkt_Id \"rtp\"\nset " + id + " Counter -1\nset " + id + " Play_On_Media \"0\"\nset " +
                           id + " Timing 100"),
              std::string::npos)
        << listing;
    EXPECT_EQ(listing.back(), '0');
}

TEST(pcapPlayerIndex, onlyPacketsTaggedForThePlayerReachIt) {
    pcapPlayer p;
    p.setLogLevel(0);
    msg tagged, other;
    tagged.setProtocol("pcap");
    other.setProtocol("udp");
    std::string key;
    EXPECT_EQ(p.getIndex(key, tagged), 1);
    EXPECT_EQ(key, "pcap");
    EXPECT_EQ(p.getIndex(key, other), 0);
    EXPECT_EQ(p.sendUp(tagged), 2);
}

TEST_F(replayStack, fileNamesLeadingElsewhereAreRefused) {
    EXPECT_FALSE(player.set("Filename", "/etc/passwd"));
    EXPECT_FALSE(player.set("Filename", "../../x.pcap"));
    EXPECT_EQ(query("Start_Playing"), "(failed)");
    EXPECT_TRUE(player.set("Filename", privateTempFolder() + "/missing.pcap"));
    EXPECT_EQ(query("Start_Playing"), "(failed)");
    EXPECT_EQ(player.describe().find("missing.pcap") != std::string::npos, true);
}
