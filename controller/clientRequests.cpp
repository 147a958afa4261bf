// Requests and events of the link: queueing and numbering command lines, waiting for the reply
// paired with a request, handing replies to callbacks, and routing event lines to the elements
// on the event thread.
#include "controller/client.h"

#include "core/util/secretMask.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace vq {

namespace {

// The longest wait for a reply: about thirty years.
constexpr int64_t maxWaitSeconds = int64_t(1) << 30;

// "pending" followed by a blank and the number the agent gave the background query.
bool isPendingAnnouncement(const std::string& body) {
    if (body.compare(0, 8, "pending ") != 0 || body.size() == 8) return false;
    for (size_t i = 8; i < body.size(); ++i)
        if (body[i] < '0' || body[i] > '9') return false;
    return true;
}

std::string stars(size_t count) {
    return std::string(count, '*');
}

} // namespace

// ---- sending and waiting ---------------------------------------------------------------------------

bool client::sendRequest(std::string& reply, const std::string& command, bool abortable, replyCallback callback,
                         void* context) {
    requestResult result;
    return sendLine(reply, result, command, abortable, callback, context, command, false, {});
}

bool client::sendCommand(const std::string& command, bool abortable, replyCallback callback, void* context) {
    std::string reply;
    return sendRequest(reply, command, abortable, callback, context);
}

bool client::sendAndWait(std::string& reply, requestResult& result, bool abortable, replyCallback callback,
                         void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return sendLine(reply, result, text, abortable, callback, context, text, false, {});
}

std::string client::maskReply(const std::string& text, bool secretReply, const std::vector<std::string>& names) const {
    if (secretReply) return stars(text.size());
    if (names.empty()) return text;
    // A listing: the value of every line that names a masked parameter becomes asterisks.
    std::string out;
    const char* pos = text.c_str();
    std::string line;
    while (pos) {
        const char* next = nextTextLine(pos, line, false, false, false);
        std::vector<std::string> fields;
        if (matchPattern(line, "# # # #", fields)) {
            for (const std::string& name : names) {
                if (fields[2] == name) {
                    line = fields[0] + " " + fields[1] + " " + fields[2] + " " + stars(fields[3].size());
                    break;
                }
            }
        }
        out += line;
        if (next) out += "\n";
        pos = next;
    }
    return out;
}

bool client::sendLine(std::string& reply, requestResult& result, const std::string& text, bool abortable,
                      replyCallback callback, void* context, const std::string& logText, bool secretReply,
                      const std::vector<std::string>& secretNames) {
    reply.clear();
    result = requestResult();
    const int32_t current = state.load();
    if (current != clientConnected && current != clientEstablished) return false;
    // A line break inside a word would end the agent's command line early and start another;
    // the link adds the only line end. Only a block carries lines of its own.
    if (text.compare(0, 6, "block:") != 0 && hasLineBreak(text)) {
        log(3, "%s: refused a command holding a line break", "client::sendAndWait");
        return false;
    }
    // The agent reads its words as texts that end at a zero byte: a word holding one would reach
    // the layer cut short, a different command from the one asked for.
    if (text.find('\0') != std::string::npos) {
        log(3, "%s: refused a command holding a zero byte", "client::sendAndWait");
        return false;
    }

    std::unique_lock call(callMutex);
    if (getLogLevel() >= 7) log(7, "request[out]:%.1023s", maskSecretText(logText).c_str());
    requestEntry entry;
    entry.text = text + "\n";
    entry.callback = callback;
    entry.context = context;
    entry.secretReply = secretReply;
    entry.secretNames = secretNames;
    uint64_t generation = 0;
    const int32_t sequence = queueEntry(std::move(entry), &generation, false);
    if (sequence < 0) return false;
    // When nothing is outstanding and this line is the next, the caller puts it on the wire
    // itself, which spares the hand-over to the connection thread; otherwise that thread sends it
    // after the reply before.
    bool sent = false;
    {
        localLockGuard hold(linkLock);
        const int32_t now = state.load();
        if (hold.ok() && (now == clientConnected || now == clientEstablished) && sock.load() >= 0)
            sent = sendPending(sequence);
    }
    if (!sent) wake();
    log(7, "request[out]:seq %d", sequence);
    result.sequence = sequence;
    if (callback) {
        result.status = 2;
        return false;
    }

    // The time-out comes from element settings: it is held to a span the clock can add (some
    // thirty years), so that no value overflows the deadline.
    const int64_t waitSeconds = std::clamp<int64_t>(requestTimeout.load(), 0, maxWaitSeconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    // The caller whose line went out reads the reply itself; the connection thread takes the
    // socket back afterwards.
    struct receiving {
        client& self;
        bool on;
        ~receiving() {
            if (!on) return;
            self.callerReceiving = false;
            self.wake();
        }
    } reader{*this, sent};
    if (sent) callerReceiving = true;
    std::unique_lock queued(queueMutex);
    while (true) {
        if (abortable && getRunState() == 2) {
            abandoned.insert(sequence);
            queued.unlock();
            log(7, "aborted, state = %d", getRunState());
            return false;
        }
        if (resetGeneration != generation) {
            queued.unlock();
            log(7, "request[out]:connection reset, seq %d", sequence);
            return false;
        }
        for (auto it = replyList.begin(); it != replyList.end(); ++it) {
            if (it->sequence != sequence) continue;
            reply = std::move(it->text);
            const bool positive = it->positive;
            replyList.erase(it);
            queued.unlock();
            timedOutAfter = 0;
            result.status = positive ? 1 : 0;
            result.text = reply;
            if (getLogLevel() >= 7)
                log(7, "request[out]:response %d (%s), seq %d", int(positive),
                    maskSecretText(maskReply(reply, secretReply, secretNames)).c_str(), sequence);
            return positive;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            abandoned.insert(sequence);
            queued.unlock();
            result.status = 3;
            timedOutAfter = waitSeconds;
            log(7, "request[out]:timeout");
            setState(clientTimedOut);
            onTimeout();
            reconnect();
            return false;
        }
        // Abortable waits look at the user's cancel now and then; the rest sleep until woken.
        auto until = deadline;
        if (abortable) until = std::min(deadline, now + std::chrono::milliseconds(50));
        if (!reader.on) {
            replyArrived.wait_until(queued, until);
            continue;
        }
        queued.unlock();
        const int fd = sock.load();
        pollfd fds[2] = {{replyFd, POLLIN, 0}, {fd, POLLIN, 0}};
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        ::poll(fds, fd >= 0 ? 2 : 1, int(std::clamp<int64_t>(waitMs, 0, 1 << 30)));
        if (fds[0].revents & POLLIN) {
            uint64_t drained;
            ssize_t got = ::read(replyFd, &drained, sizeof drained);
            (void)got;
        }
        if (fd >= 0 && fds[1].revents) {
            localLockGuard hold(linkLock);
            const int32_t current = state.load();
            if (hold.ok() && sock.load() == fd && (current == clientConnected || current == clientEstablished))
                receiveAvailable();
        }
        queued.lock();
    }
}

int32_t client::queueEntry(requestEntry entry, uint64_t* generation, bool wakeThread) {
    int32_t sequence;
    {
        std::lock_guard g(queueMutex);
        lastQueuedMs = nowMs();
        sequence = nextSequence++;
        entry.sequence = sequence;
        entry.positive = false;
        requestQueue.push_back(std::move(entry));
        if (generation) *generation = resetGeneration;
    }
    if (wakeThread) wake();
    return sequence;
}

int32_t client::queueRequest(const std::string& text, replyCallback callback, void* context) {
    requestEntry entry;
    entry.text = text;
    entry.callback = callback;
    entry.context = context;
    return queueEntry(std::move(entry), nullptr);
}

int32_t client::queueText(const char* format, ...) {
    char buffer[65536];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return queueRequest(buffer, nullptr, nullptr);
}

// ---- replies --------------------------------------------------------------------------------------------

void client::pairReply(const std::string& status, std::string body) {
    const bool positive = status == "ok";
    int32_t sequence;
    replyCallback callback = nullptr;
    void* context = nullptr;
    bool secretReply = false;
    bool refused = false;
    std::vector<std::string> secretNames;
    {
        std::unique_lock g(queueMutex);
        if (pendingSequence < 0) {
            g.unlock();
            log(3, "%s: a reply of %d bytes without a request dropped", "client::mainThread", int(body.size()));
            return;
        }
        secretReply = pending.secretReply;
        secretNames = pending.secretNames;
        if (getLogLevel() >= 7) {
            g.unlock();
            log(7, "response[in]:%s:%s", maskSecretText(maskReply(body, secretReply, secretNames)).c_str(),
                status.c_str());
            g.lock();
        }
        // A background query answers "pending <n>" at once and "ready <n> <result>" later;
        // the request stays pending in between.
        if (isPendingAnnouncement(body)) {
            pending.announced = true;
            return;
        }
        if (pending.announced && body.compare(0, 5, "ready") == 0) {
            body = body.size() > 6 ? body.substr(6) : std::string();
            const size_t blank = body.find(' ');
            if (blank != std::string::npos) body = body.substr(blank + 1);
        }
        sequence = pendingSequence;
        const bool keepAlive = pending.keepAlive;
        refused = pending.validation && !(positive && body == "validated OK");
        if (pending.validation && !refused) refusedCredentials = heldElsewhere = false;
        if (pending.validation && body == "another controller is connected") heldElsewhere = true;
        else if (refused || (!positive && body.rfind("not validated", 0) == 0)) refusedCredentials = true;
        callback = pending.callback;
        context = pending.context;
        pendingSequence = -1;
        pending = requestEntry();
        if (keepAlive) {
            // The link's own ping: nobody waits for its reply.
        } else if (callback) {
            // The callback takes the reply; it is not filed as well.
        } else if (abandoned.erase(sequence)) {
            // Its caller gave up (time-out or abort): the late reply is dropped.
        } else {
            requestEntry entry;
            entry.text = body;
            entry.sequence = sequence;
            entry.positive = positive;
            replyList.push_back(std::move(entry));
        }
    }
    replyArrived.notify_all();
    wakeReceivingCaller();
    if (refused)
        log(3, "%s: %s did not take the access credentials (%.200s)", "client::mainThread", getAddress().c_str(),
            body.c_str());
    if (callback) {
        requestResult result;
        result.status = positive ? 1 : 0;
        result.text = body;
        result.sequence = sequence;
        callback(this, result, context);
    }
}

// ---- events --------------------------------------------------------------------------------------------

// On the connection thread: an event frame "event <tag>[/<id>] <text>" is handed to the event
// thread, which looks the tag up and files the line, so that the connection thread never waits
// for an element.
void client::routeEvent(const std::string& body) {
    log(7, "%s: found event", "client::mainThread");
    std::vector<std::string> fields;
    if (!matchPattern(body, "# # #", fields) || fields.size() < 3) return;
    unroutedEvent ev;
    ev.tag = fields[1];
    ev.text = fields[2].substr(0, fields[2].find('\n'));
    ev.id = "none";
    const size_t slash = ev.tag.find('/');
    if (slash != std::string::npos) {
        ev.id = ev.tag.substr(slash + 1);
        ev.tag.erase(slash);
    }
    bool overflow = false;
    {
        std::lock_guard g(routeMutex);
        if (unrouted.size() >= maxUnroutedEvents) {
            unrouted.pop_front();
            ++linkDroppedEvents;
            overflow = !unroutedOverflow;
            unroutedOverflow = true;
        }
        unrouted.push_back(std::move(ev));
    }
    if (overflow) log(3, "%s: events arrive faster than the elements take them; the oldest are dropped",
                      "client::mainThread");
    routeArrived.notify_one();
}

bool client::eventPass() {
    std::deque<unroutedEvent> batch;
    {
        std::lock_guard g(routeMutex);
        batch.swap(unrouted);
        unroutedOverflow = false;
    }
    bool droppedNoted = false;
    localLockGuard hold(elementLock);
    for (const unroutedEvent& ev : batch) {
        // The agent's own note: events it dropped because this link did not read them in time.
        if (ev.tag == "agent" && ev.text.compare(0, 15, "events_dropped ") == 0) {
            const uint64_t dropped = std::strtoull(ev.text.c_str() + 15, nullptr, 10);
            agentDroppedEvents += dropped;
            log(3, "%s: the agent dropped %llu events that were not read in time (%llu in all)",
                "client::mainThread", static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(agentDroppedEvents.load()));
            droppedNoted = true;
            continue;
        }
        auto found = elements.find(ev.tag);
        networkElement* element = found == elements.end() ? nullptr : found->second;
        if (!element) {
            log(3, "%s: failed to add event '%s' to '%s' (id:%s)", "client::mainThread", ev.text.c_str(),
                ev.tag.c_str(), ev.id.c_str());
            continue;
        }
        log(7, "%s: adding event '%s' to '%s' (id:%s)", "client::mainThread", ev.text.c_str(), ev.tag.c_str(),
            ev.id.c_str());
        element->addInboundEvent(ev.id + "/" + ev.text);
    }
    // Those the link dropped itself while this thread was busy.
    if (const uint64_t dropped = linkDroppedEvents.load(); dropped != linkDroppedReported) {
        log(3, "%s: the link dropped %llu events its elements did not take in time (%llu in all)",
            "client::eventQueueThread", static_cast<unsigned long long>(dropped - linkDroppedReported),
            static_cast<unsigned long long>(dropped));
        linkDroppedReported = dropped;
        droppedNoted = true;
    }
    if (droppedNoted) onEventsDropped(agentDroppedEvents.load() + linkDroppedReported);

    // Every pass hands each registered name at most one event.
    bool more = false;
    for (auto& [key, element] : elements) {
        if (stopFlag) break;
        if (!element) continue;
        localLockGuard inbound(element->getInboundLock());
        if (!inbound.ok()) continue;
        std::deque<std::string>& queue = element->getInboundQueue();
        if (queue.empty()) continue;
        const std::string text = queue.front();
        log(7, "%s: found event '%s'", "client::eventQueueThread", text.c_str());
        if (!text.empty()) element->event(text);
        if (!queue.empty()) queue.pop_front();
        if (!queue.empty()) more = true;
    }
    return more;
}

void client::eventQueueThread() {
    while (!stopFlag) {
        if (eventPass()) continue;
        std::unique_lock g(routeMutex);
        routeArrived.wait(g, [this] { return stopFlag.load() || !unrouted.empty(); });
    }
}

} // namespace vq
