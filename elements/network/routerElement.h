#pragma once
// The element of an agent "router" layer (type key "router"): it stands on the LAN-side ip
// element and names the WAN-side ip element, which the agent joins to it; NAT optional.
#include "elements/networkElement.h"

#include <string>

namespace vq {

class routerElement : public networkElement {
public:
    routerElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "router"; }

    std::string getDisplayName() override;
    // The WAN interface, also when none is named yet; true.
    bool getLinkedElements(std::vector<std::string>& names) override;
    // Phase 5: NAT.
    void pushSettings(int phase, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "Add WAN_Interface" while none is named, "Remove WAN_Interface" while one is.
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent, router and, when named, the quoted WAN interface.
    std::string buildNewCommand() override;
    bool validate(std::string& error) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    const std::string& getWanInterface() const { return wanInterface; }

private:
    std::string wanInterface;
    // Off until set, as the agent's layer starts.
    bool nat = false;
};

// The element of the agent's "dns" layer (type key "dns"): no parameters of its own and no
// place in a stack (the factory does not make it).
class dnsElement : public networkElement {
public:
    dnsElement(clientIf* client, const std::string& name) : networkElement("dns", client, false) { setName(name); }

    static std::string typeKey() { return "dns"; }

    std::string getDisplayName() override { return "DNS"; }
};

// Which row of a reference parameter the view asks about: the name without its "Add " or
// "Remove " prefix, and whether it was the remove row (a name without prefix adds).
std::string referenceRow(const std::string& row, bool& removing);

} // namespace vq
