// RTP packets: the fixed header, RFC 2833 telephone events and the RFC 2190 / RFC 2429 H.263
// payload headers, built and read back, and readers that stay within short packets.
#include "media/RTPData.h"
#include "media/RTPRFC2833Data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vq {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(RTPData& p)
{
    const uint8_t* d = p.GetDataBytes();
    return Bytes(d, d + p.GetDataLength());
}

TEST(rtpData, builtHeaderIsTheRfc3550LayoutAndReadsBack)
{
    RTPData out(nullptr, nullptr, 0, nullptr);
    const uint8_t payload[3] = {0xD5, 0x55, 0x2A};
    out.Build(8, 0xBEEF, 0x01020304, 0xCAFEBABE, payload, 3, 1);
    EXPECT_EQ(bytesOf(out), (Bytes{0x80, 0x88, 0xBE, 0xEF, 1, 2, 3, 4, 0xCA, 0xFE, 0xBA, 0xBE, 0xD5, 0x55, 0x2A}));

    const Bytes wire = bytesOf(out);
    RTPData in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    EXPECT_EQ(in.GetVersion(), 2);
    EXPECT_EQ(in.GetMarker(), 1);
    EXPECT_EQ(in.GetPayloadType(), 8);
    EXPECT_EQ(in.GetSequenceNumber(), 0xBEEF);
    EXPECT_EQ(in.GetTimestamp(), 0x01020304u);
    EXPECT_EQ(in.GetSSRC(), 0xCAFEBABEu);
    ASSERT_EQ(in.GetPayloadLength(), 3);
    EXPECT_EQ(std::memcmp(in.GetPayload(), payload, 3), 0);
}

TEST(rtpData, csrcAndExtensionBytesStayInThePayload)
{
    Bytes wire = {0x92, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};  // V=2, X=1, CC=2
    for (int i = 0; i < 8 + 4; ++i)
        wire.push_back(static_cast<uint8_t>(i));
    RTPData in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    EXPECT_EQ(in.GetCSRCCount(), 2);
    EXPECT_EQ(in.GetExtension(), 1);
    EXPECT_EQ(in.GetPayloadLength(), 12);
    EXPECT_EQ(in.GetPayload(), in.GetDataBytes() + 12);
}

TEST(rtpData, paddingIsStrippedOnRequestAndNeverBelowZero)
{
    struct Case {
        Bytes payload;
        int stripped;
    } cases[] = {{{1, 2, 3, 4, 5, 6, 0, 0, 0, 4}, 6}, {{1, 0xFF}, 0}, {{}, 0}};
    for (const Case& c : cases) {
        Bytes wire = {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};  // P set
        wire.insert(wire.end(), c.payload.begin(), c.payload.end());
        RTPData in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
        EXPECT_EQ(in.GetPadding(), 1);
        EXPECT_EQ(in.GetPayloadLength(false), static_cast<int>(c.payload.size()));
        EXPECT_EQ(in.GetPayloadLength(true), c.stripped);
    }
}

TEST(rtpData, packetsShorterThanTheHeaderHaveAnEmptyPayload)
{
    for (int n = 1; n < 12; ++n) {
        const Bytes wire(static_cast<size_t>(n), 0x80);
        RTPData in(nullptr, wire.data(), n, nullptr);
        EXPECT_EQ(in.GetPayloadLength(true), 0) << n;
        RTPRFC2833Data event(nullptr, wire.data(), n, nullptr);
        EXPECT_FALSE(event.ParseEvent()) << n;
    }
}

TEST(rtpData, aPacketBuiltForSendingPointsItsPayloadAtTheBlock)
{
    RTPData out(nullptr, nullptr, 0, nullptr);
    out.Build(0, 1, 2, 3, nullptr, 0, 0);
    EXPECT_EQ(out.GetPayload(), out.GetDataBytes());
    EXPECT_EQ(out.GetPayloadLength(), 0);
    EXPECT_EQ(out.GetDataLength(), 12u);
}

TEST(rtpData, setPayloadLengthMovesThePacketLengthByTheSameAmount)
{
    const Bytes wire(12 + 20, 0x80);
    RTPData in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    in.SetPayloadLength(8);
    EXPECT_EQ(in.GetDataLength(), 20u);
    EXPECT_EQ(in.GetPayloadLength(), 8);
}

TEST(rtpRfc2833, eventBuildsAndReadsBack)
{
    RTPRFC2833Data out(nullptr, nullptr, 0, nullptr);
    out.Build(101, 7, 160, 0x11223344, nullptr, 0, 1);
    out.BuildEvent(5, 1, 800, 10);
    const Bytes wire = bytesOf(out);
    ASSERT_EQ(wire.size(), 16u);
    EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()), (Bytes{5, 0x80 | 10, 0x03, 0x20}));
    EXPECT_EQ(out.GetPayloadLength(), 4);

    RTPRFC2833Data in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    ASSERT_TRUE(in.ParseEvent());
    EXPECT_EQ(in.GetDigit(), '5');
    EXPECT_EQ(in.GetEnd(), 1);
    EXPECT_EQ(in.GetDuration(), 800);
    EXPECT_EQ(in.GetVolume(), 10);
}

TEST(rtpRfc2833, eventsReadAsKeypadCharacters)
{
    const struct {
        uint8_t event;
        char digit;
    } cases[] = {{0, '0'}, {9, '9'}, {10, '*'}, {11, '#'}, {12, 'A'}, {14, 'C'}, {15, 'D'}, {16, char(16)}};
    for (const auto& c : cases) {
        Bytes wire = {0x80, 101, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, c.event, 0x40, 0, 0};  // R bit set: ignored
        RTPRFC2833Data in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
        ASSERT_TRUE(in.ParseEvent());
        EXPECT_EQ(in.GetDigit(), c.digit) << int(c.event);
        EXPECT_EQ(in.GetVolume(), 0);
    }
}

TEST(rtpH263, rfc2190ModesPutTheVideoDataBehindTheirHeaders)
{
    const uint8_t data[5] = {0x00, 0x00, 0x80, 0x02, 0x1C};
    struct Case {
        int f, p, videoOffset;
    } cases[] = {{0, 0, 16}, {1, 0, 20}};
    for (const Case& c : cases) {
        RTPData out(nullptr, nullptr, 0, nullptr);
        out.Build(34, 9, 3000, 5, nullptr, 0, 0);
        out.SetRFC2190Fields(17, 3, 300, 1, 2, 3, 4);
        out.BuildRFC2190(c.f, c.p, 2, 5, 3, 1, 0, 0, 0, 0, 0, 0, 42, data, 5);
        const Bytes wire = bytesOf(out);
        ASSERT_EQ(wire.size(), size_t(c.videoOffset + 5));
        RTPData in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
        in.ParseRFC2190();
        EXPECT_EQ(in.GetModeFlag(), c.f);
        EXPECT_EQ(in.GetStartBit(), 2);
        EXPECT_EQ(in.GetEndBit(), 5);
        EXPECT_EQ(in.GetSourceFormat(), 3);
        EXPECT_EQ(in.GetInterFlag(), 1);
        EXPECT_EQ(in.GetVideoPayload() - in.GetDataBytes(), c.videoOffset);
        ASSERT_EQ(in.GetVideoPayloadLength(), 5);
        EXPECT_EQ(std::memcmp(in.GetVideoPayload(), data, 5), 0);
        if (c.f == 1) {
            EXPECT_EQ(in.GetQuant(), 17);
            EXPECT_EQ(in.GetGOBN(), 3);
            EXPECT_EQ(in.GetMBA(), 300);
        } else {
            EXPECT_EQ(in.GetTR(), 42);
        }
    }
}

TEST(rtpH263, modeCIsReadWithItsTwelveOctetHeaderAndNeverBuilt)
{
    Bytes wire = {0x80, 34, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    wire.push_back(0xC0);  // F = 1, P = 1
    wire.insert(wire.end(), 11, 0);
    wire.insert(wire.end(), {0xAA, 0xBB});
    RTPData in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    in.ParseRFC2190();
    EXPECT_EQ(in.GetVideoPayload() - in.GetDataBytes(), 24);
    EXPECT_EQ(in.GetVideoPayloadLength(), 2);

    RTPData out(nullptr, nullptr, 0, nullptr);
    out.Build(34, 1, 0, 1, nullptr, 0, 0);
    const uint8_t data[2] = {0xAA, 0xBB};
    out.BuildRFC2190(1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, data, 2);
    EXPECT_EQ(out.GetDataLength(), 14u);
}

TEST(rtpH263, rfc2190HeadersCutShortLeaveNoVideo)
{
    // A mode-B first octet in a packet that holds only five octets of its eight.
    Bytes wire = {0x80, 34, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x80, 1, 2, 3, 4};
    RTPData in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    in.ParseRFC2190();
    EXPECT_EQ(in.GetVideoPayloadLength(), 0);
}

TEST(rtpH263, rfc2429PictureStartGetsItsZeroOctetsBackAndSharesTheFormat)
{
    RTPData::ResetLastH263PlusSourceFormat();
    // P = 1, V = 0, PLEN = 0; then 100000 TR(8) PTYPE(5) format 2 (QCIF): 0x80 0x02 0x08 ...
    Bytes start = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x04, 0x00, 0x80, 0x02, 0x08, 0x55};
    RTPData first(nullptr, start.data(), static_cast<int>(start.size()), nullptr);
    first.ParseRFC2429();
    ASSERT_EQ(first.GetVideoPayloadLength(), 6);
    EXPECT_EQ(Bytes(first.GetVideoPayload(), first.GetVideoPayload() + 6), (Bytes{0, 0, 0x80, 0x02, 0x08, 0x55}));
    EXPECT_EQ(first.GetDataLength(), start.size() + 2);
    EXPECT_EQ(first.GetSourceFormat(), 2);

    // Another stream's packet that starts no picture takes the last format seen.
    Bytes follow = {0x80, 96, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9, 0x00, 0x00, 0x11, 0x22};
    RTPData second(nullptr, follow.data(), static_cast<int>(follow.size()), nullptr);
    second.ParseRFC2429();
    EXPECT_EQ(second.GetSourceFormat(), 2);
    EXPECT_EQ(second.GetVideoPayloadLength(), 2);

    // VRC octet and PLEN octets of extra header are dropped, at most as many as the packet holds.
    Bytes extra = {0x80, 96, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9, 0x02, 0x18, 0xEE, 1, 2, 3, 0x33};
    RTPData third(nullptr, extra.data(), static_cast<int>(extra.size()), nullptr);
    third.ParseRFC2429();
    ASSERT_EQ(third.GetVideoPayloadLength(), 1);
    EXPECT_EQ(third.GetVideoPayload()[0], 0x33);
    Bytes cut = {0x80, 96, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9, 0x03, 0xF8, 0xEE, 1};
    RTPData fourth(nullptr, cut.data(), static_cast<int>(cut.size()), nullptr);
    fourth.ParseRFC2429();
    EXPECT_EQ(fourth.GetVideoPayloadLength(), 0);
    RTPData::ResetLastH263PlusSourceFormat();
}

TEST(rtpH263, rfc2429PictureStartWithZeroThirdOctetLosesIt)
{
    Bytes wire = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x04, 0x00, 0x00, 0x81, 0x7F};
    RTPData in(nullptr, wire.data(), static_cast<int>(wire.size()), nullptr);
    in.ParseRFC2429();
    ASSERT_EQ(in.GetVideoPayloadLength(), 4);
    EXPECT_EQ(Bytes(in.GetVideoPayload(), in.GetVideoPayload() + 4), (Bytes{0, 0, 0x81, 0x7F}));
    RTPData::ResetLastH263PlusSourceFormat();
}

} // namespace
} // namespace vq
