#pragma once
// The network layer of one emulated host: one IPv4 or IPv6 address, or a range of them (the
// instance name is the address). The layer does not parse IP itself: it runs one lwIP network
// interface per address of its range, hands the frames of the layer below to those interfaces
// and sends what the layers above give it through them, so lwIP's ARP, neighbour discovery,
// ICMP, UDP, TCP and DHCP do the protocol work.
//
// Locking: lwIP's core lock (LOCK_TCPIP_CORE) is always taken before the layer's lwIP lock
// (getLwipLock), never the other way round. Code that already runs on lwIP's thread holds the
// core lock. The receive path (sendUp) takes only the layer's lwIP lock and posts the frame to
// lwIP's thread.
#include "core/eventTimer.h"
#include "core/localLock.h"
#include "core/protocol.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct netif;
struct pbuf;
struct ip4_addr;
struct ip6_addr;

namespace vq {

class router;

class ip : public protocol {
public:
    struct arpEntry {
        int64_t timeStamp = 0;   // seconds since 1970, when the entry was made
        std::string mac;
        std::string address;
    };

    // Called on lwIP's thread for each ICMP echo reply (IPv4 type 0) or ICMPv6 echo reply
    // (type 129) that reaches one of the layer's interfaces, before lwIP drops it. The message
    // starts at the ICMP header; its length has been checked (at least 4 bytes for ICMP, 8 for
    // ICMPv6).
    using echoReplyFn = void (*)(ip* layer, const uint8_t* message, size_t length, bool ipv6);
    static void setEchoReplyHandler(echoReplyFn handler);

    // The owner of an echo request, per identifier, so that a reply can be matched to the
    // layer that sent the request. A later registration of the same identifier replaces the
    // earlier one; forgetPingOwner drops every identifier of a layer that goes away.
    static void notePingOwner(uint16_t identifier, protocol* owner);
    static protocol* findPingOwner(uint16_t identifier);
    static void forgetPingOwner(uint16_t identifier);
    static void forgetPingOwner(protocol* owner);

    explicit ip(bool ipv6 = false);
    ~ip() override;

    // ---- protocol slots ---------------------------------------------------------------
    void setName(const std::string& name) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool onUnknownIndex(std::string& key, msg& packet) override;
    bool init() override;
    bool close() override;
    int getHeaderSize() override { return ipv6Mode ? 40 : 20; }

    // ---- addresses ----------------------------------------------------------------------
    bool hasAddress(bool checkRadio);
    bool subscribeNewAddress(protocol* upper);
    // The index within the range of the four destination bytes (key becomes the own address),
    // or -1 (key is the destination's text).
    int filterIp(std::string& key, const uint8_t destination[4]);
    std::string pickRandomAddress(const std::string& address);
    bool translateAddress(std::string& name);
    static bool isAddressLiteral(const std::string& text, bool& isIpv6);
    std::string loopbackLiteral() const { return ipv6Mode ? "::1" : "127.0.0.1"; }

    // ---- DNS servers and domain ---------------------------------------------------------
    bool addAddress(const std::string& server);
    bool nextDnsServer(std::string& server);
    void clearDnsServers();
    void setDomainName(const std::string& name);
    std::string getDomainName();

    // ---- address-resolution table -------------------------------------------------------
    bool arpInsert(const std::string& mac, const std::string& address);
    bool checkPending(const std::string& address);
    std::map<std::string, arpEntry> getArpTable();

    // ---- router helpers -----------------------------------------------------------------
    bool isOffLink(const std::string& address, const std::string& reference = std::string());
    void retagByProtocol(msg& packet);
    bool isSameAddress(const std::string& a, const std::string& b);

    // ---- lwIP interfaces ----------------------------------------------------------------
    // Guards the interface vector and the interfaces-ready flag; taken after lwIP's core lock.
    localLock& getLwipLock() { return lwipLock; }
    // Interface i, or none when i lies outside the vector. The interfaces stay where they are
    // while the layer exists.
    struct netif* getNetif(int i = 0);
    struct netif* getNetifAt(int i) { return getNetif(i); }
    size_t netifCount();
    bool interfacesReady() const { return ready.load(); }
    // The ip layer in an interface's state pointer; null for interfaces of no ip layer.
    static ip* getNetifLayer(struct netif* interface);

    // lwIP hooks (plain functions; each finds the layer through the interface's state).
    static void lwipStart(void* layer);
    static int8_t netifInit(struct netif* interface);
    static int8_t netifOutputIPv4(struct netif* interface, struct pbuf* buffer, const struct ip4_addr* nextHop);
    static int8_t netifOutputIPv6(struct netif* interface, struct pbuf* buffer, const struct ip6_addr* nextHop);
    static int8_t nbiotLinkOutput(struct netif* interface, struct pbuf* buffer, const struct ip4_addr* nextHop);
    static int8_t fourGLinkOutput(struct netif* interface, struct pbuf* buffer, const struct ip4_addr* nextHop);
    static int8_t discardOutput(struct netif* interface, struct pbuf* buffer, const struct ip6_addr* nextHop);
    void onNetifStatus(struct netif* interface);

    // ---- finders (the first layer of that type at or below this one) ----------------------
    protocol* findNbIot() { return findLower("nbiot"); }
    protocol* findFourG() { return findLower("4g"); }
    protocol* findLoWPAN() { return findLower("6lowpan"); }
    protocol* findLoBTLE() { return findLower("6lobtle"); }

    // ---- accessors ----------------------------------------------------------------------
    int getRange() const { return range; }
    void setRange(int count) { range = count < 1 ? 1 : count; }
    int getSkip() const { return skip; }
    void setSkip(int step) { skip = step; }
    // The two values of the agent's address text ("#a/b"): Range and Skip.
    void setAddressParameters(int rangeCount, int step) { setRange(rangeCount); setSkip(step); }
    // The agent builds a layer per address of an address range ("a.b.c.d/n"): the first one is
    // told the count n and writes the definition of the whole range; the others are told 0 and
    // write none. A layer made alone keeps 1.
    void setRangeMembers(int count) { rangeMembers = count; }
    int getRangeMembers() const { return rangeMembers; }
    // Default_Gateway and Mask in one step.
    void setGatewayAndMask(const std::string& gateway, const std::string& netmask)
    {
        setDefaultGateway(gateway);
        setMask(netmask);
    }
    // Appends a DNS server (the same as addAddress).
    bool addDnsServer(const std::string& server) { return addAddress(server); }
    bool isDhcp() const { return dhcp; }
    void setDhcp(bool flag) { dhcp = flag; }
    bool isLinkLocal() const { return linkLocal; }
    void setLinkLocal(bool flag) { linkLocal = flag; }
    bool isIPv6() const { return ipv6Mode; }
    // An IPv6 multicast group that a layer above joined on this stack: the frames sent to it
    // are this layer's (besides its own addresses' groups, all-nodes and mDNS).
    void addJoinedGroup(const uint8_t group[16]);
    // IPv6 mode; only before init.
    void setIpv6(bool flag) { ipv6Mode = flag; }
    int getPrefixLength() const { return prefixLength; }
    void setPrefixLength(int length) { prefixLength = length; }
    std::string getDestAddress();
    void setDestAddress(const std::string& address);
    std::string getMask();
    void setMask(const std::string& mask);
    std::string getDefaultGateway();
    void setDefaultGateway(const std::string& gateway);
    uint8_t getProtocolNumber() const { return protocolNumber.load(); }
    void setProtocolNumber(uint8_t number) { protocolNumber = number; }
    bool getAllowRandomAddresses() const { return allowRandomAddresses; }
    void setAllowRandomAddresses(bool flag) { allowRandomAddresses = flag; }
    bool getAvoidOverlapping() const { return avoidL3Overlapping; }
    void setAvoidOverlapping(bool flag) { avoidL3Overlapping = flag; }
    bool getLoopback() const { return loopback; }
    void setLoopback(bool flag) { loopback = flag; }
    bool getOsIcmp() const { return osIcmp; }
    void setOsIcmp(bool flag) { osIcmp = flag; }
    eventTimer& getTimer() { return *timer; }
    std::atomic<int32_t>& pingCount() { return pingsLeft; }
    int32_t getInArpPackets() const { return inArpPackets; }
    int32_t getOutArpPackets() const { return outArpPackets; }

    // ---- commands, parameters and statistics (net/ipCommands.cpp) -------------------------
    // "Release_IP", "Get_IP", "Renew_IP" and "Ping <address> [count]".
    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool parameterValue(const std::string& key, std::string& value) override;
    bool getStats(std::string& result, const std::string& statName) override;
    std::string describe() override;
    std::string getDefinition() override;
    // Resets the icmp or icmp6 layer above; the layer's own fields stay.
    void reset() override;
    // One step of a repeated ping, run by the layer's timer every 100 ms.
    struct pingJob;
    bool pingTick(vq::event& e, const std::shared_ptr<pingJob>& job);

    // Most tries of the random-address search before the address counts as taken.
    static constexpr int maxRandomTries = 255;

private:
    bool joinedGroup(const uint8_t destination[16]);
    std::atomic<bool> anyJoinedGroup{false};
    std::mutex joinedGroupLock;
    std::vector<std::array<uint8_t, 16>> joinedGroups;   // under joinedGroupLock

    // One lwIP interface of the range; lives at a fixed place from init until the layer goes.
    struct lwipInterface;

    bool onModemLink();          // nbiot or 4g below over a modem: no lwIP
    // Whether nbiot or 4g lies below over a modem, or over the virtual medium, with one look below.
    void cellLinkBelow(bool& modem, bool& virtualMedium);
    bool addressTaken(const std::string& address);
    void inputToLwip(struct netif* interface, struct pbuf* buffer);
    static int8_t inputOnLwipThread(struct pbuf* buffer, struct netif* interface);
    static int8_t ipInputOnLwipThread(struct pbuf* buffer, struct netif* interface);
    void pinSender(const uint8_t* frame, size_t length);
    // The router layer on this ip layer, if any.
    router* routerAbove();
    // `own` is the layer's name (its address), read once by the caller.
    int routerIndex(std::string& key, msg& packet, const std::string& own);
    int routeUp(msg& packet);
    void removeInterfaces();
    int8_t cellOutput(const char* layerType, struct pbuf* buffer);

    std::unique_ptr<eventTimer> timer;
    std::map<std::string, arpEntry> arpTable;                      // under textLock
    std::map<std::string, std::list<std::unique_ptr<msg>>> pending;   // under textLock
    std::string defaultGateway;   // under textLock
    std::string mask;             // under textLock
    std::string domainName;       // under textLock
    std::vector<std::string> dnsServers;   // under textLock
    int32_t nextDnsIndex = 0;              // under textLock
    int32_t range = 1;
    int32_t skip = 1;
    int32_t rangeMembers = 1;
    bool ipv6Mode;   // fixed once the layer is initialised
    bool loopback = false;
    int32_t prefixLength = 64;
    int32_t inArpPackets = 0, outArpPackets = 0;
    std::atomic<int32_t> pingsLeft{0};
    bool osIcmp = false;
    bool avoidL3Overlapping = true;
    localLock addressLock;
    std::string destAddress;   // under textLock
    std::atomic<uint8_t> protocolNumber{255};
    bool allowRandomAddresses = true;
    bool dhcp = false;
    bool linkLocal = false;
    uint32_t pinnedSender = 0;   // lwIP's form (network order); read and written on lwIP's thread
    std::vector<std::unique_ptr<lwipInterface>> interfaces;   // under lwipLock
    localLock lwipLock;
    std::atomic<bool> ready{false};
    std::mutex textLock;   // leaf lock of the text fields and tables above
};

} // namespace vq
