// The Opus, Speex, GSM full-rate, AAC (RFC 3640 and RFC 3016) and G.726 (RFC 3551, every rate) payloads over RTP against ffmpeg running in
// a network namespace of its own behind a veth pair: ffmpeg's RTP streams (its RTP muxer has no
// GSM) decode with our stacks to the tone it was given, and RTP packets carrying our payloads, on
// our stacks' RTP clocks, decode with ffmpeg to the tone we coded. The AAC stack codes through
// libavcodec called directly.
#include "media/AACRTPStack.h"
#include "media/G726RTPStack.h"
#include "media/GSMAMRRTPStack.h"
#include "media/GSMFRRTPStack.h"
#include "media/OpusRTPStack.h"
#include "media/SpeexRTPStack.h"
#include "media/codec/codecCatalogue.h"

#include "avcodecEngine.h"
#include "codecStackTools.h"
#include "common/netSlot.h"
#include "common/tempFolder.h"

#include <atomic>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Samples;

bool quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace holding one end of a veth pair; the other end stays here. Host side .1, peer .2.
// The names and the subnet are those of the namespace's slot.
struct peerNamespace {
    test::netSlot slot;
    std::string name, hostIf, peerIf, hostAddress, peerAddress;
    bool ok = false;
    peerNamespace()
    {
        name = slot.name("vqspeech");
        hostIf = slot.name("vqsa");
        peerIf = slot.name("vqsb");
        hostAddress = slot.address(1);
        peerAddress = slot.address(2);
        if (!slot.held()) return;
        quiet("ip netns del " + name);
        ok = quiet("ip netns add " + name) && quiet("ip -n " + name + " link set lo up") &&
             quiet("ip link add " + hostIf + " type veth peer name " + peerIf) &&
             quiet("ip link set " + peerIf + " netns " + name) &&
             quiet("ip addr add " + hostAddress + "/30 dev " + hostIf) && quiet("ip link set " + hostIf + " up") &&
             quiet("ip -n " + name + " addr add " + peerAddress + "/30 dev " + peerIf) &&
             quiet("ip -n " + name + " link set " + peerIf + " up");
    }
    ~peerNamespace()
    {
        quiet("ip link del " + hostIf);
        quiet("ip netns del " + name);
    }
    std::string inside(const std::string& command) const { return "ip netns exec " + name + " " + command; }
};

// A UDP socket bound to the address on a port the kernel chose.
struct udpSocket {
    int fd = -1;
    int port = 0;
    explicit udpSocket(const std::string& address)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~udpSocket() { close(fd); }
    // The next datagram, empty after ms milliseconds without one.
    Bytes receive(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return {};
        Bytes b(2048);
        const ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(size_t(std::max<ssize_t>(n, 0)));
        return b;
    }
    void sendTo(const std::string& address, int toPort, const Bytes& datagram)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(toPort));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
};

bool udpBoundInside(const peerNamespace& ns, int port)
{
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    return test::commandOutput(ns.inside("cat /proc/net/udp")).find(wanted) != std::string::npos;
}

struct codecCase {
    const char* label;
    const char* encoder;    // ffmpeg's encoder
    const char* rtpmap;     // the SDP's rtpmap value
    const char* fmtp;       // the SDP's fmtp value, or empty
    int payloadType;
    int unitSamples;        // samples of one coded frame at 8000 Hz
    uint32_t ticksPerSample;  // RTP clock ticks per 8000-Hz sample
    double minSnr;
    int maxLag;             // the coder's delay is within this many samples
    bool ffmpegSends;       // ffmpeg's RTP muxer carries the codec
    std::function<std::unique_ptr<RTPStack>()> make;
    int ourPacketSamples = 0;  // samples of one of our packets, where not one coded frame
};

const std::vector<codecCase>& cases()
{
    static const std::vector<codecCase> all = {
        {"opus", "libopus -b:a 24k -frame_duration 20", "opus/48000/2", "", 117, 160, 6, 15, 400, true,
         [] { return std::make_unique<OpusRTPStack>("opus", 0, "", 0, 8000, 20.0, 117, 0, 0); }},
        {"speex", "libspeex", "speex/8000", "", 100, 160, 1, 10, 400, true,
         [] { return std::make_unique<SpeexRTPStack>("speex", 0, "", 0, 8, 20.0, 100, 0, 0); }},
        {"gsm", "libgsm", "GSM/8000", "", 3, 160, 1, 8, 400, false,
         [] { return std::make_unique<GSMFRRTPStack>("gsm", 0, "", 0, 20.0, 3, 0, 0); }},
        {"aac", "aac -b:a 16k", "mpeg4-generic/8000/1",
         "streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1588; sizelength=13; indexlength=3; "
         "indexdeltalength=3",
         113, 1024, 1, 8, 3000, true,
         [] {
             auto stack = std::make_unique<AACRTPStack>("aac", 0, "", 0, 8000, 20.0, 113, 0, 0);
             stack->SetEngine(std::make_unique<test::avcodecEngine>("aac", "aac", 8000));
             return stack;
         }},
        {"aac_latm", "aac -b:a 16k -rtpflags latm", "MP4A-LATM/8000/1",
         "profile-level-id=40; cpresent=0; config=40002b103fc0", 113, 1024, 1, 8, 3000, true,
         [] {
             auto stack = std::make_unique<AACRTPStack>("aac", 0, "", 0, 8000, 20.0, 113, 0, 0);
             stack->SetEngine(std::make_unique<test::avcodecEngine>("aac", "aac", 8000));
             stack->SetLATM(true);
             return stack;
         }},
        // ffmpeg packs G.726 in the RFC 3551 order as "g726le" and sends frames of its own size
        // (1640 to 4096 samples), each a whole number of 8-sample groups; ours go 20 ms a packet.
        {"g726_16", "adpcm_g726le -code_size 2", "G726-16/8000", "", 110, 8, 1, 10, 400, true,
         [] { return std::make_unique<G726RTPStack>("g726", 0, "", 0, 0, 20.0, 110, 0, 0); }, 160},
        {"g726_24", "adpcm_g726le -code_size 3", "G726-24/8000", "", 110, 8, 1, 10, 400, true,
         [] { return std::make_unique<G726RTPStack>("g726", 0, "", 0, 1, 20.0, 110, 0, 0); }, 160},
        {"g726_32", "adpcm_g726le -code_size 4", "G726-32/8000", "", 110, 8, 1, 20, 400, true,
         [] { return std::make_unique<G726RTPStack>("g726", 0, "", 0, 2, 20.0, 110, 0, 0); }, 160},
        // At 40 kbit/s G.726 leaks the predictor's zeros by 2^-9 a sample (spandsp and the
        // reference coders do); ffmpeg's coder leaks them by 2^-8 at every rate, so between the
        // two the tone comes through at 14-18 dB where ffmpeg's own round trip gives ~51 dB.
        // The packing order is what this row holds: a wrong order gives noise below 0 dB.
        {"g726_40", "adpcm_g726le -code_size 5", "G726-40/8000", "", 110, 8, 1, 12, 400, true,
         [] { return std::make_unique<G726RTPStack>("g726", 0, "", 0, 3, 20.0, 110, 0, 0); }, 160},
    };
    return all;
}

// A peer namespace for each test; skipped without root or ffmpeg.
template <class Base>
class withPeerNamespace : public Base {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        if (!test::haveTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg not installed";
        ns = std::make_unique<peerNamespace>();
        if (!ns->ok)
            GTEST_SKIP() << "cannot set up a network namespace with a veth pair";
    }
    std::unique_ptr<peerNamespace> ns;
};

class speechRtpInterop : public withPeerNamespace<::testing::TestWithParam<size_t>> {};
class speechRtpInteropWide : public withPeerNamespace<::testing::Test> {};

constexpr int PACKETS = 50;

TEST_P(speechRtpInterop, FfmpegStreamDecodesWithOurs)
{
    const codecCase& c = cases()[GetParam()];
    if (!c.ffmpegSends)
        GTEST_SKIP() << "ffmpeg sends no " << c.label << " over RTP";
    test::tempDir dir;
    // Two seconds: ffmpeg sends AAC frames in fours and keeps the last ones back.
    const Samples input = test::sine(2 * PACKETS * 160, 8000);
    test::writeBytes(dir / "in.raw", input.data(), input.size() * 2);
    udpSocket socket(ns->hostAddress);
    ASSERT_GT(socket.port, 0);
    std::thread sender([&] {
        test::commandOutput(ns->inside("timeout 30 ffmpeg -nostdin -loglevel error -re -f s16le -ar 8000 -ac 1 -i " +
                                       dir / "in.raw" + " -c:a " + c.encoder + " -payload_type " +
                                       std::to_string(c.payloadType) + " -f rtp rtp://" + ns->hostAddress + ":" +
                                       std::to_string(socket.port) + " 2>&1"));
    });
    std::unique_ptr<RTPStack> stack = c.make();
    test::engineMode(*stack);
    ASSERT_TRUE(stack->Activate());
    Samples decoded;
    std::vector<uint32_t> timestamps;
    std::vector<int> counts;
    for (Bytes d = socket.receive(10000); !d.empty(); d = socket.receive(2000)) {
        ASSERT_GE(d.size(), 12u);
        EXPECT_EQ(d[1] & 0x7F, c.payloadType);
        timestamps.push_back(uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7]);
        Samples out(RTP_DECODE_CAPACITY);
        const int n = stack->DecodeBuffer(d.data(), int32_t(d.size()), out.data());
        EXPECT_TRUE(n > 0 && n % c.unitSamples == 0) << c.label << " " << n;
        counts.push_back(n);
        decoded.insert(decoded.end(), out.begin(), out.begin() + std::max(0, n));
    }
    sender.join();
    stack->Deactivate();
    ASSERT_GE(decoded.size(), size_t(PACKETS * 160 - 2 * c.unitSamples)) << c.label;
    // Each packet's timestamp lies as many clock ticks after the one before as that one held.
    for (size_t i = 1; i < timestamps.size(); ++i)
        EXPECT_EQ(timestamps[i] - timestamps[i - 1], uint32_t(counts[i - 1]) * c.ticksPerSample) << c.label << " " << i;
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20) << c.label;
    EXPECT_GE(test::snrDb(input, decoded, 1600, 4000, c.maxLag), c.minSnr) << c.label;
}

// ffmpeg in the peer namespace reading one RTP stream by its SDP media line (the payload type and
// its attribute lines) into rate-Hz PCM in dir/out.raw; packet(p, payload, mark) codes the p-th
// 20 ms block (0 octets: nothing sent). Packets go out every 20 ms, numbered on and stamped step
// ticks apart, until ffmpeg has kept what it keeps (on a loaded machine it may take in the first
// packets only after a while), at most 25 s. What ffmpeg said, or a failure.
std::string streamToFfmpeg(const peerNamespace& ns, const test::tempDir& dir, int payloadType,
                           const std::string& attributes, int rate, int blocks, uint32_t step,
                           const std::function<int(int, uint8_t*, bool&)>& packet)
{
    udpSocket socket(ns.hostAddress);
    const int port = 20000 + int(getpid() % 20000);
    test::writeFile(dir / "stream.sdp", "v=0\no=- 0 0 IN IP4 " + ns.peerAddress + "\ns=speech\nc=IN IP4 " +
                                            ns.peerAddress + "\nt=0 0\nm=audio " + std::to_string(port) +
                                            " RTP/AVP " + std::to_string(payloadType) + "\n" + attributes);
    std::string said;
    std::atomic<bool> received{false};
    std::thread receiver([&] {
        said = test::commandOutput(ns.inside("timeout -s INT 30 ffmpeg -nostdin -loglevel error -protocol_whitelist "
                                             "file,udp,rtp -i " + dir / "stream.sdp" + " -t 0.9 -f s16le -ar " +
                                             std::to_string(rate) + " -ac 1 " + dir / "out.raw" + " 2>&1"));
        received = true;
    });
    bool bound = false;
    for (int i = 0; i < 500 && !bound; ++i) {
        bound = udpBoundInside(ns, port);
        if (!bound)
            std::this_thread::sleep_for(20ms);
    }
    uint8_t payload[4096];
    uint32_t timestamp = 5000;
    uint16_t sequence = 1000;
    const auto start = std::chrono::steady_clock::now();
    auto due = start;
    for (int p = 0; bound && (p < blocks || (!received && std::chrono::steady_clock::now() - start < 25s)); ++p) {
        bool mark = false;
        const int n = packet(p % blocks, payload, mark);
        if (n > 0) {
            Bytes datagram = test::rtpDatagram(sequence++, timestamp, uint8_t(payloadType), n, mark);
            std::memcpy(datagram.data() + 12, payload, size_t(n));
            socket.sendTo(ns.peerAddress, port, datagram);
            timestamp += step;
        }
        due += 20ms;
        std::this_thread::sleep_until(due);
    }
    receiver.join();
    return bound ? said : "ffmpeg never bound its port; " + said;
}

TEST_P(speechRtpInterop, OurPacketsDecodeWithFfmpeg)
{
    const codecCase& c = cases()[GetParam()];
    test::tempDir dir;
    std::unique_ptr<RTPStack> stack = c.make();
    test::engineMode(*stack);
    ASSERT_TRUE(stack->Activate());
    // A second more than ffmpeg keeps, so that coders that gather frames have filled it; the sine
    // repeats seamlessly. It starts after 200 ms of silence: ffmpeg drops the first packets of a
    // source until it has seen it in sequence (two, or more on a busy machine), and a decoder with
    // long-term prediction (Speex, GSM, Opus) that joins a steady tone part way never gets back in
    // step with the coder; joining in the silence, it is in step when the tone begins.
    const int leadIn = 10;
    const int blocks = leadIn + PACKETS + 50;
    const Samples input = test::sine(blocks * 160, 8000);
    Samples sent = input;
    std::fill(sent.begin(), sent.begin() + leadIn * 160, int16_t(0));
    const int ours = c.ourPacketSamples ? c.ourPacketSamples : c.unitSamples;
    const uint32_t step = uint32_t(ours) * c.ticksPerSample;
    if (ours == 160) {
        EXPECT_EQ(stack->SamplesPerPacket(stack->GetClockRate()), step);
    }
    const std::string attributes = "a=rtpmap:" + std::to_string(c.payloadType) + " " + c.rtpmap + "\n" +
                                   (*c.fmtp ? "a=fmtp:" + std::to_string(c.payloadType) + " " + c.fmtp + "\n"
                                            : std::string());
    bool emptyFrame = false;
    const std::string said =
        streamToFfmpeg(*ns, dir, c.payloadType, attributes, 8000, blocks, step, [&](int at, uint8_t* payload, bool& mark) {
            Samples block(sent.begin() + at * 160, sent.begin() + (at + 1) * 160);
            const int n = stack->OnEncode(block.data(), 160, payload);
            emptyFrame |= ours == 160 && n <= 0;
            mark = stack->IsMarkNext();
            return n;
        });
    stack->Deactivate();
    EXPECT_FALSE(emptyFrame) << c.label << ": a 20 ms frame coded nothing";
    ASSERT_GE(test::readBytes(dir / "out.raw").size(), size_t(2 * 8000 * 0.8)) << c.label << ": " << said;
    const Samples decoded = test::readSamples(dir / "out.raw");
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20) << c.label;
    // From 300 ms of what ffmpeg kept: at least 140 ms into the tone. Every block starts in the
    // sine's phase, so the window lines up with the input's whatever packet ffmpeg began with.
    EXPECT_GE(test::snrDb(input, decoded, 2400, 4000, c.maxLag), c.minSnr) << c.label;
}

// Our wide-band AMR over RTP at 23.85 kbit/s, octet-aligned (the only form ffmpeg's depacketiser
// reads): ffmpeg decodes the tone we coded at 16 kHz. The tone is 440 Hz: the speech coder keeps a
// pure 1 kHz tone only to about 14 dB, a 440 Hz one to about 22 dB.
TEST_F(speechRtpInteropWide, OurAmrWbPacketsDecodeWithFfmpeg)
{
    test::tempDir dir;
    GSMAMRRTPStack stack("amr-wb", 0, "", 0, true, 8, 20, 96, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    const int blocks = PACKETS + 50;
    const Samples input = test::sine(blocks * 320, 16000, 440);
    bool emptyFrame = false;
    const std::string said = streamToFfmpeg(*ns, dir, 96, "a=rtpmap:96 AMR-WB/16000/1\na=fmtp:96 octet-align=1\n",
                                            16000, blocks, 320, [&](int at, uint8_t* payload, bool&) {
                                                Samples block(input.begin() + at * 320, input.begin() + (at + 1) * 320);
                                                const int n = stack.OnEncode(block.data(), 320, payload);
                                                emptyFrame |= n <= 0;
                                                return n;
                                            });
    stack.Deactivate();
    EXPECT_FALSE(emptyFrame) << "a 20 ms frame coded nothing";
    ASSERT_GE(test::readBytes(dir / "out.raw").size(), size_t(2 * 16000 * 0.8)) << said;
    const Samples decoded = test::readSamples(dir / "out.raw");
    EXPECT_NEAR(test::peakFrequency(decoded, 16000), 440, 20);
    EXPECT_GE(test::snrDb(input, decoded, 3200, 8000, 800), 20);
}

// The AAC codec as the rtp layer runs it: LATM (RFC 6416) with the configuration in its fmtp, one
// 1024-sample frame per packet. ffmpeg decodes our packets by our rtpmap and fmtp; and our codec,
// given ffmpeg's fmtp as a call's answer gives it, decodes ffmpeg's stereo stream.
TEST_F(speechRtpInteropWide, AacLatmCodecBothWaysByTheFmtp)
{
    test::tempDir dir;
    auto codec = makeCodecByClassName("aac");
    ASSERT_TRUE(codec && codec->createStack());
    EXPECT_EQ(codec->getPacketDuration(), 128);
    const std::string fmtp = codec->getFmtp(1);
    EXPECT_NE(fmtp.find("cpresent=0;config="), std::string::npos) << fmtp;
    const int blocks = 20;
    const Samples input = test::sine(blocks * 1024, 8000, 440);
    const std::string said = streamToFfmpeg(
        *ns, dir, 113, "a=rtpmap:113 MP4A-LATM/8000/1\na=fmtp:113 " + fmtp + "\n", 8000, blocks, 1024,
        [&](int at, uint8_t* payload, bool& mark) {
            Samples block(input.begin() + at * 1024, input.begin() + (at + 1) * 1024);
            codecFrame in, out;
            in.data = reinterpret_cast<uint8_t*>(block.data());
            in.length = 2048;
            out.data = payload;
            mark = true;
            return int(codec->encode(in, out));
        });
    ASSERT_GE(test::readBytes(dir / "out.raw").size(), size_t(2 * 8000 * 0.8)) << said;
    EXPECT_NEAR(test::peakFrequency(test::readSamples(dir / "out.raw"), 8000), 440, 10);

    // ffmpeg's stereo stream and its SDP.
    const Samples tone = test::sine(2 * 8000, 8000, 440);
    test::writeBytes(dir / "in.raw", tone.data(), tone.size() * 2);
    udpSocket socket(ns->hostAddress);
    ASSERT_GT(socket.port, 0);
    std::thread sender([&] {
        test::commandOutput(ns->inside("timeout 30 ffmpeg -nostdin -loglevel error -re -f s16le -ar 8000 -ac 1 -i " +
                                       dir / "in.raw" + " -ac 2 -c:a aac -b:a 32k -rtpflags latm -payload_type 113 "
                                       "-sdp_file " + dir / "their.sdp" + " -f rtp rtp://" + ns->hostAddress + ":" +
                                       std::to_string(socket.port) + " 2>&1"));
    });
    std::vector<Bytes> packets;
    for (Bytes d = socket.receive(10000); !d.empty(); d = socket.receive(2000))
        packets.push_back(d);
    sender.join();
    const std::string sdp = test::readFile(dir / "their.sdp");
    const size_t at = sdp.find("a=fmtp:113 ");
    ASSERT_NE(at, std::string::npos) << sdp;
    const std::string theirs = sdp.substr(at + 11, sdp.find('\n', at) - at - 11);
    auto receiver = makeCodecByClassName("aac");
    ASSERT_TRUE(receiver->createStack());
    receiver->processSdp(theirs, "MP4A-LATM/8000/2", 0);
    Samples decoded;
    for (const Bytes& d : packets) {
        ASSERT_GE(d.size(), 12u);
        codecFrame in, out;
        std::memcpy(in.rtpHeader, d.data(), 12);
        Bytes payload(d.begin() + 12, d.end());
        in.data = payload.data();
        in.length = int32_t(payload.size());
        Samples samples(8192);
        out.data = reinterpret_cast<uint8_t*>(samples.data());
        const int n = receiver->decode(in, out);
        decoded.insert(decoded.end(), samples.begin(), samples.begin() + std::max(0, n / 2));
    }
    ASSERT_GE(decoded.size(), size_t(8000)) << theirs;
    EXPECT_NEAR(test::peakFrequency(Samples(decoded.begin() + 2048, decoded.end()), 8000), 440, 10) << theirs;
}

INSTANTIATE_TEST_SUITE_P(codecs, speechRtpInterop, ::testing::Range<size_t>(0, 9),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(cases()[info.param].label);
                         });

} // namespace
} // namespace vq
