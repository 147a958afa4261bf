#pragma once
// The Bluetooth Low Energy link layer (type "ble"). It carries the packets of the layer above
// (6LoBTLE) over one of three transports, chosen per packet by the nearest "phy" below:
// - an NRF52840 dongle: data and connection control through the dongle's shell, whose status
//   words become this layer's events;
// - the virtual BLE medium: packets go down and come up unchanged (a node does not hear itself);
// - any stack with an ethernet layer below: packets travel as broadcast Ethernet frames behind a
//   10-byte link header that starts with the sender's access address, so that BLE stacks of
//   several agents on one segment hear each other and none hears its own frames.
// Over a CC2540 or CC2640 dongle the layer offers scans, connections and their state, but no data.
// Frames are recorded in a capture file of the BLE link layer (link type 251) on request.
#include "core/protocol.h"
#include "core/util/textConversion.h"
#include "link/pcapFile.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vq {

class CC2540;
class CC2640;
class NRF52840;

class ble : public protocol {
public:
    static constexpr const char* nrfPhyName = "NRF52840+BLE";
    static constexpr const char* cc2540PhyName = "CC2540+BLE";
    static constexpr const char* cc2640PhyName = "CC2640+BLE";
    static constexpr const char* virtualPhyName = "Virtual-BLE";
    static constexpr int linkHeaderSize = 10;
    static constexpr uint16_t l2capChannel = 0x0040;

    ble();
    ~ble() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool init() override;
    bool close() override;
    // The "new" line that makes the layer again, with the node's own address.
    std::string getDefinition() override
    {
        return newCommandPrefix() + " " + idOf(lower) + " ble " + commandWord(getOwnAddress());
    }

    // True only over an NRF52840 dongle whose L2CAP channel is up.
    bool isL2capUp();

    // The node's BD address (the word after the type in the agent's "new" line).
    void setOwnAddress(const std::string& address);
    std::string getOwnAddress();
    std::string getDestAddress();
    uint32_t getAccessAddress() const { return accessAddress; }
    void setAccessAddress(uint32_t address) { accessAddress = address; }
    pcapFile& getCapture() { return pcap; }
    // Writes a capture record of a payload when a capture runs (local echoes are never recorded).
    bool capture(msg& packet);
    // Frames from an ethernet layer too short for the link header.
    uint32_t getShortFrames() const { return shortFrames.load(); }

    // The status word of the NRF52840 driver as this layer's event name; empty for none.
    static std::string eventOfStatus(const std::string& word);

private:
    std::string phyName();
    std::shared_ptr<CC2540> cc2540();
    std::shared_ptr<CC2640> cc2640();
    std::shared_ptr<NRF52840> nrf52840();
    void onStatus(const std::string& word);

    pcapFile pcap{pcapFile::linkBle};
    uint32_t accessAddress;
    std::mutex textMutex;
    std::string ownAddress;    // under textMutex
    std::string destAddress;   // under textMutex
    std::atomic<bool> ietf{true};
    std::weak_ptr<NRF52840> statusSource;   // the dongle that reports to this layer
    std::atomic<uint32_t> shortFrames{0};
};

} // namespace vq
