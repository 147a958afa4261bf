#pragma once
// The answer of an rtp layer to a web browser's SDP offer: the layer's codecs that the browser
// offers, each media line dressed for DTLS-SRTP over one bundled transport (ICE credentials, the
// certificate's fingerprint, the passive setup role, rtcp-mux, mid and msid).
#include <string>

namespace vq {

class rtp;

// What the layers around the rtp layer give the answer.
struct webRtcAnswerInputs {
    std::string certFile;       // PEM certificate of the tls layer; empty: no fingerprint line
    std::string sessionAddress; // the o= line's address (the ip layer's name)
};

struct webRtcAnswer {
    std::string sdp;     // empty when SRTP negotiation is off or nothing matched
    std::string iceUfrag;
    std::string icePwd;  // also for the stun layer's checks
    std::string msid;
};

// Largest offer taken; a larger one is answered with nothing.
constexpr size_t WEBRTC_OFFER_LIMIT = 64 * 1024;

webRtcAnswer buildWebRtcAnswer(rtp& layer, const std::string& offer, const webRtcAnswerInputs& inputs);

// "sha-256 " and the SHA-256 digest of the certificate's DER bytes as upper-case hexadecimal
// pairs joined by ":"; empty when the file holds no PEM certificate.
std::string certificateFingerprint(const std::string& pemFile);

// Letters from the kernel's random source (upper case only, or mixed).
std::string randomLetters(size_t count, bool upperOnly);

} // namespace vq
