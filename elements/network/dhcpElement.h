#pragma once
// The element of an agent "dhcp" layer (type key "dhcp") on a udp element: the DHCP server of
// an emulated LAN, with the server's address, the pool, the netmask, DNS server and domain name
// it hands out and the lease timers.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class dhcpElement : public networkElement {
public:
    dhcpElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "dhcp"; }

    std::string getDisplayName() override;
    // Phase 5: the addresses and Server_Support; every phase: the timers and
    // New_Address_On_Renewal.
    void pushSettings(int phase, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "new/" quoted name, quoted parent, dhcp.
    std::string buildNewCommand() override;
    // The five LAN values must be set.
    bool validate(std::string& error) override;
    // On a udp element (with the strict flag, one without children yet).
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    std::string address, range, netmask, dns, domainName;
    int32_t renewal = 864000;
    int32_t rebind = 864000;
    int32_t lease = 864000;
    bool serverSupport = true;
    bool newAddressOnRenewal = false;
};

} // namespace vq
