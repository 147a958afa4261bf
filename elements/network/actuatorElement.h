#pragma once
// The element of an "iotActuator" layer: an emulated IoT actuator whose entries peers may read
// and set over the CoAP, MQTT, HTTP or cloud element below it. The user picks the entries from a
// fixed catalogue; at apply they go to the layer as one "List" of entry texts.
#include "elements/network/sensorElement.h"

#include <string>
#include <vector>

namespace vq {

class actuatorElement : public networkElement {
public:
    actuatorElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "iotActuator"; }
    static const std::vector<catalogueList::kind>& entries();

    std::string getDisplayName() override;
    // The entries not picked yet; for "Remove Actuator_List" the entries picked.
    bool getChoices(const std::string& name, std::vector<std::string>& choices) override;
    bool getChoices(const std::string& name, std::vector<std::string>& choices, bool present);
    bool isParameterEnabled(const initParam& parameter) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool validate(std::string& error) override;
    // Phase 5: "List" when a known entry is picked.
    void pushSettings(int phase, replyCallback callback) override;
    // On http, mqtt, aws, azure or coap (with the strict flag, one without children yet).
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    catalogueList actuators{entries(), {}};
};

} // namespace vq
