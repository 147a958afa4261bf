// Per-layer packet statistics: counting on the packet paths and the named statistics that
// controllers and scripts read.
#include "core/protocol.h"

#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace vq {

namespace {

// The base statistic names in listing order.
constexpr const char* baseStatNames[] = {
    "Name",
    "Type",
    "Upstream_Packet_Count",
    "Downstream_Packet_Count",
    "Available_Instances",
    "Timestamp_In",
    "Timestamp_Out",
    "Rate_Bps_Upstream",
    "Rate_Bps_Downstream",
    "Mean_Upstream_Delay",
    "Mean_Downstream_Delay",
    "Max_Upstream_Delay",
    "Max_Downstream_Delay",
    "Min_Upstream_Delay",
    "Min_Downstream_Delay",
    "Variance_Upstream_Delay",
    "Variance_Downstream_Delay",
    "Upstream_Last_Packet",
    "Downstream_Last_Packet",
};

// Longest packet dump; only whole rows are kept.
constexpr size_t maxDumpText = 65535;

std::string decimal(uint32_t value) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d", int32_t(value));
    return buf;
}

} // namespace

// ---- counting ---------------------------------------------------------------------------

void protocol::updateRate(uint32_t& rate, uint32_t& rateTime, uint32_t length, uint32_t now) {
    // Milliseconds since the reset; unsigned subtraction carries across a wrap of the tick.
    uint32_t t = now - statsStart;
    if (t == rateTime) return;
    uint32_t interval = t - rateTime;
    if (interval > 2999)
        rate = 0;   // three seconds of silence
    else if (length != 0)
        // Three tenths of this packet's bit rate over the interval, seven tenths history.
        rate = length * 24000 / (interval * 10) + rate * 7 / 10;
    rateTime = t;
}

// ---- reading ----------------------------------------------------------------------------

protocol::lastPacketCopy protocol::getLastUpPacket() {
    std::lock_guard g(statsMutex);
    return lastPacketCopy{lastUpPacket};
}

protocol::lastPacketCopy protocol::getLastDownPacket() {
    std::lock_guard g(statsMutex);
    return lastPacketCopy{lastDownPacket};
}

std::string protocol::lastPacketText(bool upstream) {
    auto dumpOf = [upstream](protocol& layer, bool& filled) {
        std::lock_guard g(layer.statsMutex);
        const std::vector<uint8_t>& copy = upstream ? layer.lastUpPacket : layer.lastDownPacket;
        filled = !copy.empty();
        std::string text;
        if (!filled) return text;
        formatHexDump(text, copy.data(), copy.size(), 0, 0);
        if (text.size() > maxDumpText) {
            // Each row begins with a line end: keep the rows that fit whole.
            size_t cut = text.rfind('\n', maxDumpText);
            text.resize(cut == std::string::npos ? 0 : cut);
        }
        return text;
    };
    bool filled = false;
    // An empty copy of ours gives way to the lower layer's. The two locks are never held together.
    std::string own = dumpOf(*this, filled);
    if (filled || !lower) return own;
    return dumpOf(*lower, filled);
}

bool protocol::getStats(std::string& result, const std::string& statName) {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) {
        log(3, "%s: failed to getStats", "protocol::getStats");
        return false;
    }
    if (target && target != this) return target->getStats(result, statName);

    if (statName == "Total") {
        std::string text;
        getStats(text, "All");
        for (protocol* inst : instances) {
            std::string more;
            inst->getStats(more, "All");
            text += "\n";
            text += more;
        }
        result = std::move(text);
        return true;
    }

    if (statName == "All") {
        std::string list;
        if (!getStats(list, std::string())) return false;
        std::string text;
        const char* pos = list.c_str();
        while (pos && *pos) {
            std::string line;
            pos = nextTextLine(pos, line, false, false, false);
            std::string value;
            if (!getStats(value, line)) continue;
            if (!text.empty()) text += "\n";
            text += line;
            text += " = ";
            text += value;
        }
        result = std::move(text);
        return true;
    }

    if (statName.empty()) {
        std::string text;
        for (const char* n : baseStatNames) {
            if (!text.empty()) text += "\n";
            text += n;
        }
        result = std::move(text);
        return true;
    }

    if (statName == "Name") {
        result = tag;
        return true;
    }
    if (statName == "Type") {
        result = name;
        return true;
    }
    if (statName == "Available_Instances") {
        result = decimal(uint32_t(availablePeers()));
        return true;
    }
    if (statName == "Upstream_Last_Packet" || statName == "Downstream_Last_Packet") {
        result = lastPacketText(statName[0] == 'U');
        return true;
    }
    if (statName == "Rate_Bps_Upstream" || statName == "Rate_Bps_Downstream") {
        // Reading first steps the rate without data: it drops to 0 after three silent
        // seconds, and the next packet's interval starts now.
        uint32_t now = statsTick();
        bool up = statName == "Rate_Bps_Upstream";
        std::lock_guard g(statsMutex);
        uint32_t& rate = up ? rateUp : rateDown;
        updateRate(rate, up ? lastUpRateTime : lastDownRateTime, 0, now);
        result = decimal(rate);
        return true;
    }

    struct counter {
        const char* statName;
        uint32_t protocol::*field;
    };
    static constexpr counter counters[] = {
        {"Upstream_Packet_Count", &protocol::upCount},
        {"Downstream_Packet_Count", &protocol::downCount},
        {"Timestamp_In", &protocol::lastUpTick},
        {"Timestamp_Out", &protocol::lastDownTick},
        {"Mean_Upstream_Delay", &protocol::meanUpDelay},
        {"Mean_Downstream_Delay", &protocol::meanDownDelay},
        {"Max_Upstream_Delay", &protocol::maxUpDelay},
        {"Max_Downstream_Delay", &protocol::maxDownDelay},
        {"Min_Upstream_Delay", &protocol::minUpDelay},
        {"Min_Downstream_Delay", &protocol::minDownDelay},
        {"Variance_Upstream_Delay", &protocol::jitterUp},
        {"Variance_Downstream_Delay", &protocol::jitterDown},
    };
    for (const counter& c : counters) {
        if (statName != c.statName) continue;
        uint32_t value;
        {
            std::lock_guard g(statsMutex);
            value = this->*c.field;
        }
        result = decimal(value);
        return true;
    }
    return false;
}

} // namespace vq
