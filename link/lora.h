#pragma once
// The LoRa link layer (type "lora"), directly on an RYLR896 module interface or on the virtual
// LoRa medium. Over the module it sets the radio up when it starts, sends every payload with the
// module's send command and tells the layer above whether the module is ready for the next one;
// over either it passes payloads up and down unchanged (there is no header of its own), reports
// them as events and records them in a LoRaTap capture file on request.
#include "core/protocol.h"
#include "link/pcapFile.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vq {

class RYLR896;

class lora : public protocol {
public:
    static constexpr const char* modulePhyName = "RYLR896+LoRa";
    static constexpr size_t loraTapHeaderSize = 15;

    lora();
    ~lora() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool getStats(std::string& result, const std::string& statName) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool init() override;
    bool close() override;
    // The "new" line that makes the layer again, with its seven radio values.
    std::string getDefinition() override;

    // True only over a module that had nothing written to it for more than five seconds.
    bool isReadyToSend();
    // Writes a capture record when a capture runs (local echoes are never recorded).
    bool capture(msg& packet);
    bool writeCaptureRecord(msg& packet);

    // The radio values of the agent's "new" line; "set" does not change them.
    void setRadio(uint16_t address, uint8_t networkId, uint8_t spreadingFactor, uint8_t codingRate, uint8_t preamble,
                  uint8_t bandwidth, uint8_t ismBand);
    uint16_t getAddress() const { return address; }
    uint16_t getDestAddress() const { return destAddress.load(); }
    pcapFile& getCapture() { return pcap; }
    // Payloads the module could not be given.
    uint32_t getSendErrors() const { return sendErrors.load(); }

private:
    // The module's driver when the phy below is an RYLR896 interface; none otherwise.
    std::shared_ptr<RYLR896> module();

    pcapFile pcap{pcapFile::linkLora};
    uint16_t address = 10;
    static constexpr long broadcastAddress = 0;   // the module's address for every node
    std::atomic<uint16_t> destAddress{0};
    uint8_t networkId = 6;
    uint8_t spreadingFactor = 12;
    uint8_t codingRate = 1;
    uint8_t preamble = 4;
    uint8_t bandwidth = 7;
    uint8_t ismBand = 1;
    std::atomic<uint32_t> sendErrors{0};
};

} // namespace vq
