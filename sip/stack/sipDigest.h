#pragma once
// Digest access authentication (RFC 2617 as SIP uses it) and AKAv1-MD5 (RFC 3310): the MD5
// primitive, the HA1 and response calculation, and the credentials value answering a 401 or
// 407 challenge. Texts come back as 32 lower-case hex characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

// MD5 (RFC 1321) over OpenSSL; md5Final writes the digest and wipes the context, after which
// it may be started again with md5Init.
class md5Context {
public:
    md5Context() = default;
    ~md5Context();
    md5Context(const md5Context&) = delete;
    md5Context& operator=(const md5Context&) = delete;

private:
    friend void md5Init(md5Context&);
    friend void md5Update(md5Context&, const void*, size_t);
    friend void md5Final(uint8_t*, md5Context&);
    void* evp = nullptr;
};

void md5Init(md5Context& ctx);
void md5Update(md5Context& ctx, const void* data, size_t length);
void md5Final(uint8_t digest[16], md5Context& ctx);

void DigestToHex(const uint8_t hash[16], std::string& out);
void DigestCalcEntityHash(std::string_view text, std::string& hashOut);
// MD5(user ":" realm ":" password); for "MD5-sess" (letter case aside) MD5 again over the 16 raw
// octets ":" nonce ":" cnonce. The password is taken as octets (an AKA RES may hold zeros).
void DigestCalcHA1(const char* algorithm, const char* username, const char* realm, std::string_view password,
                   const char* nonce, const char* cnonce, std::string& ha1Out);
// HA2 = MD5(method ":" uri [":" entityHash for auth-int]); MD5(HA1 ":" nonce ":" [nc ":" cnonce
// ":" qop ":"] HA2). qop empty means none.
void DigestCalcResponse(const std::string& ha1, const char* nonce, const char* nc, const char* cnonce,
                        const char* qop, const char* method, const char* uri, const char* entityHash,
                        std::string& responseOut);

// A fresh client nonce: 16 lower-case hex digits from getrandom().
std::string digestClientNonce();

// Answers the challenge (a WWW-Authenticate or Proxy-Authenticate value, or on the registrar
// side a received Authorization value): "Digest username=..." into out. True when a qop was
// used (the caller counts the nonce use). akaOp is the operator value for AKAv1 challenges;
// a non-null cnonce is used instead of a fresh one. Secrets are never logged.
bool buildDigestAuthorization(const char* body, const char* challenge, const char* uri, const char* username,
                              const char* password, const char* method, int nonceCount, bool quoteQopAndNc,
                              std::string& out, const char* akaOp, const char* cnonce);

// The parts of a challenge as buildDigestAuthorization reads them.
struct digestChallenge {
    std::string realm, nonce, opaque, algorithm, qop;
    bool sess = false;
    bool aka = false;
    bool authInt = false; // qop selected auth-int
    bool auth = false;    // qop selected auth (wins when offered)
};
void parseDigestChallenge(const char* challenge, digestChallenge& out);

} // namespace vq
