// The traffic analysis against real peers: a call of sipp's client to sipp's server with its
// recorded media, captured by tcpdump in a network namespace of its own, reads as tshark reads it;
// captures that scapy writes are read within their bytes.
#include "common/commandTools.h"
#include "common/netSlot.h"
#include "common/tempFolder.h"

#include "elements/media/trafficAnalysis.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>

namespace vq::test {
namespace {

TEST(trafficAnalysisPeers, sippCallReadsAsTsharkReadsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    for (const char* tool : {"sipp", "tcpdump", "tshark", "ip"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    tempDir dir;
    const netSlot slot;   // the namespace name
    if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
    const std::string ns = slot.name("vqcap");
    const std::string d = dir.path.string();
    // sipp's client plays its recorded media from pcap/ under the working folder.
    const std::string script =
        "cd " + d + " && mkdir -p pcap && cp /usr/share/sip-tester/*.pcap pcap/ 2>/dev/null; "
        "ip netns add " + ns + " && ip netns exec " + ns + " ip link set lo up && "
        "{ ip netns exec " + ns + " tcpdump -i lo -U -w call.pcap udp >/dev/null 2>&1 & T=$!; "
        "ip netns exec " + ns + " tcpdump -i any -U -w any.pcap udp >/dev/null 2>&1 & A=$!; "
        "ip netns exec " + ns + " timeout 60 sipp -sn uas -i 127.0.0.1 -p 5070 -nostdin >/dev/null 2>&1 & U=$!; "
        "sleep 1.5; ip netns exec " + ns + " timeout 60 sipp -sn uac_pcap 127.0.0.1:5070 -i 127.0.0.1 -p 5061 "
        "-m 1 -nostdin >/dev/null 2>&1; R=$?; sleep 1; kill $T $A $U; wait $T $A $U 2>/dev/null; echo sipp=$R; }; "
        "ip netns del " + ns;
    const std::string ran = commandOutput("sh -c '" + script + "'");
    ASSERT_NE(ran.find("sipp=0"), std::string::npos) << ran;

    trafficAnalysis analysis;
    captureStreamMap streams;
    ASSERT_TRUE(analysis.run(dir / "call.pcap", streams, nullptr)) << analysis.message;
    const std::string& r = analysis.report;
    EXPECT_NE(r.find("Session #1"), std::string::npos);
    EXPECT_EQ(r.find("Session #2"), std::string::npos);
    EXPECT_NE(r.find("call finished"), std::string::npos);
    // Requests in green pointing right, replies in purple pointing left.
    struct row {
        const char* label;
        const char* colour;
        bool right;
    };
    for (const row& l : {row{" INVITE ", "green", true}, row{" ACK ", "green", true}, row{" BYE ", "green", true},
                         row{" 200 OK ", "purple", false}}) {
        const size_t at = r.find(l.label);
        ASSERT_NE(at, std::string::npos) << l.label;
        const size_t lineStart = r.rfind("<h2 style='color:", at);
        const size_t lineEnd = r.find("</tt></h2>", at);
        const std::string ladder = r.substr(lineStart, lineEnd - lineStart);
        EXPECT_EQ(ladder.rfind(std::string("<h2 style='color:") + l.colour + ";'>", 0), 0u) << ladder;
        EXPECT_EQ(ladder.find(l.right ? "&#9658;" : "&#9668;") != std::string::npos, true) << ladder;
    }

    // tshark's streams: SSRC, packets and lost, for the streams we confirmed.
    auto sameAsTshark = [](const std::string& file, const captureStreamMap& streams) {
        std::istringstream lines(commandOutput("tshark -r " + file + " -q -z rtp,streams 2>/dev/null"));
        std::string line;
        int compared = 0;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string start, end, src, srcPort, dst, dstPort, ssrc, payload, packets, lost;
            if (!(words >> start >> end >> src >> srcPort >> dst >> dstPort >> ssrc >> payload >> packets >> lost)) continue;
            if (ssrc.rfind("0x", 0) != 0) continue;
            auto found = streams.find(uint32_t(std::stoul(ssrc, nullptr, 16)));
            if (found == streams.end()) continue;
            const captureStreamInfo& s = *found->second;
            EXPECT_EQ(std::to_string(s.count), packets) << line;
            const uint32_t ourLost = (s.sequences.back() - s.sequences.front() + 1) - s.count;
            EXPECT_EQ(std::to_string(ourLost), lost) << line;
            ++compared;
        }
        EXPECT_GE(compared, 1) << "no stream of the call was confirmed in " << file;
    };
    sameAsTshark(dir / "call.pcap", streams);
    EXPECT_NE(r.find("count:" + std::to_string(streams.begin()->second->count) + " lost:0"), std::string::npos);

    // What "tcpdump -i any" writes (Linux cooked capture v2) reads as tshark reads it too.
    const std::string any = readFile(dir / "any.pcap");
    ASSERT_GE(any.size(), 24u);
    EXPECT_EQ(uint8_t(any[20]) | uint8_t(any[21]) << 8, 276) << "tcpdump -i any wrote another link type";
    trafficAnalysis cooked;
    captureStreamMap cookedStreams;
    ASSERT_TRUE(cooked.run(dir / "any.pcap", cookedStreams, nullptr)) << cooked.message;
    EXPECT_NE(cooked.report.find("call finished"), std::string::npos);
    sameAsTshark(dir / "any.pcap", cookedStreams);

    // The same call in pcapng, as editcap writes it, is refused with a message.
    if (haveTool("editcap")) {
        ASSERT_EQ(std::system(("editcap -F pcapng " + dir / "call.pcap" + " " + dir / "call.pcapng").c_str()), 0);
        trafficAnalysis refused;
        captureStreamMap none;
        EXPECT_FALSE(refused.run(dir / "call.pcapng", none, nullptr));
        EXPECT_NE(refused.message.find("pcapng"), std::string::npos) << refused.message;
        EXPECT_TRUE(none.empty());
    }
}

// Captures written by scapy: one call with two RTP streams under each link header, and a file of
// broken records. Each is read without a read past its captured bytes (the sanitizers watch), a
// stream of 22 packets is confirmed and one of 21 is not.
TEST(trafficAnalysisPeers, scapyCapturesAreReadOrSkippedWithinTheirBytes) {
    const char* python = "/usr/bin/python3";
    if (std::system((std::string(python) + " -c 'import scapy.all' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "python3-scapy is not installed";
    tempDir dir;
    const std::string script = dir / "make.py";
    writeFile(script, R"(import struct, sys
from scapy.all import Ether, IP, IPv6, UDP, ARP, Raw, wrpcap
from scapy.layers.l2 import CookedLinux, CookedLinuxV2
out = sys.argv[1]
a, b = '10.0.0.1', '10.0.0.2'
def sip(first, cseq):
    return (first + '\r\nVia: SIP/2.0/UDP ' + a + ';branch=z9hG4bK1\r\nFrom: <sip:alice@' + a + '>;tag=1\r\n'
            'To: <sip:bob@' + b + '>\r\nCall-ID: scapy-1\r\nCSeq: ' + cseq +
            '\r\nContent-Length: 0\r\n\r\n').encode()
def rtp(i, ssrc):
    return struct.pack('!BBHII', 0x80, 0, i, i * 160, ssrc) + bytes(160)
def udp(src, sport, dst, dport, payload):
    return IP(src=src, dst=dst) / UDP(sport=sport, dport=dport) / Raw(payload)
call = [udp(a, 5060, b, 5060, sip('INVITE sip:bob@' + b + ' SIP/2.0', '1 INVITE')),
        udp(b, 5060, a, 5060, sip('SIP/2.0 200 OK', '1 INVITE')),
        udp(a, 5060, b, 5060, sip('ACK sip:bob@' + b + ' SIP/2.0', '1 ACK'))]
call += [udp(a, 6000, b, 7000, rtp(i, 0x22)) for i in range(22)]
call += [udp(b, 7000, a, 6000, rtp(i, 0x21)) for i in range(21)]
call += [udp(a, 5060, b, 5060, sip('BYE sip:bob@' + b + ' SIP/2.0', '2 BYE')),
         udp(b, 5060, a, 5060, sip('SIP/2.0 200 OK', '2 BYE'))]
def stamped(frames):
    for n, f in enumerate(frames):
        f.time = 1000 + n * 0.02
    return frames
wrpcap(out + '/ether.pcap', stamped([Ether(src='02:00:00:00:00:01', dst='02:00:00:00:00:02') / p for p in call]))
wrpcap(out + '/sll.pcap', stamped([CookedLinux(proto=0x800) / p for p in call]))
wrpcap(out + '/sll2.pcap', stamped([CookedLinuxV2(proto=0x800) / p for p in call]))
invite = bytes(Ether() / call[0])
broken = [Raw(invite[:n]) for n in (5, 14, 20, 33, 41)]
broken += [Ether() / IPv6(src='::1', dst='::2') / UDP(sport=5060, dport=5060) / Raw(sip('INVITE sip:x SIP/2.0', '1 INVITE')),
           Ether() / ARP(),
           Ether() / IP(src=a, dst=b) / UDP(sport=5060, dport=5060) / Raw(b'x' * 10050),
           Ether() / call[0]]
wrpcap(out + '/broken.pcap', stamped(broken), linktype=1)
)");
    ASSERT_EQ(std::system((std::string(python) + " " + script + " " + dir.path.string() + " 2>" + dir / "make.err").c_str()),
              0)
        << readFile(dir / "make.err");

    for (const char* file : {"ether.pcap", "sll.pcap", "sll2.pcap"}) {
        trafficAnalysis analysis;
        captureStreamMap streams;
        ASSERT_TRUE(analysis.run(dir / file, streams, nullptr)) << file << ": " << analysis.message;
        EXPECT_NE(analysis.report.find("Session #1"), std::string::npos) << file;
        EXPECT_NE(analysis.report.find("call finished"), std::string::npos) << file;
        ASSERT_EQ(streams.count(0x22), 1u) << file << ": the stream of 22 packets is not confirmed";
        EXPECT_EQ(streams.at(0x22)->count, 22u) << file;
        EXPECT_EQ(streams.count(0x21), 0u) << file << ": the stream of 21 packets is confirmed";
    }
    // The broken records are passed over; the INVITE after the oversized one still makes its dialog.
    trafficAnalysis analysis;
    captureStreamMap streams;
    ASSERT_TRUE(analysis.run(dir / "broken.pcap", streams, nullptr)) << analysis.message;
    EXPECT_EQ(analysis.dialogs.size(), 1u);
    EXPECT_TRUE(streams.empty());
}

} // namespace
} // namespace vq::test
