#pragma once
// The SRTP or SRTCP context of one direction of one stream (RFC 3711): AES-128 in counter mode
// (AES-CM) or F8 mode, HMAC-SHA1 tags of 80 or 32 bits, session keys derived from a master key
// and salt with the AES-CM PRF (key derivation rate 0).
//
// Packet layouts: SRTP = the RTP header in the clear (the 12 fixed octets, the CSRC list and any
// header extension), the encrypted payload (padding included), the tag.
// SRTCP = the first 8 octets of the RTCP packet in the clear, the encrypted remainder, 4 octets
// of E flag and 31-bit SRTCP index (also with encryption off, E then clear), the tag. A receiving
// context whose remote key announced a master key identifier (MKI) finds it between the
// encrypted part (SRTCP: the E|index word) and the tag, and takes only packets that carry it;
// a sending context writes none.
//
// Index: a sending context derives the rollover counter from the sequence numbers it is given,
// which only grow (0xFFFF followed by 0 is a rollover). A receiving context (one on which
// CheckAuthentication is called) estimates the index of each packet from the highest one
// authenticated so far (RFC 3711 section 3.3.1), authenticates with that estimate, and only then
// moves its rollover counter and highest sequence number; it drops packets that repeat one of
// the last 64 indexes or are older than them.
//
// A context is used by one thread at a time (its stack's); it has no lock. Keys and salts never
// reach a log line.
#include <cstdint>
#include <string>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vq {

enum : int { SRTP_CIPHER_AES_CM = 0, SRTP_CIPHER_F8 = 1 };

constexpr int SRTP_MASTER_KEY_LENGTH = 16;
constexpr int SRTP_MASTER_SALT_LENGTH = 14;
constexpr int SRTP_AUTH_KEY_LENGTH = 20;
constexpr int SRTP_COPY_BUFFER = 5376;
// The longest SRTP packet (without tag) that gets a tag; longer ones get none.
constexpr int SRTP_MAX_TAGGED_PACKET = 5365;
// Received packets older than this many indexes behind the highest one are dropped.
constexpr int SRTP_REPLAY_WINDOW = 64;
// The longest master key identifier a crypto attribute may announce (RFC 4568: 1 to 128 octets).
constexpr int SRTP_MAX_MKI_LENGTH = 128;
// The most a protected packet grows by: an SRTCP E|index word, the longest MKI and a full tag.
constexpr int SRTP_MAX_PROTECTION_ROOM = 4 + SRTP_MAX_MKI_LENGTH + 20;

using SRTPLogCallback = void (*)(const char* text, int level, void* user);

// Fills n octets from the system's unpredictable source (getrandom); false when it fails.
bool srtpRandomBytes(uint8_t* buffer, int n);

// The octets of an RTP packet SRTP leaves in the clear (RFC 3711 section 3.1): 12, the CSRC list
// (4 a CSRC) and, with the X bit set, the header extension (4 + 4 a word of its length). 0 when
// the packet (length octets, without tag) is shorter than its header says, or than 12 octets.
int srtpHeaderLength(const uint8_t* packet, int length);

class SRTPContext {
public:
    SRTPContext();
    ~SRTPContext();
    SRTPContext(const SRTPContext&) = delete;
    SRTPContext& operator=(const SRTPContext&) = delete;

    // Reset, then the master key (16 octets) and salt (14 octets), each drawn at random when
    // null; keys the derivation cipher. False when that fails.
    bool SetKey(const uint8_t* key, const uint8_t* salt);
    // Null: SetKey with neither. Otherwise exactly 40 Base64 characters that decode to the key
    // followed by the salt; false (keys unchanged) for any other text.
    bool SetKeyBase64(const char* text);
    // Key and salt as 40 Base64 characters.
    bool GetKeyBase64(std::string& out) const;
    // Session encryption key, salt and authentication key from the master key and salt (labels
    // 0, 1, 2 for SRTP, 3, 4, 5 for SRTCP). Must follow every key change.
    bool DeriveKeys();
    // Makes this the SRTCP context of an SRTP context: its tag length (10 octets for a 4-octet
    // SRTP tag, as RFC 4568 gives AES_CM_128_HMAC_SHA1_32 80-bit SRTCP tags), cipher and authentication,
    // encryption = its SRTCP-encryption flag, its master key and salt; the session keys are
    // derived at once.
    bool DeriveFrom(const SRTPContext& rtp);
    bool DeriveFrom(const SRTPContext* rtp) { return rtp && DeriveFrom(*rtp); }
    // Tag length (for an SRTCP context as DeriveFrom takes it), cipher, authentication and
    // encryption of another context; without all, an
    // SRTCP context takes the other's SRTCP-encryption flag as its encryption flag.
    void CopyParameters(const SRTPContext& other, bool all);
    // Session keys handed in directly (keys derived elsewhere); the master key stays as it is.
    bool SetSessionKeys(const uint8_t* key, const uint8_t* salt, const uint8_t* authKey);

    // ---- per packet: the fields of the RTP header in hand
    void SetSequence(uint16_t sequence);
    void SetSSRC(uint32_t value) { ssrc = value; }
    void SetMarkerPT(uint8_t value) { markerPT = value; }
    void SetTimestamp(uint32_t value) { timestamp = value; }
    // The rollover counter (as committed: the next SetSequence starts from it).
    void SetROC(uint32_t value);
    uint32_t GetROC() const { return roc; }
    // SRTP: the packet index of the packet in hand; SRTCP: the next SRTCP index to send.
    void SetIndex(uint64_t value);
    uint64_t GetIndex() const { return index; }
    // The sequence number after the last one given, through SetSequence.
    void IncrementSequence();

    // Encrypts length octets (in and out may be the same). SRTP: the payload behind the RTP
    // header (srtpHeaderLength octets); the length comes back (unchanged with encryption off).
    // SRTCP: the packet behind its first 8 octets; the E|index word is written behind it (out
    // needs 4 more octets) and length + 4 comes back. 0 on failure (nothing usable was written).
    int Encrypt(const uint8_t* in, int length, uint8_t* out);
    // Decrypts length octets. SRTP: the payload; its length, or 0 when nothing was decrypted
    // (encryption off). SRTCP: the packet behind its first 8 octets including the trailing
    // E|index word; the length without that word (the payload copied unchanged when E is
    // clear), 0 when the word is missing.
    int Decrypt(const uint8_t* in, int length, uint8_t* out);
    // Writes the key's MKI (when it has one) and the tag behind the packet, which needs room for
    // them; their length, 0 for neither.
    int AppendTag(uint8_t* packet, int length);
    // The tag of the packet (length octets, without tag) into out; the tag length, or 0 (no
    // authentication, keys not derived, an SRTP packet longer than 5365 octets).
    int ComputeTag(const uint8_t* packet, int length, uint8_t* out);
    // The last tag-length octets of the packet are its tag. False for a packet shorter than its
    // header plus the tag (SRTP: the whole header srtpHeaderLength gives; SRTCP: 8 octets and
    // the E|index word), a repeated or too old index, or a tag that does not match (reported once
    // until the next Reset); a refused packet leaves the index and the window as they were.
    // True with authentication off, unless the index is a replay.
    bool CheckAuthentication(const uint8_t* packet, int length);
    // The tag length in octets; 0 with authentication off.
    int GetTagLength() const { return authentication ? tagLength : 0; }
    // What a received packet carries behind its encrypted part: the MKI and the tag.
    int GetTrailerLength() const { return mkiLength + GetTagLength(); }
    // The master key identifier received packets must carry (length octets, 0 for none; false
    // and unchanged for a length beyond SRTP_MAX_MKI_LENGTH). SetKey keeps it; an SRTCP
    // context takes its SRTP context's with DeriveFrom.
    bool SetMKI(const uint8_t* value, int length);
    int GetMKILength() const { return mkiLength; }

    // ---- settings
    void SetCipher(int value) { cipher = value; }
    int GetCipher() const { return cipher; }
    void SetTagLength(int value) { tagLength = value; }
    void SetAuthentication(bool on) { authentication = on; }
    bool GetAuthentication() const { return authentication; }
    void SetEncryption(bool on) { encryption = on; }
    bool GetEncryption() const { return encryption; }
    void SetRTCPEncryption(bool on) { rtcpEncryption = on; }
    bool GetRTCPEncryption() const { return rtcpEncryption; }
    void SetRTP(bool on) { rtp = on; }
    bool IsRTP() const { return rtp; }
    void SetIgnoreRemoteForRTCP(bool on) { ignoreRemote = on; }
    bool GetIgnoreRemoteForRTCP() const { return ignoreRemote; }
    void SetName(const char* text) { name = text ? text : ""; }
    const std::string& GetName() const { return name; }
    const uint8_t* GetMasterKey() const { return masterKey; }
    const uint8_t* GetMasterSalt() const { return masterSalt; }
    const uint8_t* GetSessionKey() const { return sessionKey; }
    const uint8_t* GetSessionSalt() const { return sessionSalt; }
    const uint8_t* GetAuthKey() const { return authKey; }

    // ---- SDES crypto attribute (RFC 4568)
    // An SRTP context writes "[a=crypto:]1 <suite> inline:<key and salt>" with its session
    // parameters; an SRTCP context writes nothing (false). False, output untouched, when the
    // text with its terminator does not fit.
    bool MakeCryptoAttribute(bool withPrefix, char* output, size_t outputSize) const;
    // Applies a remote attribute, or (key and salt both given) keys handed in directly. False,
    // with suite, flags and keys unchanged, for an attribute without a numeric tag, with an
    // unknown suite, a key that is not exactly 40 Base64 characters, or a malformed lifetime or
    // MKI part. The key's MKI (none without one) is the one received packets must carry. An SRTCP context that
    // ignores remote attributes answers false at once.
    bool ProcessCryptoAttribute(const char* text, const uint8_t* key, const uint8_t* salt);

    // ---- logging and statistics
    void SetLogCallback(SRTPLogCallback callback, void* user)
    {
        logCallback = callback;
        logUser = user;
    }
    void Log(const char* text, int level) const;
    // "E=On|Off A=On|Off [L=<tag bits>]" at level 3; never a key.
    void LogKeys() const;
    // Clears the failure reports, the histograms, the index, the sequence number, the rollover
    // counter and the replay window.
    void Reset();
    // 0 to 100: how evenly the octets given to Encrypt (or, decrypted, those Decrypt produced)
    // spread over the 256 values.
    double GetOctetScore(bool decrypted) const;

private:
    enum class Role { unknown, sending, receiving };

    bool CryptAESCM(const uint8_t* in, int length, uint8_t* out, uint64_t packetIndex);
    bool CryptF8(const uint8_t* in, int length, uint8_t* out);
    bool Tag(const uint8_t* packet, int length, bool appendROC, uint32_t rocValue, uint8_t* out);
    // Commits the sequence number in hand as the sender's.
    void CommitSent();
    // The index of the packet in hand against the replay window: 0 new, 1 replay, 2 too old.
    int ReplayState(uint64_t packetIndex) const;
    void Accept(uint64_t packetIndex);
    void ReportFailure(const uint8_t* received, const uint8_t* computed, int n);

    std::string name;
    uint8_t masterKey[SRTP_MASTER_KEY_LENGTH] = {};
    uint8_t masterSalt[SRTP_MASTER_SALT_LENGTH] = {};
    EVP_CIPHER_CTX* deriveCipher = nullptr;   // AES-128-ECB, master key
    EVP_CIPHER_CTX* streamCipher = nullptr;   // AES-128-CTR, session key (AES-CM)
    EVP_CIPHER_CTX* blockCipher = nullptr;    // AES-128-ECB, session key (F8 blocks)
    EVP_CIPHER_CTX* f8IvCipher = nullptr;     // AES-128-ECB, session key XOR salt mask (F8 IV')

    uint32_t ssrc = 0;
    uint16_t sequence = 0;          // the sequence number in hand
    uint32_t packetRoc = 0;         // the rollover counter of the packet in hand
    uint32_t roc = 0;               // committed rollover counter
    uint16_t highestSequence = 0;   // committed sequence number
    bool committed = false;         // a packet has been sent or authenticated since Reset
    bool checked = false;           // the packet in hand passed CheckAuthentication
    uint64_t index = 0;
    uint64_t highestIndex = 0;      // receive side: highest authenticated index
    uint64_t replayMask = 0;        // bit i: highestIndex - i was authenticated
    Role role = Role::unknown;
    uint8_t markerPT = 0;
    uint32_t timestamp = 0;

    uint8_t sessionKey[SRTP_MASTER_KEY_LENGTH] = {};
    uint8_t sessionSalt[SRTP_MASTER_SALT_LENGTH] = {};
    uint8_t authKey[SRTP_AUTH_KEY_LENGTH] = {};
    // HMAC-SHA1 states after the inner and outer key pads, copied per packet.
    struct HmacState;
    HmacState* hmac = nullptr;
    bool derived = false;
    int tagLength = 10;
    bool failureReported = false;
    bool replayReported = false;
    bool mkiReported = false;
    uint8_t mki[SRTP_MAX_MKI_LENGTH] = {};
    int mkiLength = 0;

    int cipher = SRTP_CIPHER_AES_CM;
    bool authentication = true;
    bool encryption = true;
    bool rtcpEncryption = true;
    bool rtp = true;

    uint32_t plainHistogram[256] = {};
    uint32_t plainTotal = 0;
    uint32_t decryptedHistogram[256] = {};
    uint32_t decryptedTotal = 0;

    bool ignoreRemote = true;
    SRTPLogCallback logCallback = nullptr;
    void* logUser = nullptr;
};

} // namespace vq
