// The rtp layer through the agent protocol, on an agent stack whose other end is the kernel of a
// veth pair in a network namespace of the test's own: codecs created, listed, set, removed and
// written back as a definition that rebuilds the layer; datagrams from socat claimed by the
// layer only when they carry RTP version 2. Needs root and socat; skipped otherwise.
#include "agent/httpVethStack.h"
#include "media/codec/codecCatalogue.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vq::test {
namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class rtpLayerAgent : public vethStack {
protected:
    void SetUp() override
    {
        vethStack::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        session->ok("new/u1 h1 udp 4000");
        session->ok("new/r1 u1 rtp audio 0");
        EXPECT_NE(session->ok("new r1 codec pcmu").find("pcmu"), std::string::npos);
        EXPECT_NE(session->ok("new r1 codec pcma").find("pcma"), std::string::npos);
        EXPECT_NE(session->ok("new r1 codec telephone-event 101").find("telephone-event"), std::string::npos);
    }
    bool refused(const std::string& line)
    {
        std::string reply;
        return !session->command(line, reply);
    }
    // One datagram from the kernel end to the stack's rtp port.
    void sendDatagram(const std::string& octalBytes)
    {
        ASSERT_EQ(shell("printf '" + octalBytes + "' | timeout 5 socat -u - UDP4-DATAGRAM:" + std::string(stackAddress) +
                        ":4000"),
                  0);
    }
    std::string upstreamCount() { return session->ok("get r1 stats \"Upstream_Packet_Count\""); }
};

TEST_F(rtpLayerAgent, ListingInItsOrderWithTheCodecs)
{
    const auto all = lines(session->ok("get r1"));
    std::vector<std::string> own, codecLines;
    bool started = false;
    for (const auto& line : all) {
        started = started || line == "set r1 Buffering 0";
        if (!started)
            continue;
        (line.rfind("set r1 codec ", 0) == 0 ? codecLines : own).push_back(line);
    }
    EXPECT_EQ(own, (std::vector<std::string>{"set r1 Buffering 0", "read r1 Codecs pcmu pcma telephone-event",
                                             "set r1 Loopback 0", "read r1 Media_Type audio", "set r1 Source_Rate 0",
                                             "set r1 Open_Media 1", "set r1 Mime_Lowercase 0",
                                             "set r1 Negotiate_SRTP 0"}));
    // Ten common lines per codec, in codec order, between Media_Type and Source_Rate.
    ASSERT_EQ(codecLines.size(), 30u);
    EXPECT_EQ(codecLines[0], "set r1 codec pcmu Enabled 1");
    EXPECT_EQ(codecLines[6], "set r1 codec pcmu Packet_Duration 20");
    EXPECT_EQ(codecLines[10], "set r1 codec pcma Enabled 1");
    EXPECT_EQ(codecLines[27], "set r1 codec telephone-event Payload_Type_RX 101");

    session->ok("set r1 \"Negotiate_SRTP\" 1");
    const auto withSrtp = lines(session->ok("get r1"));
    ASSERT_GE(withSrtp.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(withSrtp.end() - 4, withSrtp.end()),
              (std::vector<std::string>{"set r1 Negotiate_SRTP 1", "set r1 SRTP_Authentication 1",
                                        "set r1 Encrypt_RTCP 1", "set r1 SRTP_Cypher 0"}));
    EXPECT_TRUE(refused("set r1 \"Route_To_Audio\" 1"));
}

TEST_F(rtpLayerAgent, CodecsSetRemovedAndStatistics)
{
    EXPECT_EQ(session->ok("get r1 stats \"Codec_List\""), "pcmu,pcma,telephone-event");
    session->ok("set r1 codec pcmu \"Packet_Duration\" 30");
    EXPECT_NE(session->ok("get r1 codec pcmu").find("set r1 codec pcmu Packet_Duration 30"), std::string::npos);
    EXPECT_TRUE(refused("set r1 codec pcmu \"Packet_Duration\" 0"));
    EXPECT_TRUE(refused("set r1 codec pcmu \"Enabled_Typo\" 1"));

    EXPECT_EQ(session->ok("remove r1 codec pcma"), "pcma");
    EXPECT_EQ(session->ok("get r1 stats \"Codec_List\""), "pcmu,telephone-event");
    EXPECT_TRUE(refused("get r1 codec pcma"));
    EXPECT_TRUE(refused("remove r1 codec pcma"));
    EXPECT_TRUE(refused("remove r1 codec gsm"));

    session->ok("set r1 \"addfile\" \"a.raw+first\"");
    session->ok("set r1 \"addfile\" \"b.raw+second\"");
    EXPECT_EQ(session->ok("query r1 \"filelist\""), "1) path:a.raw desc:first\n2) path:b.raw desc:second");
}

TEST_F(rtpLayerAgent, DefinitionRebuildsTheLayerWithItsCodecs)
{
    const std::string definition = session->ok("get r1 cfg");
    EXPECT_EQ(definition, "new/r1 \"u1\" rtp audio 0\nnew \"r1\" codec pcmu\nnew \"r1\" codec pcma\n"
                          "new \"r1\" codec telephone-event 101");
    // The same lines under another tag build a twin on the same udp layer.
    std::string replay = definition;
    for (size_t at; (at = replay.find("r1")) != std::string::npos;)
        replay.replace(at, 2, "r2");
    for (const auto& line : lines(replay))
        session->ok(line);
    EXPECT_EQ(session->ok("get r2 stats \"Codec_List\""), "pcmu,pcma,telephone-event");
    EXPECT_EQ(session->ok("get r2 cfg"), replay);
}

// Every class of the catalogue by its encoding name, on an audio or a video layer, with its
// identity and the common parameters. g726 shares payload type 110 with g7221, which was added
// first and so speaks for the entry.
TEST_F(rtpLayerAgent, EveryCodecClassByItsEncodingName)
{
    session->ok("new/rv u1 rtp video 0");
    for (const codecClassInfo& row : codecClasses()) {
        const std::string name = row.encodingName;
        if (name == "pcmu" || name == "pcma" || name == "telephone-event")
            continue; // already on r1
        const std::string layer = row.video ? "rv" : "r1";
        EXPECT_NE(session->ok("new " + layer + " codec \"" + name + "\"").find(name), std::string::npos) << name;
    }
    for (const codecClassInfo& row : codecClasses()) {
        const std::string name = row.encodingName;
        const std::string layer = row.video ? "rv" : "r1";
        std::string listing;
        if (name == "g726") {
            EXPECT_TRUE(refused("get r1 codec g726"));
            continue;
        }
        ASSERT_TRUE(session->command("get " + layer + " codec \"" + name + "\"", listing)) << name;
        const std::string prefix = "set " + layer + " codec " + name + " ";
        EXPECT_EQ(listing.rfind(prefix + "Enabled 1\n", 0), 0u) << listing;
        EXPECT_NE(listing.find(prefix + "Payload_Type_RX " + std::to_string(row.payloadType) + "\n"), std::string::npos)
            << listing;
        // AMR-WB takes its engine's 16000 Hz when the engine is made.
        const int rate = name == "amr-wb" ? 16000 : row.samplingRate;
        EXPECT_NE(listing.find(prefix + "Sampling_Rate " + std::to_string(rate) + "\n"), std::string::npos)
            << listing;
        EXPECT_NE(listing.find(prefix + "Allow_Dynamic_PT " + std::string(row.dynamicPt ? "1" : "0")), std::string::npos)
            << listing;
    }
    const std::string videoList = session->ok("get rv stats \"Codec_List\"");
    EXPECT_EQ(videoList, "h261,mpv,h263,theora,h264,mp4v-es,vp8,h265");
}

TEST_F(rtpLayerAgent, ClaimsOnlyRtpVersionTwoFromTheKernel)
{
    if (!haveTool("socat"))
        GTEST_SKIP() << "socat missing";
    const std::string rtpPacket = "\\200\\000\\000\\001\\000\\000\\000\\000\\001\\002\\003\\004abcdefgh";
    const std::string tlsRecord = "\\026\\376\\375\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000";
    for (int i = 0; i < 3; ++i)
        sendDatagram(rtpPacket);
    ASSERT_TRUE(eventually([&] { return upstreamCount() == "3"; })) << upstreamCount();
    for (int i = 0; i < 3; ++i)
        sendDatagram(tlsRecord);
    // A short one is claimed as well but, like every packet without a stream, makes no event.
    sendDatagram("\\200\\000\\000");
    ASSERT_TRUE(eventually([&] { return upstreamCount() == "4"; })) << upstreamCount();
    EXPECT_EQ(session->ok("get r1 stats \"Total_Count\""), "0");
    EXPECT_EQ(session->countEvents("vad"), 0u);
}

} // namespace
} // namespace vq::test
