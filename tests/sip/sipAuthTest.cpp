// Digest and AKAv1-MD5 credentials: the published worked examples, the challenge forms peers send
// (qop lists, MD5-sess, opaque, quoting), and MD5 itself against the RFC 1321 suite.
#include "sip/stack/sipDigest.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace vq;

namespace {

std::string md5Of(std::string_view text)
{
    std::string hex;
    DigestCalcEntityHash(text, hex);
    return hex;
}

std::string param(const std::string& value, const std::string& name)
{
    const std::regex re("(^|[ ,])" + name + "=\"?([^\",]*)\"?");
    std::smatch m;
    return std::regex_search(value, m, re) ? m[2].str() : "<absent>";
}

} // namespace

TEST(SipAuthTest, Md5ReproducesTheRfc1321Suite)
{
    const std::pair<std::string, std::string> rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    md5Context ctx;
    for (const auto& [text, hex] : rows) {
        EXPECT_EQ(md5Of(text), hex) << text;
        // Fed in pieces of 7 octets, through one context used again after each final.
        md5Init(ctx);
        for (size_t at = 0; at < text.size(); at += 7)
            md5Update(ctx, text.data() + at, std::min<size_t>(7, text.size() - at));
        uint8_t digest[16];
        md5Final(digest, ctx);
        std::string pieces;
        DigestToHex(digest, pieces);
        EXPECT_EQ(pieces, hex) << text;
    }
}

TEST(SipAuthTest, WorkedExamplesOfRfc2617AndRfc7616)
{
    struct row {
        const char *user, *realm, *password, *nonce, *cnonce, *opaque, *expected;
    } rows[] = {
        {"Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b",
         "5ccc069c403ebaf9f0171e9517f40e41", "6629fae49393a05397450978507c4ef1"},
        {"Mufasa", "http-auth@example.org", "Circle of Life", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS",
         "8ca523f5e9506fed4657c9700eebdbec"},
    };
    for (const auto& r : rows) {
        const std::string challenge = std::string("Digest realm=\"") + r.realm + "\", qop=\"auth,auth-int\", nonce=\"" +
                                      r.nonce + "\", opaque=\"" + r.opaque + "\"";
        std::string value;
        EXPECT_TRUE(buildDigestAuthorization(nullptr, challenge.c_str(), "/dir/index.html", r.user, r.password, "GET", 1,
                                             false, value, "", r.cnonce));
        EXPECT_EQ(param(value, "response"), r.expected) << value;
        EXPECT_EQ(value.rfind(std::string("Digest username=\"") + r.user + "\", realm=\"" + r.realm + "\", nonce=\"" +
                                  r.nonce + "\", uri=\"/dir/index.html\", response=\"" + r.expected +
                                  "\", algorithm=MD5, cnonce=\"" + r.cnonce + "\", opaque=\"" + r.opaque +
                                  "\", qop=auth, nc=00000001",
                              0),
                  0u)
            << value;
    }
}

TEST(SipAuthTest, ChallengeFormsPeersSend)
{
    // Expected responses computed independently (user alice, realm vq.test, password s3cret,
    // nonce abc123nonce, cnonce 0123456789abcdef).
    struct row {
        const char* name;
        const char* challenge;
        const char* method;
        const char* uri;
        const char* body;
        int nonceCount;
        bool quote;
        bool qopUsed;
        const char* qop;       // as written, "<absent>" when not
        const char* nc;        // as written
        const char* algorithm; // as written
        const char* response;  // empty: not checked
    } rows[] = {
        {"md5-sess, qop list auth first", "Digest realm=\"vq.test\", nonce=\"abc123nonce\", qop=\"auth\", algorithm=MD5-sess",
         "REGISTER", "sip:vq.test", nullptr, 1, false, true, "auth", "00000001", "MD5-sess",
         "f0247be7d3a7d99c693b8b0c83be95e8"},
        {"auth-int alone with a body", "Digest nonce=\"abc123nonce\", realm=\"vq.test\", qop=\"auth-int\"", "INVITE",
         "sip:bob@vq.test", "v=0\r\n", 2, false, true, "auth-int", "00000002", "MD5",
         "745c9e93fa0018ae92fc21c2b212d462"},
        {"no qop", "Digest realm=\"vq.test\", nonce=\"abc123nonce\", algorithm=MD5", "REGISTER", "sip:vq.test",
         nullptr, 1, false, false, "<absent>", "<absent>", "MD5", "e0b34b06a1bae74a97184ab2fab09e64"},
        {"auth-int listed before auth gives auth", "Digest realm=\"vq.test\", nonce=\"abc123nonce\", qop=\"auth-int,auth\"",
         "REGISTER", "sip:vq.test", "x", 1, false, true, "auth", "00000001", "MD5", ""},
        {"unquoted qop, quoting on", "Digest realm=\"vq.test\", nonce=\"abc123nonce\", qop=auth, algorithm=md5",
         "REGISTER", "sip:vq.test", nullptr, 7, true, true, "auth", "00000007", "MD5", ""},
        {"unknown algorithm answered as MD5", "Digest realm=\"vq.test\", nonce=\"abc123nonce\", algorithm=SHA-999",
         "REGISTER", "sip:vq.test", nullptr, 1, false, false, "<absent>", "<absent>", "MD5",
         "e0b34b06a1bae74a97184ab2fab09e64"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string value;
        EXPECT_EQ(buildDigestAuthorization(r.body, r.challenge, r.uri, "alice", "s3cret", r.method, r.nonceCount,
                                           r.quote, value, "", "0123456789abcdef"),
                  r.qopUsed);
        EXPECT_EQ(param(value, "qop"), r.qop) << value;
        EXPECT_EQ(param(value, "nc"), r.nc) << value;
        EXPECT_EQ(param(value, "algorithm"), r.algorithm) << value;
        EXPECT_EQ(param(value, "cnonce"), r.qopUsed ? "0123456789abcdef" : "<absent>") << value;
        if (*r.response) {
            EXPECT_EQ(param(value, "response"), r.response) << value;
        }
        if (r.quote) {
            EXPECT_NE(value.find("qop=\"auth\", nc=\"00000007\""), std::string::npos) << value;
        }
        EXPECT_EQ(value.find("s3cret"), std::string::npos);
    }
}

TEST(SipAuthTest, MissingRealmAndNonceStillAnswer)
{
    std::string value;
    EXPECT_FALSE(buildDigestAuthorization(nullptr, "Digest algorithm=MD5", "sip:x", "u", "p", "REGISTER", 1, false,
                                          value, "", nullptr));
    EXPECT_EQ(value.rfind("Digest username=\"u\", realm=\"\", uri=\"sip:x\", response=\"", 0), 0u) << value;
    EXPECT_EQ(value.find("nonce="), std::string::npos) << value;
    EXPECT_EQ(value.find("opaque="), std::string::npos) << value;
}

TEST(SipAuthTest, ClientNoncesAreFreshLowerCaseHex)
{
    std::set<std::string> seen;
    const std::regex form("[0-9a-f]{16}");
    for (int i = 0; i < 1000; ++i) {
        const std::string c = digestClientNonce();
        ASSERT_TRUE(std::regex_match(c, form)) << c;
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 1000u);
    std::string a, b;
    buildDigestAuthorization(nullptr, "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "sip:x", "u", "p", "REGISTER", 1,
                             false, a, "", nullptr);
    buildDigestAuthorization(nullptr, "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "sip:x", "u", "p", "REGISTER", 1,
                             false, b, "", nullptr);
    EXPECT_NE(param(a, "cnonce"), param(b, "cnonce"));
}

TEST(SipAuthTest, AkaChallengeIsAnsweredWithResAsPassword)
{
    // Test set 1 of the Milenage conformance data: K and OP as raw octets, RAND in the nonce
    // followed by an AUTN that is not checked.
    const std::string k = "\x46\x5b\x5c\xe8\xb1\x99\xb4\x9f\xaa\x5f\x0a\x2e\xe2\x38\xa6\xbc";
    const std::string op = "\xcd\xc2\x02\xd5\x12\x3e\x20\xf6\x2b\x6d\x67\x6a\xc7\x2c\xb3\x18";
    const std::string challenge = "Digest realm=\"ims.test\", nonce=\"I1U8vpY3qJ0hiuZNrke/NQARIjNEVWZ3iJmqu8zd7v8=\", "
                                  "qop=\"auth\", algorithm=AKAv1-MD5";
    for (int round = 0; round < 2; ++round) {
        std::string value;
        EXPECT_TRUE(buildDigestAuthorization(nullptr, challenge.c_str(), "sip:ims.test", "alice@ims.test", k.c_str(),
                                             "REGISTER", 1, false, value, op.c_str(), "0123456789abcdef"));
        EXPECT_EQ(param(value, "algorithm"), "AKAv1-MD5") << value;
        EXPECT_EQ(param(value, "response"), "115527f168d300b74061cc708b2cbb40") << "round " << round << ": " << value;
    }
    // Without a nonce the configured password is used; the algorithm still says AKA.
    std::string plain, aka;
    buildDigestAuthorization(nullptr, "Digest realm=\"vq.test\", algorithm=AKAv1-MD5", "sip:vq.test", "alice", "s3cret",
                             "REGISTER", 1, false, aka, "", nullptr);
    buildDigestAuthorization(nullptr, "Digest realm=\"vq.test\"", "sip:vq.test", "alice", "s3cret", "REGISTER", 1,
                             false, plain, "", nullptr);
    EXPECT_EQ(param(aka, "algorithm"), "AKAv1-MD5");
    EXPECT_EQ(param(aka, "response"), param(plain, "response"));
    // The session variant of AKA keeps the plain HA1.
    std::string akaSess;
    buildDigestAuthorization(nullptr, "Digest realm=\"vq.test\", algorithm=AKAv1-MD5-sess", "sip:vq.test", "alice",
                             "s3cret", "REGISTER", 1, false, akaSess, "", nullptr);
    EXPECT_EQ(param(akaSess, "algorithm"), "AKAv1-MD5-sess");
    EXPECT_EQ(param(akaSess, "response"), param(plain, "response"));
}
