#pragma once
// The clocks the RTP stack reads: monotonic milliseconds and seconds.
#include <chrono>
#include <cstdint>

namespace vq {

inline int64_t rtpNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t rtpNowSeconds()
{
    return rtpNowMs() / 1000;
}

} // namespace vq
