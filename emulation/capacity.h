#pragma once
// The rate limit layer (type "capacity"): a channel of limited capacity in each direction. It
// passes the packets of a direction as long as they stay within the direction's maximum and
// drops the rest, so it delivers the smaller of the offered rate and the maximum. No queueing:
// a packet passes at once or is dropped. "Upstream" is the packets climbing from below,
// "Downstream" those sent down.
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <mutex>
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

    // The rates of the statistics ("Rate_Bps_Upstream", "Rate_Bps_Downstream") in bits per second.
    uint32_t upstreamRate();
    uint32_t downstreamRate();

    // How long a burst at full speed may last before the limit bites, in milliseconds.
    static constexpr uint32_t burstWindowMs = 50;

private:
    // What a direction has let through lately: the bits of the packets that passed, draining
    // at the limit as time goes on (a leaky bucket). A packet passes while at most burstWindowMs
    // of traffic at the limit is waiting to drain, so the direction delivers the limit under
    // any overload, never locks up after a burst and passes any stream below the limit.
    struct meter {
        std::mutex lock;
        uint64_t level = 0;   // thousandths of a bit (one bit per second drains one per ms)
        uint32_t last = 0;    // statistics clock of the last packet
        void reset(uint32_t now);
        bool pass(uint32_t limit, uint32_t now, uint32_t bytes);
    };

    std::atomic<bool> applyUpstream{false};
    std::atomic<bool> applyDownstream{false};
    std::atomic<uint32_t> maxUpstream{1024000};
    std::atomic<uint32_t> maxDownstream{1024000};
    std::atomic<int32_t> lostUpstream{0};
    std::atomic<int32_t> lostDownstream{0};
    meter upMeter, downMeter;
};

} // namespace vq
