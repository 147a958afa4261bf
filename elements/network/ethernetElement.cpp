#include "elements/network/ethernetElement.h"
#include "elements/parameterNumber.h"

#include "core/util/addressText.h"
#include "core/util/textConversion.h"
#include "elements/network/ipElement.h"
#include "elements/network/lowLevelIfElement.h"

namespace vq {

std::atomic<int32_t> ethernetElement::derivationCounter{1};

namespace {

const uint8_t generatedBase[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

// 01:02:03:04:05:06 with the number added to its last byte (8-bit wrap), in lower case.
std::string generatedMac(int32_t added) {
    uint8_t bytes[6];
    std::copy(generatedBase, generatedBase + 6, bytes);
    bytes[5] = uint8_t(bytes[5] + uint32_t(added));
    std::string text;
    macToText(bytes, text, true, false);
    return text;
}

lowLevelIfElement* interfaceAbove(networkElement* element) {
    return dynamic_cast<lowLevelIfElement*>(element->findAncestorByType(lowLevelIfElement::typeKey()));
}

} // namespace

ethernetElement::ethernetElement(clientIf* client, const std::string& name, const std::string&)
    : networkElement("ethernet", client, false) {
    setName(name);
    noEvents = true;
    addAction("Start_PCAP", [](networkElement* e) { return static_cast<ethernetElement*>(e)->startPcap(nullptr); });
    addAction("Stop_PCAP", [](networkElement* e) { return static_cast<ethernetElement*>(e)->stopPcap(nullptr); });
    declare("Address", initParam::hardwareAddress);
    declare("Range", initParam::count);
    declare("PCAP_Filename", initParam::saveFile)->setFileFilter(linkCapture::fileFilter);
    declare("Start_PCAP", initParam::boolean);
    declare("Use_Physical_L2", initParam::boolean);
    declare("PCAP_Broadcast", initParam::boolean);
    // A capture that a layer of this name left on the agent is ended (and fetched once the
    // element names a file).
    ethernetElement::stop(nullptr);
}

bool ethernetElement::isEmulated() {
    return !isOsTransport();
}

bool ethernetElement::initialize() {
    lowLevelIfElement* phy = interfaceAbove(this);
    if (phy && phy->isLoopbackAdapter() && address.empty()) {
        std::vector<networkElement*> others;
        getTopElement()->findDescendantsByType(typeKey(), others);
        for (int tried = 0; tried < 256; ++tried) {
            const std::string candidate = generatedMac(instanceNumber + tried);
            bool taken = false;
            for (networkElement* e : others) {
                auto* other = dynamic_cast<ethernetElement*>(e);
                taken = taken || (other && other != this && other->address == candidate);
            }
            if (!taken) {
                address = candidate;
                break;
            }
        }
    }
    return networkElement::initialize();
}

void ethernetElement::onCreated() {
    instanceNumber = ethernetCounter.fetch_add(1);
}

std::string ethernetElement::getDisplayName() {
    return "Ethernet";
}

bool ethernetElement::makeAdditional(std::string& error, replyCallback callback) {
    capture.sendSettings(*this, callback);
    return networkElement::makeAdditional(error, callback);
}

bool ethernetElement::setMac(const std::string& text) {
    std::string canonical;
    if (!text.empty() && !canonicalMacText(text, canonical)) return false;
    address = canonical;
    derivedFrom.clear();
    if (lowLevelIfElement* phy = interfaceAbove(this)) phy->setReassignOnLoad(false);
    return true;
}

bool ethernetElement::setRange(int32_t count) {
    if (count < 1 || count > 65534) return false;
    range = count;
    return true;
}

bool ethernetElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Address") return setMac(value);
    if (paramName == "Range") {
        int32_t range = 0;
        return storeNumber(value, range) && setRange(range);
    }
    if (paramName == "Use_Physical_L2") {
        usePhysicalL2 = value == "1";
        return true;
    }
    if (capture.setParameter(paramName, value)) return true;
    return networkElement::setParameter(paramName, value);
}

bool ethernetElement::macAddressText(std::string& value) {
    if (savingEmpty) {
        value.clear();
        return true;
    }
    networkElement* below = getParent();
    if (!below) {
        value = address;
        return true;
    }
    lowLevelIfElement* phy = interfaceAbove(this);
    // The agent's virtual Ethernet medium has no MAC address of its own (it lists its name), also
    // when a Wireshark element stands between.
    const bool onVirtualEthernet =
        below->getRawName() == "Virtual-Ethernet" || (phy && phy->getRawName() == "Virtual-Ethernet");
    const bool physicalAllowed = !phy || (!phy->isLoopbackAdapter() && !onVirtualEthernet);
    if (!physicalAllowed) usePhysicalL2 = false;
    if (physicalAllowed && phy && (usePhysicalL2 || phy->isOsTransport()) && !isSavingParameters()) {
        // The adapter's address as the agent keys it; a listing that is no MAC address is shown
        // as it came.
        if (!canonicalMacText(phy->getMacAddress(), value)) value = phy->getMacAddress();
        return true;
    }
    // An address taken or derived from another adapter than the one below now is made again.
    if (!derivedFrom.empty() && phy && physicalAllowed) {
        std::string adapter;
        if (!canonicalMacText(phy->getMacAddress(), adapter) || adapter != derivedFrom) address.clear();
    }
    if (!address.empty()) {
        value = address;
        return true;
    }
    if ((phy && phy->isLoopbackAdapter()) || onVirtualEthernet) {
        address = generatedMac(instanceNumber);
        usePhysicalL2 = false;
        value = address;
        return true;
    }
    if (!phy) return false;
    std::string mac = phy->getMacAddress();
    uint8_t bytes[6];
    derivedFrom.clear();
    canonicalMacText(mac, derivedFrom);
    if (!phy->wirelessFlag() && !derivedFrom.empty() && textToMac(mac.c_str(), bytes, false)) {
        // A wired adapter's address with a number of its own added to the last byte.
        bytes[5] = uint8_t(bytes[5] + uint32_t(derivationCounter.fetch_add(1)));
        macToText(bytes, mac, true, false);
    } else if (!derivedFrom.empty()) {
        mac = derivedFrom;
    }
    address = mac;
    value = address;
    return true;
}

bool ethernetElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Address") return macAddressText(value);
    if (paramName == "Range") {
        value = std::to_string(range);
        return true;
    }
    if (paramName == "Use_Physical_L2") {
        value = isOsTransport() || usePhysicalL2 ? "1" : "0";
        return true;
    }
    if (capture.getParameter(paramName, value)) return true;
    return networkElement::getParameter(paramName, value);
}

bool ethernetElement::isActionAvailable(const queryParam& action) {
    bool available = false;
    if (capture.isActionAvailable(action.name, available)) return available;
    return networkElement::isActionAvailable(action);
}

bool ethernetElement::isParameterEnabled(const initParam& parameter) {
    const std::string& paramName = parameter.name;
    lowLevelIfElement* phy = interfaceAbove(this);
    if (paramName == "Use_Physical_L2" && phy && phy->isLoopbackAdapter()) return false;
    if (paramName == "Name" || paramName == "PCAP_Filename") return true;
    if ((paramName == "Start_PCAP" || paramName == "Stop_PCAP") && !capture.filename.empty()) return true;
    if (phy && phy->isOsTransport()) return false;
    if (paramName == "PCAP_Broadcast") return !capture.filename.empty();
    return networkElement::isParameterEnabled(parameter);
}

std::string ethernetElement::buildNewCommand() {
    std::string mac;
    getParameter("Address", mac);
    if (range >= 2) mac += "#" + std::to_string(range);
    return "new/" + getName() + " " + getParentName() + " ethernet " + commandWord(mac);
}

bool ethernetElement::validate(std::string& error) {
    if (isOsTransport()) return true;
    std::string mac;
    getParameter("Address", mac);

    std::string names;
    int dhcpClients = 0;
    for (networkElement* child : getChildren()) {
        auto* ip = dynamic_cast<ipElement*>(child);
        if (!ip || !ip->isDhcp()) continue;
        names += (dhcpClients++ ? "/'" : "'") + child->getRawName() + "'";
    }
    if (dhcpClients >= 2) {
        error = "only one IP interface with DHCP enabled is allowed per ethernet interface. Interfaces [" + names +
                "] have DHCP enabled";
        return false;
    }

    std::vector<networkElement*> all;
    getTopElement()->findDescendantsByType(typeKey(), all);
    for (networkElement* e : all) {
        auto* other = dynamic_cast<ethernetElement*>(e);
        if (!other || other == this) continue;
        if (other->address == address && !other->usePhysicalL2 && !usePhysicalL2) {
            error = "Interface '" + other->getRawName() + "' has the same address as interface '" + getRawName() + "'";
            return false;
        }
    }
    return true;
}

bool ethernetElement::stop(replyCallback callback) {
    capture.fetch(*this, callback);
    return networkElement::stop(callback);
}

bool ethernetElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate) {
        const std::string& type = candidate->getTypeKey();
        if (type == "wireshark" || type == "phy" || type == "virtualPhy") return true;
    }
    return networkElement::canAttach(candidate, exclusive);
}

bool ethernetElement::saveParameters(std::string& text) {
    bool reassigning = false;
    for (networkElement* e = getParent(); e; e = e->getParent())
        if (auto* phy = dynamic_cast<lowLevelIfElement*>(e); phy && e->getTypeKey() == lowLevelIfElement::typeKey())
            reassigning = reassigning || phy->reassignsOnLoad();
    // The address is saved empty: it is neither the stored one nor one derived for the save.
    savingEmpty = reassigning;
    networkElement::saveParameters(text);
    savingEmpty = false;
    return true;
}

std::string ethernetElement::stripMacSeparators(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ':' && c != '-') out += c;
    return out;
}

std::string ethernetElement::insertMacColons(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i > 0 && i % 2 == 0) out += ':';
        out += text[i];
    }
    return out;
}

} // namespace vq
