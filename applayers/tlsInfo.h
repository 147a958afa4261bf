#pragma once
// One TLS or DTLS connection of a tls layer: an OpenSSL context and session whose network side is
// a pair of memory channels. The layer writes what arrives from below into the read channel and
// sends down what the session writes into the write channel; the object never opens a socket,
// never blocks and runs no thread. Every call runs under the connection's lock.
//
// States: 0 client made, nothing sent; 1 handshake under way (a server starts here); 2 negotiated.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace vq {

class msg;
class tls;

class tlsInfo {
public:
    // Largest DTLS datagram the connection sends (records are packed into datagrams up to it).
    static constexpr int datagramMtu = 1400;

    // peerHost: the address or host name the client expects in the peer's certificate when
    // validateCertificate is on (empty: none checked).
    tlsInfo(tls* owner, bool validateCertificate, bool mutualAuthentication, const std::string& chainFile,
            const std::string& certFile, const std::string& keyFile, bool client, bool datagram,
            const std::string& peerHost = std::string());
    ~tlsInfo();
    tlsInfo(const tlsInfo&) = delete;
    tlsInfo& operator=(const tlsInfo&) = delete;

    // Whether the context and the session could be made (an unknown method makes neither).
    bool isUsable() const { return session != nullptr; }
    bool isClient() const { return client; }
    bool isDatagram() const { return datagram; }
    int getState();

    // Plaintext from an upper layer. What the session produced replaces the packet's data and the
    // packet joins the output queue (true); false when nothing is to be sent now (the packet is
    // dropped then: its plaintext waits in the pending buffer, or was refused with a log line).
    // A packet whose event text is "terminate" ends the connection after its plaintext: the
    // session sends its close_notify and the last packet it queues carries "terminate" on to
    // the tcp layer, once the handshake is done when it still runs.
    bool processDown(std::unique_ptr<msg> packet);
    // Bytes from the network. True when the packet's data has been replaced by plaintext.
    bool processUp(msg& packet);
    // Drives the handshake one step; true exactly once, in the call in which the connection
    // becomes negotiated (the owner's "Negotiated" goes out then, with no lock of this object held).
    bool checkNegotiated();
    // Plaintext that waits in the session (it came with the last handshake flight): replaces the
    // packet's data and answers true when there is any.
    bool takePlaintext(msg& packet);
    // Moves everything waiting in the write channel into out; true when at least one byte moved.
    bool readyToSend(std::vector<uint8_t>& out);
    // Whether anything waits in the write channel, or the end of the connection to pass on.
    bool hasOutput();
    // What waits in the write channel joins the output queue in copies of the carrier (one per
    // datagram over DTLS); true when anything was queued.
    bool queueOutput(const msg& carrier);
    // DTLS: the retransmission timer; true when a flight was queued again in copies of the last
    // carrier this connection queued.
    bool handleTimeout();
    // The text of an OpenSSL result of this session, for the log.
    std::string errorText(int result);
    // A handshake that failed: the session's alert (and over TCP the end of the connection) is
    // queued, and nothing more is sent or taken on this connection.
    bool hasFailed();
    // The reason of the failure, once (true the first time it is asked for after the failure).
    bool takeFailure(std::string& reason);

    // The output queue: packets to send down in this order. The layer drains it with no lock of
    // the connection held; one thread drains at a time.
    std::unique_ptr<msg> nextOutput(bool& drainer);

    // The peer's key (address and port), which a DTLS server's cookies are made of; set before
    // the first bytes are taken. Read under the connection's lock (OpenSSL asks for it there).
    void setPeer(const std::string& key);
    const std::string& getPeer() const { return peer; }
    // The tcp connection the connection's packets arrive on (none over UDP).
    void setConnection(void* record);
    void* getConnection();
    SSL* getSession() const { return session; }
    // The order in which connections were made, process-wide: a later one has a larger number.
    uint64_t getBirth() const { return birth; }

private:
    bool queueBytesLocked(const msg& carrier, std::vector<uint8_t>& bytes);
    void shutDownLocked();
    bool takePlaintextLocked(msg& packet);
    bool readyToSendLocked(std::vector<uint8_t>& out);

    tls* owner;
    const uint64_t birth;
    BIO* readChannel = nullptr;
    BIO* writeChannel = nullptr;
    SSL* session = nullptr;
    SSL_CTX* context = nullptr;
    std::string chainFile, certFile, keyFile;
    bool client;
    bool datagram;
    int state = 0;
    std::vector<uint8_t> pending;
    void* connection = nullptr;
    std::string peer;
    bool closing = false;          // the connection ends once pending plaintext has gone
    bool terminateNext = false;    // the next packet queued over TCP carries "terminate"
    bool failed = false;
    bool failureTaken = false;
    std::string failure;
    std::unique_ptr<msg> lastCarrier;   // addressing of retransmitted DTLS flights

    // Lock order: lock, then outLock (a leaf).
    std::mutex lock;
    std::mutex outLock;
    std::deque<std::unique_ptr<msg>> outQueue;   // under outLock
    bool draining = false;                        // under outLock
};

} // namespace vq
