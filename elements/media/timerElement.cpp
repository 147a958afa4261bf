/*
 * Keeps a blank-separated list of timers as one text and turns it into Add_Timers settings on the
 * running layer. The text comes in through setParameter and is sent only when the Add_Timers
 * action runs, while addTimers sends a single timer without touching the list.
 */
#include "elements/media/timerElement.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/elementActions.h"

namespace vq {

timerElement::timerElement(clientIf* client, const std::string& name) : networkElement("timer", client, false) {
    setName(name);
    appendActionWords(*this, "timerElement", actionMoment::construction, [](const std::string& word) -> actionHandler {
        // The cast relies on the word being registered on this very timerElement; the action runs
        // without a callback.
        if (word == "Add_Timers")
            return [](networkElement* e) { return static_cast<timerElement*>(e)->addTimersAction(nullptr); };
        return nullptr;
    });
    declare("Timers", initParam::text);
}

std::string timerElement::getDisplayName() {
    return "Timer";
}

bool timerElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Timers") {
        timers = value;
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool timerElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Timers") {
        value = timers;
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool timerElement::isActionAvailable(const queryParam& action) {
    // An empty list leaves the decision to the base class.
    if (action.name == "Add_Timers" && !timers.empty()) return true;
    return networkElement::isActionAvailable(action);
}

bool timerElement::canAttach(networkElement* candidate, bool exclusive) {
    // The link's root is no element of the configuration: under it the timer is at the top.
    if (!candidate || candidate->getTypeKey() == "root") return true;
    return networkElement::canAttach(candidate, exclusive);
}

bool timerElement::addTimers(int32_t period, const std::string& eventName, const std::string& index, bool periodic,
                             bool temporary, replyCallback callback) {
    // For example, period 500, event "tick", index "3", periodic and not temporary gives the
    // setting "Add_Timers/3" with the value "periodic 500 tick".
    std::string setting = temporary ? "Add_Timers_Tmp" : "Add_Timers";
    if (!index.empty()) setting += "/" + index;
    const std::string value = std::string(periodic ? "periodic" : "onetime") + " " + std::to_string(period) + " " +
                              eventName;
    return setRuntimeParameter(setting, value, callback);
}

bool timerElement::addTimersAction(replyCallback callback) {
    std::string word;
    // This first call is made for its count; the words are then fetched by number, starting at 1.
    const int count = getToken(timers.c_str(), word, 1, ' ', 0);
    for (int i = 1; i <= count; ++i) {
        getToken(timers.c_str(), word, i, ' ', 0);
        // Blanks separate the timers in the list, so the fields inside one use commas:
        // "onetime,2000,end" is sent as "onetime 2000 end".
        replaceChar(word, ',', ' ');
        setRuntimeParameter("Add_Timers", word, callback);
    }
    return true;
}

} // namespace vq
