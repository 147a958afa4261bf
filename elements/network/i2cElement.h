#pragma once
// The element of an "i2c" layer: an I2C bus of the agent machine, or an emulated one. The
// address of the peripheral and the device file travel in the "new" command; the emulation
// switch and the publishing topic are pushed at apply. Sensor chip elements above it show and
// edit these settings as their own. It may stand anywhere, also with nothing below.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class i2cElement : public networkElement {
public:
    i2cElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "i2c"; }

    std::string getDisplayName() override;
    // Address: hexadecimal after "0x", else decimal, 0 to 0xFFFFFFFF; Virtual on for a number
    // other than 0.
    bool setParameter(const std::string& name, const std::string& value) override;
    // Address as "0x" and lower-case hexadecimal digits.
    bool getParameter(const std::string& name, std::string& value) override;
    // The Device row is off while the bus is emulated.
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent (or none), "i2c", then the quoted decimal address,
    // device and topic.
    std::string buildNewCommand() override;
    bool validate(std::string& error) override;
    // Phase 5: Virtual and Topic.
    void pushSettings(int phase, replyCallback callback) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    uint32_t address = 0;
    std::string device = "/dev/i2c-1";
    std::string topic;
    bool isVirtual = false;
};

// A bus's Virtual switch: on for a text whose leading number is not 0.
bool readVirtualSwitch(const std::string& value, bool& member);

} // namespace vq
