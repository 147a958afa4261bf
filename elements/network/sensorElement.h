#pragma once
// The element of an "iotSensor" layer: an emulated IoT sensor that publishes readouts over the
// CoAP, MQTT, HTTP, cloud, UDP or IP element below it. The user picks the readouts from a fixed
// catalogue; at apply the picks go to the layer as one "List" of readout entries.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

// A list parameter whose items are picked from a fixed catalogue of kinds, each with the
// entry text it contributes to the layer's "List".
struct catalogueList {
    struct kind {
        const char* name;
        const char* entryText;
    };
    const std::vector<kind>& catalogue;
    std::vector<std::string> items;

    // The kinds, in catalogue order, whose presence in the list equals present.
    void choices(std::vector<std::string>& out, bool present) const;
    // For the "Add "/"Remove " rows of the list parameter and the row itself (as adding): whether
    // a kind is left to add or to remove. Other rows are not this list's (handled false).
    bool rowEnabled(const std::string& row, const std::string& listName, bool& handled) const;
    // The presence a choice row asks for: true for "Remove " and the name.
    static bool removing(const std::string& row, std::string& name);
    // The entry texts of the known items in list order, each followed by ">".
    std::string entryTexts() const;
};

class sensorElement : public networkElement {
public:
    sensorElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "iotSensor"; }
    static const std::vector<catalogueList::kind>& readouts();

    std::string getDisplayName() override;
    // The readouts not picked yet; for "Remove Sensor_List" the readouts picked.
    bool getChoices(const std::string& name, std::vector<std::string>& choices) override;
    // The readouts, in catalogue order, whose presence in the list equals present.
    bool getChoices(const std::string& name, std::vector<std::string>& choices, bool present);
    bool isParameterEnabled(const initParam& parameter) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool validate(std::string& error) override;
    // Phase 5: "List" when a known readout is picked, then "Refresh_Timer".
    void pushSettings(int phase, replyCallback callback) override;
    // On http, mqtt, udp, ip, aws, azure or coap (with the strict flag, one without children yet).
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    catalogueList sensors{readouts(), {}};
    int32_t refreshTimer = 3000;
};

// The stacking rule of the sensor and actuator elements over their carrier types.
bool canStandOnCarrier(networkElement& element, networkElement* candidate, bool exclusive,
                       const std::vector<std::string>& carriers);

} // namespace vq
