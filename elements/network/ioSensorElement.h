#pragma once
// The base of the sensor chip elements: a chip on an I2C or SPI bus element. The chip keeps its
// measuring period and whether it starts sensing at apply; the bus settings (address, device,
// topic, emulation and the SPI line settings) belong to the bus element below, which the chip
// shows and edits as its own.
#include "elements/networkElement.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vq {

class ioSensorElement : public networkElement {
public:
    ioSensorElement(const std::string& typeKey, clientIf* client, const std::string& name);

    std::string getDisplayName() override;
    // Phase 5: starts sensing once when Sense is on, then the bus Topic as the chip's Topic.
    void pushSettings(int phase, replyCallback callback) override;
    bool preMake(replyCallback callback) override;
    // Period (10 ms and up) and Sense are the chip's; the bus settings go to the bus element.
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "Start_Sensing" while not sensing, "Stop_Sensing" while sensing.
    bool isActionAvailable(const queryParam& action) override;
    // A bus setting's row is off without the bus element that holds it; Device also while that
    // bus is emulated.
    bool isParameterEnabled(const initParam& parameter) override;
    // On an i2c or spi element as the chip supports them.
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // Sends "Start_Sensing"; sensing follows the reply, which it answers.
    bool startSensing(replyCallback callback);
    bool stopSensing(replyCallback callback);
    bool isSensing() const { return sensing; }

    // The shortest measuring period taken, in milliseconds.
    static constexpr int64_t shortestPeriod = 10;

protected:
    bool i2cCapable = false;
    bool spiCapable = false;
    uint32_t period = 1000;
    std::atomic<bool> sensing{false};
    bool sense = true;
};

} // namespace vq
