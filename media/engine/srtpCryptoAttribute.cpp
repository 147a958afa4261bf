#include "media/srtpCryptoAttribute.h"

#include "framework/util/textEncodings.h"
#include "media/SRTPContext.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

namespace {

constexpr std::string_view SUITE_80 = "AES_CM_128_HMAC_SHA1_80";
constexpr std::string_view SUITE_32 = "AES_CM_128_HMAC_SHA1_32";
constexpr std::string_view SUITE_F8 = "F8_128_HMAC_SHA1_80";
constexpr std::string_view NO_AUTH = "UNAUTHENTICATED_SRTP";
constexpr std::string_view NO_SRTP = "UNENCRYPTED_SRTP";
constexpr std::string_view NO_SRTCP = "UNENCRYPTED_SRTCP";
constexpr size_t KEY_TEXT_LENGTH = 40;

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// One remote attribute as read, before anything of the context changes.
struct RemoteAttribute {
    std::string tag;
    std::string suite;
    int cipher = SRTP_CIPHER_AES_CM;
    int tagLength = 10;
    bool unauthenticated = false;
    bool unencryptedSrtp = false;
    bool unencryptedSrtcp = false;
    std::string key;
    // The key's master key identifier as packets carry it (big-endian, mkiLength octets).
    uint8_t mki[SRTP_MAX_MKI_LENGTH] = {};
    int mkiLength = 0;
};

bool allDigits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The "|lifetime|MKI:length" parts behind a key (RFC 4568 section 9.2), each optional, in this
// order: a lifetime of decimal digits or "2^" and digits, an MKI value of decimal digits and
// its length of 1 to 128 octets, the value fitting that length. False for anything else.
bool parseKeyParameters(std::string_view text, RemoteAttribute& out)
{
    bool mkiSeen = false, lifetimeSeen = false;
    while (!text.empty()) {
        if (text[0] != '|')
            return false;
        text.remove_prefix(1);
        const std::string_view part = text.substr(0, text.find('|'));
        text.remove_prefix(part.size());
        const size_t colon = part.find(':');
        if (colon == std::string_view::npos) {
            const std::string_view digits = part.substr(0, 2) == "2^" ? part.substr(2) : part;
            if (mkiSeen || lifetimeSeen || !allDigits(digits) || digits.size() > 9)
                return false;
            lifetimeSeen = true;
            continue;
        }
        const std::string_view value = part.substr(0, colon), length = part.substr(colon + 1);
        if (mkiSeen || !allDigits(value) || !allDigits(length) || length.size() > 3)
            return false;
        const int octets = std::stoi(std::string(length));
        if (octets < 1 || octets > SRTP_MAX_MKI_LENGTH)
            return false;
        // The decimal value into big-endian octets, refused when it overflows them.
        uint8_t number[SRTP_MAX_MKI_LENGTH] = {};
        for (char c : value) {
            unsigned carry = unsigned(c - '0');
            for (int i = octets - 1; i >= 0; --i) {
                const unsigned v = number[i] * 10u + carry;
                number[i] = uint8_t(v & 0xFF);
                carry = v >> 8;
            }
            if (carry != 0)
                return false;
        }
        std::memcpy(out.mki, number, size_t(octets));
        out.mkiLength = octets;
        mkiSeen = true;
    }
    return true;
}

// "<tag> <suite> inline:<key>[|lifetime][|mki:length][;inline:...] [session parameters]", from
// the first "crypto:" (when there is one) to the end of its line or the next "crypto:".
bool parseAttribute(std::string_view text, RemoteAttribute& out)
{
    if (size_t at = text.find("crypto:"); at != std::string_view::npos) {
        text.remove_prefix(at + 7);
        text = text.substr(0, text.find("crypto:"));
    }
    text = text.substr(0, text.find_first_of("\r\n"));
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const size_t start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        const size_t end = std::min(text.find_first_of(" \t"), text.size());
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    if (words.size() < 3 || words[0].size() > 9 ||
        words[0].find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    out.tag.assign(words[0]);
    out.suite.assign(words[1]);
    if (words[1] == SUITE_32)
        out.cipher = SRTP_CIPHER_AES_CM, out.tagLength = 4;
    else if (words[1] == SUITE_80)
        out.cipher = SRTP_CIPHER_AES_CM, out.tagLength = 10;
    else if (words[1] == SUITE_F8)
        out.cipher = SRTP_CIPHER_F8, out.tagLength = 10;
    else
        return false;
    std::string_view key = words[2];
    if (key.substr(0, 7) != "inline:")
        return false;
    key.remove_prefix(7);
    key = key.substr(0, key.find(';'));
    const std::string_view parameters = key.substr(std::min(key.find('|'), key.size()));
    key = key.substr(0, key.find('|'));
    if (key.size() != KEY_TEXT_LENGTH || !parseKeyParameters(parameters, out))
        return false;
    for (char c : key)
        if (!isBase64Char(c))
            return false;
    out.key.assign(key);
    for (size_t i = 3; i < words.size(); ++i) {
        out.unauthenticated |= words[i] == NO_AUTH;
        out.unencryptedSrtp |= words[i] == NO_SRTP;
        out.unencryptedSrtcp |= words[i] == NO_SRTCP;
    }
    return true;
}

} // namespace

bool srtpMakeCryptoAttribute(bool withPrefix, char* output, size_t outputSize, int cipher, int tagLength,
                             const uint8_t* key, const uint8_t* salt, bool authentication, bool encryption,
                             bool srtcpEncryption)
{
    if (!output || !key || !salt)
        return false;
    std::string text = withPrefix ? "a=crypto:" : "";
    text += "1 ";
    text += tagLength != 10 ? SUITE_32 : cipher == SRTP_CIPHER_F8 ? SUITE_F8 : SUITE_80;
    text += " inline:";
    std::string keyText;
    base64EncodePair(key, SRTP_MASTER_KEY_LENGTH, salt, SRTP_MASTER_SALT_LENGTH, keyText);
    text += keyText;
    OPENSSL_cleanse(keyText.data(), keyText.size());
    if (!authentication)
        text += " UNAUTHENTICATED_SRTP";
    if (!encryption)
        text += " UNENCRYPTED_SRTP";
    if (!srtcpEncryption || !encryption)
        text += " UNENCRYPTED_SRTCP";
    const bool fits = text.size() < outputSize;
    if (fits)
        std::memcpy(output, text.c_str(), text.size() + 1);
    OPENSSL_cleanse(text.data(), text.size());
    return fits;
}

bool srtpMakeCryptoAttributeFromText(bool withPrefix, char* output, size_t outputSize, int cipher, int tagLength,
                                     const char* keyText, bool authentication, bool encryption,
                                     bool srtcpEncryption)
{
    uint8_t key[SRTP_MASTER_KEY_LENGTH] = {};
    uint8_t salt[SRTP_MASTER_SALT_LENGTH] = {};
    bool ok = true;
    if (keyText)
        base64DecodePair(keyText, key, sizeof(key), salt, sizeof(salt));
    else
        ok = srtpRandomBytes(key, sizeof(key)) && srtpRandomBytes(salt, sizeof(salt));
    ok = ok && srtpMakeCryptoAttribute(withPrefix, output, outputSize, cipher, tagLength, key, salt, authentication,
                                       encryption, srtcpEncryption);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(salt, sizeof(salt));
    return ok;
}

bool srtpCryptoAttributeUsable(std::string_view attribute)
{
    RemoteAttribute remote;
    const bool usable = parseAttribute(attribute, remote);
    OPENSSL_cleanse(remote.key.data(), remote.key.size());
    return usable;
}

bool srtpAnswerCryptoAttribute(std::string_view offered, std::string_view local, std::string& answer)
{
    RemoteAttribute offer, own;
    if (!parseAttribute(offered, offer) || !parseAttribute(local, own))
        return false;
    std::string text = offer.tag + " " + offer.suite + " inline:" + own.key;
    if (offer.unauthenticated)
        text += " UNAUTHENTICATED_SRTP";
    if (offer.unencryptedSrtp)
        text += " UNENCRYPTED_SRTP";
    if (offer.unencryptedSrtcp)
        text += " UNENCRYPTED_SRTCP";
    OPENSSL_cleanse(offer.key.data(), offer.key.size());
    OPENSSL_cleanse(own.key.data(), own.key.size());
    answer.swap(text);
    OPENSSL_cleanse(text.data(), text.size());
    return true;
}

bool srtpIsNullCrypto(const char* text)
{
    return text && std::strstr(text, "UNENCRYPTED_SRTP") && std::strstr(text, "UNAUTHENTICATED_SRTP");
}

bool SRTPContext::MakeCryptoAttribute(bool withPrefix, char* output, size_t outputSize) const
{
    if (!rtp)
        return false;
    return srtpMakeCryptoAttribute(withPrefix, output, outputSize, cipher, tagLength, masterKey, masterSalt,
                                   authentication, encryption, rtcpEncryption);
}

bool SRTPContext::ProcessCryptoAttribute(const char* text, const uint8_t* key, const uint8_t* salt)
{
    if (!rtp && ignoreRemote)
        return false;
    if (key && salt) {
        SetMKI(nullptr, 0);
        return SetKey(key, salt);
    }
    RemoteAttribute remote;
    if (!text || !parseAttribute(text, remote))
        return false;
    cipher = remote.cipher;
    tagLength = remote.tagLength;
    authentication = !remote.unauthenticated;
    if (rtp) {
        encryption = !remote.unencryptedSrtp;
        rtcpEncryption = !remote.unencryptedSrtcp;
    } else {
        encryption = !remote.unencryptedSrtcp;
    }
    const bool ok = SetKeyBase64(remote.key.c_str());
    if (ok)
        SetMKI(remote.mki, remote.mkiLength);
    OPENSSL_cleanse(remote.key.data(), remote.key.size());
    return ok;
}

} // namespace vq
