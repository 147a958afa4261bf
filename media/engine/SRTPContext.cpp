/*
 * Encrypts, authenticates and replay-checks the packets of one SRTP or SRTCP stream. A master key
 * and salt are set first, DeriveKeys turns them into session keys, and the ciphers and HMAC states
 * keyed there serve the packets that follow. For RTP, SetSequence comes before each packet and
 * works out its 48-bit index. A sender then calls Encrypt and AppendTag; a receiver calls
 * CheckAuthentication and then Decrypt. The rollover counter and replay window move when a packet
 * is committed or accepted, not when its sequence number is set.
 */
#include "media/SRTPContext.h"

#include "core/util/platform.h"
#include "framework/util/textEncodings.h"

// The HMAC-SHA1 of a packet starts from the states after the inner and outer key pads, kept per
// context and copied per packet: the SHA-1 block functions make that a plain struct copy, with
// no key set-up and no allocation per packet (EVP's MAC objects allocate on every re-use).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vq {

// Each state has taken in exactly one 64-byte pad block. Tag works on copies, so these stay as
// SetSessionKeys left them.
struct SRTPContext::HmacState {
    SHA_CTX inner;
    SHA_CTX outer;
};

namespace {

constexpr int SHA1_BLOCK = 64;
constexpr int SHA1_DIGEST = 20;

// SRTP uses labels 0 to 2. SRTCP adds the offset 3, so its salt, for example, has label 3 + 2 = 5.
enum : uint8_t { LABEL_ENCRYPTION = 0, LABEL_AUTHENTICATION = 1, LABEL_SALT = 2, LABEL_RTCP_OFFSET = 3 };

void putBE32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t getBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Turns the context into a bare AES block function: with padding off, 16 bytes in give 16 bytes
// out at once and no final call is needed. A null context, left by a failed allocation, gives
// false.
bool keyEcb(EVP_CIPHER_CTX* ctx, const uint8_t* key)
{
    return ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

// RFC 4568: the 32-bit suite tags its SRTCP with 80 bits, as its peers expect.
int srtcpTagLength(int srtpTagLength)
{
    return srtpTagLength == 4 ? 10 : srtpTagLength;
}

bool encryptBlock(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out)
{
    int n = 0;
    return EVP_EncryptUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
}

} // namespace

// A count of zero or less succeeds without touching the buffer, which may then be null.
bool srtpRandomBytes(uint8_t* buffer, int n)
{
    return n <= 0 || (buffer && randomBytes(buffer, static_cast<size_t>(n)));
}

// Gives the size of the RTP header with its CSRC list and extension, or 0 if the packet is too
// short to hold it. For a first byte of 0x92 there are 2 CSRCs and an extension: 12 + 8 = 20, and
// an extension of 3 words adds 4 + 12, which makes 36.
int srtpHeaderLength(const uint8_t* packet, int length)
{
    if (!packet || length < 12)
        return 0;
    int header = 12 + 4 * (packet[0] & 0x0F);
    if ((packet[0] & 0x10) != 0) {
        if (header + 4 > length)
            return 0;
        header += 4 + 4 * ((int(packet[header + 2]) << 8) | packet[header + 3]);
    }
    return header <= length ? header : 0;
}

// An allocation here may fail and leave a null context; SetKey and SetSessionKeys test for that
// and return false.
SRTPContext::SRTPContext()
    : deriveCipher(EVP_CIPHER_CTX_new()), streamCipher(EVP_CIPHER_CTX_new()), blockCipher(EVP_CIPHER_CTX_new()),
      f8IvCipher(EVP_CIPHER_CTX_new()), hmac(new HmacState{})
{
}

SRTPContext::~SRTPContext()
{
    EVP_CIPHER_CTX_free(deriveCipher);
    EVP_CIPHER_CTX_free(streamCipher);
    EVP_CIPHER_CTX_free(blockCipher);
    EVP_CIPHER_CTX_free(f8IvCipher);
    // Wiped with OPENSSL_cleanse, since a plain memset just before the memory is released may be
    // dropped by the optimizer.
    OPENSSL_cleanse(hmac, sizeof(*hmac));
    delete hmac;
    OPENSSL_cleanse(masterKey, sizeof(masterKey));
    OPENSSL_cleanse(masterSalt, sizeof(masterSalt));
    OPENSSL_cleanse(sessionKey, sizeof(sessionKey));
    OPENSSL_cleanse(sessionSalt, sizeof(sessionSalt));
    OPENSSL_cleanse(authKey, sizeof(authKey));
}

// Takes the stream back to its beginning: position, replay window, role, statistics and the
// once-only log flags. Keys, MKI and the chosen algorithms are kept.
void SRTPContext::Reset()
{
    failureReported = false;
    replayReported = false;
    mkiReported = false;
    std::memset(plainHistogram, 0, sizeof(plainHistogram));
    std::memset(decryptedHistogram, 0, sizeof(decryptedHistogram));
    plainTotal = decryptedTotal = 0;
    index = 0;
    sequence = 0;
    roc = packetRoc = 0;
    highestSequence = 0;
    committed = checked = false;
    highestIndex = 0;
    replayMask = 0;
    role = Role::unknown;
}

// A null key or salt is replaced by random bytes, which GetKeyBase64 can then hand out. The
// position is reset, so a sequence number or rollover counter must be set after this call, and
// DeriveKeys must follow before packets can be encrypted.
bool SRTPContext::SetKey(const uint8_t* key, const uint8_t* salt)
{
    Reset();
    derived = false;
    if (key)
        std::memcpy(masterKey, key, sizeof(masterKey));
    else if (!srtpRandomBytes(masterKey, sizeof(masterKey)))
        return false;
    if (salt)
        std::memcpy(masterSalt, salt, sizeof(masterSalt));
    else if (!srtpRandomBytes(masterSalt, sizeof(masterSalt)))
        return false;
    return keyEcb(deriveCipher, masterKey);
}

// Key and salt travel together as 30 bytes, which base64 writes as exactly 40 characters without
// padding. A null text asks for a random key.
bool SRTPContext::SetKeyBase64(const char* text)
{
    if (!text)
        return SetKey(nullptr, nullptr);
    Reset();
    if (std::strlen(text) != 40)
        return false;
    std::vector<uint8_t> bytes = base64Decode(std::string_view(text, 40));
    const bool ok = bytes.size() == SRTP_MASTER_KEY_LENGTH + SRTP_MASTER_SALT_LENGTH &&
                    SetKey(bytes.data(), bytes.data() + SRTP_MASTER_KEY_LENGTH);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ok;
}

bool SRTPContext::GetKeyBase64(std::string& out) const
{
    uint8_t both[SRTP_MASTER_KEY_LENGTH + SRTP_MASTER_SALT_LENGTH];
    std::memcpy(both, masterKey, SRTP_MASTER_KEY_LENGTH);
    std::memcpy(both + SRTP_MASTER_KEY_LENGTH, masterSalt, SRTP_MASTER_SALT_LENGTH);
    out = base64Encode(both);
    OPENSSL_cleanse(both, sizeof(both));
    return out.size() == 40;
}

// Makes the session key, salt and authentication key by encrypting one block per output under the
// master key. The labels depend on rtp, so that must be set first. No packet index enters the
// block, so one derivation serves the whole stream.
bool SRTPContext::DeriveKeys()
{
    derived = false;
    if (!deriveCipher || !EVP_CIPHER_CTX_get0_cipher(deriveCipher))
        return false;  // no master key set
    const uint8_t base = rtp ? 0 : LABEL_RTCP_OFFSET;
    // key_id (all zero but octet 7, the label) XOR the master salt, then a 16-bit counter.
    auto prf = [this](uint8_t label, uint8_t counter, uint8_t* out) {
        uint8_t block[16] = {};
        std::memcpy(block, masterSalt, SRTP_MASTER_SALT_LENGTH);
        block[7] ^= label;
        // The salt fills octets 0 to 13, so the counter has the last two to itself; counts 0 and 1
        // fit in the lower one.
        block[15] = counter;
        return encryptBlock(deriveCipher, block, out);
    };
    uint8_t k[16], s[16], a0[16], a1[16];
    const bool ok = prf(base + LABEL_ENCRYPTION, 0, k) && prf(base + LABEL_SALT, 0, s) &&
                    prf(base + LABEL_AUTHENTICATION, 0, a0) && prf(base + LABEL_AUTHENTICATION, 1, a1);
    uint8_t a[SRTP_AUTH_KEY_LENGTH];
    std::memcpy(a, a0, 16);
    // The authentication key is 20 bytes: the whole of the first block and the first 4 bytes of
    // the second.
    std::memcpy(a + 16, a1, 4);
    const bool keyed = ok && SetSessionKeys(k, s, a);
    OPENSSL_cleanse(k, sizeof(k));
    OPENSSL_cleanse(s, sizeof(s));
    OPENSSL_cleanse(a0, sizeof(a0));
    OPENSSL_cleanse(a1, sizeof(a1));
    OPENSSL_cleanse(a, sizeof(a));
    return keyed;
}

// Stores the session keys and prepares all that depends on them, so that a packet needs no key
// schedule of its own. The derived flag is set when every step has worked; until then Encrypt and
// ComputeTag refuse work that needs a key.
bool SRTPContext::SetSessionKeys(const uint8_t* key, const uint8_t* salt, const uint8_t* auth)
{
    derived = false;
    if (!key || !salt || !auth || !hmac)
        return false;
    std::memcpy(sessionKey, key, sizeof(sessionKey));
    std::memcpy(sessionSalt, salt, sizeof(sessionSalt));
    std::memcpy(authKey, auth, sizeof(authKey));

    // F8: IV' = AES(k_e XOR (salt || 0x55 0x55), IV).
    uint8_t masked[16];
    std::memcpy(masked, sessionSalt, SRTP_MASTER_SALT_LENGTH);
    masked[14] = masked[15] = 0x55;
    for (int i = 0; i < 16; ++i)
        masked[i] ^= sessionKey[i];
    bool ok = streamCipher && EVP_EncryptInit_ex(streamCipher, EVP_aes_128_ctr(), nullptr, sessionKey, nullptr) == 1 &&
              keyEcb(blockCipher, sessionKey) && keyEcb(f8IvCipher, masked);
    OPENSSL_cleanse(masked, sizeof(masked));

    uint8_t pad[SHA1_BLOCK];
    std::memset(pad, 0x36, sizeof(pad));
    for (int i = 0; i < SRTP_AUTH_KEY_LENGTH; ++i)
        pad[i] ^= authKey[i];
    ok = ok && SHA1_Init(&hmac->inner) == 1 && SHA1_Update(&hmac->inner, pad, sizeof(pad)) == 1;
    // Turns the inner pad into the outer one in place: XOR with 0x36 ^ 0x5c = 0x6a cancels the
    // 0x36 and leaves key ^ 0x5c. Bytes beyond the key go from 0x36 to 0x5c.
    for (uint8_t& b : pad)
        b ^= 0x36 ^ 0x5c;
    ok = ok && SHA1_Init(&hmac->outer) == 1 && SHA1_Update(&hmac->outer, pad, sizeof(pad)) == 1;
    OPENSSL_cleanse(pad, sizeof(pad));
    derived = ok;
    return ok;
}

// Makes this the SRTCP partner of an SRTP context. The rtp flag must be cleared before DeriveKeys,
// which picks its labels by it. SetKey starts the SRTCP index at 0 but leaves the MKI set just
// before.
bool SRTPContext::DeriveFrom(const SRTPContext& other)
{
    tagLength = srtcpTagLength(other.tagLength);
    cipher = other.cipher;
    authentication = other.authentication;
    encryption = other.rtcpEncryption;
    rtp = false;
    // One master key, one identifier: SRTCP packets carry it as SRTP packets do.
    SetMKI(other.mki, other.mkiLength);
    return SetKey(other.masterKey, other.masterSalt) && DeriveKeys();
}

// Length 0 turns the MKI off. A rejected value leaves the old one in force.
bool SRTPContext::SetMKI(const uint8_t* value, int length)
{
    if (length < 0 || length > SRTP_MAX_MKI_LENGTH || (length > 0 && !value))
        return false;
    if (length > 0)
        std::memcpy(mki, value, static_cast<size_t>(length));
    mkiLength = length;
    return true;
}

// Copies the algorithms and switches but no keys. The all flag matters to an SRTCP context: it
// then takes the encryption switch of SRTP instead of the separate one for SRTCP.
void SRTPContext::CopyParameters(const SRTPContext& other, bool all)
{
    tagLength = rtp ? other.tagLength : srtcpTagLength(other.tagLength);
    cipher = other.cipher;
    authentication = other.authentication;
    encryption = (!all && !rtp) ? other.rtcpEncryption : other.encryption;
}

// ---- index ----------------------------------------------------------------------------------

void SRTPContext::SetSequence(uint16_t value)
{
    // Works out a candidate index and leaves roc alone, so a packet that later fails its tag
    // cannot shift the counter. For a receiver whose highest number is 65530, value 5 belongs to
    // roc + 1; with a highest of 10, value 65000 belongs to roc - 1. A sender moves on just at the
    // step from 65535 to 0.
    sequence = value;
    checked = false;
    int64_t v = roc;
    if (role == Role::receiving && committed) {
        // RFC 3711 section 3.3.1: the rollover counter that puts the index nearest the highest
        // authenticated one.
        if (highestSequence < 32768) {
            if (int(value) - int(highestSequence) > 32768)
                v = int64_t(roc) - 1;
        } else if (int(highestSequence) - 32768 > int(value)) {
            v = int64_t(roc) + 1;
        }
    } else if (committed && highestSequence == 0xFFFF && value == 0) {
        v = int64_t(roc) + 1;
    }
    // Below rollover counter 0 a packet lies before the stream began: it is older than any
    // window and CheckAuthentication drops it.
    packetRoc = v < 0 ? 0 : static_cast<uint32_t>(v);
    // UINT64_MAX can't be a real 48-bit index; ReplayState reports it as too old.
    index = v < 0 ? UINT64_MAX : (uint64_t(packetRoc) << 16) | value;
}

void SRTPContext::SetROC(uint32_t value)
{
    roc = packetRoc = value;
    if (rtp)
        index = (uint64_t(value) << 16) | sequence;
}

// Splits an RTP index into its parts: 0x10005 gives rollover counter 1 and sequence 5. The member
// roc follows when the packet is committed. For SRTCP the value is simply the next index to send.
void SRTPContext::SetIndex(uint64_t value)
{
    index = value;
    if (rtp) {
        packetRoc = static_cast<uint32_t>(value >> 16);
        sequence = static_cast<uint16_t>(value);
    }
}

void SRTPContext::IncrementSequence()
{
    // The cast wraps 65535 to 0, and SetSequence then raises the rollover counter, provided 65535
    // was committed.
    SetSequence(static_cast<uint16_t>(sequence + 1));
}

// Makes the current packet the last one sent. Encrypt and AppendTag both call it for the same
// packet; the second call stores the same values again, so the order and number of calls do no
// harm. A receiving context is left as it is.
void SRTPContext::CommitSent()
{
    if (role == Role::receiving || !rtp)
        return;
    role = Role::sending;
    roc = packetRoc;
    highestSequence = sequence;
    committed = true;
}

// Returns 0 for a new packet, 1 for one already seen and 2 for one too old to tell. Bit n of the
// mask stands for highestIndex - n: with a highest of 100, packet 97 is looked up in bit 3.
int SRTPContext::ReplayState(uint64_t packetIndex) const
{
    if (packetIndex == UINT64_MAX)
        return 2;
    if (!committed || packetIndex > highestIndex)
        return 0;
    const uint64_t delta = highestIndex - packetIndex;
    if (delta >= SRTP_REPLAY_WINDOW)
        return 2;
    return (replayMask >> delta) & 1 ? 1 : 0;
}

// The caller must have had 0 from ReplayState, otherwise the shift in the last branch could exceed
// the mask.
void SRTPContext::Accept(uint64_t packetIndex)
{
    if (!committed || packetIndex > highestIndex) {
        const uint64_t shift = committed ? packetIndex - highestIndex : SRTP_REPLAY_WINDOW;
        // Bit 0 is the new highest packet. Going from 100 to 103 turns mask 1 into binary 1001. A
        // jump of a whole window or more starts afresh, as shifting by the full width of the mask
        // would be undefined.
        replayMask = shift >= SRTP_REPLAY_WINDOW ? 1 : (replayMask << shift) | 1;
        highestIndex = packetIndex;
        if (rtp) {
            roc = packetRoc;
            highestSequence = sequence;
        }
        committed = true;
    } else {
        replayMask |= uint64_t(1) << (highestIndex - packetIndex);
    }
}

// ---- ciphers ----------------------------------------------------------------------------------

bool SRTPContext::CryptAESCM(const uint8_t* in, int length, uint8_t* out, uint64_t packetIndex)
{
    // IV = (salt x 2^16) XOR (SSRC x 2^64) XOR (index x 2^16); the low 16 bits count the blocks
    // (EVP's 128-bit counter gives the same blocks, as the count never carries past them).
    uint8_t iv[16] = {};
    std::memcpy(iv, sessionSalt, SRTP_MASTER_SALT_LENGTH);
    uint8_t s[4];
    putBE32(s, ssrc);
    for (int i = 0; i < 4; ++i)
        iv[4 + i] ^= s[i];
    // The 48-bit index fills octets 8 to 13, highest first: 0x10005 puts 01 00 05 into octets 11
    // to 13. Two packets with the same index, SSRC and key would share a key stream, so an index
    // must not be sent twice.
    for (int i = 0; i < 6; ++i)
        iv[8 + i] ^= static_cast<uint8_t>(packetIndex >> (40 - 8 * i));
    // Null cipher and key keep those from SetSessionKeys; just the counter block starts again.
    if (EVP_EncryptInit_ex(streamCipher, nullptr, nullptr, nullptr, iv) != 1)
        return false;
    int n = 0;
    return length == 0 || (EVP_EncryptUpdate(streamCipher, out, &n, in, length) == 1 && n == length);
}

// Builds the IV from header fields held in the context, so markerPT, sequence, timestamp, ssrc and
// packetRoc must belong to this packet before the call. The key stream is XORed with the data, so
// the same code encrypts and decrypts.
bool SRTPContext::CryptF8(const uint8_t* in, int length, uint8_t* out)
{
    uint8_t iv[16];
    iv[0] = 0;
    iv[1] = markerPT;
    iv[2] = static_cast<uint8_t>(sequence >> 8);
    iv[3] = static_cast<uint8_t>(sequence);
    putBE32(iv + 4, timestamp);
    putBE32(iv + 8, ssrc);
    putBE32(iv + 12, packetRoc);
    uint8_t ivPrime[16];
    if (!encryptBlock(f8IvCipher, iv, ivPrime))
        return false;
    uint8_t s[16] = {};
    uint8_t block[16];
    for (int offset = 0, j = 0; offset < length; offset += 16, ++j) {
        // Each key stream block is fed back into the next, together with the block number; s is
        // zero for the first.
        for (int i = 0; i < 16; ++i)
            block[i] = ivPrime[i] ^ s[i];
        block[12] ^= static_cast<uint8_t>(j >> 24);
        block[13] ^= static_cast<uint8_t>(j >> 16);
        block[14] ^= static_cast<uint8_t>(j >> 8);
        block[15] ^= static_cast<uint8_t>(j);
        if (!encryptBlock(blockCipher, block, s))
            return false;
        // The last block may be partial: for 20 bytes the second pass uses 4.
        const int n = std::min(16, length - offset);
        for (int i = 0; i < n; ++i)
            out[offset + i] = in[offset + i] ^ s[i];
    }
    return true;
}

// Returns the number of bytes in the result, or 0 on failure. For SRTCP, out needs room for 4
// bytes more than length. With RTP encryption off, the length comes back and out is not written.
int SRTPContext::Encrypt(const uint8_t* in, int length, uint8_t* out)
{
    if (!in || !out || length < 0)
        return 0;
    if (rtp) {
        if (!encryption) {
            CommitSent();
            return length;
        }
        if (!derived)
            return 0;
        // Counted before the cipher runs, because in and out may be the same buffer.
        for (int i = 0; i < length; ++i)
            ++plainHistogram[in[i]];
        plainTotal += static_cast<uint32_t>(length);
        const bool ok = cipher == SRTP_CIPHER_F8 ? CryptF8(in, length, out) : CryptAESCM(in, length, out, index);
        if (!ok)
            return 0;
        CommitSent();
        return length;
    }
    // SRTCP: AES-CM only (F8 has no SRTCP form here); the E|index word goes behind the packet
    // whether or not it is encrypted.
    if (!derived || (encryption && cipher != SRTP_CIPHER_AES_CM))
        return 0;
    const uint32_t srtcpIndex = static_cast<uint32_t>(index & 0x7FFFFFFF);
    if (encryption) {
        for (int i = 0; i < length; ++i)
            ++plainHistogram[in[i]];
        plainTotal += static_cast<uint32_t>(length);
        if (!CryptAESCM(in, length, out, srtcpIndex))
            return 0;
    } else if (in != out) {
        std::memmove(out, in, static_cast<size_t>(length));
    }
    // The top bit marks an encrypted packet: index 5 is sent as 0x80000005, or as 0x00000005 in
    // the clear.
    putBE32(out + length, srtcpIndex | (encryption ? 0x80000000u : 0));
    // The SRTCP index has 31 bits and goes from 0x7FFFFFFF back to 0.
    index = (srtcpIndex + 1) & 0x7FFFFFFF;
    return length + 4;
}

// The length must not include the MKI and tag: for SRTCP the last 4 bytes are read as the E|index
// word. That word decides about decryption packet by packet, whatever this context's own switch
// says.
int SRTPContext::Decrypt(const uint8_t* in, int length, uint8_t* out)
{
    if (!in || !out || length < 0)
        return 0;
    uint64_t packetIndex = index;
    int n = length;
    bool decrypt = encryption;
    if (!rtp) {
        if (length < 4)
            return 0;
        n = length - 4;
        const uint32_t word = getBE32(in + n);
        packetIndex = word & 0x7FFFFFFF;
        decrypt = (word & 0x80000000u) != 0;
    }
    // A caller that authenticates nothing still moves the receive index on.
    if (!checked && !authentication && role != Role::sending) {
        role = Role::receiving;
        if (ReplayState(packetIndex) == 0)
            Accept(packetIndex);
    }
    if (!decrypt) {
        checked = false;
        if (rtp)
            return 0;
        if (in != out)
            std::memmove(out, in, static_cast<size_t>(n));
        return n;
    }
    // The mark from CheckAuthentication is good for one packet; the next one must earn it again.
    checked = false;
    if (!derived)
        return 0;
    bool ok;
    if (rtp && cipher == SRTP_CIPHER_F8)
        ok = CryptF8(in, n, out);
    else if (cipher == SRTP_CIPHER_AES_CM)
        ok = CryptAESCM(in, n, out, packetIndex);
    else
        ok = false;
    if (!ok)
        return 0;
    for (int i = 0; i < n; ++i)
        ++decryptedHistogram[out[i]];
    decryptedTotal += static_cast<uint32_t>(n);
    return n;
}

// ---- authentication ------------------------------------------------------------------------

bool SRTPContext::Tag(const uint8_t* packet, int length, bool appendROC, uint32_t rocValue, uint8_t* out)
{
    // Copying the prepared state stands for hashing the key pad. The caller must have checked that
    // the keys are derived and that tagLength is at most 20.
    SHA_CTX c = hmac->inner;
    uint8_t digest[SHA1_DIGEST];
    bool ok = SHA1_Update(&c, packet, static_cast<size_t>(length)) == 1;
    // The rollover counter isn't in an RTP packet, so it is hashed behind it; both ends must agree
    // on it for the tag to match. SRTCP carries its index in the packet.
    if (appendROC) {
        uint8_t r[4];
        putBE32(r, rocValue);
        ok = ok && SHA1_Update(&c, r, 4) == 1;
    }
    ok = ok && SHA1_Final(digest, &c) == 1;
    c = hmac->outer;
    ok = ok && SHA1_Update(&c, digest, sizeof(digest)) == 1 && SHA1_Final(digest, &c) == 1;
    // A shorter tag is the front of the 20-byte digest.
    if (ok)
        std::memcpy(out, digest, static_cast<size_t>(tagLength));
    OPENSSL_cleanse(&c, sizeof(c));
    return ok;
}

// Returns the tag length, or 0 when authentication is off or the tag can't be made.
int SRTPContext::ComputeTag(const uint8_t* packet, int length, uint8_t* out)
{
    if (!authentication || !derived || !packet || !out || length < 0 || tagLength <= 0 || tagLength > SHA1_DIGEST)
        return 0;
    if (rtp && length > SRTP_MAX_TAGGED_PACKET)
        return 0;
    return Tag(packet, length, rtp, packetRoc, out) ? tagLength : 0;
}

// Writes behind the packet, which must have room for the MKI and the tag, and returns the number
// of bytes added: 4 of MKI and 10 of tag make 14. With authentication off, a configured MKI is
// still added.
int SRTPContext::AppendTag(uint8_t* packet, int length)
{
    if (mkiLength == 0 || !packet || length < 0) {
        const int n = ComputeTag(packet, length, packet ? packet + length : nullptr);
        CommitSent();
        return n;
    }
    // RFC 3711 section 3.1: the MKI goes between the encrypted part and the tag, and the tag
    // covers the packet without it (section 4.2).
    uint8_t tag[SHA1_DIGEST];
    const int n = ComputeTag(packet, length, tag);
    CommitSent();
    std::memcpy(packet + length, mki, static_cast<size_t>(mkiLength));
    if (n > 0)
        std::memcpy(packet + length + mkiLength, tag, static_cast<size_t>(n));
    OPENSSL_cleanse(tag, sizeof tag);
    return mkiLength + n;
}

// Tests the length, header, MKI and replay state before the costlier HMAC, and changes the window
// after the tag has matched. For RTP, SetSequence must have been called for this packet, as its
// index and packetRoc are used here.
bool SRTPContext::CheckAuthentication(const uint8_t* packet, int length)
{
    if (!packet)
        return false;
    role = Role::receiving;
    const int tag = GetTagLength();
    if (authentication && (tag <= 0 || tag > SHA1_DIGEST))
        return false;
    // The header (and for SRTCP the E|index word) plus the MKI and the tag must be there.
    const int trailer = mkiLength + tag;
    // With a 4-byte MKI and a 10-byte tag, the shortest packet is 26 bytes for SRTP and for SRTCP.
    if (length < (rtp ? 12 : 8 + 4) + trailer)
        return false;
    // An RTP header announcing more CSRCs or extension than the packet holds before its trailer.
    if (rtp && srtpHeaderLength(packet, length - trailer) == 0)
        return false;
    // A packet under another master key (or none) is not one this context can open.
    if (mkiLength > 0 &&
        CRYPTO_memcmp(packet + length - trailer, mki, static_cast<size_t>(mkiLength)) != 0) {
        if (!mkiReported) {
            mkiReported = true;
            char line[160];
            std::snprintf(line, sizeof(line), "%s %s%spacket with an unknown MKI dropped", rtp ? "SRTP" : "SRTCP",
                          name.c_str(), name.empty() ? "" : " ");
            Log(line, 3);
        }
        return false;
    }
    const int covered = length - trailer;
    // The SRTCP index is taken from the last 4 bytes before the trailer, with the E bit masked
    // off.
    const uint64_t packetIndex = rtp ? index : (getBE32(packet + covered - 4) & 0x7FFFFFFF);
    if (ReplayState(packetIndex) != 0) {
        if (!replayReported) {
            replayReported = true;
            char line[160];
            std::snprintf(line, sizeof(line), "%s %s%sreplayed or too old packet dropped", rtp ? "SRTP" : "SRTCP",
                          name.c_str(), name.empty() ? "" : " ");
            Log(line, 3);
        }
        return false;
    }
    if (authentication) {
        // RFC 3711 section 4.2: the tag covers the header and the encrypted part, not the MKI.
        uint8_t computed[SHA1_DIGEST];
        if (!derived || !Tag(packet, covered, rtp, packetRoc, computed))
            return false;
        // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing gives no hint of
        // how much of a tag was right.
        if (CRYPTO_memcmp(computed, packet + length - tag, static_cast<size_t>(tag)) != 0) {
            ReportFailure(packet + length - tag, computed, tag);
            return false;
        }
    }
    Accept(packetIndex);
    // Tells Decrypt that this packet is already in the replay window.
    checked = true;
    return true;
}

// Logs both tags in hex, once until the next Reset, so that a stream with a wrong key doesn't
// flood the log.
void SRTPContext::ReportFailure(const uint8_t* received, const uint8_t* computed, int n)
{
    if (failureReported)
        return;
    failureReported = true;
    std::string line = rtp ? "SRTP " : "SRTCP ";
    if (!name.empty())
        line += name + " ";
    line += "authentication failed, src:";
    char hex[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof(hex), "%02X", received[i]);
        line += hex;
    }
    line += " dst:";
    for (int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof(hex), "%02X", computed[i]);
        line += hex;
    }
    Log(line.c_str(), 3);
}

// ---- logging and statistics --------------------------------------------------------------

void SRTPContext::Log(const char* text, int level) const
{
    if (logCallback)
        logCallback(text, level, logUser);
}

// Logs the switches and the tag length in bits, not the keys: a 10-byte tag shows as L=80.
void SRTPContext::LogKeys() const
{
    char line[16];
    std::string text = std::string("E=") + (encryption ? "On " : "Off ") + "A=" + (authentication ? "On " : "Off ");
    if (authentication) {
        std::snprintf(line, sizeof(line), "L=%d", tagLength * 8);
        text += line;
    }
    Log(text.c_str(), 3);
}

// Measures how unevenly the 256 byte values occur, from 0 for a flat spread towards 100.
// Well-encrypted data scores near 0. If all bytes are equal, the variance is 1/256, r is 65536 /
// 256 = 256 and the score is 100 * 256 / 257, about 99.6. With no data counted it is 0 as well.
double SRTPContext::GetOctetScore(bool decrypted) const
{
    const uint32_t* histogram = decrypted ? decryptedHistogram : plainHistogram;
    const double total = decrypted ? decryptedTotal : plainTotal;
    if (total <= 0)
        return 0;
    double mean = 0;
    for (int i = 0; i < 256; ++i)
        mean += histogram[i] / total;
    mean /= 256;
    double sum = 0;
    for (int i = 0; i < 256; ++i) {
        const double d = histogram[i] / total - mean;
        sum += d * d;
    }
    const double sd = std::sqrt(sum / 255);
    const double r = 65536 * sd * sd;
    return 100 * r / (1 + r);
}

} // namespace vq
