#pragma once
// The gpio layer: an emulated board with general-purpose I/O ports. It keeps a list of input
// ports and a list of output ports (0 to 63), scans the input ports every 100 ms on the
// interface timer below and reports each change of level to a coap layer below (an observable
// resource "port_<n>") and to an mqtt layer below (a message on the topic "port_<n>"). CoAP
// clients, MQTT peers and web forms (through the http layer) drive the output ports; queries
// drive every port. All port access goes through a portAccess (iot/portAccess.h); an interrupt
// callback handed to it is called, if ever, before its interruptDetach returns (close detaches
// every port and then waits for the interrupt workers).
//
// The port tables live in a state record shared with the callbacks handed to the coap and mqtt
// layers, so a callback that one of them is still running when the layer goes touches nothing
// of the layer. stateLock guards that record and is a leaf; scanLock makes one scan at a time
// compare levels and make resources; nothing is sent while it is held.
#include "core/protocol.h"
#include "iot/portAccess.h"
#include "iot/workerSet.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class coap;
class eventTimer;
class mqtt;

class io : public protocol {
public:
    static constexpr int portCount = 64;
    static constexpr uint32_t scanMs = 100;

    io();
    ~io() override;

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
    virtual void onTimer();

    // ---- for the http layer ------------------------------------------------------------
    std::string buildPage(const std::string& path);
    bool handleForm(const std::string& path, const std::string& body);

    // ---- scan and callbacks ------------------------------------------------------------
    void scanPorts();
    void onResourceWrite(void* resource, const std::string& payload);
    bool nextSubscription(std::string& topic);
    void onMqttMessage(const std::string& topic, const std::string& payload);
    void onInterrupt(int value);

    // The port access (the emulated one by default); set before init.
    void setPortAccess(std::shared_ptr<portAccess> access);
    // Copies, for tests.
    std::vector<int> inputList();
    std::vector<int> outputList();

private:
    struct state {
        std::mutex stateLock;
        std::shared_ptr<portAccess> access;
        std::vector<int> inputPorts, outputPorts;
        std::vector<int> portLevels = std::vector<int>(portCount, 2);
        std::vector<void*> portResources = std::vector<void*>(portCount, nullptr);
        std::vector<int> pendingSubscriptions;
        bool mqttConnected = false;   // as the last scan found the mqtt layer below
        int32_t pwmPeriod = 100000;

        std::shared_ptr<portAccess> currentAccess();
        int portOfResource(void* resource);   // caller holds stateLock
        void onResourceWrite(void* resource, const std::string& payload);
        bool nextSubscription(std::string& topic);
        void onMqttMessage(const std::string& topic, const std::string& payload);
    };
    // The port named by the text after the first "_" of a page path or topic; -1 when there is
    // no "_" or the number is not a port.
    static int portAfterUnderscore(const std::string& text);
    void handCallbacks(coap* c, mqtt* m);
    void withdrawCallbacks();
    void startTimer();
    void stopTimer();

    std::shared_ptr<state> s = std::make_shared<state>();
    std::mutex scanLock;
    coap* handlerCoap = nullptr;   // under scanLock: the layers holding our callbacks
    int handlerCoapNumber = 0;
    mqtt* handlerMqtt = nullptr;
    int handlerMqttNumber = 0;

    protocol* followedIp = nullptr;   // the ip layer whose "NewAddress" this one follows
    int followedIpNumber = 0;

    std::mutex timerLock;
    eventTimer* tickTimer = nullptr;
    int32_t timerId = 0;

    workerSet interruptWorkers;   // last: the workers end before anything else goes
};

} // namespace vq
