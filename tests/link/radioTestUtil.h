#pragma once
// Helpers of the radio tests: a settable radio clock and an event recorder.
#include "core/protocol.h"
#include "link/serialDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {

// The drivers' seconds clock, moved by hand; restored when the holder goes.
class radioClockHolder {
public:
    radioClockHolder() {
        now() = 1000000;
        setRadioClock(&radioClockHolder::read);
    }
    ~radioClockHolder() { setRadioClock(nullptr); }
    void advance(int64_t seconds) { now() += seconds; }

private:
    static std::atomic<int64_t>& now() {
        static std::atomic<int64_t> value{0};
        return value;
    }
    static int64_t read() { return now().load(); }
};

// Keeps the event lines a layer raises (the text after the layer's identifier).
class eventLog {
public:
    void attach(protocol& layer) {
        layer.setEventCallback([this](const std::string& line, void*) { add(line); }, nullptr);
    }
    void add(const std::string& line) {
        // "event <id> <text>": keep the text.
        std::string text = line;
        size_t first = text.find(' ');
        size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second != std::string::npos) text = text.substr(second + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        {
            std::lock_guard g(m);
            lines.push_back(text);
        }
        changed.notify_all();
    }
    std::vector<std::string> all() {
        std::lock_guard g(m);
        return lines;
    }
    bool waitFor(const std::string& text, int ms = 5000) {
        std::unique_lock g(m);
        return changed.wait_for(g, std::chrono::milliseconds(ms),
                                [&] { return std::find(lines.begin(), lines.end(), text) != lines.end(); });
    }
    size_t count(const std::string& text) {
        std::lock_guard g(m);
        return size_t(std::count(lines.begin(), lines.end(), text));
    }
    void clear() {
        std::lock_guard g(m);
        lines.clear();
    }

private:
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

inline bool eventuallyTrue(const std::function<bool()>& condition, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

} // namespace vq::test
