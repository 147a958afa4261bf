#pragma once
// The spi layer: an emulated SPI bus with the settings of one device (device path, mode, clock
// speed, bits per word; stored and listed only, no device is opened), a readout shown as a
// CoAP resource on the coap layer below, and a Virtual flag under which the sensor chips above
// make readouts. "WriteRead" exchanges nothing and answers false.
#include "core/protocol.h"
#include "iot/busReadout.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class spi : public protocol {
public:
    spi();
    ~spi() override;

    // ---- protocol slots ----------------------------------------------------------------
    void reset() override;
    bool init() override;
    bool close() override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool query(const std::vector<std::string>& words, std::string& result) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    std::string getDefinition() override;
    protocol* clone() override;
    void onNotification(const std::string& name, protocol* source, void* data) override;

    // ---- settings of the "new" command (the numbers: false when not 32-bit) -------------
    void setDevice(const std::string& text);
    bool setMode(const std::string& text);
    bool setSpeed(const std::string& text);
    bool setBitsPerWord(const std::string& text);
    void setTopic(const std::string& text);

    // ---- for the sensor chips above ----------------------------------------------------
    bool isVirtual() const { return virtualDevice; }
    void setReadout(const std::string& text) { readout.setReadout(text); }
    bool publishReadout();

private:
    std::atomic<bool> virtualDevice{false};
    std::atomic<uint32_t> mode{0}, speed{1000000}, bitsPerWord{8};
    std::mutex deviceLock;
    std::string device = "/dev/spidev0.0";   // under deviceLock
    busReadout readout{std::string()};

    protocol* followedIp = nullptr;   // the ip layer whose "NewAddress" this one follows
    int followedIpNumber = 0;
};

} // namespace vq
