#pragma once
// The element of a "gpio" layer: an emulated board of 64 general-purpose ports "P0" to "P63",
// each assigned to the input list or the output list, and the period of its pulse-width
// modulation. It may stand anywhere, also with nothing below.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class ioElement : public networkElement {
public:
    ioElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "gpio"; }

    std::string getDisplayName() override;
    // The ports free to add to the named list; for "Remove <list>" the ports in it.
    bool getChoices(const std::string& name, std::vector<std::string>& choices) override;
    // The ports in neither list (present clear) or in the named list (present set), ascending.
    bool getChoices(const std::string& name, std::vector<std::string>& choices, bool present);
    bool isParameterEnabled(const initParam& parameter) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool validate(std::string& error) override;
    // Phase 5: both lists with every port as the layer reads it ("Port 3"), then PWM_Period.
    void pushSettings(int phase, replyCallback callback) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // The list as the layer takes it: "P<n>" items as "Port <n>", joined by ",".
    static std::string layerPortList(const std::vector<std::string>& ports);

private:
    std::vector<std::string> outputPorts;
    std::vector<std::string> inputPorts;
    int32_t pwmPeriod = 100000;
};

} // namespace vq
