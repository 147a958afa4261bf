// The CoAP messaging engine under a test clock: the message codec's limits, a server's answers,
// duplicates, observe, and a client's exchanges and retransmissions.
#include "iot/coapEngine.h"

#include "core/util/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vq::test {
namespace {

using bytes = std::vector<uint8_t>;

TEST(coapMessage, roundTripsExtendedDeltasAndLengths) {
    coapMessage m;
    m.messageType = coapMessage::nonConfirmable;
    m.messageCode = coapMessage::code(2, 5);
    m.messageId = 0xBEEF;
    m.token = {1, 2, 3, 4, 5, 6, 7, 8};
    m.addTextOption(coapMessage::uriPath, "a");
    m.addOption(300, bytes(20, 'x'));    // delta 289: two extended bytes; length 20: one
    m.addOption(12, {});                  // added out of order, sorted in
    m.addOption(2000, bytes(300, 'y'));  // length 300: two extended bytes
    m.payload = {'h', 'i'};
    const bytes wire = m.serialize();
    coapMessage back;
    ASSERT_EQ(back.parse(wire), coapMessage::parseResult::ok);
    EXPECT_EQ(back.messageType, m.messageType);
    EXPECT_EQ(back.messageCode, m.messageCode);
    EXPECT_EQ(back.messageId, m.messageId);
    EXPECT_EQ(back.token, m.token);
    EXPECT_EQ(back.options, m.options);
    EXPECT_EQ(back.options[1].first, 12);
    EXPECT_EQ(back.payload, m.payload);
    EXPECT_EQ(back.serialize(), wire);
}

TEST(coapMessage, formatErrorsAreFoundNeverReadPast) {
    struct row {
        const char* what;
        bytes wire;
        coapMessage::parseResult expected;
    } rows[] = {
        {"short header", {0x40, 0x01, 0x00}, coapMessage::parseResult::unusable},
        {"version 2", {0x80, 0x01, 0x00, 0x01}, coapMessage::parseResult::unusable},
        {"token length 9", {0x49, 0x01, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}, coapMessage::parseResult::formatError},
        {"token past the end", {0x44, 0x01, 0x00, 0x01, 1, 2}, coapMessage::parseResult::formatError},
        {"marker without payload", {0x40, 0x01, 0x00, 0x01, 0xFF}, coapMessage::parseResult::formatError},
        {"delta nibble 15", {0x40, 0x01, 0x00, 0x01, 0xF1, 0}, coapMessage::parseResult::formatError},
        {"length nibble 15", {0x40, 0x01, 0x00, 0x01, 0xBF, 0}, coapMessage::parseResult::formatError},
        {"extended delta missing", {0x40, 0x01, 0x00, 0x01, 0xE0, 0x01}, coapMessage::parseResult::formatError},
        {"option value past the end", {0x40, 0x01, 0x00, 0x01, 0xB5, 'a', 'b'}, coapMessage::parseResult::formatError},
        {"empty message with a token", {0x41, 0x00, 0x00, 0x01, 7}, coapMessage::parseResult::formatError},
        {"option numbers past 65535", {0x40, 0x01, 0x00, 0x01, 0xE0, 0xFF, 0xFF, 0xE0, 0xFF, 0xFF},
         coapMessage::parseResult::formatError},
        {"get with path", {0x40, 0x01, 0x00, 0x01, 0xB1, 'a'}, coapMessage::parseResult::ok},
    };
    for (const row& r : rows) {
        coapMessage m;
        // A copy of exactly the bytes, so the sanitizer sees any read past them.
        auto held = std::make_unique<uint8_t[]>(r.wire.size());
        std::copy(r.wire.begin(), r.wire.end(), held.get());
        EXPECT_EQ(m.parse(std::span<const uint8_t>(held.get(), r.wire.size())), r.expected) << r.what;
    }
}

// An engine whose datagrams are kept, with a clock of the test's.
struct harness {
    harness() {
        coapEngine::hooks h;
        h.send = [this](const coapEndpoint& to, bytes d) { sent.emplace_back(to, std::move(d)); };
        h.response = [this](const coapMessage& m) { responses.push_back(m); };
        h.post = [this](coapEngine::resource& r, const std::string& p) { posts.emplace_back(r.uri, p); };
        engine = std::make_unique<coapEngine>(std::move(h));
    }
    coapMessage lastSent() {
        coapMessage m;
        EXPECT_FALSE(sent.empty());
        if (!sent.empty()) {
            EXPECT_EQ(m.parse(sent.back().second), coapMessage::parseResult::ok);
        }
        return m;
    }
    void receive(const coapMessage& m) { engine->receive(peer, m.serialize(), clock); }

    std::unique_ptr<coapEngine> engine;
    coapEndpoint peer{"192.0.2.1", 40000};
    uint64_t clock = 1000;
    std::vector<std::pair<coapEndpoint, bytes>> sent;
    std::vector<coapMessage> responses;
    std::vector<std::pair<std::string, std::string>> posts;
};

coapMessage request(uint8_t type, uint8_t code, uint16_t id, const std::string& path, bytes token = {0xA1, 0xB2}) {
    coapMessage m;
    m.messageType = type;
    m.messageCode = code;
    m.messageId = id;
    m.token = std::move(token);
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        m.addTextOption(coapMessage::uriPath, path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return m;
}

TEST(coapEngine, serverAnswersByResourceAndMethod) {
    harness h;
    h.engine->addResource("Sensors/Temp", "21C", false);
    h.engine->addResource("switch", "on", true);
    h.engine->addForward("fwd");
    struct row {
        const char* what;
        coapMessage req;
        uint8_t code;
        const char* payload;
    };
    coapMessage withPayload = request(coapMessage::confirmable, coapMessage::post, 5, "switch");
    withPayload.addUintOption(coapMessage::contentFormat, 0);
    withPayload.payload = {'o', 'f', 'f'};
    coapMessage critical = request(coapMessage::confirmable, coapMessage::get, 6, "switch");
    critical.addOption(9, {1});   // an unknown critical option
    coapMessage block = request(coapMessage::confirmable, coapMessage::get, 7, "switch");
    block.addUintOption(coapMessage::block2, 2);
    coapMessage forwarded = request(coapMessage::nonConfirmable, coapMessage::post, 8, "fwd");
    forwarded.addUintOption(coapMessage::contentFormat, 0);
    forwarded.payload = {'h', 'e', 'l', 'l', 'o'};
    row rows[] = {
        {"two segments, any case", request(coapMessage::confirmable, coapMessage::get, 1, "sensors/TEMP"), coapMessage::code(2, 5), "21C"},
        {"unknown resource", request(coapMessage::confirmable, coapMessage::get, 2, "nothere"), coapMessage::code(4, 4), ""},
        {"method without handler", request(coapMessage::confirmable, coapMessage::put, 3, "switch"), coapMessage::code(4, 5), ""},
        {"post to a read-only resource", request(coapMessage::confirmable, coapMessage::post, 4, "sensors/temp"), coapMessage::code(4, 5), ""},
        {"post with payload", withPayload, coapMessage::code(2, 4), ""},
        {"unknown critical option", critical, coapMessage::code(4, 2), ""},
        {"block2 is ignored", block, coapMessage::code(2, 5), "on"},   // a post reaches the handler only
        {"forward", forwarded, coapMessage::code(2, 4), ""},
        {"get of a forward resource", request(coapMessage::confirmable, coapMessage::get, 9, "fwd"), coapMessage::code(4, 5), ""},
    };
    for (row& r : rows) {
        h.receive(r.req);
        coapMessage answer = h.lastSent();
        EXPECT_EQ(answer.messageCode, r.code) << r.what;
        EXPECT_EQ(answer.token, r.req.token) << r.what;
        const bool con = r.req.messageType == coapMessage::confirmable;
        EXPECT_EQ(answer.messageType, con ? coapMessage::acknowledgement : coapMessage::nonConfirmable) << r.what;
        if (con) {
            EXPECT_EQ(answer.messageId, r.req.messageId) << r.what;
        }
        EXPECT_EQ(std::string(answer.payload.begin(), answer.payload.end()), r.payload) << r.what;
        if (r.code == coapMessage::code(2, 5)) {
            uint32_t cf = 99, age = 0;
            EXPECT_TRUE(answer.uintOption(coapMessage::contentFormat, cf) && cf == 0) << r.what;
            EXPECT_TRUE(answer.uintOption(coapMessage::maxAge, age) && age == 1) << r.what;
        }
    }
    EXPECT_EQ(h.posts, (std::vector<std::pair<std::string, std::string>>{{"switch", "off"}, {"fwd", "hello"}}));
}

// Content negotiation and block size: an Accept the resource cannot give is answered 4.06 (RFC
// 7252 5.10.4; discovery gives link format only), and a client's Block2 size is kept: the
// representation comes in blocks of that size (RFC 7959 2.4).
TEST(coapEngine, acceptAndTheClientsBlockSizeAreHonoured) {
    harness h;
    const std::string value(100, 'v');
    h.engine->addResource("long", value, false);
    struct row {
        const char* what;
        const char* path;
        int accept;     // -1: none
        int block2;     // -1: none
        uint8_t code;
        size_t bytes;
        int answeredBlock;   // -1: no Block2 option in the answer
    };
    const row rows[] = {
        {"json for text", "long", 50, -1, coapMessage::code(4, 6), 0, -1},
        {"text for text", "long", 0, -1, coapMessage::code(2, 5), 100, -1},
        {"text for discovery", ".well-known/core", 0, -1, coapMessage::code(4, 6), 0, -1},
        {"link format for discovery", ".well-known/core", 40, -1, coapMessage::code(2, 5), 11, -1},
        {"first block of 64", "long", -1, 0x02, coapMessage::code(2, 5), 64, 0x0A},
        {"second block of 64", "long", -1, 0x12, coapMessage::code(2, 5), 36, 0x12},
        {"third block of 32", "long", -1, 0x21, coapMessage::code(2, 5), 32, 0x29},
        {"block past the end", "long", -1, 0x52, coapMessage::code(4, 2), 0, -1},
    };
    uint16_t id = 100;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        coapMessage req = request(coapMessage::confirmable, coapMessage::get, ++id, r.path);
        if (r.accept >= 0) req.addUintOption(coapMessage::accept, uint32_t(r.accept));
        if (r.block2 >= 0) req.addUintOption(coapMessage::block2, uint32_t(r.block2));
        h.receive(req);
        coapMessage answer = h.lastSent();
        EXPECT_EQ(answer.messageCode, r.code);
        EXPECT_EQ(answer.payload.size(), r.bytes);
        uint32_t block = 0;
        const bool hasBlock = answer.uintOption(coapMessage::block2, block);
        EXPECT_EQ(hasBlock ? int(block) : -1, r.answeredBlock);
    }
}

// Resource discovery (RFC 7252 section 7.2): the resources in link format, observable ones
// marked; a resource of that name itself would take the request.
TEST(coapEngine, wellKnownCoreListsTheResourcesInLinkFormat) {
    harness h;
    h.engine->addResource("Sensors/Temp", "21C", false);
    h.engine->addForward("fwd");
    h.receive(request(coapMessage::confirmable, coapMessage::get, 1, ".well-known/core"));
    coapMessage answer = h.lastSent();
    EXPECT_EQ(answer.messageCode, coapMessage::code(2, 5));
    uint32_t format = 0;
    EXPECT_TRUE(answer.uintOption(coapMessage::contentFormat, format) && format == 40);
    EXPECT_EQ(std::string(answer.payload.begin(), answer.payload.end()), "</sensors/temp>;obs,</fwd>");
    h.receive(request(coapMessage::confirmable, coapMessage::post, 2, ".well-known/core"));
    EXPECT_EQ(h.lastSent().messageCode, coapMessage::code(4, 5));
}

TEST(coapEngine, duplicateConfirmableGetsTheStoredAnswerWithoutSecondHandling) {
    harness h;
    h.engine->addResource("switch", "on", true);
    coapMessage post = request(coapMessage::confirmable, coapMessage::post, 77, "switch");
    post.addUintOption(coapMessage::contentFormat, 0);
    post.payload = {'o', 'f', 'f'};
    h.receive(post);
    h.clock += 10000;
    h.receive(post);
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent[0].second, h.sent[1].second);
    EXPECT_EQ(h.posts.size(), 1u);
    // Another endpoint with the same id is another message; so is the same one after the lifetime.
    h.peer.port = 40001;
    h.receive(post);
    EXPECT_EQ(h.posts.size(), 2u);
    h.peer.port = 40000;
    h.clock += coapEngine::exchangeLifetimeMs;
    h.receive(post);
    EXPECT_EQ(h.posts.size(), 3u);
}

TEST(coapEngine, malformedConfirmableIsResetAndNonConfirmableDropped) {
    harness h;
    h.engine->receive(h.peer, bytes{0x40, 0x01, 0x12, 0x34, 0xFF}, h.clock);
    coapMessage rst = h.lastSent();
    EXPECT_EQ(rst.messageType, coapMessage::reset);
    EXPECT_EQ(rst.messageId, 0x1234);
    EXPECT_EQ(rst.messageCode, 0);
    h.sent.clear();
    h.engine->receive(h.peer, bytes{0x50, 0x01, 0x12, 0x35, 0xFF}, h.clock);
    EXPECT_TRUE(h.sent.empty());
    // A ping (empty CON) is answered with RST.
    h.engine->receive(h.peer, bytes{0x40, 0x00, 0x00, 0x09}, h.clock);
    EXPECT_EQ(h.lastSent().messageType, coapMessage::reset);
}

// Requests to the All-CoAP-Nodes group: answered Non-confirmable at a random point of the
// leisure, and only where there is something to say (no error, no reset, no acknowledgement).
TEST(coapEngine, aGroupsRequestsAreAnsweredWithinTheLeisureAndOnlyUsefully) {
    harness h;
    h.engine->addResource("temp", "21C", false);
    struct row {
        const char* what;
        coapMessage req;
        bool answered;
    };
    coapMessage malformed = request(coapMessage::confirmable, coapMessage::get, 9, "temp");
    bytes broken = malformed.serialize();
    broken.push_back(0xFF);   // a payload marker without payload
    row rows[] = {
        {"a resource", request(coapMessage::nonConfirmable, coapMessage::get, 1, "temp"), true},
        {"resource discovery", request(coapMessage::nonConfirmable, coapMessage::get, 2, ".well-known/core"), true},
        {"confirmable to a group", request(coapMessage::confirmable, coapMessage::get, 3, "temp"), true},
        {"unknown resource", request(coapMessage::nonConfirmable, coapMessage::get, 4, "nothere"), false},
        {"method not allowed", request(coapMessage::confirmable, coapMessage::put, 5, "temp"), false},
    };
    for (const row& r : rows) {
        h.sent.clear();
        h.engine->receive(h.peer, r.req.serialize(), h.clock, true);
        EXPECT_TRUE(h.sent.empty()) << r.what << ": answered at once";
        h.engine->tick(h.clock + coapEngine::leisureMs);
        ASSERT_EQ(h.sent.size(), r.answered ? 1u : 0u) << r.what;
        if (!r.answered) continue;
        EXPECT_EQ(h.sent.back().first, h.peer) << r.what;
        const coapMessage m = h.lastSent();
        EXPECT_EQ(m.messageType, coapMessage::nonConfirmable) << r.what;
        EXPECT_EQ(m.messageCode, coapMessage::code(2, 5)) << r.what;
        EXPECT_EQ(m.token, r.req.token) << r.what;
        EXPECT_FALSE(m.payload.empty()) << r.what;
        // Once sent, never again.
        h.engine->tick(h.clock + 2 * coapEngine::leisureMs);
        EXPECT_EQ(h.sent.size(), 1u) << r.what;
    }
    // A malformed confirmable request to a group is not reset; the same to the layer is.
    h.sent.clear();
    h.engine->receive(h.peer, broken, h.clock, true);
    h.engine->tick(h.clock + coapEngine::leisureMs);
    EXPECT_TRUE(h.sent.empty());
    h.engine->receive(h.peer, broken, h.clock, false);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.lastSent().messageType, coapMessage::reset);
    // A repeated group request (same sender and id) is answered once.
    h.sent.clear();
    const coapMessage again = request(coapMessage::nonConfirmable, coapMessage::get, 20, "temp");
    h.engine->receive(h.peer, again.serialize(), h.clock, true);
    h.engine->receive(h.peer, again.serialize(), h.clock, true);
    h.engine->tick(h.clock + coapEngine::leisureMs);
    EXPECT_EQ(h.sent.size(), 1u);
}

TEST(coapEngine, observersGetRisingNotificationsUntilTheyLeave) {
    harness h;
    auto* r = h.engine->addResource("temp", "10C", false);
    coapMessage reg = request(coapMessage::nonConfirmable, coapMessage::get, 1, "temp", {9, 9, 9, 9});
    reg.addUintOption(coapMessage::observe, 0);
    h.receive(reg);
    uint32_t first = 0;
    ASSERT_TRUE(h.lastSent().uintOption(coapMessage::observe, first));
    uint32_t previous = first;
    for (const char* value : {"15C", "20C"}) {
        h.engine->updateResource(r, value, true, h.clock);
        coapMessage n = h.lastSent();
        EXPECT_EQ(n.messageType, coapMessage::nonConfirmable);
        EXPECT_EQ(n.token, reg.token);
        EXPECT_EQ(std::string(n.payload.begin(), n.payload.end()), value);
        uint32_t seq = 0;
        ASSERT_TRUE(n.uintOption(coapMessage::observe, seq));
        EXPECT_GT(seq, previous);
        previous = seq;
    }
    // Without notify the value changes silently.
    size_t count = h.sent.size();
    h.engine->updateResource(r, "5C", false, h.clock);
    EXPECT_EQ(h.sent.size(), count);
    // An RST to the last notification ends the observation.
    h.engine->updateResource(r, "6C", true, h.clock);
    coapMessage rst;
    rst.messageType = coapMessage::reset;
    rst.messageId = h.lastSent().messageId;
    h.receive(rst);
    EXPECT_EQ(h.engine->observerCount(), 0u);
    count = h.sent.size();
    h.engine->updateResource(r, "7C", true, h.clock);
    EXPECT_EQ(h.sent.size(), count);
    // Observe 1 deregisters too.
    h.receive(reg);
    EXPECT_EQ(h.engine->observerCount(), 0u) << "a duplicate id registers nothing";
    reg.messageId = 2;
    h.receive(reg);
    EXPECT_EQ(h.engine->observerCount(), 1u);
    coapMessage leave = request(coapMessage::nonConfirmable, coapMessage::get, 3, "temp", {9, 9, 9, 9});
    leave.addUintOption(coapMessage::observe, 1);
    h.receive(leave);
    EXPECT_EQ(h.engine->observerCount(), 0u);
}

TEST(coapEngine, confirmableRequestRetransmitsWithDoublingGapsThenGivesUp) {
    harness h;
    srand15(7);
    h.engine->transmission = {1.0, 1.5, 4.0};
    const uint32_t token = h.engine->sendRequest(coapMessage::get, true, coapEngine::observeMode::none, nullptr, "",
                                                 {"192.0.2.1", 5699}, "time", h.clock);
    ASSERT_NE(token, 0u);
    const coapMessage first = h.lastSent();
    std::vector<uint64_t> times{h.clock};
    for (int second = 0; second < 60; ++second) {
        h.clock += 1000;
        const size_t before = h.sent.size();
        h.engine->tick(h.clock);
        if (h.sent.size() > before) {
            times.push_back(h.clock);
            EXPECT_EQ(h.sent.back().second, h.sent.front().second) << "a retransmission is the same datagram";
        }
    }
    ASSERT_EQ(times.size(), 5u) << "the first sending and Max_Transmit retransmissions";
    // Gaps: a first time-out in [1 s, 1.5 s] served on whole seconds, then doubling.
    const uint64_t g1 = times[1] - times[0];
    EXPECT_GE(g1, 1000u);
    EXPECT_LE(g1, 2000u);
    for (size_t i = 2; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 2 * (times[i - 1] - times[i - 2]) - 1000);
        EXPECT_LE(times[i] - times[i - 1], 2 * (times[i - 1] - times[i - 2]) + 1000);
    }
    EXPECT_EQ(h.engine->pendingCount(), 0u);
    EXPECT_EQ(first.messageType, coapMessage::confirmable);
    EXPECT_EQ(first.token.size(), 4u);
}

TEST(coapEngine, clientMatchesByTokenAndHandlesAcksSeparateResponsesAndResets) {
    harness h;
    const coapEndpoint server{"192.0.2.1", 5683};
    h.peer = server;
    auto send = [&](coapEngine::observeMode mode) {
        return h.engine->sendRequest(coapMessage::get, true, mode, nullptr, "", server, "time", h.clock);
    };
    // Distinct, non-zero tokens; the path's segments go out as separate options.
    std::set<uint32_t> tokens;
    for (int i = 0; i < 50; ++i) tokens.insert(send(coapEngine::observeMode::none));
    EXPECT_EQ(tokens.size(), 50u);
    EXPECT_EQ(tokens.count(0), 0u);
    h.engine->dropRetransmissions();
    h.engine->sendRequest(coapMessage::post, false, coapEngine::observeMode::none, nullptr, "", server, "a/b", h.clock);
    coapMessage post = h.lastSent();
    EXPECT_EQ(post.uriPathText(), "a/b");
    EXPECT_EQ(std::count_if(post.options.begin(), post.options.end(), [](auto& o) { return o.first == coapMessage::uriPath; }), 2);
    EXPECT_FALSE(post.hasOption(coapMessage::contentFormat)) << "an empty payload has no Content-Format";

    // An empty ACK stops retransmission; the separate CON response is acknowledged and reported.
    const uint32_t token = send(coapEngine::observeMode::none);
    const coapMessage req = h.lastSent();
    coapMessage ack;
    ack.messageType = coapMessage::acknowledgement;
    ack.messageId = req.messageId;
    h.receive(ack);
    EXPECT_EQ(h.engine->pendingCount(), 0u);
    coapMessage separate;
    separate.messageType = coapMessage::confirmable;
    separate.messageCode = coapMessage::code(2, 5);
    separate.messageId = 4242;
    separate.token = req.token;
    separate.addUintOption(coapMessage::contentFormat, 0);
    separate.payload = {'1', '2'};
    h.receive(separate);
    coapMessage reply = h.lastSent();
    EXPECT_EQ(reply.messageType, coapMessage::acknowledgement);
    EXPECT_EQ(reply.messageId, 4242);
    ASSERT_EQ(h.responses.size(), 1u);
    EXPECT_EQ(h.responses[0].token, req.token);
    // The exchange has ended: the same response again (a new id) is rejected and not reported.
    separate.messageId = 4243;
    h.receive(separate);
    EXPECT_EQ(h.lastSent().messageType, coapMessage::reset);
    EXPECT_EQ(h.responses.size(), 1u);
    (void)token;

    // An RST ends an exchange: its later response is not reported.
    send(coapEngine::observeMode::none);
    const coapMessage rejected = h.lastSent();
    coapMessage rst;
    rst.messageType = coapMessage::reset;
    rst.messageId = rejected.messageId;
    h.receive(rst);
    EXPECT_EQ(h.engine->pendingCount(), 0u);
    coapMessage late;
    late.messageType = coapMessage::nonConfirmable;
    late.messageCode = coapMessage::code(2, 5);
    late.messageId = 5000;
    late.token = rejected.token;
    h.receive(late);
    EXPECT_EQ(h.responses.size(), 1u);

    // An observation keeps its exchange through notifications.
    send(coapEngine::observeMode::registration);
    const coapMessage obs = h.lastSent();
    uint32_t observeValue = 9;
    EXPECT_TRUE(obs.uintOption(coapMessage::observe, observeValue) && observeValue == 0);
    for (uint16_t id = 6000; id < 6003; ++id) {
        coapMessage n;
        n.messageType = coapMessage::nonConfirmable;
        n.messageCode = coapMessage::code(2, 5);
        n.messageId = id;
        n.token = obs.token;
        n.addUintOption(coapMessage::observe, id);
        h.receive(n);
    }
    EXPECT_EQ(h.responses.size(), 4u);
}

// A block-wise answer (RFC 7959 Block2) is asked for block by block, each next request the first
// one with the next block number, and reported once, whole; a block out of place is not taken.
TEST(coapEngine, blockwiseAnswerIsGatheredWholeBeforeItIsReported) {
    harness h;
    const coapEndpoint server{"192.0.2.1", 5683};
    h.peer = server;
    std::string body;
    for (int i = 0; i < 150; ++i) body += char('a' + i % 26);   // blocks of 64: 64, 64, 22
    h.engine->sendRequest(coapMessage::get, true, coapEngine::observeMode::none, nullptr, "", server, "big/data", h.clock);
    coapMessage asked = h.lastSent();
    auto answer = [&](const coapMessage& req, uint32_t number, bool more, size_t from, size_t count) {
        coapMessage m;
        m.messageType = coapMessage::acknowledgement;
        m.messageCode = coapMessage::code(2, 5);
        m.messageId = req.messageId;
        m.token = req.token;
        m.addUintOption(coapMessage::contentFormat, 0);
        m.addUintOption(coapMessage::block2, number << 4 | (more ? 8 : 0) | 2);
        m.payload.assign(body.begin() + long(from), body.begin() + long(from + count));
        h.receive(m);
    };
    answer(asked, 0, true, 0, 64);
    for (uint32_t number = 1; number <= 2; ++number) {
        EXPECT_TRUE(h.responses.empty());
        const coapMessage next = h.lastSent();
        EXPECT_NE(next.messageId, asked.messageId);
        EXPECT_EQ(next.token, asked.token);
        EXPECT_EQ(next.messageCode, coapMessage::get);
        EXPECT_EQ(next.uriPathText(), "big/data");
        uint32_t block = 0;
        ASSERT_TRUE(next.uintOption(coapMessage::block2, block));
        EXPECT_EQ(block, number << 4 | 2) << "the next block, of the size the server chose";
        if (number == 2) {
            const size_t before = h.sent.size();
            answer(next, 0, true, 0, 64);   // a block out of place
            EXPECT_EQ(h.sent.size(), before);
            EXPECT_TRUE(h.responses.empty());
        }
        answer(next, number, number < 2, 64 * number, number < 2 ? 64 : 22);
        asked = next;
    }
    ASSERT_EQ(h.responses.size(), 1u);
    EXPECT_EQ(std::string(h.responses[0].payload.begin(), h.responses[0].payload.end()), body);
    EXPECT_EQ(h.engine->exchangeCount(), 0u);
}

// A notification that carries the first block of its representation (RFC 7959 section 2.6): the
// rest is asked for with GETs of their own (a new token, no Observe, the next block), and the
// whole is reported once under the observation's token, which goes on. A newer notification
// replaces one whose blocks are still coming; blocks of a representation that changed (another
// ETag), or that come after the observation was cancelled, are not reported.
TEST(coapEngine, notificationsLongerThanABlockAreGatheredWhole) {
    harness h;
    const coapEndpoint server{"192.0.2.1", 5683};
    h.peer = server;
    h.engine->sendRequest(coapMessage::get, true, coapEngine::observeMode::registration, nullptr, "", server, "big",
                          h.clock);
    const coapMessage registration = h.lastSent();
    uint16_t serverId = 7000;
    // A block of 64 bytes (size exponent 2) of a 150-byte representation filled with `fill`.
    auto block = [&](const bytes& token, uint32_t number, bool notification, uint8_t tag, char fill) {
        coapMessage m;
        m.messageType = coapMessage::nonConfirmable;
        m.messageCode = coapMessage::code(2, 5);
        m.messageId = serverId++;
        m.token = token;
        m.addOption(coapMessage::eTag, {tag});
        if (notification) m.addUintOption(coapMessage::observe, 20 + tag);
        m.addUintOption(coapMessage::block2, number << 4 | (number < 2 ? 8 : 0) | 2);
        m.payload.assign(number < 2 ? 64 : 22, uint8_t(fill));
        h.receive(m);
    };
    auto whole = [](char fill) { return std::string(150, fill); };
    auto asked = [&](uint32_t number) {
        const coapMessage next = h.lastSent();
        uint32_t value = 0;
        EXPECT_EQ(next.messageCode, coapMessage::get);
        EXPECT_EQ(next.uriPathText(), "big");
        EXPECT_NE(next.token, registration.token);
        EXPECT_FALSE(next.hasOption(coapMessage::observe));
        EXPECT_TRUE(next.uintOption(coapMessage::block2, value) && value == (number << 4 | 2)) << value;
        return next.token;
    };

    block(registration.token, 0, true, 1, 'a');
    EXPECT_TRUE(h.responses.empty()) << "the first block is not the notification";
    block(asked(1), 1, false, 1, 'a');
    block(asked(2), 2, false, 1, 'a');
    ASSERT_EQ(h.responses.size(), 1u);
    EXPECT_EQ(h.responses[0].token, registration.token);
    EXPECT_TRUE(h.responses[0].hasOption(coapMessage::observe));
    EXPECT_EQ(std::string(h.responses[0].payload.begin(), h.responses[0].payload.end()), whole('a'));

    // A newer notification while the blocks of the one before come: only the newer is reported.
    block(registration.token, 0, true, 2, 'b');
    const bytes older = asked(1);
    block(registration.token, 0, true, 3, 'c');
    const bytes newer = asked(1);
    block(older, 1, false, 2, 'b');
    block(newer, 1, false, 3, 'c');
    block(asked(2), 2, false, 3, 'c');
    ASSERT_EQ(h.responses.size(), 2u);
    EXPECT_EQ(std::string(h.responses[1].payload.begin(), h.responses[1].payload.end()), whole('c'));

    // The representation changed between its blocks: nothing is reported, and nothing more asked.
    block(registration.token, 0, true, 4, 'd');
    block(asked(1), 1, false, 5, 'e');
    const size_t sent = h.sent.size();
    EXPECT_EQ(h.responses.size(), 2u);
    EXPECT_EQ(h.engine->exchangeCount(), 1u) << "the observation alone";
    // The observation goes on.
    block(registration.token, 0, true, 6, 'f');
    EXPECT_GT(h.sent.size(), sent);
    block(asked(1), 1, false, 6, 'f');
    block(asked(2), 2, false, 6, 'f');
    ASSERT_EQ(h.responses.size(), 3u);
    EXPECT_EQ(std::string(h.responses[2].payload.begin(), h.responses[2].payload.end()), whole('f'));

    // Blocks that come after the observation was cancelled are no notification.
    block(registration.token, 0, true, 7, 'g');
    const bytes late = asked(1);
    const uint32_t observed = uint32_t(registration.token[0]) << 24 | uint32_t(registration.token[1]) << 16 |
                              uint32_t(registration.token[2]) << 8 | registration.token[3];
    h.engine->sendRequest(coapMessage::get, true, coapEngine::observeMode::deregistration, &observed, "", server, "big",
                          h.clock);
    block(late, 1, false, 7, 'g');
    block(asked(2), 2, false, 7, 'g');
    EXPECT_EQ(h.responses.size(), 3u);
}

// A confirmable notification that is never acknowledged: newer values replace it but keep its
// retransmissions, so the observer goes after one notification's worth (RFC 7641 section 4.5.2)
// however often the value changes.
TEST(coapEngine, unacknowledgedObserverGoesAfterOneNotificationsRetransmissions) {
    harness h;
    srand15(3);
    h.engine->transmission = {1.0, 1.0, 4.0};
    auto* r = h.engine->addResource("temp", "10C", false);
    coapMessage reg = request(coapMessage::confirmable, coapMessage::get, 1, "temp", {7, 7, 7, 7});
    reg.addUintOption(coapMessage::observe, 0);
    h.receive(reg);
    ASSERT_EQ(h.engine->observerCount(), 1u);
    int seconds = 0;
    for (; seconds < 120 && h.engine->observerCount() == 1; ++seconds) {
        h.engine->updateResource(r, std::to_string(seconds) + "C", true, h.clock);
        EXPECT_LE(h.engine->pendingCount(), 1u);
        h.clock += 1000;
        h.engine->tick(h.clock);
    }
    EXPECT_EQ(h.engine->observerCount(), 0u);
    // Gaps 1, 2, 4, 8 and 16 s: gone after 31 s, not restarted by the values of every second.
    EXPECT_LE(seconds, 33);
    EXPECT_EQ(h.engine->pendingCount(), 0u);
    const size_t count = h.sent.size();
    h.engine->updateResource(r, "gone", true, h.clock);
    EXPECT_EQ(h.sent.size(), count);
}

} // namespace
} // namespace vq::test
