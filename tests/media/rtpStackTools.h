#pragma once
// Test helpers for the RTP stack: building datagrams, feeding them to a stack's receive path,
// a stack that records what it decodes, plays and detects, and one that runs without sockets.
#include "media/G711MuLawRTPStack.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vq::test {

using Bytes = std::vector<uint8_t>;

inline Bytes rtpDatagram(uint16_t seq, uint32_t ts, int pt = 0, int payloadLength = 160, bool marker = false,
                         uint32_t ssrc = 0x11223344, uint8_t fill = 0xFF)
{
    Bytes b(12 + size_t(payloadLength), fill);
    b[0] = 0x80;
    b[1] = uint8_t((marker ? 0x80 : 0) | (pt & 0x7F));
    b[2] = uint8_t(seq >> 8);
    b[3] = uint8_t(seq);
    for (int i = 0; i < 4; ++i) {
        b[4 + size_t(i)] = uint8_t(ts >> (24 - 8 * i));
        b[8 + size_t(i)] = uint8_t(ssrc >> (24 - 8 * i));
    }
    return b;
}

// A telephone event (RFC 4733) datagram.
inline Bytes eventDatagram(uint16_t seq, uint32_t ts, int pt, int event, bool end, int duration)
{
    Bytes b = rtpDatagram(seq, ts, pt, 4);
    b[12] = uint8_t(event);
    b[13] = uint8_t((end ? 0x80 : 0) | 10);
    b[14] = uint8_t(duration >> 8);
    b[15] = uint8_t(duration);
    return b;
}

// A G.711 stack that keeps the sequence numbers it decodes, the samples it plays and the
// speech detections on the send side.
class recordingStack : public G711MuLawRTPStack {
public:
    using G711MuLawRTPStack::G711MuLawRTPStack;
    int32_t OnDecode(RTPData* packet, int16_t* out) override
    {
        decoded.push_back(packet->GetSequenceNumber());
        return G711MuLawRTPStack::OnDecode(packet, out);
    }
    void OnPlay(int16_t* samples, int32_t count) override { played.insert(played.end(), samples, samples + count); }
    void OnDigitDetected(char digit) override { digits.push_back(digit); }
    void TXSpeechDetection() override { ++speechDetections; }
    std::vector<uint16_t> decoded;
    std::vector<int16_t> played;
    std::string digits;
    int speechDetections = 0;
};

// Codec-engine switches: no timer, no socket, no packet thread.
inline void engineMode(RTPStack& stack)
{
    stack.SetSharedTimer(true);
    stack.SetNoCommunications(true);
    stack.SetNoPacketThread(true);
}

inline void feed(RTPStack& stack, const Bytes& datagram)
{
    stack.SetData(datagram.data(), uint32_t(datagram.size()));
    stack.OnReceive();
}

// Every packet handed to SendData, as bytes.
struct sentPackets {
    std::vector<Bytes> packets;
    static void take(void* user, TransportData* packet)
    {
        const uint8_t* p = packet->GetDataBytes();
        static_cast<sentPackets*>(user)->packets.emplace_back(p, p + packet->GetDataLength());
    }
    void attach(RTPStack& stack) { stack.SetDataCallback(take, this); }
};

inline uint16_t seqOf(const Bytes& b) { return uint16_t(b[2] << 8 | b[3]); }
inline uint32_t tsOf(const Bytes& b) { return uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7]; }

} // namespace vq::test
