// STUN attributes and messages: encoding, decoding and the FINGERPRINT and MESSAGE-INTEGRITY checks.
#include "applayers/STUNStack.h"
#include "core/util/platform.h"
#include "framework/util/addresses.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

// Network byte order: the bytes 0x21 0x12 give 0x2112. The caller must have checked that two bytes
// are there.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more shifted by
// 24 would run into the sign bit.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Appending may move the buffer, so a pointer into out must be taken again afterwards.
void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, uint16_t(v >> 16));
    put16(out, uint16_t(v));
}
// Overwrites in place, for the header's length field, whose final value is known only after the
// attributes are written.
void set16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The count ends where the FINGERPRINT attribute starts, but the header length inside those bytes
// must already include that attribute. Sender and receiver would otherwise compute different
// values.
uint32_t fingerprintOf(const uint8_t* bytes, size_t count)
{
    return uint32_t(crc32(0L, bytes, uInt(count))) ^ STUN_FINGERPRINT_XOR;
}

// A SHA-1 digest has 20 bytes, so out must have room for exactly that.
void hmacSha1(const std::string& key, const uint8_t* bytes, size_t count, uint8_t out[20])
{
    unsigned int n = 20;
    HMAC(EVP_sha1(), key.data(), int(key.size()), bytes, count, out, &n);
}

} // namespace

// ---- STUNAttrib ------------------------------------------------------------------------------

STUNAttrib::STUNAttrib(const void* data, uint32_t length, const uint8_t* transactionId)
    : BasicObject(data, length, nullptr, 0, "", true)
{
    // The id must be in place before Decode, which needs it to unmask an IPv6 address.
    if (transactionId) std::memcpy(transaction.data(), transactionId, transaction.size());
    if (data && length) Decode();
}

void STUNAttrib::SetTransactionId(const uint8_t id[12]) { std::memcpy(transaction.data(), id, transaction.size()); }

void STUNAttrib::SetRaw(uint16_t attributeType, const std::vector<uint8_t>& value)
{
    // From here on Encode writes these bytes and ignores the typed fields, whatever the type is.
    type = attributeType;
    // The length field has 16 bits. A value of 70000 bytes is cut to 65535; a bare cast would wrap
    // it to 4464.
    length = uint16_t(std::min<size_t>(value.size(), 0xffff));
    raw.assign(value.begin(), value.begin() + length);
    hasRaw = true;
}

// True means a request carrying this type must be refused. 0x0014 gives true, while types from
// 0x8000 up are optional and give false, so they are ignored.
bool STUNAttrib::IsComprehensionRequiredUnknown(uint16_t t)
{
    // What the system reads, ERROR-CODE (0x0009) and UNKNOWN-ATTRIBUTES (0x000A) of answers, and
    // ICE's PRIORITY (0x0024) and USE-CANDIDATE (0x0025), which a browser's connectivity checks
    // carry and an answering agent may leave aside (RFC 8445 7.3).
    return t < 0x8000 && !IsAddressType(t) && t != STUN_ATTR_CHANGE_REQUEST && t != STUN_ATTR_USERNAME &&
           t != STUN_ATTR_PASSWORD && t != STUN_ATTR_MESSAGE_INTEGRITY && t != 0x0009 && t != 0x000A &&
           t != 0x0024 && t != 0x0025;
}

// These types share one value layout, which lets Decode and Encode handle them in a single branch.
bool STUNAttrib::IsAddressType(uint16_t t)
{
    return t == STUN_ATTR_MAPPED_ADDRESS || t == STUN_ATTR_XOR_MAPPED_ADDRESS || t == STUN_ATTR_RESPONSE_ADDRESS ||
           t == STUN_ATTR_CHANGED_ADDRESS || t == STUN_ATTR_SOURCE_ADDRESS;
}

bool STUNAttrib::Decode()
{
    const uint8_t* p = GetDataBytes();
    const uint32_t have = GetDataLength();
    // Stays false on each early return, and the message decoder then stops at this attribute. A
    // type without a branch below still ends well formed, so that sendUp can find and report it.
    wellFormed = false;
    if (!p || have < 4) return false;
    type = get16(p);
    length = get16(p + 2);
    // The bytes given run to the end of the message, not of this attribute, so the length field is
    // checked against what is left. The test above keeps the subtraction from wrapping.
    const uint32_t available = have - 4;
    if (length > available) return false;
    const uint8_t* value = p + 4;
    if (IsAddressType(type)) {
        // One unused byte, the family, two port bytes and four address bytes make 8; an IPv6
        // address makes it 20.
        if (length < 8) return false;
        family = value[1];
        if (family != 1 && family != 2) return false;
        if (family == 2 && length < 20) return false;
        port = get16(value + 2);
        // The port is masked with the upper half of the magic cookie: 5060 is 0x13C4 and travels
        // as 0x32D6.
        if (type == STUN_ATTR_XOR_MAPPED_ADDRESS) port ^= 0x2112;
        if (family == 2) {
            // IPv6: masked with the magic cookie and the transaction id (RFC 5389 15.2).
            uint8_t bytes[16];
            std::memcpy(bytes, value + 4, 16);
            if (type == STUN_ATTR_XOR_MAPPED_ADDRESS) {
                const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
                // Bytes 0 to 3 use the cookie and bytes 4 to 15 the 12 id bytes, so the index into
                // the id runs from 0 to 11.
                for (int i = 0; i < 16; ++i) bytes[i] ^= i < 4 ? cookie[i] : transaction[size_t(i - 4)];
            }
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, bytes, text, sizeof text);
            address = text;
        } else {
            uint32_t a = get32(value + 4);
            if (type == STUN_ATTR_XOR_MAPPED_ADDRESS) a ^= STUN_MAGIC_COOKIE;
            ipv4IntToText(a, address);
        }
    } else if (type == STUN_ATTR_USERNAME || type == STUN_ATTR_PASSWORD) {
        auto& target = type == STUN_ATTR_USERNAME ? username : password;
        // Text beyond textCapacity is cut, but length keeps the value from the wire, because the
        // step to the next attribute depends on it.
        target.assign(value, value + std::min<size_t>(length, textCapacity));
    } else if (type == STUN_ATTR_MESSAGE_INTEGRITY) {
        // Cleared first, so a short value leaves zeros behind it. STUNData::Decode refuses such a
        // length when it checks the digest.
        integrity.fill(0);
        std::memcpy(integrity.data(), value, std::min<size_t>(length, integrity.size()));
    } else if (type == STUN_ATTR_FINGERPRINT) {
        fingerprint.fill(0);
        std::memcpy(fingerprint.data(), value, std::min<size_t>(length, fingerprint.size()));
    } else if (type == STUN_ATTR_CHANGE_REQUEST) {
        if (length < 4) return false;
        // The flags sit in the last of four bytes: 6 asks for both changes, 2 for the port only.
        changeIp = (value[3] & 0x04) != 0;
        changePort = (value[3] & 0x02) != 0;
    }
    wellFormed = true;
    return true;
}

void STUNAttrib::Encode()
{
    std::vector<uint8_t> out;
    put16(out, type);
    // This is the length without padding, as STUN requires. The setters must have set it to fit
    // the value written below.
    put16(out, length);
    if (hasRaw) {
        // Since the four header bytes are included, padding out to a multiple of four also aligns
        // the value: 21 bytes make 25 in all and end at 28.
        out.insert(out.end(), raw.begin(), raw.end());
        while (out.size() % 4) out.push_back(0);
    } else if (IsAddressType(type)) {
        uint16_t p = uint16_t(port);
        if (type == STUN_ATTR_XOR_MAPPED_ADDRESS) p ^= 0x2112;
        out.push_back(0);
        out.push_back(family);
        put16(out, p);
        if (family == 2) {
            uint8_t bytes[16] = {};
            inet_pton(AF_INET6, address.c_str(), bytes);
            if (type == STUN_ATTR_XOR_MAPPED_ADDRESS) {
                const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
                // Uses the id stored in this attribute, so the message must hand over its own id
                // before calling Encode.
                for (int i = 0; i < 16; ++i) bytes[i] ^= i < 4 ? cookie[i] : transaction[size_t(i - 4)];
            }
            out.insert(out.end(), bytes, bytes + 16);
        } else {
            uint32_t a = ipv4TextToInt(address.c_str());
            if (type == STUN_ATTR_XOR_MAPPED_ADDRESS) a ^= STUN_MAGIC_COOKIE;
            put32(out, a);
        }
    } else if (type == STUN_ATTR_MESSAGE_INTEGRITY) {
        out.insert(out.end(), integrity.begin(), integrity.end());
    } else if (type == STUN_ATTR_FINGERPRINT) {
        out.insert(out.end(), fingerprint.begin(), fingerprint.end());
    } else if (type == STUN_ATTR_USERNAME || type == STUN_ATTR_PASSWORD) {
        const auto& source = type == STUN_ATTR_USERNAME ? username : password;
        // Writes exactly length bytes. If Decode cut the text, zeros fill the rest, so the length
        // field and the bytes still agree.
        for (size_t i = 0; i < length; ++i) out.push_back(i < source.size() ? source[i] : 0);
        while (out.size() % 4) out.push_back(0);
    } else if (type == STUN_ATTR_CHANGE_REQUEST) {
        put32(out, (changeIp ? 4u : 0u) | (changePort ? 2u : 0u));
    }
    SetData(out.data(), uint32_t(out.size()));
}

void STUNAttrib::SetAddress(uint16_t attributeType, const char* text, int portValue)
{
    type = attributeType;
    address = text ? text : "";
    // A colon marks the text as IPv6, and the family in turn fixes the length and the form Encode
    // writes.
    family = address.find(':') != std::string::npos ? 2 : 1;
    length = family == 2 ? 20 : 8;
    // Only the low 16 bits are kept, as the field holds no more.
    port = portValue & 0xFFFF;
}

void STUNAttrib::SetChangeRequest(bool ip, bool portFlag)
{
    type = STUN_ATTR_CHANGE_REQUEST;
    length = 4;
    changeIp = ip;
    changePort = portFlag;
}

void STUNAttrib::SetMessageIntegrity(const uint8_t value[20])
{
    type = STUN_ATTR_MESSAGE_INTEGRITY;
    length = 20;
    std::memcpy(integrity.data(), value, 20);
}

void STUNAttrib::SetFingerprint(uint32_t value)
{
    type = STUN_ATTR_FINGERPRINT;
    length = 4;
    // Stored high byte first, the order in which Encode sends it and GetFingerprint reads it back.
    fingerprint = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

uint32_t STUNAttrib::GetFingerprint() const { return get32(fingerprint.data()); }

void STUNAttrib::FormatAddress(std::string& text) const { joinHostPort(address.c_str(), port, text); }

STUNAttrib* STUNAttrib::Clone()
{
    // The copy belongs to the caller and is in no list. Encoded bytes are not taken along; the
    // copy gets its own when it is encoded.
    auto* copy = new STUNAttrib();
    copy->SetKey(GetKey());
    copy->SetName(GetName().c_str());
    copy->type = type;
    copy->length = length;
    copy->address = address;
    copy->username = username;
    copy->password = password;
    copy->port = port;
    copy->family = family;
    copy->transaction = transaction;
    copy->raw = raw;
    copy->hasRaw = hasRaw;
    copy->changeIp = changeIp;
    copy->changePort = changePort;
    return copy;
}

STUNAttrib* STUNAttrib::FindInList(uint16_t attributeType)
{
    // Starts from the head of the list, whichever element it is called on. With duplicates the
    // first one counts.
    for (BasicObject* o = GetFirst(); o; o = o->GetNext()) {
        auto* a = static_cast<STUNAttrib*>(o);
        if (a->type == attributeType) return a;
    }
    return nullptr;
}

// ---- STUNData --------------------------------------------------------------------------------

STUNData::STUNData(STUNStack* stack, const void* data, uint32_t length, BasicObject* list)
    : TransportData(stack, data, length, list), stunStack(stack)
{
    // Applies to a new message; Decode replaces it with the word received.
    if (stack && stack->UsesMagicCookie()) cookieWord = STUN_MAGIC_COOKIE;
    if (data && length) Decode();
}

STUNData::~STUNData()
{
    if (!attributes) return;
    BasicObject* o = attributes->GetFirst();
    while (o) {
        // The link is read before its element is deleted.
        BasicObject* next = o->GetNext();
        delete o;
        o = next;
    }
    attributes = nullptr;
}

// Decode reads no attributes of a message whose type is not listed here.
bool STUNData::IsKnownType(uint16_t t)
{
    return t == STUN_BINDING_REQUEST || t == STUN_BINDING_RESPONSE || t == STUN_BINDING_ERROR_RESPONSE ||
           t == STUN_SHARED_SECRET_REQUEST || t == STUN_SHARED_SECRET_RESPONSE ||
           t == STUN_SHARED_SECRET_ERROR_RESPONSE;
}

void STUNData::AddAttribute(STUNAttrib* attribute)
{
    if (!attribute) return;
    // The new attribute goes behind the last one, and attributes then points to it. The member
    // thus marks the end of the list, which is why readers begin with GetFirst. Ownership passes
    // to the message.
    attribute->InsertAfter(attributes);
    attributes = attribute;
}

void STUNData::SetTransactionId(uint32_t cookie, uint32_t word1, uint32_t word2, uint32_t word3)
{
    cookieWord = cookie;
    idWord1 = word1;
    idWord2 = word2;
    idWord3 = word3;
}

bool STUNData::IsSameTransaction(const STUNData* other) const
{
    // The cookie is compared too: without magic cookie support it is just part of a 128-bit id,
    // and an answer has to repeat it in either case.
    return other && cookieWord == other->cookieWord && idWord1 == other->idWord1 && idWord2 == other->idWord2 &&
           idWord3 == other->idWord3;
}

STUNAttrib* STUNData::FindAttribute(uint16_t attributeType) const
{
    return attributes ? attributes->FindInList(attributeType) : nullptr;
}

STUNAttrib* STUNData::GetMappedAddress() const
{
    // The plain attribute is preferred when an answer carries both forms.
    if (STUNAttrib* a = FindAttribute(STUN_ATTR_MAPPED_ADDRESS)) return a;
    return FindAttribute(STUN_ATTR_XOR_MAPPED_ADDRESS);
}

void STUNData::SetSource(const std::string& sourceAddress, int port)
{
    source = sourceAddress;
    sourcePort = port;
}

STUNData* STUNData::Clone()
{
    const uint8_t* bytes = GetDataBytes();
    // The attributes are not copied one by one but decoded again from the encoded bytes, so a
    // message that was never encoded gives a copy without them. The header fields are therefore
    // set separately below.
    auto* copy = new STUNData(stunStack, bytes, bytes ? GetDataLength() : 0, nullptr);
    copy->SetAddress(GetAddress());
    copy->SetPort(GetPort());
    copy->SetTransport(GetTransport());
    copy->SetKey(GetKey());
    copy->type = type;
    copy->messageLength = messageLength;
    copy->SetTransactionId(cookieWord, idWord1, idWord2, idWord3);
    copy->source = source;
    copy->sourcePort = sourcePort;
    return copy;
}

void STUNData::Encode()
{
    std::vector<uint8_t> out;
    put16(out, type);
    uint32_t total = 0;
    for (BasicObject* o = attributes ? attributes->GetFirst() : nullptr; o; o = o->GetNext())
        total += ((static_cast<STUNAttrib*>(o)->GetLength() + 3u) & ~3u) + 4u;
    // Counts the attributes in the list, each rounded up to four bytes plus its header: an IPv4
    // address takes 12. The field is overwritten below once the check attributes are known.
    put16(out, uint16_t(total));
    // An id that is already set is kept, so encoding again or answering a request does not change
    // it.
    if (idWord1 == 0) {
        // 96 bits a peer cannot guess; word 1 is never 0, which stands for "no transaction".
        uint32_t words[3] = {0, 0, 0};
        while (words[0] == 0)
            if (!randomBytes(words, sizeof words)) break;
        // Reached with 0 only when randomBytes failed; the message must still not carry the value
        // for "no transaction".
        if (words[0] == 0) words[0] = 1;
        idWord1 = words[0];
        idWord2 = words[1];
        idWord3 = words[2];
        if (stunStack && stunStack->UsesMagicCookie()) cookieWord = STUN_MAGIC_COOKIE;
    }
    put32(out, cookieWord);
    put32(out, idWord1);
    put32(out, idWord2);
    put32(out, idWord3);
    for (BasicObject* o = attributes ? attributes->GetFirst() : nullptr; o; o = o->GetNext()) {
        auto* a = static_cast<STUNAttrib*>(o);
        // The id starts after type, length and cookie, 8 bytes in. It is set before the attribute
        // is encoded, and the pointer is taken anew each time because the insert below may move
        // the buffer.
        a->SetTransactionId(out.data() + 8);
        a->Encode();
        const uint8_t* bytes = a->GetDataBytes();
        if (bytes) out.insert(out.end(), bytes, bytes + a->GetDataLength());
    }
    const std::string key = stunStack ? stunStack->GetIntegrityKey() : std::string();
    if (!key.empty()) {
        // The digest covers a header whose length ends with MESSAGE-INTEGRITY itself, 4 + 20
        // bytes, and leaves FINGERPRINT out. With 32 bytes written so far the field becomes 36.
        set16(out.data() + 2, uint16_t(out.size() - 20 + 24));
        uint8_t mac[20];
        hmacSha1(key, out.data(), out.size(), mac);
        put16(out, STUN_ATTR_MESSAGE_INTEGRITY);
        put16(out, 20);
        out.insert(out.end(), mac, mac + 20);
        OPENSSL_cleanse(mac, sizeof mac);
    }
    // Now FINGERPRINT is counted as well, 4 + 4 bytes: 56 bytes so far give 44, and the finished
    // message has 64. This must come after the digest and before the CRC, which covers the field.
    set16(out.data() + 2, uint16_t(out.size() - 20 + 8));
    const uint32_t crc = fingerprintOf(out.data(), out.size());
    put16(out, STUN_ATTR_FINGERPRINT);
    put16(out, 4);
    put32(out, crc);
    messageLength = uint16_t(out.size() - 20);
    SetData(out.data(), uint32_t(out.size()));
}

void STUNData::Decode()
{
    verdict = true;
    const uint8_t* p = GetDataBytes();
    const uint32_t have = GetDataLength();
    if (!p || have < 20) {
        // A header that is not whole is nothing this system sent or answers.
        verdict = false;
        return;
    }
    type = get16(p);
    messageLength = get16(p + 2);
    cookieWord = get32(p + 4);
    idWord1 = get32(p + 8);
    idWord2 = get32(p + 12);
    idWord3 = get32(p + 16);
    // The header fields stay readable and the verdict stays true, but the list remains empty.
    if (!IsKnownType(type)) return;

    // The header's length is followed only as far as the bytes received reach.
    const uint32_t end = std::min<uint32_t>(have, 20u + messageLength);
    // The walk stops when fewer than four bytes are left, so a stray tail is not read as an
    // attribute.
    uint32_t position = 20;
    int64_t integrityOffset = -1;     // after the header
    int64_t fingerprintOffset = -1;   // from the first byte
    STUNAttrib* integrityAttribute = nullptr;
    STUNAttrib* fingerprintAttribute = nullptr;
    while (position + 4 <= end) {
        auto* a = new STUNAttrib(p + position, end - position, p + 8);
        // Ends the walk without failing the message: attributes before this one stay in the list,
        // and those after it cannot be located.
        if (!a->IsWellFormed()) {
            delete a;
            break;
        }
        // Only the first one is checked; its offset marks where the covered bytes end.
        if (a->GetType() == STUN_ATTR_MESSAGE_INTEGRITY && !integrityAttribute) {
            integrityOffset = position - 20;
            integrityAttribute = a;
        }
        if (a->GetType() == STUN_ATTR_FINGERPRINT && !fingerprintAttribute) {
            fingerprintOffset = position;
            fingerprintAttribute = a;
        }
        AddAttribute(a);
        // The next attribute starts on a multiple of four: a length of 5 steps 12 bytes. The step
        // is at least 4, so the loop moves on even with empty values.
        const uint32_t step = (uint32_t(a->GetLength()) + 4u + 3u) & ~3u;
        position += step;
    }

    if (fingerprintAttribute) {
        // The CRC runs over the bytes as received, from the header up to the attribute, with the
        // length field unchanged.
        const uint32_t expected = fingerprintOf(p, size_t(fingerprintOffset));
        if (fingerprintAttribute->GetLength() < 4 || fingerprintAttribute->GetFingerprint() != expected)
            verdict = false;
    }
    const std::string key = stunStack ? stunStack->GetIntegrityKey() : std::string();
    if (integrityAttribute && !key.empty()) {
        // A copy, because the length field has to be altered for the digest and the received bytes
        // must stay as they are.
        std::vector<uint8_t> copy(p, p + 20 + integrityOffset);
        // Restores the length the sender used, which ends with this attribute. In a message with
        // length 44 and the attribute 12 bytes after the header, the field goes back to 36.
        set16(copy.data() + 2, uint16_t(integrityOffset + 24));
        uint8_t mac[20];
        hmacSha1(key, copy.data(), copy.size(), mac);
        // The length is tested first, so zeros filled in for a short value are not compared.
        // CRYPTO_memcmp takes the same time wherever the digests differ.
        if (integrityAttribute->GetLength() < 20 || CRYPTO_memcmp(mac, integrityAttribute->GetIntegrity().data(), 20) != 0)
            verdict = false;
        OPENSSL_cleanse(mac, sizeof mac);
    }
}

} // namespace vq
