// What an element does with the events its agent layer raises: one queue per id for the scripts
// and windows that wait for them, statistics events as watcher rows, fatal errors as a hook call;
// and the saved dynamic configuration, the run-time listing kept with the configuration.
#include "elements/networkElement.h"

#include "elements/eventSignal.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

namespace vq {

bool networkElement::addInboundEvent(const std::string& line) {
    localLockGuard hold(inboundLock);
    if (!hold.ok()) return false;
    inboundQueue.push_back(line);
    while (inboundQueue.size() > maxInboundEvents) inboundQueue.pop_front();
    return true;
}

bool networkElement::event(const std::string& text) {
    bool filed = false;
    {
        localLockGuard hold(eventLock);
        std::string id = "none";
        std::string eventText = text;
        const size_t slash = text.find('/');
        if (slash != std::string::npos) {
            id = text.substr(0, slash);
            eventText = text.substr(slash + 1);
        }
        toLowerInPlace(id);

        std::vector<std::string> fields;
        if (eventText.find("Fatal_Error") != std::string::npos && matchPattern(eventText, "# # # #", fields)) {
            if (fatalHookFn) fatalHookFn(fields[1], fields[2], fields[3], fatalHookContext, this);
            return true;
        }
        fields.clear();
        if (eventText.find("Stats") != std::string::npos && matchPattern(eventText, "# # # #", fields)) {
            const std::string& peer = fields[1];
            std::shared_ptr<watcherList>& list = watcherLists[peer];
            if (!list) list = std::make_shared<watcherList>();
            list->add(fields[2], fields[3], false);
            if (viewHookFn) {
                watcherElement row(std::string(), std::string(), false);
                auto found = list->variables.find(fields[2]);
                if (found != list->variables.end()) row = found->second;
                viewHookFn(&row, nullptr, nullptr, peer, viewHookContext, this);
            }
            return true;
        }

        if (viewHookFn && showEvents) {
            std::shared_ptr<eventList>& rows = eventRows[id];
            if (!rows) rows = std::make_shared<eventList>();
            eventElement row(eventText);
            rows->add(row);
            viewHookFn(nullptr, &row, nullptr, id, viewHookContext, this);
        }

        if (queueing) {
            std::shared_ptr<eventQueue>& queue = eventQueues[id];
            if (queue) {
                logLine(7, "%s: event %s goes to queue (%p,%p) in %s (id:%s)", "networkElement::event",
                        eventText.c_str(), static_cast<void*>(queue.get()), static_cast<void*>(&eventQueues),
                        instanceName.c_str(), id.c_str());
            } else {
                queue = std::make_shared<eventQueue>();
                logLine(7, "%s: creating new queue (%p,%p) for event %s in %s (id:%s)", "networkElement::event",
                        static_cast<void*>(queue.get()), static_cast<void*>(&eventQueues), eventText.c_str(),
                        instanceName.c_str(), id.c_str());
            }
            // A queue longer than a newly lowered limit is trimmed to it as well. What goes unread
            // is counted and said: the first of a run of drops, then every thousandth.
            uint64_t dropped = 0;
            while (!queue->texts.empty() && queue->texts.size() >= maxEventQueueSize) {
                queue->texts.pop_front();
                ++dropped;
            }
            if (dropped) {
                const uint64_t before = droppedEvents.fetch_add(dropped);
                const uint64_t total = before + dropped;
                if (!queue->dropping || before / 1000 != total / 1000)
                    logLine(3, "%s: the event queue of %s (id:%s) holds %u events, its Max_Event_Queue_Size: the "
                               "oldest unread are dropped (%llu in all)",
                            "networkElement::event", instanceName.c_str(), id.c_str(), unsigned(maxEventQueueSize),
                            static_cast<unsigned long long>(total));
                queue->dropping = true;
            } else {
                queue->dropping = false;
            }
            queue->texts.push_back(eventText);
            filed = true;
        }
    }
    // Scripts waiting for an event of this element look again.
    if (filed) eventSignal::raise();
    return onEvent(text);
}

void networkElement::emptyQueue(const std::string& id) {
    logLine(7, "%s: erasing queue (id:%s)", "networkElement::emptyQueue", id.c_str());
    {
        localLockGuard hold(eventLock);
        eventQueues.erase(id);
    }
    for (networkElement* child : children) child->emptyQueue(id);
}

bool networkElement::resetAll() {
    if (!link) return false;
    link->setRequestTimeout(requestTimeout);
    std::string reply;
    if (!link->sendRequest(reply, "reset " + getName(), false, nullptr, nullptr)) return false;
    localLockGuard hold(eventLock);
    for (auto& [id, queue] : eventQueues) queue->texts.clear();
    eventQueues.clear();
    return true;
}

std::string networkElement::fetchRuntimeDump(replyCallback callback) {
    if (!link) return std::string();
    link->setRequestTimeout(requestTimeout);
    std::string reply;
    if (!link->sendRequest(reply, "get " + getName(), false, callback, this)) return std::string();
    return reply;
}

bool networkElement::loadRuntimeParameters(replyCallback callback) {
    if (!made) return false;
    std::string dump = fetchRuntimeDump(callback);
    if (dump.empty()) return false;
    applyRuntimeParameters(dump);
    for (networkElement* child : children)
        if (!child->loadRuntimeParameters(callback)) return false;
    return true;
}

bool networkElement::applyRuntimeParameters(const std::string& listing) {
    if (link) link->setRequestTimeout(requestTimeout);
    std::vector<runtimeParameter> parsed;
    localLock parseLock;
    const bool result = parseRuntimeParameters(listing, parsed, parseLock);
    savedRuntimeParameters.clear();
    for (runtimeParameter& entry : parsed)
        if (!findParameter(entry.name)) savedRuntimeParameters.push_back(std::move(entry));
    return result;
}

std::string networkElement::getRuntimeDump() {
    std::string dump;
    for (const runtimeParameter& entry : savedRuntimeParameters) dump += entry.line + "\n";
    return dump;
}

} // namespace vq
