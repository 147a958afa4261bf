#include "iot/spi.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "iot/coap.h"
#include "iot/deviceNumbers.h"
#include "net/ip.h"

#include <cstdlib>

namespace vq {

namespace {

bool storeNumber(const std::string& text, std::atomic<uint32_t>& field) {
    long long number = 0;
    if (!readDecimal(text, min32, max32, number)) return false;
    field = uint32_t(number);
    return true;
}

} // namespace

spi::spi() : protocol("spi") {}

spi::~spi() {
    if (followedIp && protocol::findByInstance(followedIpNumber) == followedIp) unsubscribe("NewAddress", followedIp);
}

protocol* spi::clone() {
    auto* copy = new spi();
    copy->virtualDevice = virtualDevice.load();
    copy->mode = mode.load();
    copy->speed = speed.load();
    copy->bitsPerWord = bitsPerWord.load();
    {
        std::lock_guard g(deviceLock);
        copy->device = device;
    }
    copy->readout.setTopic(readout.getTopic());
    copy->readout.setReadout(readout.getReadout());
    return copy;
}

void spi::reset() {}

bool spi::init() {
    reset();
    if (auto* ipLayer = dynamic_cast<ip*>(findLower("ip"))) {
        followedIp = ipLayer;
        followedIpNumber = ipLayer->getInstanceId();
        ipLayer->subscribeNewAddress(this);
    }
    return true;
}

bool spi::close() { return protocol::close(); }

void spi::onNotification(const std::string& name, protocol*, void*) {
    if (name == "NewAddress") publishReadout();
}

bool spi::publishReadout() {
    readout.publish(dynamic_cast<coap*>(findLower("coap")));
    return true;
}

void spi::setDevice(const std::string& text) {
    std::lock_guard g(deviceLock);
    device = text;
}

bool spi::setMode(const std::string& text) { return storeNumber(text, mode); }

bool spi::setSpeed(const std::string& text) { return storeNumber(text, speed); }

bool spi::setBitsPerWord(const std::string& text) { return storeNumber(text, bitsPerWord); }

void spi::setTopic(const std::string& text) { readout.setTopic(text); }

// ---- parameters and queries ---------------------------------------------------------------

std::string spi::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    {
        std::lock_guard g(deviceLock);
        text += "set " + id + " Device " + device + "\n";
    }
    text += "set " + id + " Mode " + std::to_string(mode.load()) + "\n";
    text += "set " + id + " Virtual " + (virtualDevice ? "1" : "0") + "\n";
    text += "set " + id + " Speed " + std::to_string(speed.load()) + "\n";
    text += "set " + id + " Topic " + readout.getTopic() + "\n";
    text += "set " + id + " Readout " + readout.getReadout() + "\n";
    text += "set " + id + " BitsPerWord " + std::to_string(bitsPerWord.load());
    return text;
}

bool spi::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) return false;
    if (target && target != this) return target->set(key, value);
    if (key == "Device") {
        setDevice(value);
    } else if (key == "Mode") {
        return setMode(value);
    } else if (key == "Virtual") {
        virtualDevice = std::atoll(value.c_str()) != 0;
    } else if (key == "Topic") {
        setTopic(value);
    } else if (key == "Speed") {
        return setSpeed(value);
    } else if (key == "Readout") {
        readout.setReadout(value);
        publishReadout();
    } else if (key == "BitsPerWord") {
        return setBitsPerWord(value);
    } else {
        return protocol::set(key, value);
    }
    return true;
}

// "WriteRead" has no bus to exchange bytes with: it answers false, as every other word.
bool spi::query(const std::vector<std::string>& words, std::string& result) {
    return protocol::query(words, result);
}

// ---- packets ------------------------------------------------------------------------------

int spi::getIndex(std::string& key, msg&) {
    key = "spi";
    return 1;
}

int spi::sendUp(msg&) { return 2; }

int spi::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    packet->setProtocol("spi");
    protocol* below = getLower();
    return below ? below->down(this, std::move(packet)) : 0;
}

bool spi::addressToString(std::span<const uint8_t>, std::string&) { return false; }

bool spi::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

std::string spi::getDefinition() {
    std::string path;
    {
        std::lock_guard g(deviceLock);
        path = device;
    }
    return newCommandPrefix() + " " + idOf() + " spi " + commandWord(path) + " " + std::to_string(mode.load()) + " " +
           std::to_string(speed.load()) + " " + std::to_string(bitsPerWord.load()) + " " +
           commandWord(readout.getTopic());
}

} // namespace vq
