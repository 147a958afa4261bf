#pragma once
// The element of an "ads1015" layer: an emulated analog-to-digital converter chip on an I2C bus
// element, at the default bus address 0x48.
#include "elements/network/ioSensorElement.h"

#include <string>

namespace vq {

class ads1015Element : public ioSensorElement {
public:
    ads1015Element(clientIf* client, const std::string& name);

    static std::string typeKey() { return "ads1015"; }
    static constexpr uint32_t defaultAddress = 72;

    std::string getDisplayName() override;
    // Reading Address on a bus at address 0 sets the default address.
    bool getParameter(const std::string& name, std::string& value) override;
    bool validate(std::string& error) override;
    // "new/" quoted name, quoted parent (or none), ads1015 and the period.
    std::string buildNewCommand() override;
};

} // namespace vq
