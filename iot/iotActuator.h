#pragma once
// The iotActuator layer: an emulated IoT actuator. Named entries hold the value last set, by a
// CoAP client posting to the entry's resource, an MQTT message on the entry's name, or a web
// form posted to an http layer below; values are reported like the sensor's readouts, when
// something asks the layer to publish.
#include "iot/iotSensor.h"

namespace vq {

class mqtt;

class iotActuator : public iotSensor {
public:
    // An actuator entry: name and the value last set.
    class uriParam2 : public uriParam {
    public:
        std::string nextValue() override;
        void setValue(const std::string& text) override;
        std::string toString() const override;
        bool parse(const std::string& text) override;
        bool hasValue() const override { return true; }
        std::string value;
    };

    iotActuator();
    ~iotActuator() override;

    bool init() override;
    bool set(const std::string& key, const std::string& value) override;
    bool close() override;
    protocol* clone() override;
    std::string buildPage(const std::string& path) override;
    void* makeUriParam(coap* layer, const std::string& name, const std::string& value) override;
    std::shared_ptr<uriParam> newUriParam() override;
    void onTimer() override {}
    virtual bool handleSet(const std::string& path, const std::string& body);

    void onResourceWrite(void* resource, const std::string& payload);
    bool nextSubscription(std::string& topic);
    void onMqttMessage(const std::string& topic, const std::string& payload);

private:
    // Takes the callbacks back from the layers that were given them, while those still exist
    // (instance numbers are never reused).
    void withdrawCallbacks();

    std::vector<std::string> pendingSubscriptions;   // under entriesLock
    coap* handlerCoap = nullptr;
    int handlerCoapNumber = 0;
    mqtt* handlerMqtt = nullptr;
    int handlerMqttNumber = 0;
};

} // namespace vq
