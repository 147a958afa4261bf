#include "elements/network/loraElement.h"

#include "elements/network/radioLinkRules.h"

#include <utility>

namespace vq {

loraElement::loraElement(clientIf* client, const std::string& name) : networkElement("lora", client, false) {
    setName(name);
    address = uint16_t(10 + loraCounter.load());
    declare("PCAP_Filename", initParam::saveFile)->setFileFilter(linkCapture::fileFilter);
    declare("Start_PCAP", initParam::boolean);
    declare("PCAP_Broadcast", initParam::boolean);
    declare("Address", initParam::radioSetting);
    declare("Dest_Address", initParam::radioSetting);
    declare("Network_Id", initParam::integer);
    declare("Spreading_Factor", initParam::radioSetting);
    declare("Coding_Rate", initParam::radioSetting);
    declare("Programmed_Preamble", initParam::radioSetting);
    paramRef width = declare("Bandwidth", initParam::choice);
    for (const char* choice : {"7.8 KHz", "10.4 KHz", "15.6 KHz", "20.8 KHz", "31.25 KHz", "41.7 KHz", "62.5 KHz",
                               "125 KHz", "250 KHz", "500 KHz"})
        width->addChoice(choice);
    paramRef ism = declare("ISM_Band", initParam::choice);
    ism->addChoice("470 MHz");
    ism->addChoice("915 MHz");
}

void loraElement::onCreated() {
    instanceNumber = loraCounter.fetch_add(1);
}

std::string loraElement::getDisplayName() {
    return "LoRa";
}

void loraElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) setRuntimeParameter("Dest_Address", std::to_string(destAddress), callback);
    networkElement::pushSettings(phase, callback);
}

bool loraElement::makeAdditional(std::string& error, replyCallback callback) {
    capture.sendSettings(*this, callback);
    return networkElement::makeAdditional(error, callback);
}

bool loraElement::setParameter(const std::string& paramName, const std::string& value) {
    auto store16 = [&](uint16_t& member) {
        int64_t number = 0;
        if (!readNumber(value, 10, 0, 0xffff, number)) return false;
        member = uint16_t(number);
        return true;
    };
    auto store8 = [&](uint8_t& member, int64_t highest) {
        int64_t number = 0;
        if (!readNumber(value, 10, 0, highest, number)) return false;
        member = uint8_t(number);
        return true;
    };
    if (paramName == "Address") return store16(address);
    if (paramName == "Dest_Address") return store16(destAddress);
    if (paramName == "Network_Id") return store8(networkId, 255);
    if (paramName == "Spreading_Factor") return store8(spreadingFactor, 255);
    if (paramName == "Coding_Rate") return store8(codingRate, 255);
    if (paramName == "Programmed_Preamble") return store8(preamble, 255);
    if (paramName == "Bandwidth") return store8(bandwidth, 9);
    if (paramName == "ISM_Band") return store8(band, 1);
    if (capture.setParameter(paramName, value)) return true;
    return networkElement::setParameter(paramName, value);
}

bool loraElement::getParameter(const std::string& paramName, std::string& value) {
    const std::pair<const char*, unsigned> numbers[] = {
        {"Address", address},          {"Dest_Address", destAddress},
        {"Network_Id", networkId},     {"Spreading_Factor", spreadingFactor},
        {"Coding_Rate", codingRate},   {"Programmed_Preamble", preamble},
        {"Bandwidth", bandwidth},      {"ISM_Band", band},
    };
    for (const auto& [key, number] : numbers)
        if (paramName == key) {
            value = std::to_string(number);
            return true;
        }
    if (capture.getParameter(paramName, value)) return true;
    return networkElement::getParameter(paramName, value);
}

std::string loraElement::buildNewCommand() {
    std::string line = "new/" + getName() + " " + getParentName() + " lora";
    for (unsigned number : {unsigned(address), unsigned(networkId), unsigned(spreadingFactor), unsigned(codingRate),
                            unsigned(preamble), unsigned(bandwidth), unsigned(band)})
        line += " " + std::to_string(number);
    return line;
}

bool loraElement::stop(replyCallback callback) {
    capture.fetch(*this, callback);
    return networkElement::stop(callback);
}

bool loraElement::canAttach(networkElement* candidate, bool exclusive) {
    if (isInterfaceNamed(candidate, {"RYLR896+LoRa", "Virtual-LoRa"})) return candidate->getChildren().empty();
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
