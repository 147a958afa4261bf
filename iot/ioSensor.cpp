#include "iot/ioSensor.h"

#include "core/eventTimer.h"
#include "iot/coap.h"
#include "iot/deviceNumbers.h"
#include "iot/i2c.h"
#include "iot/mqtt.h"
#include "iot/spi.h"

#include <cstdio>
#include <cstdlib>

namespace vq {

namespace {

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

// ---- ioSensor -----------------------------------------------------------------------------

ioSensor::ioSensor(const std::string& layerName) : protocol(layerName) {}

ioSensor::~ioSensor() { stopTimer(); }

bool ioSensor::setPeriod(const std::string& text) {
    long long number = 0;
    if (!readDecimal(text, minPeriodMs, UINT32_MAX, number)) return false;
    std::lock_guard g(sensorLock);
    period = uint32_t(number);
    return true;
}

uint32_t ioSensor::getPeriod() {
    std::lock_guard g(sensorLock);
    return period;
}

bool ioSensor::isSensing() {
    std::lock_guard g(sensorLock);
    return sensing;
}

bool ioSensor::isStopped() {
    std::lock_guard g(sensorLock);
    return stopped;
}

bool ioSensor::init() {
    stopTimer();
    if (auto* timer = dynamic_cast<eventTimer*>(findLower("phy"))) {
        const uint32_t interval = getPeriod();
        std::lock_guard g(timerLock);
        tickTimer = timer;
        timerId = timer->addEvent(1, interval, [](vq::event& e) {
            auto* sensor = static_cast<ioSensor*>(e.data);
            if (!sensor->isStopped()) sensor->measure();
            return true;
        }, this);
    }
    return protocol::init();
}

void ioSensor::stopTimer() {
    std::lock_guard g(timerLock);
    if (tickTimer && timerId) tickTimer->removeEvent(timerId);
    timerId = 0;
    tickTimer = nullptr;
}

bool ioSensor::close() {
    stopTimer();
    return protocol::close();
}

std::string ioSensor::getReadout(const std::string&) { return std::string(); }

void ioSensor::publish(const std::string& value) {
    std::string name;
    {
        std::lock_guard g(sensorLock);
        name = topic;
    }
    event("%s %s %s\n", "readout", printableText(name).c_str(), value.c_str());
    auto* c = dynamic_cast<coap*>(findLower("coap"));
    if (c && c->isReady()) {
        if (auto* bus = dynamic_cast<i2c*>(findLower("i2c"))) {
            bus->setReadout(value);
            bus->publishReadout();
        }
        if (auto* bus = dynamic_cast<spi*>(findLower("spi"))) {
            bus->setReadout(value);
            bus->publishReadout();
        }
        return;
    }
    if (auto* m = dynamic_cast<mqtt*>(findLower("mqtt"))) {
        m->publish(name, value);
        return;
    }
    if (findLower("udp") || findLower("ip") || findLower("lora")) {
        auto packet = std::make_unique<msg>();
        packet->setData(value.data(), int(value.size()));
        sendDown(std::move(packet));
    }
}

std::string ioSensor::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    std::lock_guard g(sensorLock);
    text += "set " + id + " Period " + std::to_string(period) + "\n";
    text += "set " + id + " Topic " + topic;
    return text;
}

bool ioSensor::set(const std::string& key, const std::string& value) {
    if (key == "Period") return setPeriod(value);
    if (key == "Topic") {
        std::lock_guard g(sensorLock);
        topic = value;
        return true;
    }
    return protocol::set(key, value);
}

bool ioSensor::query(const std::vector<std::string>& words, std::string& result) {
    if (protocol::query(words, result)) return true;
    if (words.empty()) return false;
    const std::string& command = words[0];
    if (command.compare(0, 13, "Start_Sensing") == 0 || command == "Stop_Sensing") {
        std::lock_guard g(sensorLock);
        sensing = command != "Stop_Sensing";
        stopped = !sensing;
        result = "ok";
        return true;
    }
    return false;
}

int ioSensor::sendUp(msg&) { return 1; }

int ioSensor::getIndex(std::string&, msg&) { return 1; }

int ioSensor::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    protocol* below = getLower();
    return below ? below->down(this, std::move(packet)) : 0;
}

bool ioSensor::addressToString(std::span<const uint8_t>, std::string&) { return false; }

bool ioSensor::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

std::string ioSensor::getDefinition() {
    return newCommandPrefix() + " " + idOf() + " " + name + " " + std::to_string(getPeriod());
}

// ---- bmp280 -------------------------------------------------------------------------------

bmp280::bmp280() : ioSensor("bmp280") {}

protocol* bmp280::clone() {
    auto* copy = new bmp280();
    std::lock_guard g(sensorLock);
    copy->period = period;
    copy->topic = topic;
    copy->temperatureOn = temperatureOn;
    copy->pressureOn = pressureOn;
    return copy;
}

std::string bmp280::get() {
    std::string text = ioSensor::get() + "\n";
    const std::string id = getId();
    std::lock_guard g(sensorLock);
    text += "set " + id + " Temperature " + (temperatureOn ? "1" : "0") + "\n";
    text += "set " + id + " Pressure " + (pressureOn ? "1" : "0");
    return text;
}

bool bmp280::set(const std::string& key, const std::string& value) {
    if (key == "Temperature" || key == "Pressure") {
        const bool on = std::atoll(value.c_str()) != 0;
        std::lock_guard g(sensorLock);
        (key == "Temperature" ? temperatureOn : pressureOn) = on;
        return true;
    }
    return ioSensor::set(key, value);
}

std::string bmp280::getReadout(const std::string& path) {
    std::lock_guard g(sensorLock);
    if (path == "/temperature") return temperatureText;
    if (path == "/pressure") return pressureText;
    return std::string();
}

void bmp280::measure() {
    bool temperatureDue, pressureDue;
    double t, p;
    {
        std::lock_guard g(sensorLock);
        pressureTurn = !pressureTurn;
        temperatureDue = temperatureOn && !pressureTurn;
        pressureDue = pressureOn && pressureTurn;
        t = temperature;
        p = pressure;
    }
    // One readout per bus layer below that is Virtual.
    auto readOn = [&](bool isVirtual) {
        if (!isVirtual) return;
        if (temperatureDue) {
            const std::string text = formatted("%.2fC", t);
            {
                std::lock_guard g(sensorLock);
                temperatureText = text;
            }
            publish(text);
        }
        if (pressureDue) {
            const std::string text = formatted("%.2fhPA", p);
            {
                std::lock_guard g(sensorLock);
                pressureText = text;
            }
            publish(text);
        }
    };
    if (auto* bus = dynamic_cast<i2c*>(findLower("i2c"))) readOn(bus->isVirtual());
    if (auto* bus = dynamic_cast<spi*>(findLower("spi"))) readOn(bus->isVirtual());
    std::lock_guard g(sensorLock);
    temperature *= drift;
    pressure *= drift;
    if (temperature > 39.18) drift = 0.95;
    if (temperature < 13.06) drift = 1.05;
}

// ---- ads1015 ------------------------------------------------------------------------------

ads1015::ads1015() : ioSensor("ads1015") {}

protocol* ads1015::clone() {
    auto* copy = new ads1015();
    std::lock_guard g(sensorLock);
    copy->period = period;
    copy->topic = topic;
    return copy;
}

} // namespace vq
