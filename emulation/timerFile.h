#pragma once
// The timer layer (type "timer"): named timers that raise layer events, one-time or periodic,
// added with "Add_Timers" (or "Add_Timers_Tmp", left out of the listing), removed with
// "Delete_Timers" and listed with the query "List_Timers". Packets pass through unchanged.
#include "core/eventTimer.h"
#include "core/protocol.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace vq {

class timerFile;

// One timer. Shared by the layer's list and by its scheduled event, so it outlives its
// removal from the list for as long as the event may still fire.
struct timerEntry {
    int32_t oneTime = 0;   // 1 = fires once, 0 = periodic
    int32_t period = 0;    // ms before the first firing and between firings
    std::string eventText;
    timerFile* owner = nullptr;
    std::atomic<bool> deleted{false};   // the next firing ends the timer instead of raising it
    bool temporary = false;             // not listed by get
};

class timerFile : public protocol {
public:
    timerFile();
    ~timerFile() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;

    // The layer's own timer queue, on which every timer is one event.
    eventTimer& getTimer() { return *timer; }

    static bool onTimer(vq::event& e, timerEntry& entry);

private:
    bool addTimer(const std::string& index, const std::string& value, bool temporary);
    void raiseTimerEvent(const timerEntry& entry);

    std::unique_ptr<eventTimer> timer;
    std::mutex listMutex;   // serialises changes of the list with the listings
    // Ordered by the index as text, so "10" comes before "2".
    std::map<std::string, std::shared_ptr<timerEntry>> timers;
};

} // namespace vq
