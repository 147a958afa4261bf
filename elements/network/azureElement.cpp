#include "elements/network/azureElement.h"

#include <mutex>

namespace vq {

namespace {

std::mutex suffixLock;
std::string& suffixText() {
    static std::string suffix = ".azure-devices.net";
    return suffix;
}

} // namespace

std::string azureElement::hubDomainSuffix() {
    std::lock_guard hold(suffixLock);
    return suffixText();
}

void azureElement::setHubDomainSuffix(const std::string& suffix) {
    std::lock_guard hold(suffixLock);
    suffixText() = suffix;
}

azureElement::azureElement(clientIf* client, const std::string& name) : networkElement("azure", client, false) {
    setName(name);
    declare("HubName", initParam::text);
    declare("Device_Id", initParam::text);
    declare("Topic", initParam::text);
    declare("Action", initParam::choice);
    declare("CA_Certificate", initParam::openFile);
    declare("Client_Certificate", initParam::openFile);
    declare("Client_Private_Key", initParam::openFile);
    cloudSettings::describe(*this);
}

std::string azureElement::getDisplayName() {
    return "Azure";
}

void azureElement::configureStack() {
    if (networkElement* mqtt = findAncestorByType("mqtt")) {
        const std::string& hub = settings.host;
        const std::string& device = settings.identity;
        const std::string hostName = hub + hubDomainSuffix();
        if (!hub.empty()) mqtt->setParameter("Url", hostName + ":8883");
        if (!device.empty()) mqtt->setParameter("ClientId", device);
        if (!hub.empty() && !device.empty()) mqtt->setParameter("Username", hostName + "/" + device);
        mqtt->setParameter("Retain", "0");
        mqtt->setParameter("KeepAlive_Interval", "600");
        if (settings.topic.empty() && !hub.empty() && !device.empty())
            settings.topic = "devices/" + device + "/messages/events/";
        if (!settings.topic.empty()) mqtt->setParameter("Topic", settings.topic);
    }
    settings.writeTlsFiles(*this);
}

bool azureElement::preMake(replyCallback callback) {
    configureStack();
    return networkElement::preMake(callback);
}

void azureElement::pushSettings(int phase, replyCallback callback) {
    settings.push(*this, phase, callback);
    networkElement::pushSettings(phase, callback);
}

bool azureElement::validate(std::string& error) {
    return settings.validate(*this, error, "device id is not set", "hub name is not set");
}

bool azureElement::setParameter(const std::string& paramName, const std::string& value) {
    bool handled = false;
    const bool taken = settings.set(paramName, value, "HubName", "Device_Id", handled);
    if (handled) return taken;
    configureStack();
    return networkElement::setParameter(paramName, value);
}

bool azureElement::getParameter(const std::string& paramName, std::string& value) {
    if (settings.get(paramName, value, "HubName", "Device_Id")) return true;
    configureStack();
    return networkElement::getParameter(paramName, value);
}

bool azureElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "mqtt") return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
