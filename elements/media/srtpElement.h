#pragma once
// The element of a secure media interface (type key "srtp"): an rtp layer whose "new" command
// carries the SRTP settings (crypto suite, authentication, RTCP encryption), and which tells the
// layer at every apply whether to negotiate its keys in the SDP. Everything else is the rtp
// element's.
#include "elements/media/rtpElement.h"

#include <cstdint>
#include <string>

namespace vq {

class srtpElement : public rtpElement {
public:
    srtpElement(clientIf* client, const std::string& name, int32_t mediaType = 0);

    static std::string typeKey() { return "srtp"; }
    // 0 "AES_CM_128_HMAC_SHA1_80", 1 "AES_CM_128_HMAC_SHA1_32", any other "F8_128_HMAC_SHA1_80".
    static std::string cypherName(int32_t index);

    std::string getDisplayName() override;
    // SRTP_Cypher takes a suite name or a number (0..255); SRTP_Authentication and Encrypt_RTCP
    // are on exactly for "1".
    bool setParameter(const std::string& name, const std::string& value) override;
    // SRTP_Cypher answers the suite name.
    bool getParameter(const std::string& name, std::string& value) override;
    // As the rtp element's, the last word "1,<authentication>,<cypher>,<encrypt RTCP>".
    std::string buildNewCommand() override;
    // Phase 5: Negotiate_SRTP first, then the rtp element's settings.
    void pushSettings(int phase, replyCallback callback) override;

    uint8_t getCypher() const { return cypher; }

private:
    bool authentication = true;
    bool encryptRtcp = false;
    uint8_t cypher = 0;
    bool negotiate = true;
};

} // namespace vq
