// RTP and RTCP against other programs: the packets we build are dissected by tshark without
// malformed marks; sipp's reference captures parse to their events and payloads; ffmpeg's SRTP
// stream, keyed by the crypto attribute of its own SDP, is unprotected by our context.
#include "media/RTCPData.h"
#include "media/RTPRFC2833Data.h"
#include "media/SRTPContext.h"

#include "common/tempFolder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

using Bytes = std::vector<uint8_t>;

bool haveProgram(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

Bytes bytesOf(BasicObject& o)
{
    const uint8_t* d = o.GetDataBytes();
    return Bytes(d, d + o.GetDataLength());
}

// IPv4 and UDP around a payload, for a capture of link type "raw IP".
Bytes udpDatagram(uint16_t port, const Bytes& payload)
{
    const size_t total = 20 + 8 + payload.size();
    Bytes d = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 2};
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += (d[i] << 8) | d[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    d[10] = uint8_t(~sum >> 8);
    d[11] = uint8_t(~sum);
    const size_t udpLength = 8 + payload.size();
    const Bytes udp = {0x13, 0x88, uint8_t(port >> 8), uint8_t(port), uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0};
    d.insert(d.end(), udp.begin(), udp.end());
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

void writeCapture(const std::string& path, const std::vector<Bytes>& datagrams)
{
    pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
    ASSERT_NE(dead, nullptr);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dumper, nullptr);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        pcap_pkthdr h{};
        h.ts.tv_sec = 1700000000;
        h.ts.tv_usec = static_cast<suseconds_t>(i * 20000);
        h.caplen = h.len = static_cast<bpf_u_int32>(datagrams[i].size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h, datagrams[i].data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

TEST(rtpWire, tsharkDissectsOurPacketsWithoutMalformedMarks)
{
    if (!haveProgram("tshark"))
        GTEST_SKIP() << "tshark is not installed";
    RTPData audio(nullptr, nullptr, 0, nullptr);
    const Bytes alaw(160, 0xD5);
    audio.Build(8, 1000, 160000, 0x01020304, alaw.data(), 160, 1);

    RTPRFC2833Data event(nullptr, nullptr, 0, nullptr);
    event.Build(101, 1001, 160000, 0x01020304, nullptr, 0, 0);
    event.BuildEvent(5, 1, 800, 10);

    RTCPData report(nullptr, nullptr, 0, nullptr);
    auto* sr = new RTCPEntity(nullptr, nullptr, 0, nullptr);
    sr->SetPacketType(RTCP_SR);
    sr->SetSSRC(0x01020304);
    sr->SetPacketCount(50);
    sr->SetOctetCount(8000);
    auto* block = new RTCPReportBlock(nullptr, nullptr, 0, nullptr);
    block->SetSSRC(0x0A0B0C0D);
    block->SetHighestSequence(4242);
    sr->SetReportBlock(block);
    auto* chunk = new RTCPChunk(nullptr, nullptr, 0, nullptr);
    chunk->SetSSRC(0x01020304);
    auto* cname = new RTCPItem(nullptr, nullptr, 0, nullptr);
    cname->SetType(RTCP_SDES_CNAME);
    cname->SetText("quillmar@127.0.0.1");
    auto* name = new RTCPItem(nullptr, nullptr, 0, cname);
    name->SetType(RTCP_SDES_NAME);
    name->SetText("Velotra Quillmar");
    chunk->SetItems(name);
    auto* sdes = new RTCPEntity(nullptr, nullptr, 0, sr);
    sdes->SetPacketType(RTCP_SDES);
    sdes->SetChunk(chunk);
    report.SetEntities(sdes);
    report.Encode();

    RTCPData app(nullptr, nullptr, 0, nullptr);
    auto* a = new RTCPEntity(nullptr, nullptr, 0, nullptr);
    a->SetPacketType(RTCP_APP);
    a->SetCount(1);
    a->SetSSRC(0x01020304);
    a->SetAppName("VQMX");
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    a->SetAppData(data, 6);
    app.SetEntities(a);
    app.Encode();

    test::tempDir dir;
    const std::string path = dir / "ours.pcap";
    writeCapture(path, {udpDatagram(5004, bytesOf(audio)), udpDatagram(5004, bytesOf(event)),
                        udpDatagram(5005, bytesOf(report)), udpDatagram(5005, bytesOf(app))});
    const std::string out = run("tshark -r " + path +
                                " -d udp.port==5004,rtp -d udp.port==5005,rtcp -o rtpevent.event_payload_type_value:101"
                                " -T fields -E 'separator=|' -e rtp.p_type -e rtp.marker -e rtp.seq -e rtpevent.event_id"
                                " -e rtpevent.end_of_event -e rtpevent.duration -e rtcp.pt -e rtcp.sdes.text"
                                " -e rtcp.app.name -e _ws.malformed -e _ws.expert.severity 2>/dev/null");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_EQ(lines[0], "8|1|1000||||||||") << out;
    EXPECT_EQ(lines[1], "101|0|1001|5|1|800|||||") << out;
    EXPECT_EQ(lines[2], "||||||200,202|quillmar@127.0.0.1,Velotra Quillmar|||") << out;
    EXPECT_EQ(lines[3], "||||||204||VQMX||") << out;
}

// The UDP payloads of an Ethernet/IPv4 capture.
std::vector<Bytes> udpPayloads(const char* path)
{
    std::vector<Bytes> out;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path, error);
    if (!p)
        return out;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p, &h, &d) == 1) {
        if (h->caplen < 14 + 20 + 8 || d[12] != 0x08 || d[13] != 0x00 || d[14 + 9] != 17)
            continue;
        const size_t ip = size_t(d[14] & 0x0F) * 4;
        const size_t udp = 14 + ip;
        if (h->caplen < udp + 8)
            continue;
        const size_t length = size_t((d[udp + 4] << 8) | d[udp + 5]);
        if (length < 8 || udp + length > h->caplen)
            continue;
        out.emplace_back(d + udp + 8, d + udp + length);
    }
    pcap_close(p);
    return out;
}

TEST(rtpWire, sippReferenceCapturesParse)
{
    const char* dtmf = "/usr/share/sip-tester/dtmf_2833_1.pcap";
    const char* alaw = "/usr/share/sip-tester/g711a.pcap";
    if (access(dtmf, R_OK) != 0 || access(alaw, R_OK) != 0)
        GTEST_SKIP() << "sipp's captures (sip-tester) are not installed";

    const std::vector<Bytes> events = udpPayloads(dtmf);
    ASSERT_EQ(events.size(), 10u);
    int ends = 0;
    for (const Bytes& e : events) {
        RTPRFC2833Data packet(nullptr, e.data(), static_cast<int>(e.size()), nullptr);
        EXPECT_EQ(packet.GetPayloadType(), 101);
        ASSERT_TRUE(packet.ParseEvent());
        EXPECT_EQ(packet.GetDigit(), '1');
        ends += packet.GetEnd();
    }
    EXPECT_EQ(ends, 3);  // the end packet is sent three times

    const std::vector<Bytes> audio = udpPayloads(alaw);
    ASSERT_EQ(audio.size(), 236u);
    uint16_t previous = 0;
    for (size_t i = 0; i < audio.size(); ++i) {
        RTPData packet(nullptr, audio[i].data(), static_cast<int>(audio[i].size()), nullptr);
        EXPECT_EQ(packet.GetPayloadType(), 8);
        EXPECT_EQ(packet.GetPayloadLength(true), 240);  // 30 ms of A-law at 8 kHz
        if (i) {
            EXPECT_EQ(packet.GetSequenceNumber(), uint16_t(previous + 1));
        }
        previous = packet.GetSequenceNumber();
    }
}

// Two UDP sockets on consecutive loopback ports (RTP and RTCP).
struct PortPair {
    int rtp = -1, rtcp = -1;
    uint16_t port = 0;
    PortPair()
    {
        for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
            int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(addr);
            if (bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ntohs(addr.sin_port) % 2 == 0) {
                const uint16_t p = ntohs(addr.sin_port);
                addr.sin_port = htons(uint16_t(p + 1));
                if (bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
                    rtp = a, rtcp = b, port = p;
                    break;
                }
            }
            close(a);
            close(b);
        }
    }
    ~PortPair()
    {
        if (rtp >= 0)
            close(rtp);
        if (rtcp >= 0)
            close(rtcp);
    }
};

TEST(rtpWire, ffmpegSrtpStreamIsUnprotectedWithTheKeysOfItsCryptoAttribute)
{
    if (!haveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    PortPair ports;
    ASSERT_NE(ports.port, 0);
    test::tempDir dir;
    const std::string sdp = dir / "out.sdp";
    const std::string key = "4fl6DT4Bi+DWT6MsBt5BOQ7Gda1Jiv7rtpYLOqvm";
    const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=1000:sample_rate=8000:duration=1"
                                " -c:a pcm_alaw -ac 1 -f rtp -srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params " +
                                key + " -sdp_file " + sdp + " srtp://127.0.0.1:" + std::to_string(ports.port) +
                                "?pkt_size=172 >" + (dir / "ffmpeg.log") + " 2>&1";
    std::atomic<bool> done{false};
    std::thread sender([&] {
        std::system(command.c_str());
        done = true;
    });
    std::vector<Bytes> received;
    for (;;) {
        pollfd pfd{ports.rtp, POLLIN, 0};
        const int ready = poll(&pfd, 1, 500);
        if (ready > 0) {
            Bytes b(2048);
            const ssize_t n = recv(ports.rtp, b.data(), b.size(), 0);
            if (n > 0) {
                b.resize(size_t(n));
                received.push_back(std::move(b));
            }
        } else if (done) {
            break;
        }
    }
    sender.join();
    ASSERT_FALSE(received.empty()) << test::readFile(dir / "ffmpeg.log");

    const std::string description = test::readFile(sdp);
    const size_t at = description.find("a=crypto:");
    ASSERT_NE(at, std::string::npos) << description;
    SRTPContext receive;
    ASSERT_TRUE(receive.ProcessCryptoAttribute(description.substr(at).c_str(), nullptr, nullptr)) << description;
    ASSERT_TRUE(receive.DeriveKeys());
    int samples = 0;
    for (Bytes& p : received) {
        ASSERT_GT(p.size(), 12u + 10u);
        receive.SetSequence(static_cast<uint16_t>((p[2] << 8) | p[3]));
        receive.SetSSRC((uint32_t(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11]);
        receive.SetMarkerPT(p[1]);
        receive.SetTimestamp((uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7]);
        ASSERT_TRUE(receive.CheckAuthentication(p.data(), static_cast<int>(p.size())));
        const int n = static_cast<int>(p.size()) - 10 - 12;
        ASSERT_EQ(receive.Decrypt(p.data() + 12, n, p.data() + 12), n);
        EXPECT_EQ(p[1] & 0x7F, 8);
        samples += n;
    }
    // One second of A-law at 8 kHz, all of it decrypted to A-law octets of a loud tone (never
    // the code of silence, 0xD5, throughout a packet).
    EXPECT_EQ(samples, 8000);
    for (Bytes& p : received)
        EXPECT_NE(std::count(p.begin() + 12, p.end() - 10, 0xD5), std::ptrdiff_t(p.size() - 22));
}

} // namespace
} // namespace vq
