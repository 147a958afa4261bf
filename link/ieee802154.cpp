#include "link/ieee802154.h"

#include "core/util/addressText.h"
#include "link/lowLevelDongleIf.h"
#include "link/lowLevelIf.h"

#include <algorithm>

namespace vq {

ieee802154::ieee802154() : protocol("802154") {}

ieee802154::~ieee802154() = default;

void ieee802154::setRadio(uint16_t newShortAddress, uint16_t newPanId, uint8_t newChannel) {
    shortAddress = newShortAddress;
    panId = newPanId;
    channel = newChannel;
}

std::optional<std::array<uint8_t, 6>> ieee802154::macAddress() {
    const std::string& name = getName();
    std::array<uint8_t, 8> bytes{};
    size_t colons = 0;
    for (char c : name) colons += c == ':';
    if (colons != 5 || !textToMac(name.c_str(), bytes.data(), false)) return std::nullopt;
    return std::array<uint8_t, 6>{bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]};
}

std::optional<std::array<uint8_t, 8>> ieee802154::extendedAddress() {
    auto a = extendedAddressMsbFirst();
    if (!a) return std::nullopt;
    std::array<uint8_t, 8> frameOrder{};
    std::reverse_copy(a->begin(), a->end(), frameOrder.begin());
    return frameOrder;
}

std::optional<std::array<uint8_t, 8>> ieee802154::extendedAddressMsbFirst() {
    const std::string& name = getName();
    size_t colons = 0;
    for (char c : name) colons += c == ':';
    std::array<uint8_t, 8> bytes{};
    // Eight groups are the extended address itself.
    if (colons == 7 && textToMac(name.c_str(), bytes.data(), false)) return bytes;
    auto m = macAddress();
    if (!m) return std::nullopt;
    const auto& a = *m;
    return std::array<uint8_t, 8>{a[0], a[1], a[2], 0xFF, 0xFF, a[3], a[4], a[5]};
}

bool ieee802154::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool ieee802154::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

// ---- frames ---------------------------------------------------------------------------------

int ieee802154::getIndex(std::string& key, msg& packet) {
    const uint8_t* frame = packet.getData(-1);
    const int length = packet.getLength(-1);
    if (!frame || length < 2) return 0;
    const int destinationMode = (frame[1] >> 2) & 3;
    int position = 2;
    if (!(frame[1] & 1)) ++position;   // sequence number
    position += 2;                     // destination PAN, not compared
    bool forMe = false;
    if (destinationMode == 3) {
        if (position + 8 > length) return 0;
        const uint8_t* address = frame + position;
        bool broadcast = true;
        for (int i = 0; i < 8; ++i) broadcast = broadcast && address[i] == 0xFF;
        auto own = extendedAddress();
        forMe = broadcast || (own && std::equal(own->begin(), own->end(), address));
    } else {
        if (position + 2 > length) return 0;
        const uint8_t low = frame[position], high = frame[position + 1];
        forMe = (low == 0xFF && high == 0xFF) || (low == uint8_t(shortAddress) && high == uint8_t(shortAddress >> 8));
    }
    if (!forMe) return 0;
    key = getName();
    return 1;
}

int ieee802154::sendUp(msg& packet) {
    event("%s %d\n", "dataup", packet.getLength(-1));
    auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy"));
    if (phy && phy->getPhyName() == donglePhyName) packet.setProtocol("802154");
    capture(packet);
    return 1;
}

int ieee802154::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    packet->setProtocol("802154");
    // Interfaces do not hand a frame back to the layer that sent it.
    packet->setOrigin(this);
    event("%s %d\n", "datadown", packet->getLength(-1));
    capture(*packet);
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

bool ieee802154::capture(msg& packet) {
    if (packet.getNoCapture() || !pcap.isOpen()) return false;
    const uint8_t* bytes = packet.getData(-1);
    int length = packet.getLength(-1);
    if (!bytes || length < 0) length = 0;
    return pcap.write(std::span<const uint8_t>(bytes, size_t(length)));
}

// ---- commands and parameters ----------------------------------------------------------------------

bool ieee802154::query(const std::vector<std::string>& words, std::string& result) {
    if (words.size() == 1 && words[0] == "Start_PCAP" && pcap.start()) {
        result = "started";
        return true;
    }
    if (words.size() == 1 && words[0] == "Stop_PCAP" && pcap.stop()) {
        result = "stopped";
        return true;
    }
    return protocol::query(words, result);
}

std::string ieee802154::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    return text + pcap.listParameters(getId());
}

bool ieee802154::set(const std::string& key, const std::string& value) {
    if (pcap.setParameter(key, value)) return true;
    return protocol::set(key, value);
}

// ---- start ------------------------------------------------------------------------------------------

bool ieee802154::init() {
    auto* dongle = dynamic_cast<lowLevelCC2531If*>(findLower("phy"));
    if (dongle) {
        // A name that is no address gives the dongle the extended address 0.
        auto extended = extendedAddress();
        if (!extended)
            log(3, "%s: %s is not six or eight hex groups; the dongle gets a zero extended address",
                "ieee802154::init", getName().c_str());
        dongle->setAddresses(extended.value_or(std::array<uint8_t, 8>{}), shortAddress, panId, channel);
        dongle->setRadio(panId, channel);
    }
    return protocol::init();
}

} // namespace vq
