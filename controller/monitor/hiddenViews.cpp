#include "controller/monitor/hiddenViews.h"

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace vq {

void hiddenViews::watch(bool plain, const std::string& tab, const std::string& variable, const std::string& value) {
    std::lock_guard g(m);
    watchRow& row = watchers[tab][variable];
    row.value = value;
    row.plain = plain;
    if (plain || value.empty() || !isdigit(static_cast<unsigned char>(value[0]))) return;
    const double number = strtod(value.c_str(), nullptr);
    if (row.count == 0 || number < row.minimum) row.minimum = number;
    if (row.count == 0 || number > row.maximum) row.maximum = number;
    row.sum += number;
    row.sumOfSquares += number * number;
    ++row.count;
}

void hiddenViews::clearWatch(const std::string& tab, const std::string& variable) {
    std::lock_guard g(m);
    auto found = watchers.find(tab);
    if (found != watchers.end()) found->second.erase(variable);
}

std::string hiddenViews::getWatch(const std::string& tab, const std::string& variable) {
    watchRow row;
    return findWatch(tab, variable, row) ? row.value : std::string();
}

bool hiddenViews::findWatch(const std::string& tab, const std::string& variable, watchRow& row) {
    std::lock_guard g(m);
    auto found = watchers.find(tab);
    if (found == watchers.end()) return false;
    auto entry = found->second.find(variable);
    if (entry == found->second.end()) return false;
    row = entry->second;
    return true;
}

std::string hiddenViews::incWatch(bool increment, const std::string& tab, const std::string& variable) {
    std::lock_guard g(m);
    watchRow& row = watchers[tab][variable];
    row = watchRow{std::to_string(atoll(row.value.c_str()) + (increment ? 1 : -1))};
    return row.value;
}

void hiddenViews::showResults(const std::string& tab, const std::string& text, int32_t position) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::lock_guard g(m);
    std::vector<resultRow>& list = results[tab];
    if (position < 0 || size_t(position) >= list.size()) list.push_back({text, now});
    else list.insert(list.begin() + position, {text, now});
}

void hiddenViews::clearResults(const std::string& tab) {
    std::lock_guard g(m);
    if (tab == "none") results.clear();
    else results.erase(tab);
}

std::vector<hiddenViews::resultRow> hiddenViews::getResults(const std::string& tab) {
    std::lock_guard g(m);
    auto found = results.find(tab);
    return found == results.end() ? std::vector<resultRow>() : found->second;
}

} // namespace vq
