#include "elements/network/dhcpElement.h"
#include "elements/parameterNumber.h"

#include <cstdlib>

namespace vq {

dhcpElement::dhcpElement(clientIf* client, const std::string& name) : networkElement("dhcp", client, false) {
    setName(name);
    using k = initParam::kindCode;
    declare("Address", k::text);
    declare("Renewal", k::count);
    declare("Lease", k::count);
    declare("Rebind", k::count);
    declare("New_Address_On_Renewal", k::boolean);
    declare("Range", k::text);
    declare("Netmask", k::text);
    declare("Domain_Name", k::text);
    declare("DNS", k::text);
}

std::string dhcpElement::getDisplayName() {
    return "DHCP";
}

void dhcpElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Address", address, callback);
        setRuntimeParameter("Range", range, callback);
        setRuntimeParameter("Netmask", netmask, callback);
        setRuntimeParameter("Domain_Name", domainName, callback);
        std::string support;
        getParameter("Server_Support", support);
        setRuntimeParameter("Server_Support", support, callback);
        setRuntimeParameter("DNS", dns, callback);
    }
    setRuntimeParameter("Renewal", std::to_string(renewal), callback);
    setRuntimeParameter("Lease", std::to_string(lease), callback);
    setRuntimeParameter("Rebind", std::to_string(rebind), callback);
    setRuntimeParameter("New_Address_On_Renewal", newAddressOnRenewal ? "1" : "0", callback);
    networkElement::pushSettings(phase, callback);
}

bool dhcpElement::setParameter(const std::string& paramName, const std::string& value) {
    struct textEntry {
        const char* name;
        std::string* text;
    };
    for (const textEntry& t : {textEntry{"Address", &address}, textEntry{"Range", &range},
                               textEntry{"Netmask", &netmask}, textEntry{"DNS", &dns},
                               textEntry{"Domain_Name", &domainName}}) {
        if (paramName == t.name) {
            *t.text = value;
            return true;
        }
    }
    if (paramName == "New_Address_On_Renewal") return storeFlag(value, newAddressOnRenewal);
    for (auto [timerName, timer] : {std::pair{"Rebind", &rebind}, {"Lease", &lease}, {"Renewal", &renewal}}) {
        if (paramName != timerName) continue;
        // A number beyond 32 bits is refused; one below 50 seconds is raised to 50.
        int32_t n = 0;
        if (!storeNumber(value, n)) return false;
        *timer = n < 50 ? 50 : n;
        return true;
    }
    if (paramName == "Server_Support") {
        serverSupport = value == "1";
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool dhcpElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Address") value = address;
    else if (paramName == "Range") value = range;
    else if (paramName == "Netmask") value = netmask;
    else if (paramName == "DNS") value = dns;
    else if (paramName == "Domain_Name") value = domainName;
    else if (paramName == "Lease") value = std::to_string(lease);
    else if (paramName == "Rebind") value = std::to_string(rebind);
    else if (paramName == "Renewal") value = std::to_string(renewal);
    else if (paramName == "New_Address_On_Renewal") value = newAddressOnRenewal ? "1" : "0";
    else if (paramName == "Server_Support") value = serverSupport ? "1" : "0";
    else return networkElement::getParameter(paramName, value);
    return true;
}

std::string dhcpElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " dhcp";
}

bool dhcpElement::validate(std::string& error) {
    for (auto [text, message] : {std::pair{&address, "LAN L3 Addr not set"}, {&range, "LAN Range Addr not set"},
                                 {&netmask, "LAN Netmask Addr not set"}, {&dns, "LAN DNS not set"},
                                 {&domainName, "LAN Domain Name not set"}}) {
        if (text->empty()) {
            error = message;
            return false;
        }
    }
    return true;
}

bool dhcpElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "udp" && (!exclusive || candidate->getChildren().empty()))
        return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
