#include "media/RTCPEntity.h"

#include "framework/util/WOLQtime.h"
#include "media/engine/rtcpLists.h"

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Seconds from 1900 to 1970.
constexpr uint64_t NTP_EPOCH_OFFSET = 2208988800u;

} // namespace

RTCPEntity::RTCPEntity(BasicObject* ownerObject, const uint8_t* bytes, int n, BasicObject* list)
    : BasicObject(nullptr, 0, list, 0, "", true), owner(ownerObject)
{
    ntpSeconds = static_cast<uint32_t>(uint64_t(WOLQtime(nullptr)) + NTP_EPOCH_OFFSET);
    ntpFraction = static_cast<uint32_t>(uint64_t(WOLQclock()) * 4294967u);
    if (bytes && n > 0)
        Decode(bytes, n);
}

RTCPEntity::~RTCPEntity()
{
    deleteRtcpList(reportBlocks);
    deleteRtcpList(chunks);
}

void RTCPEntity::Report(const char* text)
{
    Log(owner, "%s", text);
}

int RTCPEntity::Decode(const uint8_t* bytes, int n)
{
    SetData(nullptr, 0);
    if (!bytes || n < 4 || n > RTCP_DECODE_MAX)
        return 0;
    version = bytes[0] >> 6;
    padding = (bytes[0] >> 5) & 1;
    count = bytes[0] & 0x1F;
    packetType = bytes[1];
    length = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
    const int size = (int(length) + 1) * 4;
    if (size > n)
        return 0;  // an entity that runs past the datagram ends the walk
    SetData(bytes, static_cast<uint32_t>(size));
    deleteRtcpList(reportBlocks);
    deleteRtcpList(chunks);
    appData.clear();

    int pos = 4;
    switch (packetType) {
    case RTCP_SR:
    case RTCP_RR:
        if (pos + 4 > size)
            break;
        ssrc = be32(bytes + pos);
        pos += 4;
        if (packetType == RTCP_SR) {
            if (pos + 20 > size)
                break;
            ntpSeconds = be32(bytes + pos);
            ntpFraction = be32(bytes + pos + 4);
            if (auto* sink = dynamic_cast<RTCPSenderReportSink*>(owner))
                sink->SetLastSR((ntpSeconds << 16) | (ntpFraction >> 16));
            rtpTimestamp = be32(bytes + pos + 8);
            packetCount = be32(bytes + pos + 12);
            octetCount = be32(bytes + pos + 16);
            pos += 20;
        }
        while (pos + RTCP_REPORT_BLOCK_LENGTH <= size) {
            auto* block = new RTCPReportBlock(owner, nullptr, 0, reportBlocks);
            block->Decode(bytes + pos, RTCP_REPORT_BLOCK_LENGTH);
            reportBlocks = block;
            pos += RTCP_REPORT_BLOCK_LENGTH;
        }
        break;
    case RTCP_SDES:
        while (pos < size) {
            auto* chunk = new RTCPChunk(owner, nullptr, 0, chunks);
            const int used = chunk->Decode(bytes + pos, size - pos);
            if (used == 0) {
                delete chunk;
                break;
            }
            chunks = chunk;
            pos += used;
        }
        break;
    case RTCP_APP:
        if (pos + 8 > size)
            break;
        ssrc = be32(bytes + pos);
        appName.fill(0);
        std::memcpy(appName.data(), bytes + pos + 4, 4);
        SetAppData(bytes + pos + 8, size - (pos + 8));
        break;
    case RTCP_BYE:
        Report("Cannot decode RTCP BYE");
        break;
    case RTCP_XR:
        Report("Cannot decode RTCP XR");
        break;
    default:
        Report("Unknown RTCP type");
        break;
    }
    return size;
}

int RTCPEntity::Encode()
{
    SetPosition(0, 0);
    SetDataLength(0);
    WriteBits(version, 2);
    WriteBits(padding, 1);
    std::vector<uint8_t> body;
    auto append = [&body](BasicObject* o) {
        const uint8_t* p = o->GetDataBytes();
        body.insert(body.end(), p, p + o->GetDataLength());
    };
    int pieces = 0;
    switch (packetType) {
    case RTCP_SR:
    case RTCP_RR:
        forEachRtcp(reportBlocks, [&](RTCPReportBlock* block) {
            block->Encode();
            append(block);
            ++pieces;
        });
        count = static_cast<uint8_t>(pieces);
        length = static_cast<uint16_t>(body.size() / 4 + (packetType == RTCP_SR ? 6 : 1));
        WriteBits(count, 5);
        WriteBits(packetType, 8);
        WriteUInt16(length);
        WriteUInt32(ssrc);
        if (packetType == RTCP_SR) {
            WriteUInt32(ntpSeconds);
            WriteUInt32(ntpFraction);
            WriteUInt32(rtpTimestamp);
            WriteUInt32(packetCount);
            WriteUInt32(octetCount);
        }
        WriteBytes(body.data(), static_cast<uint32_t>(body.size()));
        break;
    case RTCP_SDES:
        forEachRtcp(chunks, [&](RTCPChunk* chunk) {
            chunk->Encode();
            append(chunk);
            ++pieces;
        });
        count = static_cast<uint8_t>(pieces);
        length = static_cast<uint16_t>(body.size() / 4);
        WriteBits(count, 5);
        WriteBits(packetType, 8);
        WriteUInt16(length);
        WriteBytes(body.data(), static_cast<uint32_t>(body.size()));
        break;
    case RTCP_APP:
        length = static_cast<uint16_t>(appData.size() / 4 + 2);
        WriteBits(count, 5);
        WriteBits(packetType, 8);
        WriteUInt16(length);
        WriteUInt32(ssrc);
        WriteBytes(appName.data(), 4);
        WriteBytes(appData.data(), static_cast<uint32_t>(appData.size()));
        break;
    case RTCP_BYE:
    case RTCP_XR:
        if (packetType == RTCP_XR)
            count = 0;
        WriteBits(count, 5);
        WriteBits(packetType, 8);
        WriteUInt16(length);
        WriteUInt32(ssrc);
        Report(packetType == RTCP_BYE ? "Cannot encode RTCP BYE" : "Cannot encode RTCP XR");
        break;
    default:
        Report("Unknown RTCP type");
        break;
    }
    return static_cast<int>(GetDataLength());
}

void RTCPEntity::SetReportBlock(RTCPReportBlock* block)
{
    takeRtcpList(reportBlocks, block);
}

void RTCPEntity::SetChunk(RTCPChunk* chunk)
{
    takeRtcpList(chunks, chunk);
}

void RTCPEntity::SetAppName(const char* name)
{
    appName.fill(0);
    if (name)
        std::strncpy(appName.data(), name, appName.size() - 1);
}

void RTCPEntity::SetAppData(const uint8_t* bytes, int n)
{
    n = std::max(n, 0);
    appData.assign(static_cast<size_t>((n + 3) & ~3), 0);
    if (bytes && n)
        std::memcpy(appData.data(), bytes, static_cast<size_t>(n));
}

} // namespace vq
