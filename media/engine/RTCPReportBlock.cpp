#include "media/RTCPReportBlock.h"

#include "media/RTCPItem.h"

namespace vq {

namespace {

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

RTCPReportBlock::RTCPReportBlock(BasicObject* ownerObject, const uint8_t* bytes, int length, BasicObject* list)
    : BasicObject(nullptr, 0, list, 0, "", true), owner(ownerObject)
{
    if (bytes && length > 0)
        Decode(bytes, length);
}

int RTCPReportBlock::Decode(const uint8_t* bytes, int n)
{
    SetData(nullptr, 0);
    if (!bytes || n < RTCP_REPORT_BLOCK_LENGTH || n > RTCP_DECODE_MAX)
        return 0;
    ssrc = be32(bytes);
    fractionLost = bytes[4];
    cumulativeLost = (uint32_t(bytes[5]) << 16) | (uint32_t(bytes[6]) << 8) | bytes[7];
    highestSequence = be32(bytes + 8);
    jitter = be32(bytes + 12);
    lsr = be32(bytes + 16);
    dlsr = be32(bytes + 20);
    SetData(bytes, RTCP_REPORT_BLOCK_LENGTH);
    return RTCP_REPORT_BLOCK_LENGTH;
}

int RTCPReportBlock::Encode()
{
    SetPosition(0, 0);
    SetDataLength(0);
    WriteUInt32(ssrc);
    WriteBits(fractionLost, 8);
    WriteBits((cumulativeLost >> 16) & 0xFF, 8);
    WriteUInt16(static_cast<uint16_t>(cumulativeLost));
    WriteUInt32(highestSequence);
    WriteUInt32(jitter);
    WriteUInt32(lsr);
    WriteUInt32(dlsr);
    return RTCP_REPORT_BLOCK_LENGTH;
}

} // namespace vq
