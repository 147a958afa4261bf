#pragma once
// The tcp layer: byte streams for the layers above (tls, http, mqtt, sip). It carries them over
// operating-system sockets when the interface below lets the system carry its traffic, and over
// lwIP's raw TCP interface otherwise; the choice follows the interface's flag at every call.
//
// A connection is named by its key: local address "/" local port "-" remote address "/" remote
// port. Packets passed up carry the key's plus form ("/" replaced by "+") as their access id, and
// a packet that comes down with an access id is sent on the connection that id names.
#include "core/protocol.h"
#include "net/dataBuffer.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct tcp_pcb;
struct pbuf;
struct ip_addr;

namespace vq {

class tcp;
class eventTimer;

// The tcp layer's record of one connection of the own TCP engine. Records are shared-owned:
// the layer holds them while the connection lives, and every packet that carries one as its
// connection id keeps it valid after the connection is gone.
struct tcpConnection {
    tcpConnection(tcp* owner, std::string name) : layer(owner), key(std::move(name)) {}

    tcp* layer;
    std::string key;                 // the engine key
    std::mutex lock;                 // guards sendBuffer
    dataBuffer sendBuffer;           // data waiting to be sent on the connection
    std::string localAddress, localPort, remoteAddress, remotePort;
    void* engineConnection = nullptr;   // the engine's record (under the engine's lock)
    uint8_t lastChunk[1400] = {};       // the data last handed to the engine, for a retransmission
    int32_t lastChunkLength = 0;
};

class tcp : public protocol {
public:
    tcp();
    ~tcp() override;

    // ---- protocol slots ----------------------------------------------------------------
    void reset() override;
    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool getStats(std::string& result, const std::string& statName) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool onUnknownIndex(std::string& key, msg& packet) override;
    bool init() override;
    bool close() override;
    bool terminate() override;

    // ---- own operations ----------------------------------------------------------------
    // The port after the first "/" of the instance name; 0 without one.
    int portFromName();
    // The agent calls it right after creating the layer; always true.
    bool listen(bool flag);
    // Local ports of outgoing connections come from first .. first + count, in turn.
    void setLocalPortRange(int first, int count);
    int getFirstLocalPort() const { return firstLocalPort; }
    int getNextLocalPort() const { return nextLocalPort; }
    int getLastLocalPort() const { return lastLocalPort; }
    // Whether the connection a packet belongs to is open (for the tls layer).
    bool hasConnection(msg& packet);
    // The key of the connection the layer works on now (the last one opened or accepted), in
    // the "+" form of access ids; empty when there is none.
    std::string getConnectionKey();
    // The "Dest_Port" parameter (0 when not set).
    int getDestPort() const { return destPort.load(); }
    // The ip layer at or below this layer; none when there is none.
    protocol* findIp();
    // Packets and bytes that could not be queued for sending (logged when refused).
    uint64_t getRefusedPackets() const { return refusedPackets.load(); }
    uint64_t getRefusedBytes() const { return refusedBytes.load(); }

    // Keys: "/" <-> "+".
    static std::string plusForm(std::string key);
    static std::string slashForm(std::string key);

    // ---- own TCP engine (net/tcpOwnEngine.cpp) ---------------------------------------------
    // Whether the ip layer below runs IPv6 (the engine variant the layer uses).
    bool isIPv6();
    int ipHeaderSize() { return isIPv6() ? 40 : 20; }
    // The lock of the layer's engine variant, shared by every tcp layer.
    std::recursive_mutex& engineLock();
    // Copies the ip layer's address into the engine's hostAddress (caller holds engineLock).
    void syncEngineAddress();
    // "<remote>:<port>/<local address>:<local port>" of a packet on its way to the remote side
    // (its L3 destination is resolved first); empty when the layer's name has no "/".
    std::string engineKey(msg& packet);
    // A host name or address text as address text.
    std::string translate(const std::string& text);
    // The engine's application callback for the variant.
    static void vyxUipProcess(bool ipv6);
    // Runs the engine for this layer (kindTimer or kindPoll on a connection of the variant)
    // and sends what it produces down.
    void engineRun(uint8_t kind, void* connection);
    // One timer tick for every engine connection that this layer owns. The layer ticks its
    // connections itself every engineTickMs on the timer of the interface below (from init
    // to close): retransmissions, give-ups and the end of TIME-WAIT count these ticks.
    void engineTick();
    static constexpr uint32_t engineTickMs = 100;
    // The engine connections by key, and one of them (none when the key is unknown).
    std::vector<std::string> engineKeys();
    std::shared_ptr<tcpConnection> findEngineConnection(const std::string& key);

    // ---- operating-system socket transport ----------------------------------------------
    bool osSetup();
    void socketWorker();
    bool osSendDown(msg& packet);
    void osCleanup();
    // Writes data as an IPv4/UDP frame into the capture file of the ethernet layer below.
    bool captureCopy(const uint8_t* data, int length, const std::string& l3Source, const std::string& l3Destination,
                     const std::string& l4Source, const std::string& l4Destination, std::string& error);
    // The keys of the socket connections, in key order (for tests and the listing).
    std::vector<std::string> socketKeys();

    // ---- lwIP transport ---------------------------------------------------------------
    tcp_pcb* createLwipConnection(bool outgoing);
    // Makes pcb the layer's (callbacks, no delay); for accepted connections.
    void adoptLwipConnection(tcp_pcb* pcb);
    // Starts an outgoing connection on pcb; false when lwIP refuses it.
    bool openLwipConnection(tcp_pcb* pcb, const std::string& address, int port);
    bool startLwipListen();
    static std::string lwipKey(const tcp_pcb* pcb, bool plus);
    bool onLwipConnected(tcp_pcb* pcb);
    void onLwipRecv(tcp_pcb* pcb, pbuf* chain);
    void onLwipSent(tcp_pcb* pcb, uint16_t length);
    void onLwipPoll(tcp_pcb* pcb);
    void onLwipError(tcp_pcb* pcb, int error);
    void onLwipClosed(tcp_pcb* pcb);
    // The peer's FIN: the receive side has ended, the sending side stays open until what the
    // layers above sent has been sent and acknowledged; then the connection is closed.
    void onLwipPeerClosed(tcp_pcb* pcb);
    std::vector<std::string> lwipKeys();

private:
    // Sends the engine's answer down; `received` is the segment it answers, if any.
    void sendEngineOutput(const msg* received);
    // One engine run under the variant's lock. What the run passes up or sends down is handed
    // on after the lock is released: the engine's lock is never held across a call into another
    // layer. A run started inside another one on the same thread joins the outer run. Without
    // `wait`, nothing is run while another thread holds the engine (false).
    bool runEngine(const std::function<void()>& work, bool wait = true);
    // The body of engineRun (caller holds the variant's lock).
    void engineProcess(uint8_t kind, void* connection);
    // Appends data for an engine connection named by a packet's access id (dash form of the
    // engine key) and polls the connection, which sends it when nothing is in flight. 1: queued
    // (it leaves as the peer acknowledges what went before); 0: refused (the connection's buffer
    // is full, or the connection is gone); -1: the access id names no engine connection.
    int engineSendDown(msg& packet);
    void startEngineTick();
    void stopEngineTick();
    eventTimer* engineTimer = nullptr;
    int32_t engineTickId = 0;
    // Forgets the engine connections of this layer (the layer is going away).
    void releaseEngineConnections();

    // Own-engine connections by engine key; engineTableLock is a leaf lock.
    // Lock order of the own engine: the variant's engine lock (engineLock), then a record's lock
    // or engineTableLock, each a leaf. No other layer is called while the engine lock is held
    // (runEngine hands a run's packets on after releasing it), so lwIP's core lock is never
    // taken while the engine lock is held.
    std::mutex engineTableLock;
    std::map<std::string, std::shared_ptr<tcpConnection>> engineConnections;

    // Address completion of a packet on its way down.
    void completeAddresses(msg& packet);
    bool lwipSendDown(msg& packet);
    // Queues data behind what waits for the connection and writes as much as lwIP takes; without
    // `output` what was written waits for the caller's tcp_output (or the close's).
    void lwipWrite(tcp_pcb* pcb, const uint8_t* data, size_t length, bool output = true);
    void lwipFlush(tcp_pcb* pcb, bool output = true);
    // Stops every callback of pcb reaching the layer and closes (or aborts) it.
    void lwipRelease(tcp_pcb* pcb, bool abort);
    void forgetPcb(tcp_pcb* pcb);
    bool isLive(const tcp_pcb* pcb) const { return pcb && livePcbs.count(pcb) != 0; }
    void refuse(const char* where, const std::string& key, size_t bytes);
    int drawLocalPort();
    // The next local port of the range that no lwIP connection of the process holds on the
    // local address (caller holds lwIP's core lock).
    int drawLwipLocalPort(const struct ip_addr& local);
    void stopWorker();

    std::atomic<bool> workerStop{false};
    std::mutex workerLock;
    std::atomic<int> destPort{0};
    std::atomic<bool> noL2Addresses{false};

    // Operating-system sockets. socketLock guards sockets and socketBuffers against the
    // command thread and the worker.
    int listenSocket = -1;
    std::string localAddress;
    int localPort = 0;
    std::recursive_mutex socketLock;
    std::map<std::string, int> sockets;
    std::map<std::string, std::unique_ptr<dataBuffer>> socketBuffers;
    std::set<std::string> connecting;
    std::atomic<bool> socketListening{false};   // outgoing sockets whose connect has not completed
    std::thread worker;
    int wakeFd = -1;   // eventfd that wakes the worker's poll
    void wakeWorker();

    // lwIP connections: every table below is used only while lwIP's core lock is held (the
    // lwIP callbacks run with it, the command thread takes it).
    tcp_pcb* currentPcb = nullptr;
    tcp_pcb* listenPcb = nullptr;
    // The connections by key. pcbKeys holds each connection's keys in the table, so that a
    // connection that goes finds its entries without a walk of the table: both change only
    // through bindPcb, unbindPcb, clearPcbTable and forgetPcb.
    std::map<std::string, tcp_pcb*> pcbTable;
    std::unordered_multimap<const tcp_pcb*, std::string> pcbKeys;
    // Enters key for pcb unless the key is taken already.
    void bindPcb(const std::string& key, tcp_pcb* pcb);
    void unbindPcb(std::map<std::string, tcp_pcb*>::iterator entry);
    void clearPcbTable();
    bool hasKeys(const tcp_pcb* pcb) const { return pcbKeys.count(pcb) != 0; }
    std::map<tcp_pcb*, bool> closeAfterSend;
    // Whole packets waiting for a connection to be established, by the key they came under.
    std::map<std::string, std::deque<std::vector<uint8_t>>> pendingChunks;
    // The key each outgoing connection was opened under, so its pending data finds it.
    std::map<tcp_pcb*, std::string> openedUnder;
    // Data lwIP did not take yet, written as room comes free.
    std::map<tcp_pcb*, std::deque<std::vector<uint8_t>>> backlog;
    // Connections whose peer has closed its sending side: closed once they have sent all.
    std::set<tcp_pcb*> peerClosed;
    // Closes pcb when its peer has closed and nothing of its own is left to send or in flight.
    void closeIfDrained(tcp_pcb* pcb);
public:
    // The callback argument of one lwIP connection: lwIP's error callback names no connection,
    // so each connection gets a record of its own.
    struct lwipConnection {
        tcp* layer;
        tcp_pcb* pcb;
    };
    // The connection inside whose callback the layer runs (aborting it must be reported back).
    tcp_pcb* callbackPcb = nullptr;
    bool callbackAborted = false;
    // Bytes of the data being delivered that the layers above have not taken yet (recv).
    size_t unreadBytes = 0;

private:
    // The connections this layer owns and lwIP has not released.
    std::map<const tcp_pcb*, std::unique_ptr<lwipConnection>> livePcbs;

    std::mutex portLock;
    int firstLocalPort = 0, nextLocalPort = 0, lastLocalPort = 0;
    std::atomic<uint64_t> refusedPackets{0}, refusedBytes{0};
};

} // namespace vq
