#pragma once
// The element of an agent "ip" layer (type key "ip"): one IPv4 or IPv6 interface of an emulated
// host with a static address (optionally a range of them), a DHCP client or a link-local
// address. It fills in default addresses that suit the link below it, decides which of its
// parameters may be edited, checks itself before an apply, renders its "new" line, offers the
// DHCP actions and Ping, and keeps the round-trip time of the last answered ping.
#include "elements/networkElement.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vq {

class ipElement : public networkElement {
public:
    ipElement(clientIf* client, const std::string& name, bool dhcp = true);

    static std::string typeKey() { return "ip"; }

    bool isEmulated() override;
    // On the loopback adapter: DHCP off and, without an address, 192.168.21.10 plus the
    // instance index.
    bool initialize() override;
    // Takes the next number of the ip counter.
    void onCreated() override;
    std::string getDisplayName() override;
    // Phase 5: OS_ICMP, Avoid_L3_Overlapping, Dest_Address, Allow_Random_Addresses, Loopback.
    void pushSettings(int phase, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isActionAvailable(const queryParam& action) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent, ip or ipv6, then "dhcp", "Link-Local", or the quoted
    // address (with "#range/skip" for a range), gateway, mask and DNS server.
    std::string buildNewCommand() override;
    bool validate(std::string& error) override;
    // Takes the round-trip time of a "pingResult" event, then queues the event as every element.
    bool event(const std::string& text) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // DHCP stays off below an IEEE 802.15.4 link; on, it clears Link-Local and the range; off,
    // it fills an empty address, mask and gateway with the loopback network's.
    void setDhcp(bool on);
    bool isDhcp() const { return dhcp; }
    // On, it switches DHCP off and the range back to 1.
    void setLinkLocal(bool on);
    bool isIpv6() const { return ipv6; }
    void setIpv6(bool on) { ipv6 = on; }
    const std::string& getAddress() const { return address; }
    void setAddress(const std::string& text) { address = text; }
    void setMask(const std::string& text) { mask = text; }
    const std::string& getMask() const { return mask; }
    void setDefaultGateway(const std::string& text) {
        gateway = text;
        gatewayDefaulted = false;
    }
    const std::string& getDefaultGateway() const { return gateway; }
    void setDnsServer(const std::string& text) { dnsServer = text; }
    int32_t getRange() const { return range; }
    // 1..65534, and only while DHCP is off.
    bool setRange(int32_t count);
    // 0..64.
    bool setPrefixLength(int32_t length);
    // 1..65534.
    bool setSkip(int32_t count);
    void setLoopback(bool on) { loopback = on; }

    // The "Ping" action: clears the last result and hands "Ping <Ping_Address>" to the link's
    // driver (the editor's ping dialog sends the ping and watches the result).
    bool ping();
    // Sends the query "Ping <address>" and answers the reply (the echo time follows as an event).
    std::string sendPing(const std::string& address);
    bool getIp(replyCallback callback);
    bool renewIp(replyCallback callback);
    bool releaseIp(replyCallback callback);
    // Milliseconds of the last answered ping; -1 while none is known.
    int32_t lastPingResult() const { return lastPing.load(); }
    void setLastPingResult(int32_t ms) { lastPing.store(ms); }

private:
    // The loopback network's host address for this element: 192.168.21.10 plus the index.
    std::string loopbackHostAddress() const;
    // 2001::41:10 with the index added to its last byte.
    std::string sixLowpanAddress() const;
    // A gateway that came with the defaults follows the address and mask onto their subnet.
    void followSubnet();
    // The cellular rule: under an NB-IoT, LTE-M, 4G or 5G link on a modem nothing but the
    // name and the destination may be edited.
    bool onCellularModem();

    bool ipv6 = false;
    bool dhcp = true;
    bool linkLocal = false;
    bool loopback = false;
    std::string address;
    std::string gateway;
    // The gateway is one the element filled in, not one it was given.
    bool gatewayDefaulted = false;
    std::string mask;
    std::string pingAddress;
    std::string dnsServer;
    std::string destAddress;
    int32_t range = 1;
    int32_t skip = 1;
    int32_t prefixLength = 64;
    bool osIcmp = false;
    bool avoidOverlapping = true;
    bool allowRandomAddresses = true;
    std::atomic<int32_t> lastPing{-1};
};

} // namespace vq
