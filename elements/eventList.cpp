#include "elements/eventList.h"

#include <chrono>

namespace vq {

eventElement::eventElement(const std::string& rowText) : baseObject("eventElement"), text(rowText) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    seconds = ms / 1000;
    milliseconds = int(ms % 1000);
}

bool eventList::add(const eventElement& row) {
    rows.push_back(row);
    return true;
}

} // namespace vq
