#pragma once
// The older framework's transport endpoint, base class of the SIP, RTP, RTCP, STUN and UDPTL
// stacks. A stack owns a UDP socket, a TCP and a TLS listening socket (each when its transport
// is enabled) and its TCP and TLS connections. A packet thread accepts connections, sends what
// is due from the output buffer (send delay, interval, repeat count, minimum queue, reorder)
// and receives: each received chunk passes the source filter, the learning of the remote and the
// receive loss engine and is handed to OnReceive. Statistics, the stack clock, record and replay
// files, the process-wide mirror address, callbacks and a forward list complete it.
//
// The packet thread waits in one poll per pass over the sockets, the connections and a wake-up
// descriptor that SendData and Deactivate signal; the wait ends at the earliest due sending or
// at the 5 s sanity check, so an idle stack uses no CPU.
#include "framework/BasicObject.h"
#include "framework/Lock.h"
#include "framework/TransportData.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace vq {

class TCPEndPoint;
class UDPCollector;
class PacketLossEngine;
class UniThread;
class TransportStack;

// Called on every CountSent with the stack, the registered value and the rate level (-1 to 8).
using transportRateCallback = void (*)(TransportStack* stack, void* user, int level);
// Takes every packet given to SendData instead of the output buffer (the stack deletes it after).
using transportDataCallback = void (*)(void* user, TransportData* packet);
// Takes every buffer given to OnSendRaw instead of the sockets.
using transportSendCallback = void (*)(void* user, const uint8_t* data, int length, const char* address, int port);

// A callback with the value it was registered with, read and replaced as one: a call never sees
// one registration's function with another's value. Its lock is a leaf, never held while the
// callback runs.
template <typename Function>
class transportCallbackSlot {
public:
    struct entry {
        Function callback = nullptr;
        void* user = nullptr;
    };
    void set(Function callback, void* user)
    {
        std::lock_guard<std::mutex> g(mutex);
        current = entry{callback, user};
    }
    entry get() const
    {
        std::lock_guard<std::mutex> g(mutex);
        return current;
    }

private:
    mutable std::mutex mutex;
    entry current;
};

// Capacity of the socket reads: the stack's data block.
constexpr uint32_t TRANSPORT_RECEIVE_BLOCK = BASIC_OBJECT_BLOCK;
// Most bytes a connection keeps waiting for the socket before its Send refuses more.
constexpr size_t CONNECTION_SEND_LIMIT = 1024 * 1024;

class TransportStack : public BasicObject {
public:
    // remoteAddress may carry a port ("10.1.2.3:5070", "[2001:db8::1]:5060"); a port found there
    // replaces remotePort. interfaceIndex -1: bind to localAddress; otherwise the adapter
    // position whose address is used.
    TransportStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int debugLevel,
                   int interfaceIndex, const char* localAddress);
    ~TransportStack() override;

    // ---- virtual operations
    // Hands a clone of the packet to every stack of the forward list (buffered).
    virtual void ForwardToStacks(TransportData* packet);
    // One pass: AcceptConnections, InsertOutgoing, BeforeReceive, PacketThread, AfterReceive.
    virtual void ProcessPacket();
    // Sends what is due from the output buffer.
    virtual void InsertOutgoing();
    // Up to 8 receives.
    virtual void PacketThread();
    // Accepts one pending TCP and one pending TLS connection; false when a TLS accept failed or
    // none was pending.
    virtual bool AcceptConnections();
    // Stores the received chunk (data block, data length) in the receive buffer or record file.
    virtual void OnReceive();
    virtual void BeforeOnReceive();
    virtual void AfterOnReceive();
    // Takes ownership of the packet unless immediate is set (then the caller keeps it).
    virtual void SendData(TransportData* packet, bool immediate);
    virtual void UpdateQueueStats();
    virtual TransportData* NewData(const void* data, uint32_t length, BasicObject* list);
    virtual void CountSent(uint32_t bytes);
    virtual void CountReceived(uint32_t bytes);
    virtual void OnResolveFailed(const char* name);
    virtual void OnLocalAddress(const char* address);
    virtual void OnHold();
    virtual void BeforeReceive();
    virtual void OnOutputDone();
    virtual void AfterReceive();
    virtual void OnPacketSent(TransportData* packet, bool flushed);
    virtual void OnResume();
    virtual bool OpenSockets();
    virtual void CloseSockets();
    // 0 nothing, 1 UDP, 2 TCP or 4 TLS has data; never blocks.
    virtual int WaitForData();
    // Sends one buffer (see the transport choice in the source). flush, when given, is set when
    // the destination name cannot be resolved and cleared when it can.
    virtual bool OnSendRaw(const void* data, int length, const std::string& address, int port, int transport,
                           bool* flush);
    // Reads into the data block; the number of bytes, 0 for none, -1 on a socket error.
    virtual int ReceiveRaw(std::string& address, int& port, int transport);
    virtual void OnFirstPacket();
    // Subject and issuer of a peer certificate as one-line texts (null when there was none).
    virtual void OnCertificate(const char* subject, const char* issuer);
    virtual bool IsSameAs(TransportStack* other);
    virtual bool IsSameListAs(TransportStack* other);

    // Opens the sockets and starts the packet thread; false on a stack that is active already
    // (its lock and thread stay as they are).
    bool Activate() override;
    void Deactivate() override;
    void OnTimer() override;

    // ---- ports, addresses and transports
    int GetLocalPort() const { return udpPort.load(); }
    int GetTcpPort() const { return tcpPort.load(); }
    int GetTlsPort() const { return tlsPort.load(); }
    void SetUdpPort(int port) { udpPort.store(port); }
    void SetTcpPort(int port) { tcpPort.store(port); }
    void SetTlsPort(int port) { tlsPort.store(port); }
    int GetActivePort() const;
    std::string GetRemoteAddress() const;
    void SetRemoteAddress(const std::string& address);
    int GetRemotePort() const { return remotePort.load(); }
    void SetRemotePort(int port) { remotePort.store(port); }
    void SetLastSource(const std::string& address, int port);
    std::string GetLastSourceAddress() const;
    int GetLastSourcePort() const { return lastSourcePort.load(); }
    int GetInterfaceIndex() const { return interfaceIndex.load(); }
    std::string GetConfiguredLocalAddress() const;
    void SetLocalInterface(const std::string& address);
    void SetTransports(int mask) { transports.store(mask); }
    int GetTransports() const { return transports.load(); }
    void SetSendTransport(int transport) { sendTransport.store(transport); }
    int GetSendTransport() const { return sendTransport.load(); }
    int GetReadyTransport() const { return readyTransport.load(); }
    void SetIPv6(bool on) { ipv6.store(on); }
    bool IsIPv6() const { return ipv6.load(); }
    // For every stack of this object's list.
    void SetIPv6All(bool on);
    void SetBindAny(bool on);
    void SetBindAnyUdp(bool on) { bindAnyUdp.store(on); }
    void SetBindAnyTcp(bool on) { bindAnyTcp.store(on); }
    void SetBindAnyTls(bool on) { bindAnyTls.store(on); }
    bool GetBindAnyUdp() const { return bindAnyUdp.load(); }
    void SetLoopbackMode(bool on);
    // Sent data goes to OnReceive as well; received network data is ignored.
    void SetLoopback(bool on) { loopback.store(on); }
    bool GetLoopback() const { return loopback.load(); }
    void SetAcceptAnySource(bool on) { acceptAnySource.store(on); }
    bool GetAcceptAnySource() const { return acceptAnySource.load(); }
    void SetAcceptAnyPort(bool on) { acceptAnyPort.store(on); }
    bool GetAcceptAnyPort() const { return acceptAnyPort.load(); }
    void SetLearnRemote(bool on) { learnRemote.store(on); }
    bool GetLearnRemote() const { return learnRemote.load(); }
    void SetLearnPending(bool on) { learnPending.store(on); }
    bool GetLearnPending() const { return learnPending.load(); }
    void SetNoCommunications(bool on) { noCommunications.store(on); }
    bool GetNoCommunications() const { return noCommunications.load(); }
    void SetNoPacketThread(bool on) { noPacketThread.store(on); }
    bool GetNoPacketThread() const { return noPacketThread.load(); }
    void SetPollFromTimer(bool on) { pollFromTimer.store(on); }
    bool GetPollFromTimer() const { return pollFromTimer.load(); }
    void SetMultiHome(bool on) { multiHome.store(on); }
    bool GetMultiHome() const { return multiHome.load(); }
    void SetCollector(UDPCollector* value) { collector = value; }
    UDPCollector* GetCollector() const { return collector; }
    void SetTos(int tos) { tosByte.store(tos); }
    int GetTos() const { return tosByte.load(); }
    // The DiffServ code point: stored shifted left by 2 as the type-of-service byte.
    void SetDiffServ(int codePoint) { tosByte.store((codePoint << 2) & 0xFF); }
    int GetUdpSocket() const { return udpSocket.load(); }
    void SetUdpSocket(int socket) { udpSocket.store(socket); }
    int GetTcpSocket() const { return tcpSocket.load(); }
    int GetTlsSocket() const { return tlsSocket.load(); }
    bool GotFirstPacket() const { return receivedFirst.load(); }
    // Sets the flag; the first-packet time becomes the delay (ms) from creation to now.
    void MarkFirstPacket();
    int64_t GetFirstPacketTime() const { return firstPacketTime.load(); }
    // The chained stack of a multi-home stack (one per further adapter address), or null.
    TransportStack* GetChainedStack() const { return chained; }

    // Computes and stores the effective local address.
    std::string GetLocalAddress(bool withScope);
    std::string GetLocalAddressScoped() { return GetLocalAddress(true); }
    // The effective local address as computed last (without computing it).
    std::string GetEffectiveLocalAddress() const;
    // True for "127.0.0.1", "::1", "localhost" and every adapter address of the family.
    static bool IsLocalAddress(const std::string& address, bool ipv6);
    // The local address of the stack's family on the adapter through which the host is reached.
    bool GetLocalAddressFor(const std::string& host, std::string& address);

    // ---- hold
    void SetHold(bool value, bool notify);
    void SetHoldTx(bool value, bool notify);
    void SetHoldRx(bool value, bool notify);
    // For every stack of this object's list: SetHold (tx and rx), else SetHoldTx or SetHoldRx.
    void SetHoldAll(bool value, bool tx, bool rx, bool notify);
    bool GetHoldTx() const { return holdTx.load(); }
    bool GetHoldRx() const { return holdRx.load(); }

    // ---- reopening
    bool ReopenUdp(int port);
    bool ReopenTcp(int port);
    bool ReopenTls(int port);
    bool ReopenDestination(const std::string& address, int port);
    // OpenSockets or CloseSockets for every stack of this object's list.
    bool OpenSocketsAll();
    void CloseSocketsAll();

    // ---- connections
    // Closes, removes and deletes the connection to the address (any port) of that kind.
    bool CloseConnection(const std::string& address, int port, bool tls);
    bool HasConnection(const std::string& address, int port, bool tls);
    int GetConnectionCount();

    // ---- TLS
    // Creates the TLS context (method by SetTlsMethod), with the certificate chain and private
    // key files when given. True without a context when TLS is not among the transports.
    bool SetupTls(const char* certificateFile, const char* privateKeyFile);
    SSL_CTX* GetSslContext() const { return sslContext; }
    // 1: TLS 1.1 only; 2 (default): TLS 1.2 only; other values: any version.
    void SetTlsMethod(int method) { tlsMethod = method; }
    int GetTlsMethod() const { return tlsMethod; }
    // Logs the certificate's subject and issuer and calls OnCertificate.
    void OnPeerCertificate(X509* certificate);

    // ---- output buffer, receive buffer and loss engines
    TransportData* GetOutputQueue() const { return outputQueue; }
    // Replaces the head of the output buffer (the caller holds the output lock).
    void SetOutputQueue(TransportData* head);
    int GetOutputCount() const { return outputCount.load(); }
    void SetOutputCount(int count) { outputCount.store(count); }
    Lock* GetOutputLock() { return &outputLock; }
    // The newest received packet; older ones are reached through GetPrev.
    TransportData* GetReceiveQueue() const { return receiveQueue; }
    void SetReceiveQueue(TransportData* head) { receiveQueue = head; }
    Lock* GetReceiveLock() { return &receiveLock; }
    // Live packets of this stack.
    int GetDataCount() const { return liveData.load(); }
    PacketLossEngine* GetTxLossEngine() { return txLoss.get(); }
    PacketLossEngine* GetRxLossEngine() { return rxLoss.get(); }
    void SetSendCopies(int copies) { sendCopies.store(copies); }
    int GetSendCopies() const { return sendCopies.load(); }
    void SetMinQueue(int length) { minQueue.store(length); }
    int GetMinQueue() const { return minQueue.load(); }
    void SetReorder(bool on) { reorder.store(on); }
    bool GetReorder() const { return reorder.load(); }
    // Swaps neighbouring packets pairwise, as many rounds as there are packets (the caller
    // holds the output lock).
    void ReorderOutput();
    void RestartSendTimer();
    // Milliseconds since RestartSendTimer.
    int64_t GetSendElapsed() const;

    // ---- forwarding, statistics, callbacks, clock, records
    void UpdateForwardList(TransportStack* stack, bool clear, bool remove);
    bool HasForwardStack(TransportStack* stack);
    // The stacks of the forward list, in its order.
    std::vector<TransportStack*> GetForwardStacks();
    uint32_t GetBytesSent() const { return bytesSent.load(); }
    uint32_t GetPacketsSent() const { return packetsSent.load(); }
    uint32_t GetBytesReceived() const { return bytesReceived.load(); }
    uint32_t GetTxBitrate() const { return txBitrate.load(); }
    uint32_t GetRxBitrate() const { return rxBitrate.load(); }
    int GetRateLevel() const { return rateLevel.load(); }
    void SetRateCallback(transportRateCallback callback, void* user, uint32_t targetBitrate);
    void SetDataCallback(transportDataCallback callback, void* user);
    void SetSendCallback(transportSendCallback callback, void* user);
    uint32_t GetClock() const { return stackClock.load(); }
    void SetClock(uint32_t ms) { stackClock.store(ms); }
    // on: opens the file for writing (raw records); off: closes it. False when it cannot be opened.
    bool RecordSent(bool on, const char* path);
    bool RecordReceived(bool on, const char* path);
    // on: opens the file and reads the first record's time; off: closes it.
    bool Replay(bool on, const char* path);
    bool IsReplaying();
    uint32_t GetReplayEndRate() const { return replayEndRate.load(); }
    // Sends up to 32768 bytes of the file as one buffer.
    bool SendFile(const char* path, const std::string& address, int port, int transport);
    void SetDecimation(int n) { decimation.store(n); }
    bool DecimationDue();

    // The millisecond tick that the bit rates are measured on (tickCount); tests set their own.
    static void SetTickSource(uint32_t (*source)());

protected:
    friend class TransportData;
    friend class TCPEndPoint;
    friend uint32_t TransportStackPacketThread(void* stack);

    // Stops and joins the packet thread. Subclasses that override operations the packet thread
    // calls stop it in their destructor, before their own parts go.
    void StopPacketThread();
    // The packet thread's loop and its one wait per pass.
    void RunPacketThread();
    void WaitForActivity();
    // Wakes the packet thread out of its wait.
    void WakePacketThread();
    // Milliseconds until the head of the output buffer is due: -1 none, 0 now.
    int OutputDueInMs();
    void AddLive(int delta) { liveData.fetch_add(delta); }
    // One replay step of OnTimer.
    void ReplayTick();
    // The transport a sending goes over (1, 2 or 4); an open connection to the address and port
    // decides when the sending names none.
    int ChooseTransport(const std::string& address, int port, int transport);
    // The connection of that kind to the host and port (the caller holds the connection lock).
    TCPEndPoint* FindConnection(const std::string& address, int port, bool tls);
    // Unlinks a connection from the list (the caller holds the connection lock) and deletes it.
    void RemoveConnection(TCPEndPoint* connection);
    bool OpenListener(int mask);
    // Logs a TLS connection whose handshake has passed.
    void AnnounceTls(TCPEndPoint* connection);
    static uint32_t Ticks();

    Lock connectionLock{false};
    // The newest connection; older ones through GetPrev. Changed under the connection lock.
    std::atomic<TCPEndPoint*> connections{nullptr};

private:
    bool SendUdp(const void* data, int length, std::string address, int port, bool* flush);
    bool SendStream(const void* data, int length, const std::string& address, int port, int transport);
    void WriteRecord(FILE* file, const void* data, uint32_t length);
    void DropQueues();

    // ports and addresses
    std::atomic<int> udpPort;
    std::atomic<int> tcpPort;
    std::atomic<int> tlsPort;
    mutable std::mutex addressMutex;
    std::string remoteAddress;
    std::atomic<int> remotePort{0};
    std::string configuredLocalAddress;
    std::string effectiveLocalAddress = "0.0.0.0";
    std::atomic<int> interfaceIndex;
    std::string lastSourceAddress;
    std::atomic<int> lastSourcePort{0};

    // transports and sockets
    std::atomic<int> transports{TRANSPORT_UDP};
    std::atomic<int> sendTransport{TRANSPORT_UDP};
    std::atomic<int> readyTransport{TRANSPORT_UDP};
    std::atomic<int> udpSocket{-1};
    std::atomic<int> tcpSocket{-1};
    std::atomic<int> tlsSocket{-1};
    std::atomic<bool> ipv6{false};
    std::atomic<bool> bindAnyUdp{false};
    std::atomic<bool> bindAnyTcp{false};
    std::atomic<bool> bindAnyTls{false};
    std::atomic<bool> loopbackAddressMode{false};
    std::atomic<int> tosByte{0};
    int lastSocketError = 0;

    // receive filter and switches
    std::atomic<bool> acceptAnySource{true};
    std::atomic<bool> acceptAnyPort{true};
    std::atomic<bool> learnRemote{false};
    std::atomic<bool> learnPending{false};
    std::atomic<bool> holdTx{false};
    std::atomic<bool> holdRx{false};
    std::atomic<bool> loopback{false};
    std::atomic<bool> noCommunications{false};
    std::atomic<bool> noPacketThread{false};
    std::atomic<bool> pollFromTimer{false};
    std::atomic<bool> multiHome{false};
    // A chained stack of a multi-home stack: sockets of its own, received through the head.
    bool chainMember = false;
    UDPCollector* collector = nullptr;
    TransportStack* chained = nullptr;
    bool readyFromChain = false;

    // packet thread
    std::unique_ptr<UniThread> packetThread;
    int wakeFd = -1;
    std::atomic<bool> threadWaiting{false};
    // Readiness of the UDP socket as the packet thread's last wait saw it; the thread's own
    // WaitForData uses it instead of asking the socket again (a socket that becomes readable
    // meanwhile ends the next wait at once).
    bool udpReadyHint = false;
    // The text of the last datagram source, kept for the next datagram from the same source.
    sockaddr_storage lastFrom{};
    socklen_t lastFromLength = 0;
    std::string lastFromText;
    int lastFromPort = 0;
    std::atomic<bool> stopping{false};
    // Set by a successful Activate, cleared by Deactivate.
    std::atomic<bool> activated{false};
    // Held by the thread that delivers a chunk (data block) to OnReceive.
    std::recursive_mutex deliveryMutex;

    // TLS
    int tlsMethod = 2;
    SSL_CTX* sslContext = nullptr;

    // first packet
    std::atomic<bool> receivedFirst{false};
    std::atomic<int64_t> firstPacketTime{0};

    // UDP destination cache
    std::mutex cacheMutex;
    sockaddr_storage cachedDestination{};
    socklen_t cachedLength = 0;
    std::string cachedText;
    bool cachedValid = false;

    // output buffer
    Lock outputLock{false};
    TransportData* outputQueue = nullptr;  // oldest packet
    TransportData* outputTail = nullptr;   // newest packet
    std::atomic<int> outputCount{0};
    int32_t previousInterval = 0;
    std::atomic<int64_t> sendTimerStart{0};
    std::atomic<int> minQueue{0};
    std::atomic<bool> reorder{false};
    std::atomic<int> sendCopies{1};
    bool flushFlag = false;

    // receive buffer
    Lock receiveLock{false};
    TransportData* receiveQueue = nullptr;

    std::atomic<int> liveData{0};
    std::unique_ptr<PacketLossEngine> txLoss;
    std::unique_ptr<PacketLossEngine> rxLoss;

    // statistics
    std::mutex statsMutex;
    std::atomic<uint32_t> bytesSent{0};
    std::atomic<uint32_t> packetsSent{0};
    std::atomic<uint32_t> bytesReceived{0};
    uint32_t txWindowBytes = 0;
    uint32_t rxWindowBytes = 0;
    std::atomic<uint32_t> rxBitrate{0};
    std::atomic<uint32_t> txBitrate{0};
    uint32_t txWindowStart;
    uint32_t rxWindowStart;
    std::atomic<int> rateLevel{0};
    uint32_t targetBitrate = 0;
    transportCallbackSlot<transportRateCallback> rateCallback;

    std::atomic<uint32_t> stackClock{0};
    std::atomic<int64_t> lastOutputTime;
    std::atomic<int64_t> lastReceiveTime;

    // record and replay
    std::mutex recordMutex;
    FILE* sendRecord = nullptr;
    FILE* receiveRecord = nullptr;
    FILE* replayFile = nullptr;
    uint32_t nextReplayTime = 0;
    bool replayAtEnd = false;
    std::atomic<uint32_t> replayEndRate{0};
    std::vector<uint8_t> replayBuffer;

    // callbacks
    transportCallbackSlot<transportDataCallback> dataCallback;
    transportCallbackSlot<transportSendCallback> sendCallback;

    // forward list: entries keyed with their stacks
    std::mutex forwardMutex;
    BasicObject* forwardList = nullptr;

    std::atomic<int> decimation{25};
    std::atomic<int> decimationCounter{0};
};

// The packet thread's routine (parameter: the stack); returns 10.
uint32_t TransportStackPacketThread(void* stack);

} // namespace vq
