#include "link/ble.h"

#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "link/CC2540.h"
#include "link/CC2640.h"
#include "link/NRF52840.h"
#include "link/lowLevelIf.h"

#include <cstdlib>

namespace vq {

namespace {

const char* sightingKind(int type) {
    return type == 0 ? "public:[" : type == 1 ? "static:[" : "private:[";
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

} // namespace

namespace {

// r x 0xFFFFFFFF / 0x7FFF for a 15-bit r. The r comes from the system's random source: the layer's
// generator is seeded with the time when the interface list starts, so agents started in the same
// second would draw the same address and take each other's frames for their own.
uint32_t freshAccessAddress() {
    uint16_t r = 0;
    if (!randomBytes(&r, sizeof r)) r = uint16_t(rand15());
    return uint32_t(int64_t(r & 0x7FFF) * 0xFFFFFFFFll / 0x7FFF);
}

} // namespace

ble::ble() : protocol("ble"), accessAddress(freshAccessAddress()) {}

ble::~ble() {
    // The dongle must not report to a layer that is gone.
    if (std::shared_ptr<NRF52840> dongle = statusSource.lock()) dongle->setStatusCallback(nullptr);
}

void ble::setOwnAddress(const std::string& address) {
    std::lock_guard g(textMutex);
    ownAddress = address;
}

std::string ble::getOwnAddress() {
    std::lock_guard g(textMutex);
    return ownAddress;
}

std::string ble::getDestAddress() {
    std::lock_guard g(textMutex);
    return destAddress;
}

std::string ble::phyName() {
    auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy"));
    return phy ? phy->getPhyName() : std::string();
}

std::shared_ptr<CC2540> ble::cc2540() {
    auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy"));
    if (!phy || phy->getPhyName() != cc2540PhyName) return nullptr;
    return std::dynamic_pointer_cast<CC2540>(phy->getDevice());
}

std::shared_ptr<CC2640> ble::cc2640() {
    auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy"));
    if (!phy || phy->getPhyName() != cc2640PhyName) return nullptr;
    return std::dynamic_pointer_cast<CC2640>(phy->getDevice());
}

std::shared_ptr<NRF52840> ble::nrf52840() {
    auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy"));
    if (!phy || phy->getPhyName() != nrfPhyName) return nullptr;
    return std::dynamic_pointer_cast<NRF52840>(phy->getDevice());
}

bool ble::isL2capUp() {
    std::shared_ptr<NRF52840> dongle = nrf52840();
    return dongle && dongle->isL2capUp();
}

bool ble::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool ble::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

int ble::getIndex(std::string& key, msg&) {
    key = "ble";
    return 1;
}

// ---- events ------------------------------------------------------------------------------------

std::string ble::eventOfStatus(const std::string& word) {
    static const std::pair<const char*, const char*> table[] = {
        {"connected", "gap_connected"}, {"disconnected", "gap_disconnected"}, {"l2cap_setup", "l2cap_setup"},
        {"l2cap_release", "l2cap_released"}, {"ready", "data_ready"},       {"data", "data_in"},
        {"data_out", "data_out"},
    };
    for (const auto& [status, name] : table)
        if (word == status) return name;
    return std::string();
}

void ble::onStatus(const std::string& word) {
    std::string name = eventOfStatus(word);
    if (!name.empty()) event("%s %s\n", name.c_str(), getOwnAddress().c_str());
}

// ---- frames ------------------------------------------------------------------------------------

bool ble::capture(msg& packet) {
    if (packet.getNoCapture() || !pcap.isOpen()) return false;
    const uint8_t* payload = packet.getData(-1);
    int length = packet.getLength(-1);
    if (!payload || length < 0) length = 0;
    std::vector<uint8_t> record;
    record.reserve(size_t(length) + 13);
    put16(record, uint16_t(accessAddress));
    put16(record, uint16_t(accessAddress >> 16));
    record.push_back(0x02);
    record.push_back(uint8_t((length + 4) % 256));
    put16(record, uint16_t(length));
    put16(record, l2capChannel);
    record.insert(record.end(), payload, payload + length);
    record.insert(record.end(), 3, 0);   // in place of the CRC
    return pcap.write(record);
}

int ble::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    const std::string phy = phyName();
    capture(*packet);
    if (phy == nrfPhyName) {
        if (std::shared_ptr<NRF52840> dongle = nrf52840()) dongle->send(packet->getData(-1), packet->getLength(-1));
        event("%s %s\n", "data_down", getOwnAddress().c_str());
        return 1;
    }
    if (phy == virtualPhyName) {
        // On the shared medium the sender does not hear its own frame.
        packet->setOrigin(this);
        return lower ? lower->down(this, std::move(packet)) : 0;
    }
    if (!findLower("ethernet") || !lower) return 0;
    const int payloadLength = packet->getLength(-1);
    packet->setL2Destination("ff:ff:ff:ff:ff:ff");
    packet->setProtocol("ble");
    if (!packet->insertBytes(0, linkHeaderSize)) return 0;
    uint8_t* header = packet->getData(-1);
    header[0] = uint8_t(accessAddress >> 24);
    header[1] = uint8_t(accessAddress >> 16);
    header[2] = uint8_t(accessAddress >> 8);
    header[3] = uint8_t(accessAddress);
    header[4] = 0x02;
    header[5] = uint8_t((payloadLength + 4) % 256);
    header[6] = uint8_t(payloadLength >> 8);
    header[7] = uint8_t(payloadLength);
    header[8] = uint8_t(l2capChannel >> 8);
    header[9] = uint8_t(l2capChannel);
    return lower->down(this, std::move(packet));
}

int ble::sendUp(msg& packet) {
    if (findLower("ethernet")) {
        if (packet.getProtocol() != "ble") return 2;
        const uint8_t* header = packet.getData(-1);
        if (!header || packet.getLength(-1) < linkHeaderSize) {
            ++shortFrames;
            log(7, "%s: frame of %d bytes shorter than the link header", "ble::sendUp", packet.getLength(-1));
            return 2;
        }
        const uint32_t sender =
            uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | header[3];
        packet.stripHeader(linkHeaderSize, 0);
        // Its own broadcast, heard back.
        return sender == accessAddress ? 2 : 1;
    }
    packet.setProtocol("ble");
    capture(packet);
    return 1;
}

// ---- commands and parameters --------------------------------------------------------------------

bool ble::query(const std::vector<std::string>& words, std::string& result) {
    if (protocol::query(words, result)) return true;
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
    auto begins = [&](const char* word) { return text.compare(0, std::string(word).size(), word) == 0; };

    if (text == "Start_PCAP" && pcap.start()) {
        result = "started";
        return true;
    }
    if (text == "Stop_PCAP" && pcap.stop()) {
        result = "stopped";
        return true;
    }
    std::shared_ptr<CC2540> central = cc2540();
    std::shared_ptr<NRF52840> dongle = nrf52840();
    if ((begins("Enable_Loopback") || begins("Disable_Loopback")) && central) {
        central->setLoopback(!begins("Disable_Loopback"));
        result = "ok";
        return true;
    }
    if (begins("Connect")) {
        if (central) {
            size_t blank = text.find(' ');
            central->connect(blank != std::string::npos ? text.substr(blank + 1) : getDestAddress());
            result = "ok";
            return true;
        }
        if (dongle) {
            size_t none = text.find("none");
            dongle->connect(none != std::string::npos ? (none + 5 <= text.size() ? text.substr(none + 5) : std::string())
                                                      : getDestAddress());
            result = "ok";
            return true;
        }
    }
    if (begins("Disconnect")) {
        if (central) {
            central->disconnect();
            result = "ok";
            return true;
        }
        if (dongle) {
            dongle->disconnect();
            result = "ok";
            return true;
        }
    }
    if (begins("Scan")) {
        if (central) {
            central->scan();
        } else if (std::shared_ptr<CC2640> module = cc2640()) {
            module->scan();
        } else if (dongle) {
            dongle->scan();
        } else {
            return false;
        }
        result = "ok";
        return true;
    }
    return false;
}

std::string ble::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    auto line = [&](const char* verb, const char* name, const std::string& value) {
        text += std::string(verb) + " " + id + " " + name + " " + value + "\n";
    };
    text += pcap.listParameters(id) + "\n";
    if (std::shared_ptr<CC2540> central = cc2540()) {
        line("read", "BD_Address", central->getOwnAddress());
        line("read", "Loopback", central->isLoopback() ? "1" : "0");
        line("read", "Scanning", central->isScanning() ? "1" : "0");
        line("set", "Role", central->isCentral() ? "0" : "1");
        line("read", "Connected", central->isConnected() ? "1" : "0");
        line("read", "ConnHandle", std::to_string(central->getConnectionHandle()));
        std::vector<CC2540::sighting> seen = central->getScanList();
        if (!seen.empty()) {
            std::string list;
            for (size_t i = 0; i < seen.size(); ++i)
                list += std::string(i ? "/" : "") + sightingKind(seen[i].type) + seen[i].address + "]";
            line("read", "Scanned_List", "\"" + list + "\"");
        }
    }
    if (std::shared_ptr<CC2640> module = cc2640()) {
        line("read", "BD_Address", module->getOwnAddress());
        line("set", "Role", module->isCentral() ? "0" : "1");
    }
    if (std::shared_ptr<NRF52840> dongle = nrf52840()) {
        line("read", "Scanning", dongle->isScanning() ? "1" : "0");
        line("read", "Connected", dongle->isConnected() ? "1" : "0");
        line("read", "Data_Ready", dongle->isL2capUp() ? "1" : "0");
        line("read", "Role", dongle->isMaster() ? "0" : "1");
        std::vector<NRF52840::sighting> seen = dongle->getScanList();
        if (!seen.empty()) {
            std::string list;
            for (size_t i = 0; i < seen.size(); ++i)
                list += std::string(i ? "/" : "") + sightingKind(seen[i].type) + seen[i].address + "]";
            line("read", "Scanned_List", "\"" + list + "\"");
        }
    }
    line("read", "IETF_IoT", ietf ? "1" : "0");
    text += "set " + id + " Dest_BD_Address " + getDestAddress();
    return text;
}

bool ble::set(const std::string& key, const std::string& value) {
    if (pcap.setParameter(key, value)) return true;
    if (key == "Dest_BD_Address") {
        std::lock_guard g(textMutex);
        destAddress = value;
        return true;
    }
    if (key == "IETF_IoT") {
        ietf = std::atoi(value.c_str()) != 0;
        return true;
    }
    if (key == "Role") {
        if (std::shared_ptr<CC2540> central = cc2540()) {
            central->setRole(std::atoi(value.c_str()) == 0, getId());
            return true;
        }
    }
    return protocol::set(key, value);
}

// ---- start and stop ---------------------------------------------------------------------------------

bool ble::init() {
    if (std::shared_ptr<NRF52840> dongle = nrf52840()) {
        dongle->setAddress(getOwnAddress());
        dongle->setStatusCallback([this](const std::string& word) { onStatus(word); });
        statusSource = dongle;
    }
    return protocol::init();
}

bool ble::close() {
    if (std::shared_ptr<CC2540> central = cc2540()) central->stop();
    if (std::shared_ptr<NRF52840> dongle = nrf52840()) {
        dongle->setStatusCallback(nullptr);
        statusSource.reset();
        dongle->stop();
    }
    return protocol::close();
}

} // namespace vq
