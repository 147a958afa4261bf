// The element's actions and its run-time values, statistics and descriptors on the agent.
#include "elements/networkElement.h"
#include "elements/parameterNumber.h"

#include "core/util/textTokens.h"

namespace vq {

// ---- run-time values -----------------------------------------------------------------------------

std::string networkElement::getRuntimeParameter(const std::string& paramName, replyCallback callback) {
    return getSessionParameter(paramName, std::string(), callback);
}

std::string networkElement::getRuntimeAddress(replyCallback callback) {
    return getRuntimeParameter("Address", callback);
}

std::string networkElement::getSessionParameter(const std::string& paramName, const std::string& session,
                                                replyCallback callback) {
    if (!link) return std::string();
    link->setRequestTimeout(requestTimeout);
    return link->get(target(session), paramName, callback, this);
}

bool networkElement::setRuntimeParameter(const std::string& paramName, const std::string& value,
                                         replyCallback callback) {
    return setSessionParameter(paramName, std::string(), value, callback);
}

std::string networkElement::valueRefusal(const std::string& paramName, const std::string& value) {
    if (paramRef p = findParameter(paramName); p && (p->kind == initParam::integer || p->kind == initParam::count)) {
        int64_t n = 0;
        if (!readNumber(value, 10, INT64_MIN, INT64_MAX, n)) return "\"" + value + "\" is not a whole number";
    }
    return std::string();
}

bool networkElement::setSessionParameter(const std::string& paramName, const std::string& session,
                                         const std::string& value, replyCallback callback) {
    if (!link) return false;
    // A value the element's own check refuses (as in the editor and the configuration file)
    // never reaches the agent.
    if (const std::string why = valueRefusal(paramName, value); !why.empty()) {
        const std::string shown = isMaskedParameter(paramName) ? std::string("****") : value;
        logLine(3, "%s: %s=%s refused: %s", getRawName().c_str(), paramName.c_str(), shown.c_str(),
                isMaskedParameter(paramName) ? "not a valid value" : why.c_str());
        return false;
    }
    link->setRequestTimeout(requestTimeout);
    return link->set(target(session), paramName, value, callback, this);
}

bool networkElement::getRuntimeParameters(std::vector<runtimeParameter>& list, replyCallback callback) {
    if (!link) return false;
    link->setRequestTimeout(requestTimeout);
    if (!link->getRuntimeParameters(instanceName, list, callback, this)) return false;
    onRuntimeParameters(list);
    return true;
}

bool networkElement::getStatisticsNames(std::vector<runtimeParameter>& list, replyCallback callback) {
    if (!link) return false;
    link->setRequestTimeout(requestTimeout);
    return link->getStatisticsNames(instanceName, list, callback, this);
}

bool networkElement::layerOnAgent() {
    return made || (link && link->hasLayer(instanceName));
}

bool networkElement::loadRuntimeInfo() {
    return getRuntimeParameters(runtimeParameters, nullptr) && getStatisticsNames(statistics, nullptr);
}

bool networkElement::localStatistic(const std::string& statName, std::string& value) {
    if (statName == "Queues" || statName == "Messages") {
        localLockGuard hold(eventLock);
        if (statName == "Queues") {
            value = std::to_string(eventQueues.size());
            return true;
        }
        size_t total = 0;
        for (auto& [id, queue] : eventQueues) total += queue->texts.size();
        value = std::to_string(total);
        return true;
    }
    if (statName == "Main_Queue_Size") {
        localLockGuard hold(inboundLock);
        value = std::to_string(inboundQueue.size());
        return true;
    }
    return false;
}

std::string networkElement::getStatisticValue(const std::string& statName, const std::string& session,
                                              replyCallback callback) {
    std::string value;
    if (localStatistic(statName, value)) return value;
    if (!link) return std::string();
    link->setRequestTimeout(requestTimeout);
    return link->getStatistic(instanceName + "/" + (session.empty() ? std::string("none") : session), statName,
                              callback, this);
}

bool networkElement::readStatisticValue(const std::string& statName, const std::string& session, std::string& value) {
    value.clear();
    if (localStatistic(statName, value)) return true;
    if (!link) return false;
    link->setRequestTimeout(requestTimeout);
    return link->readStatistic(instanceName + "/" + (session.empty() ? std::string("none") : session), statName, value);
}

std::string networkElement::getStatistic(const std::string& statName, replyCallback callback) {
    return getStatisticValue(statName, std::string(), callback);
}

std::string networkElement::getTotalStatistic(replyCallback callback) {
    return getStatistic("Total", callback);
}

// ---- actions ----------------------------------------------------------------------------------------

void networkElement::addAction(const std::string& actionName, std::function<bool(networkElement*)> handler) {
    actions.push_back(std::make_shared<queryParam>(queryParam{actionName, std::move(handler)}));
}

void networkElement::resetActions() {
    actions.clear();
    addAction("Set_Event_Filter", [](networkElement* e) { return e->setEventFilterAction(); });
    addAction("Inject_Raw_Data", [](networkElement* e) { return e->injectRawData(nullptr); });
    addAction("reset", [](networkElement* e) { return e->reset(nullptr); });
}

bool networkElement::isActionAvailable(const queryParam& action) {
    if (action.name == "Set_Event_Filter") return !eventFilter.empty();
    return action.name == "Inject_Raw_Data" || action.name == "reset";
}

bool networkElement::runAction(const std::string& actionName) {
    actionRef picked;
    for (const actionRef& action : actions)
        if (action && action->name == actionName) {
            picked = action;
            break;
        }
    if (!picked || !picked->handler) return false;
    // The picked entry, which handlers of several entries read. The handler runs from a copy
    // of its record, so that it may rebuild the element's action list.
    runningAction = actionName;
    return picked->handler(this);
}

std::string networkElement::actionLabel(const std::string& actionName) {
    std::string label = actionName;
    for (char& c : label)
        if (c == '_') c = ' ';
    if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = char(label[0] - 'a' + 'A');
    return label;
}

std::string networkElement::query(const std::string& action, bool abortable, replyCallback callback) {
    return querySession({action}, std::string(), abortable, callback);
}

std::string networkElement::query(const std::vector<std::string>& words, bool abortable, replyCallback callback) {
    return querySession(words, std::string(), abortable, callback);
}

std::string networkElement::querySession(const std::vector<std::string>& words, const std::string& session,
                                         bool abortable, replyCallback callback) {
    if (viewHookFn && showCommands) {
        std::string actionText;
        for (const std::string& word : words) actionText += (actionText.empty() ? "" : " ") + word;
        const std::string key = session.empty() ? std::string("none") : session;
        eventElement row(actionText);
        localLockGuard hold(eventLock);
        std::shared_ptr<eventList>& rows = commandRows[key];
        if (!rows) rows = std::make_shared<eventList>();
        rows->add(row);
        viewHookFn(nullptr, nullptr, &row, key, viewHookContext, this);
    }
    if (!link) return std::string();
    link->setRequestTimeout(requestTimeout);
    return link->query(target(session), words, abortable, callback, this);
}

bool networkElement::sendEventFilter(const std::string& event, const std::string& filter, replyCallback callback) {
    return setRuntimeParameter("Set_Event_Filter", event + "+" + filter, callback);
}

bool networkElement::setEventFilterAction() {
    std::string entry;
    const int count = getToken(eventFilter.c_str(), entry, 0, ';', 0);
    for (int i = 1; i <= count; ++i) {
        getToken(eventFilter.c_str(), entry, i, ';', 0);
        std::vector<std::string> fields;
        if (!matchPattern(entry, "#,#", fields) || fields.size() < 2) continue;
        // The value goes out as one quoted word, so the filter needs no quotes of its own: the
        // agent keeps them and would run the action as one quoted word.
        sendEventFilter(fields[0], fields[1], nullptr);
    }
    return true;
}

bool networkElement::injectRawData(replyCallback callback) {
    std::string data = rawData;
    if (data.empty() && (!link || !link->askText("What raw data do you want to send?", data))) return false;
    std::string l2 = "empty", l3 = "empty", l4 = "empty";
    if (!rawL2.empty()) l2 = rawL2;
    if (!rawL3.empty()) l3 = rawL3;
    else if (!link || !link->askText("What's the destination L3 address?", l3)) return false;
    if (!rawL4.empty()) l4 = rawL4;
    else if (!link || !link->askText("What's the destination L4 port?", l4)) return false;
    return !query({"Inject_Raw_Data", l2, l3, l4, data}, false, callback).empty();
}

bool networkElement::reset(replyCallback callback) {
    return !query("reset", false, callback).empty();
}

} // namespace vq
