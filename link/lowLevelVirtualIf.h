#pragma once
// Virtual media: hubs inside the agent. Every stack that shares a medium attaches its bottom
// layer above the medium's interface; a frame that one attached layer sends down is queued and
// then delivered, on the medium's delivery thread, to every attached layer but its origin.
// Nothing leaves the agent. The seven media differ only in their names.
#include "link/lowLevelIf.h"

#include <atomic>
#include <memory>
#include <string>

namespace vq {

class virtualMediumIf : public lowLevelIf {
public:
    // Stops and joins the delivery thread before the interface goes.
    ~virtualMediumIf() override;

    // Starts the delivery thread (once); true.
    bool init() override;
    // Queues the frame for delivery, or drops and counts it when the in-queue is full; always
    // takes the frame and answers true.
    int sendDown(std::unique_ptr<msg> packet) override;
    bool open(const std::string& device) override;
    bool listen() override;
    bool close() override;
    bool terminate() override;
    std::string getPhyName() override;

    // Ends the delivery thread and waits for it; frames still queued are released.
    void shutdown();
    // The delivery thread is the one that carries frames up.
    void stopThreads() override;
    size_t queuedFrames();

protected:
    virtualMediumIf(const char* phyName, const char* logTag);

private:
    static void mediumDeliveryThread(void* self);
    void deliver(std::unique_ptr<msg> frame);

    const char* phyName;
    const char* logTag;
    std::atomic<bool> stopFlag{false};
};

class lowLevelVirtual802154If : public virtualMediumIf {
public:
    lowLevelVirtual802154If();
};
class lowLevelEthernetIf : public virtualMediumIf {
public:
    lowLevelEthernetIf();
};
class lowLevelVirtualBLEIf : public virtualMediumIf {
public:
    lowLevelVirtualBLEIf();
};
class lowLevelVirtualLoRaIf : public virtualMediumIf {
public:
    lowLevelVirtualLoRaIf();
};
class lowLevelVirtualNBIoTIf : public virtualMediumIf {
public:
    lowLevelVirtualNBIoTIf();
};
class lowLevelVirtual4GIf : public virtualMediumIf {
public:
    lowLevelVirtual4GIf();
};
class lowLevelVirtual5GIf : public virtualMediumIf {
public:
    lowLevelVirtual5GIf();
};

} // namespace vq
