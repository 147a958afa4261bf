#pragma once
// Test helpers for the video stacks: a moving CIF test picture, PSNR of luminance planes, the
// packets a stack sends, the joining of RFC 2190 payloads into a coded stream, and a network
// namespace joined by a veth pair where ffmpeg runs as the peer.
#include "framework/TransportData.h"
#include "framework/util/pictures.h"
#include "media/RTPStack.h"
#include "media/VideoRTPStack.h"
#include "media/codec/codecFrame.h"

#include "common/commandTools.h"
#include "common/netSlot.h"
#include "common/tempFolder.h"
#include "net/vethPeerUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <cstdint>
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vq::test {

using VBytes = std::vector<uint8_t>;

// Picture n of a moving test sequence: RGB24 (blue, green, red), rows bottom-up.
inline VBytes movingPicture(int n, int width = 352, int height = 288)
{
    VBytes p(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &p[(size_t(y) * size_t(width) + size_t(x)) * 3];
            const bool square = x >= 40 + 4 * n && x < 120 + 4 * n && y >= 60 + 2 * n && y < 140 + 2 * n;
            px[0] = uint8_t(square ? 40 : (x * 255 / width + n * 3) & 0xFF);
            px[1] = uint8_t(square ? 220 : (y * 255 / height) & 0xFF);
            px[2] = uint8_t(square ? 60 : 128 + int(60 * std::sin((x + y + 5 * n) / 25.0)));
        }
    return p;
}

// The planar YUV 4:2:0 form (rows top-down) of an RGB picture, as the stacks convert it.
inline VBytes yuvOf(const VBytes& rgb, int width, int height)
{
    VBytes yuv(size_t(width) * size_t(height) * 3 / 2);
    rgb24ToYuv420(rgb.data(), yuv.data(), width, height, 0, false);
    return yuv;
}

// PSNR (dB) of the luminance planes (the first width x height bytes).
inline double lumaPsnr(const uint8_t* a, const uint8_t* b, int width, int height)
{
    double sum = 0;
    const size_t n = size_t(width) * size_t(height);
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

inline void writeBytesFile(const std::string& path, const VBytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
inline VBytes readBytesFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return VBytes((std::istreambuf_iterator<char>(in)), {});
}

// Every packet handed to SendData, as bytes.
struct videoPackets {
    std::vector<VBytes> packets;
    static void take(void* user, TransportData* packet)
    {
        const uint8_t* p = packet->GetDataBytes();
        static_cast<videoPackets*>(user)->packets.emplace_back(p, p + packet->GetDataLength());
    }
    void attach(RTPStack& stack) { stack.SetDataCallback(take, this); }
};

inline uint32_t timestampOf(const VBytes& b) { return uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7]; }
inline bool markerOf(const VBytes& b) { return (b[1] & 0x80) != 0; }

// The H.263 stream of RFC 2190 packets: each payload after its header, a byte shared by two
// packets (EBIT of the first, SBIT of the second) joined once.
inline VBytes joinRfc2190(const std::vector<VBytes>& packets)
{
    VBytes out;
    int pendingEbit = 0;
    for (const VBytes& p : packets) {
        const uint8_t* h = p.data() + 12;
        const int headerLength = (h[0] & 0x80) ? ((h[0] & 0x40) ? 12 : 8) : 4;
        const int sbit = h[0] >> 3 & 7, ebit = h[0] & 7;
        const uint8_t* data = h + headerLength;
        const size_t n = p.size() - 12 - size_t(headerLength);
        size_t from = 0;
        if (sbit > 0 && pendingEbit > 0 && !out.empty()) {
            const uint8_t mask = uint8_t(0xFF >> sbit);
            out.back() = uint8_t((out.back() & ~mask) | (data[0] & mask));
            from = 1;
        }
        out.insert(out.end(), data + from, data + n);
        pendingEbit = ebit;
    }
    return out;
}

// A network namespace with a veth pair: this side 10.231.k.1, the namespace's side 10.231.k.2,
// k and the names from the namespace's slot.
struct videoNamespace {
    videoNamespace()
    {
        name = slot.name("vqvid");
        outer = slot.name("vqva");
        inner = slot.name("vqvb");
        here = slot.address(1);
        there = slot.address(2);
        if (getuid() != 0 || !toolPresent("ip") || !slot.held()) return;
        sh("ip netns del " + name);
        ok = sh("ip netns add " + name) && sh("ip link add " + outer + " type veth peer name " + inner) &&
             sh("ip link set " + inner + " netns " + name) && sh("ip addr add " + here + "/30 dev " + outer) &&
             sh("ip link set " + outer + " up") && sh(inNs("ip addr add " + there + "/30 dev " + inner)) &&
             sh(inNs("ip link set " + inner + " up")) && sh(inNs("ip link set lo up"));
    }
    ~videoNamespace()
    {
        sh("ip link del " + outer);
        sh("ip netns del " + name);
    }
    static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    std::string inNs(const std::string& command) const { return "ip netns exec " + name + " " + command; }
    // True once something in the namespace listens on the UDP port.
    bool udpListening(int port) const
    {
        return outputOf(inNs("ss -Huln")).find(":" + std::to_string(port) + " ") != std::string::npos;
    }
    netSlot slot;   // the names and the subnet
    std::string name, outer, inner, here, there;
    bool ok = false;
};

// A UDP socket bound to address:port (port 0: any free one).
struct udpSocket {
    udpSocket(const std::string& address, int port = 0)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        localPort = ntohs(a.sin_port);
    }
    ~udpSocket() { ::close(fd); }
    bool sendTo(const std::string& address, int port, const VBytes& b) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        return ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(b.size());
    }
    // Datagrams until none came for idleMs (or maxMs passed).
    std::vector<VBytes> receiveUntilIdle(int idleMs, int maxMs) const
    {
        std::vector<VBytes> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, idleMs) <= 0) {
                if (!out.empty()) break;
                continue;
            }
            VBytes b(65536);
            const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
            if (n > 0) out.emplace_back(b.begin(), b.begin() + n);
        }
        return out;
    }
    int fd = -1;
    int localPort = 0;
    bool bound = false;
};

// The frames of a raw yuv420p file of w x h pictures.
inline std::vector<VBytes> framesOf(const VBytes& raw, int W = 352, int H = 288)
{
    std::vector<VBytes> frames;
    const size_t size = size_t(W) * H * 3 / 2;
    for (size_t at = 0; at + size <= raw.size(); at += size) frames.emplace_back(raw.begin() + ptrdiff_t(at), raw.begin() + ptrdiff_t(at + size));
    return frames;
}

// The lowest luminance PSNR of the pictures both sequences have.
inline double worstPsnr(const std::vector<VBytes>& a, const std::vector<VBytes>& b, int W = 352, int H = 288)
{
    double worst = 99;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::min(worst, lumaPsnr(a[i].data(), b[i].data(), W, H));
    return worst;
}

// Runs ffmpeg quietly; its messages (empty when all went well).
inline std::string ffmpegQuiet(const std::string& arguments)
{
    return commandOutput("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " 2>&1");
}

// Sends the packets from here to ffmpeg in the namespace, which decodes them by the SDP; the
// frames it wrote. The traffic is captured on the namespace's side for tshark.
struct ffmpegReceiver {
    ffmpegReceiver(videoNamespace& ns, tempDir& dir, const std::string& rtpmap, int pt, int W = 352, int H = 288)
        : ns(ns), dir(dir), port(20000 + int(getpid() % 20000) / 2 * 2), W(W), H(H)
    {
        const std::string sdp = "v=0\no=- 0 0 IN IP4 " + ns.there + "\ns=video\nc=IN IP4 " + ns.there + "\nt=0 0\nm=video " +
                                std::to_string(port) + " RTP/AVP " + std::to_string(pt) + "\na=rtpmap:" + std::to_string(pt) +
                                " " + rtpmap + "\n";
        writeFile(dir / "in.sdp", sdp);
        start();
    }
    // Sends every packet, then waits until ffmpeg's output stopped growing (it keeps a few
    // pictures until it ends) and ends it.
    std::vector<VBytes> run(const std::vector<VBytes>& packets, size_t frames)
    {
        udpSocket out(ns.here);
        for (const VBytes& p : packets) {
            out.sendTo(ns.there, port, p);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        const size_t want = frames * W * H * 3 / 2;
        size_t size = 0;
        int still = 0;
        within(8000, [&] {
            std::error_code error;
            const size_t now = size_t(std::filesystem::file_size(dir / "out.yuv", error));
            still = !error && now == size && now > 0 ? still + 1 : 0;
            size = error ? 0 : now;
            return size >= want || still >= 40;
        });
        ffmpeg->stop();
        trace->stop();
        return framesOf(readBytesFile(dir / "out.yuv"), W, H);
    }
    // As run; on a loaded machine ffmpeg can give up on the stream before its first picture
    // arrives, so a run that gave fewer pictures is repeated with a new ffmpeg and capture, at
    // most attempts times in all.
    std::vector<VBytes> runWhole(const std::vector<VBytes>& packets, size_t frames, int attempts = 3)
    {
        std::vector<VBytes> decoded = run(packets, frames);
        for (int attempt = 1; attempt < attempts && decoded.size() < frames; ++attempt) {
            std::filesystem::remove(dir / "out.yuv");
            start();
            if (!ready)
                break;
            decoded = run(packets, frames);
        }
        return decoded;
    }
    videoNamespace& ns;
    tempDir& dir;
    int port, W, H;
    std::unique_ptr<capture> trace;
    std::unique_ptr<shellChild> ffmpeg;
    bool ready = false;

private:
    void start()
    {
        trace = std::make_unique<capture>(dir.path.string(), ns.inner, ns.name);
        ffmpeg = std::make_unique<shellChild>(
            ns.inNs("ffmpeg -nostdin -hide_banner -loglevel error -y -protocol_whitelist file,udp,rtp -analyzeduration 1000000 -reorder_queue_size 0 -threads 1 -i " +
                    (dir / "in.sdp") + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + (dir / "out.yuv") + " 2>" + (dir / "ffmpeg.log")));
        ready = trace->ready && within(10000, [&] { return ns.udpListening(port); });
    }
};

// What tshark made of the captured RTP frames (one pass over the file).
struct dissection {
    size_t rtp = 0, payload = 0, faulty = 0;
};
// payloadProtocol: the dissector expected inside RTP ("h263", "h263p"); faulty counts frames
// marked malformed or with an expert note of error severity.
inline dissection dissect(capture& trace, const std::string& decodeAs, const std::string& payloadProtocol)
{
    dissection d;
    for (const std::string& line : trace.fields("rtp", "-e frame.protocols -e _ws.expert.severity", decodeAs)) {
        ++d.rtp;
        const std::string protocols = line.substr(0, line.find('\t'));
        if ((protocols + ":").find(":" + payloadProtocol + ":") != std::string::npos) ++d.payload;
        const std::string severity = line.find('\t') == std::string::npos ? "" : line.substr(line.find('\t') + 1);
        // Error severity is 0x00800000.
        bool error = false;
        for (size_t at = 0; at < severity.size();) {
            const size_t end = std::min(severity.find(',', at), severity.size());
            error = error || std::strtoul(severity.substr(at, end - at).c_str(), nullptr, 0) >= 0x00800000;
            at = end + 1;
        }
        if (protocols.find("_ws.malformed") != std::string::npos || error) ++d.faulty;
    }
    return d;
}

// ffmpeg encodes the test pictures and sends them as RTP from the namespace to a socket here;
// the datagrams that arrived.
struct ffmpegSender {
    ffmpegSender(videoNamespace& ns, tempDir& dir, const std::string& codecArguments,
                 std::vector<VBytes>& reference, int frames = 30, int W = 352, int H = 288)
    {
        VBytes raw;
        for (int n = 0; n < frames; ++n) {
            reference.push_back(yuvOf(movingPicture(n, W, H), W, H));
            raw.insert(raw.end(), reference.back().begin(), reference.back().end());
        }
        writeBytesFile(dir / "src.yuv", raw);
        udpSocket in(ns.here);
        const std::string command = ns.inNs("ffmpeg -nostdin -hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -s " + std::to_string(W) + "x" + std::to_string(H) + " -r 25 -i " +
                                            (dir / "src.yuv") + " " + codecArguments + " -q:v 3 -f rtp rtp://" + ns.here + ":" +
                                            std::to_string(in.localPort) + " >/dev/null 2>" + (dir / "send.log"));
        shellChild child(command);
        // Until ffmpeg ended and nothing more arrives.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            const std::vector<VBytes> got = in.receiveUntilIdle(200, 200);
            packets.insert(packets.end(), got.begin(), got.end());
            if (child.started())
                child.wait(0);
            else if (got.empty())
                break;
        }
    }
    std::vector<VBytes> packets;
};

// The codec objects as the rtp layer drives them: pictures of the size given to encode, the
// payload chain of each picture; the chain, behind RTP headers, decodes in the other object's
// engine.
template <class Codec>
inline void picturesTravelFromOneCodecObjectToAnother()
{
    Codec sender, receiver;
    ASSERT_TRUE(sender.createStack() && receiver.createStack());
    ASSERT_TRUE(sender.start() && receiver.start());
    uint16_t sequence = 0;
    int pictures = 0;
    VBytes out(VIDEO_MAX_PICTURE_BYTES);
    const int W = 352, H = 288;
    for (int n = 0; n < 5; ++n) {
        VBytes picture = movingPicture(n);
        codecFrame in, chain;
        in.data = picture.data();
        in.length = int32_t(picture.size());
        in.width = W;
        in.height = H;
        EXPECT_EQ(sender.encode(in, chain), 0);
        ASSERT_GT(chain.length, 0) << n;
        for (codecFrame* f = &chain; f; f = f->next.get()) {
            const uint32_t timestamp = uint32_t(n) * 3000;
            VBytes packet = {0x80, uint8_t((f->next ? 0 : 0x80) | 32), uint8_t(sequence >> 8), uint8_t(sequence),
                             uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
                             uint8_t(timestamp), 1, 2, 3, 4};
            ++sequence;
            packet.insert(packet.end(), f->data, f->data + f->length);
            int w = 0, h = 0;
            if (receiver.getEngine()->DecodeBuffer(packet.data(), int(packet.size()), out.data(), &w, &h)) {
                ++pictures;
                EXPECT_EQ(w, W);
                EXPECT_GE(lumaPsnr(yuvOf(out, W, H).data(), yuvOf(picture, W, H).data(), W, H), 30.0);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(pictures, 5);
    EXPECT_TRUE(sender.stop());
    EXPECT_TRUE(receiver.stop());
}

} // namespace vq::test
