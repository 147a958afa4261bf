// Call media of an rtp layer through the agent protocol, against the kernel at the other end of
// a veth pair: a stand-in caller starts a leg to 192.0.2.1:6000 as the sip layer does; the
// generator's tone leaves as RTP that a socket on the kernel end reads as sent, and RTP that
// ffmpeg sends reaches the detector above, counted as the capture counts it, and a recorder above
// as a file (PCMU and H.264); legs linked into a mixing ring send each other's audio. Needs root,
// sox, ffmpeg and tcpdump; skipped otherwise.
#include "agent/httpVethStack.h"
#include "agent/vethSession.h"
#include "rtpVethTools.h"
#include "qcpFile.h"
#include "rtpStackTools.h"
#include "media/EVRCRTPStack.h"
#include "media/RTCPData.h"
#include "common/frequencyPeak.h"
#include "core/util/platform.h"
#include "media/layers/rtp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {
namespace {

int16_t ulawToLinear(uint8_t u)
{
    u = uint8_t(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? 0x84 - t : t - 0x84);
}

class rtpCallVeth : public vethStack {
protected:
    void SetUp() override
    {
        vethStack::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* tool : {"sox", "ffmpeg", "tcpdump"})
            if (!haveTool(tool))
                GTEST_SKIP() << tool << " missing";
        session->ok("new/u1 h1 udp 4000");
        session->ok("new/r1 u1 rtp audio 0");
        session->ok("new r1 codec pcmu");
        session->ok("new r1 codec pcma");
        session->ok("new r1 codec telephone-event 101");
        media = dynamic_cast<rtp*>(protocol::findByTag("r1"));
        ASSERT_NE(media, nullptr);
    }
    // What the sip layer does once the call's SDP is agreed.
    void startLeg(const std::string& peer)
    {
        media->newMedia(nullptr, nullptr, "", 0, stackAddress, "4000", kernelAddress, "6000",
                        {"PCMU/8000", "telephone-event/8000"}, {0, 101}, {"", "0-15"}, peer);
        media->enableCodecs(false);
    }
    rtp* media = nullptr;
};

TEST_F(rtpCallVeth, GeneratorToneLeavesAsRtpTheKernelReads)
{
    const int fd = kernelSocket(6000);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    startLeg("leg-1");
    EXPECT_NE(session->waitEvent("event r1 added leg-1 (192.0.2.10:4000/192.0.2.1:6000)"), "");
    session->ok("query g1 single 1000");
    const auto packets = receiveRtp(fd, 60);
    ::close(fd);
    ASSERT_EQ(packets.size(), 60u);
    // The first packets may carry the silence before the tone: the last 50 are checked.
    std::vector<int16_t> samples;
    for (size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pt, 0);
        EXPECT_EQ(packets[i].ssrc, packets[0].ssrc);
        EXPECT_EQ(uint16_t(packets[i].sequence - packets[i - 1].sequence), 1);
        EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, 160u);
        ASSERT_EQ(packets[i].payload.size(), 160u);
        if (i >= 10)
            for (uint8_t u : packets[i].payload)
                samples.push_back(ulawToLinear(u));
    }
    // The frequency from the rising zero crossings.
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        crossings += samples[i - 1] < 0 && samples[i] >= 0;
    const double hz = double(crossings) * 8000.0 / double(samples.size());
    EXPECT_NEAR(hz, 1000.0, 10.0);

    media->endMedia(stackAddress, "4000", kernelAddress, "6000", "leg-1");
    EXPECT_NE(session->waitEvent("event r1 removed leg-1 (192.0.2.10:4000/192.0.2.1:6000)"), "");
}

// The generator above writes once for every call: a call on PCMU and one on G.722 (16 kHz) each
// get all of its 440 Hz, every packet in turn, at the tone's pitch and without a seam in ffmpeg's
// decoding; then each gets every digit of a digit string as telephone events.
TEST_F(rtpCallVeth, GeneratorReachesCallsOnTwoCodecsWhole)
{
    session->ok("new r1 codec g722");
    const int fds[2] = {kernelSocket(6000), kernelSocket(6002)};
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    const char* encodings[2] = {"PCMU/8000", "G722/8000"};
    const uint8_t types[2] = {0, 9};
    const char* formats[2] = {"-f mulaw -ar 8000", "-f g722"};
    for (int k = 0; k < 2; ++k)
        media->newMedia(nullptr, nullptr, "", 0, stackAddress, "4000", kernelAddress, std::to_string(6000 + 2 * k),
                        {encodings[k], "telephone-event/8000"}, {types[k], 101}, {"", "0-15"},
                        k == 0 ? "leg-a" : "leg-b");
    media->enableCodecs(false);
    session->ok("query g1 single 440");
    std::vector<received> packets[2];
    std::thread other([&] { packets[1] = receiveRtp(fds[1], 60); });
    packets[0] = receiveRtp(fds[0], 60);
    other.join();
    session->ok("query g1 dtmf 58 100");
    // The events of each leg, until it was silent for a second.
    std::set<int> digits[2];
    auto eventsOf = [&](int k) {
        uint8_t buffer[2048];
        pollfd p{fds[k], POLLIN, 0};
        while (::poll(&p, 1, 1000) > 0) {
            received r;
            if (parseRtp(buffer, ::recv(fds[k], buffer, sizeof buffer, 0), r) && r.pt == 101 && !r.payload.empty())
                digits[k].insert(r.payload[0]);
        }
    };
    std::thread events(eventsOf, 1);
    eventsOf(0);
    events.join();
    for (int fd : fds)
        ::close(fd);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(encodings[k]);
        ASSERT_EQ(packets[k].size(), 60u);
        std::string payloads;
        for (size_t i = 0; i < packets[k].size(); ++i) {
            EXPECT_EQ(packets[k][i].pt, types[k]);
            if (i > 0) {
                EXPECT_EQ(uint16_t(packets[k][i].sequence - packets[k][i - 1].sequence), 1);
                EXPECT_EQ(packets[k][i].timestamp - packets[k][i - 1].timestamp, 160u);
            }
            ASSERT_EQ(packets[k][i].payload.size(), 160u);
            payloads.append(packets[k][i].payload.begin(), packets[k][i].payload.end());
        }
        const std::string file = root + "/leg" + std::to_string(k) + ".payload";
        ASSERT_TRUE(writeFile(file, payloads));
        const std::string pcm = commandOutput(std::string("ffmpeg -v error ") + formats[k] + " -i '" + file +
                                              "' -ar 8000 -ac 1 -f s16le -");
        std::vector<int16_t> heard(pcm.size() / 2);
        std::memcpy(heard.data(), pcm.data(), heard.size() * 2);
        ASSERT_GT(heard.size(), 59u * 160);
        // The first packets may carry the silence before the tone, and G.722 adapts to it for
        // some 100 ms: the last 40 packets are checked.
        const std::vector<int16_t> middle(heard.end() - 40 * 160, heard.end());
        const double hz = frequencyPeak(middle, 8000, 440, 30, 0.25);
        EXPECT_NEAR(hz, 440, 2);
        EXPECT_GT(toneFitSnr(middle, 8000, {hz}), 20.0);
        EXPECT_EQ(digits[k], (std::set<int>{5, 8}));
    }
}

// Digits the generator was given before the call's leg existed reach the call whole: as
// telephone events each digit's packets grow by one packet time up to the digit's 100 ms and end
// with three end packets (RFC 4733); in band multimon-ng hears every digit.
class rtpCallVethEarlyDigits : public rtpCallVeth, public testing::WithParamInterface<bool> {};

TEST_P(rtpCallVethEarlyDigits, DigitsQueuedBeforeTheLegReachItWhole)
{
    const bool events = GetParam();
    if (!events && !haveTool("multimon-ng"))
        GTEST_SKIP() << "multimon-ng missing";
    const int fd = kernelSocket(6000);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    session->ok("query g1 dtmf 159*0# 100");
    // The leg comes while the first digits would already be playing.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // As the sip layer does when the call's media start: the layer's queued samples go.
    media->clearStreamBuffer("");
    if (events)
        startLeg("leg-e");
    else {
        media->newMedia(nullptr, nullptr, "", 0, stackAddress, "4000", kernelAddress, "6000", {"PCMU/8000"}, {0}, {""},
                        "leg-e");
        media->enableCodecs(false);
    }
    std::vector<received> packets;
    uint8_t buffer[2048];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 1500) > 0) {
        received r;
        if (parseRtp(buffer, ::recv(fd, buffer, sizeof buffer, 0), r))
            packets.push_back(std::move(r));
    }
    ::close(fd);
    if (events) {
        // Per event (its timestamp): the key, the durations in order, the end flags.
        std::vector<uint32_t> order;
        std::map<uint32_t, std::vector<received>> byEvent;
        for (const auto& r : packets)
            if (r.pt == 101 && r.payload.size() >= 4) {
                if (!byEvent.count(r.timestamp))
                    order.push_back(r.timestamp);
                byEvent[r.timestamp].push_back(r);
            }
        std::string keys;
        for (uint32_t ts : order) {
            const auto& list = byEvent[ts];
            const int key = list.front().payload[0];
            keys += "0123456789*#"[std::min(key, 11)];
            SCOPED_TRACE(std::string("event ") + keys.back());
            ASSERT_GE(list.size(), 4u);
            uint32_t previous = 0;
            size_t ends = 0;
            for (const auto& r : list) {
                const uint32_t duration = uint32_t(r.payload[2]) << 8 | r.payload[3];
                const bool end = (r.payload[1] & 0x80) != 0;
                ends += end;
                if (!end) {
                    EXPECT_EQ(ends, 0u) << "a packet after an end packet";
                    EXPECT_EQ(duration, previous + 160);
                }
                EXPECT_GE(duration, previous);
                previous = duration;
            }
            EXPECT_EQ(previous, 800u);
            EXPECT_EQ(ends, 3u);
        }
        EXPECT_EQ(keys, "159*0#");
        return;
    }
    std::string mulaw;
    for (const auto& r : packets)
        if (r.pt == 0)
            mulaw.append(r.payload.begin(), r.payload.end());
    const std::string file = root + "/early.ulaw", raw = root + "/early.raw";
    ASSERT_TRUE(writeFile(file, mulaw));
    ASSERT_EQ(shell("ffmpeg -v error -f mulaw -ar 8000 -ac 1 -i '" + file + "' -f s16le -ar 22050 -ac 1 -y '" + raw + "'"), 0);
    const std::string decoded = commandOutput("multimon-ng -q -a DTMF -t raw '" + raw + "' 2>/dev/null");
    std::string digits;
    std::istringstream in(decoded);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("DTMF: ", 0) == 0 && line.size() > 6)
            digits.push_back(line[6]);
    EXPECT_EQ(digits, "159*0#") << decoded;
}

INSTANTIATE_TEST_SUITE_P(kinds, rtpCallVethEarlyDigits, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "TelephoneEvents" : "InBand";
                         });

TEST_F(rtpCallVeth, FfmpegRtpReachesTheDetectorCountedAsCaptured)
{
    ASSERT_FALSE(session->ok("new/d1 r1 detector").empty());
    startLeg("leg-2");
    // tcpdump's confinement lets it write below /tmp only.
    const std::string wav = root + "/five.wav", capture = "/tmp/vq-rtpcall-" + std::to_string(getpid()) + ".pcap";
    ASSERT_EQ(shell("sox -n -r 8000 -b 16 -e signed-integer -c 1 '" + wav +
                    "' synth 0.3 sine 770 sine 1336 channels 1 pad 0.2 0.3"),
              0);
    {
        child dump("ip netns exec " + ns.name + " tcpdump --immediate-mode -Z root -i " + kernelEnd + " -U -w '" + capture +
                   "' udp dst port 4000 2>/dev/null");
        ASSERT_TRUE(eventually([&] { return shell("test -e '" + capture + "'") == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(ns.run("ffmpeg -loglevel error -re -i '" + wav + "' -c:a pcm_mulaw -ar 8000 -f rtp rtp://" +
                         std::string(stackAddress) + ":4000?pkt_size=172 >/dev/null"),
                  0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto frames = readPcapFrames(capture);
    std::remove(capture.c_str());
    ASSERT_GT(frames.size(), 10u);
    // Ethernet, IPv4 of 20 octets, UDP: the RTP header at 42.
    const frame& first = frames.front();
    ASSERT_GE(first.size(), 54u);
    char ssrc[16];
    std::snprintf(ssrc, sizeof ssrc, "*0x%X", unsigned(first[50]) << 24 | unsigned(first[51]) << 16 |
                                                  unsigned(first[52]) << 8 | unsigned(first[53]));
    EXPECT_TRUE(eventually([&] {
        return session->ok("get r1 stats \"Total_Count\"") == std::to_string(frames.size());
    })) << session->ok("get r1 stats \"Total_Count\"") << " of " << frames.size();
    EXPECT_EQ(session->ok("get r1 stats \"Lost_Count\""), "0");
    EXPECT_EQ(session->ok("get r1 stats \"Far_End_SSRC\""), ssrc);
    EXPECT_NE(session->waitEvent("event r1 vad leg-2"), "");
    session->collect(200);
    EXPECT_NE(session->waitEvent("start dtmf 5"), "");
    // Quiet for more than 3 s: silence.
    EXPECT_NE(session->waitEvent("event r1 silence leg-2", 6000), "");
}

// A recorder on the layer writes what the peer's RTP carried, up to the call's last sample:
// ffmpeg's PCMU of a 440 Hz tone becomes a WAV file of every decoded sample.
TEST_F(rtpCallVeth, ReceivedPcmuReachesARecorderWhole)
{
    ASSERT_FALSE(session->ok("new/rec r1 recorder").empty());
    startLeg("leg-3");
    EXPECT_NE(session->waitEvent("event r1 added leg-3"), "");
    const std::string wav = root + "/tone.wav", recorded = privateTempFolder() + "/call.wav";
    ASSERT_EQ(shell("sox -n -r 8000 -b 16 -e signed-integer -c 1 '" + wav + "' synth 2 sine 440 vol 0.5"), 0);
    EXPECT_EQ(session->ok("query rec \"Start_Recording:call.wav\""), "started");
    ASSERT_EQ(ns.run("ffmpeg -loglevel error -re -i '" + wav + "' -c:a pcm_mulaw -ar 8000 -f rtp rtp://" +
                     std::string(stackAddress) + ":4000?pkt_size=172 >/dev/null"),
              0);
    // Every datagram decoded before the stop.
    std::string count;
    EXPECT_TRUE(eventually([&] {
        const std::string now = session->ok("get r1 stats \"Total_Count\"");
        const bool settled = now == count && std::atoi(now.c_str()) >= 100;
        count = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return settled;
    })) << count;
    EXPECT_EQ(session->ok("query rec \"Stop_Recording\""), "stopped");
    const std::string file = tempHome::readFile(recorded);
    ::unlink(recorded.c_str());
    // What ffmpeg's own PCMU round trip of the tone gives, sample for sample.
    const std::string expected = commandOutput("ffmpeg -v error -i '" + wav + "' -f mulaw - | ffmpeg -v error -f mulaw "
                                               "-ar 8000 -ac 1 -i - -f s16le -");
    ASSERT_EQ(expected.size(), 32000u);
    ASSERT_GT(file.size(), 44u);
    EXPECT_EQ(file.size() - 44, expected.size());
    EXPECT_TRUE(file.substr(44) == expected);
    std::vector<int16_t> samples((file.size() - 44) / 2);
    std::memcpy(samples.data(), file.data() + 44, samples.size() * 2);
    EXPECT_NEAR(frequencyPeak(samples, 8000, 440), 440, 2);

    // The same call into an MPEG file: the length ffprobe reads is the call's 2 s, to within one
    // audio frame (1152 samples at 44100 Hz).
    const std::string mpeg = privateTempFolder() + "/call.mpeg";
    EXPECT_EQ(session->ok("query rec \"Start_Recording:call.mpeg\""), "started");
    const std::string before = session->ok("get r1 stats \"Total_Count\"");
    ASSERT_EQ(ns.run("ffmpeg -loglevel error -re -i '" + wav + "' -c:a pcm_mulaw -ar 8000 -f rtp rtp://" +
                     std::string(stackAddress) + ":4000?pkt_size=172 >/dev/null"),
              0);
    count.clear();
    EXPECT_TRUE(eventually([&] {
        const std::string now = session->ok("get r1 stats \"Total_Count\"");
        const bool settled = now == count && std::atoi(now.c_str()) >= std::atoi(before.c_str()) + 100;
        count = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return settled;
    })) << count;
    EXPECT_EQ(session->ok("query rec \"Stop_Recording\""), "stopped");
    const std::string duration = commandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + mpeg + "'");
    ::unlink(mpeg.c_str());
    EXPECT_NEAR(std::atof(duration.c_str()), 2.0, 1152.0 / 44100) << duration;
}

// A recorder and a detector above one rtp layer, made in either order: the detector hears the
// digit and the recording holds every sample of the call, as ffmpeg's own PCMU round trip gives.
class rtpCallVethTools : public rtpCallVeth, public testing::WithParamInterface<bool> {};

TEST_P(rtpCallVethTools, RecorderAndDetectorBothGetAllOfTheCall)
{
    const bool recorderFirst = GetParam();
    const std::string recorder = "new/rec r1 recorder", detector = "new/d1 r1 detector";
    ASSERT_FALSE(session->ok(recorderFirst ? recorder : detector).empty());
    ASSERT_FALSE(session->ok(recorderFirst ? detector : recorder).empty());
    startLeg("leg-t");
    EXPECT_NE(session->waitEvent("event r1 added leg-t"), "");
    const std::string wav = root + "/five.wav", recorded = privateTempFolder() + "/both.wav";
    ASSERT_EQ(shell("sox -n -r 8000 -b 16 -e signed-integer -c 1 '" + wav +
                    "' synth 0.3 sine 770 sine 1336 channels 1 pad 0.2 1.5"),
              0);
    EXPECT_EQ(session->ok("query rec \"Start_Recording:both.wav\""), "started");
    ASSERT_EQ(ns.run("ffmpeg -loglevel error -re -i '" + wav + "' -c:a pcm_mulaw -ar 8000 -f rtp rtp://" +
                     std::string(stackAddress) + ":4000?pkt_size=172 >/dev/null"),
              0);
    std::string count;
    EXPECT_TRUE(eventually([&] {
        const std::string now = session->ok("get r1 stats \"Total_Count\"");
        const bool settled = now == count && std::atoi(now.c_str()) >= 90;
        count = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return settled;
    })) << count;
    EXPECT_EQ(session->ok("query rec \"Stop_Recording\""), "stopped");
    EXPECT_NE(session->waitEvent("start dtmf 5"), "");
    const std::string file = tempHome::readFile(recorded);
    ::unlink(recorded.c_str());
    const std::string expected = commandOutput("ffmpeg -v error -i '" + wav + "' -f mulaw - | ffmpeg -v error -f mulaw "
                                               "-ar 8000 -ac 1 -i - -f s16le -");
    ASSERT_EQ(expected.size(), 32000u);
    ASSERT_GT(file.size(), 44u);
    EXPECT_EQ(file.size() - 44, expected.size());
    EXPECT_TRUE(file.substr(44) == expected);
}

INSTANTIATE_TEST_SUITE_P(orders, rtpCallVethTools, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "RecorderFirst" : "DetectorFirst";
                         });

// Received iLBC reaches a recorder as ffmpeg itself decodes the same frames, sample for sample:
// ffmpeg sends an iLBC file as RTP (RFC 3952: one frame a packet, or several within its delay),
// in both frame modes, the mode announced in the fmtp. No library of this system encodes iLBC,
// so the frames are made up (fixed random bytes, the empty-frame indicator clear).
TEST_F(rtpCallVeth, ReceivedIlbcDecodesAsFfmpegDecodesTheSameFrames)
{
    session->ok("new r1 codec ilbc 97");
    ASSERT_FALSE(session->ok("new/rec r1 recorder").empty());
    const struct {
        int mode;
        int delayMs;   // ffmpeg's -max_delay: frames of this much audio share a packet
        int framesPerPacket;
    } cases[] = {{20, 0, 1}, {30, 0, 1}, {20, 100, 5}, {30, 90, 3}};
    uint32_t seed = 3952;
    const std::string file = root + "/frames.lbc", recorded = privateTempFolder() + "/call.wav";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " ms, " + std::to_string(c.framesPerPacket) + " a packet");
        const int bytes = c.mode == 20 ? 38 : 50, samples = c.mode * 8, frames = 60;
        std::string content = c.mode == 20 ? "#!iLBC20\n" : "#!iLBC30\n";
        for (int i = 0; i < frames * bytes; ++i) {
            seed = seed * 1103515245u + 12345u;
            content += char(i % bytes == bytes - 1 ? (seed >> 16) & 0xFE : (seed >> 16) & 0xFF);
        }
        tempHome::writeFile(file, content);
        const std::string peer = "leg-ilbc-" + std::to_string(c.mode) + "-" + std::to_string(c.framesPerPacket);
        media->newMedia(nullptr, nullptr, "", 0, stackAddress, "4000", kernelAddress, "6000", {"iLBC/8000"}, {97},
                        {"mode=" + std::to_string(c.mode)}, peer);
        media->enableCodecs(false);
        EXPECT_NE(session->waitEvent("event r1 added " + peer), "");
        const int before = std::atoi(session->ok("get r1 stats \"Total_Count\"").c_str());
        EXPECT_EQ(session->ok("query rec \"Start_Recording:call.wav\""), "started");
        ASSERT_EQ(ns.run("ffmpeg -loglevel error -re -f ilbc -i '" + file + "' -c copy -f rtp -max_delay " +
                         std::to_string(c.delayMs * 1000) + " rtp://" + std::string(stackAddress) +
                         ":4000?pkt_size=400 >/dev/null"),
                  0);
        std::string count;
        EXPECT_TRUE(eventually([&] {
            const std::string now = session->ok("get r1 stats \"Total_Count\"");
            const bool settled = now == count && std::atoi(now.c_str()) >= before + frames / c.framesPerPacket - 2;
            count = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return settled;
        })) << count;
        EXPECT_EQ(session->ok("query rec \"Stop_Recording\""), "stopped");
        media->endMedia(stackAddress, "4000", kernelAddress, "6000", peer);
        EXPECT_NE(session->waitEvent("event r1 removed " + peer), "");
        const std::string got = tempHome::readFile(recorded);
        ::unlink(recorded.c_str());
        const std::string expected = commandOutput("ffmpeg -v error -f ilbc -i '" + file + "' -f s16le -");
        ASSERT_EQ(expected.size(), size_t(frames * samples * 2));
        // What arrived, from the first packet on: the packets counted, whole.
        const int packets = std::atoi(count.c_str()) - before;
        ASSERT_GT(got.size(), 44u);
        EXPECT_EQ(got.size() - 44, size_t(packets * c.framesPerPacket * samples * 2));
        EXPECT_GE(packets * c.framesPerPacket, frames - c.framesPerPacket);
        EXPECT_TRUE(got.size() - 44 <= expected.size() &&
                    got.compare(44, std::string::npos, expected, 0, got.size() - 44) == 0);
    }
}

// Received EVRC (RFC 3558 packets of two frames, at full, half and eighth rate) reaches a
// recorder as ffmpeg decodes the same frames from a QCP file, sample for sample. No library of
// this system encodes EVRC or sends it as RTP: the frames are made up and the test sends them.
TEST_F(rtpCallVeth, ReceivedEvrcDecodesAsFfmpegDecodesTheSameFrames)
{
    session->ok("new r1 codec evrc 103");
    ASSERT_FALSE(session->ok("new/rec r1 recorder").empty());
    const int fd = kernelSocket(6000);
    ASSERT_GE(fd, 0);
    media->newMedia(nullptr, nullptr, "", 0, stackAddress, "4000", kernelAddress, "6000", {"EVRC/8000"}, {103}, {""},
                    "leg-evrc");
    media->enableCodecs(false);
    EXPECT_NE(session->waitEvent("event r1 added leg-evrc"), "");
    const std::string recorded = privateTempFolder() + "/call.wav";
    EXPECT_EQ(session->ok("query rec \"Start_Recording:call.wav\""), "started");
    uint32_t seed = 3558;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    const int packets = 50;
    std::vector<Bytes> frames;
    for (int p = 0; p < packets; ++p) {
        const int rates[2] = {p % 5 == 4 ? 1 : 4, p % 3 == 0 ? 3 : 4};
        Bytes payload = {0x00, 0x01, uint8_t(rates[0] << 4 | rates[1])};
        for (int rate : rates) {
            Bytes frame = {uint8_t(rate)};
            for (int i = 0; i < EVRCRTPStack::DataBytes(rate); ++i)
                frame.push_back(uint8_t(next()));
            payload.insert(payload.end(), frame.begin() + 1, frame.end());
            frames.push_back(frame);
        }
        Bytes datagram = rtpDatagram(uint16_t(100 + p), uint32_t(320 * p), 103, int(payload.size()), p == 0);
        std::copy(payload.begin(), payload.end(), datagram.begin() + 12);
        sendTo(fd, datagram, 4000);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return session->ok("get r1 stats \"Total_Count\"") == std::to_string(packets); }))
        << session->ok("get r1 stats \"Total_Count\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(session->ok("query rec \"Stop_Recording\""), "stopped");
    media->endMedia(stackAddress, "4000", kernelAddress, "6000", "leg-evrc");
    const std::string got = tempHome::readFile(recorded);
    ::unlink(recorded.c_str());
    const std::string qcp = root + "/frames.qcp";
    tempHome::writeFile(qcp, qcpFile(frames));
    const std::string expected = commandOutput("ffmpeg -v error -f qcp -i '" + qcp + "' -f s16le -");
    ASSERT_EQ(expected.size(), size_t(packets * 2 * 160 * 2));
    ASSERT_GT(got.size(), 44u);
    EXPECT_EQ(got.size() - 44, expected.size());
    EXPECT_TRUE(got.compare(44, std::string::npos, expected) == 0);
}

// Received H.264 (libx264 Baseline from ffmpeg, FU-A above the packet size) is decoded and each
// picture reaches a recorder on the video layer: the AVI file holds all 30, like the source, at
// CIF and at a picture size larger than the layer's codec buffer.
TEST_F(rtpCallVeth, ReceivedH264ReachesARecorderPictureByPicture)
{
    session->ok("new/u2 h1 udp 4002");
    session->ok("new/rv u2 rtp video 0");
    session->ok("new rv codec h264 96");
    ASSERT_FALSE(session->ok("new/rec rv recorder").empty());
    auto* video = dynamic_cast<rtp*>(protocol::findByTag("rv"));
    ASSERT_NE(video, nullptr);
    video->newMedia(nullptr, nullptr, "", 0, stackAddress, "4002", kernelAddress, "6002", {"H264/90000"}, {96},
                    {"profile-level-id=42e01f;packetization-mode=1"}, "leg-v");
    video->enableCodecs(false);
    const std::string recorded = privateTempFolder() + "/call.avi";
    // The large pictures come slower: a sanitizer build decodes and encodes them slowly.
    const struct {
        std::string size, rate, pictures;
    } cases[] = {{"352x288", "15", "30"}, {"800x640", "5", "10"}};
    for (const auto& [size, rate, pictures] : cases) {
        const std::string source = "testsrc=size=" + size + ":rate=" + rate;
        const size_t x = size.find('x');
        session->ok("set rec \"Width\" " + size.substr(0, x));
        session->ok("set rec \"Height\" " + size.substr(x + 1));
        EXPECT_EQ(session->ok("query rec \"Start_Recording:call.avi\""), "started");
        const std::string before = session->ok("get rv stats \"Total_Count\"");
        ASSERT_EQ(ns.run("ffmpeg -loglevel error -re -f lavfi -i " + source +
                         " -t 2 -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 5 -payload_type 96 -f rtp "
                         "rtp://" + std::string(stackAddress) + ":4002?pkt_size=1200 >/dev/null"),
                  0);
        // A loaded machine (and a sanitizer build) can hold the packets' decoding, and so the
        // pictures' way to the recorder, up well past the stream's end: the recording stops once
        // the layer has taken every packet that came and holds none waiting.
        std::string count;
        EXPECT_TRUE(eventually(
            [&] {
                const std::string now = session->ok("get rv stats \"Total_Count\"");
                const bool settled = now == count && std::atoi(now.c_str()) > std::atoi(before.c_str()) &&
                                     session->ok("get rv stats \"RX_Queue\"") == "0";
                count = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return settled;
            },
            30000))
            << before << " " << count;
        EXPECT_EQ(session->ok("query rec \"Stop_Recording\""), "stopped");
        EXPECT_EQ(commandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=width,height,nb_read_frames -of csv=p=0 '" + recorded + "'"),
                  size.substr(0, x) + "," + size.substr(x + 1) + "," + pictures + "\n");
        // The recorded pictures against the source's, picture by picture (MPEG-1 at the recorder's
        // rate loses detail on large pictures; an unrelated picture scores near 10 dB).
        const std::string psnr = commandOutput("ffmpeg -nostats -i '" + recorded + "' -f lavfi -i " + source +
                                               " -t 2 -lavfi '[0:v][1:v]psnr' -f null - 2>&1 | grep -o 'average:[0-9.]*'");
        ::unlink(recorded.c_str());
        const size_t at = psnr.rfind("average:");
        ASSERT_NE(at, std::string::npos) << size;
        EXPECT_GT(std::atof(psnr.c_str() + at + 8), 20.0) << size << " " << psnr;
    }
}

// The camera's 640 x 480 test pattern sent as H.264 by a video layer built from bare "new" lines to
// the kernel end, in a leg without an fmtp (single NAL unit mode) and in one with
// packetization-mode=1: no datagram is larger than the payload limit allows or IP-fragmented,
// FU-A fragments only in mode 1, the stream opens with SPS, PPS and an IDR picture, and ffmpeg
// decodes every picture the wire carried, at 640 x 480, from the first on. The pictures are
// rebuilt from the capture and decoded afterwards, so a peer slowed by the machine's load loses
// none of them.
TEST_F(rtpCallVeth, CameraVgaH264DecodesInFfmpegFromItsFirstPicture)
{
    constexpr int W = 640, H = 480, payloadLimit = 1400;
    session->ok("new/u2 h1 udp 4002");
    session->ok("new/rv u2 rtp video 0");
    session->ok("new rv codec h264 96");
    ASSERT_FALSE(session->ok("new/c1 rv camera 640 480 100").empty());
    auto* video = dynamic_cast<rtp*>(protocol::findByTag("rv"));
    ASSERT_NE(video, nullptr);
    const std::string folder = privateTempFolder() + "/";
    for (const std::string fmtp : {"", "packetization-mode=1"}) {
        SCOPED_TRACE("fmtp \"" + fmtp + "\"");
        const std::string pictures = folder + "camera.rgb",
                          capture = "/tmp/vq-camera-" + std::to_string(getpid()) + ".pcap";
        {
            // A picture's packets come as one burst: in immediate mode each frame of tcpdump's ring
            // is sized for the snapshot length, so the default one leaves room for a handful only.
            child dump("ip netns exec " + ns.name + " tcpdump --immediate-mode -s 2048 -B 16384 -Z root -i " + kernelEnd +
                       " -U -w '" + capture + "' udp dst port 6002 or '(ip[6:2] & 0x1fff) != 0' 2>/dev/null");
            ASSERT_TRUE(eventually([&] { return shell("test -e '" + capture + "'") == 0; }));
            // Something listens on the far end, so that no port-unreachable answers the stream.
            child listener("socat -u UDP-RECV:6002 /dev/null");
            ASSERT_TRUE(eventually([&] { return shell("ss -Hlun 'sport = :6002' | grep -q 6002") == 0; }));
            session->ok("set c1 \"Test_Signal\" 1");
            video->newMedia(nullptr, nullptr, "", 0, stackAddress, "4002", kernelAddress, "6002", {"H264/90000"}, {96},
                            {fmtp}, "leg-v");
            video->enableCodecs(false);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            session->ok("set c1 \"Test_Signal\" 0");
            video->endMedia(stackAddress, "4002", kernelAddress, "6002", "leg-v");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const auto frames = readPcapFrames(capture);
        std::remove(capture.c_str());
        int fragmented = 0, oversized = 0, fuA = 0, markers = 0;
        std::vector<int> firstPicture;
        std::string annexB;
        for (const auto& f : frames) {
            if (f.size() < 14 + 20 + 8 + 12 || f[12] != 0x08 || f[13] != 0x00)
                continue;
            const size_t ip = 14, ihl = size_t(f[ip] & 0x0F) * 4;
            if ((f[ip + 6] & 0x20) || ((f[ip + 6] & 0x1F) << 8 | f[ip + 7]) != 0) {
                ++fragmented;
                continue;
            }
            const size_t udp = ip + ihl, rtpAt = udp + 8;
            if (f.size() < rtpAt + 13)
                continue;
            const int payload = (f[udp + 4] << 8 | f[udp + 5]) - 8 - 12;
            const int type = f[rtpAt + 12] & 0x1F;
            fuA += type == 28;
            oversized += payload > payloadLimit + (type == 28 ? 2 : 0);
            if (markers == 0 && (type != 28 || (f[rtpAt + 13] & 0x80)))
                firstPicture.push_back(type == 28 ? f[rtpAt + 13] & 0x1F : type);
            markers += (f[rtpAt + 1] & 0x80) != 0;
            // The NAL units as the far end's depacketiser rebuilds them (RFC 6184): a single NAL
            // unit packet whole, FU-A fragments joined under the header their first one names.
            const size_t nal = rtpAt + 12, end = udp + (size_t(f[udp + 4]) << 8 | f[udp + 5]);
            if (end > f.size() || end <= nal + 1)
                continue;
            if (type >= 1 && type <= 23) {
                annexB += std::string("\0\0\0\1", 4);
                annexB.append(reinterpret_cast<const char*>(f.data() + nal), end - nal);
            } else if (type == 28 && end > nal + 2) {
                if (f[nal + 1] & 0x80) {
                    annexB += std::string("\0\0\0\1", 4);
                    annexB += char((f[nal] & 0xE0) | (f[nal + 1] & 0x1F));
                }
                annexB.append(reinterpret_cast<const char*>(f.data() + nal + 2), end - nal - 2);
            }
        }
        EXPECT_EQ(fragmented, 0);
        EXPECT_EQ(oversized, 0);
        if (fmtp.empty())
            EXPECT_EQ(fuA, 0);
        else
            EXPECT_GT(fuA, 0);
        ASSERT_GE(firstPicture.size(), 3u);
        EXPECT_EQ(firstPicture[0], 7);
        EXPECT_EQ(firstPicture[1], 8);
        EXPECT_NE(std::find(firstPicture.begin(), firstPicture.end(), 5), firstPicture.end());
        // A few pictures at least, however slowly a loaded machine codes them.
        EXPECT_GE(markers, 3);

        const std::string stream = folder + "camera.h264";
        writeFile(stream, annexB);
        ASSERT_EQ(shell("ffmpeg -v error -threads 1 -f h264 -i '" + stream + "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -y '" +
                        pictures + "' 2>'" + folder + "ffmpeg.txt'"),
                  0)
            << readFile(folder + "ffmpeg.txt");
        std::remove(stream.c_str());
        const std::string decoded = readFile(pictures);
        std::remove(pictures.c_str());
        constexpr size_t pictureBytes = size_t(W) * H * 3;
        EXPECT_EQ(decoded.size() % pictureBytes, 0u);
        const int count = int(decoded.size() / pictureBytes);
        EXPECT_EQ(count, markers) << readFile(folder + "ffmpeg.txt");
        // The pattern's green background in the corners the rings leave out, on every picture.
        int green = 0;
        for (int n = 0; n < count; ++n)
            for (const auto& [x, y] : {std::pair{W - 4, 4}, std::pair{W - 4, H - 4}}) {
                const auto* p = reinterpret_cast<const uint8_t*>(decoded.data()) + size_t(n) * pictureBytes +
                                (size_t(y) * W + size_t(x)) * 3;
                green += p[0] < 40 && std::abs(p[1] - 128) < 40 && p[2] < 40;
            }
        EXPECT_EQ(green, 2 * count);
    }
}

// RMS amplitude (full scale 1) of 8000-Hz 16-bit samples in a 60 Hz band around hz, by sox.
double bandLevel(const std::string& raw, int hz)
{
    const std::string out = commandOutput("sox -t raw -r 8000 -e signed-integer -b 16 -c 1 '" + raw + "' -n sinc " +
                                          std::to_string(hz - 30) + "-" + std::to_string(hz + 30) +
                                          " stat 2>&1 | grep 'RMS     amplitude'");
    const size_t colon = out.find(':');
    return colon == std::string::npos ? -1 : std::atof(out.c_str() + colon + 1);
}

// Legs of r1 to ports 6000, 6002 and 6004 of the kernel end, each with a socket there: the far
// ends of the later legs send PCMU tones (or streams of their own codec), the first two listen.
struct ringCall {
    static constexpr const char* legs[3] = {"leg-a", "leg-b", "leg-c"};
    int sockets[3] = {-1, -1, -1};
    // What the far ends of a and b received, as 16-bit samples read as PCMU and as the payloads
    // in order, and their datagram counts.
    std::string heard[2];
    std::string payloads[2];
    size_t datagrams[2] = {0, 0};
    // Each leg's encoding and payload type.
    const char* encodings[3] = {"PCMU/8000", "PCMU/8000", "PCMU/8000"};
    uint8_t types[3] = {0, 0, 0};

    ~ringCall()
    {
        for (int fd : sockets)
            if (fd >= 0)
                ::close(fd);
    }
    bool open(rtp& media)
    {
        for (int i = 0; i < 3; ++i) {
            const uint16_t port = uint16_t(6000 + 2 * i);
            sockets[i] = kernelSocket(port);
            if (sockets[i] < 0)
                return false;
            media.newMedia(nullptr, nullptr, "", 0, stackAddress, "4000", kernelAddress, std::to_string(port),
                           {encodings[i]}, {types[i]}, {""}, legs[i]);
        }
        media.enableCodecs(false);
        return true;
    }
    // 1.6 s of each tone (0: none) from the far ends of b and c, 20 ms a packet, while a and b
    // listen; until 300 ms after the last.
    void talk(const int hz[2])
    {
        std::string tones[2];
        for (int t = 0; t < 2; ++t)
            if (hz[t] > 0)
                tones[t] = commandOutput("sox -n -r 8000 -e u-law -b 8 -c 1 -t raw - synth 1.6 sine " +
                                         std::to_string(hz[t]) + " vol 0.2");
        send(tones);
    }
    // The streams (160 bytes a packet, 160 timestamp units a packet: PCMU or G.722) from the far
    // ends of b and c; between packets, each(i) runs.
    void send(const std::string tones[2], const std::function<void(uint16_t)>& each = {})
    {
        std::atomic<bool> sending{true};
        std::thread listener([&] {
            uint8_t buffer[2048];
            while (sending) {
                pollfd p[2] = {{sockets[0], POLLIN, 0}, {sockets[1], POLLIN, 0}};
                if (::poll(p, 2, 200) <= 0)
                    continue;
                for (int k = 0; k < 2; ++k) {
                    if (!(p[k].revents & POLLIN))
                        continue;
                    const ssize_t n = ::recv(sockets[k], buffer, sizeof buffer, 0);
                    datagrams[k] += n >= 12;
                    if (n > 12)
                        payloads[k].append(reinterpret_cast<const char*>(buffer) + 12, size_t(n - 12));
                    for (ssize_t i = 12; i < n; ++i) {
                        const int16_t v = ulawToLinear(buffer[i]);
                        heard[k].append(reinterpret_cast<const char*>(&v), 2);
                    }
                }
            }
        });
        for (uint16_t i = 0; i < 80; ++i) {
            for (int t = 0; t < 2; ++t) {
                if (tones[t].size() < size_t(i + 1) * 160)
                    continue;
                std::vector<uint8_t> packet = {0x80, types[1 + t], uint8_t(i >> 8), uint8_t(i), 0, 0, uint8_t(i >> 3),
                                               uint8_t(i << 5), 0, 0, 0, uint8_t(0xB + t)};
                packet.insert(packet.end(), tones[t].begin() + i * 160, tones[t].begin() + (i + 1) * 160);
                sendTo(sockets[1 + t], packet, 4000);
            }
            if (each)
                each(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sending = false;
        listener.join();
    }
};

// Three call legs linked into one mixing ring: the far ends of b and c send 440 Hz and 1000 Hz;
// a's far end hears both, b's hears c's tone and not its own, and a recorder on the layer
// records the ring as one call holding both. Unlinked, a hears nothing more.
TEST_F(rtpCallVeth, LegsOfARingEachSendTheMixOfTheOthers)
{
    ringCall call;
    ASSERT_TRUE(call.open(*media));
    EXPECT_EQ(session->ok("query r1 linkstack leg-a leg-b"), "linked");
    EXPECT_EQ(session->ok("query r1 linkstack leg-c leg-a"), "linked");
    std::string reply;
    EXPECT_FALSE(session->command("query r1 linkstack leg-a leg-x", reply)) << reply;
    ASSERT_FALSE(session->ok("new/rec r1 recorder").empty());
    EXPECT_EQ(session->ok("query rec \"Start_Recording:ring.wav\""), "started");
    const int hz[2] = {440, 1000};
    call.talk(hz);
    EXPECT_EQ(session->ok("query rec \"Stop_Recording\""), "stopped");
    const std::string recording = privateTempFolder() + "/ring.wav";
    const std::string wav = tempHome::readFile(recording);
    ::unlink(recording.c_str());
    ASSERT_GT(wav.size(), 44u);
    const std::string files[3] = {root + "/a.raw", root + "/b.raw", root + "/ring.raw"};
    const std::string contents[3] = {call.heard[0], call.heard[1], wav.substr(44)};
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(writeFile(files[k], contents[k]));
        // About the 1.6 s that were sent.
        EXPECT_GT(contents[k].size(), 2u * 8000) << files[k];
        EXPECT_LT(contents[k].size(), 2u * 16000) << files[k];
    }
    // A tone alone at vol 0.2 measures about 0.1 over the whole capture.
    for (const std::string& both : {files[0], files[2]}) {
        EXPECT_GT(bandLevel(both, 440), 0.07) << both;
        EXPECT_GT(bandLevel(both, 1000), 0.07) << both;
        EXPECT_LT(bandLevel(both, 700), 0.02) << both;
    }
    EXPECT_GT(bandLevel(files[1], 1000), 0.07);
    EXPECT_LT(bandLevel(files[1], 440), 0.02);

    // Out of the ring, a's leg has nothing to send.
    EXPECT_EQ(session->ok("query r1 unlinkstack leg-a"), "unlinked");
    EXPECT_FALSE(session->command("query r1 unlinkstack leg-a", reply)) << reply;
    for (uint16_t i = 80; i < 90; ++i) {
        std::vector<uint8_t> packet = {0x80, 0x00, 0, uint8_t(i), 0, 0, uint8_t(i >> 3), uint8_t(i << 5), 0, 0, 0, 0xB};
        packet.insert(packet.end(), 160, 0x55);
        sendTo(call.sockets[1], packet, 4000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(receiveRtp(call.sockets[0], 1).empty());
}

// What the layers above write for every leg (a generator's 1000 Hz) is mixed into each leg of a
// ring with what the other legs receive, one packet a frame: a hears b's 440 Hz and the tone, b
// the tone alone.
TEST_F(rtpCallVeth, TheLayersOwnInputJoinsTheMixOfARing)
{
    ringCall call;
    ASSERT_TRUE(call.open(*media));
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    EXPECT_EQ(session->ok("query r1 linkstack leg-a leg-b"), "linked");
    session->ok("query g1 single 1000");
    const int hz[2] = {440, 0};
    call.talk(hz);
    session->ok("query g1 single 0");
    const std::string files[2] = {root + "/a.raw", root + "/b.raw"};
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(writeFile(files[k], call.heard[k]));
        // 1.9 s of 20 ms packets, and no more: the tone and the ring are not sent side by side.
        EXPECT_GT(call.datagrams[k], 70u) << files[k];
        EXPECT_LT(call.datagrams[k], 110u) << files[k];
        EXPECT_GT(bandLevel(files[k], 1000), 0.02) << files[k];
    }
    EXPECT_GT(bandLevel(files[0], 440), 0.07);
    EXPECT_LT(bandLevel(files[1], 440), 0.02);
}

// Legs at two rates in one ring: b speaks G.722 (16 kHz), a and c PCMU (8 kHz). The ring mixes at
// one rate, each leg's audio converted in and out: a's far end hears b's 1000 Hz (ffmpeg's G.722)
// at 1000 Hz, not an octave off, beside c's 300 Hz; b's far end decodes c's 300 Hz from b's G.722
// in ffmpeg at 300 Hz.
TEST_F(rtpCallVeth, LegsAtDifferentRatesKeepTheirPitchInTheRing)
{
    session->ok("new r1 codec g722");
    ringCall call;
    call.encodings[1] = "G722/8000";
    call.types[1] = 9;
    ASSERT_TRUE(call.open(*media));
    EXPECT_EQ(session->ok("query r1 linkstack leg-a leg-b"), "linked");
    EXPECT_EQ(session->ok("query r1 linkstack leg-c leg-a"), "linked");
    std::string tones[2] = {
        commandOutput("ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=16000:duration=1.6 "
                      "-af volume=1.6 -ac 1 -c:a g722 -f g722 -"),
        commandOutput("sox -n -r 8000 -e u-law -b 8 -c 1 -t raw - synth 1.6 sine 300 vol 0.2")};
    ASSERT_GT(tones[0].size(), 12000u);
    call.send(tones);
    const std::string a = root + "/a.raw", g722 = root + "/b.g722", b = root + "/b.raw";
    ASSERT_TRUE(writeFile(a, call.heard[0]));
    ASSERT_TRUE(writeFile(g722, call.payloads[1]));
    ASSERT_EQ(shell("ffmpeg -v error -y -f g722 -i '" + g722 + "' -ar 8000 -f s16le '" + b + "'"), 0);
    const std::string decoded = readFile(b);
    // About the 1.6 s that were sent, in both rates' packets.
    for (const std::string* heard : {static_cast<const std::string*>(&call.heard[0]), &decoded}) {
        EXPECT_GT(heard->size(), 2u * 8000);
        EXPECT_LT(heard->size(), 2u * 16000);
    }
    // A tone alone measures about 0.1 over the whole capture; an octave off, nothing is there.
    EXPECT_GT(bandLevel(a, 1000), 0.05);
    EXPECT_GT(bandLevel(a, 300), 0.05);
    EXPECT_LT(bandLevel(a, 500), 0.02);
    EXPECT_LT(bandLevel(a, 2000), 0.02);
    EXPECT_GT(bandLevel(b, 300), 0.05);
    EXPECT_LT(bandLevel(b, 600), 0.02);
    EXPECT_LT(bandLevel(b, 150), 0.02);
    EXPECT_LT(bandLevel(b, 1000), 0.02);
}

// What is written for one leg of a ring (by its access id) joins that leg's mix: every packet a's
// far end gets holds the tone written for a and b's 440 Hz together, one packet a frame, instead
// of packets of the one and of the other side by side.
TEST_F(rtpCallVeth, InputWrittenForARingLegIsSentInItsMix)
{
    ringCall call;
    ASSERT_TRUE(call.open(*media));
    EXPECT_EQ(session->ok("query r1 linkstack leg-a leg-b"), "linked");
    std::string tones[2] = {commandOutput("sox -n -r 8000 -e u-law -b 8 -c 1 -t raw - synth 1.6 sine 440 vol 0.2"),
                            ""};
    call.send(tones, [&](uint16_t i) {
        if (i >= 80)
            return;
        std::vector<int16_t> block(160);
        for (size_t k = 0; k < block.size(); ++k)
            block[k] = int16_t(6000 * std::sin(2 * std::numbers::pi * 1000 * double(i * 160 + k) / 8000));
        auto down = std::make_unique<msg>();
        down->setData(reinterpret_cast<const uint8_t*>(block.data()), int(block.size() * 2));
        down->setAccessId("leg-a");
        media->sendDown(std::move(down));
    });
    // The amplitude of a tone in one packet's 160 samples (Goertzel).
    auto amplitude = [](const int16_t* x, size_t n, double f) {
        const double c = 2 * std::cos(2 * std::numbers::pi * f / 8000);
        double s1 = 0, s2 = 0;
        for (size_t k = 0; k < n; ++k) {
            const double s0 = x[k] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / double(n);
    };
    const auto* samples = reinterpret_cast<const int16_t*>(call.heard[0].data());
    const size_t packets = call.heard[0].size() / 320;
    EXPECT_GT(call.datagrams[0], 70u);
    EXPECT_LT(call.datagrams[0], 110u);
    ASSERT_GT(packets, 60u);
    // The middle of the call: each packet of both tones (at vol 0.2, 440 Hz comes at ~6500).
    size_t both = 0, counted = 0;
    for (size_t p = 20; p < 60; ++p, ++counted)
        both += amplitude(samples + p * 160, 160, 440) > 2000 && amplitude(samples + p * 160, 160, 1000) > 2000;
    EXPECT_GT(both, counted * 9 / 10) << both << " of " << counted << " packets hold both tones";
}

// A digit string from the generator leaves as one telephone event per digit: tshark reads each
// digit as an event of its own timestamp with three end packets, and a second rtp layer that the
// packets are relayed to (from the kernel end) has its detector report every digit in order.
TEST_F(rtpCallVeth, GeneratorDigitStringLeavesAsOneEventPerDigit)
{
    if (!haveTool("tshark"))
        GTEST_SKIP() << "tshark missing";
    const int media6000 = kernelSocket(6000), relay6002 = kernelSocket(6002);
    ASSERT_GE(media6000, 0);
    ASSERT_GE(relay6002, 0);
    session->ok("new/u2 h1 udp 4002");
    session->ok("new/r2 u2 rtp audio 0");
    session->ok("new r2 codec pcmu");
    session->ok("new r2 codec telephone-event 101");
    ASSERT_FALSE(session->ok("new/d2 r2 detector").empty());
    auto* far = dynamic_cast<rtp*>(protocol::findByTag("r2"));
    ASSERT_NE(far, nullptr);
    far->newMedia(nullptr, nullptr, "", 0, stackAddress, "4002", kernelAddress, "6002",
                  {"PCMU/8000", "telephone-event/8000"}, {0, 101}, {"", "0-15"}, "leg-6");
    far->enableCodecs(false);
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    startLeg("leg-5");
    EXPECT_NE(session->waitEvent("event r1 added leg-5"), "");

    const std::string digits = "2468*#";
    const std::string capture = "/tmp/vq-rtpdigits-" + std::to_string(getpid()) + ".pcap";
    size_t relayed = 0;
    {
        child dump("ip netns exec " + ns.name + " tcpdump --immediate-mode -Z root -i " + kernelEnd + " -U -w '" +
                   capture + "' udp dst port 6000 2>/dev/null");
        ASSERT_TRUE(eventually([&] { return shell("test -e '" + capture + "'") == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        session->ok("query g1 dtmf " + digits + " 100");
        // Five records a digit, two more end packets each: 42 packets, relayed as they come;
        // fewer end after 5 s without one.
        uint8_t buffer[2048];
        while (relayed < digits.size() * 7) {
            pollfd p{media6000, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                break;
            const ssize_t n = ::recv(media6000, buffer, sizeof buffer, 0);
            if (n < 12)
                continue;
            sendTo(relay6002, std::vector<uint8_t>(buffer, buffer + n), 4002);
            ++relayed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ::close(media6000);
    ::close(relay6002);
    const std::string fields = commandOutput("tshark -n -r '" + capture +
                                             "' -d udp.port==6000,rtp -Y rtpevent -T fields -e rtp.timestamp "
                                             "-e rtpevent.event_id -e rtpevent.end_of_event 2>/dev/null");
    std::remove(capture.c_str());
    EXPECT_EQ(relayed, digits.size() * 7);

    // Per timestamp: the event ids seen and the count of end packets.
    std::vector<unsigned> stamps;
    std::map<unsigned, std::set<int>> ids;
    std::map<unsigned, int> ends;
    std::istringstream lines(fields);
    for (std::string line; std::getline(lines, line);) {
        unsigned ts = 0;
        int id = 0, end = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%u\t%d\t%d", &ts, &id, &end), 3) << line;
        if (stamps.empty() || stamps.back() != ts)
            stamps.push_back(ts);
        ids[ts].insert(id);
        ends[ts] += end;
    }
    const std::vector<int> expected{2, 4, 6, 8, 10, 11};
    ASSERT_EQ(stamps.size(), expected.size()) << fields;
    for (size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_EQ(ids[stamps[i]], std::set<int>{expected[i]}) << i;
        EXPECT_EQ(ends[stamps[i]], 3) << "event " << expected[i];
    }

    // The far end's detector: each digit's stop, in order.
    std::string heard;
    EXPECT_NE(session->waitEvent("stop dtmf #", 3000), "");
    for (const std::string& e : session->allEvents()) {
        const size_t at = e.find("stop dtmf ");
        if (at != std::string::npos && at + 10 < e.size() && e.find("d2") != std::string::npos)
            heard += e[at + 10];
    }
    EXPECT_EQ(heard, digits);
}

// With 5 % of the peer's packets lost on the way (netem where the kernel has it, else the
// sender leaves one in twenty out at random), the layer counts as lost what tshark's stream
// analysis of the packets that arrived counts.
TEST_F(rtpCallVeth, LossOnThePeerIsCountedAsTsharkCountsIt)
{
    if (!haveTool("tshark") || !haveTool("python3"))
        GTEST_SKIP() << "tshark or python3 missing";
    startLeg("leg-3");
    const std::string capture = "/tmp/vq-rtploss-" + std::to_string(getpid()) + ".pcap";
    const bool netem = ns.run(std::string("tc qdisc add dev ") + kernelEnd + " root netem loss 5% 2>/dev/null") == 0;
    // 250 PCMU packets of a 440 Hz tone, 20 ms apart.
    const std::string sender = root + "/send.py";
    writeFile(sender,
                  "import math, random, socket, struct, sys, time\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "drop = sys.argv[2] == '1'\n"
                  "def ulaw(x):\n"
                  "    sign = 0x80 if x >= 0 else 0\n"
                  "    x = min(abs(x), 32635) + 132\n"
                  "    e = 7\n"
                  "    while e > 0 and not (x & (0x4000 >> (7 - e))): e -= 1\n"
                  "    return ~(sign | (e << 4) | ((x >> (e + 3)) & 0x0F)) & 0xFF\n"
                  "due = time.monotonic()\n"
                  "for n in range(250):\n"
                  "    payload = bytes(ulaw(int(8000 * math.sin(2 * math.pi * 440 * (n * 160 + i) / 8000))) for i in range(160))\n"
                  "    if not (drop and n > 0 and random.random() < 0.05):\n"
                  "        s.sendto(struct.pack('!BBHII', 0x80, 0, 1000 + n, n * 160, 0x1234ABCD) + payload, (sys.argv[1], 4000))\n"
                  "    due += 0.02\n"
                  "    time.sleep(max(0, due - time.monotonic()))\n");
    {
        // tcpdump sees what leaves the queue: the lost packets are not in the capture.
        child dump("ip netns exec " + ns.name + " tcpdump --immediate-mode -Z root -i " + kernelEnd + " -U -w '" + capture +
                   "' udp dst port 4000 2>/dev/null");
        ASSERT_TRUE(eventually([&] { return shell("test -e '" + capture + "'") == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(ns.run("python3 '" + sender + "' " + stackAddress + (netem ? " 0" : " 1")), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (netem)
        ns.run(std::string("tc qdisc del dev ") + kernelEnd + " root");
    const std::string streams =
        commandOutput("tshark -n -r '" + capture + "' -d udp.port==4000,rtp -q -z rtp,streams 2>/dev/null");
    const auto frames = readPcapFrames(capture);
    std::remove(capture.c_str());
    // The stream's line: addresses, ports, SSRC, payload, packets, lost ("n (p%)").
    long lost = -1;
    std::istringstream lines(streams);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("0x") == std::string::npos || line.find(stackAddress) == std::string::npos)
            continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        for (size_t i = 0; i + 2 < w.size(); ++i)
            if (w[i].rfind("0x", 0) == 0) {
                // SSRC, then the payload name (one or more words) up to the packet count.
                size_t k = i + 1;
                while (k < w.size() && !std::isdigit(static_cast<unsigned char>(w[k][0])))
                    ++k;
                if (k + 1 < w.size())
                    lost = std::stol(w[k + 1]);
                break;
            }
    }
    ASSERT_GE(lost, 0) << streams;
    EXPECT_GT(lost, 0) << streams;
    EXPECT_TRUE(eventually([&] {
        return session->ok("get r1 stats \"Total_Count\"") == std::to_string(frames.size());
    })) << session->ok("get r1 stats \"Total_Count\"") << " of " << frames.size();
    EXPECT_EQ(session->ok("get r1 stats \"Lost_Count\""), std::to_string(lost)) << streams;
}

// What a far end's sender does to the leg's figures: packets sent around their slots (+-40 ms,
// so that many arrive after a later one) are all received, none lost; comfort noise in a pause
// (RFC 3389, payload type 13) is received as silence, neither error nor loss; every malformed
// datagram (version 1, 5 octets, 60 KB) is counted as an error.
struct senderCase {
    const char* name;
    const char* mode;
    int total, lost, errors;
};

const senderCase senderCases[] = {
    {"Reordered", "reorder", 150, 0, 0},
    {"ComfortNoiseInAPause", "cn", 105, 0, 0},
    {"Malformed", "malformed", 10, 0, 15},
};

class rtpCallVethSender : public rtpCallVeth, public testing::WithParamInterface<senderCase> {};

TEST_P(rtpCallVethSender, TheLegsFiguresFollowWhatWasSent)
{
    const senderCase& c = GetParam();
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 missing";
    startLeg("leg-s");
    EXPECT_NE(session->waitEvent("event r1 added leg-s"), "");
    const std::string sender = root + "/sender.py";
    writeFile(sender, "import random, socket, struct, sys, time\n"
                      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                      "s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)\n"
                      "to, mode = (sys.argv[1], 4000), sys.argv[2]\n"
                      "random.seed(3550)\n"
                      "def rtp(pt, n, payload, marker=0):\n"
                      "    return struct.pack('!BBHII', 0x80, pt | marker, 2000 + n, n * 160, 0x5E4D0001) + payload\n"
                      "voice = bytes(range(0x20, 0x20 + 160))\n"
                      "plan = []\n"
                      "if mode == 'reorder':\n"
                      "    plan = sorted((n * 0.02 + random.uniform(-0.04, 0.04), rtp(0, n, voice)) for n in range(150))\n"
                      "elif mode == 'cn':\n"
                      "    for n in range(50): plan.append((n * 0.02, rtp(0, n, voice)))\n"
                      "    for k in range(5): plan.append((1.0 + k * 0.1, rtp(13, 50 + k, bytes([0x40]))))\n"
                      "    for n in range(55, 105): plan.append(((n - 5) * 0.02 + 0.5, rtp(0, n, voice, 0x80 if n == 55 else 0)))\n"
                      "else:\n"
                      "    for k in range(5):\n"
                      "        plan.append((k * 0.06, b'\\x40' + rtp(0, k, voice)[1:]))\n"
                      "        plan.append((k * 0.06 + 0.02, b'\\x80\\x00\\x00\\x01\\x02'))\n"
                      "        plan.append((k * 0.06 + 0.04, rtp(0, 100 + k, bytes(60000))))\n"
                      "    for n in range(10): plan.append((0.4 + n * 0.02, rtp(0, 200 + n, voice)))\n"
                      "start = time.monotonic()\n"
                      "for at, datagram in plan:\n"
                      "    time.sleep(max(0, start + 0.1 + at - time.monotonic()))\n"
                      "    s.sendto(datagram, to)\n");
    ASSERT_EQ(ns.run("python3 '" + sender + "' " + stackAddress + " " + c.mode), 0);
    EXPECT_TRUE(eventually([&] {
        return session->ok("get r1 stats \"Total_Count\"") == std::to_string(c.total) &&
               session->ok("get r1 stats \"Error_Count\"") == std::to_string(c.errors);
    })) << session->ok("get r1 stats \"Total_Count\"") << " received, " << session->ok("get r1 stats \"Error_Count\"")
        << " errors";
    EXPECT_EQ(session->ok("get r1 stats \"Lost_Count\""), std::to_string(c.lost));
    EXPECT_EQ(session->ok("get r1 stats \"Loss_Rate\""), "0");
}

INSTANTIATE_TEST_SUITE_P(cases, rtpCallVethSender, testing::ValuesIn(senderCases),
                         [](const testing::TestParamInfo<senderCase>& info) { return info.param.name; });

// A far end that pauses with comfort noise (RFC 3389, under the dynamic payload type the call
// agreed for it) is recorded for the call's whole length: the pause is silence, not cut out, and
// its packets are neither errors nor losses.
TEST_F(rtpCallVeth, AComfortNoisePauseIsRecordedAsSilence)
{
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 missing";
    ASSERT_FALSE(session->ok("new/rec r1 recorder").empty());
    media->newMedia(nullptr, nullptr, "", 0, stackAddress, "4000", kernelAddress, "6000", {"PCMU/8000", "CN/8000"},
                    {0, 98}, {"", ""}, "leg-cn");
    media->enableCodecs(false);
    EXPECT_NE(session->waitEvent("event r1 added leg-cn"), "");
    const std::string recorded = privateTempFolder() + "/cnpause.wav";
    EXPECT_EQ(session->ok("query rec \"Start_Recording:cnpause.wav\""), "started");
    // 1 s of 400 Hz, 1 s of pause with a comfort-noise update every 200 ms, 1 s of 400 Hz.
    const std::string sender = root + "/cn.py";
    writeFile(sender, "import audioop, math, socket, struct, sys, time\n"
                      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                      "to = (sys.argv[1], 4000)\n"
                      "def rtp(pt, n, ts, payload, marker=0):\n"
                      "    return struct.pack('!BBHII', 0x80, pt | marker, 3000 + n, ts, 0x3389) + payload\n"
                      "def tone(ts):\n"
                      "    pcm = b''.join(struct.pack('<h', int(8000 * math.sin(2 * math.pi * 400 * (ts + i) / 8000)))"
                      " for i in range(160))\n"
                      "    return audioop.lin2ulaw(pcm, 2)\n"
                      "plan = [(n * 0.02, rtp(0, n, n * 160, tone(n * 160))) for n in range(50)]\n"
                      "plan += [(1.0 + k * 0.2, rtp(98, 50 + k, 8000 + k * 1600, bytes([0x40]))) for k in range(5)]\n"
                      "plan += [(2.0 + n * 0.02, rtp(0, 55 + n, 16000 + n * 160, tone(16000 + n * 160),"
                      " 0x80 if n == 0 else 0)) for n in range(50)]\n"
                      "start = time.monotonic()\n"
                      "for at, datagram in plan:\n"
                      "    time.sleep(max(0, start + 0.1 + at - time.monotonic()))\n"
                      "    s.sendto(datagram, to)\n");
    ASSERT_EQ(ns.run("python3 '" + sender + "' " + stackAddress), 0);
    EXPECT_TRUE(eventually([&] { return session->ok("get r1 stats \"Total_Count\"") == "105"; }))
        << session->ok("get r1 stats \"Total_Count\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(session->ok("query rec \"Stop_Recording\""), "stopped");
    EXPECT_EQ(session->ok("get r1 stats \"Error_Count\""), "0");
    EXPECT_EQ(session->ok("get r1 stats \"Lost_Count\""), "0");
    media->endMedia(stackAddress, "4000", kernelAddress, "6000", "leg-cn");
    const std::string wav = tempHome::readFile(recorded);
    ::unlink(recorded.c_str());
    ASSERT_GT(wav.size(), 44u);
    std::vector<int16_t> samples((wav.size() - 44) / 2);
    std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
    EXPECT_EQ(samples.size(), 3u * 8000) << "seconds recorded: " << double(samples.size()) / 8000;
    ASSERT_GE(samples.size(), 3u * 8000);
    auto part = [&](double from, double to) {
        return std::vector<int16_t>(samples.begin() + long(from * 8000), samples.begin() + long(to * 8000));
    };
    auto loudest = [](const std::vector<int16_t>& s) {
        int peak = 0;
        for (int16_t v : s)
            peak = std::max(peak, std::abs(int(v)));
        return peak;
    };
    EXPECT_NEAR(test::frequencyPeak(part(0.1, 0.9), 8000, 400), 400, 2);
    EXPECT_GT(loudest(part(0.1, 0.9)), 4000);
    EXPECT_LT(loudest(part(1.05, 1.95)), 50) << "the pause";
    EXPECT_NEAR(test::frequencyPeak(part(2.1, 2.9), 8000, 400), 400, 2);
    EXPECT_GT(loudest(part(2.1, 2.9)), 4000);
}

// One compound from the rtcp layer: its arrival (monotonic) and entities.
struct report {
    std::chrono::steady_clock::time_point at;
    uint32_t ssrc = 0, packets = 0, octets = 0, lsr = 0, dlsr = 0;
    bool block = false;
    std::string cname;
};

bool receiveReport(int fd, report& out)
{
    uint8_t buffer[1500];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0)
        return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    out.at = std::chrono::steady_clock::now();
    RTCPData data(nullptr, buffer, int(n), nullptr);
    if (!data.GetEntities())
        return false;
    for (BasicObject* o = data.GetEntities()->GetFirst(); o; o = o->GetNext()) {
        auto* e = static_cast<RTCPEntity*>(o);
        if (e->GetPacketType() == RTCP_SR) {
            out.ssrc = e->GetSSRC();
            out.packets = e->GetPacketCount();
            out.octets = e->GetOctetCount();
            if (RTCPReportBlock* b = e->GetReportBlocks()) {
                out.block = true;
                out.lsr = b->GetLSR();
                out.dlsr = b->GetDLSR();
            }
        } else if (e->GetPacketType() == RTCP_SDES && e->GetChunks() && e->GetChunks()->GetItems())
            out.cname = static_cast<RTCPItem*>(e->GetChunks()->GetItems()->GetFirst())->GetText();
    }
    return true;
}

TEST_F(rtpCallVeth, RtcpReportsEveryFourSecondsWithWhatWasSent)
{
    const int media6000 = kernelSocket(6000), control6001 = kernelSocket(6001);
    ASSERT_GE(media6000, 0);
    ASSERT_GE(control6001, 0);
    session->ok("new/u2 h1 udp 4001");
    ASSERT_FALSE(session->ok("new/c1 u2 rtcp r1").empty());
    EXPECT_EQ(session->ok("get c1 cfg"), "new/c1 \"u2\" rtcp \"r1\"");
    ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
    startLeg("leg-3");
    session->ok("query g1 single 1000");

    report first, second;
    ASSERT_TRUE(receiveReport(control6001, first));
    const auto rtp = receiveRtp(media6000, 1);
    ASSERT_EQ(rtp.size(), 1u);
    EXPECT_EQ(first.ssrc, rtp[0].ssrc);
    EXPECT_EQ(first.cname, "rtcp+rtcp");
    EXPECT_EQ(first.octets, first.packets * 160);
    EXPECT_FALSE(first.block);

    // A packet and a sender report from the far end: the next block carries its LSR.
    const int far = kernelSocket(6000 + 2);
    sendTo(media6000, {0x80, 0, 0, 1, 0, 0, 0, 0, 0xAB, 0xCD, 0, 1, 0xFF, 0xFF}, 4000);
    std::vector<uint8_t> sr{0x80, 200, 0, 6, 0xAB, 0xCD, 0, 1, 0x83, 0xAA, 0x7E, 0x80, 0x12, 0x34, 0x56, 0x78};
    sr.resize(28, 0);
    sendTo(far, sr, 4001);
    const auto sentAt = std::chrono::steady_clock::now();
    session->ok("set c1 \"Cname\" \"vq@test\"");
    ASSERT_TRUE(receiveReport(control6001, second)) << session->ok("get r1 stats \"Total_Count\"") << " "
                                                    << session->ok("get c1 stats \"Upstream_Packet_Count\"") << " "
                                                    << session->ok("get c1 stats \"Downstream_Packet_Count\"");
    const double period = std::chrono::duration<double>(second.at - first.at).count();
    EXPECT_NEAR(period, 4.0, 1.0);
    EXPECT_GT(second.packets, first.packets + 150);
    EXPECT_EQ(second.cname, "vq@test");
    ASSERT_TRUE(second.block);
    EXPECT_EQ(second.lsr, 0x7E801234u);
    const double delay = std::chrono::duration<double>(second.at - sentAt).count();
    EXPECT_NEAR(double(second.dlsr) / 65536.0, delay, 0.3);
    ::close(far);
    ::close(media6000);
    ::close(control6001);
}

// The UDP datagrams of a classic pcap file (Ethernet, IPv4 of 20 octets, microsecond stamps):
// capture time, destination port and payload.
struct captured {
    double at = 0;
    uint16_t port = 0;
    std::vector<uint8_t> payload;
};

std::vector<captured> readUdpCapture(const std::string& path)
{
    std::vector<captured> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    auto le32 = [&](size_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    if (bytes.size() < 24 || le32(0) != 0xa1b2c3d4)
        return out;
    for (size_t at = 24; at + 16 <= bytes.size();) {
        const uint32_t length = le32(at + 8);
        const double when = double(le32(at)) + double(le32(at + 4)) / 1e6;
        at += 16;
        if (length > bytes.size() - at)
            break;
        if (length >= 42 && bytes[at + 12] == 0x08 && bytes[at + 13] == 0x00 && bytes[at + 14] == 0x45 &&
            bytes[at + 23] == 17) {
            captured c;
            c.at = when;
            c.port = uint16_t(bytes[at + 36] << 8 | bytes[at + 37]);
            c.payload.assign(bytes.begin() + long(at + 42), bytes.begin() + long(at + length));
            out.push_back(std::move(c));
        }
        at += length;
    }
    return out;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// ffmpeg's RTP muxer on the kernel end sends a tone to the layer's RTP port and its sender
// reports from the next port up to the rtcp layer's: the layer's next report block names
// ffmpeg's SSRC, carries the middle 32 bits of that report's NTP time as LSR and the time
// between the two on the wire as DLSR (1/65536 s, within 0.25 s: the agent may be slow to take
// the report on a loaded machine). The reports' period is read from the same
// capture: over several reports the mean interval is 4 s +- 0.1 s and no interval is off by
// more than 1 s.
TEST_F(rtpCallVeth, RtcpBlockAnswersFfmpegsSenderReportAndReportsEveryFourSeconds)
{
    const int media6000 = kernelSocket(6000), control6001 = kernelSocket(6001);
    ASSERT_GE(media6000, 0);
    ASSERT_GE(control6001, 0);
    const std::string capture = "/tmp/vq-rtcpsr-" + std::to_string(getpid()) + ".pcap";
    std::vector<captured> packets;
    {
        child dump("ip netns exec " + ns.name + " tcpdump --immediate-mode -Z root -i " + kernelEnd + " -U -w '" +
                   capture + "' 'udp and (dst port 6001 or dst port 4001)' 2>/dev/null");
        ASSERT_TRUE(eventually([&] { return shell("test -e '" + capture + "'") == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        session->ok("new/u2 h1 udp 4001");
        ASSERT_FALSE(session->ok("new/c1 u2 rtcp r1").empty());
        ASSERT_FALSE(session->ok("new/g1 r1 generator").empty());
        startLeg("leg-4");
        session->ok("query g1 single 1000");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // ffmpeg sends RTP from 6010 and RTCP from 6011 to 4000 + 1.
        ASSERT_EQ(ns.run("ffmpeg -loglevel error -re -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:a pcm_mulaw "
                         "-f rtp 'rtp://" + std::string(stackAddress) +
                         ":4000?localrtpport=6010&localrtcpport=6011&pkt_size=172' >/dev/null"),
                  0);
        // Five reports of ours, the last two after ffmpeg's last sender report.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            packets = readUdpCapture(capture);
            size_t reports = 0, afterSr = 0;
            for (const auto& p : packets) {
                if (p.port == 4001)
                    afterSr = 0;
                else if (p.payload.size() >= 28 && p.payload[1] == 200)
                    ++reports, ++afterSr;
            }
            if ((reports >= 5 && afterSr >= 2) || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    std::remove(capture.c_str());
    ::close(media6000);
    ::close(control6001);

    std::vector<double> reportTimes;
    const captured* lastSr = nullptr;
    const captured* answer = nullptr;
    for (const auto& p : packets) {
        if (p.payload.size() < 28 || p.payload[1] != 200)
            continue;
        if (p.port == 4001) {
            lastSr = &p;
            answer = nullptr;
            continue;
        }
        reportTimes.push_back(p.at);
        // The first of our reports after ffmpeg's last one with a block.
        if (lastSr && !answer && (p.payload[0] & 0x1F) >= 1 && p.payload.size() >= 52)
            answer = &p;
    }
    ASSERT_NE(lastSr, nullptr) << "no sender report from ffmpeg in the capture";
    ASSERT_NE(answer, nullptr) << "no report of ours after ffmpeg's";
    ASSERT_GE(reportTimes.size(), 5u);

    // ffmpeg's report: SSRC at 4, NTP seconds at 8 and fraction at 12. Ours: its block at 28 with
    // the source's SSRC, then LSR at 44 and DLSR at 48.
    const uint32_t ffmpegSsrc = be32(lastSr->payload, 4);
    const uint32_t lsr = (be32(lastSr->payload, 8) << 16) | (be32(lastSr->payload, 12) >> 16);
    EXPECT_EQ(be32(answer->payload, 28), ffmpegSsrc);
    EXPECT_EQ(be32(answer->payload, 44), lsr);
    const double dlsr = double(be32(answer->payload, 48)) / 65536.0;
    EXPECT_NEAR(dlsr, answer->at - lastSr->at, 0.25);

    std::vector<double> gaps;
    for (size_t i = 1; i < reportTimes.size(); ++i)
        gaps.push_back(reportTimes[i] - reportTimes[i - 1]);
    double mean = 0;
    for (double g : gaps) {
        EXPECT_NEAR(g, 4.0, 1.0);
        mean += g / double(gaps.size());
    }
    EXPECT_NEAR(mean, 4.0, 0.1);
}

} // namespace
} // namespace vq::test
