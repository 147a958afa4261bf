#pragma once
// STUN of the older framework: one attribute (STUNAttrib), one message with its attributes
// (STUNData) and the client stack (STUNStack) that is the context of every message: it holds the
// magic-cookie flag and the MESSAGE-INTEGRITY key, makes the messages, and carries the ICE user
// fragment and password that the SIP stack writes into session descriptions.
//
// The format is classic STUN (RFC 3489) with the RFC 5389 additions the system uses: the magic
// cookie in the header (switchable per stack), XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY keyed with a
// text key (HMAC-SHA1) and FINGERPRINT (CRC-32 XOR 0x5354554E) on every message sent.
//
// Decoding reads only the bytes received: an attribute whose header or value runs past them, an
// address attribute shorter than its family needs or with a family other than 1 or 2 ends the
// attribute loop (the attributes before it stay). Transaction ids are 96 random bits from
// getrandom(). Waits block on a condition variable with the stack's deadlines.
#include "framework/TransportData.h"
#include "framework/TransportStack.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class STUNStack;

constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
constexpr uint32_t STUN_FINGERPRINT_XOR = 0x5354554E;

enum : uint16_t {
    STUN_BINDING_REQUEST = 0x0001,
    STUN_BINDING_RESPONSE = 0x0101,
    STUN_BINDING_ERROR_RESPONSE = 0x0111,
    STUN_SHARED_SECRET_REQUEST = 0x0002,
    STUN_SHARED_SECRET_RESPONSE = 0x0102,
    STUN_SHARED_SECRET_ERROR_RESPONSE = 0x0112,
};

enum : uint16_t {
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_RESPONSE_ADDRESS = 0x0002,
    STUN_ATTR_CHANGE_REQUEST = 0x0003,
    STUN_ATTR_SOURCE_ADDRESS = 0x0004,
    STUN_ATTR_CHANGED_ADDRESS = 0x0005,
    STUN_ATTR_USERNAME = 0x0006,
    STUN_ATTR_PASSWORD = 0x0007,
    STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
    STUN_ATTR_FINGERPRINT = 0x8028,
};

class STUNAttrib : public BasicObject {
public:
    static constexpr size_t textCapacity = 1024;

    // With data: a copy of the bytes (the attribute's own first byte to the end of the message),
    // decoded at once.
    // transactionId: the 96 bits behind the magic cookie of the message (needed to read an IPv6
    // XOR-MAPPED-ADDRESS, RFC 5389 15.2).
    explicit STUNAttrib(const void* data = nullptr, uint32_t length = 0, const uint8_t* transactionId = nullptr);
    ~STUNAttrib() override = default;

    // Reads the attribute from its data block; false when its header or value runs past the bytes
    // or an address value is not one of family 1 or 2 with the bytes that family needs.
    bool Decode();
    // Writes the attribute into its data block.
    void Encode();
    // The result of the last Decode (true for an attribute that was not decoded).
    bool IsWellFormed() const { return wellFormed; }

    void SetAddress(uint16_t attributeType, const char* address, int port);
    void SetMappedAddress(const char* address, int port) { SetAddress(STUN_ATTR_MAPPED_ADDRESS, address, port); }
    void SetResponseAddress(const char* address, int port) { SetAddress(STUN_ATTR_RESPONSE_ADDRESS, address, port); }
    void SetSourceAddress(const char* address, int port) { SetAddress(STUN_ATTR_SOURCE_ADDRESS, address, port); }
    void SetChangedAddress(const char* address, int port) { SetAddress(STUN_ATTR_CHANGED_ADDRESS, address, port); }
    void SetXorMappedAddress(const char* address, int port) { SetAddress(STUN_ATTR_XOR_MAPPED_ADDRESS, address, port); }
    void SetChangeRequest(bool changeIp, bool changePort);
    void SetMessageIntegrity(const uint8_t value[20]);
    // The value in host order; kept in network byte order.
    void SetFingerprint(uint32_t value);

    uint16_t GetType() const { return type; }
    uint16_t GetLength() const { return length; }
    const std::string& GetAddress() const { return address; }
    int GetPort() const { return port; }
    uint8_t GetFamily() const { return family; }
    // "address:port".
    void FormatAddress(std::string& text) const;
    bool GetChangeIp() const { return changeIp; }
    bool GetChangePort() const { return changePort; }
    const std::array<uint8_t, 20>& GetIntegrity() const { return integrity; }
    // In host order.
    uint32_t GetFingerprint() const;
    const std::vector<uint8_t>& GetUsername() const { return username; }
    const std::vector<uint8_t>& GetPassword() const { return password; }

    // Same type, length, address, port, family, change flags, username and password bytes, key
    // and name; neither integrity nor fingerprint.
    STUNAttrib* Clone();
    // The first attribute of this attribute's list with the type, or null.
    STUNAttrib* FindInList(uint16_t attributeType);

    static bool IsAddressType(uint16_t attributeType);
    // A type below 0x8000 that this system does not read: a request holding one is refused
    // (RFC 5389 7.3.1).
    static bool IsComprehensionRequiredUnknown(uint16_t attributeType);
    // The transaction an IPv6 XOR-MAPPED-ADDRESS is masked with when encoded.
    void SetTransactionId(const uint8_t id[12]);
    // An attribute of any type with the value as it is (padded to four bytes when written):
    // ERROR-CODE, UNKNOWN-ATTRIBUTES.
    void SetRaw(uint16_t attributeType, const std::vector<uint8_t>& value);

private:
    uint16_t type = 0;
    uint16_t length = 0;
    std::string address;
    std::vector<uint8_t> username;
    std::vector<uint8_t> password;
    int port = 0;
    uint8_t family = 1;   // 1 IPv4, 2 IPv6 (an address text with ':')
    std::array<uint8_t, 12> transaction{};
    std::vector<uint8_t> raw;   // the value of an attribute set by SetRaw
    bool hasRaw = false;
    std::array<uint8_t, 20> integrity{};
    std::array<uint8_t, 4> fingerprint{};   // network byte order
    bool changeIp = false;
    bool changePort = false;
    bool wellFormed = true;
};

class STUNData : public TransportData {
public:
    // Destination: the stack's remote address and port. With a non-zero length the bytes are
    // decoded at once.
    explicit STUNData(STUNStack* stack, const void* data = nullptr, uint32_t length = 0, BasicObject* list = nullptr);
    ~STUNData() override;

    // Writes the whole message into the data block: a new transaction when it has none, the
    // attributes in the order they were added, MESSAGE-INTEGRITY when the stack has a key, then
    // FINGERPRINT.
    void Encode();
    // Reads the data block; sets the verdict.
    void Decode();

    // The message owns the attribute from then on.
    void AddAttribute(STUNAttrib* attribute);
    void SetType(uint16_t value) { type = value; }
    uint16_t GetType() const { return type; }
    uint16_t GetMessageLength() const { return messageLength; }
    uint32_t GetCookieWord() const { return cookieWord; }
    uint32_t GetIdWord1() const { return idWord1; }
    uint32_t GetIdWord2() const { return idWord2; }
    uint32_t GetIdWord3() const { return idWord3; }
    void SetTransactionId(uint32_t cookie, uint32_t word1, uint32_t word2, uint32_t word3);
    bool IsSameTransaction(const STUNData* other) const;
    bool HasMagicCookie() const { return cookieWord == STUN_MAGIC_COOKIE; }
    // The last attribute; from the first of its list the attributes run in insertion order.
    STUNAttrib* GetAttributes() const { return attributes; }
    // The first attribute of the type, or null.
    STUNAttrib* FindAttribute(uint16_t attributeType) const;
    // MAPPED-ADDRESS, else XOR-MAPPED-ADDRESS, else null.
    STUNAttrib* GetMappedAddress() const;
    STUNAttrib* GetChangedAddress() const { return FindAttribute(STUN_ATTR_CHANGED_ADDRESS); }
    STUNAttrib* GetSourceAddress() const { return FindAttribute(STUN_ATTR_SOURCE_ADDRESS); }
    // A copy decoded from this message's bytes, with the same header fields.
    STUNData* Clone();
    bool IsValid() const { return verdict; }
    STUNStack* GetSTUNStack() const { return stunStack; }

    // Where a received message came from (empty and 0 for one made here).
    void SetSource(const std::string& sourceAddress, int sourcePort);
    const std::string& GetSourceAddressText() const { return source; }
    int GetSourcePortNumber() const { return sourcePort; }

    // A message type whose attributes are decoded.
    static bool IsKnownType(uint16_t messageType);

private:
    STUNStack* stunStack;
    STUNAttrib* attributes = nullptr;
    uint16_t type = 0;
    uint16_t messageLength = 0;
    uint32_t cookieWord = 0;
    uint32_t idWord1 = 0;
    uint32_t idWord2 = 0;
    uint32_t idWord3 = 0;
    bool verdict = true;
    std::string source;
    int sourcePort = 0;
};

// The NAT type codes of the test sequence.
enum : int {
    STUN_NAT_UNKNOWN = 0,
    STUN_NAT_UDP_BLOCKED = 1,
    STUN_NAT_SYMMETRIC_FIREWALL = 2,
    STUN_NAT_OPEN_INTERNET = 3,
    STUN_NAT_FULL_CONE = 4,
    STUN_NAT_SYMMETRIC = 5,
    STUN_NAT_PORT_RESTRICTED = 6,
    STUN_NAT_RESTRICTED = 7,
};

class STUNStack : public TransportStack {
public:
    static constexpr size_t iceUfragBytes = 3;
    static constexpr size_t icePasswordBytes = 16;
    // Most characters of the integrity key.
    static constexpr size_t integrityKeyMax = 1023;

    STUNStack(const char* name = "", int localPort = 0, const char* remoteAddress = "", int remotePort = 0,
              int debugLevel = 0, int interfaceIndex = 0);
    ~STUNStack() override;

    // Turns the received datagram into a message; a valid one goes to OnStunReceived and into the
    // received list, an invalid one is dropped.
    void OnReceive() override;
    TransportData* NewData(const void* data, uint32_t length, BasicObject* list) override;

    virtual void OnStunReceived(STUNData* message);
    virtual void OnWaitStep(int step);
    // A Binding request to the target (the remote address and port when none) and a wait of
    // 2000 ms: true with the mapped address and port written, false with both left as they were.
    virtual bool TranslateAddress(std::string& address, int& port, const char* target, int targetPort);
    // Base64 of the 3 user-fragment bytes (4 characters) / 16 password bytes (24 characters).
    virtual bool GetIceUfrag(std::string& out);
    virtual bool GetIcePassword(std::string& out);

    // Sends a Binding request (with a clone of the attribute when given) to the address (the
    // remote one when null) and port (the remote one when 0); returns a copy the caller deletes.
    STUNData* SendBindingRequest(STUNAttrib* attribute, const char* address, int port);
    // The response to the request, or null after `timeoutMs`; the response stays the stack's,
    // as the only message of the received list.
    STUNData* WaitForResponse(STUNData* request, int timeoutMs);
    int DetectNatType();

    void SetMagicCookie(bool on) { magicCookie.store(on); }
    bool UsesMagicCookie() const { return magicCookie.load(); }
    std::string GetIntegrityKey() const;
    void SetIntegrityKey(const std::string& key);
    const std::array<uint8_t, iceUfragBytes>& GetIceUfragBytes() const { return iceUfrag; }
    const std::array<uint8_t, icePasswordBytes>& GetIcePasswordBytes() const { return icePassword; }
    void CreateIceCredentials();

    // The messages received and not yet taken (for tests); at most maxReceived are kept (the
    // oldest go first, never the answer a wait handed out).
    int ReceivedCount();
    static constexpr int maxReceived = 64;

    // The response for a request: the same transaction, from where the request went (a request
    // that asked for another address or port may be answered from there).
    static bool Answers(const STUNData* response, const STUNData* request);

private:
    void appendReceived(STUNData* message);

    // Held by TranslateAddress and DetectNatType: their responses live in the received list
    // until the next wait.
    std::mutex requestLock;
    std::atomic<bool> magicCookie{false};
    mutable std::mutex keyLock;
    std::string integrityKey;
    std::array<uint8_t, iceUfragBytes> iceUfrag{};
    std::array<uint8_t, icePasswordBytes> icePassword{};
    std::mutex receivedLock;
    std::condition_variable receivedSignal;
    uint64_t arrivals = 0;
    STUNData* received = nullptr;   // last of the list
    STUNData* handedOut = nullptr;  // the last answer a wait returned, while it is in the list
};

// Two translations through two servers: the address seen by the first and the port that the
// mapping is expected to take next (2 x port2 - port1).
bool stunPredictPort(std::string& address, int& port, const char* baseName, int localPort,
                     const char* serverAddress1, const char* serverAddress2, int serverPort, int debugLevel,
                     int interfaceIndex);

// The text of a NAT type code.
const char* stunNatTypeName(int code);

} // namespace vq
