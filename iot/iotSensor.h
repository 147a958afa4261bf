#pragma once
// The iotSensor layer: an emulated IoT sensor. Named entries each hold a list of value texts of
// which one is current; every refresh period a new current value is picked at random and
// published through the first transport below: observable resources of a ready coap layer, MQTT
// messages of an mqtt layer (optionally wrapped as JSON), or one plain packet per entry over a
// udp, ip or lora layer. Every published value is raised as a "readout" event. Over an http
// layer the layer answers page requests with links and the current values.
//
// entriesLock guards the entries; the coap and mqtt layers are called after it is released, so
// their locks and this one are never taken in opposite orders.
#include "core/protocol.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class coap;
class eventTimer;

class iotSensor : public protocol {
public:
    // A readout entry.
    class uriParam {
    public:
        virtual ~uriParam() = default;
        virtual std::string nextValue();
        virtual void setValue(const std::string&) {}
        virtual std::string toString() const;
        virtual bool parse(const std::string& text);
        // Whether the entry has a current value to give.
        virtual bool hasValue() const { return !values.empty(); }
        void pickNext();
        bool isDue(int64_t now);

        bool changed = true;
        int32_t index = 0;
        std::string name;
        std::vector<std::string> values;
        void* resource = nullptr;
        int64_t nextDue = 0;
        int64_t delta = 2;
    };
    using entryMap = std::map<std::string, std::shared_ptr<uriParam>>;

    explicit iotSensor(const std::string& layerName = "iotSensor");
    ~iotSensor() override;

    // ---- protocol slots ----------------------------------------------------------------
    void reset() override;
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
    protocol* clone() override;
    void onNotification(const std::string& name, protocol* source, void* data) override;

    // ---- slots of the sensor ----------------------------------------------------------
    virtual std::string buildPage(const std::string& path);
    virtual void* makeUriParam(coap* layer, const std::string& name, const std::string& value);
    virtual std::shared_ptr<uriParam> newUriParam();
    virtual void onTimer();

    void publish();
    void registerResources();
    // A copy of the entry list, for tests and the page.
    entryMap copyEntries();

protected:
    void startTimer();
    void stopTimer();
    // The request path without its leading character and query.
    static std::string pagePath(const std::string& path);

    std::recursive_mutex entriesLock;
    entryMap entries;
    int32_t refreshTimer = 3000;
    int32_t tickCount = 0;
    bool enableJson = false;
    std::string typeWord;

private:
    std::mutex timerLock;
    eventTimer* tickTimer = nullptr;
    int32_t timerId = 0;
};

} // namespace vq
