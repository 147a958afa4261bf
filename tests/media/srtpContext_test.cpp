// The SRTP/SRTCP context on its own: the RFC 3711 test vectors (F8, AES-CM, key derivation),
// rollover, replay, refused packets, the failure report and SRTCP's E|index word; packets with
// CSRC lists and header extensions through the stacks' protect and unprotect steps.
#include "media/RTPStack.h"
#include "media/SRTPContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vq {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char* text)
{
    Bytes out;
    for (const char* p = text; p[0] && p[1]; p += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

Bytes span(const uint8_t* p, size_t n)
{
    return Bytes(p, p + n);
}

const Bytes masterKey = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
const Bytes masterSalt = hex("0EC675AD498AFEEBB6960B3AABE6");

struct LogLines {
    std::vector<std::string> lines;
    static void add(const char* text, int level, void* user)
    {
        static_cast<LogLines*>(user)->lines.push_back(std::to_string(level) + " " + text);
    }
};

TEST(srtpVectors, keyDerivationOfRfc3711)
{
    SRTPContext c;
    ASSERT_TRUE(c.SetKey(masterKey.data(), masterSalt.data()));
    ASSERT_TRUE(c.DeriveKeys());
    EXPECT_EQ(span(c.GetSessionKey(), 16), hex("C61E7A93744F39EE10734AFE3FF7A087"));
    EXPECT_EQ(span(c.GetSessionSalt(), 14), hex("30CBBC08863D8C85D49DB34A9AE1"));
    EXPECT_EQ(span(c.GetAuthKey(), 20), hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
}

TEST(srtpVectors, aesCounterModeKeystreamOfRfc3711)
{
    SRTPContext c;
    ASSERT_TRUE(c.SetSessionKeys(hex("2B7E151628AED2A6ABF7158809CF4F3C").data(),
                                 hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD").data(), Bytes(20, 0).data()));
    c.SetSSRC(0);
    c.SetSequence(0);
    Bytes block(48, 0);
    ASSERT_EQ(c.Encrypt(block.data(), 48, block.data()), 48);
    EXPECT_EQ(block, hex("E03EAD0935C95E80E166B16DD92B4EB4D23513162B02D0F72A43A2FE4A5F97AB"
                         "41E95B3BB0A2E8DD477901E4FCA894C0"));
}

TEST(srtpVectors, f8KeystreamOfRfc3711)
{
    SRTPContext c;
    c.SetCipher(SRTP_CIPHER_F8);
    ASSERT_TRUE(c.SetSessionKeys(hex("234829008467be186c3de14aae72d62c").data(),
                                 hex("32f2870d55555555555555555555").data(), Bytes(20, 0).data()));
    // RTP header 806e5cba50681de55c621599, rollover counter d462564a.
    c.SetMarkerPT(0x6e);
    c.SetROC(0xd462564a);
    c.SetSequence(0x5cba);
    c.SetTimestamp(0x50681de5);
    c.SetSSRC(0x5c621599);
    const std::string plain = "pseudorandomness is the next best thing";
    Bytes data(plain.begin(), plain.end());
    ASSERT_EQ(c.Encrypt(data.data(), static_cast<int>(data.size()), data.data()), 39);
    EXPECT_EQ(data, hex("019ce7a26e7854014a6366aa95d4eefd1ad4172a14f9faf455b7f1d4b62bd08f562c0eef7c4802"));
    ASSERT_EQ(c.Decrypt(data.data(), 39, data.data()), 39);
    EXPECT_EQ(std::string(data.begin(), data.end()), plain);
}

// One send and one receive context with the same keys; protect() and unprotect() follow the
// stack's order of calls.
struct Pair {
    SRTPContext send, receive;
    LogLines log;
    explicit Pair(int tagLength = 10, int cipher = SRTP_CIPHER_AES_CM)
    {
        for (SRTPContext* c : {&send, &receive}) {
            c->SetTagLength(tagLength);
            c->SetCipher(cipher);
            c->SetKey(masterKey.data(), masterSalt.data());
            c->DeriveKeys();
        }
        receive.SetLogCallback(&LogLines::add, &log);
    }
    Bytes protect(uint16_t seq, const Bytes& payload)
    {
        Bytes p = {0x80, 0x08, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 160, 0x11, 0x22, 0x33, 0x44};
        p.insert(p.end(), payload.begin(), payload.end());
        p.resize(p.size() + 10);
        send.SetSequence(seq);
        send.SetSSRC(0x11223344);
        send.SetMarkerPT(p[1]);
        send.SetTimestamp(160);
        const int n = send.Encrypt(p.data() + 12, static_cast<int>(payload.size()), p.data() + 12);
        EXPECT_EQ(n, static_cast<int>(payload.size()));
        const int tag = send.AppendTag(p.data(), 12 + n);
        p.resize(size_t(12 + n + tag));
        return p;
    }
    // The payload, or nothing when the packet was refused.
    std::optional<Bytes> unprotect(Bytes p)
    {
        receive.SetSequence(static_cast<uint16_t>((p[2] << 8) | p[3]));
        receive.SetSSRC(0x11223344);
        receive.SetMarkerPT(p[1]);
        receive.SetTimestamp(160);
        if (!receive.CheckAuthentication(p.data(), static_cast<int>(p.size())))
            return std::nullopt;
        const int n = static_cast<int>(p.size()) - 12 - receive.GetTagLength();
        receive.Decrypt(p.data() + 12, n, p.data() + 12);
        return Bytes(p.begin() + 12, p.begin() + 12 + n);
    }
};

const Bytes payload = [] {
    Bytes b(160);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 7);
    return b;
}();

TEST(srtpContext, rolloverIsFollowedOnBothSides)
{
    for (int cipher : {SRTP_CIPHER_AES_CM, SRTP_CIPHER_F8}) {
        for (int tag : {10, 4}) {
            Pair pair(tag, cipher);
            for (uint16_t seq : {65534, 65535, 0, 1, 2}) {
                const Bytes p = pair.protect(seq, payload);
                EXPECT_EQ(p.size(), 12 + payload.size() + size_t(tag));
                EXPECT_EQ(pair.unprotect(p), payload) << seq;
            }
            EXPECT_EQ(pair.send.GetROC(), 1u);
            EXPECT_EQ(pair.receive.GetROC(), 1u);
            EXPECT_EQ(pair.receive.GetIndex(), 65538u);
        }
    }
}

TEST(srtpContext, aFlippedOctetFailsOnceReportedAndLeavesTheStreamAlone)
{
    Pair pair;
    pair.receive.SetName("leg1");
    ASSERT_TRUE(pair.unprotect(pair.protect(65535, payload)));
    for (int i = 0; i < 2; ++i) {
        Bytes bad = pair.protect(static_cast<uint16_t>(i), payload);
        bad[20] ^= 0x01;
        EXPECT_FALSE(pair.unprotect(bad));
    }
    ASSERT_EQ(pair.log.lines.size(), 1u);
    EXPECT_EQ(pair.log.lines[0].rfind("3 SRTP leg1 authentication failed, src:", 0), 0u) << pair.log.lines[0];
    EXPECT_NE(pair.log.lines[0].find(" dst:"), std::string::npos);
    // The forged packets did not move the rollover counter: the next real packets still pass.
    EXPECT_EQ(pair.unprotect(pair.protect(2, payload)), payload);
    EXPECT_EQ(pair.receive.GetROC(), 1u);
}

TEST(srtpContext, aForgedFarSequenceDoesNotShiftTheIndexEstimate)
{
    Pair pair;
    ASSERT_TRUE(pair.unprotect(pair.protect(65000, payload)));
    Bytes forged = pair.protect(30000, payload);
    forged[forged.size() - 1] ^= 0xFF;
    EXPECT_FALSE(pair.unprotect(forged));
    // Had 30000 been taken as the highest sequence number, 65001 would be guessed a rollover back.
    EXPECT_EQ(pair.unprotect(pair.protect(65001, payload)), payload);
}

TEST(srtpContext, replaysAndPacketsOlderThanTheWindowAreDropped)
{
    Pair pair;
    std::vector<Bytes> sent;
    for (uint16_t seq = 100; seq < 200; ++seq)
        sent.push_back(pair.protect(seq, payload));
    ASSERT_TRUE(pair.unprotect(sent[99]));                         // 199 first
    EXPECT_TRUE(pair.unprotect(sent[98]));                         // late but new
    EXPECT_FALSE(pair.unprotect(sent[98]));                        // replay
    EXPECT_FALSE(pair.unprotect(sent[99]));                        // replay of the highest
    EXPECT_TRUE(pair.unprotect(sent[99 - SRTP_REPLAY_WINDOW + 1])); // last in the window
    EXPECT_FALSE(pair.unprotect(sent[99 - SRTP_REPLAY_WINDOW]));   // too old
    EXPECT_EQ(pair.log.lines.size(), 1u);
}

TEST(srtpContext, packetsShorterThanHeaderAndTagAreRefused)
{
    Pair pair;
    const Bytes good = pair.protect(1, Bytes{});
    ASSERT_EQ(good.size(), 22u);
    for (size_t n = 0; n < good.size(); ++n) {
        pair.receive.SetSequence(1);
        EXPECT_FALSE(pair.receive.CheckAuthentication(good.data(), static_cast<int>(n))) << n;
    }
    EXPECT_TRUE(pair.unprotect(good));
}

TEST(srtpContext, withoutAuthenticationNoTagIsWrittenOrChecked)
{
    Pair pair;
    pair.send.SetAuthentication(false);
    pair.receive.SetAuthentication(false);
    EXPECT_EQ(pair.send.GetTagLength(), 0);
    const Bytes p = pair.protect(7, payload);
    EXPECT_EQ(p.size(), 12 + payload.size());
    EXPECT_EQ(pair.unprotect(p), payload);
}

TEST(srtpContext, oversizedPacketsGetNoTag)
{
    Pair pair;
    std::vector<uint8_t> big(SRTP_MAX_TAGGED_PACKET + 1 + 10, 0x80);
    uint8_t tag[20];
    EXPECT_EQ(pair.send.ComputeTag(big.data(), SRTP_MAX_TAGGED_PACKET, tag), 10);
    EXPECT_EQ(pair.send.ComputeTag(big.data(), SRTP_MAX_TAGGED_PACKET + 1, tag), 0);
}

TEST(srtpContext, keyTextsMustBeFortyBase64Characters)
{
    SRTPContext c;
    ASSERT_TRUE(c.SetKeyBase64("4fl6DT4Bi+DWT6MsBt5BOQ7Gda1Jiv7rtpYLOqvm"));
    std::string back;
    ASSERT_TRUE(c.GetKeyBase64(back));
    EXPECT_EQ(back, "4fl6DT4Bi+DWT6MsBt5BOQ7Gda1Jiv7rtpYLOqvm");
    EXPECT_EQ(span(c.GetMasterKey(), 16), masterKey);
    EXPECT_EQ(span(c.GetMasterSalt(), 14), masterSalt);
    for (const char* bad : {"4fl6DT4Bi+DWT6MsBt5BOQ7Gda1Jiv7rtpYLOqv", "4fl6DT4Bi+DWT6MsBt5BOQ7Gda1Jiv7rtpYLOqvmA",
                            "4fl6DT4Bi+DWT6MsBt5BOQ7Gda1Jiv7rtpYLOq*m", ""}) {
        EXPECT_FALSE(c.SetKeyBase64(bad)) << bad;
        EXPECT_EQ(span(c.GetMasterKey(), 16), masterKey);
    }
}

TEST(srtpContext, withoutKeysNothingIsDerivedEncryptedOrTagged)
{
    SRTPContext c;
    EXPECT_FALSE(c.DeriveKeys());
    Bytes p(40, 0x80);
    c.SetSequence(1);
    EXPECT_EQ(c.Encrypt(p.data() + 12, 18, p.data() + 12), 0);
    EXPECT_EQ(c.AppendTag(p.data(), 30), 0);
    EXPECT_FALSE(c.CheckAuthentication(p.data(), 40));
}

TEST(srtpContext, logKeysTellsFlagsAndTagLengthOnly)
{
    SRTPContext c;
    LogLines log;
    c.SetLogCallback(&LogLines::add, &log);
    c.SetKey(masterKey.data(), masterSalt.data());
    c.LogKeys();
    c.SetTagLength(4);
    c.SetEncryption(false);
    c.LogKeys();
    c.SetAuthentication(false);
    c.LogKeys();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"3 E=On A=On L=80", "3 E=Off A=On L=32", "3 E=Off A=Off "}));
}

// The keystream of either cipher depends on the fixed header's fields only: the payload behind
// two CSRCs and a header extension is encrypted exactly as behind the fixed header alone, with
// the CSRCs and the extension left in the clear (F8 has no other peer here to show it).
TEST(srtpHeaders, thePayloadBehindCsrcsAndAnExtensionIsEncryptedAsBehindTheFixedHeader)
{
    const Bytes fixed = hex("8008FFFF000000A011223344");
    const Bytes more = hex("B208FFFF000000A011223344" "0C5C00010C5C0002" "BEDE0002" "10AA0000" "21BBCC00");
    for (int cipher : {SRTP_CIPHER_AES_CM, SRTP_CIPHER_F8}) {
        for (int tag : {10, 4}) {
            Pair plain(tag, cipher), extended(tag, cipher);
            Bytes a = fixed, b = more;
            a.insert(a.end(), payload.begin(), payload.end());
            b.insert(b.end(), payload.begin(), payload.end());
            const int lengthB = static_cast<int>(b.size());
            a.resize(a.size() + 10);
            b.resize(b.size() + 10);
            ASSERT_EQ(RTPStack::ProtectWith(plain.send, a.data(), static_cast<int>(a.size()) - 10), 12 + 160 + tag);
            ASSERT_EQ(RTPStack::ProtectWith(extended.send, b.data(), lengthB), lengthB + tag);
            EXPECT_EQ(span(b.data(), more.size()), more) << cipher;
            EXPECT_EQ(span(b.data() + more.size(), 160), span(a.data() + 12, 160)) << cipher;
            b.resize(size_t(lengthB + tag));
            ASSERT_EQ(RTPStack::UnprotectWith(extended.receive, b.data(), static_cast<int>(b.size())), lengthB);
            EXPECT_EQ(span(b.data() + more.size(), 160), payload) << cipher;
        }
    }
}

// Headers that announce more than the packet holds (CSRC count, extension header, extension
// length) are refused on both sides, read no further than the packet (each lies in a buffer of
// its own size) and leave the receiving stream as it was: a later good packet with the same
// sequence number still opens.
TEST(srtpHeaders, headersLongerThanThePacketAreRefusedAndChangeNothing)
{
    struct Malformed {
        const char* name;
        Bytes header;  // as sent: sequence 1, timestamp 160, SSRC 0x11223344, then the words it has
        int payload;
    };
    const Malformed cases[] = {
        {"FifteenCsrcsInAFixedHeader", hex("8F000001000000A011223344"), 0},
        {"FifteenCsrcsBehindSomePayload", hex("8F000001000000A011223344"), 40},
        {"ExtensionHeaderMissing", hex("90000001000000A011223344"), 2},
        {"ExtensionLengthBeyondThePacket", hex("90000001000000A011223344BEDE0100"), 16},
        {"LongestExtensionLength", hex("90000001000000A011223344BEDEFFFF"), 0},
        {"CsrcsAndExtensionOneOctetShort",
         hex("92000001000000A011223344" "0000000100000002" "BEDE0002" "10AA0000"), 3},
    };
    for (const Malformed& c : cases) {
        Pair pair;
        Bytes plain = c.header;
        plain.insert(plain.end(), size_t(c.payload), 0x5A);
        {
            Bytes sent(plain);
            sent.resize(sent.size() + 10);
            EXPECT_EQ(RTPStack::ProtectWith(pair.send, sent.data(), static_cast<int>(plain.size())), 0) << c.name;
            EXPECT_EQ(span(sent.data(), plain.size()), plain) << c.name;
        }
        // A tag that matches: only the header is wrong. The buffer is exactly the packet.
        Bytes wire(plain.size() + 10);
        std::copy(plain.begin(), plain.end(), wire.begin());
        pair.send.SetSequence(1);
        ASSERT_EQ(pair.send.ComputeTag(wire.data(), static_cast<int>(plain.size()), wire.data() + plain.size()), 10);
        const Bytes kept = wire;
        EXPECT_EQ(RTPStack::UnprotectWith(pair.receive, wire.data(), static_cast<int>(wire.size())), 0) << c.name;
        EXPECT_EQ(wire, kept) << c.name;
        EXPECT_EQ(pair.unprotect(pair.protect(1, payload)), payload) << c.name;
    }
}

// SRTCP: the first 8 octets in the clear, then the encrypted rest, E|index, tag.
Bytes senderReport()
{
    Bytes sr = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44};
    for (int i = 0; i < 20; ++i)
        sr.push_back(static_cast<uint8_t>(i + 1));
    return sr;
}

TEST(srtcpContext, indexCountsUpWithTheEFlagAndTheReceiverTakesItBack)
{
    for (bool encrypted : {true, false}) {
        SRTPContext rtp, send, receive;
        rtp.SetKey(masterKey.data(), masterSalt.data());
        rtp.SetRTCPEncryption(encrypted);
        ASSERT_TRUE(send.DeriveFrom(rtp));
        ASSERT_TRUE(receive.DeriveFrom(&rtp));
        EXPECT_FALSE(send.IsRTP());
        for (uint32_t i = 0; i < 3; ++i) {
            Bytes p = senderReport();
            p.resize(p.size() + 4 + 10);
            send.SetSSRC(0x11223344);
            const int n = send.Encrypt(p.data() + 8, 20, p.data() + 8);
            ASSERT_EQ(n, 24);
            const int tag = send.AppendTag(p.data(), n + 8);
            ASSERT_EQ(tag, 10);
            const uint32_t word = (uint32_t(p[28]) << 24) | (p[29] << 16) | (p[30] << 8) | p[31];
            EXPECT_EQ(word, i | (encrypted ? 0x80000000u : 0));
            EXPECT_EQ(std::equal(p.begin() + 8, p.begin() + 28, senderReport().begin() + 8), !encrypted);

            ASSERT_TRUE(receive.CheckAuthentication(p.data(), 42));
            receive.SetSSRC(0x11223344);
            ASSERT_EQ(receive.Decrypt(p.data() + 8, 42 - 10 - 8, p.data() + 8), 20);
            p.resize(28);
            EXPECT_EQ(p, senderReport());
        }
    }
}

TEST(srtcpContext, theThirtyTwoBitSuiteTagsItsRtcpWithEightyBits)
{
    SRTPContext rtp, rtcp;
    rtp.SetTagLength(4);
    rtp.SetKey(masterKey.data(), masterSalt.data());
    ASSERT_TRUE(rtcp.DeriveFrom(rtp));
    EXPECT_EQ(rtcp.GetTagLength(), 10);
    EXPECT_EQ(rtp.GetTagLength(), 4);
}

TEST(srtcpContext, shortPacketsAndMissingIndexWordsAreRefused)
{
    SRTPContext rtp, rtcp;
    rtp.SetKey(masterKey.data(), masterSalt.data());
    rtcp.DeriveFrom(rtp);
    const Bytes p(8 + 4 + 10 - 1, 0x80);
    EXPECT_FALSE(rtcp.CheckAuthentication(p.data(), static_cast<int>(p.size())));
    uint8_t out[4];
    EXPECT_EQ(rtcp.Decrypt(p.data(), 3, out), 0);
}

TEST(srtpContext, octetScoreIsZeroForEvenlySpreadOctets)
{
    Pair pair;
    Bytes all(256 * 4);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i);
    pair.send.SetSequence(1);
    pair.send.Encrypt(all.data(), static_cast<int>(all.size()), all.data());
    EXPECT_NEAR(pair.send.GetOctetScore(false), 0.0, 1e-9);
    Bytes same(1024, 'a');
    pair.send.Reset();
    pair.send.Encrypt(same.data(), 1024, same.data());
    EXPECT_GT(pair.send.GetOctetScore(false), 50.0);
}

} // namespace
} // namespace vq
