#pragma once
// The element of an "spi" layer: an SPI bus of the agent machine, or an emulated one. Device,
// mode, speed and word size travel in the "new" command; the emulation switch and the
// publishing topic are pushed at apply. It may stand anywhere, also with nothing below.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class spiElement : public networkElement {
public:
    spiElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "spi"; }

    std::string getDisplayName() override;
    // Mode 0 to 4, BitsPerWord 2 to 32, Speed 0 and up; other values are refused.
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // The Device row is off while the bus is emulated.
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent (or none), "spi", then the quoted device, mode, speed,
    // word size and topic.
    std::string buildNewCommand() override;
    bool validate(std::string& error) override;
    // Phase 5: Virtual and Topic.
    void pushSettings(int phase, replyCallback callback) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    std::string device = "/dev/spidev0.0";
    int32_t mode = 0;
    int32_t speed = 1000000;
    int32_t bitsPerWord = 8;
    std::string topic;
    bool isVirtual = false;
};

} // namespace vq
