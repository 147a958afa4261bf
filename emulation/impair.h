#pragma once
// The impairment layer (type "impair"): loses packets, inverts bits and delays packets,
// separately for each direction. "TX_" parameters act on packets sent down through the layer,
// "RX_" parameters on packets climbing from below. Loss and delay draw from a distribution
// (0 uniform, 1 Gaussian, 2 Laplace) around their mean, each with the variance set. Delayed
// packets wait in a queue per direction (survivors of loss alone go on at once); a 10 ms tick on the timer of the
// interface below counts their delays down and releases them, and between ticks the timer
// wakes the layer when a queued packet's delay has run out, so packets leave on time.
#include "core/eventTimer.h"
#include "core/protocol.h"

#include <array>
#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

    // Timer entries: the layer is the event's data. The periodic tick runs onTick and then
    // releaseOnTime; a wake between ticks runs releaseOnTime.
    static bool tickCallback(vq::event& e);
    static bool wakeCallback(vq::event& e);
    // One 10 ms tick: counts the delays of the queued packets down by 10 ms and releases the
    // due ones. A packet queued with delay d > 0 leaves at the (ceil(d / 10) + 1)-th tick after
    // it was queued, any other at the first; on an interface's timer not before its delay has
    // run out on the clock.
    void onTick();
    // Releases the queued packets whose delay has run out by the statistics clock
    // (protocol::statsTick): those queued at least their delay ago.
    void releaseOnTime();
    // One draw around the mean: kind 0 uniform, 1 Gaussian, 2 Laplace, anything else 0.
    static double drawValue(double mean, double variance, int32_t kind);

    // The queue lock: held for a few instructions at a time (an append, one pass's share of a
    // queue), so a waiter spins briefly and then yields instead of sleeping.
    class spinLock {
    public:
        void lock()
        {
            while (held.exchange(true, std::memory_order_acquire)) waitFree();
        }
        void unlock() { held.store(false, std::memory_order_release); }

    private:
        void waitFree();
        std::atomic<bool> held{false};
    };

    // Packets waiting in each queue (for inspection).
    size_t txQueued();
    size_t rxQueued();
    // At most this many packets wait in one queue: one that arrives while its queue is full is
    // dropped and counted, so traffic faster than what the layers beyond take cannot grow the
    // queue without bound.
    static constexpr size_t defaultMaxWaiting = 4096;
    void setMaxWaiting(size_t n) { maxWaiting.store(n); }
    uint64_t overflowDrops() const { return overflowed.load(); }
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
        // The square roots of the two variances, kept with them for the draws.
        std::atomic<double> lossSpread{0}, delaySpread{0};
        // For a uniform loss without variance: a packet is lost exactly when its percentage
        // draw k is below this value (kept with the loss).
        std::atomic<int32_t> lossBelow{0};
        uint32_t bitCount = 0;   // bits passed since the last errors, under berMutex
        std::mutex berMutex;
    };

    // A queued packet with the two moments it may leave: at a counted tick, or once its delay
    // has run out on the clock, whichever comes first.
    struct entry {
        std::unique_ptr<msg> packet;   // none once released
        int32_t delay;                 // the packet's delay when it was queued
        uint64_t queuedAtTick;         // ticks begun when it was queued
        uint64_t releaseTick;          // the tick that releases it
        uint32_t due;                  // statistics clock (ms) at which its delay has run out
    };
    // Packets in the order they were queued, in a ring that grows by doubling: entry number n
    // (its position counted from the first packet ever queued) lives at slot n & (size - 1)
    // while head <= n < tail. Released ones leave a gap until the head passes them; only a
    // release pass removes entries, and nothing is moved or allocated per packet.
    static constexpr size_t wheelSize = 64;
    struct queue {
        std::vector<entry> ring;   // size a power of two (or 0)
        uint64_t head = 0;         // number of the oldest entry kept
        uint64_t tail = 0;         // number the next entry gets
        size_t live = 0;           // entries still holding a packet
        bool ordered = true;       // due times and release ticks never decrease along the queue
        uint32_t lastDue = 0;
        uint64_t lastTick = 0;
        // For the counted ticks: the numbers of the entries that each of the next wheelSize
        // ticks releases, in queue order (slot tick % wheelSize); ticks further on wait in
        // `later`. So a tick touches only what it releases.
        std::array<std::vector<uint64_t>, wheelSize> wheel;
        std::multimap<uint64_t, uint64_t> later;   // release tick -> entry number
        entry& at(uint64_t number) { return ring[size_t(number) & (ring.size() - 1)]; }
        entry* find(uint64_t number)
        {
            if (number < head || number >= tail) return nullptr;
            return &at(number);
        }
        // Room for one more entry.
        void reserveOne()
        {
            if (tail - head >= ring.size()) grow();
        }
        void grow();
    };

    void copyParameters(const direction& from, direction& to);
    void applyBitErrors(msg& packet, direction& d);
    // Delay stamp, bit errors and loss test of one direction: 0 lost, 1 on at once (nothing
    // to wait for), 2 to be queued.
    int impairPacket(msg& packet, direction& d);
    int handDown(std::unique_ptr<msg> packet);
    void append(queue& q, std::unique_ptr<msg> packet);
    // Takes a due entry's packet into the release batch (queueLock held).
    void take(queue& q, entry& e, bool countedTick);
    // Drops the released front of a queue (queueLock held).
    void tidy(queue& q);
    // Hands the batch on, in order, without the lock (tickMutex held).
    template <typename Deliver> void deliverBatch(Deliver deliver);
    std::optional<uint32_t> earliestDue();
    // On the timer's thread: arms a wake for the earliest due packet (unless one comes in time).
    void armWake();
    void stopTick();

    direction rx, tx;
    queue txQueue, rxQueue;
    spinLock queueLock;      // guards both queues and the tick count; held only briefly
    std::mutex tickMutex;    // one pass at a time walks the queues
    std::vector<std::unique_ptr<msg>> releaseBatch;   // what a pass hands on, under tickMutex
    uint64_t ticks = 0;      // ticks begun, under queueLock
    std::atomic<size_t> maxWaiting{defaultMaxWaiting};
    std::atomic<uint64_t> overflowed{0};   // packets dropped at a full queue
    eventTimer* tickTimer = nullptr;
    int32_t tickId = 0;
    // The wake between ticks: armed and re-armed only in the timer's callbacks.
    std::atomic<bool> ticking{false};
    int32_t wakeId = 0;
    bool wakeArmed = false;
    uint32_t wakeDue = 0;
};

} // namespace vq
