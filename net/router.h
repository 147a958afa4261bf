#pragma once
// The router (type "router"): a pair of layers, one on each of two ip layers, that forwards
// IPv4 packets between their networks. The primary layer stands on the ip layer under which the
// pair was made; packets that reach its interface for another host are forwarded out through
// the secondary side's ip layer, optionally with their source translated ("NAT": the outgoing
// ip layer's address and a port or ICMP identifier of the router's own). Replies to a
// translated port, and ICMP errors about translated packets, come back through the secondary
// side and are translated back; packets from the secondary side into the primary side's subnet
// are forwarded unchanged.
//
// Forwarding lowers the TTL; a packet whose TTL runs out is answered with an ICMP time exceeded
// from the side it arrived on. Fragments are forwarded as they come: the first fragment of a
// datagram is translated and the later ones follow its translation (a table of datagrams in
// flight, bounded and timed out). A translation that sees no packets expires (UDP and ICMP after
// 60 s, TCP after 2 hours, or 10 s after its close).
#include "core/protocol.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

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

    // How long a translation lives without packets, in milliseconds.
    struct timeouts {
        int64_t udp = 60'000;
        int64_t icmp = 60'000;
        int64_t tcp = 7'200'000;
        int64_t tcpClosed = 10'000;   // after both FINs or a RST
        int64_t fragments = 30'000;   // a datagram's later fragments after its first one
    };
    // Datagrams whose later fragments are awaited, at most.
    static constexpr size_t maxFragmentedDatagrams = 256;
    // Flows opened from the outer side that are remembered at most.
    static constexpr size_t maxOpenedOutside = 65536;

    router();
    ~router() override;

    // True while any router layer exists in the process: without one, an ip layer looks for
    // none above it.
    static bool anyExists() { return census::count.load(std::memory_order_acquire) > 0; }

    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    // Forwarding from the primary side: a packet the ip layer below marked for the router (tag
    // ending in "router", read offset at its IPv4 header); always 2.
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
    // its IPv4 header) that reached that interface for another host: true when it was for the
    // primary side's subnet (then forwarded, or answered when its TTL ran out).
    bool forwardFromPeer(const std::string& destination, msg& packet);
    // Called on the primary layer by the secondary side's ip layer for a packet addressed to
    // that layer itself: true when it answers a translated port or identifier (or is an ICMP
    // error about a translated packet, or a later fragment of such a datagram) and was
    // translated back and forwarded to the inner host.
    bool translateBack(msg& packet);

    // The translation of a key (an empty key when there is none or it has expired).
    natKey lookupNat(const natKey& key);
    void addNatPair(const natKey& key, const natKey& translation);
    size_t natCount();

    void setTimeouts(const timeouts& values);
    timeouts getTimeouts();
    // The clock the time-outs are measured on, in milliseconds (a monotonic clock by default).
    void setClock(std::function<int64_t()> clock);

private:
    struct natEntry {
        natKey outer;
        int64_t lastUsed = 0;
        bool finFromInside = false, finFromOutside = false, reset = false;
    };
    // A datagram in fragments: source, destination, protocol, identification, inward.
    using fragmentKey = std::tuple<uint32_t, uint32_t, uint8_t, uint16_t, bool>;
    struct fragmentEntry {
        uint32_t address = 0;   // the translated address of its later fragments
        int64_t expires = 0;
    };

    // Rewrites a whole IPv4 packet (bytes) for the way out (primary to secondary side) or the
    // way back; false when it is to be dropped. Caller holds natLock.
    bool translateOutward(std::span<uint8_t> bytes, uint32_t outerAddress, int64_t now);
    bool translateInward(std::span<uint8_t> bytes, int64_t now);
    void expire(int64_t now, bool force = false);   // caller holds natLock
    void rememberFragments(const fragmentKey& key, uint32_t address, int64_t now);   // caller holds natLock
    int64_t now();   // caller holds natLock
    // Lowers the TTL of a packet that is to be forwarded (bytes: a copy of `original`); false,
    // after answering time exceeded from the side it came in on, when the TTL has run out.
    bool passTtl(std::span<uint8_t> bytes, std::span<const uint8_t> original, bool arrivedOutside);
    // Answers a packet with an ICMP error from the address of the side it arrived on.
    void answerError(std::span<const uint8_t> original, uint8_t type, uint8_t code, uint32_t rest,
                     bool arrivedOutside);
    static void transmit(router* self, msg& packet, bool outward);

    // The next value of a protocol's counter that is neither 0 nor in use; once the counter has
    // wrapped, only values of the dynamic range (49152 to 65535). 0 when none is left, found
    // without a search once the range is full (caller holds natLock).
    uint16_t nextTranslation(const std::string& protocolName);
    // Records and forgets an outer protocol and port (caller holds natLock).
    void claimOuter(const std::string& protocolName, uint16_t value, const natKey& inside);
    void releaseOuter(std::map<std::pair<std::string, uint16_t>, natKey>::iterator at);
    // A flow that the outer side opened to an inner host: protocol number, inner address and port
    // (identifier), outer address and port. Its packets pass both ways untranslated.
    using flowKey = std::tuple<uint8_t, uint32_t, uint16_t, uint32_t, uint16_t>;
    void rememberOpenedOutside(std::span<const uint8_t> packet);   // caller holds natLock
    // Sends a whole IPv4 packet through the outgoing ip layer's interface (the peer's when
    // outward, else this layer's own), in fragments when it exceeds the interface's MTU. The
    // packet is handed to lwIP's thread: the receive thread that forwards it holds the locks of
    // the layers it climbs, which lwIP's thread may want while it holds its core lock.
    void forward(std::unique_ptr<msg> packet, bool outward);
    static void forwardOnLwipThread(void* job);

    std::atomic<router*> peer{nullptr};
    bool secondary = false;
    std::atomic<bool> nat{false};

    std::mutex natLock;   // a leaf lock: guards everything below; nothing is sent while it is held
    uint16_t nextUdpPort = 2048;
    uint16_t nextTcpPort = 2048;
    uint16_t nextIcmpIdentifier = 2048;
    std::map<natKey, natEntry> natTable;   // inner side -> outer side
    // Outer protocol and port -> inner side, for the replies.
    std::map<std::pair<std::string, uint16_t>, natKey> outerTable;
    // The outer values in use per protocol (icmp, udp, tcp), and how many of the dynamic range.
    std::array<std::bitset<65536>, 3> outerInUse;
    std::array<uint32_t, 3> dynamicInUse{};
    std::array<bool, 3> wrapped{};
    bool exhaustionLogged = false;
    std::map<flowKey, int64_t> openedOutside;   // -> last used
    std::map<fragmentKey, fragmentEntry> fragmentTable;
    timeouts limits;
    std::function<int64_t()> clock;
    int64_t nextSweep = 0;
    // Counts the router layers however they are made: each from before its constructor's body
    // runs until after its destructor's has.
    struct census {
        static inline std::atomic<int> count{0};
        census() { count.fetch_add(1, std::memory_order_acq_rel); }
        census(const census&) : census() {}
        census& operator=(const census&) { return *this; }
        ~census() { count.fetch_sub(1, std::memory_order_acq_rel); }
    };
    census counted;

};

} // namespace vq
