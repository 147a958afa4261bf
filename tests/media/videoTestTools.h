#pragma once
// Test helpers for the video stacks: a moving CIF test picture, PSNR of luminance planes, the
// packets a stack sends, the joining of RFC 2190 payloads into a coded stream, and a network
// namespace joined by a veth pair where ffmpeg runs as the peer.
#include "framework/TransportData.h"
#include "framework/util/pictures.h"
#include "media/RTPStack.h"

#include "common/commandTools.h"
#include "net/vethPeerUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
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

// A network namespace with a veth pair: this side 10.231.k.1, the namespace's side 10.231.k.2.
struct videoNamespace {
    videoNamespace()
    {
        const int k = int(getpid() % 250) + 1;
        name = "vqvid" + std::to_string(getpid() % 100000);
        outer = "vqva" + std::to_string(getpid() % 100000);
        inner = "vqvb" + std::to_string(getpid() % 100000);
        here = "10.231." + std::to_string(k) + ".1";
        there = "10.231." + std::to_string(k) + ".2";
        if (getuid() != 0 || !toolPresent("ip")) return;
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

} // namespace vq::test
