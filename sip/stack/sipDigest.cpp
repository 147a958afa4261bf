#include "sip/stack/sipDigest.h"

#include "core/util/platform.h"
#include "framework/util/textEncodings.h"
#include "sip/stack/milenage.h"
#include "sip/stack/xpText.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace vq {

md5Context::~md5Context()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(evp));
}

void md5Init(md5Context& ctx)
{
    if (!ctx.evp)
        ctx.evp = EVP_MD_CTX_new();
    if (ctx.evp)
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx.evp), EVP_md5(), nullptr);
}

void md5Update(md5Context& ctx, const void* data, size_t length)
{
    if (ctx.evp && length)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx.evp), data, length);
}

void md5Final(uint8_t digest[16], md5Context& ctx)
{
    unsigned int n = 16;
    if (!ctx.evp || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx.evp), digest, &n) != 1)
        std::memset(digest, 0, 16);
    // Freeing resets and cleanses the digest state.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx.evp));
    ctx.evp = nullptr;
}

void DigestToHex(const uint8_t hash[16], std::string& out)
{
    static const char digits[] = "0123456789abcdef";
    out.resize(32);
    for (int i = 0; i < 16; ++i) {
        out[size_t(2 * i)] = digits[hash[i] >> 4];
        out[size_t(2 * i + 1)] = digits[hash[i] & 15];
    }
}

namespace {

const char* orEmpty(const char* text) { return text ? text : ""; }

void md5Text(md5Context& ctx, const char* text) { md5Update(ctx, orEmpty(text), std::strlen(orEmpty(text))); }
void md5Colon(md5Context& ctx) { md5Update(ctx, ":", 1); }

// The quoted value after name (name includes `="`), up to the next double quote.
std::string quotedAfter(std::string_view text, std::string_view name, bool skipBlanks)
{
    size_t at = xpFindNoCase(text, name);
    if (at == std::string_view::npos)
        return {};
    at += name.size();
    if (skipBlanks)
        while (at < text.size() && text[at] == ' ')
            ++at;
    const size_t end = text.find('"', at);
    return std::string(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

std::string plainAfter(std::string_view text, std::string_view name)
{
    size_t at = xpFindNoCase(text, name);
    if (at == std::string_view::npos)
        return {};
    at += name.size();
    const size_t end = text.find(',', at);
    return std::string(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

} // namespace

void DigestCalcEntityHash(std::string_view text, std::string& hashOut)
{
    md5Context ctx;
    md5Init(ctx);
    md5Update(ctx, text.data(), text.size());
    uint8_t hash[16];
    md5Final(hash, ctx);
    DigestToHex(hash, hashOut);
}

void DigestCalcHA1(const char* algorithm, const char* username, const char* realm, std::string_view password,
                   const char* nonce, const char* cnonce, std::string& ha1Out)
{
    md5Context ctx;
    md5Init(ctx);
    md5Text(ctx, username);
    md5Colon(ctx);
    md5Text(ctx, realm);
    md5Colon(ctx);
    md5Update(ctx, password.data(), password.size());
    uint8_t ha1[16];
    md5Final(ha1, ctx);
    if (xpEqualNoCase(orEmpty(algorithm), "MD5-sess")) {
        md5Init(ctx);
        md5Update(ctx, ha1, 16);
        md5Colon(ctx);
        md5Text(ctx, nonce);
        md5Colon(ctx);
        md5Text(ctx, cnonce);
        md5Final(ha1, ctx);
    }
    DigestToHex(ha1, ha1Out);
    OPENSSL_cleanse(ha1, sizeof ha1);
}

void DigestCalcResponse(const std::string& ha1, const char* nonce, const char* nc, const char* cnonce,
                        const char* qop, const char* method, const char* uri, const char* entityHash,
                        std::string& responseOut)
{
    md5Context ctx;
    md5Init(ctx);
    md5Text(ctx, method);
    md5Colon(ctx);
    md5Text(ctx, uri);
    if (xpEqualNoCase(orEmpty(qop), "auth-int")) {
        md5Colon(ctx);
        md5Text(ctx, entityHash);
    }
    uint8_t hash[16];
    md5Final(hash, ctx);
    std::string ha2;
    DigestToHex(hash, ha2);

    md5Init(ctx);
    md5Update(ctx, ha1.data(), ha1.size());
    md5Colon(ctx);
    md5Text(ctx, nonce);
    md5Colon(ctx);
    if (qop && *qop) {
        md5Text(ctx, nc);
        md5Colon(ctx);
        md5Text(ctx, cnonce);
        md5Colon(ctx);
        md5Text(ctx, qop);
        md5Colon(ctx);
    }
    md5Update(ctx, ha2.data(), ha2.size());
    md5Final(hash, ctx);
    DigestToHex(hash, responseOut);
}

std::string digestClientNonce()
{
    uint8_t bytes[8] = {};
    if (!randomBytes(bytes, sizeof bytes))
        return {};
    char text[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return std::string(text, 16);
}

void parseDigestChallenge(const char* challenge, digestChallenge& out)
{
    out = {};
    const std::string_view c = orEmpty(challenge);
    out.realm = quotedAfter(c, "realm=\"", false);
    out.nonce = quotedAfter(c, "nonce=\"", false);
    out.opaque = quotedAfter(c, "opaque=\"", true);
    out.algorithm = plainAfter(c, "algorithm=");
    out.sess = xpFindNoCase(out.algorithm, "md5-sess") != std::string_view::npos;
    out.aka = xpFindNoCase(out.algorithm, "AKAv1") != std::string_view::npos;
    if (xpFindNoCase(c, "qop=\"") != std::string_view::npos)
        out.qop = quotedAfter(c, "qop=\"", false);
    else
        out.qop = plainAfter(c, "qop=");
    std::string_view rest = out.qop;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view token = rest.substr(0, comma);
        if (xpFindNoCase(token, "auth-int") != std::string_view::npos) {
            out.authInt = true;
        } else if (xpFindNoCase(token, "auth") != std::string_view::npos) {
            out.auth = true;
            break;
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
}

bool buildDigestAuthorization(const char* body, const char* challenge, const char* uri, const char* username,
                              const char* password, const char* method, int nonceCount, bool quoteQopAndNc,
                              std::string& out, const char* akaOp, const char* cnonce)
{
    digestChallenge ch;
    parseDigestChallenge(challenge, ch);

    std::string algorithm = ch.aka ? "AKAv1-" : "";
    algorithm += ch.sess ? "MD5-sess" : "MD5";
    const char* qop = ch.auth ? "auth" : ch.authInt ? "auth-int" : "";

    std::string clientNonce, nc, entityHash;
    if (*qop) {
        clientNonce = cnonce ? std::string(cnonce) : digestClientNonce();
        char count[16];
        std::snprintf(count, sizeof count, "%08x", unsigned(nonceCount));
        nc = count;
        // An empty body still has a hash (that of no octets), as a checking peer computes it.
        if (ch.authInt && !ch.auth)
            DigestCalcEntityHash(orEmpty(body), entityHash);
    }

    std::string secret = orEmpty(password);
    if (ch.aka && !ch.nonce.empty()) {
        std::vector<uint8_t> decoded;
        base64ToBinary(ch.nonce.c_str(), decoded);
        uint8_t k[16] = {}, op[16] = {}, rand[16] = {};
        // A nonce that is no Base64 decodes to nothing: RAND stays zero (and nothing is copied from
        // an empty buffer, whose data pointer may be null).
        if (!decoded.empty())
            std::memcpy(rand, decoded.data(), std::min<size_t>(decoded.size(), 16));
        if (!secret.empty())
            std::memcpy(k, secret.data(), std::min<size_t>(secret.size(), 16));
        const std::string_view opText = orEmpty(akaOp);
        if (!opText.empty())
            std::memcpy(op, opText.data(), std::min<size_t>(opText.size(), 16));
        uint8_t res[8], ck[16], ik[16], ak[6];
        milenageF2345(k, rand, res, ck, ik, ak, op);
        OPENSSL_cleanse(secret.data(), secret.size());
        secret.assign(reinterpret_cast<const char*>(res), sizeof res);
        OPENSSL_cleanse(k, sizeof k);
        OPENSSL_cleanse(op, sizeof op);
        OPENSSL_cleanse(ck, sizeof ck);
        OPENSSL_cleanse(ik, sizeof ik);
        OPENSSL_cleanse(res, sizeof res);
        if (!decoded.empty())
            OPENSSL_cleanse(decoded.data(), decoded.size());
    }

    std::string ha1, response;
    DigestCalcHA1(algorithm.c_str(), username, ch.realm.c_str(), secret, ch.nonce.c_str(), clientNonce.c_str(), ha1);
    OPENSSL_cleanse(secret.data(), secret.size());
    DigestCalcResponse(ha1, ch.nonce.c_str(), nc.c_str(), clientNonce.c_str(), qop, method, uri, entityHash.c_str(),
                       response);
    OPENSSL_cleanse(ha1.data(), ha1.size());

    out = "Digest username=\"";
    out += orEmpty(username);
    out += "\", realm=\"";
    out += ch.realm;
    if (!ch.nonce.empty()) {
        out += "\", nonce=\"";
        out += ch.nonce;
    }
    out += "\", uri=\"";
    out += orEmpty(uri);
    out += "\", response=\"";
    out += response;
    out += "\", algorithm=";
    out += algorithm;
    if (!clientNonce.empty())
        out += ", cnonce=\"" + clientNonce + "\"";
    if (!ch.opaque.empty())
        out += ", opaque=\"" + ch.opaque + "\"";
    const char* q = quoteQopAndNc ? "\"" : "";
    if (*qop)
        out += std::string(", qop=") + q + qop + q;
    if (!nc.empty())
        out += std::string(", nc=") + q + nc + q;
    return *qop != 0;
}

} // namespace vq
