#include "emulation/capacity.h"
#include "emulation/lossStats.h"
#include "emulation/parameterText.h"

#include "core/util/textConversion.h"

#include <algorithm>

namespace vq {

capacity::capacity() : protocol("capacity") {
    capacity::reset();
    multiInstance = true;
}

void capacity::reset() {
    protocol::reset();
    applyUpstream = false;
    applyDownstream = false;
    maxUpstream = 1024000;
    maxDownstream = 1024000;
    lostUpstream = 0;
    lostDownstream = 0;
    const uint32_t now = statsTick();
    upMeter.reset(now);
    downMeter.reset(now);
}

void capacity::meter::reset(uint32_t now) {
    std::lock_guard g(lock);
    level = 0;
    last = now;
}

bool capacity::meter::pass(uint32_t limit, uint32_t now, uint32_t bytes) {
    std::lock_guard g(lock);
    // Drain what the limit carried away since the last packet (a limit of L bits per second
    // carries L thousandths of a bit per millisecond). Unsigned subtraction carries across a
    // wrap of the clock; a long silence empties the bucket whatever the limit.
    const uint32_t elapsed = std::min<uint32_t>(now - last, 100000u);
    last = now;
    const uint64_t drained = uint64_t(limit) * elapsed;
    level = level > drained ? level - drained : 0;
    if (level > uint64_t(limit) * burstWindowMs) return false;
    level += uint64_t(bytes) * 8000u;
    return true;
}

bool capacity::init() {
    reset();
    return true;
}

bool capacity::close() {
    return true;
}

protocol* capacity::clone() {
    return new capacity();
}

uint32_t capacity::upstreamRate() {
    std::lock_guard g(statsMutex);
    return rateUp;
}

uint32_t capacity::downstreamRate() {
    std::lock_guard g(statsMutex);
    return rateDown;
}

std::string capacity::get() {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) {
        log(3, "%s: failed to get", "capacity::get");
        return std::string();
    }
    if (target && target != this) return target->get();

    std::string out = protocol::get();
    const std::string id = getId();
    auto line = [&](const char* key, int32_t value) { appendSetLine(out, id, key, std::to_string(value)); };
    line("Max_Rate_Bps_Downstream", static_cast<int32_t>(maxDownstream.load()));
    line("Max_Rate_Bps_Upstream", static_cast<int32_t>(maxUpstream.load()));
    line("Apply_Downstream", applyDownstream ? 1 : 0);
    line("Apply_Upstream", applyUpstream ? 1 : 0);
    return out;
}

bool capacity::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) return false;
    if (target && target != this) return target->set(key, value);

    int number = toInt(value.c_str());
    if (key == "Max_Rate_Bps_Upstream") {
        maxUpstream = static_cast<uint32_t>(number);
    } else if (key == "Max_Rate_Bps_Downstream") {
        maxDownstream = static_cast<uint32_t>(number);
    } else if (key == "Apply_Upstream") {
        applyUpstream = number != 0;
    } else if (key == "Apply_Downstream") {
        applyDownstream = number != 0;
    } else {
        return protocol::set(key, value);
    }
    return true;
}

bool capacity::getStats(std::string& result, const std::string& statName) {
    return lossStats(*this, result, statName, lostUpstream, lostDownstream);
}

bool capacity::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool capacity::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

std::string capacity::getDefinition() {
    return newCommandPrefix() + " " + idOf(lower) + " capacity";
}

int capacity::getIndex(std::string& key, msg&) {
    key = "pass";
    return 1;
}

int capacity::sendUp(msg& packet) {
    const int length = packet.getLength(-1);
    if (logs(8)) {
        log(8, "%s: processing %d bytes", "capacity::sendUp", length);
        if (length > 0) logHex(9, packet.getData(-1), length);
    }
    if (applyUpstream && !upMeter.pass(maxUpstream.load(), statsTick(), uint32_t(std::max(length, 0)))) {
        ++lostUpstream;
        return 2;
    }
    return 1;
}

int capacity::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    const int length = packet->getLength(-1);
    if (logs(8)) {
        log(8, "%s: processing %d bytes", "capacity::sendDown", length);
        if (length > 0) logHex(9, packet->getData(-1), length);
    }
    if (applyDownstream &&
        !downMeter.pass(maxDownstream.load(), statsTick(), uint32_t(std::max(length, 0)))) {
        ++lostDownstream;
        return 0;
    }
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

} // namespace vq
