#include "iot/i2c.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "iot/coap.h"
#include "iot/deviceNumbers.h"
#include "net/ip.h"

namespace vq {

i2c::i2c() : protocol("i2c") {}

i2c::~i2c() {
    readWorkers.joinAll();
    if (followedIp && protocol::findByInstance(followedIpNumber) == followedIp) unsubscribe("NewAddress", followedIp);
}

protocol* i2c::clone() {
    auto* copy = new i2c();
    copy->address = address.load();
    copy->virtualDevice = virtualDevice.load();
    copy->setDevice([&] {
        std::lock_guard g(deviceLock);
        return device;
    }());
    copy->readout.setTopic(readout.getTopic());
    copy->readout.setReadout(readout.getReadout());
    return copy;
}

void i2c::reset() {}

bool i2c::init() {
    reset();
    if (auto* ipLayer = dynamic_cast<ip*>(findLower("ip"))) {
        followedIp = ipLayer;
        followedIpNumber = ipLayer->getInstanceId();
        ipLayer->subscribeNewAddress(this);
    }
    return true;
}

bool i2c::close() {
    readWorkers.joinAll();
    return protocol::close();
}

void i2c::onNotification(const std::string& name, protocol*, void*) {
    if (name == "NewAddress") publishReadout();
}

bool i2c::publishReadout() {
    readout.publish(dynamic_cast<coap*>(findLower("coap")));
    return true;
}

bool i2c::setAddress(const std::string& text) {
    long long number = 0;
    if (!readDecimal(text, min32, max32, number)) return false;
    address = uint32_t(number);
    return true;
}

void i2c::setDevice(const std::string& text) {
    std::lock_guard g(deviceLock);
    device = text;
}

void i2c::setTopic(const std::string& text) { readout.setTopic(text); }

// ---- parameters and queries ---------------------------------------------------------------

std::string i2c::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    text += "set " + id + " Address " + std::to_string(address.load()) + "\n";
    text += "set " + id + " Topic " + readout.getTopic() + "\n";
    text += "set " + id + " Virtual " + (virtualDevice ? "1" : "0") + "\n";
    text += "set " + id + " Readout " + readout.getReadout() + "\n";
    std::lock_guard g(deviceLock);
    text += "set " + id + " Device " + device;
    return text;
}

bool i2c::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) return false;
    if (target && target != this) return target->set(key, value);
    if (key == "Address") return setAddress(value);
    if (key == "Topic") {
        setTopic(value);
    } else if (key == "Virtual") {
        virtualDevice = std::atoll(value.c_str()) != 0;
    } else if (key == "Readout") {
        readout.setReadout(value);
        publishReadout();
    } else if (key == "Device") {
        setDevice(value);
    } else {
        return protocol::set(key, value);
    }
    return true;
}

std::string i2c::readBytes(size_t length) {
    // No device fills the buffer: an emulated read gives zero bytes.
    const std::vector<uint8_t> buffer(length, 0);
    const std::string hex = bytesToHexText(buffer.data(), buffer.size());
    event("%s %s\n", "data", hex.c_str());
    return hex;
}

bool i2c::query(const std::vector<std::string>& wordsIn, std::string& result) {
    if (protocol::query(wordsIn, result)) return true;
    std::vector<std::string> words = wordsIn;
    int count = int(words.size());
    splitCommandLine(count, words);
    words.resize(size_t(count));
    if (words.empty()) return false;
    const std::string& command = words[0];
    if (command == "Write") return false;   // no bus to write to
    if (command != "Read" && command != "ReadUnBlock") return false;
    long long length = 0;
    if (words.size() < 2 || !readDecimal(words[1], 0, maxReadLength, length)) return false;
    if (command == "Read") {
        result = readBytes(size_t(length));
        return true;
    }
    readWorkers.start([this, length] { readBytes(size_t(length)); });
    result = "ok";
    return true;
}

// ---- packets ------------------------------------------------------------------------------

int i2c::getIndex(std::string& key, msg&) {
    key = "i2c";
    return 1;
}

int i2c::sendUp(msg&) { return 2; }

int i2c::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    packet->setProtocol("i2c");
    protocol* below = getLower();
    return below ? below->down(this, std::move(packet)) : 0;
}

bool i2c::addressToString(std::span<const uint8_t>, std::string&) { return false; }

bool i2c::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

std::string i2c::getDefinition() {
    std::string name;
    {
        std::lock_guard g(deviceLock);
        name = device;
    }
    return newCommandPrefix() + " " + idOf() + " i2c " + std::to_string(address.load()) + " " + commandWord(name) +
           " " + commandWord(readout.getTopic());
}

} // namespace vq
