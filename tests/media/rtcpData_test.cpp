// RTCP compound packets: SR, RR, SDES and APP encoded to their RFC 3550 sizes and decoded back;
// BYE and XR stepped over; entities and items that run past the octets end the walk.
#include "framework/util/WOLQtime.h"
#include "media/RTCPData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(BasicObject& o)
{
    const uint8_t* d = o.GetDataBytes();
    return Bytes(d, d + o.GetDataLength());
}

std::vector<RTCPEntity*> entitiesOf(const RTCPData& data)
{
    std::vector<RTCPEntity*> out;
    for (BasicObject* o = data.GetEntities() ? data.GetEntities()->GetFirst() : nullptr; o; o = o->GetNext())
        out.push_back(static_cast<RTCPEntity*>(o));
    return out;
}

// An owner that records the LSR of the sender reports decoded for it.
struct ReportOwner : BasicObject, RTCPSenderReportSink {
    std::vector<uint32_t> lsr;
    void SetLastSR(uint32_t value) override { lsr.push_back(value); }
};

RTCPEntity* senderReport(BasicObject* list, uint32_t ssrc)
{
    auto* sr = new RTCPEntity(nullptr, nullptr, 0, list);
    sr->SetPacketType(RTCP_SR);
    sr->SetSSRC(ssrc);
    sr->SetNTPSeconds(0x83AA7E80);
    sr->SetNTPFraction(0x12345678);
    sr->SetRTPTimestamp(160);
    sr->SetPacketCount(1);
    sr->SetOctetCount(160);
    return sr;
}

RTCPEntity* sdes(BasicObject* list, uint32_t ssrc, const char* cname, const char* name)
{
    auto* chunk = new RTCPChunk(nullptr, nullptr, 0, nullptr);
    chunk->SetSSRC(ssrc);
    auto* c = new RTCPItem(nullptr, nullptr, 0, nullptr);
    c->SetType(RTCP_SDES_CNAME);
    c->SetText(cname);
    chunk->SetItems(c);
    if (name) {
        auto* n = new RTCPItem(nullptr, nullptr, 0, c);
        n->SetType(RTCP_SDES_NAME);
        n->SetText(name);
        chunk->SetItems(n);
    }
    auto* entity = new RTCPEntity(nullptr, nullptr, 0, list);
    entity->SetPacketType(RTCP_SDES);
    entity->SetChunk(chunk);
    return entity;
}

TEST(rtcpEntity, aFreshEntityIsVersionTwoWithLengthSixAndTheNtpTimeOfNow)
{
    const int64_t before = WOLQtime(nullptr);
    RTCPEntity e(nullptr, nullptr, 0, nullptr);
    const int64_t after = WOLQtime(nullptr);
    EXPECT_EQ(e.GetVersion(), 2);
    EXPECT_EQ(e.GetLength(), 6);
    EXPECT_GE(e.GetNTPSeconds(), uint32_t(before + 2208988800LL));
    EXPECT_LE(e.GetNTPSeconds(), uint32_t(after + 2208988800LL));
}

TEST(rtcpEntity, reportSizesFollowTheirBlocks)
{
    RTCPEntity sr(nullptr, nullptr, 0, nullptr);
    sr.SetPacketType(RTCP_SR);
    EXPECT_EQ(sr.Encode(), 28);
    EXPECT_EQ(bytesOf(sr)[0], 0x80);
    EXPECT_EQ(sr.GetLength(), 6);

    RTCPEntity rr(nullptr, nullptr, 0, nullptr);
    rr.SetPacketType(RTCP_RR);
    auto* block = new RTCPReportBlock(nullptr, nullptr, 0, nullptr);
    block->SetCumulativeLost(0x012345);
    block->SetFractionLost(0x40);
    rr.SetReportBlock(block);
    ASSERT_EQ(rr.Encode(), 32);
    const Bytes wire = bytesOf(rr);
    EXPECT_EQ(wire[0], 0x81);
    EXPECT_EQ(rr.GetLength(), 7);
    EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 16), (Bytes{0x40, 0x01, 0x23, 0x45}));
}

TEST(rtcpChunk, chunksEndWithOneToFourNullOctetsOnAWordBoundary)
{
    const struct {
        const char* cname;
        int size;
    } cases[] = {{"abcdefghijklm", 20}, {"abcdefghijklmn", 24}, {"", 8}, {"ab", 12}};
    for (const auto& c : cases) {
        RTCPChunk chunk(nullptr, nullptr, 0, nullptr);
        auto* item = new RTCPItem(nullptr, nullptr, 0, nullptr);
        item->SetType(RTCP_SDES_CNAME);
        item->SetText(c.cname);
        chunk.SetItems(item);
        EXPECT_EQ(chunk.Encode(), c.size) << c.cname;
        EXPECT_EQ(bytesOf(chunk).back(), 0);
    }
}

TEST(rtcpItem, privItemCarriesItsPrefixBesideTheTextLength)
{
    RTCPItem item(nullptr, nullptr, 0, nullptr);
    item.SetType(RTCP_SDES_PRIV);
    item.SetPrefix("ab");
    item.SetText("xyz");
    ASSERT_EQ(item.Encode(), 8);
    const Bytes wire = bytesOf(item);
    // The length counts the prefix-length octet, the prefix and the value (RFC 3550 6.5.8).
    EXPECT_EQ(wire, (Bytes{8, 6, 2, 'a', 'b', 'x', 'y', 'z'}));
    RTCPItem back(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    EXPECT_STREQ(back.GetPrefix(), "ab");
    EXPECT_STREQ(back.GetText(), "xyz");
    // A prefix longer than the item, or an item without room for its prefix-length octet.
    for (const Bytes& bad : {Bytes{8, 2, 2, 'a', 'b'}, Bytes{8, 0, 0}, Bytes{8, 6, 2, 'a', 'b', 'x'}}) {
        RTCPItem refused(nullptr, nullptr, 0, nullptr);
        EXPECT_EQ(refused.Decode(bad.data(), int(bad.size())), 0) << int(bad[1]);
    }
    // Prefix and value fill at most the 255 octets of the item.
    item.SetPrefix(std::string(200, 'p').c_str());
    item.SetText(std::string(200, 'v').c_str());
    ASSERT_EQ(item.Encode(), 2 + 255);
    EXPECT_EQ(bytesOf(item)[1], 255);
}

TEST(rtcpEntity, appDataIsPaddedToWholeWords)
{
    RTCPEntity app(nullptr, nullptr, 0, nullptr);
    app.SetPacketType(RTCP_APP);
    app.SetCount(3);
    app.SetSSRC(0x01020304);
    app.SetAppName("VQMX");
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    app.SetAppData(data, 5);
    EXPECT_EQ(app.GetAppDataLength(), 8);
    ASSERT_EQ(app.Encode(), 20);
    EXPECT_EQ(app.GetLength(), 4);
    const Bytes wire = bytesOf(app);
    EXPECT_EQ(wire[0], 0x83);
    EXPECT_EQ(Bytes(wire.begin() + 8, wire.end()), (Bytes{'V', 'Q', 'M', 'X', 1, 2, 3, 4, 5, 0, 0, 0}));

    RTCPData back(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    const auto entities = entitiesOf(back);
    ASSERT_EQ(entities.size(), 1u);
    EXPECT_STREQ(entities[0]->GetAppName(), "VQMX");
    EXPECT_EQ(entities[0]->GetCount(), 3);
    EXPECT_EQ(entities[0]->GetAppDataLength(), 8);
}

TEST(rtcpData, compoundRoundTripKeepsOrderAndHandsTheLsrToTheOwner)
{
    RTCPData out(nullptr, nullptr, 0, nullptr);
    RTCPEntity* sr = senderReport(nullptr, 0xAABBCCDD);
    auto* block = new RTCPReportBlock(nullptr, nullptr, 0, nullptr);
    block->SetSSRC(0x11111111);
    block->SetHighestSequence(70000);
    block->SetJitter(12);
    block->SetLSR(0x7E801234);
    block->SetDLSR(65536);
    sr->SetReportBlock(block);
    out.SetEntities(sdes(sr, 0xAABBCCDD, "user@host", "Velotra"));
    const int n = out.Encode();
    ASSERT_EQ(n, 52 + 4 + 4 + 2 + 9 + 2 + 7 + 4);  // SR with a block, SDES header, chunk with two items

    ReportOwner owner;
    const Bytes wire = bytesOf(out);
    RTCPData in(&owner, wire.data(), n, nullptr);
    const auto entities = entitiesOf(in);
    ASSERT_EQ(entities.size(), 2u);
    EXPECT_EQ(entities[0]->GetPacketType(), RTCP_SR);
    EXPECT_EQ(entities[0]->GetSSRC(), 0xAABBCCDDu);
    EXPECT_EQ(entities[0]->GetOctetCount(), 160u);
    ASSERT_NE(entities[0]->GetReportBlocks(), nullptr);
    EXPECT_EQ(entities[0]->GetReportBlocks()->GetHighestSequence(), 70000u);
    EXPECT_EQ(entities[0]->GetReportBlocks()->GetDLSR(), 65536u);
    EXPECT_EQ(owner.lsr, (std::vector<uint32_t>{0x7E801234}));
    EXPECT_EQ(entities[1]->GetPacketType(), RTCP_SDES);
    RTCPChunk* chunk = entities[1]->GetChunks();
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->GetSSRC(), 0xAABBCCDDu);
    ASSERT_EQ(chunk->GetItems()->GetCount(), 2);
    EXPECT_STREQ(static_cast<RTCPItem*>(chunk->GetItems()->GetFirst())->GetText(), "user@host");
    EXPECT_STREQ(chunk->GetItems()->GetText(), "Velotra");
}

TEST(rtcpData, byeIsSteppedOverAndXrAfterItStillCounts)
{
    RTCPData out(nullptr, nullptr, 0, nullptr);
    out.SetEntities(sdes(senderReport(nullptr, 1), 1, "a@b", nullptr));
    out.Encode();
    Bytes wire = bytesOf(out);
    const Bytes bye = {0x81, RTCP_BYE, 0, 1, 0, 0, 0, 1};
    const Bytes xr = {0x80, RTCP_XR, 0, 2, 0, 0, 0, 1, 9, 9, 9, 9};
    wire.insert(wire.end(), bye.begin(), bye.end());
    wire.insert(wire.end(), xr.begin(), xr.end());
    RTCPData in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    const auto entities = entitiesOf(in);
    ASSERT_EQ(entities.size(), 4u);
    EXPECT_EQ(entities[2]->GetPacketType(), RTCP_BYE);
    EXPECT_EQ(entities[3]->GetPacketType(), RTCP_XR);
}

TEST(rtcpData, anEntityRunningPastTheDatagramEndsTheWalk)
{
    RTCPData out(nullptr, nullptr, 0, nullptr);
    out.SetEntities(senderReport(nullptr, 1));
    out.Encode();
    Bytes wire = bytesOf(out);
    const Bytes claimsMore = {0x80, RTCP_RR, 0, 40, 0, 0, 0, 1, 0, 0};  // says 164 octets
    wire.insert(wire.end(), claimsMore.begin(), claimsMore.end());
    RTCPData in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    EXPECT_EQ(entitiesOf(in).size(), 1u);
}

TEST(rtcpData, sdesItemRunningPastItsEntityIsNotKept)
{
    // SDES of 12 octets: SSRC, then a CNAME item that claims 200 octets of text.
    const Bytes wire = {0x81, RTCP_SDES, 0, 2, 0, 0, 0, 7, RTCP_SDES_CNAME, 200, 'a', 'b'};
    RTCPData in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    const auto entities = entitiesOf(in);
    ASSERT_EQ(entities.size(), 1u);
    ASSERT_NE(entities[0]->GetChunks(), nullptr);
    EXPECT_EQ(entities[0]->GetChunks()->GetSSRC(), 7u);
    EXPECT_EQ(entities[0]->GetChunks()->GetItems(), nullptr);
}

TEST(rtcpData, compoundsOverFourteenHundredOctetsDecodeToNothing)
{
    RTCPData out(nullptr, nullptr, 0, nullptr);
    out.SetEntities(senderReport(nullptr, 1));
    out.Encode();
    Bytes wire = bytesOf(out);
    wire.resize(1401, 0);
    RTCPData big(nullptr, wire.data(), 1401, nullptr);
    EXPECT_EQ(big.GetEntities(), nullptr);
    EXPECT_EQ(big.GetDataLength(), 0u);
    RTCPData fits(nullptr, wire.data(), 1400, nullptr);
    EXPECT_NE(fits.GetEntities(), nullptr);
}

} // namespace
} // namespace vq
