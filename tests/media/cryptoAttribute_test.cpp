// The SDP crypto attribute: the text we write, and the attributes of other endpoints applied to
// an SRTP context, or refused whole.
#include "media/SRTPContext.h"
#include "media/srtpCryptoAttribute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vq {
namespace {

const uint8_t key[16] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F, 0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39};
const uint8_t salt[14] = {0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};
const std::string keyText = "4fl6DT4Bi+DWT6MsBt5BOQ7Gda1Jiv7rtpYLOqvm";

std::string make(bool prefix, int cipher, int tag, bool auth, bool enc, bool rtcpEnc)
{
    char out[200];
    EXPECT_TRUE(srtpMakeCryptoAttribute(prefix, out, sizeof(out), cipher, tag, key, salt, auth, enc, rtcpEnc));
    return out;
}

TEST(cryptoAttribute, writtenTextFollowsSuiteAndFlags)
{
    EXPECT_EQ(make(false, 0, 10, true, true, true), "1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText);
    EXPECT_EQ(make(true, 0, 4, true, true, true), "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" + keyText);
    EXPECT_EQ(make(false, 1, 10, true, true, true), "1 F8_128_HMAC_SHA1_80 inline:" + keyText);
    EXPECT_EQ(make(false, 1, 4, true, true, true), "1 AES_CM_128_HMAC_SHA1_32 inline:" + keyText);
    EXPECT_EQ(make(false, 0, 10, false, true, false),
              "1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + " UNAUTHENTICATED_SRTP UNENCRYPTED_SRTCP");
    EXPECT_EQ(make(false, 0, 10, true, false, true),
              "1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + " UNENCRYPTED_SRTP UNENCRYPTED_SRTCP");
}

TEST(cryptoAttribute, anOutputOneOctetShortIsLeftUntouched)
{
    const std::string text = make(false, 0, 10, true, true, true);
    char out[100];
    std::memset(out, 'x', sizeof(out));
    EXPECT_FALSE(srtpMakeCryptoAttribute(false, out, text.size(), 0, 10, key, salt, true, true, true));
    EXPECT_EQ(out[0], 'x');
    EXPECT_TRUE(srtpMakeCryptoAttribute(false, out, text.size() + 1, 0, 10, key, salt, true, true, true));
    EXPECT_EQ(out, text);
}

TEST(cryptoAttribute, aContextWritesItsOwnAttributeAndAnRtcpContextNone)
{
    SRTPContext c;
    c.SetKey(key, salt);
    c.SetRTCPEncryption(false);
    char out[200];
    ASSERT_TRUE(c.MakeCryptoAttribute(false, out, sizeof(out)));
    EXPECT_EQ(std::string(out), "1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + " UNENCRYPTED_SRTCP");
    SRTPContext rtcp;
    rtcp.DeriveFrom(c);
    EXPECT_FALSE(rtcp.MakeCryptoAttribute(false, out, sizeof(out)));

    char fromText[200];
    ASSERT_TRUE(srtpMakeCryptoAttributeFromText(false, fromText, sizeof(fromText), 0, 10, keyText.c_str(), true, true,
                                                false));
    EXPECT_STREQ(fromText, out);
}

TEST(cryptoAttribute, remoteAttributesOfOtherEndpointsAreApplied)
{
    const struct {
        std::string text;
        int cipher, tag;
        bool auth, enc, rtcpEnc;
        int mkiLength = 0;
    } cases[] = {
        // Written by a softphone: the line with its prefix and line end.
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + "\r\n", 0, 10, true, true, true},
        // Lifetime and MKI after the key; another tag number.
        {"crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + keyText + "|2^20|1:4", 0, 4, true, true, true, 4},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + "|2^31", 0, 10, true, true, true},
        {"1 F8_128_HMAC_SHA1_80 inline:" + keyText + " UNENCRYPTED_SRTCP", 1, 10, true, true, false},
        {"a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + " UNENCRYPTED_SRTP UNAUTHENTICATED_SRTP", 0, 10,
         false, false, true},
        // Two attributes: only the first counts.
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" + keyText +
             "\r\na=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + " UNENCRYPTED_SRTP\r\n",
         0, 4, true, true, true},
    };
    for (const auto& c : cases) {
        SRTPContext ctx;
        ctx.SetTagLength(7);
        ASSERT_TRUE(ctx.ProcessCryptoAttribute(c.text.c_str(), nullptr, nullptr)) << c.text;
        EXPECT_EQ(ctx.GetCipher(), c.cipher) << c.text;
        EXPECT_EQ(ctx.GetTagLength(), c.auth ? c.tag : 0) << c.text;
        EXPECT_EQ(ctx.GetAuthentication(), c.auth) << c.text;
        EXPECT_EQ(ctx.GetEncryption(), c.enc) << c.text;
        EXPECT_EQ(ctx.GetRTCPEncryption(), c.rtcpEnc) << c.text;
        EXPECT_EQ(ctx.GetMKILength(), c.mkiLength) << c.text;
        EXPECT_EQ(0, std::memcmp(ctx.GetMasterKey(), key, 16));
        EXPECT_EQ(0, std::memcmp(ctx.GetMasterSalt(), salt, 14));
    }
}

TEST(cryptoAttribute, malformedAttributesAreRefusedAndChangeNothing)
{
    const std::string cases[] = {
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText.substr(0, 39),
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + "A",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText.substr(0, 39) + "!",
        "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" + keyText,
        "a=crypto:x AES_CM_128_HMAC_SHA1_80 inline:" + keyText,
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 " + keyText,
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80",
        "",
        // Lifetime and MKI parts an endpoint cannot mean: none of them may be passed over, or
        // the call would be set up with keys that open nothing.
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + "|1:0",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + "|1:129",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + "|256:1",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + "|x:4",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + "|1:4|2^20",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + "|2^20|",
    };
    const uint8_t otherKey[16] = {1};
    const uint8_t otherSalt[14] = {2};
    for (const std::string& text : cases) {
        SRTPContext ctx;
        ctx.SetKey(otherKey, otherSalt);
        ctx.SetTagLength(4);
        EXPECT_FALSE(ctx.ProcessCryptoAttribute(text.c_str(), nullptr, nullptr)) << text;
        EXPECT_EQ(ctx.GetTagLength(), 4) << text;
        EXPECT_TRUE(ctx.GetEncryption());
        EXPECT_EQ(0, std::memcmp(ctx.GetMasterKey(), otherKey, 16)) << text;
    }
}

// The answer keeps the offered line's tag, suite and session parameters and carries our key; the
// offered key, lifetime and MKI stay out of it.
TEST(cryptoAttribute, theAnswerTakesTheOfferedLineWithOurKey)
{
    const std::string theirs = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    const std::string ours = "1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + " UNENCRYPTED_SRTCP";
    const struct {
        std::string offer;
        const char* answer; // null: refused
    } cases[] = {
        {"2 AES_CM_128_HMAC_SHA1_32 inline:" + theirs + "|2^20|1:4", "2 AES_CM_128_HMAC_SHA1_32 inline:"},
        {"a=crypto:7 F8_128_HMAC_SHA1_80 inline:" + theirs + " UNENCRYPTED_SRTCP\r\n",
         "7 F8_128_HMAC_SHA1_80 inline:@ UNENCRYPTED_SRTCP"},
        {"3 AES_CM_128_HMAC_SHA1_80 inline:" + theirs + " UNENCRYPTED_SRTP UNAUTHENTICATED_SRTP",
         "3 AES_CM_128_HMAC_SHA1_80 inline:@ UNAUTHENTICATED_SRTP UNENCRYPTED_SRTP"},
        {"1 AEAD_AES_256_GCM inline:" + theirs, nullptr},
        {"1 AES_256_CM_HMAC_SHA1_80 inline:" + theirs + theirs.substr(0, 4), nullptr},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:short", nullptr},
    };
    for (const auto& c : cases) {
        std::string answer = "kept";
        EXPECT_EQ(srtpAnswerCryptoAttribute(c.offer, ours, answer), c.answer != nullptr) << c.offer;
        EXPECT_EQ(srtpCryptoAttributeUsable(c.offer), c.answer != nullptr) << c.offer;
        if (!c.answer) {
            EXPECT_EQ(answer, "kept");
            continue;
        }
        std::string expected = c.answer;
        if (const size_t at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, keyText);
        else
            expected += keyText;
        EXPECT_EQ(answer, expected) << c.offer;
    }
    std::string answer;
    EXPECT_FALSE(srtpAnswerCryptoAttribute("1 AES_CM_128_HMAC_SHA1_80 inline:" + theirs, "", answer));
}

TEST(cryptoAttribute, rtcpContextsIgnoreRemoteAttributesUnlessAskedAndTakeKeysDirectly)
{
    SRTPContext rtp, rtcp;
    rtp.SetKey(key, salt);
    rtcp.DeriveFrom(rtp);
    const std::string text = "1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText + " UNENCRYPTED_SRTCP";
    EXPECT_FALSE(rtcp.ProcessCryptoAttribute(text.c_str(), nullptr, nullptr));
    rtcp.SetIgnoreRemoteForRTCP(false);
    ASSERT_TRUE(rtcp.ProcessCryptoAttribute(text.c_str(), nullptr, nullptr));
    EXPECT_FALSE(rtcp.GetEncryption());

    const uint8_t dtlsKey[16] = {9, 9};
    const uint8_t dtlsSalt[14] = {8};
    ASSERT_TRUE(rtp.ProcessCryptoAttribute("not parsed at all", dtlsKey, dtlsSalt));
    EXPECT_EQ(0, std::memcmp(rtp.GetMasterKey(), dtlsKey, 16));
}

TEST(cryptoAttribute, nullCryptoNeedsBothParameters)
{
    EXPECT_TRUE(srtpIsNullCrypto("1 AES_CM_128_HMAC_SHA1_80 inline:x UNENCRYPTED_SRTP UNAUTHENTICATED_SRTP"));
    EXPECT_FALSE(srtpIsNullCrypto("1 AES_CM_128_HMAC_SHA1_80 inline:x UNENCRYPTED_SRTCP UNAUTHENTICATED_SRTP"));
    EXPECT_FALSE(srtpIsNullCrypto(nullptr));
}

} // namespace
} // namespace vq
