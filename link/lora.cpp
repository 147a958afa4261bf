#include "link/lora.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "link/RYLR896.h"
#include "link/lowLevelIf.h"

#include <cctype>

namespace vq {

namespace {

// Whole bytes written as hexadecimal digits, at least one.
bool isHexPayload(const std::string& text) {
    if (text.empty() || text.size() % 2 != 0) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

} // namespace

lora::lora() : protocol("lora") {}

lora::~lora() = default;

std::shared_ptr<RYLR896> lora::module() {
    auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy"));
    if (!phy || phy->getPhyName() != modulePhyName) return nullptr;
    return std::dynamic_pointer_cast<RYLR896>(phy->getDevice());
}

void lora::setRadio(uint16_t newAddress, uint8_t newNetworkId, uint8_t newSpreadingFactor, uint8_t newCodingRate,
                    uint8_t newPreamble, uint8_t newBandwidth, uint8_t newIsmBand) {
    address = newAddress;
    networkId = newNetworkId;
    spreadingFactor = newSpreadingFactor;
    codingRate = newCodingRate;
    preamble = newPreamble;
    bandwidth = newBandwidth;
    ismBand = newIsmBand;
}

std::string lora::getDefinition() {
    std::string text = newCommandPrefix() + " " + idOf(lower) + " lora";
    for (unsigned value : {unsigned(address), unsigned(networkId), unsigned(spreadingFactor), unsigned(codingRate),
                           unsigned(preamble), unsigned(bandwidth), unsigned(ismBand)})
        text += " " + std::to_string(value);
    return text;
}

bool lora::init() {
    if (std::shared_ptr<RYLR896> radio = module()) {
        if (!radio->configure(networkId, address, spreadingFactor, codingRate, preamble, bandwidth, ismBand))
            log(3, "%s: the module could not be configured", "lora::init");
    }
    return protocol::init();
}

bool lora::close() {
    if (std::shared_ptr<RYLR896> radio = module()) radio->close();
    return protocol::close();
}

bool lora::isReadyToSend() {
    std::shared_ptr<RYLR896> radio = module();
    return radio && radio->isReady();
}

int lora::getIndex(std::string& key, msg&) {
    key = "lora";
    return 1;
}

bool lora::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool lora::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

int lora::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    if (std::shared_ptr<RYLR896> radio = module()) {
        int length = packet->getLength(-1);
        if (!radio->send(destAddress.load(), packet->getData(-1), length > 0 ? length : 0)) {
            ++sendErrors;
            log(3, "%s: the module did not take %d bytes for %u", "lora::sendDown", length, unsigned(destAddress.load()));
            noteSendFailure("the LoRa module did not take the data");
        }
    }
    event("%s %04X\n", "data_down", unsigned(address));
    capture(*packet);
    packet->setProtocol("lora");
    // On a shared medium the sender does not hear its own frame, and the frame carries the
    // addresses a module would put on air, so that only its destination takes it.
    packet->setOrigin(this);
    packet->setL2Source(std::to_string(address));
    packet->setL2Destination(std::to_string(destAddress.load()));
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

int lora::sendUp(msg& packet) {
    // A frame another layer sent on a shared medium is for its destination address, or for
    // every node when that is the broadcast address 0.
    if (const std::string& to = packet.getL2Destination(); !to.empty()) {
        const long destination = toInt(to.c_str());
        if (destination != broadcastAddress && destination != long(address)) return 2;
    }
    packet.setProtocol("lora");
    capture(packet);
    int length = packet.getLength(-1);
    const uint8_t* bytes = packet.getData(-1);
    event("%s %s\n", "data", length > 0 && bytes ? bytesToHexText(bytes, size_t(length)).c_str() : "");
    event("%s %04X\n", "data_up", unsigned(address));
    return 1;
}

bool lora::capture(msg& packet) {
    if (packet.getNoCapture() || !pcap.isOpen()) return false;
    return writeCaptureRecord(packet);
}

bool lora::writeCaptureRecord(msg& packet) {
    if (packet.getNoCapture()) return false;
    // LoRaTap version 0 with fixed radio values: 915 MHz, 125 kHz, spreading factor 12.
    const uint8_t header[loraTapHeaderSize] = {
        0,    0,                                    // version, padding
        0,    uint8_t(loraTapHeaderSize),           // header length, big-endian
        0x36, 0x89, 0xca, 0xc0,                     // 915000000 Hz, big-endian
        1,                                          // bandwidth: 125 kHz
        12,                                         // spreading factor
        0,    0,    0,                              // packet, maximum and current RSSI
        0,                                          // SNR
        0x21,                                       // sync word
    };
    int length = packet.getLength(-1);
    const uint8_t* bytes = packet.getData(-1);
    std::span<const uint8_t> payload;
    if (length > 0 && bytes) payload = std::span<const uint8_t>(bytes, size_t(length));
    return pcap.write(payload, header);
}

bool lora::query(const std::vector<std::string>& words, std::string& result) {
    // "Send,<hex>[,...]": the payload goes on air as it is given, so data that is not whole
    // hexadecimal bytes is refused before anything is sent.
    if (!words.empty() && words[0].compare(0, 4, "Send") == 0) {
        std::vector<std::string> items;
        splitList(words[0], items);
        if (items.size() >= 2 && !isHexPayload(items[1])) {
            log(3, "%s: Send data is not hexadecimal bytes", "lora::query");
            result = "error";
            return false;
        }
    }
    if (protocol::query(words, result)) return true;
    if (words.size() == 1 && words[0] == "Start_PCAP" && pcap.start()) {
        result = "started";
        return true;
    }
    if (words.size() == 1 && words[0] == "Stop_PCAP" && pcap.stop()) {
        result = "stopped";
        return true;
    }
    return false;
}

std::string lora::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    auto line = [&](const char* mode, const char* name, const std::string& value) {
        text += std::string(mode) + " " + id + " " + name + " " + value + "\n";
    };
    line("set", "PCAP_Filename", pcap.getFilename());
    line("set", "PCAP_TempFilename", pcap.getTempFilename());
    line("set", "PCAP_Broadcast", pcap.getBroadcast() ? "1" : "0");
    line("read", "Address", std::to_string(address));
    line("set", "Dest_Address", std::to_string(destAddress.load()));
    line("read", "Network_Id", std::to_string(networkId));
    line("read", "Spreading_Factor", std::to_string(spreadingFactor));
    line("read", "Bandwidth", std::to_string(bandwidth));
    line("read", "Coding_Rate", std::to_string(codingRate));
    line("read", "Programmed_Preamble", std::to_string(preamble));
    line("read", "ISM_Band", std::to_string(ismBand));
    return text;
}

bool lora::set(const std::string& key, const std::string& value) {
    if (key == "PCAP_Filename" || key == "PCAP_Broadcast") return pcap.setParameter(key, value);
    if (key == "Dest_Address") {
        destAddress = uint16_t(toInt(value.c_str()));
        return true;
    }
    return protocol::set(key, value);
}

bool lora::getStats(std::string& result, const std::string& statName) {
    if (protocol::getStats(result, statName)) {
        if (statName.empty()) result += "\nSend_Errors";
        return true;
    }
    if (statName == "Send_Errors") {
        result = std::to_string(sendErrors.load());
        return true;
    }
    return false;
}

} // namespace vq
