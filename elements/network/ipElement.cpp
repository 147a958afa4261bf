#include "elements/network/ipElement.h"
#include "elements/parameterNumber.h"

#include "core/util/addressText.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/network/lowLevelIfElement.h"
#include "framework/util/urlText.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace vq {

namespace {

// The loopback adapter's network, which static defaults use.
const char* const loopbackFirstHost = "192.168.21.10";
const char* const loopbackMask = "255.255.255.0";
const char* const loopbackGateway = "192.168.21.1";
const char* const sixLowpanFirstHost = "2001::41:10";


// True when the text is a dotted IPv4 address.
bool isDottedIpv4(const std::string& text) {
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// The interface names of the agent's virtual cellular media.
bool isVirtualCellularMedium(const std::string& name) {
    return name == "Virtual-NB-IoT" || name == "Virtual-4G" || name == "Virtual-5G";
}

} // namespace

ipElement::ipElement(clientIf* client, const std::string& name, bool dhcpRequested)
    : networkElement("ip", client, false) {
    setName(name);
    setDhcp(dhcpRequested);
    linkLocal = false;
    osIcmp = false;
    ipv6 = false;
    range = 1;
    skip = 1;
    loopback = false;
    prefixLength = 64;
    pingAddress.clear();
    avoidOverlapping = true;
    allowRandomAddresses = true;

    using k = initParam::kindCode;
    paramRef dhcpParam = declare("DHCP", k::boolean);
    declare("Dest_Address", k::optionalAddress);
    // These are offered only while DHCP is off.
    for (const char* off : {"Address", "Mask", "Ping_Address", "Default_Gateway", "DNS_Server"})
        declare(off, k::optionalAddress)->disabling = dhcpParam;
    for (const char* off : {"Range", "Prefix_Length", "Skip"}) declare(off, k::count)->disabling = dhcpParam;
    for (const char* flag : {"Loopback", "Allow_Random_Addresses", "Link-Local", "IPv6", "Avoid_L3_Overlapping",
                             "OS_ICMP"})
        declare(flag, k::boolean);

    addAction("Get_IP", [](networkElement* e) { return static_cast<ipElement*>(e)->getIp(nullptr); });
    addAction("Renew_IP", [](networkElement* e) { return static_cast<ipElement*>(e)->renewIp(nullptr); });
    addAction("Ping", [](networkElement* e) { return static_cast<ipElement*>(e)->ping(); });
    addAction("Release_IP", [](networkElement* e) { return static_cast<ipElement*>(e)->releaseIp(nullptr); });
}

bool ipElement::isEmulated() {
    return !isOsTransport();
}

std::string ipElement::loopbackHostAddress() const {
    // One 32-bit number in host order, so that the index carries into the third byte.
    in_addr first{};
    inet_pton(AF_INET, loopbackFirstHost, &first);
    const uint32_t host = ntohl(first.s_addr) + uint32_t(instanceNumber);
    in_addr sum{};
    sum.s_addr = htonl(host);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sum, text, sizeof text);
    return text;
}

std::string ipElement::sixLowpanAddress() const {
    std::string text = sixLowpanFirstHost;
    normalizeIpv6Text(text);
    uint8_t bytes[16] = {};
    if (!textToIpv6(text.c_str(), bytes)) return sixLowpanFirstHost;
    bytes[15] = uint8_t(bytes[15] + uint32_t(instanceNumber));   // the last byte alone, no carry
    ipv6ToText(bytes, text);
    compressIpv6Text(text);
    return text;
}

void ipElement::followSubnet() {
    if (!gatewayDefaulted) return;
    in_addr host{}, netmask{}, current{};
    if (inet_pton(AF_INET, address.c_str(), &host) != 1 || inet_pton(AF_INET, mask.c_str(), &netmask) != 1) return;
    const uint32_t hostBits = ntohl(host.s_addr), maskBits = ntohl(netmask.s_addr);
    // A gateway already on the subnet stays; a subnet without room for two hosts has none to offer.
    if (inet_pton(AF_INET, gateway.c_str(), &current) == 1 && (ntohl(current.s_addr) & maskBits) == (hostBits & maskBits))
        return;
    if (~maskBits < 3) return;
    // The subnet's first host, or its last when that is the element's own address.
    uint32_t chosen = (hostBits & maskBits) + 1;
    if (chosen == hostBits) chosen = (hostBits | ~maskBits) - 1;
    in_addr result{};
    result.s_addr = htonl(chosen);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &result, text, sizeof text);
    gateway = text;
}

bool ipElement::initialize() {
    auto* phy = dynamic_cast<lowLevelIfElement*>(findAncestorByType(lowLevelIfElement::typeKey()));
    if (phy && phy->isLoopbackAdapter()) {
        dhcp = false;
        if (address.empty()) {
            address = loopbackHostAddress();
            ipv6 = false;
        }
    }
    return networkElement::initialize();
}

void ipElement::onCreated() {
    instanceNumber = ipCounter.fetch_add(1);
}

std::string ipElement::getDisplayName() {
    return "IP";
}

void ipElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
        setRuntimeParameter("OS_ICMP", flag(osIcmp), callback);
        setRuntimeParameter("Avoid_L3_Overlapping", flag(avoidOverlapping), callback);
        setRuntimeParameter("Dest_Address", destAddress, callback);
        setRuntimeParameter("Allow_Random_Addresses", flag(allowRandomAddresses), callback);
        setRuntimeParameter("Loopback", flag(loopback), callback);
    }
    networkElement::pushSettings(phase, callback);
}

void ipElement::setDhcp(bool on) {
    if (findAncestorByType("802154")) on = false;
    if (on) {
        linkLocal = false;
        range = 1;
    } else {
        if (address.empty()) address = loopbackFirstHost;
        if (mask.empty()) mask = loopbackMask;
        if (gateway.empty()) {
            gateway = loopbackGateway;
            gatewayDefaulted = true;
            followSubnet();
        }
    }
    dhcp = on;
}

void ipElement::setLinkLocal(bool on) {
    if (on) {
        dhcp = false;
        range = 1;
    }
    linkLocal = on;
}

bool ipElement::setRange(int32_t count) {
    // Under DHCP the range stays as it is (a saved file gives it back unchanged).
    if (count < 1 || count > 65534 || (dhcp && count != range)) return false;
    range = count;
    return true;
}

bool ipElement::setPrefixLength(int32_t length) {
    if (length < 0 || length > 64) return false;
    prefixLength = length;
    return true;
}

bool ipElement::setSkip(int32_t count) {
    if (count < 1 || count > 65534) return false;
    skip = count;
    return true;
}

bool ipElement::setParameter(const std::string& paramName, const std::string& value) {
    struct textEntry {
        const char* name;
        std::string* text;
    };
    for (const textEntry& t : {textEntry{"Address", &address}, textEntry{"Dest_Address", &destAddress},
                               textEntry{"Mask", &mask}, textEntry{"Ping_Address", &pingAddress},
                               textEntry{"Default_Gateway", &gateway}, textEntry{"DNS_Server", &dnsServer}}) {
        if (paramName == t.name) {
            *t.text = value;
            if (t.text == &gateway) gatewayDefaulted = false;
            if (t.text == &address || t.text == &mask) followSubnet();
            return true;
        }
    }
    if (paramName == "Range" || paramName == "Prefix_Length" || paramName == "Skip") {
        int32_t n = 0;
        if (!storeNumber(value, n)) return false;
        if (paramName == "Range") return setRange(n);
        if (paramName == "Prefix_Length") return setPrefixLength(n);
        return setSkip(n);
    }
    const bool on = value == "1";
    if (paramName == "DHCP") {
        setDhcp(on);
        return true;
    }
    if (paramName == "Link-Local") {
        setLinkLocal(on);
        return true;
    }
    struct flagEntry {
        const char* name;
        bool* flag;
    };
    for (const flagEntry& f : {flagEntry{"IPv6", &ipv6}, flagEntry{"Loopback", &loopback},
                               flagEntry{"Allow_Random_Addresses", &allowRandomAddresses},
                               flagEntry{"Avoid_L3_Overlapping", &avoidOverlapping}, flagEntry{"OS_ICMP", &osIcmp}}) {
        if (paramName == f.name) {
            *f.flag = on;
            return true;
        }
    }
    return networkElement::setParameter(paramName, value);
}

bool ipElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Address") {
        auto* phy = dynamic_cast<lowLevelIfElement*>(findAncestorByType(lowLevelIfElement::typeKey()));
        if (phy && phy->isLoopbackAdapter() && address.empty()) {
            dhcp = false;
            address = loopbackHostAddress();
            mask = loopbackMask;
            gateway = loopbackGateway;
            gatewayDefaulted = true;
            ipv6 = false;
        }
        if ((findAncestorByType("6lowpan") || findAncestorByType("6lobtle")) && address.empty()) {
            address = sixLowpanAddress();
            ipv6 = true;
        }
        // Over the system's own sockets the view shows the interface's address; the saved
        // configuration keeps the stored one.
        if (phy && isOsTransport() && !isSavingParameters() && !phy->getAddressList().empty())
            value = phy->getAddressList().front();
        else
            value = address;
        return true;
    }
    struct textEntry {
        const char* name;
        const std::string* text;
    };
    for (const textEntry& t : {textEntry{"Mask", &mask}, textEntry{"Ping_Address", &pingAddress},
                               textEntry{"Dest_Address", &destAddress}, textEntry{"Default_Gateway", &gateway},
                               textEntry{"DNS_Server", &dnsServer}}) {
        if (paramName == t.name) {
            value = *t.text;
            return true;
        }
    }
    if (paramName == "Range" || paramName == "Prefix_Length" || paramName == "Skip") {
        value = std::to_string(paramName == "Range" ? range : paramName == "Skip" ? skip : prefixLength);
        return true;
    }
    if (paramName == "DHCP") {
        // No DHCP over the radio links.
        if (findAncestorByType("802154") || findAncestorByType("ble") || findAncestorByType("lora")) dhcp = false;
        value = dhcp ? "1" : "0";
        return true;
    }
    struct flagEntry {
        const char* name;
        bool flag;
    };
    for (const flagEntry& f : {flagEntry{"Link-Local", linkLocal}, flagEntry{"IPv6", ipv6},
                               flagEntry{"Loopback", loopback}, flagEntry{"Allow_Random_Addresses", allowRandomAddresses},
                               flagEntry{"Avoid_L3_Overlapping", avoidOverlapping}, flagEntry{"OS_ICMP", osIcmp}}) {
        if (paramName == f.name) {
            value = f.flag ? "1" : "0";
            return true;
        }
    }
    return networkElement::getParameter(paramName, value);
}

bool ipElement::onCellularModem() {
    bool cellular = false;
    for (const char* type : {"nbiot", "ltem", "4g", "5g"}) cellular = cellular || findAncestorByType(type);
    if (!cellular) return false;
    networkElement* phy = findAncestorByType(lowLevelIfElement::typeKey());
    // Without an interface element there is no modem to tell.
    if (!phy) return false;
    return !isVirtualCellularMedium(phy->getRawName());
}

bool ipElement::isParameterEnabled(const initParam& parameter) {
    const std::string& paramName = parameter.name;
    if (paramName == "Name" || paramName == "Dest_Address") return true;
    if (isOsTransport()) return false;
    if (onCellularModem()) return false;
    if (paramName == "Mask") return !ipv6;
    if (paramName == "IPv6") {
        if (findAncestorByType("6lowpan") || findAncestorByType("6lobtle")) return false;
        return networkElement::isParameterEnabled(parameter);
    }
    if (paramName == "DHCP") return !findAncestorByType("802154") && !findAncestorByType("ble");
    if (paramName == "Prefix_Length") return ipv6;
    if (paramName == "Default_Gateway") return !ipv6;
    if (paramName == "Address") return !linkLocal && !dhcp;
    if (paramName == "Allow_Random_Addresses" || paramName == "Avoid_L3_Overlapping") return dhcp;
    return networkElement::isParameterEnabled(parameter);
}

std::string ipElement::buildNewCommand() {
    std::string line = "new/" + getName() + " " + getParentName() + (ipv6 ? " ipv6" : " ip");
    if (dhcp || linkLocal) return line + (dhcp ? " dhcp" : " Link-Local");
    // The agent takes a fixed IPv6 address with its prefix length, without gateway and mask.
    if (ipv6) return line + " " + commandWord(address + "/" + std::to_string(prefixLength));
    std::string first = address;
    if (uint32_t(range) >= 2) first += "#" + std::to_string(range) + "/" + std::to_string(skip);
    line += " " + commandWord(first) + " " + commandWord(gateway) + " " + commandWord(mask);
    if (!dnsServer.empty()) line += " " + commandWord(dnsServer);
    return line;
}

bool ipElement::validate(std::string& error) {
    if (isOsTransport()) return true;
    if (!dhcp && !ipv6 && !linkLocal) {
        if (mask.empty()) {
            if (address.empty() || !isDottedIpv4(address)) {
                error = "mask not set!";
                return false;
            }
            // The classful mask of the address.
            const int first = toInt(address.c_str());
            mask = first < 128 ? "255.0.0.0" : first < 192 ? "255.255.0.0" : "255.255.255.0";
        }
        if (gateway.empty()) {
            error = "gateway not set!";
            return false;
        }
    }
    if (dhcp || linkLocal) return true;
    bool isV6 = false;
    if (address.empty() || !isIpAddress(address.c_str(), isV6)) {
        error = "invalid ip address";
        return false;
    }
    if (isV6 != ipv6) {
        error = ipv6 ? "the address is not a valid IPv6 address" : "the address is not a valid IPv4 address";
        return false;
    }
    return true;
}

bool ipElement::isActionAvailable(const queryParam& action) {
    const std::string& name = action.name;
    if (dhcp && (name == "Get_IP" || name == "Renew_IP" || name == "Release_IP")) {
        const bool leased = getRuntimeAddress(nullptr) != "0.0.0.0";
        return name == "Get_IP" ? !leased : leased;
    }
    if (name == "Ping") return true;
    return networkElement::isActionAvailable(action);
}

bool ipElement::event(const std::string& text) {
    if (text.find("pingResult") != std::string::npos) {
        std::vector<std::string> fields;
        if (matchPattern(text, "# # #", fields) && fields.size() >= 3) setLastPingResult(toInt(fields[2].c_str()));
    }
    return networkElement::event(text);
}

bool ipElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate) {
        const std::string& type = candidate->getTypeKey();
        if (type == "ethernet") return true;
        for (const char* link : {"6lowpan", "nbiot", "4g", "ltem", "6lobtle"})
            if (type == link && candidate->getChildren().empty()) return true;
    }
    return networkElement::canAttach(candidate, exclusive);
}

bool ipElement::ping() {
    setLastPingResult(-1);
    if (link) link->showCommand("Ping " + pingAddress);
    return true;
}

std::string ipElement::sendPing(const std::string& address) {
    return query("Ping " + address, false, nullptr);
}

bool ipElement::getIp(replyCallback callback) {
    return !query("Get_IP", false, callback).empty();
}

bool ipElement::renewIp(replyCallback callback) {
    return !query("Renew_IP", false, callback).empty();
}

bool ipElement::releaseIp(replyCallback callback) {
    return !query("Release_IP", false, callback).empty();
}

} // namespace vq
