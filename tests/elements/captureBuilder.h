#pragma once
// Writes small classic pcap files for the capture reader's tests: UDP over IPv4 behind an
// Ethernet or Linux cooked (v1, v2) link header, and raw records for broken frames.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vq::test {

class captureBuilder {
public:
    explicit captureBuilder(uint32_t linkType = 1, uint32_t magic = 0xa1b2c3d4) : link(linkType) {
        put32(magic);
        put16(2);
        put16(4);
        put32(0);
        put32(0);
        put32(65535);
        put32(linkType);
    }

    // One record holding exactly these bytes (captured and wire length alike).
    void raw(double t, const std::vector<uint8_t>& frame, uint32_t capturedLength) {
        put32(uint32_t(t));
        put32(uint32_t((t - uint32_t(t)) * 1e6 + 0.5));
        put32(capturedLength);
        put32(capturedLength);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    void raw(double t, const std::vector<uint8_t>& frame) { raw(t, frame, uint32_t(frame.size())); }

    // The frame of a UDP datagram from a.b.c.d:port to ..., with the link header of the file.
    std::vector<uint8_t> udpFrame(const std::string& src, uint16_t srcPort, const std::string& dst,
                                  uint16_t dstPort, const std::string& payload, uint16_t ethertype = 0x0800,
                                  uint8_t ihlWords = 5) const {
        std::vector<uint8_t> f;
        const uint8_t srcMac[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0x01};
        const uint8_t dstMac[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0x02};
        if (link == 1) {
            f.insert(f.end(), dstMac, dstMac + 6);
            f.insert(f.end(), srcMac, srcMac + 6);
            f.push_back(uint8_t(ethertype >> 8));
            f.push_back(uint8_t(ethertype));
        } else if (link == 113) {
            f.insert(f.end(), {0, 0, 0, 1, 0, 6});
            f.insert(f.end(), srcMac, srcMac + 6);
            f.insert(f.end(), {0, 0, uint8_t(ethertype >> 8), uint8_t(ethertype)});
        } else {
            f.insert(f.end(), {uint8_t(ethertype >> 8), uint8_t(ethertype), 0, 0, 0, 0, 0, 1, 0, 1, 0, 6});
            f.insert(f.end(), srcMac, srcMac + 6);
            f.insert(f.end(), {0, 0});
        }
        const size_t ipLength = ihlWords * 4u + 8 + payload.size();
        f.insert(f.end(), {uint8_t(0x40 | ihlWords), 0, uint8_t(ipLength >> 8), uint8_t(ipLength), 0, 0, 0, 0, 64,
                           17, 0, 0});
        address(f, src);
        address(f, dst);
        for (int i = 5; i < ihlWords; ++i) f.insert(f.end(), {1, 1, 1, 1});
        const size_t udpLength = 8 + payload.size();
        f.insert(f.end(), {uint8_t(srcPort >> 8), uint8_t(srcPort), uint8_t(dstPort >> 8), uint8_t(dstPort),
                           uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0});
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }

    void udp(double t, const std::string& src, uint16_t srcPort, const std::string& dst, uint16_t dstPort,
             const std::string& payload) {
        raw(t, udpFrame(src, srcPort, dst, dstPort, payload));
    }

    static std::string rtp(uint16_t sequence, uint32_t ssrc) {
        std::string p = {char(0x80), 0, char(sequence >> 8), char(sequence & 0xff), 0, 0, 0, 0,
                         char(ssrc >> 24), char(ssrc >> 16), char(ssrc >> 8), char(ssrc)};
        p.append(160, char(0xff));
        return p;
    }

    bool save(const std::string& path) const {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return false;
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return std::fclose(f) == 0 && ok;
    }

    std::vector<uint8_t> bytes;

private:
    void put16(uint16_t v) { bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)}); }
    void put32(uint32_t v) { bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
    static void address(std::vector<uint8_t>& f, const std::string& text) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        f.insert(f.end(), {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)});
    }
    uint32_t link;
};

} // namespace vq::test
