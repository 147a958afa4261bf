#pragma once
// The two-state loss layer (type "markovImpair"): loses packets in bursts. Each direction runs
// its own two-state chain (low-loss and high-loss state) over the same four probabilities;
// the loss decision uses the state a packet arrives in, the transition applies to the next
// packet. "Upstream" is the packets climbing from below, "Downstream" those sent down.
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vq {

class markovImpair : public protocol {
public:
    markovImpair();
    ~markovImpair() override = default;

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

private:
    // One packet through a direction's chain: true when it is lost. `lowState` is the state.
    bool decide(std::atomic<bool>& lowState);

    std::atomic<double> highLoss{1.0};
    std::atomic<double> lowLoss{0.0};
    std::atomic<double> highToLowComplement{0.3};
    std::atomic<double> lowToHigh{0.1};
    std::atomic<bool> downLow{true};
    std::atomic<bool> upLow{true};
    std::atomic<bool> applyUpstream{false};
    std::atomic<bool> applyDownstream{false};
    std::atomic<int32_t> lostUpstream{0};
    std::atomic<int32_t> lostDownstream{0};
};

} // namespace vq
