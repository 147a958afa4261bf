#pragma once
// The element of a "bmp280" layer: an emulated temperature and pressure sensor chip on an I2C or
// SPI bus element. Its default bus address is 0x76 and its default topic the first quantity it
// measures.
#include "elements/network/ioSensorElement.h"

#include <string>

namespace vq {

class bmp280Element : public ioSensorElement {
public:
    bmp280Element(clientIf* client, const std::string& name);

    static std::string typeKey() { return "bmp280"; }
    static constexpr uint32_t defaultAddress = 118;

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    // Reading Address on a bus at address 0 sets the default address; reading an empty Topic
    // sets "Temperature" or "Pressure".
    bool getParameter(const std::string& name, std::string& value) override;
    // Phase 5: Temperature and Pressure, then the chip's settings.
    void pushSettings(int phase, replyCallback callback) override;
    bool validate(std::string& error) override;
    // "new/" quoted name, quoted parent (or none), bmp280 and the period.
    std::string buildNewCommand() override;

private:
    bool temperature = true;
    bool pressure = false;
};

// A chip's reading of Address: a bus at address 0 is given the chip's default address first.
bool readChipAddress(ioSensorElement& chip, uint32_t defaultAddress, std::string& value);

} // namespace vq
