// The MPEG audio stack: the sample-repeat resampling, the frame headers, the three payload
// layouts with their length checks, and layer II frames against ffmpeg in both directions (the
// stack codes through libavcodec called directly).
#include "media/MPARTPStack.h"

#include "avcodecEngine.h"
#include "codecStackTools.h"
#include "common/commandTools.h"
#include "common/freePort.h"
#include "common/tempFolder.h"
#include "media/codec/codecCatalogue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

std::unique_ptr<SpeechFrameEngine> layerTwo() { return std::make_unique<test::avcodecEngine>("mp2", "mp2", 44100, 64000); }

struct startedStack {
    MPARTPStack stack{"mpa", 0, "", 0, 20.0, 14, 0, 0};
    explicit startedStack(bool rfc3119 = true, bool fragmentation = false)
    {
        test::engineMode(stack);
        stack.SetRFC3119(rfc3119);
        stack.SetFragmentationHeader(fragmentation);
        stack.SetEngine(layerTwo());
        EXPECT_TRUE(stack.Activate());
    }
    ~startedStack() { stack.Deactivate(); }
};

TEST(mpaStack, Resampling)
{
    struct {
        int in, wide;
    } up[] = {{208, 1152}, {416, 2304}, {160, 880}, {200, 1100}, {3, 16}};
    for (const auto& c : up) {
        Samples in = test::sine(c.in, 8000);
        Samples out(size_t(c.in) * 6 + 1200);
        EXPECT_EQ(MPARTPStack::UpsampleTo44k(in.data(), c.in, out.data()), c.wide) << c.in;
        EXPECT_EQ(out[4], in[0]);
        EXPECT_EQ(out[5], in[1]);
        EXPECT_EQ(out[10], in[1]);
        EXPECT_EQ(out[11], in[2]);
    }
    struct {
        int wide, narrow;
    } down[] = {{1152, 209}, {2304, 418}, {0, 0}, {1, 0}, {6, 1}};
    for (const auto& c : down) {
        Samples in(size_t(c.wide));
        for (int i = 0; i < c.wide; ++i)
            in[size_t(i)] = int16_t(i);
        Samples out(500, -1);
        EXPECT_EQ(MPARTPStack::DownsampleTo8k(in.data(), c.wide, out.data(), 500), c.narrow) << c.wide;
        if (c.narrow >= 4) {
            EXPECT_EQ(Samples(out.begin(), out.begin() + 4), (Samples{0, 5, 11, 16}));
        }
    }
    // The output capacity bounds what is written.
    Samples in(2304, 1), out(100, -1);
    EXPECT_EQ(MPARTPStack::DownsampleTo8k(in.data(), 2304, out.data(), 50), 50);
    EXPECT_EQ(out[50], -1);
    EXPECT_EQ(MPARTPStack("mpa", 0, "", 0, 60.0).GetPacketTime(), 52.0);
    EXPECT_EQ(MPARTPStack("mpa", 0, "", 0).GetClockRate(), 90000u);
}

TEST(mpaStack, FrameHeaders)
{
    struct {
        Bytes header;
        int length, samples;
    } cases[] = {
        {{0xFF, 0xFD, 0x44, 0xC4}, 192, 1152},  // MPEG-1 layer II, 64 kbit/s, 48 kHz
        {{0xFF, 0xFD, 0x40, 0xC4}, 208, 1152},  // 64 kbit/s, 44.1 kHz
        {{0xFF, 0xFD, 0x42, 0xC4}, 209, 1152},  // padded
        {{0xFF, 0xFB, 0x90, 0x64}, 417, 1152},  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
        {{0xFF, 0xF3, 0x80, 0xC4}, 208, 576},   // MPEG-2 layer III, 64 kbit/s, 22.05 kHz
        {{0xFF, 0xFF, 0x40, 0xC4}, 136, 384},   // MPEG-1 layer I, 128 kbit/s, 44.1 kHz
        {{0xFF, 0xFD, 0xF0, 0xC4}, 0, 0},       // bad bit-rate index
        {{0xFF, 0xFD, 0x0C, 0xC4}, 0, 0},       // free format, reserved rate
        {{0xFF, 0xEB, 0x80, 0xC4}, 0, 0},       // reserved version
        {{0x00, 0xFD, 0x80, 0xC4}, 0, 0},       // no sync
    };
    for (const auto& c : cases) {
        Bytes frame = c.header;
        frame.resize(600, 0);
        int samples = 0;
        EXPECT_EQ(MPARTPStack::FrameLength(frame.data(), 600, &samples), c.length) << int(c.header[2]);
        if (c.length > 0) {
            EXPECT_EQ(samples, c.samples);
            // A frame longer than the bytes present is refused.
            EXPECT_EQ(MPARTPStack::FrameLength(frame.data(), c.length - 1, &samples), 0);
        }
    }
}

TEST(mpaStack, PayloadLayouts)
{
    Samples block = test::sine(416, 8000);
    uint8_t payload[8192];
    {
        startedStack plain;
        const int n = plain.stack.OnEncode(block.data(), 416, payload);
        // Two bare 64 kbit/s frames at 44.1 kHz (208 or 209 octets).
        ASSERT_GE(n, 416);
        ASSERT_LE(n, 418);
        const int first = MPARTPStack::FrameLength(payload, n, nullptr);
        ASSERT_GT(first, 0);
        EXPECT_EQ(MPARTPStack::FrameLength(payload + first, n - first, nullptr), n - first);
        EXPECT_EQ(test::decodePayload(plain.stack, payload, n, 14).size(), 418u);
        // A frame cut short is not decoded.
        EXPECT_EQ(test::decodePayload(plain.stack, payload, n - 1, 14).size(), 209u);
        EXPECT_TRUE(test::decodeWrapped(plain.stack, Bytes(32768, 0xFF)).empty());
    }
    {
        startedStack fragment(true, true);
        const int n = fragment.stack.OnEncode(block.data(), 208, payload);
        ASSERT_GT(n, 4);
        EXPECT_EQ(Bytes(payload, payload + 4), (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(MPARTPStack::FrameLength(payload + 4, n - 4, nullptr), n - 4);
        EXPECT_EQ(test::decodePayload(fragment.stack, payload, n, 14).size(), 209u);
        EXPECT_TRUE(test::decodePayload(fragment.stack, payload, 3, 14).empty());
    }
    {
        startedStack adu(false);
        const int n = adu.stack.OnEncode(block.data(), 416, payload);
        ASSERT_GT(n, 4);
        EXPECT_EQ(payload[0] & 0xC0, 0x40);
        const int first = (payload[0] & 0x3F) << 8 | payload[1];
        EXPECT_EQ(MPARTPStack::FrameLength(payload + 2, first, nullptr), first);
        EXPECT_EQ(payload[2 + first] & 0xC0, 0x40);
        const int second = (payload[2 + first] & 0x3F) << 8 | payload[3 + first];
        EXPECT_EQ(n, 4 + first + second);
        EXPECT_EQ(test::decodePayload(adu.stack, payload, n, 14).size(), 418u);
        // A descriptor announcing more than is there ends the payload.
        EXPECT_EQ(test::decodePayload(adu.stack, payload, n - 1, 14).size(), 209u);
        EXPECT_TRUE(test::decodePayload(adu.stack, Bytes{0x7F, 0xFF, 0xFF}, 14).empty());
    }
    MPARTPStack none("mpa", 0, "", 0, 20.0, 14, 0, 0);
    test::engineMode(none);
    EXPECT_FALSE(none.Activate());
    EXPECT_EQ(none.OnEncode(block.data(), 160, payload), 0);
}

TEST(mpaStack, LayerTwoAgainstFfmpeg)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    const Samples input = test::sine(50 * 208, 8000);
    {
        startedStack stack;
        Bytes stream;
        uint8_t payload[8192];
        for (int p = 0; p < 50; ++p) {
            Samples block(input.begin() + p * 208, input.begin() + (p + 1) * 208);
            const int n = stack.stack.OnEncode(block.data(), 208, payload);
            ASSERT_GT(n, 0);
            stream.insert(stream.end(), payload, payload + n);
        }
        test::writeBytes(dir / "ours.mp2", stream.data(), stream.size());
    }
    EXPECT_EQ(test::ffmpeg("-f mp3 -i " + dir / "ours.mp2" + " -f s16le -ar 8000 -ac 1 " + dir / "out.raw"), "");
    const Samples theirDecode = test::readSamples(dir / "out.raw");
    ASSERT_GE(theirDecode.size(), 50u * 200);
    EXPECT_NEAR(test::peakFrequency(theirDecode, 8000), 1000, 20);

    test::writeBytes(dir / "in.raw", input.data(), input.size() * 2);
    EXPECT_EQ(test::ffmpeg("-f s16le -ar 8000 -ac 1 -i " + dir / "in.raw" + " -ar 44100 -c:a mp2 -b:a 64k -f mp2 " +
                           dir / "their.mp2"),
              "");
    const Bytes theirs = test::readBytes(dir / "their.mp2");
    startedStack adu(false);
    Samples ourDecode;
    for (size_t at = 0; at < theirs.size();) {
        const int bytes = MPARTPStack::FrameLength(theirs.data() + at, int(theirs.size() - at), nullptr);
        ASSERT_GT(bytes, 0) << at;
        Bytes payload{uint8_t(0x40 | bytes >> 8), uint8_t(bytes)};
        payload.insert(payload.end(), theirs.begin() + long(at), theirs.begin() + long(at) + bytes);
        const Samples s = test::decodePayload(adu.stack, payload, 14);
        EXPECT_EQ(s.size(), 209u);
        ourDecode.insert(ourDecode.end(), s.begin(), s.end());
        at += size_t(bytes);
    }
    ASSERT_GE(ourDecode.size(), 50u * 200);
    EXPECT_NEAR(test::peakFrequency(ourDecode, 8000), 1000, 20);
    EXPECT_GE(test::snrDb(input, ourDecode, 1600, 4000, 1200), 8);
}

// Layer III through the MP3 option: libmp3lame's frames (held back by its delay at first) go out
// bare and come back through ffmpeg's and our decoders as the tone.
TEST(mpaStack, LayerThreeWithTheMp3Option)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    if (avcodec_find_encoder_by_name("libmp3lame") == nullptr)
        GTEST_SKIP() << "no libmp3lame encoder";
    test::tempDir dir;
    MPARTPStack stack("mpa", 0, "", 0, 26.0, 14, 0, 0);
    test::engineMode(stack);
    stack.SetMP3(true);
    auto* coder = new test::avcodecEngine("libmp3lame", "mp3", 44100, 64000);
    stack.SetEngine(std::unique_ptr<SpeechFrameEngine>(coder));
    ASSERT_TRUE(stack.Activate());
    const Samples input = test::sine(60 * 208, 8000);
    Bytes stream;
    Samples ours;
    uint8_t payload[8192];
    for (int p = 0; p < 60; ++p) {
        Samples block(input.begin() + p * 208, input.begin() + (p + 1) * 208);
        const int n = stack.OnEncode(block.data(), 208, payload);
        if (n == 0)
            continue;
        int samples = 0;
        ASSERT_EQ(MPARTPStack::FrameLength(payload, n, &samples), n);
        EXPECT_EQ(samples, 1152);
        stream.insert(stream.end(), payload, payload + n);
        const Samples s = test::decodePayload(stack, payload, n, 14);
        ours.insert(ours.end(), s.begin(), s.end());
    }
    stack.Deactivate();
    ASSERT_GE(ours.size(), 50u * 200);
    EXPECT_NEAR(test::peakFrequency(ours, 8000), 1000, 20);
    test::writeBytes(dir / "ours.mp3", stream.data(), stream.size());
    EXPECT_EQ(test::ffmpeg("-f mp3 -i " + dir / "ours.mp3" + " -f s16le -ar 8000 -ac 1 " + dir / "out.raw"), "");
    ASSERT_GE(test::readBytes(dir / "out.raw").size(), 2u * 50 * 200);
    EXPECT_NEAR(test::peakFrequency(test::readSamples(dir / "out.raw"), 8000), 1000, 20);
}

// The mpa codec as a call uses it, against ffmpeg's RTP muxer and demuxer on loopback: ffmpeg's
// packets (RFC 2250: the four-octet header, then whole layer II frames) decode to the tone, and
// our packets, which carry that header, are heard by ffmpeg's demuxer.
struct mpaCodec {
    std::shared_ptr<baseCodec> codec = makeCodecByClassName("mpa");
    mpaCodec()
    {
        EXPECT_TRUE(codec && codec->createStack() && codec->start());
    }
};

int loopbackSocket(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int size = 1 << 21;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

TEST(mpaCodecRtp, FfmpegsRtpPacketsDecodeToTheTone)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    const Samples input = test::sine(8000 * 2, 8000);
    test::writeBytes(dir / "in.raw", input.data(), input.size() * 2);
    int port = 0;
    const int fd = loopbackSocket(port);
    ASSERT_GE(fd, 0);
    // What it prints is the stream's SDP.
    test::ffmpeg("-f s16le -ar 8000 -ac 1 -i " + dir / "in.raw" + " -ar 44100 -c:a mp2 -b:a 64k -f rtp rtp://127.0.0.1:" +
                 std::to_string(port));
    mpaCodec ours;
    Samples decoded;
    uint8_t datagram[4096];
    std::vector<int16_t> samples(65536);
    size_t packets = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0)
            break;
        const ssize_t n = ::recv(fd, datagram, sizeof datagram, 0);
        if (n <= 12 || (datagram[1] & 0x7F) != 14)
            continue;
        ++packets;
        codecFrame in, out;
        in.data = datagram + 12;
        in.length = int32_t(n - 12);
        std::memcpy(in.rtpHeader, datagram, 12);
        out.data = reinterpret_cast<uint8_t*>(samples.data());
        const int bytes = ours.codec->decode(in, out);
        decoded.insert(decoded.end(), samples.begin(), samples.begin() + std::max(0, bytes / 2));
    }
    ::close(fd);
    ASSERT_GT(packets, 10u);
    ASSERT_GE(decoded.size(), 8000u);
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20);
}

TEST(mpaCodecRtp, FfmpegsDemuxerHearsOurPackets)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    const int port = test::freeLoopbackPort();
    ASSERT_NE(port, 0);
    test::writeFile(dir / "stream.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=mpa\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                                            std::to_string(port) + " RTP/AVP 14\n");
    std::thread ffmpeg([&] {
        test::commandOutput("timeout -s INT 20 ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp -i " +
                            dir / "stream.sdp" + " -t 1.5 -f s16le -ar 8000 -ac 1 -y " + dir / "out.raw" +
                            " 2>" + dir / "ffmpeg.log");
    });
    // ffmpeg binds its port once it has read the SDP.
    for (int i = 0; i < 250 && test::commandOutput("grep -c ':" + [&] {
                                  char hex[8];
                                  std::snprintf(hex, sizeof hex, "%04X", port);
                                  return std::string(hex);
                              }() + " ' /proc/net/udp") == "0\n";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mpaCodec ours;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    const Samples input = test::sine(8000 * 3, 8000);
    uint8_t packet[8192];
    auto due = std::chrono::steady_clock::now();
    for (int k = 0; k < 125; ++k) {
        Samples block(input.begin() + k * 160, input.begin() + (k + 1) * 160);
        codecFrame in, out;
        in.data = reinterpret_cast<uint8_t*>(block.data());
        in.length = 320;
        out.data = packet + 12;
        ours.codec->encode(in, out);
        if (out.length <= 0)
            continue;
        const uint32_t ts = uint32_t(k) * 1800;
        const uint8_t header[12] = {0x80, 14, uint8_t(k >> 8), uint8_t(k), uint8_t(ts >> 24), uint8_t(ts >> 16),
                                    uint8_t(ts >> 8), uint8_t(ts), 0x12, 0x34, 0x56, 0x78};
        std::memcpy(packet, header, 12);
        // RFC 2250: MBZ and a fragment offset of 0, then whole frames.
        EXPECT_EQ(packet[12] | packet[13] | packet[14] | packet[15], 0) << k;
        EXPECT_EQ(packet[16], 0xFF) << k;
        ::sendto(fd, packet, size_t(12 + out.length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        due += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(due);
    }
    ::close(fd);
    ffmpeg.join();
    const Samples heard = test::readSamples(dir / "out.raw");
    ASSERT_GE(heard.size(), 4000u) << test::commandOutput("cat " + dir / "ffmpeg.log");
    EXPECT_NEAR(test::peakFrequency(heard, 8000), 1000, 20);
}

} // namespace
} // namespace vq
