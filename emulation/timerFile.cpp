#include "emulation/timerFile.h"

#include "core/util/textConversion.h"

namespace vq {

timerFile::timerFile() : protocol("timer"), timer(std::make_unique<eventTimer>()) {}

timerFile::~timerFile() {
    // Stop the firings before the entries and the layer go: the timer's destructor waits
    // for a firing in progress.
    timer->clearEvents();
    timer.reset();
    std::lock_guard g(listMutex);
    timers.clear();
}

bool timerFile::init() {
    return true;
}

int timerFile::getIndex(std::string& key, msg&) {
    key = "pass";
    return 1;
}

int timerFile::sendUp(msg&) {
    return 1;
}

int timerFile::sendDown(std::unique_ptr<msg> packet) {
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

std::string timerFile::getDefinition() {
    return newCommandPrefix() + " " + idOf(lower) + " timer";
}

bool timerFile::addTimer(const std::string& index, const std::string& value, bool temporary) {
    size_t first = value.find(' ');
    if (first == std::string::npos) return false;
    size_t second = value.find(' ', first + 1);
    if (second == std::string::npos) return false;
    int period = toInt(value.substr(first + 1, second - first - 1).c_str());
    // Periods below 1 ms would fire on every pass of the timer thread.
    if (period < 1) {
        log(3, "%s: period %d refused", "timerFile::set", period);
        return false;
    }
    auto entry = std::make_shared<timerEntry>();
    entry->oneTime = value.compare(0, first, "periodic") == 0 ? 0 : 1;
    entry->period = period;
    entry->eventText = value.substr(second + 1);
    entry->owner = this;
    entry->temporary = temporary;

    {
        std::lock_guard g(listMutex);
        // A timer under an index already listed replaces it: the old one ends at its next firing.
        auto old = timers.find(index);
        if (old != timers.end()) old->second->deleted = true;
        timers[index] = entry;
    }
    // Scheduled outside the list lock: a firing holds the timer's queue lock while its event
    // runs, and an action of that event may change this list.
    timer->addEvent(entry->oneTime ? 0 : 1, uint32_t(period),
                    [entry](vq::event& e) { return onTimer(e, *entry); });
    return true;
}

bool timerFile::set(const std::string& key, const std::string& value) {
    std::string name = key, index;
    size_t slash = key.find('/');
    if (slash != std::string::npos) {
        name = key.substr(0, slash);
        index = key.substr(slash + 1);
    } else {
        std::lock_guard g(listMutex);
        index = std::to_string(timers.size() + 1);
    }
    if (name == "Add_Timers" || name == "Add_Timers_Tmp") {
        if (addTimer(index, value, name == "Add_Timers_Tmp")) return true;
    } else if (name == "Delete_Timers") {
        std::lock_guard g(listMutex);
        auto it = timers.find(value);
        if (it != timers.end()) {
            it->second->deleted = true;
            timers.erase(it);
            return true;
        }
        // Not an index: the timers of that event (a script knows its timers by their event).
        bool found = false;
        for (auto at = timers.begin(); at != timers.end();) {
            if (at->second->eventText != value) {
                ++at;
                continue;
            }
            at->second->deleted = true;
            at = timers.erase(at);
            found = true;
        }
        if (found) return true;
    }
    return protocol::set(name, value);
}

std::string timerFile::get() {
    std::string out = protocol::get();
    std::lock_guard g(listMutex);
    for (auto& [index, entry] : timers) {
        if (entry->temporary) continue;
        if (!out.empty()) out += "\n";
        // One text in double quotes, its quotes and backslashes escaped: "get" and "save" give it
        // back as it was set.
        out += "set " + getId() + " Add_Timers/" + index + " " +
               quoteCommandWord(std::string(entry->oneTime ? "onetime" : "periodic") + " " +
                                std::to_string(entry->period) + " " + entry->eventText);
    }
    return out;
}

bool timerFile::query(const std::vector<std::string>& words, std::string& result) {
    if (words.size() == 1 && words[0] == "List_Timers") {
        std::string lines;
        {
            std::lock_guard g(listMutex);
            for (auto& [index, entry] : timers) {
                if (!lines.empty()) lines += "\n";
                lines += index + ") " + (entry->oneTime ? "onetime" : "periodic") + " " +
                         std::to_string(entry->period) + " \"" + entry->eventText + "\"";
            }
        }
        if (!lines.empty()) {
            result = lines;
            return true;
        }
    }
    return protocol::query(words, result);
}

bool timerFile::onTimer(vq::event& e, timerEntry& entry) {
    if (entry.deleted) {
        e.kind = 0;   // not scheduled again
        return true;
    }
    entry.owner->raiseTimerEvent(entry);
    return true;
}

void timerFile::raiseTimerEvent(const timerEntry& entry) {
    log(7, "event \"%s\"", entry.eventText.c_str());
    if (noEvents) return;
    // Raised literally and whole: no format characters, no length limit.
    emitEvent(getPeerId(), entry.eventText + "\n", false);
}

} // namespace vq
