// The SRTP/SRTCP context against libsrtp2 in both directions, for the suites the crypto
// attribute offers and libsrtp2 knows: AES_CM_128_HMAC_SHA1_80 and _32, the null cipher with
// HMAC-SHA1-80 (UNENCRYPTED_SRTP) and AES-CM without authentication (UNAUTHENTICATED_SRTP).
// Packets with CSRC lists, header extensions and padding go through the stacks' own protect and
// unprotect steps; SRTCP through the rtcp stack's.
#include "media/G711MuLawRTPStack.h"
#include "media/RTCPStack.h"
#include "media/RTPStack.h"
#include "media/SRTPContext.h"

#include <srtp2/srtp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace vq {
namespace {

using Bytes = std::vector<uint8_t>;

// Must equal the four octets DE AD BE EF that rtpPacket and packetOf write at octet 8 and
// senderReport at octet 4. The cipher's keystream depends on the SSRC, and libsrtp2 reads it from
// the packet, so a different value here would make the two sides disagree.
constexpr uint32_t SSRC = 0xDEADBEEF;

// One row sets up both sides: the numbers and flags go to our context, the two functions fill
// libsrtp2's policy. They must describe the same transforms, or every packet of the row fails.
struct Suite {
    // Becomes part of a gtest name, so only letters, digits and underscores. For the two suites
    // with both cipher and authentication it is also the suite name put into the crypto attribute.
    const char* name;
    // Stays 10 in the row without authentication, where no tag is sent. Tests that run that row
    // therefore add GetTagLength() of the context instead of this field.
    int tagLength;  // SRTP tag of our context
    bool authentication;
    bool encryption;
    void (*rtp)(srtp_crypto_policy_t*);
    // Separate from the RTP policy because the tag lengths can differ: the 32-bit suite has 4
    // octets on SRTP and 10 on SRTCP.
    void (*rtcp)(srtp_crypto_policy_t*);
};

const Suite suites[] = {
    {"AES_CM_128_HMAC_SHA1_80", 10, true, true, srtp_crypto_policy_set_rtp_default,
     srtp_crypto_policy_set_rtp_default},
    // RFC 4568: SRTCP of the 32-bit suite keeps the 80-bit tag.
    {"AES_CM_128_HMAC_SHA1_32", 4, true, true, srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32,
     srtp_crypto_policy_set_rtp_default},
    {"NULL_CIPHER_HMAC_SHA1_80", 10, true, false, srtp_crypto_policy_set_null_cipher_hmac_sha1_80,
     srtp_crypto_policy_set_null_cipher_hmac_sha1_80},
    {"AES_CM_128_NULL_AUTH", 10, false, true, srtp_crypto_policy_set_aes_cm_128_null_auth,
     srtp_crypto_policy_set_aes_cm_128_null_auth},
};

// gtest finds this by argument-dependent lookup and uses it in failure messages; without it the
// struct would be dumped as raw bytes.
void PrintTo(const Suite& suite, std::ostream* out)
{
    *out << suite.name;
}

std::string suiteName(const testing::TestParamInfo<Suite>& info)
{
    return info.param.name;
}

Bytes masterKeyAndSalt()
{
    // 16 octets of key followed by 14 of salt, the layout libsrtp2 expects in one block. Our
    // contexts get the same block as two pointers, the salt at offset 16. The values run from 0x30
    // to 0xC1 without wrapping, so no two octets are equal and a wrong offset shows.
    Bytes k(30);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(0x30 + i * 5);
    return k;
}

// libsrtp2 is set up once per process: a second srtp_init fails.
bool libSrtpReady()
{
    // The static is initialised on the first call only; later sessions get the stored result, so a
    // failed start is reported by each of them.
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    return initialised;
}

// One libsrtp2 session for one direction.
class LibSrtp {
public:
    // Uses EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. A failed step is thus recorded, but construction goes on.
    LibSrtp(const Suite& suite, bool outbound)
    {
        EXPECT_TRUE(libSrtpReady());
        key = masterKeyAndSalt();
        srtp_policy_t policy;
        // Zeroing ends the policy list, since srtp_create follows the next pointer until null, and
        // leaves the array of master keys unset so that the single key below is used.
        std::memset(&policy, 0, sizeof(policy));
        suite.rtp(&policy.rtp);
        suite.rtcp(&policy.rtcp);
        // A wildcard fits whatever SSRC the first packet carries, but fixes the direction: one
        // session either protects or unprotects. Tests that go both ways create two.
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = key.data();
        policy.window_size = 128;
        EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
    }
    ~LibSrtp() { srtp_dealloc(session); }
    srtp_err_status_t protect(Bytes& p, bool rtcp)
    {
        // Taken before the buffer grows: libsrtp2 reads n as the length of the plain packet and
        // writes back the protected length.
        int n = static_cast<int>(p.size());
        // The trailer is written in place behind the packet, so the room must exist before the
        // call; the resize after it cuts off what was not used.
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        const srtp_err_status_t st = rtcp ? srtp_protect_rtcp(session, p.data(), &n) : srtp_protect(session, p.data(), &n);
        p.resize(static_cast<size_t>(n));
        return st;
    }
    srtp_err_status_t unprotect(Bytes& p, bool rtcp)
    {
        int n = static_cast<int>(p.size());
        const srtp_err_status_t st =
            rtcp ? srtp_unprotect_rtcp(session, p.data(), &n) : srtp_unprotect(session, p.data(), &n);
        // n has shrunk by the tag, and for SRTCP by the E|index word too, so on success p compares
        // directly with the plain packet.
        p.resize(static_cast<size_t>(n));
        return st;
    }

private:
    Bytes key;
    srtp_t session = nullptr;
};

struct LogLines {
    std::vector<std::string> lines;
    // Static so that it fits a plain callback pointer; the object to append to comes back through
    // the user argument.
    static void add(const char* text, int, void* user) { static_cast<LogLines*>(user)->lines.push_back(text); }
};

// Our SRTP context for the suite, and the SRTCP context derived from it.
struct Ours {
    // Both contexts report into the one log below and are given its address, so an Ours has to
    // stay where it was constructed.
    SRTPContext rtp, rtcp;
    LogLines log;
    explicit Ours(const Suite& suite)
    {
        const Bytes k = masterKeyAndSalt();
        // Tag length and switches come before the key and the derivation, and the SRTCP context is
        // derived last, from a context that already holds its keys and settings.
        rtp.SetTagLength(suite.tagLength);
        rtp.SetAuthentication(suite.authentication);
        rtp.SetEncryption(suite.encryption);
        // One flag drives SRTP and SRTCP encryption, as each row also pairs a null cipher on RTP
        // with a null cipher on RTCP.
        rtp.SetRTCPEncryption(suite.encryption);
        EXPECT_TRUE(rtp.SetKey(k.data(), k.data() + 16));
        EXPECT_TRUE(rtp.DeriveKeys());
        EXPECT_TRUE(rtcp.DeriveFrom(rtp));
        // Attached after the setup, so the log holds only what handling packets reports and tests
        // can require it to be empty.
        rtp.SetLogCallback(&LogLines::add, &log);
        rtcp.SetLogCallback(&LogLines::add, &log);
    }
};

Bytes rtpPacket(uint16_t seq)
{
    // The fixed 12-octet header: version 2 without CSRCs, extension or padding, then sequence
    // number, timestamp 0x1234 and SSRC. protectRtp and unprotectRtp set the same timestamp and
    // SSRC by hand.
    Bytes p = {0x80, 0x08, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF};
    // The payload starts from the low octet of the sequence number, 0xFE for 65534 and 0x00 for 0,
    // so packets of a run differ in content and not only in their header.
    for (int i = 0; i < 160; ++i)
        p.push_back(static_cast<uint8_t>(seq + i * 3));
    return p;
}

Bytes senderReport(uint8_t fill)
{
    // The length field counts 32-bit words less one: 6 means 7 words, the 28 octets of the resize.
    // The first 8 octets stay clear in SRTCP; the 20 octets of fill behind them are what gets
    // encrypted.
    Bytes sr = {0x80, 200, 0, 6, 0xDE, 0xAD, 0xBE, 0xEF};
    sr.resize(28, fill);
    return sr;
}

// The send order of the stack: fields, Encrypt on the payload, AppendTag on the packet.
Bytes protectRtp(SRTPContext& c, const Bytes& plain)
{
    Bytes p = plain;
    // Room for the longest tag of the suites. With the 32-bit suite 6 of the 10 octets stay unused
    // and the last resize drops them.
    p.resize(p.size() + 10);
    // The fields go in before Encrypt, since SSRC and packet index select the keystream. The
    // sequence number is read back from the packet: 0xFF 0xFE gives 65534.
    c.SetSequence(static_cast<uint16_t>((p[2] << 8) | p[3]));
    c.SetSSRC(SSRC);
    c.SetMarkerPT(p[1]);
    c.SetTimestamp(0x1234);
    // Encrypts in place and must return the length it was given, because counter mode adds no
    // octets.
    const int n = c.Encrypt(p.data() + 12, static_cast<int>(plain.size()) - 12, p.data() + 12);
    EXPECT_EQ(n, static_cast<int>(plain.size()) - 12);
    // Covers the header as well as the encrypted payload, so it has to run after Encrypt: the tag
    // is computed over the ciphertext.
    const int tag = c.AppendTag(p.data(), 12 + n);
    p.resize(size_t(12 + n + tag));
    return p;
}

// The receive order of the stack; the plain packet, or nothing when refused.
std::optional<Bytes> unprotectRtp(SRTPContext& c, Bytes p)
{
    c.SetSequence(static_cast<uint16_t>((p[2] << 8) | p[3]));
    c.SetSSRC(SSRC);
    c.SetMarkerPT(p[1]);
    c.SetTimestamp(0x1234);
    // Comes before Decrypt, so a refused packet is never decrypted. It gets the whole packet
    // including the tag. The packet was passed by value, so the caller's copy stays as received.
    if (!c.CheckAuthentication(p.data(), static_cast<int>(p.size())))
        return std::nullopt;
    // What remains between header and tag: 182 octets with an 80-bit tag give 182 - 10 - 12 = 160,
    // and 176 with a 32-bit tag give 176 - 4 - 12 = 160.
    const int n = static_cast<int>(p.size()) - c.GetTagLength() - 12;
    c.Decrypt(p.data() + 12, n, p.data() + 12);
    p.resize(size_t(12 + n));
    return p;
}

Bytes protectRtcp(SRTPContext& c, const Bytes& plain)
{
    Bytes p = plain;
    // 4 octets for the E|index word and 10 for the tag, which is 80 bits even in the 32-bit suite.
    p.resize(p.size() + 4 + 10);
    // No sequence number is set for SRTCP: the context numbers the packets itself, from 0, and
    // sends the number in the packet.
    c.SetSSRC(SSRC);
    const int n = c.Encrypt(p.data() + 8, static_cast<int>(plain.size()) - 8, p.data() + 8);
    EXPECT_GT(n, 0);
    const int tag = c.AppendTag(p.data(), n + 8);
    p.resize(size_t(n + 8 + tag));
    return p;
}

std::optional<Bytes> unprotectRtcp(SRTPContext& c, Bytes p)
{
    if (!c.CheckAuthentication(p.data(), static_cast<int>(p.size())))
        return std::nullopt;
    // Still includes the E|index word, which Decrypt needs for the keystream. A 28-octet report
    // arrives as 42 octets with an 80-bit tag, so length is 32 and Decrypt gets 24.
    const int length = static_cast<int>(p.size()) - c.GetTagLength();
    // SRTCP carries the sender's SSRC in octets 4 to 7. It has to be set before Decrypt, which
    // needs it for the keystream.
    c.SetSSRC((uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7]);
    const int n = c.Decrypt(p.data() + 8, length - 8, p.data() + 8);
    // Decrypt returns the length without the index word, here 20, which gives back the 28 octets
    // of the report. On 0 the packet keeps its undecrypted length and the comparison in the test
    // fails.
    p.resize(size_t(n ? n + 8 : length));
    return p;
}

// The sequence number wraps after 65535, so the last three packets belong to rollover count 1:
// sequence number 0 there has index 65536. The count is not in the packet, so both ends must work
// it out alike or cipher and tag no longer match.
const uint16_t acrossRollover[] = {65534, 65535, 0, 1, 2};

class srtpInterop : public testing::TestWithParam<Suite> {};

TEST_P(srtpInterop, libsrtpUnprotectsWhatWeProtectAcrossARollover)
{
    // One context and one peer serve the whole loop; new ones for each packet would lose the
    // rollover count and the test its point.
    Ours ours(GetParam());
    LibSrtp peer(GetParam(), false);
    for (uint16_t seq : acrossRollover) {
        const Bytes plain = rtpPacket(seq);
        Bytes p = protectRtp(ours.rtp, plain);
        EXPECT_EQ(p.size(), plain.size() + size_t(ours.rtp.GetTagLength()));
        // The payload may appear unchanged only with the null cipher. This catches a context that
        // sends plain text, which a length check would miss.
        EXPECT_EQ(std::equal(plain.begin() + 12, plain.end(), p.begin() + 12), !GetParam().encryption);
        ASSERT_EQ(peer.unprotect(p, false), srtp_err_status_ok) << seq;
        EXPECT_EQ(p, plain) << seq;
    }
}

TEST_P(srtpInterop, weUnprotectWhatLibsrtpProtectsAcrossARollover)
{
    Ours ours(GetParam());
    LibSrtp peer(GetParam(), true);
    for (uint16_t seq : acrossRollover) {
        const Bytes plain = rtpPacket(seq);
        Bytes p = plain;
        ASSERT_EQ(peer.protect(p, false), srtp_err_status_ok);
        EXPECT_EQ(unprotectRtp(ours.rtp, p), plain) << seq;
    }
    // Exactly one wrap lies in the sequence, so a count of 0 or 2 would mean the rollover was
    // missed or counted twice.
    EXPECT_EQ(ours.rtp.GetROC(), 1u);
    EXPECT_TRUE(ours.log.lines.empty());
}

TEST_P(srtpInterop, aReplayedPacketIsDropped)
{
    Ours ours(GetParam());
    LibSrtp peer(GetParam(), true);
    Bytes p = rtpPacket(65535);
    ASSERT_EQ(peer.protect(p, false), srtp_err_status_ok);
    EXPECT_TRUE(unprotectRtp(ours.rtp, p));
    // The same octets with the same valid tag, so only the replay check can refuse them. This
    // holds for the suite without authentication too, where there is no tag to fail.
    EXPECT_FALSE(unprotectRtp(ours.rtp, p));
}

TEST_P(srtpInterop, srtcpGoesBothWays)
{
    Ours ours(GetParam());
    // libsrtp2 needs a session for each direction, while ours.rtcp sends and receives in turn: its
    // sending index and its replay state must not disturb each other.
    LibSrtp in(GetParam(), false), out(GetParam(), true);
    for (uint8_t i = 0; i < 3; ++i) {
        Bytes p = protectRtcp(ours.rtcp, senderReport(i));
        const size_t w = 28;
        // The word behind the 28-octet report: the top bit says whether the packet is encrypted,
        // the other 31 hold the index. The third packet has 0x80000002 with a cipher and 2 with
        // the null cipher.
        EXPECT_EQ((uint32_t(p[w]) << 24 | p[w + 1] << 16 | p[w + 2] << 8 | p[w + 3]),
                  i | (GetParam().encryption ? 0x80000000u : 0));
        ASSERT_EQ(in.unprotect(p, true), srtp_err_status_ok) << int(i);
        EXPECT_EQ(p, senderReport(i));

        // Other fill values than in the reports we send, so a mix-up of the two directions would
        // show in the comparison.
        Bytes q = senderReport(uint8_t(0x40 + i));
        ASSERT_EQ(out.protect(q, true), srtp_err_status_ok);
        EXPECT_EQ(unprotectRtcp(ours.rtcp, q), senderReport(uint8_t(0x40 + i)));
    }
}

INSTANTIATE_TEST_SUITE_P(suites, srtpInterop, testing::ValuesIn(suites), suiteName);

// RTP headers beyond the fixed 12 octets: SRTP leaves the CSRC list and the header extension in
// the clear and encrypts what follows, padding included (RFC 3711 section 3.1).
struct HeaderCase {
    const char* name;
    // At most 15, as the header has four bits for the count; 16 would set the extension bit in
    // packetOf.
    int csrcs;
    // 0 differs from -1: an extension without elements still has its own 4-octet header.
    int extensionWords;  // -1: no extension
    uint16_t profile;    // of the extension: 0xBEDE one-octet elements, 0x1000 two-octet ones
    int padding;         // octets of padding, the count in the last; 0: none
    // Counted without the padding. With 0 and no padding the packet ends after its clear part and
    // there is nothing to encrypt.
    int payload;
};

// The sizes include encrypted parts that do not fill whole 16-octet cipher blocks, such as 33
// octets, or 27 for a payload of 20 with 7 of padding.
const HeaderCase headerCases[] = {
    {"Fixed", 0, -1, 0, 0, 160},
    {"OneCsrc", 1, -1, 0, 0, 160},
    {"FifteenCsrcs", 15, -1, 0, 0, 160},
    {"EmptyExtension", 0, 0, 0xBEDE, 0, 160},
    {"AudioLevel", 0, 1, 0xBEDE, 0, 160},
    {"TwoOctetElements", 0, 3, 0x1000, 0, 160},
    {"CsrcsAndExtension", 2, 2, 0xBEDE, 0, 33},
    {"Padding", 0, -1, 0, 4, 157},
    {"AllAndPadding", 3, 1, 0xBEDE, 7, 20},
    {"HeaderOnly", 1, 1, 0xBEDE, 0, 0},
};

void PrintTo(const HeaderCase& c, std::ostream* out)
{
    *out << c.name;
}

// The clear part of a packet of the case: fixed header, CSRCs, extension.
int clearLength(const HeaderCase& c)
{
    // AllAndPadding gives 12 + 4 * 3 + (4 + 4 * 1) = 32, EmptyExtension 12 + 4 = 16. The tests
    // hold the stack's own reading of the header against this sum.
    return 12 + 4 * c.csrcs + (c.extensionWords >= 0 ? 4 + 4 * c.extensionWords : 0);
}

Bytes packetOf(const HeaderCase& c, uint16_t seq)
{
    // Version 2 plus the padding bit, the extension bit and the CSRC count. AllAndPadding gives
    // 0x80 | 0x20 | 0x10 | 3 = 0xB3.
    Bytes p = {uint8_t(0x80 | (c.padding ? 0x20 : 0) | (c.extensionWords >= 0 ? 0x10 : 0) | c.csrcs),
               0x00,
               uint8_t(seq >> 8),
               uint8_t(seq),
               0,
               0,
               0x12,
               0x34,
               0xDE,
               0xAD,
               0xBE,
               0xEF};
    for (int i = 0; i < c.csrcs; ++i)
        p.insert(p.end(), {0x0C, 0x5C, uint8_t(seq), uint8_t(i)});
    if (c.extensionWords >= 0) {
        // The length counts the 32-bit words behind these 4 octets. Its high octet is fixed at 0,
        // so a case may have at most 255 words.
        p.insert(p.end(), {uint8_t(c.profile >> 8), uint8_t(c.profile), 0, uint8_t(c.extensionWords)});
        // RFC 6464 audio level (id 1, voice, -42 dBov) first, then other elements.
        for (int i = 0; i < 4 * c.extensionWords; ++i)
            p.push_back(i == 0 ? 0x10 : i == 1 ? uint8_t(0x80 | 42) : uint8_t(0x20 + i));
    }
    for (int i = 0; i < c.payload; ++i)
        p.push_back(static_cast<uint8_t>(seq * 7 + i * 3));
    // Padding of 7 appends six zero octets and then the count 7. Starting at 1, the loop adds
    // nothing when there is no padding.
    for (int i = 1; i <= c.padding; ++i)
        p.push_back(i == c.padding ? uint8_t(c.padding) : 0);
    return p;
}

// Runs each suite with each header case, 4 times 10 combinations for a test.
class srtpInteropHeaders : public testing::TestWithParam<std::tuple<Suite, HeaderCase>> {};

TEST_P(srtpInteropHeaders, libsrtpOpensWhatTheStackProtects)
{
    const auto& [suite, c] = GetParam();
    Ours ours(suite);
    LibSrtp peer(suite, false);
    for (uint16_t seq : acrossRollover) {
        const Bytes plain = packetOf(c, seq);
        Bytes p = plain;
        // Protecting works in place, so the buffer needs room for the trailer; these contexts have
        // no MKI and add at most 10 octets.
        p.resize(p.size() + 16);
        // Unlike protectRtp, which assumes 12 octets of header and sets the fields itself, this
        // gets only the packet: the stack has to find the end of the clear part.
        const int n = RTPStack::ProtectWith(ours.rtp, p.data(), static_cast<int>(plain.size()));
        ASSERT_EQ(n, static_cast<int>(plain.size()) + ours.rtp.GetTagLength()) << seq;
        p.resize(size_t(n));
        const size_t clear = size_t(clearLength(c));
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + clear, p.begin())) << "header in the clear, " << seq;
        // A case without payload and padding has an empty encrypted part, and two empty ranges
        // compare equal, which would fail the check below.
        if (suite.encryption && plain.size() > clear) {
            EXPECT_FALSE(std::equal(plain.begin() + clear, plain.end(), p.begin() + clear)) << seq;
        }
        ASSERT_EQ(peer.unprotect(p, false), srtp_err_status_ok) << seq;
        EXPECT_EQ(p, plain) << seq;
    }
}

TEST_P(srtpInteropHeaders, theStackOpensWhatLibsrtpProtects)
{
    const auto& [suite, c] = GetParam();
    Ours ours(suite);
    LibSrtp peer(suite, true);
    for (uint16_t seq : acrossRollover) {
        const Bytes plain = packetOf(c, seq);
        Bytes p = plain;
        ASSERT_EQ(peer.protect(p, false), srtp_err_status_ok) << seq;
        const int n = RTPStack::UnprotectWith(ours.rtp, p.data(), static_cast<int>(p.size()));
        ASSERT_EQ(n, static_cast<int>(plain.size())) << seq;
        p.resize(size_t(n));
        EXPECT_EQ(p, plain) << seq;
        int offset = 0, payloadLength = 0;
        // The span must leave out the padding that decryption brought back: the Padding case has
        // 173 octets, of which the payload is 157 from offset 12.
        ASSERT_TRUE(rtpPayloadSpan(p.data(), n, offset, payloadLength)) << seq;
        EXPECT_EQ(offset, clearLength(c));
        EXPECT_EQ(payloadLength, c.payload);
    }
    EXPECT_TRUE(ours.log.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(cases, srtpInteropHeaders, testing::Combine(testing::ValuesIn(suites), testing::ValuesIn(headerCases)),
                         [](const testing::TestParamInfo<std::tuple<Suite, HeaderCase>>& info) {
                             // Suite and case together make the name unique, as in
                             // AES_CM_128_HMAC_SHA1_80_Fixed; gtest refuses duplicates.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A G.711 stack's own receive context, keyed from the far end's crypto attribute as a call keys
// it, opens what libsrtp protects with the longer headers; its send context's packets open in
// libsrtp.
TEST(srtpInteropHeadersEngine, aStackOpensAndProtectsPacketsWithLongerHeaders)
{
    for (const Suite& suite : suites) {
        if (!suite.authentication || !suite.encryption)
            continue;  // the attribute's suites
        std::string keys;
        Ours ours(suite);
        // The far end uses the same master key as we do, so its attribute can be written from a
        // context of our own.
        ASSERT_TRUE(ours.rtp.GetKeyBase64(keys));
        const std::string attribute = std::string("1 ") + suite.name + " inline:" + keys;
        G711MuLawRTPStack stack("srtp", 0, "", 0, 20, 0);
        stack.SetNoCommunications(true);
        const Bytes k = masterKeyAndSalt();
        // Keys the sending side first; NegotiateSrtp then takes the far end's key from the
        // attribute for receiving. Both are the same key here, so one helper key serves both
        // libsrtp2 sessions.
        ASSERT_TRUE(stack.InitiateSrtp(SRTP_CIPHER_AES_CM, suite.tagLength, k.data(), k.data() + 16, true, true));
        ASSERT_TRUE(stack.NegotiateSrtp(attribute.c_str(), false, nullptr, nullptr)) << suite.name;
        LibSrtp out(suite, true), in(suite, false);
        // Counts up through all header cases because the stack and both sessions live that long: a
        // repeated number would be dropped as a replay.
        uint16_t seq = 7;
        for (const HeaderCase& c : headerCases) {
            const Bytes plain = packetOf(c, seq++);
            Bytes p = plain;
            ASSERT_EQ(out.protect(p, false), srtp_err_status_ok) << c.name;
            const int n = stack.UnprotectPacket(p.data(), static_cast<int>(p.size()));
            ASSERT_EQ(n, static_cast<int>(plain.size())) << suite.name << " " << c.name;
            p.resize(size_t(n));
            EXPECT_EQ(p, plain) << suite.name << " " << c.name;

            // Starts again from the plain packet, since p has been through the receiving side. The
            // sending context uses the same sequence number independently of it.
            Bytes q = plain;
            q.resize(q.size() + 16);
            const int m = stack.ProtectPacket(q.data(), static_cast<int>(plain.size()));
            ASSERT_EQ(m, static_cast<int>(plain.size()) + suite.tagLength) << suite.name << " " << c.name;
            q.resize(size_t(m));
            ASSERT_EQ(in.unprotect(q, false), srtp_err_status_ok) << suite.name << " " << c.name;
            EXPECT_EQ(q, plain) << suite.name << " " << c.name;
        }
    }
}

// SRTCP keeps its 8 clear octets whatever the first octet's count field holds: a BYE of 17
// sources (0x91, which an RTP reading would take for an extension and a CSRC) behind an SR, both
// ways through the rtcp stack's protect and unprotect steps.
TEST(srtpInteropRtcp, aCompoundWithALargeCountGoesBothWaysThroughTheRtcpStack)
{
    Bytes compound = senderReport(0x5A);
    // A length of 17 means 18 words: this 4-octet header and 17 sources, 72 octets. With the 28 of
    // the report the compound has 100.
    compound.insert(compound.end(), {0x91, 203, 0, 17});
    for (int i = 0; i < 17; ++i)
        compound.insert(compound.end(), {0xB0, 0x7E, 0, uint8_t(i)});
    for (const Suite& suite : suites) {
        Ours ours(suite);
        LibSrtp in(suite, false), out(suite, true);
        for (int i = 0; i < 3; ++i) {
            Bytes p = compound;
            // Exactly the index word and the 80-bit tag, with no octet to spare; the buffer's size
            // is passed along as the limit.
            p.resize(p.size() + 4 + 10);
            const int n = RTCPStack::ProtectWith(ours.rtcp, p.data(), static_cast<int>(compound.size()),
                                                 static_cast<int>(p.size()), 0);
            // With authentication that is 100 + 4 + 10 = 114 octets.
            ASSERT_EQ(n, static_cast<int>(compound.size()) + 4 + ours.rtcp.GetTagLength()) << suite.name;
            p.resize(size_t(n));
            EXPECT_TRUE(std::equal(compound.begin(), compound.begin() + 8, p.begin())) << suite.name;
            ASSERT_EQ(in.unprotect(p, true), srtp_err_status_ok) << suite.name;
            EXPECT_EQ(p, compound) << suite.name;

            Bytes q = compound;
            ASSERT_EQ(out.protect(q, true), srtp_err_status_ok) << suite.name;
            const int m = RTCPStack::UnprotectWith(ours.rtcp, q.data(), static_cast<int>(q.size()));
            ASSERT_EQ(m, static_cast<int>(compound.size())) << suite.name;
            q.resize(size_t(m));
            EXPECT_EQ(q, compound) << suite.name;
        }
    }
}

TEST(srtpInteropTampered, aFlippedOctetFailsAuthenticationReportedOnceAndIsNotDecrypted)
{
    for (const Suite& suite : suites) {
        if (!suite.authentication)
            continue;  // without a tag nothing tells a flipped octet
        Ours ours(suite);
        LibSrtp peer(suite, true);
        // The forged packets come on both sides of the rollover: the one with sequence number 0
        // must not move our rollover count before the real one arrives.
        for (uint16_t seq : {65535, 0}) {
            Bytes p = rtpPacket(seq);
            ASSERT_EQ(peer.protect(p, false), srtp_err_status_ok);
            const Bytes sent = p;
            // Octet 40 lies in the encrypted payload, 28 octets behind the header, so only the tag
            // can reveal the change.
            p[40] ^= 0x04;
            Bytes kept = p;
            // Called directly, CheckAuthentication needs the sequence number set first, which
            // unprotectRtp otherwise does.
            ours.rtp.SetSequence(seq);
            EXPECT_FALSE(ours.rtp.CheckAuthentication(kept.data(), static_cast<int>(kept.size()))) << suite.name;
            EXPECT_EQ(kept, p);  // nothing decrypted in place
            EXPECT_FALSE(unprotectRtp(ours.rtp, p)) << suite.name;
            // The untouched packet still opens after two refusals with its sequence number. A
            // failed check must therefore not enter the number in the replay window, or the real
            // packet would be dropped as a replay.
            EXPECT_EQ(unprotectRtp(ours.rtp, sent), rtpPacket(seq)) << suite.name;
        }
        // Two refusals for each of two sequence numbers, four in all, but a single line: repeated
        // failures must not flood the log.
        ASSERT_EQ(ours.log.lines.size(), 1u) << suite.name;
        // rfind from position 0 tests for a prefix only; what follows it in the line is left open.
        EXPECT_EQ(ours.log.lines[0].rfind("SRTP authentication failed, src:", 0), 0u) << ours.log.lines[0];
    }
}

// A far end whose key announces an MKI (RFC 3711 section 3.1: between the encrypted part and
// the tag) and sends with it; our receiving contexts take that key from its crypto attribute.
class LibSrtpWithMki {
public:
    // The MKI is moved into the member before its address goes into the master key entry, which
    // points into this object's own vectors.
    LibSrtpWithMki(const Suite& suite, bool outbound, Bytes mkiValue) : mki(std::move(mkiValue))
    {
        EXPECT_TRUE(libSrtpReady());
        key = masterKeyAndSalt();
        master.key = key.data();
        master.mki_id = mki.data();
        master.mki_size = static_cast<unsigned>(mki.size());
        srtp_master_key_t* keys[1] = {&master};
        srtp_policy_t policy;
        // Leaves policy.key null, which makes libsrtp2 take its keys from the array below; the MKI
        // can only be given there.
        std::memset(&policy, 0, sizeof(policy));
        suite.rtp(&policy.rtp);
        suite.rtcp(&policy.rtcp);
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.keys = keys;
        policy.num_master_keys = 1;
        policy.window_size = 128;
        EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
    }
    ~LibSrtpWithMki() { srtp_dealloc(session); }
    srtp_err_status_t protect(Bytes& p, bool rtcp, bool useMki = true)
    {
        int n = static_cast<int>(p.size());
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        // The last argument selects the master key by its place in the array; with one key that is
        // 0.
        const srtp_err_status_t st = rtcp ? srtp_protect_rtcp_mki(session, p.data(), &n, useMki, 0)
                                          : srtp_protect_mki(session, p.data(), &n, useMki, 0);
        p.resize(static_cast<size_t>(n));
        return st;
    }
    // With useMki the packet is opened by the MKI it carries, else as one without.
    srtp_err_status_t unprotect(Bytes& p, bool rtcp, bool useMki = false)
    {
        int n = static_cast<int>(p.size());
        const srtp_err_status_t st = rtcp ? srtp_unprotect_rtcp_mki(session, p.data(), &n, useMki)
                                          : srtp_unprotect_mki(session, p.data(), &n, useMki);
        p.resize(static_cast<size_t>(n));
        return st;
    }

private:
    Bytes key, mki;
    srtp_master_key_t master{};
    srtp_t session = nullptr;
};

// The crypto attribute of the far end's key for the suite, with the lifetime and MKI parts.
std::string attributeWithMki(const Suite& suite, const std::string& parts)
{
    // Built only to turn the shared key and salt into the attribute's base64 text; no packet goes
    // through it.
    Ours keyed(suite);
    std::string keyText;
    EXPECT_TRUE(keyed.rtp.GetKeyBase64(keyText));
    // The null cipher and the missing authentication have no suite name of their own in the
    // attribute. Their rows have a tag length of 10, so they use the 80-bit name and the session
    // parameters added below.
    const bool aes80 = suite.tagLength == 10;
    std::string text = std::string("a=crypto:1 ") + (aes80 ? "AES_CM_128_HMAC_SHA1_80" : "AES_CM_128_HMAC_SHA1_32") +
                       " inline:" + keyText + parts;
    if (!suite.authentication)
        text += " UNAUTHENTICATED_SRTP";
    if (!suite.encryption)
        text += " UNENCRYPTED_SRTP UNENCRYPTED_SRTCP";
    return text;
}

TEST(srtpInteropMki, packetsWithTheAnnouncedMkiOpenAndOthersAreDropped)
{
    const struct {
        const char* name;
        // Value and length of the MKI are written as value:length. 1:4 is 1 in four octets, 0 0 0
        // 1; 258:2 is 0x0102 in two, 1 2.
        const char* parts;  // behind the key in the attribute
        Bytes sent;         // the MKI the far end sends; empty: none
        bool opens;
    } rows[] = {
        {"LifetimeAndMki", "|2^20|1:4", {0, 0, 0, 1}, true},
        {"MkiAlone", "|258:2", {1, 2}, true},
        {"AnotherMki", "|2^20|1:4", {0, 0, 0, 2}, false},
        {"NoneSent", "|2^20|1:4", {}, false},
    };
    for (const Suite& suite : suites) {
        for (const auto& row : rows) {
            const std::string label = std::string(suite.name) + " " + row.name;
            SRTPContext rtp, rtcp;
            LogLines log;
            // Attached before the attribute is read, so the empty log required for the opening
            // rows covers the key setup as well.
            rtp.SetLogCallback(&LogLines::add, &log);
            ASSERT_TRUE(rtp.ProcessCryptoAttribute(attributeWithMki(suite, row.parts).c_str(), nullptr, nullptr))
                << label;
            ASSERT_TRUE(rtp.DeriveKeys());
            ASSERT_TRUE(rtcp.DeriveFrom(rtp));
            // Exactly one of the two is filled. emplace constructs the session in place; a copy
            // would hold the same handle and deallocate it a second time.
            std::optional<LibSrtpWithMki> withMki;
            std::optional<LibSrtp> without;
            if (row.sent.empty())
                without.emplace(suite, true);
            else
                withMki.emplace(suite, true, row.sent);
            for (uint16_t seq : acrossRollover) {
                const Bytes plain = rtpPacket(seq);
                Bytes p = plain;
                ASSERT_EQ(withMki ? withMki->protect(p, false) : without->protect(p, false), srtp_err_status_ok);
                const int n = RTPStack::UnprotectWith(rtp, p.data(), static_cast<int>(p.size()));
                if (!row.opens) {
                    // A return of 0 stands for a dropped packet. The key is the right one in these
                    // rows too; only the MKI is different or absent.
                    EXPECT_EQ(n, 0) << label << " " << seq;
                    continue;
                }
                ASSERT_EQ(n, static_cast<int>(plain.size())) << label << " " << seq;
                p.resize(size_t(n));
                EXPECT_EQ(p, plain) << label << " " << seq;
            }
            const Bytes report = senderReport(0x3C);
            Bytes q = report;
            ASSERT_EQ(withMki ? withMki->protect(q, true) : without->protect(q, true), srtp_err_status_ok);
            const int m = RTCPStack::UnprotectWith(rtcp, q.data(), static_cast<int>(q.size()));
            if (row.opens) {
                ASSERT_EQ(m, static_cast<int>(report.size())) << label;
                q.resize(size_t(m));
                EXPECT_EQ(q, report) << label;
                EXPECT_TRUE(log.lines.empty()) << label;
            } else {
                EXPECT_EQ(m, 0) << label;
                // Five SRTP packets and one SRTCP packet were dropped, yet only one line is
                // expected.
                ASSERT_EQ(log.lines.size(), 1u) << label;
                EXPECT_EQ(log.lines[0], "SRTP packet with an unknown MKI dropped") << label;
            }
        }
    }
}

// Our own key announces no MKI, so what we send carries none: the far end opens it with its
// session for our key.
TEST(srtpInteropMki, ourPacketsOpenAtAFarEndThatUsesMkis)
{
    for (const Suite& suite : suites) {
        SRTPContext tx;
        ASSERT_TRUE(tx.ProcessCryptoAttribute(attributeWithMki(suite, "").c_str(), nullptr, nullptr));
        ASSERT_TRUE(tx.DeriveKeys());
        // The peer's key is listed under an MKI, but unprotect is called with its default of
        // false, so libsrtp2 expects the tag right behind the encrypted part.
        LibSrtpWithMki peer(suite, false, {0, 0, 0, 1});
        for (uint16_t seq : acrossRollover) {
            const Bytes plain = rtpPacket(seq);
            Bytes p = plain;
            p.resize(p.size() + 16);
            const int n = RTPStack::ProtectWith(tx, p.data(), static_cast<int>(plain.size()));
            ASSERT_EQ(n, static_cast<int>(plain.size()) + tx.GetTagLength()) << suite.name;
            p.resize(size_t(n));
            ASSERT_EQ(peer.unprotect(p, false), srtp_err_status_ok) << suite.name << " " << seq;
            EXPECT_EQ(p, plain) << suite.name;
        }
    }
}

// Where our own key announces an MKI, every packet we send carries it between the encrypted part
// and the tag (RFC 3711 section 3.1), SRTCP behind the E|index word: the far end, whose session
// holds our key under that MKI, opens each one by it.
TEST(srtpInteropMki, ourPacketsCarryTheMkiOurKeyAnnounces)
{
    const struct {
        const char* name;
        const char* parts;
        // Both the octets expected in our packets and the MKI under which the peer's session holds
        // the key.
        Bytes mki;
    } rows[] = {
        {"LifetimeAndMki", "|2^20|1:4", {0, 0, 0, 1}},
        {"MkiAlone", "|258:2", {1, 2}},
    };
    for (const Suite& suite : suites) {
        for (const auto& row : rows) {
            const std::string label = std::string(suite.name) + " " + row.name;
            SRTPContext tx, rtcp;
            ASSERT_TRUE(tx.ProcessCryptoAttribute(attributeWithMki(suite, row.parts).c_str(), nullptr, nullptr))
                << label;
            ASSERT_TRUE(tx.DeriveKeys());
            ASSERT_TRUE(rtcp.DeriveFrom(tx));
            LibSrtpWithMki peer(suite, false, row.mki);
            for (uint16_t seq : acrossRollover) {
                const Bytes plain = rtpPacket(seq);
                Bytes p = plain;
                // Room for the longest MKI and the tag; the length check below shows how much of
                // it was used.
                p.resize(p.size() + SRTP_MAX_MKI_LENGTH + 20);
                const int n = RTPStack::ProtectWith(tx, p.data(), static_cast<int>(plain.size()));
                ASSERT_EQ(n, static_cast<int>(plain.size() + row.mki.size()) + tx.GetTagLength()) << label;
                p.resize(size_t(n));
                // Counted from the end: the 32-bit suite with a 4-octet MKI gives 172 + 4 + 4 =
                // 180 octets, so the MKI starts at 180 - 4 - 4 = 172, right behind the payload.
                const auto mkiAt = p.end() - tx.GetTagLength() - long(row.mki.size());
                EXPECT_TRUE(std::equal(row.mki.begin(), row.mki.end(), mkiAt)) << label << " " << seq;
                ASSERT_EQ(peer.unprotect(p, false, true), srtp_err_status_ok) << label << " " << seq;
                EXPECT_EQ(p, plain) << label;
            }
            const Bytes report = senderReport(0x3C);
            Bytes q = report;
            q.resize(q.size() + 4 + SRTP_MAX_MKI_LENGTH + 20);
            const int m = RTCPStack::ProtectWith(rtcp, q.data(), static_cast<int>(report.size()),
                                                 static_cast<int>(q.size()), 0);
            // With the 4-octet MKI and the 80-bit tag that is 28 + 4 + 4 + 10 = 46 octets.
            ASSERT_EQ(m, static_cast<int>(report.size() + 4 + row.mki.size()) + rtcp.GetTagLength()) << label;
            q.resize(size_t(m));
            // Of the four suites only the 32-bit one takes the other branch.
            if (suite.tagLength == 10 || !suite.authentication) {
                ASSERT_EQ(peer.unprotect(q, true, true), srtp_err_status_ok) << label;
                EXPECT_EQ(q, report) << label;
            } else {
                // libsrtp 2 looks for an SRTCP packet's MKI in front of a tag of the SRTP tag's
                // length, and cannot open the 32-bit suite's SRTCP (80-bit tag) with an MKI, not
                // even its own: a receiving context of ours, which opens libsrtp's, checks ours.
                SRTPContext rx, rxRtcp;
                ASSERT_TRUE(rx.ProcessCryptoAttribute(attributeWithMki(suite, row.parts).c_str(), nullptr, nullptr));
                ASSERT_TRUE(rx.DeriveKeys());
                ASSERT_TRUE(rxRtcp.DeriveFrom(rx));
                const int opened = RTCPStack::UnprotectWith(rxRtcp, q.data(), static_cast<int>(q.size()));
                ASSERT_EQ(opened, static_cast<int>(report.size())) << label;
                q.resize(size_t(opened));
                EXPECT_EQ(q, report) << label;
            }
        }
    }
}

} // namespace
} // namespace vq
