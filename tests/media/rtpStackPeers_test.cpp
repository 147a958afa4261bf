// The full RTP stream against other programs on 127.0.0.1: a G.711 stream sent by ffmpeg is
// received, ordered, played and counted as tshark counts it; a replayed stream with losses and
// a swapped pair is counted and played in order; PCM pushed into a stack arrives at ffmpeg as
// the same tone, tshark reads its timestamps, sequence numbers and RFC 2198 blocks, and libsrtp2
// unprotects what the stack sends with SRTP on. Digit strings reach tshark as telephone events
// and multimon-ng as in-band tones; ffmpeg's tone is recorded as a WAV file ffprobe and sox read;
// a file played with repeats is on the wire that many times; a file lighttpd serves is
// downloaded and played.
#include "media/G711MuLawRTPStack.h"
#include "media/SRTPContext.h"

#include "common/commandTools.h"
#include "common/frequencyPeak.h"
#include "common/tempFolder.h"
#include "framework/httpTestUtil.h"
#include "framework/util/textEncodings.h"
#include "rtpStackTools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <atomic>
#include <thread>

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Lets the kernel choose a free port: it binds to port 0 on the loopback, asks which number was
// given and closes the socket again. The number is not held after that, so the caller has to bind
// it itself.
int freeUdpPort()
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed structure leaves sin_port at 0, which is what asks the kernel for a port of its
    // choice.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    // bind does not write the chosen port back, so it has to be read from the socket before the
    // socket is closed.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// A UDP socket on 127.0.0.1 that someone is bound to, as /proc/net/udp lists it.
bool udpPortBound(int port)
{
    std::ifstream in("/proc/net/udp");
    std::string line;
    char wanted[16];
    // The table writes a port as four upper-case hex digits between a colon and a space: port 5004
    // is looked for as ":138C ".
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    while (std::getline(in, line))
        if (line.find(wanted) != std::string::npos && line.find(wanted) < 30)
            return true;
    return false;
}

// Polls every 20 ms until the condition holds or the limit has passed. The condition is tried
// before the clock, so one that already holds returns at once without sleeping, and one that turns
// true during the last sleep still counts. The wait can overrun the limit by about one sleep.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// tshark capturing one UDP port on the loopback for a while, then read back with fields.
class loCapture {
public:
    // Returns once tshark has created a non-empty file, or after 15 s with started still false,
    // which the tests check before they send anything. The duration runs from tshark's own start,
    // so it has to cover the margin below and the whole stream under test.
    loCapture(const test::tempDir& dir, int port, int seconds) : path(dir / "capture.pcapng"), port(port)
    {
        // tshark blocks for the whole capture, hence the thread. It uses the object's path and
        // port through this, so the object must stay alive until the join; this->port is spelled
        // out because the constructor's parameter hides the member and is not captured.
        runner = std::thread([this, seconds] {
            test::commandOutput("tshark -q -i lo -f 'udp port " + std::to_string(this->port) + "' -a duration:" +
                                std::to_string(seconds) + " -w " + path + " 2>/dev/null");
        });
        // The capture file appears once tshark captures.
        started = waitFor([this] { return std::filesystem::exists(path) && std::filesystem::file_size(path) > 0; },
                          15s);
        // A non-empty file may hold no more than its header, so this adds a margin before the test
        // starts sending.
        std::this_thread::sleep_for(300ms);
    }
    // Destroying a std::thread that is still joinable ends the program, so a test that returns
    // early from a failed assertion waits here until the capture time is over.
    ~loCapture()
    {
        if (runner.joinable())
            runner.join();
    }
    // One line per packet with the fields asked for, separated by tabs.
    std::vector<std::string> fields(const std::string& decode, const std::string& names)
    {
        // The file is complete only when tshark has stopped by itself, so the first call waits for
        // the rest of the duration. A later call finds the thread joined and reads the same file
        // again.
        if (runner.joinable())
            runner.join();
        // The decode text carries the "-d" rules, needed because the ports are picked at run time
        // and tshark would not know them as RTP, and may add a "-Y" filter. Names is a list of
        // "-e" options, whose order is the order of the columns.
        std::istringstream out(test::commandOutput("tshark -r " + path + " " + decode + " -T fields " + names +
                                                   " 2>/dev/null"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(out, line);)
            if (!line.empty())
                lines.push_back(line);
        return lines;
    }
    bool started = false;

private:
    std::string path;
    int port;
    std::thread runner;
};

// The common guard of the tests that need a peer program. Tools that fewer tests use, such as
// multimon-ng and ffprobe, are asked for separately where they are needed.
bool havePeers()
{
    return test::haveTool("ffmpeg") && test::haveTool("tshark");
}

// One run of the receive test: the playout mode to set, and the name used both in the test's name
// and, through PrintTo, in failure messages.
struct receiveCase {
    bool buffered;
    const char* name;
    friend void PrintTo(const receiveCase& c, std::ostream* os) { *os << c.name; }
};

class rtpStackFromFfmpeg : public testing::TestWithParam<receiveCase> {};

TEST_P(rtpStackFromFfmpeg, EveryPacketIsPlayedAndCountedAsTsharkCountsIt)
{
    if (!havePeers())
        GTEST_SKIP() << "ffmpeg or tshark not installed";
    test::tempDir dir;
    const int port = freeUdpPort();
    test::recordingStack stack("rx", port, "127.0.0.1", 0, 20, 0);
    stack.SetLoopbackMode(true);
    stack.SetJitterTime(60);
    stack.SetPlayoutMode(GetParam().buffered);
    stack.SetQoSEnabled(true);
    ASSERT_TRUE(stack.Activate());
    loCapture capture(dir, port, 9);
    ASSERT_TRUE(capture.started);
    // With -re ffmpeg sends at playing speed instead of all at once. Three seconds at 8000 Hz in
    // frames of 160 samples are 24000 / 160 = 150 packets.
    test::commandOutput("ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=f=440:r=8000:d=3:samples_per_frame=160 "
                        "-c:a pcm_mulaw -f rtp rtp://127.0.0.1:" +
                        std::to_string(port) + " >/dev/null");
    // The buffered discipline keeps up to its depth of packets until more arrive.
    const int keptAtEnd = GetParam().buffered ? stack.GetJitterDepth() : 0;
    EXPECT_TRUE(waitFor([&] { return stack.GetQueuedCount() <= keptAtEnd; }, 5s));
    std::this_thread::sleep_for(200ms);
    // Read before Deactivate, as it is needed for the sum below: with 150 packets captured and 3
    // still queued, 147 different ones must have been decoded.
    const int queued = stack.GetQueuedCount();
    stack.Deactivate();

    const auto lines = capture.fields("-d udp.port==" + std::to_string(port) + ",rtp", "-e rtp.seq");
    ASSERT_GE(lines.size(), 140u);
    const uint32_t last = uint32_t(std::stoul(lines.back()));
    // The extended number carries the count of wraps above its low 16 bits, while tshark's column
    // holds the 16 bits from the packet, so just those are compared.
    EXPECT_EQ(stack.GetExtendedMaxSeq() & 0xFFFF, last);
    EXPECT_EQ(stack.GetCumulativeLost(), 0);
    // The set drops duplicates, so a packet decoded twice cannot make up for one that was never
    // decoded.
    std::set<uint16_t> played(stack.decoded.begin(), stack.decoded.end());
    EXPECT_EQ(played.size() + size_t(queued), lines.size());
    // The buffered discipline also counts its passes over an empty list as lost.
    if (!GetParam().buffered) {
        EXPECT_EQ(stack.GetLostCount(), 0u);
    }
    EXPECT_FALSE(stack.GetQualityLine().empty());
    ASSERT_GE(stack.played.size(), 8000u);
    const std::vector<int16_t> second(stack.played.begin() + 4000, stack.played.begin() + 12000);
    EXPECT_NEAR(test::frequencyPeak(second, 8000, 440), 440, 2);
}

// The names become part of the test names, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(disciplines, rtpStackFromFfmpeg,
                         testing::Values(receiveCase{false, "sequenceFollowing"}, receiveCase{true, "buffered"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A small replay of a 20 ms stream with five packets left out and one pair swapped.
TEST(rtpStackReplay, LostPacketsCountedAndSwappedPairPlayedInOrder)
{
    const int port = freeUdpPort();
    test::recordingStack stack("rx", port, "127.0.0.1", 0, 20, 0);
    stack.SetLoopbackMode(true);
    stack.SetJitterTime(60);
    ASSERT_TRUE(stack.Activate());

    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint16_t> order;
    // The numbers start at 65500, pass 65535 at i = 35 and go on from 0 at i = 36. Left out are
    // 65520, 4, 5, 24 and 44, so there is a loss before the wrap, a double loss and two single
    // ones after it, and 95 packets remain.
    for (int i = 0; i < 100; ++i)
        if (i != 20 && i != 40 && i != 41 && i != 60 && i != 80)
            order.push_back(uint16_t(65500 + i));  // across the wrap
    std::swap(order[46], order[47]);
    // Three numbers are missing before this place, so the entries at 46 and 47 stand for i = 49
    // and 50, that is 13 and 14. After the swap 14 is sent first, and order[47] holds 13, which
    // has to be played first.
    const uint16_t firstOfPair = order[47], secondOfPair = order[46];
    auto due = std::chrono::steady_clock::now();
    for (uint16_t seq : order) {
        const Bytes packet = test::rtpDatagram(seq, uint32_t(seq) * 160, 0, 160, false, 0x5151, 0x80);
        sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // The due time advances by a fixed step from the start, so time lost in one round is made
        // up in the next and the pace stays at 20 ms on average.
        due += 20ms;
        std::this_thread::sleep_until(due);
    }
    close(s);
    EXPECT_TRUE(waitFor([&] { return stack.GetQueuedCount() == 0; }, 5s));
    // The queue can be empty while the packet taken last is still being decoded; the pause leaves
    // time for that before the stack is stopped.
    std::this_thread::sleep_for(100ms);
    stack.Deactivate();

    // Just the five packets left out may count as lost: the late one of the swapped pair must not
    // remain in the figure.
    EXPECT_EQ(stack.GetCumulativeLost(), 5);
    // 65500 + 99 is 65599, which is 63 after the wrap to 16 bits.
    EXPECT_EQ(stack.GetExtendedMaxSeq() & 0xFFFF, uint32_t(uint16_t(65500 + 99)));
    const auto& d = stack.decoded;
    const auto a = std::find(d.begin(), d.end(), firstOfPair), b = std::find(d.begin(), d.end(), secondOfPair);
    // Both must be found before the positions are compared, since a missing one would give the end
    // iterator and the order would say nothing.
    ASSERT_NE(a, d.end());
    ASSERT_NE(b, d.end());
    EXPECT_LT(a, b);
    // The comparison has to follow the 16-bit wrap: 65535 followed by 0 is in order here, although
    // a plain less-than would call it a step back.
    for (size_t i = 1; i < d.size(); ++i)
        EXPECT_FALSE(rtpSeqAfter(d[i - 1], d[i])) << d[i - 1] << " before " << d[i];
    // 95 different numbers must have been decoded, so nothing that was sent may be dropped for
    // coming late.
    EXPECT_EQ(std::set<uint16_t>(d.begin(), d.end()).size(), order.size());
}

// A stack made without a remote address takes the first sender as its remote, then only it.
TEST(rtpStackReplay, StackWithoutRemoteFollowsTheFirstSource)
{
    const int port = freeUdpPort();
    test::recordingStack stack("rx", port, "", 0, 20, 0);
    stack.SetLoopbackMode(true);
    stack.SetTimerWorkDisabled(true);
    ASSERT_TRUE(stack.Activate());
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Bytes packet = test::rtpDatagram(1, 160);
    sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // An SSRC of 0 stands for no packet received yet, so the wait relies on the helper's default
    // SSRC not being 0.
    EXPECT_TRUE(waitFor([&] { return stack.GetRemoteSSRC() != 0; }, 5s));
    EXPECT_EQ(stack.GetRemoteAddress(), "127.0.0.1");
    close(s);
    stack.Deactivate();
}

// Made with the four leading arguments alone, a stack receives what a loopback peer sends it.
TEST(rtpStackReplay, FourArgumentStackReceivesOnTheLoopback)
{
    const int port = freeUdpPort();
    // SetLoopbackMode is deliberately absent: the stack has to take loopback traffic with what the
    // constructor sets up. If it does not, the message below prints the local address in effect.
    G711MuLawRTPStack stack("probe", port, "127.0.0.1", freeUdpPort());
    ASSERT_TRUE(stack.Activate());
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (uint16_t seq = 500; seq < 503; ++seq) {
        const Bytes packet = test::rtpDatagram(seq, seq * 160u);
        sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The numbers 500 to 502 do not wrap, so the extended number equals the plain one and needs no
    // mask.
    EXPECT_TRUE(waitFor([&] { return stack.GetExtendedMaxSeq() == 502; }, 5s)) << stack.GetEffectiveLocalAddress();
    EXPECT_EQ(stack.GetCumulativeLost(), 0);
    close(s);
    stack.Deactivate();
}

// 3 s of a tone in 20 ms blocks, paced by the sample clock.
void pushTone(RTPStack& stack, double frequency)
{
    std::vector<int16_t> block(160);
    auto due = std::chrono::steady_clock::now();
    for (int n = 0; n < 150; ++n) {
        // The phase follows the running sample number n * 160 + i, so the sine goes on smoothly
        // from block to block. Restarting it in each block would add a click wherever 160 samples
        // are not a whole number of periods, as with 440 Hz, which has 8.8 periods in a block.
        for (int i = 0; i < 160; ++i)
            block[size_t(i)] = int16_t(10000 * std::sin(2 * M_PI * frequency * (n * 160 + i) / 8000.0));
        stack.PushAudio(block.data(), 160, 0);
        due += 20ms;
        std::this_thread::sleep_until(due);
    }
}

TEST(rtpStackToFfmpeg, PushedToneArrivesAsTheSameTone)
{
    if (!havePeers())
        GTEST_SKIP() << "ffmpeg or tshark not installed";
    test::tempDir dir;
    const int port = freeUdpPort();
    // The session description is how ffmpeg learns where to listen and what comes: payload type 0
    // is mu-law at 8000 Hz, so no rtpmap line is needed.
    test::writeFile(dir / "stream.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=tone\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                                            std::to_string(port) + " RTP/AVP 0\n");
    // ffmpeg is the receiver and has to be running before the stack sends, so it gets a thread of
    // its own, joined before its output is read.
    std::thread ffmpeg([&] {
        // ffmpeg ends by itself after 2.5 s of audio; the time-out only guards a stream that never came.
        test::commandOutput("timeout -s INT 30 ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp -i " +
                            dir / "stream.sdp" + " -t 2.5 -f s16le -ar 8000 -ac 1 " + dir / "out.raw" + " 2>/dev/null");
    });
    loCapture capture(dir, port, 7);
    ASSERT_TRUE(capture.started);
    // Packets that arrive before ffmpeg has bound its port are lost to it, so the stack is not
    // started until the port shows up as bound.
    ASSERT_TRUE(waitFor([&] { return udpPortBound(port); }, 10s));

    G711MuLawRTPStack stack("tx", freeUdpPort(), "127.0.0.1", port);
    stack.SetLoopbackMode(true);
    ASSERT_TRUE(stack.Activate());
    pushTone(stack, 1000);
    std::this_thread::sleep_for(200ms);
    stack.Deactivate();
    // The raw file is complete only when ffmpeg has exited.
    ffmpeg.join();

    const auto lines = capture.fields("-d udp.port==" + std::to_string(port) + ",rtp", "-e rtp.seq -e rtp.timestamp");
    ASSERT_GE(lines.size(), 140u);
    for (size_t i = 1; i < lines.size(); ++i) {
        unsigned s0, t0, s1, t1;
        ASSERT_EQ(std::sscanf(lines[i - 1].c_str(), "%u\t%u", &s0, &t0), 2);
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%u\t%u", &s1, &t1), 2);
        // The mask keeps the step right at the wrap: from 65535 to 0 the unsigned difference is 1
        // in the low 16 bits. The 32-bit timestamps wrap by themselves in unsigned arithmetic.
        EXPECT_EQ((s1 - s0) & 0xFFFF, 1u) << i;
        EXPECT_EQ(t1 - t0, 160u) << i;
    }
    std::ifstream in(dir / "out.raw", std::ios::binary);
    const Bytes raw((std::istreambuf_iterator<char>(in)), {});
    // 2.5 s at 8000 Hz are 20000 samples of two bytes each, which is what ffmpeg was told to
    // write.
    ASSERT_GE(raw.size(), 2u * 20000);
    std::vector<int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    EXPECT_NEAR(test::frequencyPeak(samples, 8000, 1000), 1000, 10);
}

TEST(rtpStackToFfmpeg, RedundantBlocksAreDissectedByTshark)
{
    if (!havePeers())
        GTEST_SKIP() << "tshark not installed";
    test::tempDir dir;
    const int port = freeUdpPort();
    // Nobody reads from this socket. Being bound is enough to keep the kernel from answering each
    // packet with an ICMP port unreachable.
    const int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    loCapture capture(dir, port, 3);
    ASSERT_TRUE(capture.started);
    G711MuLawRTPStack stack("red", freeUdpPort(), "127.0.0.1", port);
    stack.SetLoopbackMode(true);
    // The payload type 99 has to match the one that the decode rule below hands to the RFC 2198
    // dissector.
    stack.SetRedundancy(true, 99, 3);
    ASSERT_TRUE(stack.Activate());
    std::vector<int16_t> block(160, 500);
    for (int i = 0; i < 10; ++i) {
        stack.PushAudio(block.data(), 160, 0);
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    stack.Deactivate();
    close(sink);
    const auto lines = capture.fields("-d udp.port==" + std::to_string(port) + ",rtp -d rtp.pt==99,rtp_rfc2198",
                                      "-e rtp.p_type -e rtp.block-length -e _ws.malformed");
    ASSERT_EQ(lines.size(), 10u);
    // The RTP type, then the type of every block: the primary alone, then two older blocks.
    EXPECT_EQ(lines[0], "99,0\t\t");
    // Redundant blocks have a length in their header and the primary has none, so two blocks show
    // one length of 160 and three show two. The empty last column means that tshark found nothing
    // malformed.
    EXPECT_EQ(lines[1], "99,0,0\t160\t");
    for (size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "99,0,0,0\t160,160\t") << i;
}

TEST(rtpStackToFfmpeg, LibsrtpUnprotectsWhatTheStackSends)
{
    const int port = freeUdpPort();
    const int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    // The first 16 bytes are the master key and the other 14 the master salt. libsrtp takes them
    // as one run of 30 bytes, the stack as two pointers into the same array.
    uint8_t key[30];
    for (int i = 0; i < 30; ++i)
        key[i] = uint8_t(i * 11 + 3);
    G711MuLawRTPStack stack("srtp", freeUdpPort(), "127.0.0.1", port);
    stack.SetLoopbackMode(true);
    ASSERT_TRUE(stack.InitiateSrtp(0, 10, key, key + 16, true, true));
    ASSERT_TRUE(stack.Activate());
    std::vector<int16_t> block(160);
    for (int i = 0; i < 160; ++i)
        block[size_t(i)] = int16_t(9000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    // The blocks are pushed without pacing; the sink is already bound, so the packets wait in its
    // socket buffer until the loop below reads them.
    for (int i = 0; i < 5; ++i)
        stack.PushAudio(block.data(), 160, 0);

    // The library may have been set up by another test already (a second srtp_init fails); what
    // this test sets up it shuts down again, so that the others' srtp_init succeeds.
    const bool initialisedHere = srtp_init() == srtp_err_status_ok;
    srtp_policy_t policy{};
    // The default policy is AES-128 counter mode with an 80-bit HMAC-SHA1 tag, the suite that the
    // stack was set up with.
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    // The stack's SSRC is not known here, so the session has to accept whichever one arrives.
    policy.ssrc.type = ssrc_any_inbound;
    policy.key = key;
    policy.window_size = 128;
    srtp_t session = nullptr;
    ASSERT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
    int unprotected = 0;
    for (int i = 0; i < 5; ++i) {
        // The wait is bounded, so a packet that never comes ends the loop and shows up in the
        // count afterwards instead of hanging in recv.
        pollfd p{sink, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            break;
        uint8_t buffer[2048];
        int n = int(recv(sink, buffer, sizeof buffer, 0));
        // 12 bytes of RTP header, 160 of mu-law and the 10-byte tag make 182.
        ASSERT_EQ(n, 12 + 160 + 10);
        // Authenticates and decrypts in place and lowers n by the tag, from 182 to 172. The header
        // is never encrypted, so the payload starts at byte 12 both before and after.
        ASSERT_EQ(srtp_unprotect(session, buffer, &n), srtp_err_status_ok) << i;
        ASSERT_EQ(n, 12 + 160);
        for (int k = 0; k < 160; ++k)
            ASSERT_EQ(buffer[12 + k], linearToUlaw(block[size_t(k)])) << k;
        ++unprotected;
    }
    EXPECT_EQ(unprotected, 5);
    // The session has to go before the library is shut down.
    srtp_dealloc(session);
    if (initialisedHere)
        srtp_shutdown();
    stack.Deactivate();
    close(sink);
}

// The answering side of an SDES negotiation: our offer said the 80-bit suite, the peer's line
// (which our answer took) the 32-bit one under tag 2. Both directions use the agreed suite:
// libsrtp2 opens what the stack sends under our key and the stack opens what libsrtp2 protects
// under the peer's key.
TEST(rtpStackSrtp, TheAnsweredSuiteHoldsBothWaysWithLibsrtp)
{
    // The two keys differ, so a stack that used one key for both directions, or swapped them,
    // would fail authentication.
    uint8_t ours[30], theirs[30];
    for (int i = 0; i < 30; ++i) {
        ours[i] = uint8_t(i * 11 + 3);
        theirs[i] = uint8_t(200 - i * 7);
    }
    std::string theirText;
    // Key and salt are encoded as one run, as the inline parameter requires: 30 bytes give 40
    // base64 characters without padding.
    base64EncodePair(theirs, 16, theirs + 16, 14, theirText);
    const int peerPort = freeUdpPort(), stackPort = freeUdpPort();
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(peerPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    test::recordingStack stack("srtp", stackPort, "127.0.0.1", peerPort, 20, 0);
    stack.SetLoopbackMode(true);
    ASSERT_TRUE(stack.InitiateSrtp(0, 10, ours, ours + 16, true, true));
    // Comes after InitiateSrtp, so it has to replace a suite already set up and not just fill in
    // an empty one. The 80-bit tag would be 10 bytes; the 4-byte tags asserted below show that the
    // 32-bit suite took over.
    ASSERT_TRUE(stack.NegotiateSrtp(("2 AES_CM_128_HMAC_SHA1_32 inline:" + theirText + "|2^31").c_str(), false,
                                    nullptr, nullptr));
    ASSERT_TRUE(stack.Activate());

    const bool initialisedHere = srtp_init() == srtp_err_status_ok;
    // Builds a session for one direction. Only the RTP policy takes the 32-bit tag; RTCP stays at
    // the library's default.
    auto session = [](uint8_t* key, srtp_ssrc_type_t type) {
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        policy.ssrc.type = type;
        policy.key = key;
        policy.window_size = 128;
        srtp_t s = nullptr;
        EXPECT_EQ(srtp_create(&s, &policy), srtp_err_status_ok);
        return s;
    };
    // Our key opens what the stack sends and the peer's key protects what it receives, so each
    // session works in one direction only.
    srtp_t inbound = session(ours, ssrc_any_inbound), outbound = session(theirs, ssrc_any_outbound);
    std::vector<int16_t> block(160, 1200);
    for (int i = 0; i < 3; ++i)
        stack.PushAudio(block.data(), 160, 0);
    int opened = 0;
    for (int i = 0; i < 3; ++i) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            break;
        uint8_t buffer[2048];
        int n = int(recv(peer, buffer, sizeof buffer, 0));
        ASSERT_EQ(n, 12 + 160 + 4);
        EXPECT_EQ(srtp_unprotect(inbound, buffer, &n), srtp_err_status_ok) << i;
        EXPECT_EQ(n, 12 + 160);
        ++opened;
    }
    EXPECT_EQ(opened, 3);

    sockaddr_in to = a;
    // The packets leave from the peer's own bound socket, so their source is the very address and
    // port that the stack was given as its remote.
    to.sin_port = htons(uint16_t(stackPort));
    for (uint16_t seq = 100; seq < 104; ++seq) {
        Bytes p = test::rtpDatagram(seq, seq * 160u, 0, 160, false, 0x5151, 0x80);
        int n = int(p.size());
        // srtp_protect appends the tag in place, so the buffer needs room behind the packet. The
        // length is taken before the resize because n must go in as the unprotected size; it comes
        // out as 176, and just that many bytes are sent.
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        ASSERT_EQ(srtp_protect(outbound, p.data(), &n), srtp_err_status_ok);
        ASSERT_EQ(n, 12 + 160 + 4);
        sendto(peer, p.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(20ms);
    }
    // An empty queue alone would also be true before the first packet came, so the highest number
    // has to have arrived as well.
    EXPECT_TRUE(waitFor([&] { return stack.GetExtendedMaxSeq() == 103 && stack.GetQueuedCount() == 0; }, 5s));
    std::this_thread::sleep_for(100ms);
    stack.Deactivate();
    // A packet that failed authentication would be missing from this list, so it checks the
    // inbound key and suite along with the order.
    EXPECT_EQ(stack.decoded, (std::vector<uint16_t>{100, 101, 102, 103}));
    srtp_dealloc(inbound);
    srtp_dealloc(outbound);
    if (initialisedHere)
        srtp_shutdown();
    close(peer);
}

// A UDP socket bound on 127.0.0.1 that swallows what reaches it.
struct udpSink {
    // Opened by the initialiser, so the descriptor exists by the time the constructor binds it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    explicit udpSink(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~udpSink() { close(fd); }
    // The constructor cannot make a test assertion that stops the test, so it leaves the result of
    // bind here for the caller to check.
    bool bound = false;
};

struct endPacketCase {
    bool fixedEndPackets;
    const char* name;
    friend void PrintTo(const endPacketCase& c, std::ostream* os) { *os << c.name; }
};

class rtpStackDigitEvents : public testing::TestWithParam<endPacketCase> {};

// Three end packets follow every event; with fixed end packets they repeat the duration the
// event had reached, otherwise each adds one packet of duration as the others do.
TEST_P(rtpStackDigitEvents, DigitStringIsDissectedByTsharkAsThreeEvents)
{
    if (!havePeers())
        GTEST_SKIP() << "tshark not installed";
    test::tempDir dir;
    const int port = freeUdpPort();
    udpSink sink(port);
    ASSERT_TRUE(sink.bound);
    loCapture capture(dir, port, 5);
    ASSERT_TRUE(capture.started);
    G711MuLawRTPStack stack("dtmf", freeUdpPort(), "127.0.0.1", port);
    stack.SetLoopbackMode(true);
    stack.SetTelephoneEventPayloadType(101);
    stack.SetFixedEndPackets(GetParam().fixedEndPackets);
    ASSERT_TRUE(stack.Activate());
    ASSERT_TRUE(stack.SendDTMFString("159"));
    // Each digit takes 150 ms of tone, its end packets and a guard: well under 3 s for three.
    std::this_thread::sleep_for(300ms);
    // The state is first looked at 300 ms after the string was handed over, so an idle state from
    // before the first digit is not taken for the end.
    EXPECT_TRUE(waitFor([&] { return stack.GetDTMFState() == DTMF_STATE_IDLE; }, 5s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(stack.WaitDTMFIdle());
    stack.Deactivate();
    const auto lines = capture.fields("-d udp.port==" + std::to_string(port) + ",rtp -Y rtpevent",
                                      "-e rtp.marker -e rtpevent.event_id -e rtpevent.end_of_event "
                                      "-e rtpevent.duration -e rtp.timestamp");
    // A tone of 150 ms is about seven packets of 20 ms, and three end packets follow, so eight for
    // each digit is a loose lower bound.
    ASSERT_GE(lines.size(), 3u * 8);
    std::vector<int> ids;
    int markers = 0;
    std::map<int, std::vector<std::pair<int, int>>> byEvent; // id -> (end, duration)
    std::map<int, std::set<unsigned>> stamps;
    for (const std::string& line : lines) {
        int marker = 0, id = 0, end = 0, duration = 0;
        unsigned ts = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d\t%d\t%d\t%d\t%u", &marker, &id, &end, &duration, &ts), 5) << line;
        // An id is added only when it changes, so the list shows the order of the events, and
        // packets of two events mixed together would show up as a repeated id. This works because
        // the three digits are different.
        if (ids.empty() || ids.back() != id)
            ids.push_back(id);
        markers += marker;
        // Checked before the packet is stored: the list of this event must still be empty, so a
        // marker on a later packet fails here.
        if (marker) {
            EXPECT_TRUE(byEvent[id].empty()) << "marker on the first packet of " << id;
        }
        byEvent[id].push_back({end, duration});
        stamps[id].insert(ts);
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 5, 9}));
    EXPECT_EQ(markers, 3);
    for (const auto& [id, packets] : byEvent) {
        ASSERT_GT(packets.size(), 3u) << id;
        // The assertion above keeps this subtraction from wrapping and makes firstEnd - 1 a valid
        // index. With ten packets firstEnd is 7, so packets 7, 8 and 9 must carry the end bit.
        const size_t firstEnd = packets.size() - 3;
        for (size_t i = 0; i < packets.size(); ++i) {
            // Exactly the last three are end packets.
            EXPECT_EQ(packets[i].first, i >= firstEnd ? 1 : 0) << id << " packet " << i;
            if (i == 0)
                continue;
            // If the last packet before the end ones said 1120, fixed end packets say 1120 three
            // times, while growing ones say 1280, 1440 and 1600.
            if (GetParam().fixedEndPackets && i >= firstEnd) {
                EXPECT_EQ(packets[i].second, packets[firstEnd - 1].second) << id << " packet " << i;
            } else {
                EXPECT_EQ(packets[i].second, packets[i - 1].second + 160) << id << " packet " << i;
            }
        }
        // Every packet of one event carries the event's start timestamp.
        EXPECT_EQ(stamps[id].size(), 1u) << id;
    }
}

INSTANTIATE_TEST_SUITE_P(endPackets, rtpStackDigitEvents,
                         testing::Values(endPacketCase{false, "growing"}, endPacketCase{true, "fixed"}),
                         [](const testing::TestParamInfo<endPacketCase>& info) { return info.param.name; });

TEST(rtpStackDigits, InBandDigitsAreDecodedByMultimonFromFfmpegsRecording)
{
    if (!havePeers() || !test::haveTool("multimon-ng"))
        GTEST_SKIP() << "ffmpeg, tshark or multimon-ng not installed";
    test::tempDir dir;
    const int port = freeUdpPort();
    test::writeFile(dir / "stream.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=dtmf\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                                            std::to_string(port) + " RTP/AVP 0\n");
    std::thread ffmpeg([&] {
        // multimon-ng expects raw input at 22050 Hz, so ffmpeg resamples the 8000 Hz stream while
        // it writes.
        test::commandOutput("timeout -s INT 30 ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp -i " +
                            dir / "stream.sdp" + " -t 3 -f s16le -ar 22050 -ac 1 " + dir / "out.raw" +
                            " 2>/dev/null");
    });
    ASSERT_TRUE(waitFor([&] { return udpPortBound(port); }, 10s));
    G711MuLawRTPStack stack("inband", freeUdpPort(), "127.0.0.1", port);
    stack.SetLoopbackMode(true);
    ASSERT_TRUE(stack.Activate());
    // Silence is pushed all along; while a digit is sent the pushed blocks give way to it.
    std::atomic<bool> pushing{true};
    std::thread pusher([&] {
        std::vector<int16_t> quiet(160, 0);
        auto due = std::chrono::steady_clock::now();
        // 175 blocks of 20 ms are 3.5 s, longer than the 3 s that ffmpeg records, so the stream
        // does not run dry before ffmpeg has enough.
        for (int n = 0; n < 175 && pushing; ++n) {
            stack.PushAudio(quiet.data(), 160, 0);
            due += 20ms;
            std::this_thread::sleep_until(due);
        }
    });
    std::this_thread::sleep_for(300ms);
    stack.SendDTMFString("1#9*");
    // Waits for the full run of blocks, which is also the time in which the four digits go out.
    pusher.join();
    pushing = false;
    stack.Deactivate();
    ffmpeg.join();
    const std::string decoded = test::commandOutput("multimon-ng -q -a DTMF -t raw " + dir / "out.raw" + " 2>/dev/null");
    std::string digits;
    std::istringstream in(decoded);
    // A decoded digit is printed as a line such as "DTMF: 1". The prefix is six characters long,
    // so the digit is at index 6, and the length check skips a line that has nothing behind the
    // prefix.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("DTMF: ", 0) == 0 && line.size() > 6)
            digits.push_back(line[6]);
    EXPECT_EQ(digits, "1#9*") << decoded;
}

TEST(rtpStackRecording, FfmpegsToneIsRecordedAsAWavFileFfprobeReads)
{
    if (!havePeers() || !test::haveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg, ffprobe or tshark not installed";
    test::tempDir dir;
    // The working directory belongs to the whole process. It is moved into the temporary folder
    // for the recording and put back afterwards, before the folder is removed.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    const int port = freeUdpPort();
    test::recordingStack stack("rec", port, "127.0.0.1", 0, 20, 0);
    stack.SetLoopbackMode(true);
    ASSERT_TRUE(stack.Activate());
    const std::string path = dir / "message.wav";
    ASSERT_TRUE(stack.StartVoiceRecording(path.c_str(), false));
    test::commandOutput("ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=f=440:r=8000:d=3:samples_per_frame=160 "
                        "-c:a pcm_mulaw -f rtp rtp://127.0.0.1:" +
                        std::to_string(port) + " >/dev/null");
    // Leaves time for the last packets to be played into the recording before it is ended.
    std::this_thread::sleep_for(400ms);
    stack.EndVoiceRecording(false);
    stack.Deactivate();
    std::filesystem::current_path(previous);
    const std::string probe = test::commandOutput(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration -of "
        "default=noprint_wrappers=1 " +
        path + " 2>&1");
    // The stream was mu-law, so finding 16-bit PCM here shows that the recording holds decoded
    // samples.
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    const size_t at = probe.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe;
    // "duration=" is nine characters long, and stod stops by itself at the end of the number.
    const double seconds = std::stod(probe.substr(at + 9));
    EXPECT_GE(seconds, 2.5);
    EXPECT_LE(seconds, 3.2);
    // sox writes its statistics to the error stream, hence the redirection; -n stands for no
    // output file.
    const std::string stat = test::commandOutput("sox " + path + " -n stat -freq 2>&1");
    // sox prints frequency and magnitude pairs; the strongest bin lies at the tone.
    double bestFrequency = 0, bestLevel = -1;
    std::istringstream in(stat);
    for (std::string line; std::getline(in, line);) {
        double f = 0, level = 0;
        // Lines of text in the statistics do not begin with a number, so they give fewer than two
        // values and are passed over. The level starts at -1 so that even a bin of magnitude 0 is
        // taken first.
        if (std::sscanf(line.c_str(), "%lf %lf", &f, &level) == 2 && level > bestLevel) {
            bestLevel = level;
            bestFrequency = f;
        }
    }
    EXPECT_NEAR(bestFrequency, 440, 5) << stat.substr(0, 400);
}

TEST(rtpStackPlayback, FilePlayedThreeTimesIsThreeTimesItsPacketsOnTheWire)
{
    if (!havePeers())
        GTEST_SKIP() << "tshark not installed";
    test::tempDir dir;
    // 800 samples at 8000 Hz: five packets of 20 ms.
    std::string wav(44 + 1600, '\0');
    // Fills the first 44 bytes; the 1600 is the size of the sample data, 800 samples of two bytes.
    writeVoiceWavHeader(reinterpret_cast<uint8_t*>(wav.data()), 1600);
    // Only the high byte of each little-endian sample is set, so the samples alternate between
    // 0xF000 and 0x1000, which are -4096 and 4096.
    for (size_t i = 0; i < 800; ++i)
        wav[44 + 2 * i + 1] = char(i % 2 ? 0x10 : 0xF0);
    test::writeFile(dir / "five.wav", wav);
    const int port = freeUdpPort();
    udpSink sink(port);
    ASSERT_TRUE(sink.bound);
    loCapture capture(dir, port, 4);
    ASSERT_TRUE(capture.started);
    G711MuLawRTPStack stack("play", freeUdpPort(), "127.0.0.1", port);
    stack.SetLoopbackMode(true);
    ASSERT_TRUE(stack.Activate());
    stack.SetPlaybackRepeats(3);
    ASSERT_TRUE(stack.StartPlayback((dir / "five.wav").c_str(), nullptr));
    // Fifteen packets of 20 ms take 0.3 s, so the 3 s limit is met only by a playback that does
    // not end.
    EXPECT_TRUE(stack.WaitPlaybackDone(3000));
    stack.Deactivate();
    const auto lines = capture.fields("-d udp.port==" + std::to_string(port) + ",rtp -Y rtp.p_type==0",
                                      "-e rtp.seq -e rtp.timestamp");
    EXPECT_EQ(lines.size(), 15u);
    // One run of sequence numbers and timestamps, one packet of samples apart.
    for (size_t i = 1; i < lines.size(); ++i) {
        unsigned seq0 = 0, ts0 = 0, seq1 = 0, ts1 = 0;
        ASSERT_EQ(std::sscanf(lines[i - 1].c_str(), "%u\t%u", &seq0, &ts0), 2);
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%u\t%u", &seq1, &ts1), 2);
        // At i = 5 and i = 10 the file starts over, and these are the steps that matter: a repeat
        // has to continue the numbering and the timestamps instead of restarting them.
        EXPECT_EQ((seq1 - seq0) & 0xFFFF, 1u) << i;
        EXPECT_EQ(ts1 - ts0, 160u) << i;
    }
}

TEST(rtpStackPlayback, HttpSourceIsDownloadedPlayedAndRemovedAtTheEnd)
{
    http_test::lighttpdServer server;
    if (!server.start())
        GTEST_SKIP() << "lighttpd is not available";
    // 800 samples at 8000 Hz: five packets of 20 ms.
    std::string wav(44 + 1600, '\0');
    writeVoiceWavHeader(reinterpret_cast<uint8_t*>(wav.data()), 1600);
    // Each sample is 0x1000, a steady level of 4096, so the first payload byte can be checked
    // against one known value.
    for (size_t i = 0; i < 800; ++i)
        wav[44 + 2 * i + 1] = char(0x10);
    test::writeFile(server.www("tone.wav"), wav);
    test::recordingStack s("play", 0, "", 0, 20, 0);
    test::engineMode(s);
    test::sentPackets sent;
    // Attached before playback starts, so the packets can be examined from memory and no capture
    // is needed.
    sent.attach(s);
    ASSERT_TRUE(s.Activate());
    ASSERT_TRUE(s.StartPlayback(server.url("/tone.wav").c_str(), nullptr));
    // The path is taken while the file is playing, because it is needed after the end to check
    // that the copy has gone.
    const std::string copy = s.GetPlaybackPath();
    EXPECT_NE(copy, server.www("tone.wav"));
    EXPECT_EQ(test::readFile(copy), wav);
    // The frames are drawn by hand. Five are enough for the file, and the bound of 100 keeps a
    // playback that never becomes idle from looping forever.
    for (int i = 0; i < 100 && !s.IsPlaybackIdle(); ++i)
        s.PlayFileFrame();
    ASSERT_EQ(sent.packets.size(), 5u);
    // Byte 12 is the first one after the RTP header. Mu-law loses precision, so the expected
    // 0x1000 goes through the same encoding before the two are compared.
    EXPECT_EQ(ulawToLinear(sent.packets[0][12]), ulawToLinear(linearToUlaw(0x1000)));
    EXPECT_FALSE(std::filesystem::exists(copy));
    // A file the server does not have is refused.
    EXPECT_FALSE(s.StartPlayback(server.url("/none.wav").c_str(), nullptr));
    // The refused start must not leave the stack in a half-started playback.
    EXPECT_TRUE(s.IsPlaybackIdle());
    s.Deactivate();
}

} // namespace
} // namespace vq
