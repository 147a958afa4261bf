// The sip layer's binding of a real rtp layer: what a call's agreed media lists hand the rtp
// layer's codecs.
#include "media/codec/codecCatalogue.h"
#include "media/codec/videoCodecs.h"
#include "media/layers/rtp.h"
#include "sip/layer/rtpMediaAdapter.h"
#include "sip/stack/MediaDescription.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace vq;

namespace {

struct listOwner {
    MediaDescription* last = nullptr;
    ~listOwner()
    {
        if (last)
            MediaDescription::DeleteWholeList(last);
    }
    void add(const char* encoding, int pt, const char* address, int port, const char* fmtp)
    {
        last = new MediaDescription(encoding, "video", "RTP/AVP", 0, pt, address, port, fmtp, last);
    }
};

} // namespace

// An offer of H.264 under two payload types with different format parameters: the local codec
// takes the parameters of the payload type the answer agreed on (RFC 3264 §6.1), and falls back
// to the first line of the same encoding when no remote line has that payload type.
TEST(RtpMediaAdapterTest, EachCodecTakesTheFmtpOfItsOwnPayloadType)
{
    const struct {
        int localPt;
        const char* answer;
    } rows[] = {
        {97, "profile-level-id=42e01f;packetization-mode=1"},
        {96, "profile-level-id=42e00a;packetization-mode=0"},
        {98, "profile-level-id=42e00a;packetization-mode=0"},
    };
    for (const auto& row : rows) {
        rtp layer;
        layer.setMediaType("video");
        auto codec = makeCodecByClassName("h264");
        ASSERT_TRUE(codec);
        layer.addCodec(codec);
        ASSERT_TRUE(codec->createStack());
        listOwner remote, local;
        remote.add("H264/90000", 96, "192.0.2.20", 6000, "profile-level-id=42e00a;packetization-mode=0");
        remote.add("H264/90000", 97, "192.0.2.20", 6000, "profile-level-id=42e01f;packetization-mode=1");
        local.add("H264/90000", row.localPt, "192.0.2.10", 4000, "");
        rtpMediaAdapter adapter(layer);
        sipMediaBinding::mediaStart start;
        start.local = local.last;
        start.remote = remote.last;
        start.outgoing = false;
        start.localAddress = "192.0.2.10";
        start.localPort = "4000";
        start.remoteAddress = "192.0.2.20";
        start.remotePort = "6000";
        start.codecNames = {"H264/90000"};
        start.payloadTypes = {row.localPt};
        start.session = "leg-a";
        ASSERT_TRUE(adapter.newMedia(start));
        EXPECT_EQ(local.last->GetFmtp(), row.answer) << row.localPt;
        EXPECT_EQ(codec->getPayloadTypeTx(), row.localPt);
        layer.close();
    }
}

// The far end's bandwidth lines reach the H.264 encoder with the call's media: b=TIAS as it is,
// b=AS less the packets' headers (5 %), each a tenth above the encoder's target; without either
// the codec keeps its rate.
TEST(RtpMediaAdapterTest, OfferedBandwidthLinesHoldTheH264EncodersRate)
{
    const struct {
        const char* lines;
        int rate;
    } rows[] = {{"b=TIAS:200000\r\n", 180000}, {"b=AS:128\r\n", 109440}, {"", 352000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lines);
        const std::string sdp = std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\n"
                                            "t=0 0\r\nm=video 6000 RTP/AVP 96\r\n") +
                                row.lines + "a=rtpmap:96 H264/90000\r\n";
        MediaDescription* parsed = parseSdp(sdp.c_str());
        ASSERT_TRUE(parsed);
        listOwner remote, local;
        remote.last = parsed;
        local.add("H264/90000", 96, "192.0.2.10", 4000, "");
        rtp layer;
        layer.setMediaType("video");
        auto codec = makeCodecByClassName("h264");
        ASSERT_TRUE(codec);
        layer.addCodec(codec);
        ASSERT_TRUE(codec->createStack());
        rtpMediaAdapter adapter(layer);
        sipMediaBinding::mediaStart start;
        start.local = local.last;
        start.remote = remote.last;
        start.localAddress = "192.0.2.10";
        start.localPort = "4000";
        start.remoteAddress = "192.0.2.20";
        start.remotePort = "6000";
        start.codecNames = {"H264/90000"};
        start.payloadTypes = {96};
        start.session = "leg-a";
        ASSERT_TRUE(adapter.newMedia(start));
        EXPECT_EQ(static_cast<h264*>(codec.get())->getEngine()->GetBitRateSetting(), row.rate);
        layer.close();
    }
}

// A leg agreed receive-only (RFC 3264 §6.1) leaves its codec not sending; the same leg started
// again send-and-receive sends again.
TEST(RtpMediaAdapterTest, AReceiveOnlyLegsCodecSendsNothingUntilStartedSendrecv)
{
    rtp layer;
    layer.setMediaType("video");
    auto codec = makeCodecByClassName("h264");
    ASSERT_TRUE(codec);
    layer.addCodec(codec);
    ASSERT_TRUE(codec->createStack());
    listOwner remote, local;
    remote.add("H264/90000", 96, "192.0.2.20", 6000, "");
    local.add("H264/90000", 96, "192.0.2.10", 4000, "");
    rtpMediaAdapter adapter(layer);
    for (const bool receiveOnly : {true, false, true}) {
        sipMediaBinding::mediaStart start;
        start.local = local.last;
        start.remote = remote.last;
        start.localAddress = "192.0.2.10";
        start.localPort = "4000";
        start.remoteAddress = "192.0.2.20";
        start.remotePort = "6000";
        start.codecNames = {"H264/90000"};
        start.payloadTypes = {96};
        start.session = "leg-r";
        start.receiveOnly = receiveOnly;
        ASSERT_TRUE(adapter.newMedia(start));
        // The leg alone sends nothing: the entry's codec stays on for the other legs.
        EXPECT_TRUE(codec->isEnabled()) << receiveOnly;
        const auto leg = layer.findStream("leg-r");
        ASSERT_TRUE(leg) << receiveOnly;
        EXPECT_EQ(leg->receiveOnly.load(), receiveOnly);
        adapter.endMedia("192.0.2.10", "4000", "192.0.2.20", "6000", "leg-r");
    }
    layer.close();
}
