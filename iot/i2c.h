#pragma once
// The i2c layer: an emulated I2C bus with the settings of one device (address and device name,
// stored and listed only), a readout shown as a CoAP resource on the coap layer below, and a
// Virtual flag under which the sensor chips above make readouts. No bus is touched: "Write"
// writes nowhere and answers false; "Read" and "ReadUnBlock" give zero bytes of the asked
// length as upper-case hex, in the reply and in a "data" event.
#include "core/protocol.h"
#include "iot/busReadout.h"
#include "iot/workerSet.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class i2c : public protocol {
public:
    static constexpr long long maxReadLength = 65535;

    i2c();
    ~i2c() override;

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

    // ---- settings of the "new" command -----------------------------------------------
    // False (nothing stored) when the text is not a 32-bit number.
    bool setAddress(const std::string& text);
    void setDevice(const std::string& text);
    void setTopic(const std::string& text);

    // ---- for the sensor chips above ----------------------------------------------------
    bool isVirtual() const { return virtualDevice; }
    void setReadout(const std::string& text) { readout.setReadout(text); }
    bool publishReadout();

    // The hex text of an emulated read of length bytes, raised as a "data" event.
    std::string readBytes(size_t length);

private:
    std::atomic<bool> virtualDevice{false};
    std::atomic<uint32_t> address{0};
    std::mutex deviceLock;
    std::string device = "Device";   // under deviceLock
    busReadout readout{"unknown"};

    protocol* followedIp = nullptr;   // the ip layer whose "NewAddress" this one follows
    int followedIpNumber = 0;
    workerSet readWorkers;            // last: the workers end before anything else goes
};

} // namespace vq
