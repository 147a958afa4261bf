#pragma once
// The impairment layer (type "impair"): loses packets, inverts bits and delays packets,
// separately for each direction. "TX_" parameters act on packets sent down through the layer,
// "RX_" parameters on packets climbing from below. Loss and delay draw from a distribution
// (0 uniform, 1 Gaussian, 2 Laplace) around their mean. Delayed packets, and every packet that
// survives a loss test, wait in a queue per direction; a 10 ms tick on the timer of the
// interface below counts their delays down and releases them.
#include "core/eventTimer.h"
#include "core/localLock.h"
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace vq {

class impair : public protocol {
public:
    impair();
    ~impair() override;

    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;
    protocol* clone() override;

    // Timer entry: runs onTick of the layer carried as the event's data.
    static bool tickCallback(vq::event& e);
    // Counts the delays of the queued packets down by 10 ms and releases the due ones.
    void onTick();
    // One draw around the mean: kind 0 uniform, 1 Gaussian, 2 Laplace, anything else 0.
    static double drawValue(double mean, double variance, int32_t kind);

    // Packets waiting in each queue (for inspection).
    size_t txQueued();
    size_t rxQueued();
    // The timer the tick runs on (none when no interface below offers one).
    eventTimer* getTickTimer() const { return tickTimer; }
    int32_t getTickId() const { return tickId; }

private:
    // The parameters of one direction.
    struct direction {
        std::atomic<double> loss{0}, ber{0};
        std::atomic<uint32_t> delay{0};
        std::atomic<double> lossVariance{0}, berVariance{0};
        std::atomic<uint32_t> delayVariance{0};
        std::atomic<int32_t> lossDistribution{0}, delayDistribution{0}, berDistribution{0};
        uint32_t bitCount = 0;   // bits passed since the last errors, under berMutex
        std::mutex berMutex;
    };

    void copyParameters(const direction& from, direction& to);
    void stampDelay(msg& packet, direction& d);
    void applyBitErrors(msg& packet, direction& d);
    bool isLost(direction& d);
    int handDown(std::unique_ptr<msg> packet);
    void appendTx(std::unique_ptr<msg> packet);
    void appendRx(std::unique_ptr<msg> packet);
    using queue = std::list<std::unique_ptr<msg>>;
    template <typename Deliver> void releaseDue(queue& q, Deliver deliver);
    void stopTick();

    direction rx, tx;
    queue txQueue, rxQueue;
    localLock queueLock;     // guards both queues
    std::mutex tickMutex;    // one tick at a time walks the queues
    eventTimer* tickTimer = nullptr;
    int32_t tickId = 0;
};

} // namespace vq
