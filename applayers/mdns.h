#pragma once
// The mdns layer: makes lwIP's mDNS responder announce a host name on the lwIP interface of the
// ip layer below, and publish layers of the same stack (named by their tags in "Services") as
// DNS-SD services "_<type>._tcp" or "_<type>._udp" on the port of the tcp or udp layer below
// them, with their "DNS_Instance" as instance name and their "TXT_DNS" texts. The layer passes
// no traffic itself: lwIP answers on UDP port 5353 inside its own stack.
//
// Names longer than a DNS label (63 bytes) are cut, with a log line. A service without an
// instance name takes the host name. Registering the services again replaces the earlier
// registration. One mdns layer per lwIP interface; over operating-system sockets the layer
// cannot work and its initialisation fails. Withdrawing the interface (close, removal) sends a
// goodbye first: every record with time to live 0 (RFC 6762 10.1). lwIP's responder gives
// neither the goodbye nor the legacy time to live itself: the layer changes the times to live
// of its answers on their way to the interface.
//
// Threads: init, set and close run on the agent's command thread and call the responder under
// lwIP's core lock; the TXT texts the responder reads on lwIP's thread are copies the layer
// keeps (under that lock) until the interface is withdrawn.
#include "core/protocol.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct netif;

namespace vq {

class mdns : public protocol {
public:
    static constexpr uint32_t timeToLive = 3600;
    // Time to live of the answers to legacy queriers (RFC 6762 6.7).
    static constexpr uint32_t legacyTimeToLive = 10;
    static constexpr size_t maxLabel = 63;

    explicit mdns(const std::string& hostName = std::string());
    ~mdns() override;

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

    // Starts lwIP's responder once per process; a legacy query (from a port other than 5353) is
    // answered with times to live of at most legacyTimeToLive.
    static void startResponder();
    // Registers every service of the list (again); always true.
    bool registerServices();
    // The name announced now: another one after a conflict.
    std::string getHostName();
    // The responder found the name taken while probing (lwIP's thread, under its core lock):
    // probes for the next free name of the form "<name>-<n>" and raises the event
    // "conflict <old name> <new name>".
    void onNameConflict();
    // The responder ended probing for the name (lwIP's thread, under its core lock).
    void onProbingDone() { probing = false; }
    // A message that reached the responder's port on the interface (lwIP's thread, under its core
    // lock), looked at before the responder takes it: a response claiming the announced name with
    // other addresses makes the name probed again (RFC 6762 9), so that it is defended by a new
    // announcement or, if the other host answers the probes, renamed; a probe of another host for
    // the name while this one probes is settled by comparing the records (8.2), the loser probing
    // again.
    void onMessage(const std::vector<uint8_t>& message);
    // Names tried after conflicts at most.
    static constexpr int maxConflicts = 32;
    // The registered services as "<instance> <type> <tcp|udp> <port>" (for tests).
    std::vector<std::string> registeredServices();

    // A name cut to a DNS label's length.
    static std::string labelOf(const std::string& name);

    // What lwIP's TXT callback reads: the texts of one service.
    struct serviceRecord {
        std::vector<std::string> texts;
        std::string description;
        int8_t slot = -1;
    };

private:
    netif* getNetif();
    void withdraw();

    std::string hostName;   // under lwIP's core lock once announced
    std::string baseName;   // the name first asked for, once a conflict renamed it
    int conflicts = 0;
    bool probing = false;   // under lwIP's core lock
    std::vector<std::string> serviceList;   // command thread only
    // Under lwIP's core lock.
    netif* announced = nullptr;
    std::vector<std::unique_ptr<serviceRecord>> records;
};

} // namespace vq
