#pragma once
// The rate limit layer (type "capacity"): drops the packets of a direction while the bit rate
// this layer measures for that direction is above the direction's maximum. No queueing: a
// packet passes at once or is dropped. "Upstream" is the packets climbing from below,
// "Downstream" those sent down.
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vq {

class capacity : public protocol {
public:
    capacity();
    ~capacity() override = default;

    void reset() override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool getStats(std::string& result, const std::string& statName) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;
    protocol* clone() override;

    // The measured rates in bits per second.
    uint32_t upstreamRate();
    uint32_t downstreamRate();

private:
    std::atomic<bool> applyUpstream{false};
    std::atomic<bool> applyDownstream{false};
    std::atomic<uint32_t> maxUpstream{1024000};
    std::atomic<uint32_t> maxDownstream{1024000};
    std::atomic<int32_t> lostUpstream{0};
    std::atomic<int32_t> lostDownstream{0};
};

} // namespace vq
