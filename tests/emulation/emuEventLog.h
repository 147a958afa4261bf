#pragma once
// Collects the event lines of layers for the emulation tests; waiters block until enough
// lines arrived or a generous deadline passes (a guard against hanging, not a timing check).
#include "core/protocol.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vq::test {

class eventLog {
public:
    void attach(protocol& layer) {
        layer.setEventCallback([this](const std::string& line, void*) { add(line); }, nullptr);
    }
    void add(const std::string& line) {
        std::lock_guard g(mutex);
        lines.push_back(line);
        changed.notify_all();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard g(mutex);
        return lines;
    }
    bool waitFor(size_t count, std::chrono::seconds guard = std::chrono::seconds(10)) {
        std::unique_lock g(mutex);
        return changed.wait_for(g, guard, [&] { return lines.size() >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

} // namespace vq::test
