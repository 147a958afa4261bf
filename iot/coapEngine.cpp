/*
 * Turns received datagrams into calls on served resources and on open client requests, and turns
 * local requests and value changes into datagrams. receive() parses and sorts: empty messages go
 * to onEmpty, acknowledgements settle the pending list, and new requests and responses pass the
 * duplicate table before onRequest or onResponse runs. Confirmable messages leave through
 * transmit(), which queues a copy for resending, while replies leave through answer(), which can
 * store them for a repeat or delay them for a group. tick() has to be called regularly, since
 * resending, delayed group answers and the expiry of old exchanges happen there.
 */
#include "iot/coapEngine.h"

#include "core/util/platform.h"

#include <algorithm>
#include <cctype>

namespace vq {

namespace {

// Reads the first four bytes, highest first, so {0x01, 0x02, 0x03, 0x04} gives 0x01020304, the
// inverse of tokenBytes. A shorter token gives 0, the value freshToken keeps free, and bytes after
// the fourth are ignored, so a caller that needs an exact match must check the length itself, as
// onResponse does.
uint32_t tokenValue(const std::vector<uint8_t>& token) {
    if (token.size() < 4) return 0;
    return uint32_t(token[0]) << 24 | uint32_t(token[1]) << 16 | uint32_t(token[2]) << 8 | token[3];
}

std::vector<uint8_t> tokenBytes(uint32_t token) {
    return {uint8_t(token >> 24), uint8_t(token >> 16), uint8_t(token >> 8), uint8_t(token)};
}

std::string lowered(std::string text) {
    // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
    // be negative, hence the cast.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Critical options this engine knows; any other odd number in a request is answered 4.02.
bool knownCritical(uint16_t number) {
    // Block1 (27) is odd and not listed, so an upload in blocks is refused with 4.02. Even
    // numbers, such as Observe (6), never need an entry because onRequest tests only odd ones.
    switch (number) {
    case coapMessage::uriHost:
    case coapMessage::uriPort:
    case coapMessage::uriPath:
    case coapMessage::uriQuery:
    case coapMessage::accept:
    case coapMessage::block2:
        return true;
    default:
        return false;
    }
}

} // namespace

coapEngine::coapEngine(hooks hooksIn) : callbacks(std::move(hooksIn)) {
    // Starting at a random id makes it unlikely that ids used after a restart match those a peer
    // still remembers and would take for duplicates.
    randomBytes(&messageCounter, sizeof messageCounter);
}

// One counter serves all peers and wraps from 65535 to 0.
uint16_t coapEngine::nextMessageId() { return ++messageCounter; }

uint64_t coapEngine::firstTimeout() const {
    const double factor = std::max(1.0, transmission.ackRandomFactor);
    // Spreads the first wait between ackTimeout and ackTimeout times the factor: the defaults 2.0
    // and 1.5 give 2000 to 3000 ms. The spread keeps peers that sent together from resending
    // together. A factor below 1 counts as 1, and a timeout of zero or less gives 0, due at the
    // next tick.
    const double seconds = transmission.ackTimeout * (1.0 + (factor - 1.0) * rand15() / double(RAND15_MAX));
    return seconds <= 0 ? 0 : uint64_t(seconds * 1000.0);
}

void coapEngine::transmit(const coapEndpoint& to, const coapMessage& message, uint64_t now, resource* notified) {
    // Serialized once, so that each resend carries the same bytes and the same message id, by
    // which the peer recognizes a repeat.
    std::vector<uint8_t> datagram = message.serialize();
    if (message.messageType == coapMessage::confirmable) {
        outgoing o;
        o.peer = to;
        o.messageId = message.messageId;
        o.datagram = datagram;
        o.timeout = firstTimeout();
        o.due = now + o.timeout;
        o.notified = notified;
        o.token = message.token;
        // Queued before the send hook runs, so an acknowledgement handled from within that hook
        // already finds its entry.
        pending.push_back(std::move(o));
    }
    if (callbacks.send) callbacks.send(to, std::move(datagram));
}

void coapEngine::answer(const coapEndpoint& to, const coapMessage& message, uint64_t now, bool remember) {
    // Group answers leave before the duplicate table is touched, so nothing is stored for them and
    // a repeated group request stays unanswered.
    if (answeringGroup) {
        // Nothing useful to say to a group is said to nobody: errors, empty answers and resets.
        if (message.messageType == coapMessage::reset || message.isEmpty() || message.messageCode >= coapMessage::code(4, 0) ||
            (message.messageCode == coapMessage::code(2, 5) && message.payload.empty()))
            return;
        if (deferred.size() >= deferredLimit) return;
        uint32_t random = 0;
        if (!randomBytes(&random, sizeof random)) random = 0;
        // The random part spreads the answers of many group members: 12345 % 5000 sends this one
        // 2345 ms from now, at the first tick after that. If no random number is available the
        // delay is 0 and the next tick sends it.
        deferred.push_back({now + random % leisureMs, to, message.serialize()});
        return;
    }
    std::vector<uint8_t> datagram = message.serialize();
    if (remember && answering) {
        // The copy is stored before the datagram is moved into the hook. While `answering` is null
        // nothing is stored, even with `remember` set.
        auto found = duplicates.find(*answering);
        if (found != duplicates.end()) found->second.answer = datagram;
    }
    if (callbacks.send) callbacks.send(to, std::move(datagram));
}

void coapEngine::receive(const coapEndpoint& from, std::span<const uint8_t> datagram, uint64_t now, bool toGroup) {
    coapMessage message;
    const auto result = message.parse(datagram);
    if (result == coapMessage::parseResult::unusable) return;
    if (toGroup) {
        // Only requests are sent to a group, and those Non-confirmable: a confirmable one is
        // answered as if it were (no acknowledgement goes to a group's request); the rest is dropped.
        if (result != coapMessage::parseResult::ok || !message.isRequest() ||
            message.messageType == coapMessage::acknowledgement || message.messageType == coapMessage::reset)
            return;
        message.messageType = coapMessage::nonConfirmable;
        // Clears the flag on each way out of this branch, an exception from a hook included. Left
        // set, it would make answer() treat later unicast replies as group answers and drop or
        // delay them.
        struct groupScope {
            bool& flag;
            explicit groupScope(bool& f) : flag(f) { flag = true; }
            ~groupScope() { flag = false; }
        } scope(answeringGroup);
        forgetOldDuplicates(now);
        const auto key = std::make_pair(from, message.messageId);
        // A repeat is dropped here without an answer, since group answers are not stored.
        if (duplicates.count(key)) return;
        duplicates[key].time = now;
        duplicateOrder.emplace_back(now, key);
        while (duplicates.size() > duplicateLimit && !duplicateOrder.empty()) {
            duplicates.erase(duplicateOrder.front().second);
            duplicateOrder.pop_front();
        }
        onRequest(from, message, now);
        return;
    }
    if (result == coapMessage::parseResult::formatError) {
        // A confirmable message with a format error is rejected; anything else is dropped.
        if (message.messageType == coapMessage::confirmable) {
            coapMessage rst;
            rst.messageType = coapMessage::reset;
            rst.messageId = message.messageId;
            // Not remembered, as this message never enters the duplicate table: each repeat is
            // parsed and rejected anew.
            answer(from, rst, now, false);
        }
        return;
    }
    if (message.isEmpty()) {
        onEmpty(from, message);
        return;
    }
    if (message.messageType == coapMessage::acknowledgement || message.messageType == coapMessage::reset) {
        // A piggybacked response (or a reset carrying a code, which is ignored).
        if (message.messageType == coapMessage::acknowledgement) {
            // Both id and peer must match, because two endpoints can use the same id. The entry
            // goes before the response is handled, so that a follow-up request for the next block
            // is queued after the old one is gone.
            pending.remove_if([&](const outgoing& o) { return o.messageId == message.messageId && o.peer == from; });
            if (message.isResponse()) onResponse(from, message, now);
        }
        return;
    }
    // CON or NON: duplicates within the exchange lifetime get the stored answer again.
    forgetOldDuplicates(now);
    const auto key = std::make_pair(from, message.messageId);
    if (auto found = duplicates.find(key); found != duplicates.end()) {
        // The request is not run a second time, so a repeated POST reaches the post hook once. An
        // empty stored answer means nothing was sent for the first copy, and the repeat is dropped
        // too.
        if (!found->second.answer.empty() && callbacks.send) callbacks.send(from, found->second.answer);
        return;
    }
    duplicates[key].time = now;
    duplicateOrder.emplace_back(now, key);
    // Evicts from the oldest end when the table is full, so the entry just added at the back
    // survives. A message whose record was evicted counts as new if it comes again.
    while (duplicates.size() > duplicateLimit && !duplicateOrder.empty()) {
        duplicates.erase(duplicateOrder.front().second);
        duplicateOrder.pop_front();
    }
    auto entry = duplicates.find(key);
    // Points at the key inside the map. std::map keeps its nodes in place, so removing other
    // entries does no harm, but this entry must stay until `answering` is cleared below.
    answering = entry == duplicates.end() ? nullptr : &entry->first;
    if (message.isRequest())
        onRequest(from, message, now);
    else if (message.isResponse())
        onResponse(from, message, now);
    else if (message.messageType == coapMessage::confirmable) {
        coapMessage rst;   // a reserved code class: rejected
        rst.messageType = coapMessage::reset;
        rst.messageId = message.messageId;
        answer(from, rst, now, true);
    }
    answering = nullptr;
}

void coapEngine::onEmpty(const coapEndpoint& from, const coapMessage& message) {
    switch (message.messageType) {
    case coapMessage::confirmable: {   // a ping
        coapMessage rst;
        rst.messageType = coapMessage::reset;
        rst.messageId = message.messageId;
        // Sent directly and not through answer(): a ping has no entry in the duplicate table, and
        // a repeated ping simply gets another reset.
        if (callbacks.send) callbacks.send(from, rst.serialize());
        break;
    }
    case coapMessage::acknowledgement:
        pending.remove_if([&](const outgoing& o) { return o.messageId == message.messageId && o.peer == from; });
        break;
    case coapMessage::reset: {
        // The peer rejects a request (the exchange ends) or a notification (the observer goes).
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->messageId == message.messageId && it->peer == from) {
                // Without this the exchange of a rejected request would stay until tick() ages it
                // out, and for an observation it would not age out at all.
                if (!it->notified) exchanges.erase(tokenValue(it->token));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        // Needed besides the loop above because a Non-confirmable notification is never in
        // `pending`; its id is known only to the observer record.
        removeObserverByMessage(from, message.messageId);
        break;
    }
    default:
        break;
    }
}

void coapEngine::removeObserverByMessage(const coapEndpoint& from, uint16_t messageId) {
    for (auto& r : resources) {
        std::erase_if(r->observers, [&](const resource::observer& o) {
            // sentOne keeps an observer that has had no notification yet, whose lastMessageId is
            // still 0, from matching a reset that happens to carry id 0. Only the latest
            // notification's id is kept, so a reset of an earlier one removes nobody.
            return o.sentOne && o.lastMessageId == messageId && o.peer == from;
        });
    }
}

void coapEngine::onRequest(const coapEndpoint& from, const coapMessage& request, uint64_t now) {
    coapMessage response;
    const bool con = request.messageType == coapMessage::confirmable;
    // A confirmable request is answered inside its acknowledgement, under the request's own id. A
    // Non-confirmable one gets a message with an id of ours, and the token alone ties it to the
    // request.
    response.messageType = con ? coapMessage::acknowledgement : coapMessage::nonConfirmable;
    response.messageId = con ? request.messageId : nextMessageId();
    response.token = request.token;

    auto finish = [&](uint8_t code) {
        response.messageCode = code;
        answer(from, response, now, true);
    };
    // In CoAP an odd option number means critical: the request must not be carried out by someone
    // who does not understand it. Unknown even options are passed over.
    for (const auto& option : request.options)
        if ((option.first & 1) && !knownCritical(option.first)) return finish(coapMessage::code(4, 2));

    // Resource names are stored lowered, so lowering the path makes the lookup ignore case. A
    // resource registered under the discovery name takes precedence over the built-in list.
    const std::string uri = lowered(request.uriPathText());
    auto found = std::find_if(resources.begin(), resources.end(), [&](const auto& r) { return r->uri == uri; });
    // The one format each answer has: an Accept of another is answered 4.06 (RFC 7252 5.10.4).
    uint32_t accepted = 0;
    const bool accepts = request.uintOption(coapMessage::accept, accepted);
    if (found == resources.end() && uri == ".well-known/core") {
        if (request.messageCode != coapMessage::get) return finish(coapMessage::code(4, 5));
        if (accepts && accepted != 40) return finish(coapMessage::code(4, 6));
        // Resource discovery (RFC 7252 section 7.2, RFC 6690 link format).
        std::string links;
        for (const auto& r : resources) {
            if (!links.empty()) links += ",";
            // Two resources, an observable "temp" and a forward "cmd", give `</temp>;obs,</cmd>`.
            // Forward resources take no GET here and so cannot be observed.
            links += "</" + r->uri + ">" + (r->forward ? "" : ";obs");
        }
        response.messageCode = coapMessage::code(2, 5);
        response.addUintOption(coapMessage::contentFormat, 40);
        response.payload.assign(links.begin(), links.end());
        return answer(from, response, now, true);
    }
    if (found == resources.end()) return finish(coapMessage::code(4, 4));
    resource& target = **found;

    if (request.messageCode == coapMessage::get && !target.forward) {
        // This test and the block test come before the observe handling, so a refused request
        // leaves the observer list as it was.
        if (accepts && accepted != 0) return finish(coapMessage::code(4, 6));
        // The client's Block2 size, when it asks for one (RFC 7959 2.4): its block of the
        // representation; a block past the end is a bad option.
        uint32_t block = 0;
        const bool blockwise = request.uintOption(coapMessage::block2, block) && (block & 7) != 7;
        // The low three bits give the size and the bits from the fifth up the block number: 18 is
        // block 1 of 64 bytes, as 16 << 2 is 64 and 18 >> 4 is 1. Size code 7 is reserved, and
        // such a request gets the whole value.
        const size_t size = size_t(16) << (block & 7), number = block >> 4;
        // For a value of 100 bytes in blocks of 64, block 1 starts at 64 and is served, while
        // block 2 would start at 128 and is refused. Block 0 of an empty value is allowed. This
        // also guarantees that the subtraction for `count` below cannot go under zero.
        if (blockwise && number * size >= target.value.size() && !(number == 0 && target.value.empty()))
            return finish(coapMessage::code(4, 2));
        uint32_t observeValue = 0;
        bool registered = false;
        if (request.uintOption(coapMessage::observe, observeValue)) {
            auto same = [&](const resource::observer& o) { return o.peer == from && o.token == request.token; };
            if (observeValue == 0) {
                // Removing first makes a repeated registration replace the old one, so one peer
                // and token never get two notifications per change. The new record also takes over
                // whether this request was confirmable, which decides how its notifications are
                // sent.
                std::erase_if(target.observers, same);
                resource::observer o;
                o.peer = from;
                o.token = request.token;
                o.confirmable = con;
                target.observers.push_back(std::move(o));
                registered = true;
            } else if (observeValue == 1) {
                std::erase_if(target.observers, same);
            }
        }
        response.messageCode = coapMessage::code(2, 5);
        if (registered) response.addUintOption(coapMessage::observe, target.sequence);
        response.addUintOption(coapMessage::contentFormat, 0);
        response.addUintOption(coapMessage::maxAge, 1);
        // A value that fits into one block is sent without the Block2 option. For 100 bytes in
        // blocks of 64, block 0 carries 64 bytes and the option value 8 | 2 = 10, and block 1
        // carries 36 bytes and the value 18.
        if (blockwise && (number > 0 || target.value.size() > size)) {
            const size_t start = number * size, count = std::min(size, target.value.size() - start);
            const bool more = start + count < target.value.size();
            response.addUintOption(coapMessage::block2, uint32_t(number << 4) | (more ? 8u : 0u) | (block & 7));
            response.payload.assign(target.value.begin() + long(start), target.value.begin() + long(start + count));
        } else {
            response.payload.assign(target.value.begin(), target.value.end());
        }
        return answer(from, response, now, true);
    }
    if (request.messageCode == coapMessage::post && (target.writable || target.forward)) {
        // Answered before the hook runs: 2.04 says the POST was accepted, whatever the layer above
        // does with it, and notifications the hook causes follow the answer. A POST without
        // payload or Content-Format is also answered 2.04 but reported to nobody.
        finish(coapMessage::code(2, 4));
        if (!request.payload.empty() && request.hasOption(coapMessage::contentFormat) && callbacks.post)
            callbacks.post(target, std::string(request.payload.begin(), request.payload.end()));
        return;
    }
    finish(coapMessage::code(4, 5));
}

void coapEngine::onResponse(const coapEndpoint& from, const coapMessage& response, uint64_t now) {
    const uint32_t token = tokenValue(response.token);
    // Our tokens are four bytes long. Without the length check a longer token that merely starts
    // with the same four bytes would match.
    auto found = response.token.size() == 4 ? exchanges.find(token) : exchanges.end();
    if (response.messageType == coapMessage::confirmable) {
        // A separate response or a confirmable notification: acknowledged when it is ours,
        // rejected otherwise (which also ends an observation we no longer hold).
        coapMessage reply;
        reply.messageType = found != exchanges.end() ? coapMessage::acknowledgement : coapMessage::reset;
        reply.messageId = response.messageId;
        // Remembered, so a repeat of this confirmable message gets the same reply even after the
        // exchange below has been erased.
        answer(from, reply, now, true);
    }
    if (found == exchanges.end()) return;
    const bool notification = response.hasOption(coapMessage::observe);
    // A block-wise answer to a plain request is gathered whole before it is reported; so is a
    // notification that carries only the first block of its representation.
    uint32_t block = 0;
    // The upper three bits of a code are its class, so 2.05, which is 69, gives 2. An error
    // response is never gathered in blocks.
    if (response.messageCode / 32 == 2 && response.uintOption(coapMessage::block2, block) && (block & 7) != 7) {
        // An observation the server did not take is answered as a plain request.
        if (found->second.observing && !notification) found->second.observing = false;
        if (!found->second.observing) {
            onBlock(found, response, block, now);
            return;
        }
        if ((block & 8) && (block >> 4) == 0) {
            fetchNotification(found->second, token, response, block, now);
            return;
        }
    }
    // The rest of a notification that does not come: the next notification brings the resource.
    if (found->second.notificationOf) {
        exchanges.erase(found);
        return;
    }
    // An observation lives on only while successful responses with Observe arrive; an error or a
    // response without Observe ends it. The exchange is erased before the hook runs, so the hook
    // can start a new request without meeting the finished one.
    if (!found->second.observing || !notification || response.messageCode / 32 != 2) exchanges.erase(found);
    if (callbacks.response) callbacks.response(response);
}

bool coapEngine::onBlock(std::map<uint32_t, exchange>::iterator found, const coapMessage& response, uint32_t block,
                         uint64_t now) {
    exchange& e = found->second;
    const size_t size = size_t(16) << (block & 7);
    const size_t number = block >> 4;
    const bool more = block & 8;
    // Only the block that follows what is held, and of the size it says (but for the last).
    if (number * size != e.blocks.size() || (more && response.payload.size() != size)) return false;
    // A notification's representation that changed meanwhile is not pieced together: the newer
    // one comes in a notification of its own.
    if (e.notificationOf && e.notification.hasOption(coapMessage::eTag)) {
        const auto* tag = response.findOption(coapMessage::eTag);
        if (!tag || *tag != *e.notification.findOption(coapMessage::eTag)) {
            exchanges.erase(found);
            return false;
        }
    }
    e.blocks.insert(e.blocks.end(), response.payload.begin(), response.payload.end());
    if (more) {
        // Counts the next full block before asking for it, so the held bytes stay within the limit
        // as long as more blocks are to come.
        if (e.blocks.size() + size > blockwiseLimit) {
            exchanges.erase(found);   // given up, as a request that is never answered
            return false;
        }
        // Repeats the original request with its token, so the answer finds this same exchange.
        // Only the id is new, and the old Block2 is removed first so that a single one remains.
        // After block 0 of 64 bytes the new value is 16 | 2 = 18.
        coapMessage next = e.request;
        next.messageId = nextMessageId();
        std::erase_if(next.options, [](const auto& o) { return o.first == coapMessage::block2; });
        next.addUintOption(coapMessage::block2, uint32_t((number + 1) << 4) | (block & 7));
        // Restarts the lifetime that tick() checks, so a long transfer is not forgotten while its
        // blocks still arrive.
        e.started = now;
        const coapEndpoint peer = e.peer;
        transmit(peer, next, now);
        return true;
    }
    // For a notification the options of the first message are reported, Observe among them,
    // because the later blocks answered plain requests.
    coapMessage whole = e.notificationOf ? e.notification : response;
    whole.payload = std::move(e.blocks);
    // A notification of an observation that ended meanwhile (cancelled, rejected) is not news.
    bool report = true;
    if (e.notificationOf) {
        auto observation = exchanges.find(e.notificationOf);
        report = observation != exchanges.end() && observation->second.observing;
    }
    // `e` refers into the map and is dead after this, hence the copy in `whole` and the look at
    // the observation beforehand.
    exchanges.erase(found);
    if (report && callbacks.response) callbacks.response(whole);
    return true;
}

uint32_t coapEngine::freshToken() const {
    // Random, never 0 and distinct from every pending exchange.
    uint32_t token = 0;
    // A failed random source counts as an attempt with token 0. After 64 attempts without a free
    // token the result is 0, which the callers take as a failure.
    for (int attempt = 0; attempt < 64 && (token == 0 || exchanges.count(token)); ++attempt)
        if (!randomBytes(&token, sizeof token)) token = 0;
    return token == 0 || exchanges.count(token) ? 0 : token;
}

void coapEngine::fetchNotification(const exchange& observation, uint32_t observationToken, const coapMessage& first,
                                   uint32_t block, uint64_t now) {
    // A newer notification replaces the one whose blocks are still coming.
    std::erase_if(exchanges, [&](const auto& e) { return e.second.notificationOf == observationToken; });
    // The next request asks for block 1, which starts exactly one block size in. A first block of
    // another length would leave a gap or an overlap, so the notification is given up.
    if (first.payload.size() != size_t(16) << (block & 7)) return;
    const uint32_t token = freshToken();
    if (token == 0) return;
    // The rest comes to requests of their own (RFC 7959 section 2.6): the registration without
    // Observe, with a token of its own and the next block at the server's size.
    coapMessage next = observation.request;
    next.messageId = nextMessageId();
    next.token = tokenBytes(token);
    std::erase_if(next.options,
                  [](const auto& o) { return o.first == coapMessage::observe || o.first == coapMessage::block2; });
    next.addUintOption(coapMessage::block2, uint32_t(1) << 4 | (block & 7));
    // The values follow the field order of `exchange`, so a field added there must be added here
    // and in sendRequest. The first block is already held, which makes onBlock expect block 1, and
    // `observing` is false so that tick() can expire the fetch.
    exchanges[token] = exchange{observation.peer, false, now, next, first.payload, observationToken, first};
    transmit(observation.peer, next, now);
}

uint32_t coapEngine::sendRequest(uint8_t method, bool confirmable, observeMode observe, const uint32_t* givenToken,
                                 const std::string& payload, const coapEndpoint& to, const std::string& path,
                                 uint64_t now) {
    const uint32_t token = givenToken ? *givenToken : freshToken();
    if (!givenToken && token == 0) return 0;
    coapMessage request;
    request.messageType = confirmable ? coapMessage::confirmable : coapMessage::nonConfirmable;
    request.messageCode = method;
    request.messageId = nextMessageId();
    request.token = tokenBytes(token);
    if (observe == observeMode::registration) request.addUintOption(coapMessage::observe, 0);
    if (observe == observeMode::deregistration) request.addOption(coapMessage::observe, {1});
    // One Uri-Path option per segment; no path gives one empty option.
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        // "a/b" gives the options "a" and "b". At the last segment `slash` is npos, which substr
        // takes as the rest of the text.
        request.addTextOption(coapMessage::uriPath, path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (method == coapMessage::post && !payload.empty()) {
        request.addUintOption(coapMessage::contentFormat, 0);
        request.payload.assign(payload.begin(), payload.end());
    }
    // Stored before sending, so a response handled within the send hook is matched. A given token
    // overwrites its old exchange: a cancel thus turns the observation into a plain exchange that
    // ends with its answer.
    exchanges[token] = exchange{to, observe == observeMode::registration, now, request, {}, 0, {}};
    transmit(to, request, now);
    return token;
}

coapMessage coapEngine::notification(resource& target, const resource::observer& who, bool) {
    coapMessage n;
    n.messageType = who.confirmable ? coapMessage::confirmable : coapMessage::nonConfirmable;
    n.messageCode = coapMessage::code(2, 5);
    n.messageId = nextMessageId();
    n.token = who.token;
    n.addUintOption(coapMessage::observe, target.sequence);
    n.addUintOption(coapMessage::contentFormat, 0);
    n.addUintOption(coapMessage::maxAge, 1);
    n.payload.assign(target.value.begin(), target.value.end());
    return n;
}

// The handle stays valid as the list grows, since each resource is allocated on its own. A name
// already in use is not refused, and requests go to the resource added first.
coapEngine::resource* coapEngine::addResource(const std::string& name, const std::string& value, bool writable) {
    auto r = std::make_unique<resource>();
    r->uri = lowered(name);
    r->value = value.substr(0, valueLimit);
    r->writable = writable;
    resources.push_back(std::move(r));
    return resources.back().get();
}

coapEngine::resource* coapEngine::addForward(const std::string& name) {
    auto r = std::make_unique<resource>();
    r->uri = lowered(name);
    r->forward = true;
    resources.push_back(std::move(r));
    return resources.back().get();
}

bool coapEngine::owns(const resource* handle) const {
    // Compares addresses without reading through the handle, so a pointer that is not ours can be
    // passed in.
    return std::any_of(resources.begin(), resources.end(), [&](const auto& r) { return r.get() == handle; });
}

size_t coapEngine::observerCount() const {
    size_t count = 0;
    for (const auto& r : resources) count += r->observers.size();
    return count;
}

bool coapEngine::updateResource(resource* handle, const std::string& value, bool notify, uint64_t now) {
    if (!owns(handle)) return false;
    handle->changed = notify;
    handle->value = value.substr(0, valueLimit);
    if (!notify || handle->observers.empty()) return true;
    // Raised once per update, so observers of the same value see the same number. It wraps from
    // 16777215 to 0, as Observe has 24 bits.
    handle->sequence = (handle->sequence + 1) & 0xFFFFFF;
    for (auto& who : handle->observers) {
        coapMessage n = notification(*handle, who, false);
        // Recorded for both kinds of notification, so that a later reset can be traced back to
        // this observer.
        who.lastMessageId = n.messageId;
        who.sentOne = true;
        if (who.confirmable) {
            // One notification in flight per observer: a newer one replaces the older and takes
            // over its retransmission count and schedule (RFC 7641 section 4.5.2), so an observer
            // that acknowledges nothing goes after one notification's retransmissions however
            // often the value changes.
            auto flying = std::find_if(pending.begin(), pending.end(), [&](const outgoing& o) {
                return o.notified == handle && o.peer == who.peer && o.token == who.token;
            });
            if (flying != pending.end()) {
                // The id has to change with the datagram: an acknowledgement of the older
                // notification then no longer matches and cannot stop the resending of the newer
                // one.
                flying->messageId = n.messageId;
                flying->datagram = n.serialize();
                if (callbacks.send) callbacks.send(who.peer, flying->datagram);
                continue;
            }
        }
        // Passing the handle marks the entry as a notification, so a timeout or reset removes an
        // observer and not a client exchange.
        transmit(who.peer, n, now, handle);
    }
    handle->changed = false;
    return true;
}

void coapEngine::tick(uint64_t now) {
    forgetOldDuplicates(now);
    for (auto it = deferred.begin(); it != deferred.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        if (callbacks.send) callbacks.send(it->to, std::move(it->datagram));
        it = deferred.erase(it);
    }
    // Requests that were never answered are forgotten after the exchange lifetime.
    std::erase_if(exchanges, [&](const auto& e) { return !e.second.observing && e.second.started + exchangeLifetimeMs <= now; });
    const double limit = transmission.maxTransmit;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        // With a first timeout of 2000 ms and the default limit of 4, resends fall due at 2000,
        // 6000, 14000 and 30000 ms after the first send, and the message is given up at 62000 ms.
        // The limit is read at each tick, so a change also affects messages already waiting.
        if (it->retransmissions >= limit) {
            if (it->notified) {
                // An observer that never acknowledges goes (RFC 7641 section 4.5).
                const coapEndpoint peer = it->peer;
                const std::vector<uint8_t> token = it->token;
                if (owns(it->notified))
                    std::erase_if(it->notified->observers,
                                  [&](const resource::observer& o) { return o.peer == peer && o.token == token; });
            } else {
                // With the exchange gone, a confirmable response that still arrives is answered
                // with a reset.
                exchanges.erase(tokenValue(it->token));
            }
            it = pending.erase(it);
            continue;
        }
        ++it->retransmissions;
        it->timeout *= 2;
        // Counted from now and not from the old due time, so a late tick sends one copy and not a
        // burst of overdue ones.
        it->due = now + it->timeout;
        if (callbacks.send) callbacks.send(it->peer, it->datagram);
        ++it;
    }
}

// The exchanges stay, so a response to a request already sent is still matched and reported.
void coapEngine::dropRetransmissions() { pending.clear(); }

void coapEngine::forgetOldDuplicates(uint64_t now) {
    // Stops at the first entry that is young enough, which relies on callers passing times that do
    // not go backwards.
    while (!duplicateOrder.empty() && duplicateOrder.front().first + exchangeLifetimeMs <= now) {
        auto found = duplicates.find(duplicateOrder.front().second);
        // The time must match too, so that an old queue entry cannot remove a newer record stored
        // under the same key.
        if (found != duplicates.end() && found->second.time == duplicateOrder.front().first) duplicates.erase(found);
        duplicateOrder.pop_front();
    }
}

} // namespace vq
