#pragma once
// The element of an agent "timer" layer (type key "timer"): raises named events once or
// periodically. It stands at the top of a configuration, keeps a list of timer words
// ("kind,period,event") and installs them with Add_Timers; scripts install single timers through
// addTimers.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class timerElement : public networkElement {
public:
    timerElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "timer"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isActionAvailable(const queryParam& action) override;
    // Only at the top: no lower element, or impairment elements that stand at the top.
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // One timer: the setting "Add_Timers" (or "Add_Timers_Tmp"), "/" and the index when one is
    // given, with the value "periodic|onetime <period> <event>". True when the setting was taken.
    bool addTimers(int32_t period, const std::string& eventName, const std::string& index, bool periodic,
                   bool temporary, replyCallback callback);
    // Installs every word of Timers, its commas read as blanks; true.
    bool addTimersAction(replyCallback callback);

private:
    std::string timers;
};

} // namespace vq
