#pragma once
// The system's own TCP/IP engine: a compact, allocation-free protocol machine with one packet
// buffer in which a received frame is checked, the state machine of its connection is run and
// the answer is built in place. It exists twice, once for IPv4 (tcpEngine*) and once for IPv6
// (tcpEngine6*), each one process-wide instance shared by every tcp layer.
//
// The engine takes no lock itself. Everything a caller does with one variant, from setting
// hostAddress and currentLayer through the call and its callback to reading the answer out of
// the buffer, runs under that variant's lock (tcpEngineLock / tcpEngine6Lock).
//
// A frame is fed as a 14-byte link area (ignored) followed by the IP packet. After a call,
// length holds the length of the answer's IP packet at offset 14 of the buffer (0: nothing
// to send).
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vq {

// Callback flags (tcpEngineState::flags).
constexpr uint8_t flagAcked = 0x01;
constexpr uint8_t flagNewData = 0x02;
constexpr uint8_t flagRetransmit = 0x04;
constexpr uint8_t flagPoll = 0x08;
constexpr uint8_t flagClose = 0x10;
constexpr uint8_t flagAbort = 0x20;
constexpr uint8_t flagConnected = 0x40;
constexpr uint8_t flagTimedOut = 0x80;

// What tcpEngineProcess does.
constexpr uint8_t kindInput = 1;
constexpr uint8_t kindTimer = 2;
constexpr uint8_t kindPoll = 3;

// Connection states.
enum tcpEngineStateValue : uint8_t {
    engineClosed = 0,
    engineSynReceived = 1,
    engineSynSent = 2,
    engineEstablished = 3,
    engineFinWait1 = 4,
    engineFinWait2 = 5,
    engineClosing = 6,
    engineTimeWait = 7,
    engineLastAck = 8,
};

constexpr size_t tcpEngineBufferSize = 4002;
constexpr size_t tcpEngineLinkArea = 14;
constexpr int tcpEngineConnectionCount = 100;
constexpr int tcpEngineListenCount = 40;
constexpr uint8_t tcpEngineInitialRto = 3;
constexpr uint8_t tcpEngineMaxRetransmissions = 8;
constexpr uint8_t tcpEngineMaxSynRetransmissions = 5;
constexpr uint8_t tcpEngineTimeWaitTimeout = 120;
constexpr uint8_t tcpEngineTtl = 64;

// One connection; addressBytes is 4 (IPv4) or 16 (IPv6). Ports and addresses are in network
// order, sequence numbers big-endian.
template <size_t addressBytes>
struct tcpEngineConnectionT {
    uint8_t remoteAddress[addressBytes];
    uint16_t localPort;
    uint16_t remotePort;
    uint8_t rcvNext[4];
    uint8_t sndNext[4];
    uint16_t unacked;
    uint16_t mss;
    uint16_t initialMss;
    uint8_t rttAverage;
    uint8_t rttDeviation;
    uint8_t rto;
    uint8_t state;
    uint8_t timer;
    uint8_t retransmissions;
    void* layerConnection;   // the tcp layer's record of the connection
    void* ownerLayer;        // the tcp layer that owns the connection
};

// One neighbour of the IPv6 variant.
struct tcpEngineNeighbour {
    uint8_t address[16];
    uint8_t linkAddress[6];
    uint8_t age;   // 128: unused
};

// The state of one variant.
template <size_t addressBytes>
struct tcpEngineState {
    static constexpr size_t ipHeaderSize = addressBytes == 4 ? 20 : 40;
    // Segment size and receive window: 4000 - link area - IP header - TCP header.
    static constexpr uint16_t segmentSize = uint16_t(4000 - tcpEngineLinkArea - ipHeaderSize - 20);
    static constexpr size_t sendOffset = tcpEngineLinkArea + ipHeaderSize + 20;

    uint8_t buffer[tcpEngineBufferSize];
    uint16_t length;
    uint8_t* appData;
    uint8_t* sendData;
    uint16_t sendLength;
    uint8_t flags;
    tcpEngineConnectionT<addressBytes>* current;
    void* currentLayer;
    uint8_t hostAddress[addressBytes];
    uint8_t iss[4];
    // Set by tests that need a known initial sequence number; otherwise every new connection
    // draws its own from the system's random source.
    bool issFixed;
    uint16_t ipId;
    uint16_t listenPorts[tcpEngineListenCount];
    tcpEngineConnectionT<addressBytes> connections[tcpEngineConnectionCount];
    // IPv6 only: the link address given in neighbour advertisements, and the neighbour table.
    uint8_t linkAddress[6];
    tcpEngineNeighbour neighbours[8];
};

using tcpEngineConnection = tcpEngineConnectionT<4>;
using tcpEngine6Connection = tcpEngineConnectionT<16>;

// The two process-wide instances.
extern tcpEngineState<4> tcpEngine;
extern tcpEngineState<16> tcpEngine6;
// The local port of the next active open (host order), shared by both variants.
extern uint16_t tcpEngineNextLocalPort;

// The lock of each variant, shared by every tcp layer.
std::recursive_mutex& tcpEngineLock();
std::recursive_mutex& tcpEngine6Lock();

// The application callback (called with the variant's flags, length, appData and current
// connection set; ipv6 names the variant) and the log hook (called with currentLayer and one
// text). Both run on the caller's thread inside the variant's lock.
using tcpEngineAppFn = void (*)(bool ipv6);
using tcpEngineLogFn = void (*)(void* currentLayer, const char* text);
void tcpEngineSetCallbacks(tcpEngineAppFn app, tcpEngineLogFn log);
void tcpEngineGetCallbacks(tcpEngineAppFn& app, tcpEngineLogFn& log);

// ---- IPv4 variant ----------------------------------------------------------------------------
void tcpEngineInit();
void tcpEngineResetConnections();
void tcpEngineListen(uint16_t port);
tcpEngineConnection* tcpEngineConnect(const uint8_t remoteAddress[4], uint16_t remotePort);
void tcpEngineSend(const void* data, int length);
void tcpEngineProcess(uint8_t kind);
void tcpEngineSetIpId(uint16_t id);
// A known initial sequence number for the connections opened from now on (tests).
void tcpEngineSetIss(uint32_t iss);

// ---- IPv6 variant ----------------------------------------------------------------------------
void tcpEngine6Init();
void tcpEngine6ResetConnections();
void tcpEngine6Listen(uint16_t port);
tcpEngine6Connection* tcpEngine6Connect(const uint8_t remoteAddress[16], uint16_t remotePort);
void tcpEngine6Send(const void* data, int length);
void tcpEngine6Process(uint8_t kind);
void tcpEngine6SetIpId(uint16_t id);
void tcpEngine6SetIss(uint32_t iss);
void tcpEngine6NeighborInit();
void tcpEngine6NeighborAdd(const uint8_t address[16], const uint8_t linkAddress[6]);

// ---- checksums and sequence arithmetic ---------------------------------------------------------
// Adds 16-bit big-endian words of the bytes to the sum with end-around carry; an odd last byte
// is the high byte of a word whose low byte is 0.
uint16_t tcpEngineChecksumAdd(uint16_t sum, const uint8_t* data, size_t length);
// The sum of a buffer; 0 is reported as 0xFFFF.
uint16_t tcpEngineChecksum(const uint8_t* data, size_t length);
// Sums of the IPv4 header and of a TCP/UDP/ICMPv6 packet with its pseudo header, over the
// packet at offset 14 of the variant's buffer (length: the IP packet's length).
uint16_t tcpEngineIpChecksum();
uint16_t tcpEngineTcpChecksum();
uint16_t tcpEngineUdpChecksum();
uint16_t tcpEngineUpperChecksum(uint8_t protocol);
uint16_t tcpEngine6TcpChecksum();
uint16_t tcpEngine6UdpChecksum();
uint16_t tcpEngine6Icmp6Checksum();
uint16_t tcpEngine6UpperChecksum(uint8_t protocol);
// Adds a 16-bit amount to a 4-byte big-endian number.
void tcpEngineAdd32(uint8_t number[4], uint16_t amount);
uint16_t tcpEngineSwap16(uint16_t value);

// ---- timer records ---------------------------------------------------------------------------
struct tcpEngineTimer {
    uint32_t start;
    uint32_t interval;
};
uint32_t tcpEngineClock();
void tcpEngineTimerSet(tcpEngineTimer& timer, uint32_t interval);
void tcpEngineTimerReset(tcpEngineTimer& timer);
void tcpEngineTimerRestart(tcpEngineTimer& timer);
bool tcpEngineTimerExpired(const tcpEngineTimer& timer);

} // namespace vq
