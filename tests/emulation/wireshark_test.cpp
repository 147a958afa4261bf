// The live capture layer: link types, records in the capture file and on the FIFO, frames that
// pass unchanged, readers that come and go, and where "Pipe" may put the FIFO.
#include "emulation/wireshark.h"

#include "agent/tempHome.h"
#include "core/testLayer.h"
#include "pcapRecords.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace vq;
using namespace vq::test;

namespace {

std::vector<uint8_t> frameBytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < size; ++i) f[i] = uint8_t(seed + i * 7);
    return f;
}

std::unique_ptr<msg> packetOfBytes(const std::vector<uint8_t>& bytes) {
    auto m = std::make_unique<msg>();
    m->setData(bytes.data(), int(bytes.size()));
    return m;
}

std::string listed(const std::string& listing, const std::string& name) {
    size_t at = listing.find(" " + name + " ");
    if (at == std::string::npos) return "?";
    size_t start = at + name.size() + 2, end = listing.find('\n', start);
    return listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string unquoted(std::string value) {
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

// phy -> wireshark (under its own key, as the agent links it) -> top.
struct tapStack {
    testLayer phy{"phy"};
    wireshark layer;
    testLayer top{"top"};
    tapStack() {
        for (protocol* p : {static_cast<protocol*>(&phy), static_cast<protocol*>(&layer), static_cast<protocol*>(&top)})
            p->setLogLevel(0);
        phy.addProtocol("wireshark", &layer);
        layer.addProtocol("top", &top);
        top.indexResult = 1;
        top.indexKey = "top";
        top.sendUpResult = 2;
        layer.init();
    }
    void fromBelow(std::unique_ptr<msg> packet) { phy.in(std::move(packet), false); }
    int fromAbove(std::unique_ptr<msg> packet) { return layer.down(&top, std::move(packet)); }
    const std::vector<std::string>& arrivedUp() const { return top.upPayloads; }
    const std::vector<std::string>& leftDown() const { return phy.downPayloads; }
};

struct captureStack : tempHome {
    tapStack s;
    void TearDown() override {
        s.layer.close();
        tempHome::TearDown();
    }
    std::string query(const std::string& word) {
        std::string reply;
        return s.layer.query({word}, reply) ? reply : "(failed)";
    }
    std::string tempName() { return unquoted(listed(s.layer.get(), "PCAP_TempFilename")); }
    std::vector<std::string> captureFiles() {
        std::vector<std::string> names;
        if (std::filesystem::exists(temp()))
            for (auto& e : std::filesystem::directory_iterator(temp()))
                if (e.is_regular_file()) names.push_back(e.path().string());
        return names;
    }
    // Opens the FIFO for reading, as an analyser does; -1 when it does not exist.
    int openReader(const std::string& name = "wireshark") {
        return ::open((temp() + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    // Reads what the FIFO holds until `count` bytes arrived or the deadline passed.
    static std::string readFor(int fd, size_t count, int ms = 5000) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buffer[65536];
        while (out.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) out.append(buffer, size_t(got));
            else if (got == 0) break;
        }
        return out;
    }
    bool waitReaderConnected() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!s.layer.isReaderConnected()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

} // namespace

TEST(wiresharkLinkType, firstKnownTypeAboveAtAnyDepthDecides) {
    struct row {
        std::vector<std::string> above;   // a chain of layer types, the first right above the tap
        uint32_t link;
    };
    const row rows[] = {
        {{"ethernet", "ip"}, 1},   {{"802154"}, 195},          {{"ble"}, 251},
        {{"lora"}, 270},           {{"nbiot"}, 147},           {{"raw", "lora", "ethernet"}, 1},
        {{"raw", "udp"}, 148},     {{}, 148},
    };
    for (const row& r : rows) {
        wireshark tap;
        std::vector<std::unique_ptr<testLayer>> chain;
        protocol* below = &tap;
        for (const std::string& type : r.above) {
            chain.push_back(std::make_unique<testLayer>(type));
            below->addProtocol(type, chain.back().get());
            below = chain.back().get();
        }
        EXPECT_EQ(tap.chooseLinkType(), r.link) << (r.above.empty() ? "nothing" : r.above.back());
    }
}

TEST_F(captureStack, captureFileHoldsEveryFrameWholeInBothDirections) {
    testLayer ethernetType("ethernet");
    s.top.addProtocol("eth", &ethernetType);
    ASSERT_TRUE(s.layer.set("PCAP_Filename", "wanted.pcap"));
    ASSERT_EQ(query("Start_PCAP"), "started");

    const auto up = frameBytes(60, 1), down = frameBytes(1514, 2), jumbo = frameBytes(9000, 3);
    s.fromBelow(packetOfBytes(up));
    EXPECT_EQ(s.fromAbove(packetOfBytes(down)), 1);
    s.fromBelow(packetOfBytes(jumbo));
    ASSERT_EQ(query("Stop_PCAP"), "stopped");

    // The frames went on unchanged.
    ASSERT_EQ(s.arrivedUp().size(), 2u);
    EXPECT_EQ(s.arrivedUp()[0], std::string(up.begin(), up.end()));
    EXPECT_EQ(s.arrivedUp()[1], std::string(jumbo.begin(), jumbo.end()));
    ASSERT_EQ(s.leftDown().size(), 1u);
    EXPECT_EQ(s.leftDown()[0], std::string(down.begin(), down.end()));

    const std::string path = tempName();
    EXPECT_EQ(path.rfind(temp(), 0), 0u) << path;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = readFile(path);
    pcapContent c = parsePcap(bytes);
    ASSERT_TRUE(c.valid);
    EXPECT_EQ(c.linkType, 1u);
    EXPECT_EQ(c.snapshot, 65535u);
    EXPECT_EQ(c.leftOver, 0u);
    ASSERT_EQ(c.records.size(), 3u);
    EXPECT_EQ(bytes.size(), 24u + 76u + (16u + 1514u) + (16u + 9000u));   // 60 bytes: a 76-byte record
    const std::vector<uint8_t>* expected[] = {&up, &down, &jumbo};
    const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c.records[i].bytes, *expected[i]) << i;
        EXPECT_EQ(c.records[i].captured, expected[i]->size());
        EXPECT_EQ(c.records[i].wire, expected[i]->size());
        EXPECT_EQ(c.records[i].micros % 1000, 0u);
        EXPECT_LE(now - c.records[i].seconds, 5u);   // wall-clock time
    }
    // The controller's target name is never written by the layer.
    EXPECT_FALSE(exists(home() + "wanted.pcap"));
}

TEST_F(captureStack, captureCommandsFailWithoutATargetOrTwice) {
    EXPECT_EQ(query("Start_PCAP"), "(failed)");
    EXPECT_TRUE(captureFiles().empty());
    EXPECT_EQ(query("Stop_PCAP"), "(failed)");

    ASSERT_TRUE(s.layer.set("PCAP_Filename", "a.pcap"));
    ASSERT_EQ(query("Start_PCAP"), "started");
    const std::string first = tempName();
    EXPECT_EQ(query("Start_PCAP"), "(failed)");
    EXPECT_EQ(tempName(), first);
    EXPECT_EQ(captureFiles().size(), 1u);
    EXPECT_EQ(query("Stop_PCAP"), "stopped");
    EXPECT_EQ(query("Stop_PCAP"), "(failed)");

    ASSERT_EQ(query("Start_PCAP"), "started");
    s.fromBelow(packetOfBytes(frameBytes(42, 9)));
    ASSERT_EQ(query("Stop_PCAP"), "stopped");
    const std::string second = tempName();
    EXPECT_NE(second, first);
    EXPECT_EQ(parsePcap(readFile(first)).records.size(), 0u);
    EXPECT_EQ(parsePcap(readFile(second)).records.size(), 1u);
    EXPECT_EQ(listed(s.layer.get(), "Pipe"), "\"\\\\\\\\.\\\\pipe\\\\wireshark\"");
}

TEST_F(captureStack, readerOfTheFifoGetsTheHeaderAndEveryRecord) {
    s.fromBelow(packetOfBytes(frameBytes(60, 1)));   // no pipe yet: lost without a report
    ASSERT_EQ(query("Init_Pipe"), "initialized");
    struct stat st{};
    ASSERT_EQ(::lstat((temp() + "wireshark").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    s.fromBelow(packetOfBytes(frameBytes(61, 2)));   // nobody reads yet: lost

    int reader = openReader();
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(waitReaderConnected());
    const auto a = frameBytes(60, 3), b = frameBytes(6000, 4);   // b is more than PIPE_BUF
    s.fromBelow(packetOfBytes(a));
    s.fromAbove(packetOfBytes(b));
    pcapContent c = parsePcap(readFor(reader, 24 + 16 + 60 + 16 + 6000));
    ASSERT_TRUE(c.valid);
    EXPECT_EQ(c.linkType, 148u);   // nothing known above
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[0].bytes, a);
    EXPECT_EQ(c.records[1].bytes, b);
    EXPECT_EQ(c.leftOver, 0u);

    // The reader leaves: records are lost until a new "Init_Pipe" serves the next one.
    ::close(reader);
    s.fromBelow(packetOfBytes(a));
    EXPECT_FALSE(s.layer.isReaderConnected());
    ASSERT_EQ(query("Init_Pipe"), "initialized");
    reader = openReader();
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(waitReaderConnected());
    s.fromBelow(packetOfBytes(b));
    c = parsePcap(readFor(reader, 24 + 16 + 6000));
    ASSERT_TRUE(c.valid);
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0].bytes, b);

    // "Init_Pipe" while the reader still reads keeps it.
    ASSERT_EQ(query("Init_Pipe"), "initialized");
    EXPECT_TRUE(s.layer.isReaderConnected());
    s.fromBelow(packetOfBytes(a));
    std::string header(24, '\0');
    wireshark::globalHeader(reinterpret_cast<uint8_t*>(header.data()), 148);
    c = parsePcap(header + readFor(reader, 16 + 60));
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0].bytes, a);
    ::close(reader);
    EXPECT_EQ(s.arrivedUp().size(), 6u);   // every frame went on, read or not
}

// Two stacks whose capture layers name the same pipe: one layer serves it at a time, so the
// reader gets one global header and whole records, never two streams woven into one.
TEST_F(captureStack, aPipeIsServedByOneLayerAtATime) {
    tapStack second;
    std::string reply;
    ASSERT_EQ(query("Init_Pipe"), "initialized");
    EXPECT_FALSE(second.layer.query({"Init_Pipe"}, reply));
    int reader = openReader();
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(waitReaderConnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));   // any other writer would be in by now
    EXPECT_FALSE(second.layer.isReaderConnected());
    const auto a = frameBytes(60, 1), b = frameBytes(70, 2);
    s.fromBelow(packetOfBytes(a));
    second.fromBelow(packetOfBytes(b));
    pcapContent c = parsePcap(readFor(reader, 24 + 16 + 60 + 16 + 70, 500));
    ASSERT_TRUE(c.valid);
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0].bytes, a);
    EXPECT_EQ(c.leftOver, 0u);

    // Once the first layer no longer serves it (its reader left), the second may.
    ::close(reader);
    s.fromBelow(packetOfBytes(a));
    EXPECT_FALSE(s.layer.isReaderConnected());
    ASSERT_TRUE(second.layer.query({"Init_Pipe"}, reply));
    EXPECT_FALSE(s.layer.query({"Init_Pipe"}, reply));
    reader = openReader();
    ASSERT_GE(reader, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!second.layer.isReaderConnected() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    second.fromBelow(packetOfBytes(b));
    c = parsePcap(readFor(reader, 24 + 16 + 70));
    ASSERT_TRUE(c.valid);
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0].bytes, b);
    ::close(reader);
    second.fromBelow(packetOfBytes(b));
    EXPECT_TRUE(s.layer.query({"Init_Pipe"}, reply));
    // A layer that closes while it waits gives the pipe up.
    EXPECT_FALSE(second.layer.query({"Init_Pipe"}, reply));
    s.layer.close();
    EXPECT_TRUE(second.layer.query({"Init_Pipe"}, reply));
    second.layer.close();
}

// A reader that leaves while nothing is written must not hand the pipe on to the next reader
// without the global header; an "Init_Pipe" asked while it was leaving serves that reader.
TEST_F(captureStack, aReaderThatLeavesSilentlyIsNotFollowedByAHeaderlessStream) {
    const auto a = frameBytes(60, 1);
    for (const bool askedWhileLeaving : {false, true}) {
        SCOPED_TRACE(askedWhileLeaving ? "Init_Pipe asked before the reader left" : "no Init_Pipe");
        ASSERT_EQ(query("Init_Pipe"), "initialized");
        int reader = openReader();
        ASSERT_GE(reader, 0);
        ASSERT_TRUE(waitReaderConnected());
        ASSERT_EQ(readFor(reader, 24).size(), 24u);   // the global header
        if (askedWhileLeaving) {
            ASSERT_EQ(query("Init_Pipe"), "initialized");
        }
        ::close(reader);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (s.layer.isServing() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Nothing was written, so only the pipe's own watch can have noticed the leaving.
        EXPECT_FALSE(s.layer.isServing());
        reader = openReader();
        ASSERT_GE(reader, 0);
        if (askedWhileLeaving) {
            EXPECT_TRUE(waitReaderConnected());
        }
        s.fromBelow(packetOfBytes(a));
        const std::string got = readFor(reader, 24 + 16 + 60, askedWhileLeaving ? 5000 : 300);
        if (askedWhileLeaving) {
            pcapContent c = parsePcap(got);
            ASSERT_TRUE(c.valid);
            ASSERT_EQ(c.records.size(), 1u);
            EXPECT_EQ(c.records[0].bytes, a);
        } else {
            EXPECT_EQ(got.size(), 0u);   // served only after the next "Init_Pipe"
        }
        ::close(reader);
        s.layer.close();
    }
}

TEST_F(captureStack, lateReaderLosesWholeRecordsOnly) {
    ASSERT_EQ(query("Init_Pipe"), "initialized");
    int reader = openReader();
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(waitReaderConnected());
    // Nobody reads: the FIFO fills, then records are left out whole and counted.
    const auto frame = frameBytes(3000, 5);
    uint32_t sent = 0;
    while (s.layer.getPipeDropped() < 5 && sent < 10000) {
        s.fromBelow(packetOfBytes(frame));
        ++sent;
    }
    ASSERT_GE(s.layer.getPipeDropped(), 5u);
    std::string stats;
    ASSERT_TRUE(s.layer.getStats(stats, "Pipe_Dropped"));
    EXPECT_EQ(stats, std::to_string(s.layer.getPipeDropped()));
    std::string all = readFor(reader, size_t(-1), 500);
    pcapContent c = parsePcap(all);
    ASSERT_TRUE(c.valid);
    EXPECT_EQ(c.leftOver, 0u);
    EXPECT_EQ(c.records.size() + s.layer.getPipeDropped(), sent);
    for (const auto& r : c.records) EXPECT_EQ(r.bytes, frame);
    ::close(reader);
}

TEST_F(captureStack, closeEndsTheWaitForAReaderQuickly) {
    ASSERT_EQ(query("Init_Pipe"), "initialized");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));   // the wait is under way
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.layer.close());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    // Nobody waits any more: a reader opening now finds no writer.
    int reader = openReader();
    ASSERT_GE(reader, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(s.layer.isReaderConnected());
    ::close(reader);
}

TEST_F(captureStack, pipeMustBeAFifoInsideTheAllowedFolders) {
    std::string path, error;
    ASSERT_TRUE(wireshark::resolvePipe("\\\\.\\pipe\\capture1", path, error)) << error;
    EXPECT_EQ(path, temp() + "capture1");
    ASSERT_TRUE(wireshark::resolvePipe("other", path, error)) << error;
    EXPECT_EQ(path, temp() + "other");
    for (const char* bad : {"\\\\.\\pipe\\..", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\a\\b", "/etc/passwd", "../x",
                            "/tmp/elsewhere"}) {
        EXPECT_FALSE(wireshark::resolvePipe(bad, path, error)) << bad;
        EXPECT_FALSE(s.layer.set("Pipe", bad)) << bad;
    }
    EXPECT_EQ(unquoted(listed(s.layer.get(), "Pipe")), "\\\\\\\\.\\\\pipe\\\\wireshark");

    // A file where the FIFO should be is not taken over.
    ASSERT_TRUE(writeFile(temp() + "plain", "data"));
    ASSERT_TRUE(s.layer.set("Pipe", "\\\\.\\pipe\\plain"));
    EXPECT_EQ(query("Init_Pipe"), "(failed)");
    EXPECT_EQ(readFile(temp() + "plain"), "data");
}
