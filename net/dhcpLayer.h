#pragma once
// The DHCP layer (type "dhcp"), on a udp layer over ip and ethernet. As a server (Server_Support
// on, as the agent creates it) it answers DHCPDISCOVER and DHCPREQUEST messages from a pool of
// Range addresses starting at Address and keeps one lease per client link address; leases do
// not expire. A request for an address outside the pool, leased to another client or other than
// the client's lease is refused (DHCPNAK); a release frees the client's lease, a decline keeps
// the address out of the pool, an inform is answered with the configuration and no address. It
// also carries a client side: discover() starts a discovery, offers are answered with a request,
// and an acknowledgement configures the ip layer below.
#include "core/eventTimer.h"
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vq {

class ip;

class dhcpLayer : public protocol {
public:
    static constexpr int headerSize = 236;
    static constexpr int optionsAt = 240;
    static constexpr uint32_t cookie = 0x63825363;
    static constexpr int32_t defaultTime = 864000;

    // One transaction of the client side: 0 = discovery sent, 1 = request sent.
    struct pendingTransaction {
        int state = 0;
        uint32_t xid = 0;   // as the four header bytes read big-endian
    };

    dhcpLayer();
    ~dhcpLayer() override;

    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    // Ends the client's retries, so no retry sends through the layers below once it is closed.
    bool close() override;

    // ---- parameters ---------------------------------------------------------------------------
    void setServerSupport(bool flag) { serverSupport = flag; }
    bool getServerSupport() const { return serverSupport; }
    void setAddressText(const std::string& text);
    void setNetmaskText(const std::string& text);
    void setDomainNameText(const std::string& text);
    void setDnsText(const std::string& text);
    void setRangeText(const std::string& text);

    // ---- server -------------------------------------------------------------------------------
    // The next free pool address (round robin, skipping addresses leased to another client);
    // empty when every address is leased to others.
    std::string nextPoolAddress(const std::string& client);
    std::map<std::string, std::string> getLeaseTable();

    // ---- client -------------------------------------------------------------------------------
    // Sends a DHCPDISCOVER and retries every 3 s until bound; false when already bound.
    bool discover();
    bool isBound() const { return bound; }
    const std::string& getHostName() const { return hostName; }
    size_t pendingCount();
    // The transaction ids the client waits for, oldest first (header byte order).
    std::vector<uint32_t> pendingIds();

private:
    struct parsedOptions;
    bool parseOptions(const uint8_t* message, int length, parsedOptions& out);
    void serverStep(msg& packet, const uint8_t* message, int length);
    void clientStep(msg& packet, const uint8_t* message, int length);
    // A client message (op 1) of the type with the options given; xid in header byte order.
    std::vector<uint8_t> clientMessage(uint32_t xid, uint16_t flags, uint8_t type, const std::string& requested,
                                       const std::string& serverId);
    void sendClientMessage(std::vector<uint8_t> message);
    void request(const std::string& serverLink, const std::string& serverAddress, const std::string& offered,
                 pendingTransaction& record);
    void configureIp(ip* layer, const std::string& leased);
    void scheduleRetry();
    void stopRetries();
    static void retryOnLwipThread(void* layer);
    ip* findIp();
    uint16_t secondsSinceCreation() const;

    std::atomic<bool> closing{false};
    std::atomic<bool> serverSupport{false};
    std::atomic<bool> newAddressOnRenewal{false};
    std::atomic<int32_t> renewal{defaultTime}, rebind{defaultTime}, lease{defaultTime};
    std::string hostName;
    int64_t creationTime = 0;

    std::mutex serverLock;   // guards the texts, the pool index and the lease table
    std::string address, netmask, domainName, dns, rangeText;
    int32_t poolIndex = 0;
    std::map<std::string, std::string> leaseTable;   // client link address -> leased address
    std::set<std::string> declined;                  // pool addresses a client found in use

    std::mutex clientLock;   // guards the client state below; never held while sending
    std::atomic<bool> bound{false};
    std::string offerMask, offerRouter, offerServer, offerDns, offerDomain;
    std::list<pendingTransaction> pendingTransactions;

    std::unique_ptr<eventTimer> timer;
};

} // namespace vq
