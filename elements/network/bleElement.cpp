#include "elements/network/bleElement.h"

#include "core/util/addressText.h"
#include "core/util/textConversion.h"
#include "elements/elementActions.h"
#include "elements/network/radioLinkRules.h"

namespace vq {

namespace {

const char* const fixedAddressDongles[] = {"CC2540+BLE", "CC2640+BLE"};

bool onDongleWithFixedAddress(networkElement* element) {
    for (const char* dongle : fixedAddressDongles)
        if (standsOnInterface(element, dongle)) return true;
    return false;
}

} // namespace

bleElement::bleElement(clientIf* client, const std::string& name) : networkElement("ble", client, false) {
    setName(name);
    // The words in the order of the class's registration; the four device words are sent as they
    // stand and answer with the agent's reply.
    appendActionWords(*this, "bleElement", actionMoment::construction, [](const std::string& word) -> actionHandler {
        if (word == "Connect") return [](networkElement* e) { return static_cast<bleElement*>(e)->connect(nullptr); };
        if (word == "Start_PCAP")
            return [](networkElement* e) { return static_cast<bleElement*>(e)->startPcap(nullptr); };
        if (word == "Stop_PCAP") return [](networkElement* e) { return static_cast<bleElement*>(e)->stopPcap(nullptr); };
        return [word](networkElement* e) { return runActionOperation(*e, "bleElement", word, nullptr, nullptr); };
    });
    declare("PCAP_Filename", initParam::saveFile)->setFileFilter(linkCapture::fileFilter);
    declare("Start_PCAP", initParam::boolean);
    declare("PCAP_Broadcast", initParam::boolean);
    declare("Connect", initParam::boolean);
    declare("Dest_BD_Address", initParam::text);
    declare("IETF_IoT", initParam::boolean);
    declare("BD_Address", initParam::text);
    paramRef roles = declare("Role", initParam::choice);
    roles->addChoice("Master");
    roles->addChoice("Slave");
}

void bleElement::onCreated() {
    instanceNumber = bleCounter.fetch_add(1);
}

std::string bleElement::getDisplayName() {
    return "BLE";
}

bool bleElement::connect(replyCallback callback) {
    query("Connect", false, callback);
    return true;
}

void bleElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Dest_BD_Address", destBdAddress, callback);
        setRuntimeParameter("Role", std::to_string(role), callback);
        setRuntimeParameter("IETF_IoT", ietfIoT ? "1" : "0", callback);
        // These dongles bring an address of their own: the element no longer offers or saves one.
        if (onDongleWithFixedAddress(this)) removeParameter("BD_Address");
        if (connectAtApply && !destBdAddress.empty() && !bdAddress.empty() && role == 0) connect(callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool bleElement::makeAdditional(std::string& error, replyCallback callback) {
    capture.sendSettings(*this, callback);
    return networkElement::makeAdditional(error, callback);
}

bool bleElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Dest_BD_Address") {
        destBdAddress = value;
        return true;
    }
    if (paramName == "BD_Address") {
        bdAddress = value;
        return true;
    }
    if (paramName == "Role") {
        int64_t number = 0;
        if (!readNumber(value, 10, 0, 1, number)) return false;
        role = int32_t(number);
        return true;
    }
    if (paramName == "Connect") {
        connectAtApply = value == "1";
        return true;
    }
    if (paramName == "IETF_IoT") {
        return storeFlag(value, ietfIoT);
    }
    if (capture.setParameter(paramName, value)) return true;
    return networkElement::setParameter(paramName, value);
}

bool bleElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Dest_BD_Address") {
        value = destBdAddress;
        return true;
    }
    if (paramName == "Connect") {
        value = connectAtApply ? "1" : "0";
        return true;
    }
    if (paramName == "BD_Address") {
        if (bdAddress.empty()) {
            uint8_t bytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
            bytes[5] = uint8_t(bytes[5] + uint32_t(instanceNumber));
            macToText(bytes, bdAddress, true, false);
        }
        value = bdAddress;
        return true;
    }
    if (paramName == "Role") {
        if (standsOnInterface(this, "CC2640+BLE")) {
            value = "0";
            return true;
        }
        if (standsOnInterface(this, "NRF52840+BLE")) {
            // The dongle decides its role; the agent's layer tells which one it took.
            const std::string running = getRuntimeParameter("Role", nullptr);
            if (!running.empty()) {
                role = toInt(running.c_str()) != 0 ? 1 : 0;
                value = running;
                return true;
            }
        }
        value = std::to_string(role);
        return true;
    }
    if (paramName == "IETF_IoT") {
        if (standsOnInterface(this, "CC2540+BLE")) value = "0";
        else if (standsOnInterface(this, "CC2640+BLE") || standsOnInterface(this, "NRF52840+BLE")) value = "1";
        else value = ietfIoT ? "1" : "0";
        return true;
    }
    if (capture.getParameter(paramName, value)) return true;
    return networkElement::getParameter(paramName, value);
}

bool bleElement::isActionAvailable(const queryParam& action) {
    const std::string& name = action.name;
    bool available = false;
    if (findAncestorByType("ethernet")) {
        if (capture.isActionAvailable(name, available)) return available;
        return networkElement::isActionAvailable(action);
    }
    if (capture.isActionAvailable(name, available)) return available;
    auto runtime = [&](const char* parameter) { return toInt(getRuntimeParameter(parameter, nullptr).c_str()); };
    if (name == "Enable_Loopback") available = role == 0 && runtime("Loopback") == 0;
    else if (name == "Disable_Loopback") available = role == 0 && runtime("Loopback") != 0;
    else if (name == "Connect") available = !destBdAddress.empty() && role == 0 && runtime("Connected") == 0;
    else if (name == "Disconnect") available = runtime("Connected") != 0;
    else if (name == "Scan") available = role == 0 && runtime("Connected") == 0 && runtime("Scanning") == 0;
    return available || networkElement::isActionAvailable(action);
}

bool bleElement::isParameterEnabled(const initParam& parameter) {
    const std::string& name = parameter.name;
    if (name == "IETF_IoT")
        return !standsOnInterface(this, "NRF52840+BLE") && !standsOnInterface(this, "CC2540+BLE") &&
               !standsOnInterface(this, "CC2640+BLE");
    if (name == "Connect") return !destBdAddress.empty() && !bdAddress.empty() && role == 0;
    if (name == "Dest_BD_Address") return role == 0;
    if (name == "Role" && (standsOnInterface(this, "CC2640+BLE") || standsOnInterface(this, "NRF52840+BLE")))
        return false;
    return networkElement::isParameterEnabled(parameter);
}

std::string bleElement::buildNewCommand() {
    std::string address;
    getParameter("BD_Address", address);
    return "new/" + getName() + " " + getParentName() + " ble " + commandWord(address);
}

bool bleElement::stop(replyCallback callback) {
    capture.fetch(*this, callback);
    return networkElement::stop(callback);
}

bool bleElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate) {
        const std::string& type = candidate->getTypeKey();
        if (type == "virtualPhy" || type == "ethernet") return true;
        if (isInterfaceNamed(candidate, {"CC2540+BLE", "NRF52840+BLE", "CC2640+BLE", "Virtual-BLE"}))
            return candidate->getChildren().empty();
    }
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
