#pragma once
// One RTCP packet of a compound (RFC 3550): SR, RR, SDES and APP are encoded and decoded; BYE and
// XR only as far as their header (they are logged and stepped over by their length).
#include "media/RTCPChunk.h"
#include "media/RTCPReportBlock.h"

#include <array>
#include <vector>

namespace vq {

enum : uint8_t { RTCP_SR = 200, RTCP_RR = 201, RTCP_SDES = 202, RTCP_BYE = 203, RTCP_APP = 204, RTCP_XR = 207 };

// An owner that wants the LSR of every sender report decoded on its behalf (the middle 32 bits
// of its NTP timestamp) derives from this as well as from BasicObject.
class RTCPSenderReportSink {
public:
    virtual void SetLastSR(uint32_t lsr) = 0;

protected:
    ~RTCPSenderReportSink() = default;
};

class RTCPEntity : public BasicObject {
public:
    // Without bytes: version 2, length 6, the NTP timestamp of now (seconds since 1900 from
    // WOLQtime, the fraction from WOLQclock as the framework keeps it); with bytes it decodes.
    RTCPEntity(BasicObject* owner, const uint8_t* bytes, int length, BasicObject* list);
    // Deletes its report blocks and chunks.
    ~RTCPEntity() override;

    // Reads one entity from the front of the bytes; returns the octets it occupies ((length + 1)
    // x 4, whatever its type). 0 when refused (no octets, more than 1400, shorter than a header)
    // or when that size runs past the bytes offered.
    int Decode(const uint8_t* bytes, int length);
    // Writes the entity into its data block (count and length computed for SR, RR, SDES, APP);
    // returns its length in octets.
    int Encode();

    void SetVersion(uint8_t value) { version = value; }
    void SetPadding(uint8_t value) { padding = value; }
    void SetCount(uint8_t value) { count = value; }
    void SetPacketType(uint8_t value) { packetType = value; }
    void SetLength(uint16_t value) { length = value; }
    void SetSSRC(uint32_t value) { ssrc = value; }
    void SetNTPSeconds(uint32_t value) { ntpSeconds = value; }
    void SetNTPFraction(uint32_t value) { ntpFraction = value; }
    void SetRTPTimestamp(uint32_t value) { rtpTimestamp = value; }
    void SetPacketCount(uint32_t value) { packetCount = value; }
    void SetOctetCount(uint32_t value) { octetCount = value; }
    uint8_t GetVersion() const { return version; }
    uint8_t GetPadding() const { return padding; }
    uint8_t GetCount() const { return count; }
    uint8_t GetPacketType() const { return packetType; }
    uint16_t GetLength() const { return length; }
    uint32_t GetSSRC() const { return ssrc; }
    uint32_t GetNTPSeconds() const { return ntpSeconds; }
    uint32_t GetNTPFraction() const { return ntpFraction; }
    uint32_t GetRTPTimestamp() const { return rtpTimestamp; }
    uint32_t GetPacketCount() const { return packetCount; }
    uint32_t GetOctetCount() const { return octetCount; }

    // Take over the list the object belongs to (the old list is deleted unless it is the same).
    void SetReportBlock(RTCPReportBlock* block);
    void SetChunk(RTCPChunk* chunk);
    // The element last added; null when none.
    RTCPReportBlock* GetReportBlocks() const { return reportBlocks; }
    RTCPChunk* GetChunks() const { return chunks; }

    // Copies the name (at most 1023 characters); four characters go on the wire.
    void SetAppName(const char* name);
    const char* GetAppName() const { return appName.data(); }
    // A copy of the data rounded up to a multiple of 4 octets with zeros.
    void SetAppData(const uint8_t* bytes, int count);
    const uint8_t* GetAppData() const { return appData.data(); }
    int GetAppDataLength() const { return static_cast<int>(appData.size()); }

private:
    void Report(const char* text);

    BasicObject* owner;
    uint8_t version = 2;
    uint8_t padding = 0;
    uint8_t count = 0;
    uint8_t packetType = 0;
    uint16_t length = 6;
    uint32_t ssrc = 0;
    uint32_t ntpSeconds = 0;
    uint32_t ntpFraction = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
    RTCPReportBlock* reportBlocks = nullptr;
    RTCPChunk* chunks = nullptr;
    std::vector<uint8_t> appData;
    std::array<char, 1024> appName{};
};

} // namespace vq
