// Run-time parameters that every layer has: the listing written by get and the keys that set
// applies. Layer types extend both and hand every other key to these.
#include "core/protocol.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include <climits>
#include <cstdlib>

namespace vq {

namespace {

// A decimal value read like atoi (leading blanks, a sign, digits; anything else reads as 0),
// held to the range of int rather than overflowing.
int readDecimal(const std::string& value) {
    long long n = std::strtoll(value.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return int(n);
}

bool readFlag(const std::string& value) {
    return readDecimal(value) != 0;
}

} // namespace

void protocol::setBlocked(bool flag, bool recursive) {
    if (!recursive) {
        blocked = flag;
        return;
    }
    localLockGuard hold(upperLock);
    for (auto& [key, upper] : uppers) upper->blocked = flag;
}

std::string protocol::get() {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) {
        log(3, "%s: failed to get", "protocol::get");
        return std::string();
    }
    if (target && target != this) return target->get();

    const std::string id = getId();
    auto line = [&](const char* access, const char* key, const std::string& value) {
        return std::string(access) + " " + id + " " + key + " " + value;
    };
    auto number = [](bool flag) { return std::string(flag ? "1" : "0"); };

    std::string peer, traceName, traceTemp = getTraceTempFileName();
    std::vector<std::pair<std::string, std::string>> filters;
    {
        localLockGuard hold(upperLock);
        peer = destinationPeer;
        traceName = traceFileName;
        for (auto& [n, filter] : eventFilters) filters.push_back(filter);
    }

    std::string out = line("set", "Blocked", number(blocked)) + "\n";
    if (!sessions.empty() && !currentSession.empty()) {
        std::string list;
        joinList(sessions, list);
        removeChar(list, ' ');
        out += line("set", "Session", currentSession + ":" + list) + "\n";
    }
    out += line("read", "Destination_Peer", peer) + "\n";
    out += line("set", "No_Events", number(noEvents)) + "\n";
    out += line("set", "Trace_TempFilename", traceTemp) + "\n";
    out += line("set", "Debug_Log_Level", std::to_string(getLogLevel())) + "\n";
    if (multiInstance) out += line("read", "Max_Instances", std::to_string(maxInstances)) + "\n";
    out += line("set", "Passthrough", number(passthrough));
    for (auto& [pattern, action] : filters)
        out += "\n" + line("set", "Set_Event_Filter",
                           "\"" + escapeQuotes(pattern) + "+" + escapeQuotes(action) + "\"");
    out += "\n" + line("set", "Watch", number(watch));
    out += "\n" + line("set", "Trace_Filename", traceName);
    out += "\n" + line("set", "Start_Tracing", number(tracing));
    out += "\n" + line("set", "ASCII_Trace", number(asciiTrace));
    out += "\n" + line("set", "Allow_Blocking_Event", number(allowBlockingEvent));
    if (!dnsInstance.empty()) out += "\n" + line("set", "DNS_Instance", dnsInstance);
    if (!txtDns.empty()) {
        std::string items;
        for (const std::string& item : txtDns) items += (items.empty() ? "" : ",") + item;
        out += "\n" + line("set", "TXT_DNS", "\"" + items + "\"");
    }
    if (threeWaySupported) out += "\n" + line("read", "Three_Way", number(threeWay));
    return out;
}

bool protocol::set(const std::string& key, const std::string& value) {
    // Values are not logged here: a layer type may pass keys that carry secrets.
    if (key == "Debug_Log_Level") {
        setLogLevel(readDecimal(value));
    } else if (key == "No_Events") {
        noEvents = readDecimal(value) >= 1;
    } else if (key == "DNS_Instance") {
        dnsInstance = value;
    } else if (key == "Trace_Filename") {
        localLockGuard hold(upperLock);
        traceFileName = value;
    } else if (key == "Start_Tracing") {
        tracing = readFlag(value);
    } else if (key == "ASCII_Trace") {
        asciiTrace = readFlag(value);
    } else if (key == "Destination_Peer") {
        localLockGuard hold(upperLock);
        destinationPeer = value;
    } else if (key == "Session") {
        currentSession = value;
    } else if (key == "TXT_DNS") {
        txtDns.clear();
        splitList(value, txtDns);
    } else if (key == "Debug_Log_Level_All") {
        getBottom()->set("Debug_Log_Level_All_Aux", value);
    } else if (key == "Debug_Log_Level_All_Aux") {
        setLogLevel(readDecimal(value));
        forEachUpper([&](protocol& upper) { upper.set("Debug_Log_Level_All_Aux", value); });
    } else if (key == "Set_Event_Filter") {
        size_t plus = value.find('+');
        if (plus == std::string::npos) return false;
        localLockGuard hold(upperLock);
        int next = eventFilters.empty() ? 1 : eventFilters.rbegin()->first + 1;
        eventFilters[next] = {value.substr(0, plus), value.substr(plus + 1)};
        filtering = true;
    } else if (key == "Unset_Event_Filter") {
        localLockGuard hold(upperLock);
        std::erase_if(eventFilters, [&](const auto& entry) { return entry.second.first == value; });
        filtering = !eventFilters.empty();
    } else if (key == "Watcher") {
        reportAllStats();
    } else if (key == "Passthrough") {
        passthrough = readFlag(value);
    } else if (key == "Allow_Blocking_Event") {
        allowBlockingEvent = readFlag(value);
    } else if (key == "Blocked") {
        setBlocked(readFlag(value), false);
    } else if (key == "Three_Way") {
        threeWay = readFlag(value);
    } else if (key == "Watch") {
        watch = readFlag(value);
    } else if (key == "Max_Instances") {
        maxInstances = readDecimal(value);
    } else {
        return false;
    }
    return true;
}

bool protocol::parameterValue(const std::string& key, std::string& value) {
    const std::string listing = get();
    const std::string needle = " " + key + " ";
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = line.find(needle);
        if (at != std::string::npos) {
            value.clear();
            for (char c : line.substr(at + needle.size()))
                if (c != '"') value += c;
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace vq
