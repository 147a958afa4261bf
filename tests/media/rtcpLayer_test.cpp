// The rtcp layer beside an rtp layer: per call leg one compound of a sender report (what the leg
// sent, a reception block once it received) and a source description, sent to the leg's RTP port
// + 1; received sender reports give the LSR and DLSR of the next blocks; its parameters,
// listing and definition. And the RTCP stack's SRTCP protection against libsrtp.
#include "core/protocol.h"
#include "media/RTCPStack.h"
#include "media/SRTPContext.h"
#include "media/codec/codecCatalogue.h"
#include "media/layers/rtcp.h"
#include "media/layers/rtp.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

class captureLayer : public protocol {
public:
    captureLayer() : protocol("udp") {}
    int sendDown(std::unique_ptr<msg> packet) override
    {
        sent.push_back(std::move(packet));
        return 1;
    }
    std::vector<std::unique_ptr<msg>> sent;
};

std::vector<RTCPEntity*> entitiesOf(const RTCPData& data)
{
    std::vector<RTCPEntity*> out;
    for (BasicObject* o = data.GetEntities() ? data.GetEntities()->GetFirst() : nullptr; o; o = o->GetNext())
        out.push_back(static_cast<RTCPEntity*>(o));
    return out;
}

std::vector<std::string> itemsOf(RTCPEntity& sdes)
{
    std::vector<std::string> out;
    RTCPChunk* chunk = sdes.GetChunks();
    for (BasicObject* o = chunk && chunk->GetItems() ? chunk->GetItems()->GetFirst() : nullptr; o; o = o->GetNext())
        out.push_back(static_cast<RTCPItem*>(o)->GetText());
    return out;
}

class rtcpLayerStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        rtpPort.setInstanceName("udp/4000");
        rtpPort.addProtocol("rtp/audio", &media);
        rtcpPort.setInstanceName("udp/4001");
        rtcpPort.addProtocol("rtcp", &layer);
        media.setTag("r1");
        media.setMediaType("audio");
        layer.setTag("c1");
        media.addCodec(makeCodecByClassName("g711u"));
        media.addCodec(makeCodecByClassName("rfc4733"));
        media.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000",
                       {"PCMU/8000", "telephone-event/8000"}, {0, 101}, {}, "leg");
        stream = media.findStream("leg");
    }
    void TearDown() override
    {
        layer.close();
        media.close();
        rtcpPort.removeProtocol("rtcp");
        rtpPort.removeProtocol("rtp/audio");
    }
    // The one compound the last cycle sent, decoded.
    std::unique_ptr<RTCPData> lastReport()
    {
        if (rtcpPort.sent.empty())
            return nullptr;
        const msg& m = *rtcpPort.sent.back();
        return std::make_unique<RTCPData>(nullptr, m.getData(-1), m.getLength(-1), nullptr);
    }

    captureLayer rtpPort, rtcpPort;
    rtp media;
    rtcp layer;
    std::shared_ptr<rtpInfo> stream;
};

TEST_F(rtcpLayerStack, ReportPerLegToTheRtpPortPlusOne)
{
    layer.callback();
    ASSERT_TRUE(rtcpPort.sent.empty()) << "no rtp layer bound: no report";
    layer.setRtp(&media);
    ASSERT_TRUE(stream);
    stream->packetsSent = 50;
    stream->octetsSent = 8000;
    layer.callback();
    // The leg that pcmu and telephone-event both hold is reported once.
    ASSERT_EQ(rtcpPort.sent.size(), 1u);
    EXPECT_EQ(rtcpPort.sent[0]->getL3Destination(), "192.0.2.1");
    EXPECT_EQ(rtcpPort.sent[0]->getL4Destination(), "6001");
    EXPECT_EQ(rtcpPort.sent[0]->getProtocol(), "rtcp");
    auto data = lastReport();
    const auto entities = entitiesOf(*data);
    ASSERT_EQ(entities.size(), 2u);
    EXPECT_EQ(entities[0]->GetPacketType(), RTCP_SR);
    EXPECT_EQ(entities[0]->GetSSRC(), stream->ssrc);
    EXPECT_EQ(entities[0]->GetPacketCount(), 50u);
    EXPECT_EQ(entities[0]->GetOctetCount(), 8000u);
    EXPECT_EQ(entities[0]->GetReportBlocks(), nullptr) << "nothing received: no block";
    // NTP of now.
    EXPECT_NEAR(double(entities[0]->GetNTPSeconds()), double(std::time(nullptr)) + 2208988800.0, 2.0);
    EXPECT_EQ(entities[1]->GetPacketType(), RTCP_SDES);
    EXPECT_EQ(itemsOf(*entities[1]), (std::vector<std::string>{"rtcp+rtcp", "rtcp"}));

    EXPECT_TRUE(layer.set("Cname", "vq@test"));
    EXPECT_TRUE(layer.set("Name", "bench one"));
    stream->remotePort = "65535";
    layer.callback();
    EXPECT_EQ(rtcpPort.sent.back()->getL4Destination(), "65536");
    data = lastReport();
    EXPECT_EQ(itemsOf(*entitiesOf(*data)[1]), (std::vector<std::string>{"vq@test", "bench one"}));
}

// Before its first RTP packet a leg reports as a receiver: an RR with its reception block, no
// sender information (RFC 3550 6.4); from then on an SR.
TEST_F(rtcpLayerStack, ReceiverReportUntilTheLegSends)
{
    layer.setRtp(&media);
    {
        std::lock_guard hold(media.getCodecMap().lock);
        stream->receivedCount = 10;
        stream->farEndSsrc = 0xCAFEF00D;
    }
    layer.callback();
    auto data = lastReport();
    ASSERT_TRUE(data);
    auto entities = entitiesOf(*data);
    ASSERT_EQ(entities.size(), 2u);
    EXPECT_EQ(entities[0]->GetPacketType(), RTCP_RR);
    EXPECT_EQ(entities[0]->GetSSRC(), stream->ssrc);
    ASSERT_NE(entities[0]->GetReportBlocks(), nullptr);
    EXPECT_EQ(entities[0]->GetReportBlocks()->GetSSRC(), 0xCAFEF00Du);
    const msg& wire = *rtcpPort.sent.back();
    EXPECT_EQ(wire.getData(-1)[1], RTCP_RR);
    EXPECT_EQ(wire.getData(-1)[3], 7); // header and SSRC, one block of six words
    {
        std::lock_guard hold(media.getCodecMap().lock);
        stream->packetsSent = 1;
    }
    layer.callback();
    data = lastReport();
    ASSERT_TRUE(data);
    EXPECT_EQ(entitiesOf(*data)[0]->GetPacketType(), RTCP_SR);
}

// The rtcp layer's report cycle runs on its own timer while its rtp layer may be removed: the
// removal waits until a cycle in progress has read the legs, and later cycles find no layer.
TEST(rtcpLayerRemoval, RtpLayerRemovedWhileReportsAreBuiltAndReceived)
{
    for (int round = 0; round < 100; ++round) {
        captureLayer rtpPort, rtcpPort;
        rtcp layer;
        rtcpPort.addProtocol("rtcp", &layer);
        auto media = std::make_unique<rtp>();
        rtpPort.addProtocol("rtp/audio", media.get());
        media->setMediaType("audio");
        media->addCodec(makeCodecByClassName("g711u"));
        media->newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000", {"PCMU/8000"}, {0}, {},
                        "leg");
        media->set("Negotiate_SRTP", "1");
        layer.setRtp(media.get());
        std::atomic<bool> started{false}, stop{false};
        std::thread timer([&] {
            // A receiver report as the far end would send it.
            const uint8_t report[] = {0x80, 201, 0, 1, 0x11, 0x22, 0x33, 0x44};
            while (!stop) {
                layer.callback();
                msg packet;
                packet.setData(report, int(sizeof report));
                layer.sendUp(packet);
                started = true;
            }
        });
        while (!started)
            std::this_thread::yield();
        rtpPort.removeProtocol("rtp/audio");
        media->close();
        media.reset();
        stop = true;
        timer.join();
        EXPECT_FALSE(layer.holdRtp()) << "round " << round;
        rtcpPort.removeProtocol("rtcp");
    }
}

TEST_F(rtcpLayerStack, ReceptionBlockWithLossJitterAndLastSenderReport)
{
    layer.setRtp(&media);
    {
        std::lock_guard hold(media.getCodecMap().lock);
        stream->receivedCount = 100;
        stream->lostCount = 10;
        stream->farEndSsrc = 0xCAFEF00D;
        stream->farEndSequence = 5;
        stream->sequenceCycles = 2;
        stream->jitter = 12.7;
    }
    // A sender report from the far end: its NTP middle bits become the LSR.
    RTCPEntity* sr = new RTCPEntity(nullptr, nullptr, 0, nullptr);
    sr->SetPacketType(RTCP_SR);
    sr->SetSSRC(0xCAFEF00D);
    sr->SetNTPSeconds(0x83AA7E80);
    sr->SetNTPFraction(0x12345678);
    RTCPData compound(nullptr, nullptr, 0, nullptr);
    compound.SetEntities(sr);
    const int n = compound.Encode();
    msg in;
    in.setData(compound.GetDataBytes(), n);
    EXPECT_EQ(layer.sendUp(in), 2);
    EXPECT_EQ(layer.getLastSR(), 0x7E801234u);

    layer.callback();
    auto data = lastReport();
    RTCPReportBlock* block = entitiesOf(*data)[0]->GetReportBlocks();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetSSRC(), 0xCAFEF00Du);
    EXPECT_EQ(block->GetFractionLost(), 23); // 10 of 110 expected, x 256
    EXPECT_EQ(block->GetCumulativeLost(), 10u);
    EXPECT_EQ(block->GetHighestSequence(), 0x20005u);
    EXPECT_EQ(block->GetJitter(), 12u);
    EXPECT_EQ(block->GetLSR(), 0x7E801234u);
    EXPECT_LT(block->GetDLSR(), 65536u); // well within a second

    // The next interval lost nothing: fraction 0, the cumulative count stays.
    {
        std::lock_guard hold(media.getCodecMap().lock);
        stream->receivedCount = 150;
    }
    layer.callback();
    data = lastReport();
    block = entitiesOf(*data)[0]->GetReportBlocks();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetFractionLost(), 0);
    EXPECT_EQ(block->GetCumulativeLost(), 10u);

    // Garbage and RR-only compounds are consumed and leave the LSR as it was.
    msg junk;
    junk.setData("\x01\x02", 2);
    EXPECT_EQ(layer.sendUp(junk), 2);
    EXPECT_EQ(layer.getLastSR(), 0x7E801234u);
}

TEST(rtcpStack, DelaySinceLastSenderReportNeverWraps)
{
    EXPECT_EQ(RTCPStack::DelaySinceLastSR(3500), 229376u);
    EXPECT_EQ(RTCPStack::DelaySinceLastSR(1500), 98304u);
    EXPECT_EQ(RTCPStack::DelaySinceLastSR(70000), 4587520u);
}

TEST_F(rtcpLayerStack, ListingAndDefinition)
{
    layer.setRtp(&media);
    layer.set("Cname", "a b");
    const std::string listing = layer.get();
    EXPECT_NE(listing.find("set c1 Cname a b\nset c1 Name rtcp"), std::string::npos) << listing;
    EXPECT_EQ(listing.substr(listing.size() - 4), "rtcp");
}

// SRTCP as the stack protects it opens with libsrtp under the same master key, and what libsrtp
// protects opens with the stack.
TEST(rtcpStack, SrtcpInteroperatesWithLibsrtp)
{
    uint8_t key[30];
    for (int i = 0; i < 30; ++i)
        key[i] = uint8_t(i * 7 + 1);
    auto context = [&] {
        auto c = std::make_unique<SRTPContext>();
        c->SetCipher(SRTP_CIPHER_AES_CM);
        c->SetTagLength(10);
        c->SetAuthentication(true);
        c->SetEncryption(true);
        c->SetRTCPEncryption(true);
        c->SetKey(key, key + 16);
        c->DeriveKeys();
        return c;
    };
    auto tx = context(), rx = context();
    RTCPStack stack("", 0, "", 0, 0, 0);
    ASSERT_TRUE(stack.SetupSRTCP(tx.get(), rx.get()));

    // The library may have been set up by another test already (a second srtp_init fails); what
    // this test sets up it shuts down again.
    const bool initialisedHere = srtp_init() == srtp_err_status_ok;
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_inbound;
    policy.key = key;
    srtp_t receiver = nullptr;
    ASSERT_EQ(srtp_create(&receiver, &policy), srtp_err_status_ok);

    // A receiver report: header, SSRC and one block.
    std::vector<uint8_t> plain{0x81, 201, 0, 7, 0x11, 0x22, 0x33, 0x44};
    for (int i = 0; i < 24; ++i)
        plain.push_back(uint8_t(i));
    std::vector<uint8_t> wire(plain.size() + 64);
    std::memcpy(wire.data(), plain.data(), plain.size());
    const int n = stack.ProtectRTCP(wire.data(), int(plain.size()), int(wire.size()), 0x11223344);
    ASSERT_EQ(n, int(plain.size()) + 4 + 10);
    int length = n;
    ASSERT_EQ(srtp_unprotect_rtcp(receiver, wire.data(), &length), srtp_err_status_ok);
    ASSERT_EQ(length, int(plain.size()));
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + length), plain);

    policy.ssrc.type = ssrc_any_outbound;
    srtp_t sender = nullptr;
    ASSERT_EQ(srtp_create(&sender, &policy), srtp_err_status_ok);
    std::memcpy(wire.data(), plain.data(), plain.size());
    length = int(plain.size());
    ASSERT_EQ(srtp_protect_rtcp(sender, wire.data(), &length), srtp_err_status_ok);
    const int opened = stack.UnprotectRTCP(wire.data(), length);
    ASSERT_EQ(opened, int(plain.size()));
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + opened), plain);
    // A changed octet fails authentication.
    std::memcpy(wire.data(), plain.data(), plain.size());
    length = int(plain.size());
    ASSERT_EQ(srtp_protect_rtcp(sender, wire.data(), &length), srtp_err_status_ok);
    wire[10] ^= 1;
    EXPECT_EQ(stack.UnprotectRTCP(wire.data(), length), 0);
    srtp_dealloc(sender);
    srtp_dealloc(receiver);
    if (initialisedHere)
        srtp_shutdown();
}

// An SRTP leg of the media type (its layer, codec and encoding) gets SRTCP reports under the
// layer's own key of that type, and SRTCP from the far end under its key gives the LSR.
void checkSrtcpOfALeg(const std::string& mediaType, const char* codecName, const std::string& encoding,
                      uint8_t payloadType)
{
    captureLayer rtpPort, rtcpPort;
    rtp media;
    rtcp layer;
    const std::string rtpName = "rtp/" + mediaType;
    rtpPort.setInstanceName("udp/4000");
    rtpPort.addProtocol(rtpName, &media);
    rtcpPort.setInstanceName("udp/4001");
    rtcpPort.addProtocol("rtcp", &layer);
    media.setMediaType(mediaType);
    media.set("Negotiate_SRTP", "1");
    media.init();
    auto codec = makeCodecByClassName(codecName);
    media.addCodec(codec);
    codec->createStack();
    uint8_t remoteKey[30];
    for (int i = 0; i < 30; ++i)
        remoteKey[i] = uint8_t(200 - i);
    SRTPContext remote;
    remote.SetKey(remoteKey, remoteKey + 16);
    std::string inlineKey;
    ASSERT_TRUE(remote.GetKeyBase64(inlineKey));
    // The leg's SRTP is set up by negotiation with the far end's attribute.
    media.newMedia(nullptr, nullptr, "1 AES_CM_128_HMAC_SHA1_80 inline:" + inlineKey, 0, "192.0.2.10", "4000",
                   "192.0.2.1", "6000", {encoding}, {payloadType}, {}, "leg", nullptr, nullptr);
    layer.setRtp(&media);
    layer.callback();
    ASSERT_EQ(rtcpPort.sent.size(), 1u);
    std::vector<uint8_t> wire(rtcpPort.sent[0]->getData(-1), rtcpPort.sent[0]->getData(-1) + rtcpPort.sent[0]->getLength(-1));

    uint8_t localKey[30];
    media.getSrtpKeying(mediaType, localKey, localKey + 16);
    const bool initialisedHere = srtp_init() == srtp_err_status_ok;
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_inbound;
    policy.key = localKey;
    srtp_t receiver = nullptr;
    ASSERT_EQ(srtp_create(&receiver, &policy), srtp_err_status_ok);
    int length = int(wire.size());
    ASSERT_EQ(srtp_unprotect_rtcp(receiver, wire.data(), &length), srtp_err_status_ok);
    RTCPData report(nullptr, wire.data(), length, nullptr);
    ASSERT_EQ(entitiesOf(report).size(), 2u);
    EXPECT_EQ(entitiesOf(report)[0]->GetPacketType(), RTCP_RR); // no RTP sent yet

    policy.ssrc.type = ssrc_any_outbound;
    policy.key = remoteKey;
    srtp_t sender = nullptr;
    ASSERT_EQ(srtp_create(&sender, &policy), srtp_err_status_ok);
    std::vector<uint8_t> sr{0x80, 200, 0, 6, 0xAB, 0xCD, 0, 1, 0x83, 0xAA, 0x7E, 0x80, 0x12, 0x34, 0x56, 0x78};
    sr.resize(28 + 64, 0);
    length = 28;
    ASSERT_EQ(srtp_protect_rtcp(sender, sr.data(), &length), srtp_err_status_ok);
    msg in;
    in.setData(sr.data(), length);
    layer.sendUp(in);
    EXPECT_EQ(layer.getLastSR(), 0x7E801234u);
    // The same report unprotected is refused.
    msg plain;
    std::vector<uint8_t> clear{0x80, 200, 0, 6, 0xAB, 0xCD, 0, 1, 0x83, 0xAA, 0x7F, 0x80, 0x12, 0x34, 0x56, 0x78};
    clear.resize(28, 0);
    plain.setData(clear.data(), 28);
    layer.sendUp(plain);
    EXPECT_EQ(layer.getLastSR(), 0x7E801234u);
    srtp_dealloc(sender);
    srtp_dealloc(receiver);
    if (initialisedHere)
        srtp_shutdown();
    layer.close();
    media.close();
    rtcpPort.removeProtocol("rtcp");
    rtpPort.removeProtocol(rtpName);
}

TEST(rtcpLayerSrtcp, ReportsAndReceivedReportsAreProtected)
{
    checkSrtcpOfALeg("audio", "g711u", "PCMU/8000", 0);
}

// A video leg's reports are protected with the video key, as its RTP is.
TEST(rtcpLayerSrtcp, AVideoLegsReportsAreProtectedWithTheVideoKey)
{
    checkSrtcpOfALeg("video", "h264", "H264/90000", 96);
}

} // namespace
} // namespace vq
