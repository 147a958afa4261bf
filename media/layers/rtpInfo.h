#pragma once
// One negotiated stream of an rtp layer: one remote endpoint of one call leg, held by every codec
// entry that matched it. Its fields are guarded by the layer's codec lock.
#include "core/streamBuffer.h"
#include "media/SRTPContext.h"
#include "media/legResampler.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vq {

class baseCodec;
class codecInfo;

// A sum of the decoded samples of the legs of a mixing ring, and how far each leg (by serial
// number) has written into it. A frame of it is complete once every leg that writes into it has
// written the frame, or once one of them is two frames further: a leg that fell behind then
// holds the others back no longer until it writes again.
struct ringMix {
    std::vector<int32_t> samples;
    std::vector<std::pair<uint64_t, size_t>> written;

    // Adds a block of the leg; forgets the shares of legs that are not among the members.
    void add(uint64_t leg, const int16_t* block, size_t count, const std::vector<uint64_t>& members);
    // Takes the next complete frame of count samples, clipped to 16 bits; false when none is.
    bool takeFrame(size_t count, std::vector<int16_t>& frame);
    void clear()
    {
        samples.clear();
        written.clear();
    }
};

// The SRTP contexts of one call leg (RFC 3711 keeps a context per stream and direction): keyed
// from the leg's own crypto attribute when it joins, they protect everything the leg sends and
// check and decrypt everything it receives, whichever codec entry carries the packet. Each
// direction under its own lock (leaves); the keys and suite stay as set up.
struct rtpLegSrtp {
    std::mutex sendLock;
    SRTPContext send;
    std::mutex receiveLock;
    SRTPContext receive;
};

struct rtpInfo {
    // A fresh stream: silent, its stream buffer ready, its SSRC and first sequence number drawn
    // from the system's random source (a peer must not guess them).
    rtpInfo();

    // Seconds since the epoch; 0 while packets keep arriving (the silence check stamps it).
    int64_t lastPacketTime = int64_t(std::time(nullptr));
    bool silent = true;
    int32_t silenceTimeout = 3;
    std::string localAddress;
    std::string localPort;
    std::string remoteAddress;
    std::string remotePort;
    uint16_t nextSequence = 0;
    uint32_t ssrc = 0;
    uint32_t nextTimestamp = 0;
    bool frameStart = true;
    uint32_t lastFrameTime = 0;
    // The call leg's identifier: names the stream in events, access ids and statistics.
    std::string peerId;
    int32_t receivedCount = 0;
    int32_t lostCount = 0;
    uint32_t farEndSsrc = 0;
    uint16_t farEndSequence = 0;
    int32_t intervalLost = 0;
    int32_t intervalReceived = 0;
    int32_t lossRate = 0;
    // Datagrams of the stream discarded as invalid (RFC 3550 A.1 checks, payload type).
    int32_t errorCount = 0;
    // The stream's own input, written through an access id.
    std::shared_ptr<streamBuffer> buffer = std::make_shared<streamBuffer>();
    // The stream this one's decoded media is sent to (two linked legs point at each other, so
    // neither owns the other; a removed stream takes its link with it).
    std::weak_ptr<rtpInfo> hairpinPeer;
    // The mixing ring of call legs this one belongs to (0: none): every leg of a ring sends the
    // sum of what the ring's other legs receive.
    int32_t ring = 0;
    // Serial number of the stream within the process, never reused: the key of its share in the
    // other legs' mixes.
    const uint64_t serial = nextSerial();
    // The mix this leg is to send: the sum of the other legs' decoded samples and of what the
    // layers above write for this leg or for every leg.
    ringMix mix;
    // The leg's audio rate conversions: decoded samples into the rate of the layers above or of
    // the ring's mix, what the layers above write for the leg into the ring's rate, and what the
    // leg's buffer holds into the codec's rate (codec lock).
    legResampler receivedRate;
    legResampler writtenRate;
    legResampler sendingRate;
    int64_t nextStatsReport = 0;

    // The payload type this call leg sends with each codec entry (by identity, only compared): a
    // second leg on an entry keeps its own negotiated type, and two entries of one encoding each
    // keep the type of the line they took.
    std::vector<std::pair<const codecInfo*, uint8_t>> sendPayloadTypes;
    // Send pacing: the deadline of the stream's next frame (empty: a new schedule begins with
    // the next one) and the latest deadline given to one of its packets, so that its packets
    // leave in their order.
    std::chrono::steady_clock::time_point sendDue{};
    std::chrono::steady_clock::time_point lastDue{};
    // What the stream sent: packets and payload octets (sender reports).
    uint32_t packetsSent = 0;
    uint32_t octetsSent = 0;
    // The RTP timestamp of the last packet sent.
    uint32_t lastSentTimestamp = 0;
    // Reception as the receiver reports need it: whether a far-end sequence is stored, the
    // wraps of the highest sequence (in units of 65536), the interarrival jitter (timestamp
    // units, RFC 3550 A.8) and the transit time of the last packet.
    // Agreed receive-only (RFC 3264 6.1): nothing of the leg's media is sent.
    std::atomic<bool> receiveOnly{false};
    bool haveFarEndSequence = false;
    uint32_t sequenceCycles = 0;
    // RFC 3550 A.3: the first sequence number of the current numbering, and the packets the
    // numberings before a restart of the source expected.
    uint16_t baseSequence = 0;
    int64_t expectedBefore = 0;
    double jitter = 0;
    int64_t lastTransit = 0;
    bool haveTransit = false;
    // Received and lost counts at the last receiver report.
    int32_t reportedReceived = 0;
    int32_t reportedLost = 0;
    // Where the receive road last found the stream in its codec entry's list (codec lock): the
    // next packet's look-up checks that place before it searches the list.
    size_t entryPlace = 0;
    // The leg's SRTP contexts: set before the stream joins any entry and kept as long as it
    // lives; none without SRTP (or when its codecs run none of their own).
    std::unique_ptr<rtpLegSrtp> srtp;

    // A leg that joined an entry whose codec an earlier leg decodes with gets a decoder of its
    // own for it (a decoder's state follows one far end): its format as the leg agreed it, and
    // the codec, made from the shared one's settings at the leg's first packet (none when the
    // class keeps no state between packets).
    struct ownDecoder {
        const codecInfo* entry = nullptr;
        std::string encoding;
        std::string fmtp;
        uint8_t side = 0;
        bool made = false;
        std::shared_ptr<baseCodec> codec;
    };
    std::vector<ownDecoder> ownDecoders;

    // The payload types the call agreed for comfort noise (RFC 3389) besides the static 13.
    std::vector<uint8_t> comfortNoiseTypes;
    // Comfort-noise pauses: whether the far end is in one, where its last speech ended (in its
    // timestamps) and the codec that decoded it, whose rate the pause's silence takes.
    bool inPause = false;
    bool haveSpeechEnd = false;
    uint32_t speechEnd = 0;
    std::weak_ptr<baseCodec> pauseCodec;

    // The send payload type recorded for the codec entry; false when the leg recorded none.
    bool sendPayloadTypeOf(const codecInfo* entry, uint8_t& payloadType) const;

private:
    static uint64_t nextSerial();
};

} // namespace vq
