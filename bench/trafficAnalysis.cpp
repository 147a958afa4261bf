// The traffic analysis of a capture of 100,000 RTP packets (a SIP call and its two streams of
// 50,000 packets each, Ethernet, 20 ms apart), beside `tshark -q -z rtp,streams` on the same file
// in the same run. Both report packets per second; the goal is at least the peer's figure. The
// peer's figure includes starting the tshark process.
#include <benchmark/benchmark.h>

#include "core/util/files.h"
#include "elements/media/trafficAnalysis.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPackets = 100000;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
        pclose(p);
    }
    return out;
}

void put16(std::string& out, uint16_t v) {
    out += char(v >> 8);
    out += char(v & 0xff);
}

void put32(std::string& out, uint32_t v) {
    put16(out, uint16_t(v >> 16));
    put16(out, uint16_t(v & 0xffff));
}

void putLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

// One Ethernet/IPv4/UDP record (checksums left 0, which readers accept for UDP).
void record(std::string& file, double t, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
            const std::string& payload) {
    std::string frame = std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14);
    frame += char(0x45);
    frame += char(0);
    put16(frame, uint16_t(20 + 8 + payload.size()));
    put32(frame, 0);
    frame += char(64);
    frame += char(17);
    put16(frame, 0);
    put32(frame, src);
    put32(frame, dst);
    put16(frame, sport);
    put16(frame, dport);
    put16(frame, uint16_t(8 + payload.size()));
    put16(frame, 0);
    frame += payload;
    putLe32(file, uint32_t(t));
    putLe32(file, uint32_t((t - uint32_t(t)) * 1e6));
    putLe32(file, uint32_t(frame.size()));
    putLe32(file, uint32_t(frame.size()));
    file += frame;
}

std::string sip(const std::string& first, const std::string& cseq, const std::string& sdpAddress, int sdpPort) {
    std::string body;
    if (sdpPort)
        body = "v=0\r\no=- 1 1 IN IP4 " + sdpAddress + "\r\ns=-\r\nc=IN IP4 " + sdpAddress + "\r\nt=0 0\r\nm=audio " +
               std::to_string(sdpPort) + " RTP/AVP 0\r\n";
    std::string text = first + "\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\nFrom: <sip:a@10.0.0.1>;tag=1\r\n"
                               "To: <sip:b@10.0.0.2>\r\nCall-ID: bench-1\r\nCSeq: " + cseq + "\r\n";
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string rtp(uint16_t sequence, uint32_t ssrc) {
    std::string out;
    out += char(0x80);
    out += char(0);
    put16(out, sequence);
    put32(out, uint32_t(sequence) * 160);
    put32(out, ssrc);
    return out + std::string(160, char(0xff));
}

// The capture in the private temporary folder.
struct Capture {
    std::string path;
    Capture() {
        path = vq::getTempFolder() + "analysisbench" + std::to_string(::getpid()) + ".pcap";
        const uint32_t a = 0x0a000001, b = 0x0a000002;
        std::string file;
        putLe32(file, 0xa1b2c3d4);
        file += std::string("\x02\x00\x04\x00", 4);
        putLe32(file, 0);
        putLe32(file, 0);
        putLe32(file, 65535);
        putLe32(file, 1);
        record(file, 1.0, a, 5060, b, 5060, sip("INVITE sip:b@10.0.0.2 SIP/2.0", "1 INVITE", "10.0.0.1", 6000));
        record(file, 1.1, b, 5060, a, 5060, sip("SIP/2.0 200 OK", "1 INVITE", "10.0.0.2", 7000));
        record(file, 1.2, a, 5060, b, 5060, sip("ACK sip:b@10.0.0.2 SIP/2.0", "1 ACK", "", 0));
        double t = 1.3;
        for (int i = 0; i < kPackets / 2; ++i, t += 0.02) {
            record(file, t, a, 6000, b, 7000, rtp(uint16_t(i), 0x11111111));
            record(file, t + 0.001, b, 7000, a, 6000, rtp(uint16_t(i), 0x22222222));
        }
        record(file, t, a, 5060, b, 5060, sip("BYE sip:b@10.0.0.2 SIP/2.0", "2 BYE", "", 0));
        record(file, t + 0.1, b, 5060, a, 5060, sip("SIP/2.0 200 OK", "2 BYE", "", 0));
        std::ofstream(path, std::ios::binary) << file;
    }
    ~Capture() { ::unlink(path.c_str()); }
};

Capture& capture() {
    static Capture c;
    return c;
}

void analysisPackets(benchmark::State& state) {
    int64_t packets = 0;
    for (auto _ : state) {
        vq::trafficAnalysis analysis;
        vq::captureStreamMap streams;
        if (!analysis.run(capture().path, streams, nullptr) || streams.size() != 2) {
            state.SkipWithError("the capture was not analysed");
            return;
        }
        benchmark::DoNotOptimize(analysis.report.data());
        packets += kPackets;
    }
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(analysisPackets)->Unit(benchmark::kMillisecond)->UseRealTime();

void tsharkPackets(benchmark::State& state) {
    if (run("command -v tshark").empty()) {
        state.SkipWithError("tshark is not available");
        return;
    }
    int64_t packets = 0;
    for (auto _ : state) {
        const std::string out = run("tshark -n -r '" + capture().path + "' -q -z rtp,streams 2>/dev/null");
        if (out.find("0x11111111") == std::string::npos) {
            state.SkipWithError("tshark found no stream");
            return;
        }
        packets += kPackets;
    }
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(tsharkPackets)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
