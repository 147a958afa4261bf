#pragma once
// The SDP crypto attribute (RFC 4568) as this system writes it: "[a=crypto:]1 <suite>
// inline:<40 Base64 characters of master key and salt>" and the session parameters
// " UNAUTHENTICATED_SRTP", " UNENCRYPTED_SRTP", " UNENCRYPTED_SRTCP". Suites:
// AES_CM_128_HMAC_SHA1_80, AES_CM_128_HMAC_SHA1_32 and F8_128_HMAC_SHA1_80. The remote side's
// attribute is applied by SRTPContext::ProcessCryptoAttribute.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

// Writes the attribute (the suite from cipher and tag length: any tag length but 10 octets
// writes AES_CM_128_HMAC_SHA1_32). " UNENCRYPTED_SRTCP" follows when SRTCP encryption or
// encryption is off. False, output untouched, when the text with its terminator does not fit.
bool srtpMakeCryptoAttribute(bool withPrefix, char* output, size_t outputSize, int cipher, int tagLength,
                             const uint8_t* key, const uint8_t* salt, bool authentication, bool encryption,
                             bool srtcpEncryption);
// The same with key and salt decoded from Base64 text (the first 16 and the next 14 octets;
// missing octets are 0), or drawn at random when the text is null.
bool srtpMakeCryptoAttributeFromText(bool withPrefix, char* output, size_t outputSize, int cipher, int tagLength,
                                     const char* keyText, bool authentication, bool encryption,
                                     bool srtcpEncryption);
// True when the attribute (with or without "a=crypto:") is one this system can take: a tag, one
// of the three suites above and a 40-character key text, with at most a well-formed lifetime and
// MKI part behind it (an MKI is then read from every received packet).
bool srtpCryptoAttributeUsable(std::string_view attribute);
// The answer to one offered attribute (RFC 4568 section 7.1.2): the offer's tag, its suite and
// its session parameters, with the master key and salt of the local attribute. False, answer
// untouched, when the offer is not one this system can take or the local text holds no key.
bool srtpAnswerCryptoAttribute(std::string_view offered, std::string_view local, std::string& answer);
// True when the text holds both "UNENCRYPTED_SRTP" and "UNAUTHENTICATED_SRTP".
bool srtpIsNullCrypto(const char* text);

} // namespace vq
