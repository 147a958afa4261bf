#pragma once
// The element of an "snmp" layer: the SNMP agent of the stack, with its system texts, its
// communities and up to five trap destinations, over a udp element on the SNMP port.
#include "elements/networkElement.h"

#include <string>

namespace vq {

class snmpElement : public networkElement {
public:
    snmpElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "snmp"; }
    static constexpr int maxTrapDestinations = 5;
    static constexpr uint16_t snmpPort = 161;

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // The "new" prefix, "snmp" and SysContact, SysLocation, SysDescription, SysName quoted.
    std::string buildNewCommand() override;
    // Phase 0: Trap_Destination; phase 5: the system texts and the communities.
    void pushSettings(int phase, replyCallback callback) override;
    // The add and remove entries of Trap_Destination (at most five); everything else enabled.
    bool isParameterEnabled(const initParam& parameter) override;
    // A udp element above must use port 161.
    bool validate(std::string& error) override;
    // On a udp element (with the strict flag, one without children yet).
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    std::string sysName, sysLocation, sysDescription, sysContact, trapDestination;
    std::string community = "public", communityTrap = "public", communityWrite = "public";
};

} // namespace vq
