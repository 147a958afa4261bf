// The rtp layer's packet record on the wire: the fixed header it writes and what it takes from a
// datagram.
#include "media/layers/rtpPacket.h"

#include <gtest/gtest.h>

#include <vector>

namespace vq {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(rtpLayerPacket, BuildsTheFixedHeaderAndPayload)
{
    rtpPacket p;
    p.marker = true;
    p.payloadType = 8;
    p.sequence = 0x1234;
    p.timestamp = 0x01020304;
    p.ssrc = 0xAABBCCDD;
    p.setPayload(reinterpret_cast<const uint8_t*>("abc"), 3);
    Bytes out(64, 0xEE);
    ASSERT_EQ(p.build(out.data()), 15);
    out.resize(16);
    EXPECT_EQ(out, (Bytes{0x80, 0x88, 0x12, 0x34, 1, 2, 3, 4, 0xAA, 0xBB, 0xCC, 0xDD, 'a', 'b', 'c', 0xEE}));

    p.setPayload(nullptr, 0);
    EXPECT_EQ(p.build(out.data()), 12);
}

TEST(rtpLayerPacket, ParsesWhatTheDatagramHolds)
{
    const Bytes datagram = {0x90, 0x88, 0x12, 0x34, 1, 2, 3, 4, 0xAA, 0xBB, 0xCC, 0xDD, 0xBE, 0xDE, 0, 1, 9};
    rtpPacket p;
    ASSERT_TRUE(p.parse(datagram.data(), int(datagram.size())));
    EXPECT_TRUE(p.marker);
    EXPECT_EQ(p.payloadType, 8);
    EXPECT_EQ(p.sequence, 0x1234);
    EXPECT_EQ(p.timestamp, 0x01020304u);
    EXPECT_EQ(p.ssrc, 0xAABBCCDDu);
    // The extension header stays in front of the payload.
    EXPECT_EQ(Bytes(p.getPayload(), p.getPayload() + p.getPayloadLength()), (Bytes{0xBE, 0xDE, 0, 1, 9}));
    EXPECT_EQ(Bytes(p.getHeader().begin(), p.getHeader().end()), Bytes(datagram.begin(), datagram.begin() + 12));

    // Too short: refused and the record stays as it was.
    EXPECT_FALSE(p.parse(datagram.data(), 11));
    EXPECT_EQ(p.sequence, 0x1234);
    EXPECT_EQ(p.getPayloadLength(), 5);

    ASSERT_TRUE(p.parse(datagram.data(), 12));
    EXPECT_EQ(p.getPayloadLength(), 0);
}

} // namespace
} // namespace vq
