#pragma once
// The two loss counters that the loss and rate-limit layers add to the base statistics.
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vq {

// Answers the base statistics of `layer` with the two loss names added to the list, and the
// names "Lost_Packets_Upstream" and "Lost_Packets_Downstream" themselves.
inline bool lossStats(protocol& layer, std::string& result, const std::string& statName,
                      const std::atomic<int32_t>& lostUpstream, const std::atomic<int32_t>& lostDownstream)
{
    if (layer.protocol::getStats(result, statName)) {
        if (statName.empty()) result += "\nLost_Packets_Upstream\nLost_Packets_Downstream";
        return true;
    }
    if (statName == "Lost_Packets_Upstream") {
        result = std::to_string(lostUpstream.load());
        return true;
    }
    if (statName == "Lost_Packets_Downstream") {
        result = std::to_string(lostDownstream.load());
        return true;
    }
    return false;
}

} // namespace vq
