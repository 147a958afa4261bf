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
    int length = packet.getLength(-1);
    log(8, "%s: processing %d bytes", "capacity::sendUp", length);
    if (length > 0) logHex(9, packet.getData(-1), length);
    // The base booked this packet in the upward rate before handing it here.
    if (applyUpstream && upstreamRate() > maxUpstream.load()) {
        ++lostUpstream;
        return 2;
    }
    return 1;
}

int capacity::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    int length = packet->getLength(-1);
    log(8, "%s: processing %d bytes", "capacity::sendDown", length);
    if (length > 0) logHex(9, packet->getData(-1), length);
    if (applyDownstream && downstreamRate() > maxDownstream.load()) {
        ++lostDownstream;
        // A dropped packet still enters the downward rate, as every arriving packet enters the
        // upward one: the rate follows the offered traffic and falls again when it slows,
        // instead of staying above the limit with nothing left to book.
        uint32_t now = statsTick();
        std::lock_guard g(statsMutex);
        updateRate(rateDown, lastDownRateTime, uint32_t(std::max(length, 0)), now);
        return 0;
    }
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

} // namespace vq
