// The capture reader and the SIP/RTP report: dialogs and their ladders, stream counts and losses,
// the three link headers, and files or frames it must refuse or skip without reading past them.
#include "captureBuilder.h"
#include "common/tempFolder.h"

#include "elements/media/trafficAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vq::test {
namespace {

const char* const alice = "10.0.0.1";
const char* const bob = "10.0.0.2";

std::string sipText(const std::string& first, const std::string& callId, const std::string& cseq,
                    const std::string& sdpAddress = "", int sdpPort = 0, const std::string& extra = "") {
    std::string body;
    if (!sdpAddress.empty())
        body = "v=0\r\no=- 1 1 IN IP4 " + sdpAddress + "\r\ns=-\r\nc=IN IP4 " + sdpAddress + "\r\nt=0 0\r\nm=audio " +
               std::to_string(sdpPort) + " RTP/AVP 0\r\n";
    std::string text = first + "\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
                       "From: \"A\" <sip:alice@10.0.0.1:5060>;tag=1\r\nt: <sip:bob@10.0.0.2>\r\ni: " +
                       callId + "\r\nCSeq: " + cseq + "\r\n" + extra;
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A call with media from both sides, starting after the 200 and before the ACK; the forward
// stream misses the packets given.
captureBuilder callCapture(uint32_t link, int forwardPackets, std::vector<int> forwardMissing = {}) {
    captureBuilder c(link);
    c.raw(0.5, c.udpFrame(alice, 5060, bob, 5060, sipText("INVITE sip:bob@10.0.0.2 SIP/2.0", "c1", "1 INVITE", alice, 6000)));
    c.raw(1.0, c.udpFrame(bob, 5060, alice, 5060, sipText("SIP/2.0 200 OK", "c1", "1 INVITE", bob, 7000)));
    double t = 1.1;
    for (int i = 0; i < forwardPackets; ++i, t += 0.02) {
        if (std::find(forwardMissing.begin(), forwardMissing.end(), 100 + i) == forwardMissing.end())
            c.raw(t, c.udpFrame(alice, 6000, bob, 7000, captureBuilder::rtp(uint16_t(100 + i), 0x11111111)));
        c.raw(t + 0.01, c.udpFrame(bob, 7000, alice, 6000, captureBuilder::rtp(uint16_t(500 + i), 0x22222222)));
    }
    c.raw(1.2, c.udpFrame(alice, 5060, bob, 5060, sipText("ACK sip:bob@10.0.0.2 SIP/2.0", "c1", "1 ACK")));
    c.raw(t + 1, c.udpFrame(alice, 5060, bob, 5060, sipText("BYE sip:bob@10.0.0.2 SIP/2.0", "c1", "2 BYE")));
    c.raw(t + 1.1, c.udpFrame(bob, 5060, alice, 5060, sipText("SIP/2.0 200 OK", "c1", "2 BYE")));
    return c;
}

struct analysed {
    bool ok = false;
    trafficAnalysis analysis;
    captureStreamMap streams;
    std::vector<int> progress;
};

void analyse(const captureBuilder& c, analysed& out) {
    tempDir dir;
    ASSERT_TRUE(c.save(dir / "c.pcap"));
    out.ok = out.analysis.run(dir / "c.pcap", out.streams, [&](int p) { out.progress.push_back(p); });
}

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(trafficAnalysis, finishedCallGivesOneSectionWithItsLadder) {
    analysed a;
    analyse(callCapture(1, 40, {110, 111, 112, 113, 114, 115, 116, 117, 118, 119}), a);
    ASSERT_TRUE(a.ok) << a.analysis.message;
    const std::string& r = a.analysis.report;
    EXPECT_EQ(r.rfind("<center><div><h1><font color=red><tt><b>Traffic Analysis</b>", 0), 0u);
    EXPECT_NE(r.find("Session #1"), std::string::npos);
    EXPECT_EQ(r.find("Session #2"), std::string::npos);
    EXPECT_NE(r.find("c1?alice@10.0.0.1?bob@10.0.0.2"), std::string::npos);
    EXPECT_NE(r.find("call finished"), std::string::npos);
    // 40 sent, 10 of them missing; the reverse complete.
    EXPECT_NE(r.find("src1 count:30 lost:10 delta:"), std::string::npos) << r;
    EXPECT_NE(r.find("src2 count:40 lost:0 delta:20.000000ms"), std::string::npos) << r;
    // The ladder in capture order; the media began before the ACK, so two markers precede it.
    const size_t invite = r.find("<h2 style='color:green;'><tt> 0.000 ");
    const size_t ok200 = r.find("&#8212; 200 OK &#8212;");
    const size_t media = r.find("<h2 style='color:olive;'><tt> 0.600 ");
    const size_t mediaBack = r.find("<h2 style='color:maroon;'><tt>&#9668;");
    const size_t ack = r.find(" ACK &#8212;");
    const size_t bye = r.find(" BYE &#8212;");
    ASSERT_NE(invite, std::string::npos);
    std::string dashes;
    for (int i = 0; i < 16; ++i) dashes += "&#8212;";
    EXPECT_NE(r.find(" 0.000 " + dashes + " INVITE " + dashes + "&#9658;"), std::string::npos);
    EXPECT_LT(invite, ok200);
    EXPECT_LT(ok200, media);
    EXPECT_LT(media, mediaBack);
    EXPECT_LT(mediaBack, ack);
    EXPECT_LT(ack, bye);
    EXPECT_EQ(count(r, "style='color:purple;'><tt>&#9668;"), 2u);
    EXPECT_EQ(count(r, "style='color:green;'><tt>"), 3u);
    EXPECT_EQ(count(r, "MEDIA"), 4u);
    // Both streams are confirmed and handed over; the progress only grows.
    EXPECT_EQ(a.streams.size(), 2u);
    ASSERT_FALSE(a.progress.empty());
    EXPECT_TRUE(std::is_sorted(a.progress.begin(), a.progress.end()));
    EXPECT_GE(a.progress.back(), 95);
}

TEST(trafficAnalysis, registrationExpiresWithinTheCapture) {
    for (double lasting : {100.0, 30.0}) {
        captureBuilder c;
        c.udp(10, alice, 5060, bob, 5060, sipText("REGISTER sip:10.0.0.2 SIP/2.0", "r1", "1 REGISTER", "", 0, "Expires: 60\r\n"));
        c.udp(10.1, bob, 5060, alice, 5060, sipText("SIP/2.0 200 OK", "r1", "1 REGISTER"));
        c.udp(10 + lasting, alice, 9, bob, 9, "x");
        // A dialog of OPTIONS only stays out of the report.
        c.udp(11, alice, 5060, bob, 5060, sipText("OPTIONS sip:bob@10.0.0.2 SIP/2.0", "o1", "1 OPTIONS"));
        c.udp(11.1, bob, 5060, alice, 5060, sipText("SIP/2.0 200 OK", "o1", "1 OPTIONS"));
        analysed a;
        analyse(c, a);
        ASSERT_TRUE(a.ok);
        EXPECT_NE(a.analysis.report.find("session registered"), std::string::npos);
        EXPECT_EQ(a.analysis.report.find("but expired!") != std::string::npos, lasting > 60) << lasting;
        EXPECT_EQ(count(a.analysis.report, "Session #"), 1u);
    }
}

TEST(trafficAnalysis, streamIsConfirmedAfterTwentyTwoPacketsAndCountsAcrossTheWrap) {
    struct row {
        int packets;
        uint16_t first;
        bool confirmed;
    };
    for (row r : {row{21, 100, false}, row{22, 100, true}, row{40, 65520, true}}) {
        captureBuilder c;
        for (int i = 0; i < r.packets; ++i)
            c.udp(1 + i * 0.02, alice, 6000, bob, 7000, captureBuilder::rtp(uint16_t(r.first + i), 7));
        c.udp(3, alice, 6000, bob, 7000, captureBuilder::rtp(uint16_t(r.first + r.packets - 1), 7));   // a repeat
        analysed a;
        analyse(c, a);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(a.streams.size(), r.confirmed ? 1u : 0u) << r.packets;
        if (!r.confirmed) continue;
        const captureStreamInfo& s = *a.streams.at(7);
        EXPECT_EQ(s.count, uint32_t(r.packets));
        EXPECT_EQ(s.sequences.back() - s.sequences.front() + 1, uint32_t(r.packets));
        EXPECT_EQ(s.source, "10.0.0.1:6000");
        EXPECT_EQ(s.destination, "10.0.0.2:7000");
    }
}

TEST(trafficAnalysis, linkHeadersGiveTheSameStreamWithTheirLinkAddresses) {
    struct row {
        uint32_t link;
        const char* destinationMac;
    };
    for (row r : {row{1, "02:00:00:aa:bb:02"}, row{113, "02:00:00:aa:bb:01"}, row{276, "02:00:00:aa:bb:01"}}) {
        analysed a;
        analyse(callCapture(r.link, 25), a);
        ASSERT_TRUE(a.ok) << r.link << " " << a.analysis.message;
        EXPECT_NE(a.analysis.report.find("call finished"), std::string::npos) << r.link;
        ASSERT_EQ(a.streams.count(0x11111111), 1u) << r.link;
        const captureStreamInfo& s = *a.streams.at(0x11111111);
        EXPECT_EQ(s.sourceMac, "02:00:00:aa:bb:01") << r.link;
        EXPECT_EQ(s.destinationMac, r.destinationMac) << r.link;
        EXPECT_EQ(s.count, 25u);
    }
}

TEST(trafficAnalysis, unusableFilesAreRefusedWithAMessage) {
    struct row {
        uint32_t link, magic;
        const char* says;
    };
    for (row r : {row{1, 0x0a0d0d0a, "pcapng"}, row{1, 0xd4c3b2a1, "big-endian"}, row{105, 0xa1b2c3d4, "link type 105"},
                  row{1, 0x12345678, "not a pcap"}}) {
        captureBuilder c(r.link, r.magic);
        c.udp(1, alice, 5060, bob, 5060, sipText("INVITE sip:bob@10.0.0.2 SIP/2.0", "c1", "1 INVITE"));
        analysed a;
        analyse(c, a);
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.analysis.message.find(r.says), std::string::npos) << a.analysis.message;
        EXPECT_TRUE(a.analysis.report.empty());
    }
    trafficAnalysis missing;
    captureStreamMap streams;
    ASSERT_TRUE(missing.run("/nonexistent/capture.pcap", streams, nullptr));
    EXPECT_NE(missing.report.find("Traffic Analysis"), std::string::npos);
    EXPECT_EQ(missing.report.find("Session"), std::string::npos);
}

TEST(trafficAnalysis, brokenFramesAreSkippedWithoutReadingPastThem) {
    captureBuilder c;
    const std::string invite = sipText("INVITE sip:bob@10.0.0.2 SIP/2.0", "c1", "1 INVITE", alice, 6000);
    std::vector<uint8_t> whole = c.udpFrame(alice, 5060, bob, 5060, invite);
    for (size_t cut : {size_t(5), size_t(14), size_t(20), size_t(33), size_t(41)})   // cut inside each header
        c.raw(0.1, std::vector<uint8_t>(whole.begin(), whole.begin() + long(cut)));
    c.raw(0.2, c.udpFrame(alice, 5060, bob, 5060, invite, 0x86dd));        // not IPv4
    c.raw(0.3, c.udpFrame(alice, 5060, bob, 5060, invite, 0x0800, 4));     // IHL below 5
    c.raw(0.4, std::vector<uint8_t>(10001, 0x41));                         // over the record limit
    c.raw(0.5, c.udpFrame(alice, 5060, bob, 5060, invite, 0x0800, 6));     // with IP options
    c.raw(0.6, c.udpFrame(bob, 5060, alice, 5060, "SIP/2.0 garbage"));    // not a SIP message
    c.raw(0.7, c.udpFrame(bob, 5060, alice, 5060, "<script>SIP/2.0"));
    // A last record that claims more bytes than the file holds.
    c.raw(0.8, std::vector<uint8_t>(30, 0), 200);
    analysed a;
    analyse(c, a);
    ASSERT_TRUE(a.ok);
    // Only the INVITE behind the IP options made a dialog (left in state 1).
    ASSERT_EQ(a.analysis.dialogs.size(), 1u);
    EXPECT_EQ(a.analysis.dialogs.begin()->second.messages.size(), 1u);
    EXPECT_EQ(a.analysis.dialogs.begin()->second.offerPort, 6000);
    EXPECT_NE(a.analysis.report.find("bad state!"), std::string::npos);
}

TEST(trafficAnalysis, captureTextIsEscapedInTheReport) {
    captureBuilder c;
    c.udp(1, alice, 5060, bob, 5060, sipText("INVITE sip:bob@10.0.0.2 SIP/2.0", "<b>x</b>&", "1 INVITE"));
    c.udp(2, bob, 5060, alice, 5060, sipText("SIP/2.0 486 <i>Busy</i>", "<b>x</b>&", "1 INVITE"));
    analysed a;
    analyse(c, a);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.analysis.report.find("<b>x"), std::string::npos);
    EXPECT_EQ(a.analysis.report.find("<i>"), std::string::npos);
    EXPECT_NE(a.analysis.report.find("&lt;b&gt;x&lt;/b&gt;&amp;?alice"), std::string::npos);
    EXPECT_NE(a.analysis.report.find("486 &lt;i&gt;Busy&lt;/i&gt;"), std::string::npos);
}

TEST(trafficAnalysis, ladderLabelsAreCentredBetweenDashes) {
    struct row {
        std::string label;
        int dashes;
    };
    for (const row& r : {row{"0123456789", 14}, row{std::string(37, 'x'), 0}, row{std::string(38, 'x'), 0},
                         row{std::string(36, 'x'), 1}}) {
        const std::string right = ladderLine(r.label, 1.5, "green", true);
        EXPECT_EQ(count(right, "&#8212;"), size_t(2 * r.dashes)) << r.label.size();
        EXPECT_EQ(right.rfind("<h2 style='color:green;'><tt> 1.500 ", 0), 0u);
        const std::string left = ladderLine(r.label, 1.5, "purple", false);
        EXPECT_NE(left.find("&#9668;"), std::string::npos);
        EXPECT_NE(left.find(" 1.500</tt></h2></div></center>\n"), std::string::npos);
    }
}

TEST(trafficAnalysis, sdpGivesTheFirstMediaWithItsConnection) {
    struct row {
        const char* body;
        const char* address;
        int port;
    };
    for (const row& r : {row{"v=0\r\nc=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 0\r\nm=video 5000 RTP/AVP 96\r\n", "1.2.3.4", 4000},
                         row{"c=IN IP4 1.2.3.4\nm=audio 4000 RTP/AVP 0\nc=IN IP4 5.6.7.8\n", "5.6.7.8", 4000},
                         row{"m=audio 4000 RTP/AVP 0\r\n", "", -1}, row{"c=IN IP4 1.2.3.4\r\n", "", -1},
                         row{"c=IN IP4 1.2.3.4\r\nm=audio 70000 RTP/AVP 0\r\n", "", -1}}) {
        std::string address;
        uint16_t port = 0;
        const bool found = sdpFirstMedia(r.body, address, port);
        EXPECT_EQ(found, r.port >= 0) << r.body;
        if (found) {
            EXPECT_EQ(address, r.address);
            EXPECT_EQ(port, r.port);
        }
    }
}

} // namespace
} // namespace vq::test
