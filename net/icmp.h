#pragma once
// The ICMP and ICMPv6 layers on an ip layer. They send the echo requests of the ip layer's
// "Ping" command and time the replies, answer echo requests, report "port unreachable" for UDP
// datagrams that no port took (icmp) and answer and learn IPv6 neighbour discovery (icmp6).
//
// Over lwIP interfaces lwIP answers echo requests and neighbour discovery itself, and the echo
// replies reach these layers through the ip layer's echo-reply handler on lwIP's thread; each
// answered request raises "pingResult" with its identifier and round-trip time on the ip layer
// that sent it. On links where the ip layer passes packets up itself, sendUp does that work.
//
// The tables of requests sent and replies timed are shared by every icmp and icmp6 layer of
// the process, so the loss rate and the mean round-trip time read the same on every layer.
#include "core/localLock.h"
#include "core/protocol.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vq {

class ip;

// Process-wide ping bookkeeping of the icmp and icmp6 layers.
namespace pingTables {
// Records a request sent now; an identifier already pending keeps its first entry.
void noteSent(uint16_t identifier, uint32_t now);
// Takes a pending request off the table: true with its round-trip time in ms when it was there.
bool takeAnswered(uint16_t identifier, uint32_t now, uint32_t& rtt);
// Records a timed reply (an identifier already recorded keeps its first entry).
void noteResult(uint16_t identifier, uint32_t rtt);
// Pending / (pending + answered); 0 when both are empty.
double lossRate();
// The mean of the recorded round-trip times in ms; 0 when none is recorded.
double averageRtt();
void clear();
size_t pendingCount();
size_t resultCount();
} // namespace pingTables

// The Internet checksum (RFC 1071) of the bytes, continuing from a partial sum.
uint16_t internetChecksum(std::span<const uint8_t> bytes, uint32_t partial = 0);

class icmp : public protocol {
public:
    static constexpr int echoRequestSize = 40;
    static constexpr int unreachableHeaderSize = 8;

    icmp();
    ~icmp() override;

    int getIndex(std::string& key, msg& packet) override;
    // Echo requests are answered, echo replies timed, redirected UDP datagrams answered with
    // "port unreachable". Always consumes the packet (2).
    int sendUp(msg& packet) override;
    // Turns the packet into an echo request of the layer's current identifier and passes it
    // to the ip layer.
    int sendDown(std::unique_ptr<msg> packet) override;
    // Clears the shared tables (every icmp and icmp6 layer reads 0 afterwards).
    void reset() override;
    std::string getDefinition() override { return std::string(); }
    bool addressToString(std::span<const uint8_t>, std::string&) override { return false; }
    bool stringToAddress(const std::string&, std::span<uint8_t>) override { return false; }

    // Sends one echo request to the address (a host name, resolved by the ip layer, or an
    // IPv4 address) and returns its identifier.
    uint16_t ping(const std::string& address);
    double lossRate() const { return pingTables::lossRate(); }
    double averageRtt() const { return pingTables::averageRtt(); }

    // An echo reply that lwIP took in on an interface of `receiver` (message from the ICMP
    // header on, at least 4 bytes).
    static void lwipEchoReply(ip* receiver, const uint8_t* message, size_t length);

private:
    ip* ipBelow();

    uint16_t pingId = 1;
    localLock layerLock;
};

class icmp6 : public protocol {
public:
    static constexpr int echoRequestSize = 64;

    icmp6();
    ~icmp6() override;

    int getIndex(std::string& key, msg& packet) override;
    // Neighbour solicitations for the ip layer's address are answered, advertisements
    // learnt, echo requests answered and echo replies timed. Always consumes the packet (2).
    int sendUp(msg& packet) override;
    // Tags the message, fills its checksum (with the IPv6 pseudo header) and passes it to the
    // ip layer.
    int sendDown(std::unique_ptr<msg> packet) override;
    void reset() override;
    std::string getDefinition() override { return std::string(); }
    bool addressToString(std::span<const uint8_t>, std::string&) override { return false; }
    bool stringToAddress(const std::string&, std::span<uint8_t>) override { return false; }

    // Sends one echo request to the IPv6 address and returns its identifier (the sequence
    // number of the request).
    uint16_t ping(const std::string& address);
    double lossRate() const { return pingTables::lossRate(); }
    double averageRtt() const { return pingTables::averageRtt(); }

    // An echo reply that lwIP took in on an interface of `receiver` (message from the ICMPv6
    // header on, at least 8 bytes).
    static void lwipEchoReply(ip* receiver, const uint8_t* message, size_t length);

private:
    ip* ipBelow();
    void timeReply(msg& packet, const uint8_t* message, int length);

    uint16_t pingId = 1;
    localLock layerLock;
};

} // namespace vq
