/*
 * Puts the SRTP settings on top of a plain rtp layer: three of them travel once, in the last word
 * of the "new" command, and the fourth is set on the running layer in phase 5. Parameter names
 * handled here are answered from this class's own fields, and every other name falls through to
 * rtpElement.
 */
#include "elements/media/srtpElement.h"

#include "elements/parameterNumber.h"

namespace vq {

namespace {

// The position in this table is the number kept in cypher and sent in the "new" command, so
// reordering it changes what the agent is told.
const char* const cypherSuites[] = {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32", "F8_128_HMAC_SHA1_80"};

} // namespace

srtpElement::srtpElement(clientIf* client, const std::string& name, int32_t type)
    : rtpElement("srtp", client, name, type) {
    // A member of the base class, so it can only be assigned here, once the rtpElement constructor
    // has run.
    secure = true;
    using k = initParam::kindCode;
    paramRef suite = declare("SRTP_Cypher", k::choice);
    for (const char* suiteName : cypherSuites) suite->addChoice(suiteName);
    declare("SRTP_Authentication", k::boolean);
    declare("Encrypt_RTCP", k::boolean);
    declare("Negotiate_SRTP", k::boolean);
}

std::string srtpElement::cypherName(int32_t index) {
    if (index == 0 || index == 1) return cypherSuites[index];
    return cypherSuites[2];
}

std::string srtpElement::getDisplayName() {
    return "SRTP";
}

bool srtpElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "SRTP_Authentication") {
        authentication = value == "1";
        return true;
    }
    if (paramName == "Encrypt_RTCP") {
        encryptRtcp = value == "1";
        return true;
    }
    if (paramName == "SRTP_Cypher") {
        // A saved configuration holds the suite name (what getParameter answers).
        for (uint8_t i = 0; i < std::size(cypherSuites); ++i)
            if (value == cypherSuites[i]) {
                cypher = i;
                return true;
            }
        // Text that matches no suite name is tried as a number.
        return storeNumber(value, cypher);
    }
    if (paramName == "Negotiate_SRTP") return storeFlag(value, negotiate);
    return rtpElement::setParameter(paramName, value);
}

bool srtpElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "SRTP_Authentication") value = authentication ? "1" : "0";
    else if (paramName == "Encrypt_RTCP") value = encryptRtcp ? "1" : "0";
    else if (paramName == "SRTP_Cypher") value = cypherName(cypher);
    else if (paramName == "Negotiate_SRTP") value = std::to_string(int(negotiate));
    else return rtpElement::getParameter(paramName, value);
    return true;
}

std::string srtpElement::buildNewCommand() {
    // With the default field values the last word is "1,1,0,0".
    return newCommandHead() + "1," + std::to_string(int(authentication)) + "," + std::to_string(int(cypher)) + "," +
           std::to_string(int(encryptRtcp));
}

void srtpElement::pushSettings(int phase, replyCallback callback) {
    // Other phases carry nothing of this class and go straight to the base.
    if (phase == 5) setRuntimeParameter("Negotiate_SRTP", std::to_string(int(negotiate)), callback);
    rtpElement::pushSettings(phase, callback);
}

} // namespace vq
