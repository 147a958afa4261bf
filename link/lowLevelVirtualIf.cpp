#include "link/lowLevelVirtualIf.h"

#include <vector>

namespace vq {

// The send lock's value tells the delivery thread whether to look at the queue: senders set
// it to 1 after queueing, the thread sets it to 0 when it finds the queue empty and then waits
// for 1. So an idle medium sleeps instead of polling.

virtualMediumIf::virtualMediumIf(const char* phyName, const char* logTag) : phyName(phyName), logTag(logTag) {
    setVirtualMedium(true);
}

virtualMediumIf::~virtualMediumIf() {
    shutdown();
}

bool virtualMediumIf::init() {
    lowLevelIf::init();
    if (localThread::isRunning()) return true;
    stopFlag = false;
    if (!start(&virtualMediumIf::mediumDeliveryThread, this)) {
        log(3, "%s: failed to start delivery thread", logTag);
        return false;
    }
    return true;
}

void virtualMediumIf::shutdown() {
    stopFlag = true;
    sendLock.setValue(1);
    localThread::join();
    if (sendLock.lock()) {
        inQueue.clear();
        sendLock.unlock();
    }
}

void virtualMediumIf::stopThreads() {
    shutdown();
    lowLevelIf::stopThreads();
}

size_t virtualMediumIf::queuedFrames() {
    if (!sendLock.lock()) return 0;
    size_t n = inQueue.size();
    sendLock.unlock();
    return n;
}

int virtualMediumIf::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 1;
    int length = packet->getLength(-1);
    log(7, "%s: %s sends len = %d", logTag, "phy", length);
    if (length > 0) logHex(9, packet->getData(-1), length, 0, 0);
    countDown(*packet);
    if (!sendLock.lock()) return 1;
    // Unsigned comparison: a negative size sets no limit, 0 refuses every frame.
    if (uint32_t(inQueue.size()) < uint32_t(queueInSize.load())) {
        inQueue.push_back(std::move(packet));
        sendLock.setValue(1);
    } else {
        packet.reset();
        log(7, "%s: overflow in queue", logTag);
        ++queueInDropped;
    }
    sendLock.unlock();
    return 1;
}

void virtualMediumIf::mediumDeliveryThread(void* self) {
    auto* medium = static_cast<virtualMediumIf*>(self);
    while (!medium->stopFlag) {
        std::unique_ptr<msg> frame;
        if (medium->sendLock.lock()) {
            if (!medium->inQueue.empty()) {
                frame = std::move(medium->inQueue.front());
                medium->inQueue.pop_front();
            } else if (!medium->stopFlag) {
                // Checked under the lock: a shutdown that set the flag before this point has
                // already stored 1, and clearing it here would leave the wait below unwoken.
                medium->sendLock.setValue(0);
            }
            medium->sendLock.unlock();
        }
        if (frame)
            medium->deliver(std::move(frame));
        else
            medium->sendLock.waitValue(1, -1);
    }
}

void virtualMediumIf::deliver(std::unique_ptr<msg> frame) {
    const protocol* origin = frame->getOrigin();
    passToAllUppers(std::move(frame), origin);
}

bool virtualMediumIf::open(const std::string& device) {
    deviceName = device;
    return true;
}

bool virtualMediumIf::listen() {
    return true;
}

bool virtualMediumIf::close() {
    return true;
}

bool virtualMediumIf::terminate() {
    return true;
}

std::string virtualMediumIf::getPhyName() {
    return phyName;
}

lowLevelVirtual802154If::lowLevelVirtual802154If()
    : virtualMediumIf("Virtual-IEEE802-15-4", "lowLevelVirtual802154If::sendDown") {}
lowLevelEthernetIf::lowLevelEthernetIf() : virtualMediumIf("Virtual-Ethernet", "lowLevelEthernetIf::sendDown") {}
lowLevelVirtualBLEIf::lowLevelVirtualBLEIf() : virtualMediumIf("Virtual-BLE", "lowLevelVirtualBLEIf::sendDown") {}
lowLevelVirtualLoRaIf::lowLevelVirtualLoRaIf() : virtualMediumIf("Virtual-LoRa", "lowLevelVirtualLoRaIf::sendDown") {}
lowLevelVirtualNBIoTIf::lowLevelVirtualNBIoTIf()
    : virtualMediumIf("Virtual-NB-IoT", "lowLevelVirtualNBIoTIf::sendDown") {}
lowLevelVirtual4GIf::lowLevelVirtual4GIf() : virtualMediumIf("Virtual-4G", "lowLevelVirtual4GIf::sendDown") {}
lowLevelVirtual5GIf::lowLevelVirtual5GIf() : virtualMediumIf("Virtual-5G", "lowLevelVirtual5GIf::sendDown") {}

} // namespace vq
