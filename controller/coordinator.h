#pragma once
// The owner of a controller's agent links. What the links read of it: the run-state word that
// the user's cancel sets, on which every abortable wait of its links ends.
#include <atomic>
#include <cstdint>

namespace vq {

class coordinator {
public:
    // 0 normally; 2 once the user cancelled an apply, deploy or time-out dialog.
    std::atomic<int32_t> runState{0};
};

} // namespace vq
