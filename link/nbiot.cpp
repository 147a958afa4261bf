/*
 * Connects the packet path and the modem's registration reports to one access layer. Packets going
 * down or up are recorded in the capture, and the ones going down are then handed to the layer
 * below. When the interface below is the modem, init registers the layer with the driver, and
 * later reports arrive through a static callback holding a plain pointer to the layer. That
 * pointer is why close and the destructor both detach from the driver.
 */
#include "link/nbiot.h"

#include "link/SIM7080g.h"
#include "link/lowLevelIf.h"

namespace vq {

nbiot::nbiot() : protocol("nbiot") {}

nbiot::~nbiot() {
    // No status report may reach a layer that is gone.
    detachModem();
}

// Null on any interface whose phy name is not the modem's, for instance a virtual medium; init
// then skips the modem setup.
std::shared_ptr<SIM7080g> nbiot::modem() {
    auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy"));
    if (!phy || phy->getPhyName() != modemPhyName) return nullptr;
    return std::dynamic_pointer_cast<SIM7080g>(phy->getDevice());
}

void nbiot::detachModem() {
    std::shared_ptr<SIM7080g> driver;
    {
        std::lock_guard g(modemMutex);
        // Moving the pointer out empties the member, so a second call, such as the destructor's
        // after close, does nothing. The lock is released before resetState because a running
        // report takes modemMutex too: waiting for it with the lock held could deadlock.
        driver = std::move(registeredModem);
    }
    // Once this returns no status report is running on the reader thread.
    if (driver) driver->resetState();
}

std::string nbiot::getNetworkAddress() {
    std::lock_guard g(addressMutex);
    return networkAddress;
}

bool nbiot::init() {
    pcap.resetCounter();
    if (std::shared_ptr<SIM7080g> driver = modem()) {
        // The flag is inverted for the driver: LTE-M passes false, NB-IoT passes true. A refusal
        // is only logged and init carries on.
        if (!driver->setNetworkMode(!lteMode.load()))
            log(3, "%s: the modem did not take the network mode", "nbiot::init");
        driver->resetState();
        // The callback is set before the modem is made active, so the layer is already listening
        // when activity begins.
        driver->setStatusCallback(&nbiot::onRegistration, this);
        driver->setActive(true);
        std::lock_guard g(modemMutex);
        registeredModem = driver;
    }
    return protocol::init();
}

bool nbiot::close() {
    detachModem();
    return protocol::close();
}

void nbiot::onRegistration(int status, void* user) {
    auto* self = static_cast<nbiot*>(user);
    if (!self) return;
    // Status 1 means registered and 0 unregistered; other values are ignored.
    if (status == 1) {
        std::string address;
        {
            std::shared_ptr<SIM7080g> driver;
            {
                std::lock_guard g(self->modemMutex);
                // The copied pointer keeps the driver alive while its addresses are read without
                // modemMutex held.
                driver = self->registeredModem;
            }
            std::vector<std::string> addresses;
            if (driver) addresses = driver->getAddresses();
            std::lock_guard g(self->addressMutex);
            // When the driver gives no address, the last known one stays and is reported again.
            if (!addresses.empty()) self->networkAddress = addresses.front();
            address = self->networkAddress;
        }
        self->event("%s %s\n", "Registered", address.c_str());
        // The event has gone out by now, but an empty address must not become the name of the ip
        // layer.
        if (address.empty()) return;
        std::vector<protocol*> ipLayers;
        self->collectUpper("ip", ipLayers, true);
        if (!ipLayers.empty()) ipLayers.front()->setName(address);
    } else if (status == 0) {
        self->event("%s\n", "Unregistered");
    }
}

int nbiot::getIndex(std::string& key, msg&) {
    key = "nbiot";
    return 1;
}

bool nbiot::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool nbiot::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

int nbiot::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    // Recorded before the packet is moved away, and also when there is no layer below to take it.
    pcap.record(*packet);
    packet->setProtocol("nbiot");
    // On a shared medium the sender does not hear its own packet.
    packet->setOrigin(this);
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

int nbiot::sendUp(msg& packet) {
    pcap.record(packet);
    return 1;
}

bool nbiot::query(const std::vector<std::string>& words, std::string& result) {
    if (protocol::query(words, result)) return true;
    return pcap.query(words, result, *this);
}

std::string nbiot::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    return text + pcap.file().listParameters(getId());
}

bool nbiot::set(const std::string& key, const std::string& value) {
    // The capture parameters are tried first; PCAP_TempFilename is not settable there, so it falls
    // through to the base class.
    if (pcap.file().setParameter(key, value)) return true;
    return protocol::set(key, value);
}

} // namespace vq
