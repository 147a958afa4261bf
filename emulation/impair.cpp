#include "emulation/impair.h"

#include "core/util/textConversion.h"
#include "emulation/parameterText.h"
#include "emulation/randomFraction.h"

#include <cmath>
#include <limits>

namespace vq {

namespace {

constexpr uint32_t tickMs = 10;

// Holds a localLock for a scope.
class queueHold {
public:
    explicit queueHold(localLock& l) : lock(l) { lock.lock(); }
    ~queueHold() { lock.unlock(); }
    queueHold(const queueHold&) = delete;
    queueHold& operator=(const queueHold&) = delete;

private:
    localLock& lock;
};

// A draw as whole milliseconds; not a number and values outside the signed 32-bit range
// become the smallest signed 32-bit value (released at the next tick).
int32_t toDelay(double draw) {
    if (!(draw > -2147483649.0 && draw < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(draw);
}

} // namespace

impair::impair() : protocol("impair") {
    multiInstance = true;
    queueLock.create();
}

impair::~impair() {
    // A tick still armed would call into a destroyed layer.
    stopTick();
    queueHold hold(queueLock);
    txQueue.clear();
    rxQueue.clear();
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
        if (rest == "Loss") return real(d.loss);
        if (rest == "BER") return real(d.ber);
        if (rest == "Loss_Variance") return real(d.lossVariance);
        if (rest == "BER_Variance") return real(d.berVariance);
        if (rest == "Delay") return whole(d.delay);
        if (rest == "Delay_Variance") return whole(d.delayVariance);
        if (rest == "Delay_Distribution") return whole(d.delayDistribution);
        if (rest == "Loss_Distribution") return whole(d.lossDistribution);
        if (rest == "BER_Distribution") return whole(d.berDistribution);
    }
    return protocol::set(key, value);
}

void impair::copyParameters(const direction& from, direction& to) {
    to.loss = from.loss.load();
    to.ber = from.ber.load();
    to.delay = from.delay.load();
    to.lossVariance = from.lossVariance.load();
    to.berVariance = from.berVariance.load();
    to.delayVariance = from.delayVariance.load();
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
        if (tickTimer)
            tickId = tickTimer->addEvent(1, tickMs, &impair::tickCallback, this);
        else
            log(4, "%s: interface %s has no timer; queued packets wait", "impair::init",
                phy->getName().c_str());
    }
    queueLock.create();
    return true;
}

bool impair::close() {
    stopTick();
    return true;
}

void impair::stopTick() {
    if (tickTimer && tickId != 0) tickTimer->removeEvent(tickId);
    tickTimer = nullptr;
    tickId = 0;
}

bool impair::tickCallback(vq::event& e) {
    if (auto* layer = static_cast<impair*>(e.data)) layer->onTick();
    return true;
}

template <typename Deliver>
void impair::releaseDue(queue& q, Deliver deliver) {
    queueHold hold(queueLock);
    if (q.empty()) return;
    // Packets appended while this pass hands packets on wait for the next tick, so a packet
    // that returns through this layer at once cannot keep the pass going.
    auto last = std::prev(q.end());
    for (auto it = q.begin();;) {
        bool atLast = it == last;
        msg& packet = **it;
        if (packet.getDelay() <= 0) {
            std::unique_ptr<msg> due = std::move(*it);
            queueLock.unlock();
            deliver(std::move(due));
            queueLock.lock();
            it = q.erase(it);
        } else {
            packet.setDelay(packet.getDelay() - int(tickMs));
            ++it;
        }
        if (atLast) break;
    }
}

void impair::onTick() {
    std::lock_guard serial(tickMutex);
    releaseDue(txQueue, [this](std::unique_ptr<msg> p) { handDown(std::move(p)); });
    releaseDue(rxQueue, [this](std::unique_ptr<msg> p) { in(std::move(p), false); });
}

size_t impair::txQueued() {
    queueHold hold(queueLock);
    return txQueue.size();
}

size_t impair::rxQueued() {
    queueHold hold(queueLock);
    return rxQueue.size();
}

void impair::appendTx(std::unique_ptr<msg> packet) {
    queueHold hold(queueLock);
    txQueue.push_back(std::move(packet));
}

void impair::appendRx(std::unique_ptr<msg> packet) {
    queueHold hold(queueLock);
    rxQueue.push_back(std::move(packet));
}

// ---- draws and impairments ------------------------------------------------------------------

double impair::drawValue(double mean, double variance, int32_t kind) {
    switch (kind) {
    case 0: {
        double s = std::sqrt(variance);
        double low = mean - 6 * s;
        double high = 6 * s + mean;
        double r = randomFraction();
        return r * (high - low) + low;
    }
    case 1: {
        double c = std::cos(randomFraction() * 2 * 3.1416);
        double f = std::sqrt(std::log(1 / randomFraction()) * 2);
        return c * f * std::sqrt(variance) + mean;
    }
    case 2: {
        double e = randomFraction() - 0.5;
        double sign = e < 0 ? -1.0 : 1.0;
        double b = std::sqrt(variance / 2);
        return mean - b * sign * std::log(1 - 2 * std::fabs(e));
    }
    default:
        return 0;
    }
}

void impair::stampDelay(msg& packet, direction& d) {
    double draw = drawValue(double(d.delay.load()), double(d.delayVariance.load()), d.delayDistribution);
    packet.setDelay(toDelay(draw));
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

bool impair::isLost(direction& d) {
    double percentage = randomFraction() * 100;
    double v = drawValue(d.loss, d.lossVariance, d.lossDistribution);
    return v > percentage;
}

// ---- packet flow --------------------------------------------------------------------------

int impair::getIndex(std::string& key, msg&) {
    key = "pass";
    return 1;
}

int impair::sendUp(msg& packet) {
    int length = packet.getLength(-1);
    log(8, "%s: processing %d bytes", "impair::sendUp", length);
    if (length > 0) logHex(9, packet.getData(-1), length);

    bool delayed = rx.delay.load() != 0;
    if (delayed) stampDelay(packet, rx);
    if (rx.ber.load() > 0) applyBitErrors(packet, rx);
    if (rx.loss.load() > 0) {
        if (isLost(rx)) return 2;
    } else if (!delayed) {
        return 1;
    }
    // The caller frees the packet it handed over; the queue keeps a copy.
    appendRx(std::make_unique<msg>(packet));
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
    int length = packet->getLength(-1);
    log(8, "%s: processing %d bytes", "impair::sendDown", length);
    if (length > 0) logHex(9, packet->getData(-1), length);

    bool delayed = tx.delay.load() != 0;
    if (delayed) stampDelay(*packet, tx);
    if (tx.ber.load() > 0) applyBitErrors(*packet, tx);
    if (tx.loss.load() > 0) {
        if (isLost(tx)) return 0;
    } else if (!delayed) {
        return handDown(std::move(packet));
    }
    appendTx(std::move(packet));
    return 0;
}

} // namespace vq
