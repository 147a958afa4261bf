// STUN messages and attributes: sizes, header words, transactions, the XOR and CHANGE-REQUEST
// encodings, the attribute walk, and the FINGERPRINT and MESSAGE-INTEGRITY checks of what a peer
// sends, including messages that lie about their lengths.
#include "applayers/STUNStack.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vq {
namespace {

using bytes = std::vector<uint8_t>;

bytes encoded(STUNData& m)
{
    m.Encode();
    return bytes(m.GetDataBytes(), m.GetDataBytes() + m.GetDataLength());
}

uint32_t word(const bytes& b, size_t at) { return uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]; }
uint16_t half(const bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// A header of the type with a length covering the attributes, then the attributes (no checks).
bytes message(uint16_t type, const bytes& attributes, uint32_t cookie = STUN_MAGIC_COOKIE)
{
    bytes b = {uint8_t(type >> 8), uint8_t(type), uint8_t(attributes.size() >> 8), uint8_t(attributes.size()),
               uint8_t(cookie >> 24), uint8_t(cookie >> 16), uint8_t(cookie >> 8), uint8_t(cookie),
               1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    b.insert(b.end(), attributes.begin(), attributes.end());
    return b;
}

bytes attribute(uint16_t type, const bytes& value, uint16_t length)
{
    bytes b = {uint8_t(type >> 8), uint8_t(type), uint8_t(length >> 8), uint8_t(length)};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
bytes attribute(uint16_t type, const bytes& value) { return attribute(type, value, uint16_t(value.size())); }

std::vector<uint16_t> typesOf(const STUNData& m)
{
    std::vector<uint16_t> out;
    for (BasicObject* o = m.GetAttributes() ? m.GetAttributes()->GetFirst() : nullptr; o; o = o->GetNext())
        out.push_back(static_cast<STUNAttrib*>(o)->GetType());
    return out;
}

TEST(stunMessage, bindingRequestSizeHeaderAndTrailer)
{
    struct row {
        bool cookie;
        std::string key;
        size_t size;
        uint16_t length;
        std::vector<uint16_t> trailer;
    };
    const row rows[] = {
        {false, "", 28, 8, {STUN_ATTR_FINGERPRINT}},
        {true, "", 28, 8, {STUN_ATTR_FINGERPRINT}},
        {true, "secret", 52, 32, {STUN_ATTR_MESSAGE_INTEGRITY, STUN_ATTR_FINGERPRINT}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + (r.cookie ? " cookie" : " classic"));
        STUNStack stack;
        stack.SetMagicCookie(r.cookie);
        stack.SetIntegrityKey(r.key);
        STUNData m(&stack);
        m.SetType(STUN_BINDING_REQUEST);
        const bytes b = encoded(m);
        ASSERT_EQ(b.size(), r.size);
        EXPECT_EQ(half(b, 0), STUN_BINDING_REQUEST);
        EXPECT_EQ(half(b, 2), r.length);
        EXPECT_EQ(word(b, 4), r.cookie ? STUN_MAGIC_COOKIE : 0u);
        // What was written decodes, with its checks, into the same trailer.
        STUNData back(&stack, b.data(), uint32_t(b.size()));
        EXPECT_TRUE(back.IsValid());
        EXPECT_EQ(typesOf(back), r.trailer);
        EXPECT_TRUE(back.IsSameTransaction(&m));
    }
}

TEST(stunMessage, transactionIsRandomNonZeroAndKeptOnReencoding)
{
    STUNStack stack;
    std::set<uint64_t> seen;
    for (int i = 0; i < 20; ++i) {
        STUNData m(&stack);
        m.SetType(STUN_BINDING_REQUEST);
        const bytes first = encoded(m);
        EXPECT_NE(m.GetIdWord1(), 0u);
        seen.insert(uint64_t(m.GetIdWord2()) << 32 | m.GetIdWord3());
        const bytes second = encoded(m);
        EXPECT_EQ(first, second);
    }
    // Words 2 and 3 are drawn, not derived from word 1.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(stunMessage, addressAndChangeRequestEncodings)
{
    STUNAttrib x;
    x.SetXorMappedAddress("192.0.2.1", 5060);
    x.Encode();
    const bytes xb(x.GetDataBytes(), x.GetDataBytes() + x.GetDataLength());
    EXPECT_EQ(xb, (bytes{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x32, 0xD6, 0xE1, 0x12, 0xA6, 0x43}));
    STUNAttrib back(xb.data(), uint32_t(xb.size()));
    EXPECT_EQ(back.GetAddress(), "192.0.2.1");
    EXPECT_EQ(back.GetPort(), 5060);
    std::string text;
    back.FormatAddress(text);
    EXPECT_EQ(text, "192.0.2.1:5060");

    struct row {
        bool ip, port;
        uint32_t value;
    };
    for (const row& r : {row{true, true, 6}, row{false, true, 2}, row{true, false, 4}, row{false, false, 0}}) {
        STUNAttrib c;
        c.SetChangeRequest(r.ip, r.port);
        c.Encode();
        const bytes cb(c.GetDataBytes(), c.GetDataBytes() + c.GetDataLength());
        ASSERT_EQ(cb.size(), 8u);
        EXPECT_EQ(word(cb, 4), r.value);
        STUNAttrib d(cb.data(), uint32_t(cb.size()));
        EXPECT_EQ(d.GetChangeIp(), r.ip);
        EXPECT_EQ(d.GetChangePort(), r.port);
    }
}

// The IPv6 XOR-MAPPED-ADDRESS of RFC 5769 2.3: masked with the cookie and the transaction id,
// read back from the message and written again the same.
TEST(stunMessage, ipv6XorMappedAddressIsMaskedWithTheTransaction)
{
    const bytes value = {0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79,
                         0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
    bytes received = message(STUN_BINDING_RESPONSE, attribute(STUN_ATTR_XOR_MAPPED_ADDRESS, value));
    const bytes transaction = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    std::copy(transaction.begin(), transaction.end(), received.begin() + 8);
    STUNStack stack;
    STUNData decoded(&stack, received.data(), uint32_t(received.size()));
    ASSERT_NE(decoded.GetMappedAddress(), nullptr);
    EXPECT_EQ(decoded.GetMappedAddress()->GetAddress(), "2001:db8:1234:5678:11:2233:4455:6677");
    EXPECT_EQ(decoded.GetMappedAddress()->GetPort(), 32853);
    EXPECT_EQ(decoded.GetMappedAddress()->GetFamily(), 2);

    STUNData answer(&stack);
    answer.SetType(STUN_BINDING_RESPONSE);
    answer.SetTransactionId(STUN_MAGIC_COOKIE, word(transaction, 0), word(transaction, 4), word(transaction, 8));
    auto* mapped = new STUNAttrib();
    mapped->SetXorMappedAddress("2001:db8:1234:5678:11:2233:4455:6677", 32853);
    answer.AddAttribute(mapped);
    const bytes out = encoded(answer);
    ASSERT_GE(out.size(), 20u + 24u);
    EXPECT_EQ(bytes(out.begin() + 20, out.begin() + 44), attribute(STUN_ATTR_XOR_MAPPED_ADDRESS, value));
    // An IPv4 address keeps its 8 bytes.
    STUNAttrib v4;
    v4.SetMappedAddress("192.0.2.1", 1);
    EXPECT_EQ(v4.GetLength(), 8);
}

TEST(stunMessage, attributesAreWalkedOnFourByteSteps)
{
    // Each unknown attribute is followed by a MAPPED-ADDRESS that is found only when the walk
    // stepped over the value and its fill bytes.
    const bytes mapped = attribute(STUN_ATTR_MAPPED_ADDRESS, {0, 1, 0x13, 0xC4, 192, 0, 2, 1});
    for (uint16_t length : {5, 8, 20}) {
        SCOPED_TRACE(length);
        bytes value((length + 3u) & ~3u, 0xEE);
        bytes attrs = attribute(0x0009, value, length);
        attrs.insert(attrs.end(), mapped.begin(), mapped.end());
        const bytes b = message(STUN_BINDING_RESPONSE, attrs);
        STUNStack stack;
        STUNData m(&stack, b.data(), uint32_t(b.size()));
        EXPECT_TRUE(m.IsValid());
        ASSERT_EQ(typesOf(m), (std::vector<uint16_t>{0x0009, STUN_ATTR_MAPPED_ADDRESS}));
        ASSERT_NE(m.GetMappedAddress(), nullptr);
        EXPECT_EQ(m.GetMappedAddress()->GetAddress(), "192.0.2.1");
        EXPECT_EQ(m.GetMappedAddress()->GetPort(), 5060);
    }
}

TEST(stunMessage, otherTypesKeepOnlyTheirHeaderAndMappedAddressIsPreferred)
{
    const bytes xorMapped = attribute(STUN_ATTR_XOR_MAPPED_ADDRESS, {0, 1, 0x32, 0xD6, 0xE1, 0x12, 0xA6, 0x43});
    const bytes mapped = attribute(STUN_ATTR_MAPPED_ADDRESS, {0, 1, 0x9C, 0x40, 203, 0, 113, 5});
    bytes both = xorMapped;
    both.insert(both.end(), mapped.begin(), mapped.end());
    STUNStack stack;

    const bytes other = message(0x0003, both);
    STUNData o(&stack, other.data(), uint32_t(other.size()));
    EXPECT_EQ(o.GetType(), 0x0003);
    EXPECT_EQ(o.GetAttributes(), nullptr);

    const bytes b = message(STUN_BINDING_RESPONSE, both);
    STUNData m(&stack, b.data(), uint32_t(b.size()));
    ASSERT_NE(m.GetMappedAddress(), nullptr);
    EXPECT_EQ(m.GetMappedAddress()->GetType(), STUN_ATTR_MAPPED_ADDRESS);
    EXPECT_EQ(m.GetMappedAddress()->GetAddress(), "203.0.113.5");
    EXPECT_EQ(m.GetMappedAddress()->GetPort(), 40000);
}

// Bytes a peer sends that do not hold what their lengths claim: the walk ends at the first
// attribute that runs past the bytes or cannot be an address, and keeps what came before.
TEST(stunMessage, lengthsAreCheckedAgainstTheBytesPresent)
{
    const bytes good = attribute(STUN_ATTR_MAPPED_ADDRESS, {0, 1, 0x13, 0xC4, 192, 0, 2, 1});
    struct row {
        const char* what;
        bytes second;
        int claimExtra;   // added to the header's length
    };
    const row rows[] = {
        {"value past the end", attribute(STUN_ATTR_USERNAME, {'a', 'b'}, 40), 0},
        {"header cut", bytes{0x00, 0x06}, 0},
        {"message length past the datagram", bytes{}, 400},
        {"address family 3", attribute(STUN_ATTR_CHANGED_ADDRESS, {0, 3, 0x13, 0xC4, 10, 0, 0, 2}), 0},
        {"address value too short", attribute(STUN_ATTR_SOURCE_ADDRESS, {0, 1, 0x13, 0xC4}), 0},
        {"IPv6 family with 8 bytes", attribute(STUN_ATTR_XOR_MAPPED_ADDRESS, {0, 2, 0x13, 0xC4, 10, 0, 0, 2}), 0},
        {"change request too short", attribute(STUN_ATTR_CHANGE_REQUEST, {0, 0}), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes attrs = good;
        attrs.insert(attrs.end(), r.second.begin(), r.second.end());
        bytes b = message(STUN_BINDING_RESPONSE, attrs);
        const uint16_t claimed = uint16_t(attrs.size() + r.claimExtra);
        b[2] = uint8_t(claimed >> 8);
        b[3] = uint8_t(claimed);
        STUNStack stack;
        STUNData m(&stack, b.data(), uint32_t(b.size()));
        EXPECT_EQ(typesOf(m), std::vector<uint16_t>{STUN_ATTR_MAPPED_ADDRESS});
    }
    // A value longer than its field is cut to the field.
    STUNStack stack;
    const bytes name(1100, 'u');
    const bytes b = message(STUN_BINDING_REQUEST, attribute(STUN_ATTR_USERNAME, name));
    STUNData m(&stack, b.data(), uint32_t(b.size()));
    ASSERT_NE(m.FindAttribute(STUN_ATTR_USERNAME), nullptr);
    EXPECT_EQ(m.FindAttribute(STUN_ATTR_USERNAME)->GetUsername().size(), 1024u);
    // A header that is not whole is no message.
    STUNData cut(&stack, b.data(), 12);
    EXPECT_FALSE(cut.IsValid());
}

TEST(stunMessage, changedFingerprintOrIntegrityMakesTheVerdictFalse)
{
    STUNStack sender;
    sender.SetMagicCookie(true);
    sender.SetIntegrityKey("pass-word");
    STUNData m(&sender);
    m.SetType(STUN_BINDING_RESPONSE);
    auto* a = new STUNAttrib();
    a->SetXorMappedAddress("198.51.100.7", 40000);
    m.AddAttribute(a);
    const bytes b = encoded(m);

    STUNStack sameKey, otherKey, noKey;
    sameKey.SetIntegrityKey("pass-word");
    otherKey.SetIntegrityKey("pass-wore");
    struct row {
        const char* what;
        STUNStack* receiver;
        size_t flip;   // byte to change, or 0 for none
        bool valid;
    };
    const row rows[] = {
        {"as sent", &sameKey, 0, true},
        {"without a key the integrity is not checked", &noKey, 0, true},
        {"another key", &otherKey, 0, false},
        {"fingerprint changed", &sameKey, b.size() - 1, false},
        {"fingerprint changed, no key", &noKey, b.size() - 1, false},
        {"mapped address changed (fingerprint recomputed)", &sameKey, 27, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes c = b;
        if (r.flip) c[r.flip] ^= 0x01;
        if (r.flip == 27) {
            // The peer also fixed the FINGERPRINT: only the integrity can tell.
            const uint32_t crc = uint32_t(crc32(0L, c.data(), uInt(c.size() - 8))) ^ STUN_FINGERPRINT_XOR;
            for (int i = 0; i < 4; ++i) c[c.size() - 4 + i] = uint8_t(crc >> (24 - 8 * i));
        }
        STUNData d(r.receiver, c.data(), uint32_t(c.size()));
        EXPECT_EQ(d.IsValid(), r.valid);
    }
}

TEST(stunMessage, cloneHasTheSameTransactionAndAttributes)
{
    STUNStack stack;
    STUNData m(&stack);
    m.SetType(STUN_BINDING_REQUEST);
    auto* c = new STUNAttrib();
    c->SetChangeRequest(false, true);
    m.AddAttribute(c);
    m.Encode();
    std::unique_ptr<STUNData> copy(m.Clone());
    EXPECT_TRUE(copy->IsSameTransaction(&m));
    EXPECT_EQ(typesOf(*copy), (std::vector<uint16_t>{STUN_ATTR_CHANGE_REQUEST, STUN_ATTR_FINGERPRINT}));
    EXPECT_TRUE(copy->FindAttribute(STUN_ATTR_CHANGE_REQUEST)->GetChangePort());
    EXPECT_FALSE(copy->FindAttribute(STUN_ATTR_CHANGE_REQUEST)->GetChangeIp());
}

TEST(stunMessage, iceCredentialsAreBase64OfFreshBytes)
{
    STUNStack a, b;
    std::string ufrag, password, other;
    EXPECT_TRUE(a.GetIceUfrag(ufrag));
    EXPECT_TRUE(a.GetIcePassword(password));
    EXPECT_EQ(ufrag.size(), 4u);
    ASSERT_EQ(password.size(), 24u);
    EXPECT_EQ(password.substr(22), "==");
    b.GetIcePassword(other);
    EXPECT_NE(password, other);
}

} // namespace
} // namespace vq
