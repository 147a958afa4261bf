#include "elements/network/mqttElement.h"

#include "elements/parameterNumber.h"

namespace vq {

namespace {

// A choice index of three entries: exactly "0", "1" or "2".
bool storeChoice3(const std::string& value, int32_t& member) {
    if (value.size() != 1 || value[0] < '0' || value[0] > '2') return false;
    member = value[0] - '0';
    return true;
}

} // namespace

bool canStandOnStream(networkElement& element, networkElement* candidate, bool exclusive) {
    if (candidate) {
        const std::string& type = candidate->getTypeKey();
        if ((type == "tcp" || type == "tls") && (!exclusive || candidate->getChildren().empty())) return true;
    }
    return element.networkElement::canAttach(candidate, exclusive);
}

mqttElement::mqttElement(clientIf* client, const std::string& name) : networkElement("mqtt", client, true) {
    setName(name);
    setDefaultPorts(1883, 1883, 0, 0);
    mqttElement::stop(nullptr);
    declare("Url", initParam::text);
    declare("ClientId", initParam::text);
    declare("Username", initParam::text);
    declare("Topic", initParam::text);
    declare("Password", initParam::text, false, true);
    declare("Enable_Publish", initParam::boolean);
    declare("Enable_Subscribe", initParam::boolean);
    paramRef p = declare("Persistence", initParam::choice);
    for (const char* choice : {"Default", "None", "User"}) p->addChoice(choice);
    p = declare("QoS", initParam::choice);
    for (const char* choice : {"At Most Once", "At Least Once", "Exactly Once"}) p->addChoice(choice);
    declare("Retain", initParam::boolean);
    declare("Clean_Session", initParam::boolean);
    declare("Broker", initParam::boolean);
    declare("KeepAlive_Interval", initParam::text);
}

std::string mqttElement::getDisplayName() {
    return "MQTT";
}

void mqttElement::pushSettings(int phase, replyCallback callback) {
    auto number = [](int64_t n) { return std::to_string(n); };
    if (phase == 5) {
        // The layer connects as soon as it has a Url and a switch on: the switches stay off
        // until every connection setting has gone, or it would connect with some of them.
        setRuntimeParameter("Enable_Publish", "0", callback);
        setRuntimeParameter("Enable_Subscribe", "0", callback);
        setRuntimeParameter("Url", url, callback);
        setRuntimeParameter("ClientId", clientId, callback);
        setRuntimeParameter("Username", username, callback);
        setRuntimeParameter("Topic", topic, callback);
        setRuntimeParameter("Password", password, callback);
        setRuntimeParameter("QoS", number(qos), callback);
        setRuntimeParameter("Persistence", number(persistence), callback);
        setRuntimeParameter("Broker", number(broker), callback);
        setRuntimeParameter("KeepAlive_Interval", number(keepAliveInterval), callback);
        setRuntimeParameter("Clean_Session", number(cleanSession), callback);
        setRuntimeParameter("Retain", number(retain), callback);
    }
    setRuntimeParameter("Enable_Publish", number(enablePublish), callback);
    setRuntimeParameter("Enable_Subscribe", number(enableSubscribe), callback);
    networkElement::pushSettings(phase, callback);
}

bool mqttElement::canAttach(networkElement* candidate, bool exclusive) {
    return canStandOnStream(*this, candidate, exclusive);
}

bool mqttElement::stop(replyCallback callback) {
    return networkElement::stop(callback);
}

bool mqttElement::validate(std::string&) {
    return true;
}

bool mqttElement::setParameter(const std::string& paramName, const std::string& value) {
    for (auto [name, text] : {std::pair{"Url", &url}, {"ClientId", &clientId}, {"Username", &username},
                              {"Topic", &topic}, {"Password", &password}})
        if (paramName == name) {
            *text = value;
            return true;
        }
    for (auto [name, flag] : {std::pair{"Enable_Publish", &enablePublish}, {"Enable_Subscribe", &enableSubscribe},
                              {"Clean_Session", &cleanSession}, {"Broker", &broker}, {"Retain", &retain}})
        if (paramName == name) return storeFlag(value, *flag);
    if (paramName == "KeepAlive_Interval") return storeNumber(value, keepAliveInterval);
    if (paramName == "Persistence") return storeChoice3(value, persistence);
    if (paramName == "QoS") return storeChoice3(value, qos);
    return networkElement::setParameter(paramName, value);
}

bool mqttElement::getParameter(const std::string& paramName, std::string& value) {
    for (auto [name, text] : {std::pair{"Url", &url}, {"ClientId", &clientId}, {"Username", &username},
                              {"Topic", &topic}, {"Password", &password}})
        if (paramName == name) {
            value = *text;
            return true;
        }
    for (auto [name, flag] : {std::pair{"Enable_Publish", &enablePublish}, {"Enable_Subscribe", &enableSubscribe},
                              {"Clean_Session", &cleanSession}, {"Broker", &broker}, {"Retain", &retain}})
        if (paramName == name) {
            value.assign(1, *flag ? '1' : '0');
            return true;
        }
    for (auto [name, number] : {std::pair{"KeepAlive_Interval", &keepAliveInterval}, {"Persistence", &persistence},
                                {"QoS", &qos}})
        if (paramName == name) {
            value = std::to_string(*number);
            return true;
        }
    return networkElement::getParameter(paramName, value);
}

bool mqttElement::isParameterEnabled(const initParam& parameter) {
    return networkElement::isParameterEnabled(parameter);
}

bool mqttElement::isActionAvailable(const queryParam&) {
    return false;
}

bool mqttElement::onEvent(const std::string&) {
    return false;
}

} // namespace vq
