#pragma once
// What a tls layer beside an rtp layer hands over once a DTLS handshake with SRTP has
// completed. The rtp layer lives below the tls layer, so the interface is declared here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

// The rtp layer that takes DTLS-SRTP keys from a tls layer beside it on the same udp layer,
// seen through what the connection states and the hand-over need of it: a layer of type "rtp"
// that implements this interface and answers true to getNegotiateSrtp is found.
class srtpKeyTaker {
public:
    // One media list of the rtp layer as the hand-over reads it: per codec its encoding name,
    // payload type and fmtp text, the connection address and port, and (remote list) the ICE
    // candidate lines.
    struct mediaList {
        std::vector<std::string> encodingNames;
        std::vector<uint8_t> payloadTypes;
        std::vector<std::string> fmtps;
        std::string address;
        int port = 0;
        std::vector<std::string> candidates;
    };
    // What the rtp layer receives once a DTLS handshake with SRTP has completed.
    struct mediaHandOver {
        const mediaList* local = nullptr;
        const mediaList* remote = nullptr;
        std::string localAddress, localPort, remoteAddress, remotePort;
        std::vector<std::string> encodingNames;
        std::vector<uint8_t> payloadTypes;
        std::vector<std::string> fmtps;
        const uint8_t* clientKey = nullptr;    // 16 bytes, valid during the call
        const uint8_t* clientSalt = nullptr;   // 14 bytes, valid during the call
    };

    virtual ~srtpKeyTaker() = default;
    // 0: SRTP_AES128_CM_SHA1_80, 1: SRTP_AES128_CM_SHA1_32, anything else: no profile.
    virtual int getSrtpCypher() = 0;
    // The layer's Negotiate_SRTP flag: only then does a tls layer beside it key it.
    virtual bool getNegotiateSrtp() { return false; }
    virtual void setSrtpMasterKey(const uint8_t*, size_t) {}
    virtual void setSrtpMasterSalt(const uint8_t*, size_t) {}
    // The local and remote media lists; false when either is missing.
    virtual bool getSrtpMedia(mediaList&, mediaList&) { return false; }
    virtual void newMedia(const mediaHandOver&) {}
};

} // namespace vq
