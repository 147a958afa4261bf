#include "emulation/impair.h"

#include "core/util/rand15Steps.h"
#include "core/util/textConversion.h"
#include "emulation/parameterText.h"
#include "emulation/randomFraction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace vq {

namespace {

constexpr uint32_t tickMs = 10;

using queueHold = std::lock_guard<impair::spinLock>;

// A hint to the processor that the thread is spinning on a lock.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The random fractions one packet uses, in the order it uses them, taken from the shared
// generator in one step; should a concurrent "set" ask for more, they come one by one.
class packetDraws {
public:
    explicit packetDraws(int count) : n(std::min(count, capacity)) { rand15Steps(values, n); }
    double operator()() { return fractionOf(value()); }
    int value() { return i < n ? values[i++] : rand15(); }

private:
    static constexpr int capacity = 4;
    int values[capacity];
    int n;
    int i = 0;
};

// The k below which a uniform loss draw without variance loses the packet: the loss mean is
// greater than the percentage of every smaller k and of no other (the percentages grow with k).
int32_t lossThreshold(double loss) {
    int32_t low = 0, high = RAND15_MAX + 1;   // the answer lies in [low, high]
    while (low < high) {
        int32_t mid = (low + high) / 2;
        if (loss > fractionOf(mid) * 100)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// How many fractions a draw of the distribution kind takes.
int drawsOf(int32_t kind) {
    return kind == 0 || kind == 2 ? 1 : kind == 1 ? 2 : 0;
}

// The square root of a variance, as the draws use it.
double spreadOf(double variance) {
    return variance == 0 ? 0.0 : std::sqrt(variance);
}

template <typename Fraction>
[[gnu::always_inline]] inline double drawWith(double mean, double variance, double spread, int32_t kind, Fraction&& fraction) {
    switch (kind) {
    case 0: {
        // Half-width the square root of three standard deviations: the variance asked for.
        double s = spread;
        double low = mean - std::sqrt(3.0) * s;
        double high = std::sqrt(3.0) * s + mean;
        double r = fraction();
        return r * (high - low) + low;
    }
    case 1: {
        double c = std::cos(fraction() * 2 * 3.1416);
        double f = std::sqrt(std::log(1 / fraction()) * 2);
        return c * f * spread + mean;
    }
    case 2: {
        double e = fraction() - 0.5;
        double sign = e < 0 ? -1.0 : 1.0;
        double b = std::sqrt(variance / 2);
        return mean - b * sign * std::log(1 - 2 * std::fabs(e));
    }
    default:
        return 0;
    }
}

// A draw as whole milliseconds; not a number and values outside the signed 32-bit range
// become the smallest signed 32-bit value (released at the next tick).
[[gnu::always_inline]] inline int32_t toDelay(double draw) {
    if (!(draw > -2147483649.0 && draw < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(draw);
}

} // namespace

impair::impair() : protocol("impair") {
    multiInstance = true;
}

impair::~impair() {
    // A tick still armed would call into a destroyed layer.
    stopTick();
    queueHold hold(queueLock);
    txQueue.ring.clear();
    rxQueue.ring.clear();
}

// ---- parameters ---------------------------------------------------------------------------

std::string impair::get() {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) {
        log(3, "%s: failed to get", "impair::get");
        return std::string();
    }
    if (target && target != this) return target->get();

    std::string out = protocol::get();
    const std::string id = getId();
    auto line = [&](const char* key, const std::string& value) { appendSetLine(out, id, key, value); };
    auto integer = [](uint32_t v) { return std::to_string(static_cast<int32_t>(v)); };
    line("RX_Loss", fixed6(rx.loss));
    line("RX_BER", fixed6(rx.ber));
    line("RX_Delay", integer(rx.delay));
    line("TX_Loss", fixed6(tx.loss));
    line("TX_BER", fixed6(tx.ber));
    line("TX_Delay", integer(tx.delay));
    line("RX_Loss_Variance", fixed6(rx.lossVariance));
    line("RX_BER_Variance", fixed6(rx.berVariance));
    line("RX_Delay_Variance", integer(rx.delayVariance));
    line("TX_Loss_Variance", fixed6(tx.lossVariance));
    line("TX_BER_Variance", fixed6(tx.berVariance));
    line("TX_Delay_Variance", integer(tx.delayVariance));
    line("RX_Loss_Distribution", std::to_string(rx.lossDistribution));
    line("RX_BER_Distribution", std::to_string(rx.berDistribution));
    line("RX_Delay_Distribution", std::to_string(rx.delayDistribution));
    line("TX_Loss_Distribution", std::to_string(tx.lossDistribution));
    line("TX_BER_Distribution", std::to_string(tx.berDistribution));
    line("TX_Delay_Distribution", std::to_string(tx.delayDistribution));
    return out;
}

bool impair::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) return false;
    if (target && target != this) return target->set(key, value);

    const char* text = value.c_str();
    auto real = [&](std::atomic<double>& field) {
        field = toDouble(text);
        return true;
    };
    auto whole = [&](auto& field) {
        using T = typename std::remove_reference_t<decltype(field)>::value_type;
        field = static_cast<T>(toInt(text));
        return true;
    };
    if (key.size() > 3 && (key.compare(0, 3, "RX_") == 0 || key.compare(0, 3, "TX_") == 0)) {
        direction& d = key[0] == 'R' ? rx : tx;
        const std::string rest = key.substr(3);
        if (rest == "Loss") {
            real(d.loss);
            d.lossBelow = lossThreshold(d.loss);
            return true;
        }
        if (rest == "BER") return real(d.ber);
        if (rest == "Loss_Variance") {
            real(d.lossVariance);
            d.lossSpread = spreadOf(d.lossVariance);
            return true;
        }
        if (rest == "BER_Variance") return real(d.berVariance);
        if (rest == "Delay") return whole(d.delay);
        if (rest == "Delay_Variance") {
            whole(d.delayVariance);
            d.delaySpread = spreadOf(double(d.delayVariance.load()));
            return true;
        }
        if (rest == "Delay_Distribution") return whole(d.delayDistribution);
        if (rest == "Loss_Distribution") return whole(d.lossDistribution);
        if (rest == "BER_Distribution") return whole(d.berDistribution);
    }
    return protocol::set(key, value);
}

void impair::copyParameters(const direction& from, direction& to) {
    to.loss = from.loss.load();
    to.lossBelow = from.lossBelow.load();
    to.ber = from.ber.load();
    to.delay = from.delay.load();
    to.lossVariance = from.lossVariance.load();
    to.berVariance = from.berVariance.load();
    to.delayVariance = from.delayVariance.load();
    to.lossSpread = from.lossSpread.load();
    to.delaySpread = from.delaySpread.load();
    to.lossDistribution = from.lossDistribution.load();
    to.delayDistribution = from.delayDistribution.load();
    to.berDistribution = from.berDistribution.load();
}

bool impair::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool impair::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

std::string impair::getDefinition() {
    return newCommandPrefix() + " " + idOf(lower) + " impair";
}

protocol* impair::clone() {
    auto* twin = new impair();
    copyParameters(rx, twin->rx);
    copyParameters(tx, twin->tx);
    return twin;
}

// ---- tick ---------------------------------------------------------------------------------

bool impair::init() {
    stopTick();   // a second init must not leave a first tick running
    if (protocol* phy = findLower("phy")) {
        tickTimer = dynamic_cast<eventTimer*>(phy);
        if (tickTimer) {
            ticking = true;
            tickId = tickTimer->addEvent(1, tickMs, &impair::tickCallback, this);
        } else {
            log(4, "%s: interface %s has no timer; queued packets wait", "impair::init",
                phy->getName().c_str());
        }
    }
    return true;
}

bool impair::close() {
    stopTick();
    return true;
}

void impair::stopTick() {
    ticking = false;
    if (tickTimer) {
        // Removing the tick waits for a callback in progress, which may have armed a wake;
        // after it no callback arms one any more.
        if (tickId != 0) tickTimer->removeEvent(tickId);
        if (wakeId != 0) tickTimer->removeEvent(wakeId);
    }
    tickTimer = nullptr;
    tickId = 0;
    wakeId = 0;
    wakeArmed = false;
}

bool impair::tickCallback(vq::event& e) {
    auto* layer = static_cast<impair*>(e.data);
    if (!layer || !layer->ticking) return true;
    layer->onTick();
    layer->releaseOnTime();
    layer->armWake();
    return true;
}

bool impair::wakeCallback(vq::event& e) {
    auto* layer = static_cast<impair*>(e.data);
    if (!layer || !layer->ticking) return true;
    layer->wakeArmed = false;
    layer->releaseOnTime();
    layer->armWake();
    return true;
}

void impair::take(queue& q, entry& e, bool countedTick) {
    // What the count-down leaves of the delay: 10 ms less for every tick that passed the packet
    // by; never above 0 once it leaves.
    const uint64_t passed = ticks - e.queuedAtTick - (countedTick ? 1 : 0);
    const int64_t left = int64_t(e.delay) - int64_t(std::min<uint64_t>(passed, 1u << 30)) * int64_t(tickMs);
    e.packet->setDelay(left > 0 ? 0 : int32_t(std::max<int64_t>(left, std::numeric_limits<int32_t>::min())));
    releaseBatch.push_back(std::move(e.packet));
    --q.live;
}

void impair::tidy(queue& q) {
    while (q.head < q.tail && !q.at(q.head).packet) ++q.head;
    if (q.live == 0) q.ordered = true;
}

void impair::queue::grow() {
    const size_t size = ring.size();
    // Full: a ring twice the size takes the entries at their numbers' new slots.
    std::vector<entry> bigger(size == 0 ? 64 : size * 2);
    for (uint64_t n = head; n < tail; ++n) bigger[size_t(n) & (bigger.size() - 1)] = std::move(at(n));
    ring = std::move(bigger);
}

void impair::spinLock::waitFree() {
    for (int spins = 0; held.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64)
            cpuRelax();
        else
            std::this_thread::yield();
    }
}

template <typename Deliver>
void impair::deliverBatch(Deliver deliver) {
    // The packets go on in order without the lock: a delivery may bring a packet back through
    // this layer, which queues it for a later pass. They leave at one moment, so one reading of
    // the clock serves them.
    if (releaseBatch.empty()) return;
    packetPassage passage;
    for (std::unique_ptr<msg>& packet : releaseBatch) deliver(std::move(packet));
    releaseBatch.clear();
}

void impair::onTick() {
    std::lock_guard serial(tickMutex);
    // On an interface's timer a late tick thread catches up with ticks in quick succession,
    // which would count a packet out before its delay has run out: there a packet leaves by
    // the count only once it is due on the clock as well (else at its time, between ticks).
    const bool timed = ticking.load();
    const uint32_t now = timed ? statsTick() : 0;
    for (queue* q : {&txQueue, &rxQueue}) {
        {
            queueHold hold(queueLock);
            // Both queues count the same tick: the second one's is begun with the first.
            const uint64_t tick = q == &txQueue ? ++ticks : ticks;
            while (!q->later.empty() && q->later.begin()->first < tick + wheelSize) {
                q->wheel[q->later.begin()->first % wheelSize].push_back(q->later.begin()->second);
                q->later.erase(q->later.begin());
            }
            std::vector<uint64_t>& slot = q->wheel[tick % wheelSize];
            for (uint64_t number : slot)
                if (entry* e = q->find(number); e && e->packet && (!timed || int32_t(now - e->due) >= 0))
                    take(*q, *e, true);
            slot.clear();
            tidy(*q);
        }
        if (q == &txQueue)
            deliverBatch([this](std::unique_ptr<msg> p) { handDown(std::move(p)); });
        else
            deliverBatch([this](std::unique_ptr<msg> p) { in(std::move(p), false); });
    }
}

void impair::releaseOnTime() {
    std::lock_guard serial(tickMutex);
    const uint32_t now = statsTick();
    for (queue* q : {&txQueue, &rxQueue}) {
        {
            queueHold hold(queueLock);
            // In an ordered queue the due entries are at the front.
            for (uint64_t n = q->head; n < q->tail && q->live > 0; ++n) {
                entry& e = q->at(n);
                if (!e.packet) continue;
                if (int32_t(now - e.due) < 0) {
                    if (q->ordered) break;
                    continue;
                }
                take(*q, e, false);
            }
            tidy(*q);
        }
        if (q == &txQueue)
            deliverBatch([this](std::unique_ptr<msg> p) { handDown(std::move(p)); });
        else
            deliverBatch([this](std::unique_ptr<msg> p) { in(std::move(p), false); });
    }
}

std::optional<uint32_t> impair::earliestDue() {
    queueHold hold(queueLock);
    std::optional<uint32_t> earliest;
    for (queue* q : {&txQueue, &rxQueue}) {
        if (q->live == 0) continue;
        for (uint64_t n = q->head; n < q->tail; ++n) {
            const entry& e = q->at(n);
            if (!e.packet) continue;
            if (!earliest || int32_t(e.due - *earliest) < 0) earliest = e.due;
            if (q->ordered) break;   // the first live entry is due first
        }
    }
    return earliest;
}

void impair::armWake() {
    if (!ticking || !tickTimer) return;
    std::optional<uint32_t> earliest = earliestDue();
    if (!earliest) return;
    int32_t wait = int32_t(*earliest - statsTick());
    if (wait < 0) wait = 0;
    if (wakeArmed && int32_t(wakeDue - *earliest) <= 0) return;   // a wake comes in time
    if (wakeArmed) tickTimer->removeEvent(wakeId);
    wakeId = tickTimer->addEvent(0, uint32_t(wait), &impair::wakeCallback, this, wakeId);
    wakeArmed = true;
    wakeDue = *earliest;
}

size_t impair::txQueued() {
    queueHold hold(queueLock);
    return txQueue.live;
}

size_t impair::rxQueued() {
    queueHold hold(queueLock);
    return rxQueue.live;
}

void impair::append(queue& q, std::unique_ptr<msg> packet) {
    const int32_t delay = packet->getDelay();
    const uint32_t now = statsTick();
    std::unique_lock<spinLock> hold(queueLock);
    const size_t limit = maxWaiting.load();
    if (q.live >= limit) {
        hold.unlock();
        packet.reset();
        // Logged at the first drop and then once in each queue's worth of drops.
        const uint64_t dropped = ++overflowed;
        if (limit > 0 && dropped % limit == 1 % limit)
            log(4, "%s: %s queue full (%zu packets): %llu dropped", "impair::append", &q == &txQueue ? "TX" : "RX",
                limit, static_cast<unsigned long long>(dropped));
        return;
    }
    entry e;
    e.delay = delay;
    e.queuedAtTick = ticks;
    // The first tick after queueing is tick ticks + 1; each further one counts 10 ms down.
    e.releaseTick = ticks + 1 + (delay > 0 ? (uint64_t(delay) + tickMs - 1) / tickMs : 0);
    e.due = now + (delay > 0 ? uint32_t(delay) : 0u);
    if (q.live > 0 && (int32_t(e.due - q.lastDue) < 0 || e.releaseTick < q.lastTick)) q.ordered = false;
    q.lastDue = e.due;
    q.lastTick = e.releaseTick;
    e.packet = std::move(packet);
    const uint64_t number = q.tail;
    if (e.releaseTick < ticks + wheelSize)
        q.wheel[e.releaseTick % wheelSize].push_back(number);
    else
        q.later.emplace(e.releaseTick, number);
    q.reserveOne();
    q.at(number) = std::move(e);
    ++q.tail;
    ++q.live;
}

// ---- draws and impairments ------------------------------------------------------------------

double impair::drawValue(double mean, double variance, int32_t kind) {
    return drawWith(mean, variance, spreadOf(variance), kind, [] { return randomFraction(); });
}

void impair::applyBitErrors(msg& packet, direction& d) {
    uint8_t* data = packet.getData(-1);
    int length = packet.getLength(-1);
    if (!data || length <= 0) return;
    std::lock_guard g(d.berMutex);
    d.bitCount += 8u * uint32_t(length);
    double wanted = double(d.bitCount) * d.ber.load() / 100;
    // Out of the signed 32-bit range counts as negative: nothing this time.
    if (!(wanted > -2147483649.0 && wanted < 2147483648.0)) return;
    int32_t bits = static_cast<int32_t>(wanted);
    if (bits < 1) return;
    d.bitCount = 0;
    // Errors never reach past the packet: more bits than it holds invert all of it.
    uint64_t limit = uint64_t(length) * 8;
    if (uint64_t(bits) > limit) bits = int32_t(limit);
    int whole = bits / 8;
    for (int i = 0; i < whole; ++i) data[i] ^= 0xFF;
    int rest = bits % 8;
    if (rest != 0 && whole < length) data[whole] ^= uint8_t((1u << rest) - 1);
}

int impair::impairPacket(msg& packet, direction& d) {
    // Every value is read once, so a concurrent "set" takes effect from one packet to the next.
    const uint32_t delay = d.delay.load(std::memory_order_relaxed);
    const double loss = d.loss.load(std::memory_order_relaxed);
    const bool delayed = delay != 0, lossy = loss > 0;
    if (d.ber.load(std::memory_order_relaxed) > 0) {
        // The order of the Part: delay stamp, bit errors, loss test; bit errors draw nothing.
        if (!delayed && !lossy) {
            applyBitErrors(packet, d);
            return 1;
        }
    } else if (!delayed && !lossy) {
        return 1;
    }
    const int32_t delayKind = delayed ? d.delayDistribution.load(std::memory_order_relaxed) : 0;
    const int32_t lossKind = lossy ? d.lossDistribution.load(std::memory_order_relaxed) : 0;
    // The draws of one packet: those of the delay, then the loss percentage, then those of the
    // loss draw.
    packetDraws draws((delayed ? drawsOf(delayKind) : 0) + (lossy ? 1 + drawsOf(lossKind) : 0));
    if (delayed)
        packet.setDelay(toDelay(drawWith(double(delay), double(d.delayVariance.load(std::memory_order_relaxed)),
                                         d.delaySpread.load(std::memory_order_relaxed), delayKind, draws)));
    if (d.ber.load(std::memory_order_relaxed) > 0) applyBitErrors(packet, d);
    if (lossy) {
        const double variance = d.lossVariance.load(std::memory_order_relaxed);
        if (lossKind == 0 && variance == 0) {
            // The uniform draw without variance is the mean itself: compare k with the mean's
            // threshold instead of computing the two fractions.
            const int k = draws.value();
            draws.value();
            if (k < d.lossBelow.load(std::memory_order_relaxed)) return 0;
        } else {
            double percentage = draws() * 100;
            double v = drawWith(loss, variance, d.lossSpread.load(std::memory_order_relaxed), lossKind, draws);
            // A draw that is not a number is never greater.
            if (v > percentage) return 0;
        }
    }
    // Loss alone adds no wait: a survivor goes on at once.
    return delayed ? 2 : 1;
}

// ---- packet flow --------------------------------------------------------------------------

int impair::getIndex(std::string& key, msg&) {
    key = "pass";
    return 1;
}

int impair::sendUp(msg& packet) {
    if (logs(8)) {
        int length = packet.getLength(-1);
        log(8, "%s: processing %d bytes", "impair::sendUp", length);
        if (length > 0) logHex(9, packet.getData(-1), length);
    }

    switch (impairPacket(packet, rx)) {
    case 0:
        return 2;   // lost: the caller frees it
    case 1:
        return 1;   // on at once
    default:
        break;
    }
    // The queue takes the packet over from the flow (a copy when the caller keeps it).
    append(rxQueue, keepPacket(packet));
    return 2;
}

int impair::handDown(std::unique_ptr<msg> packet) {
    if (packet->redirectType() == 1 && packet->getRedirectTarget()) {
        protocol* target = packet->getRedirectTarget();
        return target->sendDown(std::move(packet));
    }
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

int impair::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    if (logs(8)) {
        int length = packet->getLength(-1);
        log(8, "%s: processing %d bytes", "impair::sendDown", length);
        if (length > 0) logHex(9, packet->getData(-1), length);
    }

    switch (impairPacket(*packet, tx)) {
    case 0:
        return 0;   // lost
    case 1:
        return handDown(std::move(packet));
    default:
        break;
    }
    append(txQueue, std::move(packet));
    return 0;
}

} // namespace vq
