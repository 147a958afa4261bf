// Capture files of the ethernet layer: the commands, the file layout, what is recorded, and
// that tshark and capinfos read the file frame for frame.
#include <gtest/gtest.h>

#include "net/ethernet.h"
#include "net/netTestLayers.h"

#include "core/util/platform.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vq {
namespace {

using test::bytes;
using test::frameOf;
using test::netWire;
using test::packetOfBytes;
using test::tagTaker;

// Runs an ethernet layer between a recording wire and tag-keyed upper layers and compares the
// capture file it writes with the frames that passed. The fixture issues the PCAP commands through
// query(), pushes frames up with wire.in() and down with send(), and readFile() and recordsOf()
// turn the file back into records. PCAP_Filename has to be set before a capture can start, and the
// tests stop a capture before they read its file. The capture clock is set on the pcapFile class
// rather than on one object, so the fixture resets it after each test.
uint64_t fixedClock() { return 1700000000123ull; }

bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Needs at + 4 <= b.size(). The bytes are copied in host order, so the result is the little-endian
// value on a little-endian host; memcpy allows an offset of any alignment.
uint32_t le32(const bytes& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

struct record {
    uint32_t seconds, micros, captured, original;
    bytes data;
};

// Splits a capture into its records; fails the test on a malformed file.
std::vector<record> recordsOf(const bytes& file)
{
    std::vector<record> out;
    // EXPECT rather than ASSERT, because ASSERT macros can only return from a void function. A
    // file shorter than the 24-byte global header skips the loop and fails the final size check as
    // well.
    EXPECT_GE(file.size(), 24u);
    size_t at = 24;
    while (at + 16 <= file.size()) {
        record r{le32(file, at), le32(file, at + 4), le32(file, at + 8), le32(file, at + 12), {}};
        at += 16;
        EXPECT_LE(at + r.captured, file.size());
        // EXPECT_LE only reports the failure and goes on, so this break is what keeps assign()
        // from reading past the end of the file.
        if (at + r.captured > file.size()) break;
        r.data.assign(file.begin() + long(at), file.begin() + long(at + r.captured));
        at += r.captured;
        out.push_back(r);
    }
    // Holds only when the records fill the file exactly: a single 5-byte record ends at 24 + 16 +
    // 5 = 45. A leftover of fewer than 16 bytes ends the loop and shows up here.
    EXPECT_EQ(at, file.size());
    return out;
}

const bytes ownMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xff};
const bytes peerMac = {0x02, 0x00, 0x00, 0x00, 0x99, 0x01};
const bytes bcastMac(6, 0xff);

struct captureFixture : ::testing::Test {
    netWire wire;
    ethernet eth;
    tagTaker ip{"ip"}, arp{"arp"};
    std::vector<std::string> made;

    void SetUp() override
    {
        // The text form of ownMac; the two must stay equal, since the tests address their incoming
        // frames with ownMac.
        wire.addProtocol("02:00:00:00:00:ff", &eth);
        eth.addProtocol("ip", &ip);
        eth.addProtocol("arp", &arp);
    }
    void TearDown() override
    {
        pcapFile::setClock(nullptr);
        eth.close();
        // The result of unlink is ignored because a path may be gone already, as when a second
        // start has removed the first capture.
        for (auto& f : made) unlink(f.c_str());
    }
    // Drops the return value of query(), so callers judge a command by its answer text alone.
    std::string command(const std::string& word)
    {
        std::string result;
        eth.query({word}, result);
        return result;
    }
    // Remembers the path so that TearDown removes the file even when the test fails halfway. The
    // path is asked for after the command, as it is empty until a capture has started.
    std::string start()
    {
        EXPECT_EQ(command("Start_PCAP"), "started");
        std::string path = eth.getCapture().getTempFilename();
        made.push_back(path);
        return path;
    }
    void send(const bytes& payload, const std::string& tag, const std::string& destination)
    {
        auto p = packetOfBytes(payload);
        p->setProtocol(tag);
        p->setL2Destination(destination);
        eth.down(nullptr, std::move(p));
    }
};

TEST_F(captureFixture, startNeedsANameAndOpensOneFileAtATime)
{
    EXPECT_NE(command("Start_PCAP"), "started");
    EXPECT_TRUE(eth.getCapture().getTempFilename().empty());
    EXPECT_NE(command("Stop_PCAP"), "stopped");

    eth.set("PCAP_Filename", "capture.pcap");
    std::string path = start();
    // Refused while a capture is open, and the refusal must leave the running capture's path
    // untouched.
    EXPECT_NE(command("Start_PCAP"), "started");
    EXPECT_EQ(eth.getCapture().getTempFilename(), path);
    EXPECT_EQ(command("Stop_PCAP"), "stopped");
    EXPECT_NE(command("Stop_PCAP"), "stopped");
    // The path of the last capture stays readable after the stop.
    EXPECT_EQ(eth.getCapture().getTempFilename(), path);

    // In the private temporary folder, for the user only.
    EXPECT_EQ(path.rfind(privateTempFolder() + "/temp", 0), 0u);
    EXPECT_EQ(path.substr(path.size() - 4), ".tmp");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An empty capture is the global header alone.
    bytes file = readFile(path);
    const bytes header = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(file, header);

    // The next capture gets a new file; the previous one, fetched by now, goes.
    std::string second = start();
    EXPECT_NE(second, path);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    // Closing the layer also ends the running capture, which is why the Stop_PCAP after it finds
    // nothing to stop.
    EXPECT_TRUE(eth.close());
    EXPECT_NE(command("Stop_PCAP"), "stopped");
}

// However often a layer captures, it leaves no capture file behind once it is gone.
TEST(pcapFileWriter, aLayerThatGoesLeavesNoCaptureFileBehind)
{
    // Declared outside the block so that the path outlives the layer.
    std::string last;
    {
        ethernet eth;
        eth.set("PCAP_Filename", "x.pcap");
        for (int i = 0; i < 3; ++i) {
            std::string result;
            ASSERT_TRUE(eth.query({"Start_PCAP"}, result));
            ASSERT_TRUE(eth.query({"Stop_PCAP"}, result));
        }
        last = eth.getCapture().getTempFilename();
        struct stat st {};
        // The file still exists after the stop, so its absence below is due to the layer's
        // destruction.
        EXPECT_EQ(stat(last.c_str(), &st), 0);
    }
    struct stat st {};
    EXPECT_NE(stat(last.c_str(), &st), 0);
}

TEST_F(captureFixture, recordsHoldTheFramesAsSentAndReceived)
{
    pcapFile::setClock(&fixedClock);
    eth.set("PCAP_Filename", "capture.pcap");
    std::string path = start();

    const bytes in1 = frameOf(ownMac, peerMac, 0x0800, bytes(30, 0x45));
    const bytes inBcast = frameOf(bcastMac, peerMac, 0x0806, bytes(28, 1));
    const bytes inUnknown = frameOf(ownMac, peerMac, 0x88cc, bytes(10, 2));
    wire.in(packetOfBytes(in1));
    wire.in(packetOfBytes(inBcast));     // broadcast: not recorded without PCAP_Broadcast
    wire.in(packetOfBytes(inUnknown));   // recorded, then refused
    send(bytes(28, 3), "arp", "ff:ff:ff:ff:ff:ff");   // sent broadcasts are always recorded
    eth.set("PCAP_Broadcast", "1");
    wire.in(packetOfBytes(inBcast));
    EXPECT_EQ(command("Stop_PCAP"), "stopped");
    wire.in(packetOfBytes(in1));   // after the stop: not recorded

    ASSERT_EQ(wire.sent.size(), 1u);
    auto records = recordsOf(readFile(path));
    // Records are expected in the order the frames passed. The broadcast appears once, last, from
    // its second arrival after PCAP_Broadcast was set. The sent frame is taken from the wire
    // because the layer builds its ethernet header.
    std::vector<bytes> expected = {in1, inUnknown, wire.sent[0], inBcast};
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].data, expected[i]);
        EXPECT_EQ(records[i].captured, records[i].original);
        // The clock counts milliseconds: 1700000000123 gives 1700000000 whole seconds, and the
        // remaining 123 ms are 123000 microseconds.
        EXPECT_EQ(records[i].seconds, 1700000000u);
        EXPECT_EQ(records[i].micros, 123000u);
    }
}

TEST(pcapFileWriter, pseudoHeaderPrecedesTheFrameAndLinkTypeIsTheLayers)
{
    pcapFile capture(pcapFile::linkBle);
    EXPECT_FALSE(capture.write(bytes{1, 2}));
    capture.setFilename("x");
    ASSERT_TRUE(capture.start());
    // The second argument is the pseudo-header. It is stored in front of the frame and counts
    // towards the captured length, 3 + 2 = 5.
    EXPECT_TRUE(capture.write(bytes{1, 2}, bytes{9, 9, 9}));
    EXPECT_TRUE(capture.stop());
    std::string path = capture.getTempFilename();
    bytes file = readFile(path);
    // Removed before the assertions, since a failing ASSERT leaves the test at once and no fixture
    // cleans up here.
    unlink(path.c_str());
    EXPECT_EQ(le32(file, 20), 251u);
    auto records = recordsOf(file);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].data, (bytes{9, 9, 9, 1, 2}));
    EXPECT_EQ(records[0].captured, 5u);
}

// Runs a command and returns its standard output; false when it could not run or failed.
bool run(const std::string& command, std::string& output)
{
    output.clear();
    FILE* p = popen(command.c_str(), "r");
    if (!p) return false;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
    // True only for exit status 0. On failure the output read so far stays in place, so callers
    // can print it.
    return pclose(p) == 0;
}

bool haveTool(const char* name)
{
    std::string out;
    return run(std::string("command -v ") + name + " >/dev/null 2>&1", out);
}

// The frames of tshark's hex dump ("-x"), one byte vector per frame.
std::vector<bytes> framesOfHexDump(const std::string& dump)
{
    std::vector<bytes> frames;
    std::istringstream lines(dump);
    std::string line;
    bool inFrame = false;
    while (std::getline(lines, line)) {
        // A dump line is four hex digits, two spaces, then the bytes. The size test comes first so
        // that compare() has a valid position. Other lines, such as blanks or tool messages, end
        // the current frame.
        if (line.size() < 6 || line.compare(4, 2, "  ") != 0 ||
            line.find_first_not_of("0123456789abcdef") < 4) {
            inFrame = false;
            continue;
        }
        // Offset 0000 opens a new frame even when no blank line separates it from the one before.
        if (line.compare(0, 4, "0000") == 0 || !inFrame) frames.emplace_back();
        inFrame = true;
        for (size_t i = 0; i < 16; ++i) {
            // Byte i sits at column 6 + 3 * i, from 6 for the first to 51 for the sixteenth. The
            // limit of 16 and the stop at a blank column keep the text column out of the result.
            size_t at = 6 + 3 * i;
            if (at + 2 > line.size() || line[at] == ' ') break;
            frames.back().push_back(uint8_t(std::stoul(line.substr(at, 2), nullptr, 16)));
        }
    }
    return frames;
}

TEST_F(captureFixture, tsharkAndCapinfosReadTheCaptureFrameForFrame)
{
    if (!haveTool("tshark") || !haveTool("capinfos"))
        GTEST_SKIP() << "tshark or capinfos is not installed (Debian package tshark): capture check skipped";

    eth.set("PCAP_Filename", "capture.pcap");
    std::string path = start();
    // An ARP request in, an ARP reply out, an ICMP echo in.
    bytes arpRequest = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0x99, 1, 192, 168, 1, 1, 0, 0, 0, 0, 0, 0, 192, 168, 1, 2};
    wire.in(packetOfBytes(frameOf(ownMac, peerMac, 0x0806, arpRequest)));
    bytes arpReply = {0, 1, 8, 0, 6, 4, 0, 2, 2, 0, 0, 0, 0, 0xff, 192, 168, 1, 2, 2, 0, 0, 0, 0x99, 1, 192, 168, 1, 1};
    send(arpReply, "arp", "02:00:00:00:99:01");
    bytes icmp = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 192, 168, 1, 1, 192, 168, 1, 2,
                  8, 0, 0xf7, 0xfe, 0, 1, 0, 0};
    wire.in(packetOfBytes(frameOf(ownMac, peerMac, 0x0800, icmp)));
    EXPECT_EQ(command("Stop_PCAP"), "stopped");

    std::vector<bytes> expected = {frameOf(ownMac, peerMac, 0x0806, arpRequest), wire.sent.at(0),
                                   frameOf(ownMac, peerMac, 0x0800, icmp)};
    std::string out;
    ASSERT_TRUE(run("capinfos -c -M '" + path + "' 2>&1", out)) << out;
    EXPECT_NE(out.find("Number of packets:   3"), std::string::npos) << out;
    ASSERT_TRUE(run("capinfos -E '" + path + "' 2>&1", out)) << out;
    EXPECT_NE(out.find("Ethernet"), std::string::npos) << out;

    ASSERT_TRUE(run("tshark -r '" + path + "' -x 2>&1", out)) << out;
    EXPECT_EQ(framesOfHexDump(out), expected) << out;
    // Standard error is discarded here, unlike in the calls above, because the output is compared
    // as a whole and a warning would break the match.
    ASSERT_TRUE(run("tshark -r '" + path + "' -T fields -e frame.protocols 2>/dev/null", out));
    EXPECT_EQ(out, "eth:ethertype:arp\neth:ethertype:arp\neth:ethertype:ip:icmp\n");
}

} // namespace
} // namespace vq
