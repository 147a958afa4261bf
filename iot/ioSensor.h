#pragma once
// Emulated sensor chips on an emulated bus layer (i2c or spi) below them. ioSensor measures on
// a period tick of the interface timer below, raises a "readout" event for every readout and
// hands it to the first transport below: the bus layer's CoAP resource when a ready coap layer
// is below, else an MQTT message, else a plain packet over a udp, ip or lora layer.
//
// bmp280 makes emulated temperature and pressure readouts that drift between two bounds, on
// alternate ticks, and only while the bus layer below is Virtual; ads1015 measures nothing.
//
// sensorLock guards the settings and the emulated values; it is a leaf: the bus, coap and mqtt
// layers are called without it.
#include "core/protocol.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class eventTimer;

class ioSensor : public protocol {
public:
    // A shorter period would keep the timer thread busy.
    static constexpr long long minPeriodMs = 10;

    explicit ioSensor(const std::string& layerName);
    ~ioSensor() override;

    // ---- protocol slots ----------------------------------------------------------------
    bool init() override;
    bool close() override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool query(const std::vector<std::string>& words, std::string& result) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    std::string getDefinition() override;

    // ---- slots of the sensor ----------------------------------------------------------
    // The readout text for a request path of the http layer; empty when none.
    virtual std::string getReadout(const std::string& path);
    // One period tick.
    virtual void measure() = 0;

    // False (nothing stored) when the text is not a period of at least minPeriodMs that fits
    // 32 bits.
    bool setPeriod(const std::string& text);
    uint32_t getPeriod();
    bool isSensing();
    // Readouts run from the start; Stop_Sensing stops them and Start_Sensing resumes them.
    bool isStopped();

protected:
    // Raises the readout and hands it to the first transport below.
    void publish(const std::string& value);

    std::mutex sensorLock;
    uint32_t period = 1000;   // ms; read by init only
    bool sensing = false;
    bool stopped = false;   // Stop_Sensing came last: no readouts until Start_Sensing
    std::string topic;

private:
    void stopTimer();
    std::mutex timerLock;
    eventTimer* tickTimer = nullptr;
    int32_t timerId = 0;
};

class bmp280 : public ioSensor {
public:
    bmp280();
    protocol* clone() override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    std::string getReadout(const std::string& path) override;
    void measure() override;

private:
    // Under sensorLock.
    bool temperatureOn = true;
    bool pressureOn = false;
    bool pressureTurn = false;
    double temperature = 26.12;   // degrees Celsius
    double pressure = 1013.25;    // hPa
    double drift = 1.05;
    std::string temperatureText = "N/A";
    std::string pressureText = "N/A";
};

class ads1015 : public ioSensor {
public:
    ads1015();
    protocol* clone() override;
    void measure() override {}
};

} // namespace vq
