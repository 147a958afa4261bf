#pragma once
// The router (type "router"): a pair of layers, one on each of two ip layers, that forwards
// IPv4 packets between their networks. The primary layer stands on the ip layer under which the
// pair was made; packets that reach its interface for another host are forwarded out through
// the secondary side's ip layer, optionally with their source translated ("NAT": the outgoing
// ip layer's address and a port or ICMP identifier of the router's own). Replies to a
// translated port come back through the secondary side and are translated back; packets from
// the secondary side into the primary side's subnet are forwarded unchanged.
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>

namespace vq {

class ip;

class router : public protocol {
public:
    // One side of a translation: the transport ("icmp", "udp", "tcp"), the IPv4 address and
    // the port or ICMP identifier in decimal. Ordered by protocol, address, port, as texts.
    struct natKey {
        std::string protocolName;
        std::string address;
        std::string port;

        bool isSet() const { return !protocolName.empty() || !address.empty() || !port.empty(); }
        bool operator<(const natKey& other) const;
        // The source side of a packet whose read offset is at its transport header and whose
        // tag is the transport's name followed by "router".
        static natKey fromPacket(msg& packet);
    };

    router();
    ~router() override;

    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override { return true; }

    // The pair: each layer points to the other; the one on the named ip layer is secondary.
    void setPeer(router* other) { peer = other; }
    router* getPeer() const { return peer.load(); }
    void setSecondary(bool flag) { secondary = flag; }
    bool isSecondary() const { return secondary; }
    bool getNat() const { return nat.load(); }

    // The first ip layer going down from the layer below `layer`; null when none.
    static ip* findIpBelow(protocol* layer);

    // Called on the primary layer by the secondary side's ip layer for a packet (read offset at
    // its IPv4 header) that reached that interface for another host: true when it was
    // forwarded into the primary side's subnet.
    bool forwardFromPeer(const std::string& destination, msg& packet);
    // Called on the primary layer by the secondary side's ip layer for a packet addressed to
    // that layer itself: true when it answers a translated port or identifier and was
    // translated back and forwarded to the inner host.
    bool translateBack(msg& packet);

    natKey lookupNat(const natKey& key);
    void addNatPair(const natKey& key, const natKey& translation);

private:
    // The next value of a protocol's counter that is neither 0 nor in use (caller holds natLock).
    uint16_t nextTranslation(const std::string& protocolName);
    // Sends a forwarded packet through the outgoing ip layer (the peer's when outward, else this
    // layer's own). The packet is handed to lwIP's thread: the receive thread that forwards it
    // holds the locks of the layers it climbs, which lwIP's thread may want while it holds its
    // core lock.
    void forward(std::unique_ptr<msg> packet, bool outward);
    static void forwardOnLwipThread(void* job);

    std::atomic<router*> peer{nullptr};
    bool secondary = false;
    std::atomic<bool> nat{false};

    std::mutex natLock;   // guards everything below
    uint16_t nextUdpPort = 2048;
    uint16_t nextTcpPort = 2048;
    uint16_t nextIcmpIdentifier = 2048;
    std::map<natKey, natKey> natTable;   // inner side -> outer side
    // Outer protocol and port -> inner side, for the replies.
    std::map<std::pair<std::string, uint16_t>, natKey> outerTable;
};

} // namespace vq
