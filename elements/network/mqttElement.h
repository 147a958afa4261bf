#pragma once
// The element of an "mqtt" layer: an MQTT client (or broker) over a tcp or tls element. Its
// broker, identity, credentials, topic and switches go to the layer as run-time settings.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class mqttElement : public networkElement {
public:
    mqttElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "mqtt"; }

    std::string getDisplayName() override;
    // Phase 5: the texts and numbers; every phase: the two Enable switches.
    void pushSettings(int phase, replyCallback callback) override;
    // On a tcp or tls element (with the strict flag, one without children yet).
    bool canAttach(networkElement* candidate, bool exclusive) override;
    bool stop(replyCallback callback) override;
    bool validate(std::string& error) override;
    // Texts as they come; switches from a whole number; QoS and Persistence only "0", "1" or "2".
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // The element offers no actions of its own and takes no events.
    bool isActionAvailable(const queryParam& action) override;
    bool onEvent(const std::string& text) override;

private:
    std::string url;
    std::string clientId;
    std::string username;
    std::string topic;
    std::string password;
    int32_t persistence = 0;
    int32_t keepAliveInterval = 20;
    bool cleanSession = true;
    bool broker = true;
    int32_t qos = 0;
    bool retain = false;
    bool enablePublish = false;
    bool enableSubscribe = false;
};

// The stacking rule the mqtt and http elements share: on a tcp or tls element, which with the
// strict flag must carry no child yet; anything else as the base decides.
bool canStandOnStream(networkElement& element, networkElement* candidate, bool exclusive);

} // namespace vq
