// The traffic analysis against real peers: a call of sipp's client to sipp's server with its
// recorded media, captured by tcpdump in a network namespace of its own, reads as tshark reads it.
#include "common/commandTools.h"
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
    const std::string ns = "vqcap" + std::to_string(getpid());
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

} // namespace
} // namespace vq::test
