#include "elements/network/udpElement.h"
#include "elements/parameterNumber.h"

#include "elements/network/lowLevelIfElement.h"
#include "elements/network/tcpElement.h"

#include <bitset>
#include <cstdlib>
#include <memory>

namespace vq {

namespace {

// The ports of a udp or tcp element; false for any other element.
bool portsOf(networkElement* element, transportPorts& ports) {
    if (auto* udp = dynamic_cast<udpElement*>(element)) {
        ports = {udp->getPort(), udp->getPortRange(), udp->getPortSkip()};
        return true;
    }
    if (auto* tcp = dynamic_cast<tcpElement*>(element)) {
        ports = {tcp->getPort(), tcp->getPortRange(), tcp->getPortSkip()};
        return true;
    }
    return false;
}

// Calls visit with every port of the element, as a 16-bit value, until it answers true.
template <class F>
bool anyPort(const transportPorts& ports, F visit) {
    for (int64_t j = 0; j < int64_t(ports.range); ++j)
        if (visit(uint16_t(uint64_t(ports.port) + uint64_t(j) * uint64_t(uint32_t(ports.skip))))) return true;
    return false;
}

} // namespace

bool parsePort(const std::string& text, uint16_t& port) {
    // A value beyond 16 bits is refused instead of being cut to its low bits.
    return storeNumber(text, port);
}

std::string portRefusal(const std::string& text) {
    uint16_t port = 0;
    return parsePort(text, port) ? std::string() : numberRefusal(text, 0, 65535);
}

bool checkPortClash(networkElement& element, const transportPorts& own, std::string& error) {
    networkElement* scope = nullptr;
    auto* phy = dynamic_cast<lowLevelIfElement*>(element.findAncestorByType(lowLevelIfElement::typeKey()));
    if (phy && phy->isOsTransport()) scope = phy;
    else scope = element.findAncestorByType("ip");
    if (!scope) return true;
    const std::string& type = element.getTypeKey();
    std::vector<networkElement*> others;
    scope->findDescendantsByType(type, others);
    // Each other element's ports are marked once; the element's own ports are then looked up in
    // order, which reports the same port as comparing every pair would.
    auto used = std::make_unique<std::bitset<65536>>();
    for (networkElement* other : others) {
        transportPorts theirs;
        if (other == &element || !portsOf(other, theirs)) continue;
        used->reset();
        anyPort(theirs, [&](uint16_t q) {
            used->set(q);
            return false;
        });
        uint16_t clash = 0;
        if (anyPort(own, [&](uint16_t p) {
                clash = p;
                return used->test(p);
            })) {
            char text[64];
            snprintf(text, sizeof text, "%s port %d is already assigned to interface '", type.c_str(), int(clash));
            error = text + other->getRawName() + "'";
            return false;
        }
    }
    return true;
}

udpElement::udpElement(clientIf* client, const std::string& name, uint16_t firstPort)
    : networkElement("udp", client, false) {
    setName(name);
    port = firstPort != 0 ? firstPort : uint16_t(4000 + udpCounter.fetch_add(1));
    portRange = 1;
    portSkip = 1;
    destPort = 0;
    using k = initParam::kindCode;
    declare("Port", k::integer);
    declare("Port_Range", k::count);
    declare("Port_Skip", k::count);
    declare("Dest_Port", k::integer);
}

bool udpElement::isEmulated() {
    return !isOsTransport();
}

std::string udpElement::getDisplayName() {
    return "UDP";
}

void udpElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) setRuntimeParameter("Dest_Port", std::to_string(destPort), callback);
    networkElement::pushSettings(phase, callback);
}

bool udpElement::setPortRange(uint32_t sessions) {
    if (sessions == 0 || sessions > 65534) return false;
    portRange = int32_t(sessions);
    std::vector<networkElement*> rtp;
    findDescendantsByType("rtp", rtp);
    if (!rtp.empty()) setPortSkip(2);
    return true;
}

bool udpElement::setPortSkip(int32_t skip) {
    if (skip < 1 || skip > 65534) return false;
    portSkip = skip;
    return true;
}

bool udpElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Port") return parsePort(value, port);
    if (paramName == "Dest_Port") return parsePort(value, destPort);
    if (paramName == "Port_Range") {
        uint32_t n = 0;
        return storeNumber(value, n) && setPortRange(n);
    }
    if (paramName == "Port_Skip") {
        int32_t n = 0;
        return storeNumber(value, n) && setPortSkip(n);
    }
    return networkElement::setParameter(paramName, value);
}

std::string udpElement::valueRefusal(const std::string& paramName, const std::string& value) {
    if (paramName == "Port" || paramName == "Dest_Port") return portRefusal(value);
    return networkElement::valueRefusal(paramName, value);
}

bool udpElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Port") value = std::to_string(port);
    else if (paramName == "Port_Range") value = std::to_string(portRange);
    else if (paramName == "Dest_Port") value = std::to_string(destPort);
    else if (paramName == "Port_Skip") value = std::to_string(portSkip);
    else return networkElement::getParameter(paramName, value);
    return true;
}

void udpElement::onChildAdded(networkElement* child) {
    if (child && child->getTypeKey() == "rtp") noEvents = true;
    networkElement::onChildAdded(child);
}

bool udpElement::isParameterEnabled(const initParam& parameter) {
    const std::string& paramName = parameter.name;
    if (paramName == "Name" || paramName == "Port" || paramName == "Dest_Port") return true;
    if (findAncestorByType("nbiot") || findAncestorByType("ltem")) return false;
    if (isOsTransport()) return false;
    return networkElement::isParameterEnabled(parameter);
}

std::string udpElement::buildNewCommand() {
    std::string line = "new/" + getName() + " " + getParentName() + " udp ";
    if (uint32_t(portRange) < 2) return line + std::to_string(port);
    return line + std::to_string(port) + "#" + std::to_string(portRange) + "/" + std::to_string(portSkip);
}

bool udpElement::validate(std::string& error) {
    return checkPortClash(*this, {port, portRange, portSkip}, error);
}

bool udpElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "ip") return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
