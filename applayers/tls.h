#pragma once
// The tls layer: TLS over a tcp layer, DTLS over a udp layer, as client or server. Upper layers
// hand it plaintext and get plaintext; the layer below sees only protected bytes. One connection
// state (tlsInfo) per peer, keyed by the packet's access id: a peer that an upper layer addresses
// first gets a client state, a peer whose bytes arrive first a server state.
//
// Locks, in the order they are taken: the table lock, then a connection's lock, then its output
// lock (a leaf). None of them is held while a packet goes to another layer: what a connection
// produces is queued in order under its locks and sent down by one thread at a time after they
// are released, so records leave in the order they were made whatever thread made them.
#include "applayers/tlsInfo.h"
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/srtpKeyTaker.h"

typedef struct ssl_method_st SSL_METHOD;

namespace vq {

class eventTimer;

class tls : public protocol {
public:
    // The OpenSSL method of a "Method" value: the method and the protocol version it is held to
    // (0: version-flexible); lowSecurity for the versions that need security level 0.
    struct tlsMethod {
        const SSL_METHOD* method = nullptr;
        int version = 0;
        bool lowSecurity = false;
    };
    // Plaintext waiting for a handshake is bounded here; more is refused with a log line.
    static constexpr size_t maxPending = 16u << 20;
    // Over UDP, server connections whose handshake has not completed, at most: any datagram from
    // any source makes one, so beyond this the oldest of them goes to make room.
    static constexpr size_t maxHalfOpen = 256;
    // The DTLS retransmission tick.
    static constexpr uint32_t dtlsTickMs = 100;

    tls();
    ~tls() override;

    // ---- protocol slots ----------------------------------------------------------------
    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;
    void onNotification(const std::string& name, protocol* source, void* data) override;

    // ---- own operations ----------------------------------------------------------------
    void setCertFile(const std::string& file);
    void setChainFile(const std::string& file);
    void setKeyFile(const std::string& file);
    std::string getCertFile();
    std::string getChainFile();
    std::string getKeyFile();
    void subscribeNegotiated(protocol* layer);
    bool isOverTcp();
    bool isOverUdp();
    // The method of the current "Method" value; none (logged) for an unknown value.
    tlsMethod getTlsMethod();
    // The rtp layer beside this one (over UDP) whose Negotiate_SRTP is on; none until the rtp
    // layer offers that.
    srtpKeyTaker* findSrtpRtp();
    // Writes PEM text to a new file (mode 0600, never an existing one) in the private temporary
    // folder, named <prefix><n>.pem, and remembers it for deletion; false when it could not be
    // written completely (nothing is left behind then).
    bool writeTempPem(const std::string& text, const std::string& prefix, std::string& path);

    // For tests and the statistics: the states by key, and the one under a key (or none).
    std::vector<std::string> connectionKeys();
    std::shared_ptr<tlsInfo> findConnection(const std::string& key);
    std::vector<std::string> tempPemFiles();
    bool getMutualAuthentication() const { return mutualAuthentication; }
    bool getValidateCertificate() const { return validateCertificate; }

private:
    struct destination {
        std::string address;
        int port = 0;
    };
    destination findDestination(msg& packet, protocol* transport);
    std::shared_ptr<tlsInfo> newState(bool client, bool datagram, const std::string& key, const std::string& host);
    // Sends what a connection queued, in order; returns at once when another thread is at it.
    void drain(tlsInfo& state);
    void dtlsTick();
    void startTick();
    void stopTick();
    void deleteTempPemsLocked();   // caller holds tableLock
    // Over UDP: takes the oldest half-open server connections other than the one under `kept` out
    // of the table into `gone` while more than maxHalfOpen remain (caller holds tableLock).
    void boundHalfOpenLocked(const std::string& kept, std::vector<std::shared_ptr<tlsInfo>>& gone);

    // Guards the table, the file names and the settings (with the atomics below).
    std::mutex tableLock;
    std::string chainFile, keyFile, certFile;
    std::atomic<bool> mutualAuthentication{false};
    std::atomic<bool> validateCertificate{false};
    std::atomic<int32_t> method{4};
    std::map<std::string, std::shared_ptr<tlsInfo>> table;
    std::vector<std::string> pemFiles;   // under tableLock

    std::mutex tickLock;   // guards tickTimer and tickId (init, close and the destructor)
    eventTimer* tickTimer = nullptr;
    int32_t tickId = 0;
    // The tcp layer whose "Disconnected" this layer follows, with its instance number: the layer
    // leaves its list when it goes, unless that tcp layer went first (numbers are never reused).
    protocol* subscribedTcp = nullptr;
    int subscribedTcpNumber = 0;
};

} // namespace vq
