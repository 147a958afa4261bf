#include "elements/network/awsElement.h"

#include "elements/parameterNumber.h"

namespace vq {

namespace {

const char* const certificateFilter = "Certificates (*.pem *.crt *.cer);;";
const char* const keyFilter = "Keys (*.pem *.key);;";

} // namespace

// ---- shared by the cloud elements ------------------------------------------------------------------

void cloudSettings::describe(networkElement& element) {
    if (auto p = element.findParameter("Action")) {
        p->clearChoices();
        for (const char* choice : {"None", "Subscribe", "Publish"}) p->addChoice(choice);
    }
    if (auto p = element.findParameter("CA_Certificate")) p->setFileFilter(certificateFilter);
    if (auto p = element.findParameter("Client_Certificate")) p->setFileFilter(certificateFilter);
    if (auto p = element.findParameter("Client_Private_Key")) p->setFileFilter(keyFilter);
}

bool cloudSettings::set(const std::string& name, const std::string& value, const char* hostName,
                        const char* identityName, bool& handled) {
    handled = true;
    for (auto [key, text] : {std::pair{hostName, &host}, {identityName, &identity}, {"Topic", &topic},
                             {"CA_Certificate", &caCertificate}, {"Client_Certificate", &clientCertificate},
                             {"Client_Private_Key", &clientPrivateKey}})
        if (name == key) {
            *text = value;
            return true;
        }
    if (name == "Action") return storeNumber(value, action, 0, 2);
    handled = false;
    return false;
}

bool cloudSettings::get(const std::string& name, std::string& value, const char* hostName,
                        const char* identityName) const {
    for (auto [key, text] : {std::pair{hostName, &host}, {identityName, &identity}, {"Topic", &topic},
                             {"CA_Certificate", &caCertificate}, {"Client_Certificate", &clientCertificate},
                             {"Client_Private_Key", &clientPrivateKey}})
        if (name == key) {
            value = *text;
            return true;
        }
    if (name == "Action") {
        value = std::to_string(action);
        return true;
    }
    return false;
}

void cloudSettings::writeTlsFiles(networkElement& element) const {
    networkElement* tls = element.findAncestorByType("tls");
    if (!tls) return;
    if (!caCertificate.empty()) tls->setParameter("Filename_RootCA", caCertificate);
    if (!clientCertificate.empty()) tls->setParameter("Filename_Certificate", clientCertificate);
    if (!clientPrivateKey.empty()) tls->setParameter("Filename_Key", clientPrivateKey);
}

bool cloudSettings::validate(networkElement& element, std::string& error, const char* identityMessage,
                             const char* hostMessage) const {
    const std::pair<bool, const char*> checks[] = {
        {element.findAncestorByType("mqtt") != nullptr, "MQTT layer is not set"},
        {element.findAncestorByType("tls") != nullptr, "TLS layer is not set"},
        {!clientPrivateKey.empty(), "private key is not set"},
        {!caCertificate.empty(), "ca certificate is not set"},
        {!clientCertificate.empty(), "client certificate is not set"},
        {!identity.empty(), identityMessage},
        {!topic.empty(), "topic is not set"},
        {!host.empty(), hostMessage},
    };
    for (const auto& [passed, complaint] : checks)
        if (!passed) {
            error = complaint;
            return false;
        }
    error.clear();
    return true;
}

void cloudSettings::push(networkElement& element, int phase, replyCallback callback) const {
    if (phase != 5) return;
    std::vector<networkElement*> sensors;
    element.findDescendantsByType("iotSensor", sensors);
    if (!sensors.empty()) sensors.front()->setRuntimeParameter("Enable_JSON", "1", callback);
    if (networkElement* mqtt = element.findAncestorByType("mqtt")) {
        if (action == 2) mqtt->setRuntimeParameter("Enable_Publish", "1", callback);
        else if (action == 1) mqtt->setRuntimeParameter("Enable_Subscribe", "1", callback);
    }
}

// ---- aws -------------------------------------------------------------------------------------------

awsElement::awsElement(clientIf* client, const std::string& name) : networkElement("aws", client, false) {
    setName(name);
    declare("EndPoint", initParam::text);
    declare("Client_ID", initParam::text);
    declare("Topic", initParam::text);
    declare("Action", initParam::choice);
    declare("CA_Certificate", initParam::openFile);
    declare("Client_Certificate", initParam::openFile);
    declare("Client_Private_Key", initParam::openFile);
    cloudSettings::describe(*this);
}

std::string awsElement::getDisplayName() {
    return "AWS";
}

void awsElement::configureStack() {
    if (networkElement* mqtt = findAncestorByType("mqtt")) {
        mqtt->setParameter("Enable_Publish", settings.action == 2 ? "1" : "0");
        mqtt->setParameter("Enable_Subscribe", settings.action == 1 ? "1" : "0");
        if (!settings.host.empty()) mqtt->setParameter("Url", settings.host);
        if (!settings.identity.empty()) mqtt->setParameter("ClientId", settings.identity);
        if (settings.topic.empty()) {
            std::vector<networkElement*> sensors;
            findDescendantsByType("iotSensor", sensors);
            if (!sensors.empty()) sensors.front()->getParameter("Sensor_List", settings.topic);
        }
        std::string username;
        mqtt->getParameter("Username", username);
        if (username.empty()) {
            mqtt->setParameter("Username", "?SDK=C&Version=3.0.1");
            mqtt->setParameter("Password", "");
            mqtt->setParameter("Retain", "0");
            mqtt->setParameter("KeepAlive_Interval", "600");
        }
        if (!settings.topic.empty()) mqtt->setParameter("Topic", settings.topic);
    }
    settings.writeTlsFiles(*this);
}

bool awsElement::preMake(replyCallback callback) {
    configureStack();
    return networkElement::preMake(callback);
}

void awsElement::pushSettings(int phase, replyCallback callback) {
    settings.push(*this, phase, callback);
    networkElement::pushSettings(phase, callback);
}

bool awsElement::validate(std::string& error) {
    return settings.validate(*this, error, "client id is not set", "endpoint is not set");
}

bool awsElement::setParameter(const std::string& paramName, const std::string& value) {
    bool handled = false;
    const bool taken = settings.set(paramName, value, "EndPoint", "Client_ID", handled);
    if (handled) return taken;
    configureStack();
    return networkElement::setParameter(paramName, value);
}

bool awsElement::getParameter(const std::string& paramName, std::string& value) {
    if (settings.get(paramName, value, "EndPoint", "Client_ID")) return true;
    configureStack();
    return networkElement::getParameter(paramName, value);
}

bool awsElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "mqtt") return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
