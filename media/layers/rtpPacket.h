#pragma once
// The rtp layer's record of one RTP packet: built from an encoded frame on the send road and
// parsed from an accepted datagram on the receive road, queued with the stream it belongs to.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vq {

struct rtpInfo;

class rtpPacket {
public:
    // Writes the fixed header (version 2, no padding, extension or CSRC) and the payload into
    // buffer, which must hold payload length + 12 bytes; answers that length.
    int build(uint8_t* buffer) const;
    // Takes the fields, the header bytes and a copy of everything after octet 12 (CSRC lists,
    // extensions and padding stay in the payload). Shorter than 12 bytes: false, nothing changed.
    bool parse(const uint8_t* bytes, int length);
    void setPayload(const uint8_t* bytes, int length);

    const uint8_t* getPayload() const { return payload.data(); }
    int getPayloadLength() const { return static_cast<int>(payload.size()); }
    // The fixed header as received.
    const std::array<uint8_t, 12>& getHeader() const { return header; }

    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    std::shared_ptr<rtpInfo> stream;
    // A packet to send: the four addresses of its stream at the time it was made.
    std::string localAddress, localPort, remoteAddress, remotePort;

private:
    std::vector<uint8_t> payload;
    std::array<uint8_t, 12> header{};
};

} // namespace vq
