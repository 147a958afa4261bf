#pragma once
// Helpers for the tests of the older framework's objects: a log line collector, a settable
// framework clock and a deadline wait.
#include "framework/BasicObject.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace framework_test {

// Keeps the lines an object writes instead of printing them.
template <class Base = vq::BasicObject>
class collecting : public Base {
public:
    using Base::Base;
    void WriteLogLine(const std::string& line) override
    {
        std::lock_guard<std::mutex> g(lock);
        written.push_back(line);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(lock);
        return written;
    }
    // Number of lines that contain the text.
    int count(const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<int>(std::count_if(written.begin(), written.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }

private:
    std::mutex lock;
    std::vector<std::string> written;
};

// Puts a settable clock in place of the framework's seconds for its lifetime.
class settableClock {
public:
    explicit settableClock(int64_t start)
    {
        now().store(start);
        vq::setFrameworkTimeSource(&read);
    }
    ~settableClock() { vq::setFrameworkTimeSource(nullptr); }
    void set(int64_t seconds) { now().store(seconds); }
    void advance(int64_t seconds) { now() += seconds; }

private:
    static std::atomic<int64_t>& now()
    {
        static std::atomic<int64_t> value{0};
        return value;
    }
    static int64_t read() { return now().load(); }
};

// Polls the condition until it holds or the time is up; returns the condition's last answer.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace framework_test
