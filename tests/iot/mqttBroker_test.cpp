// The broker core on its own: connections are plain ids, bytes go in as the tcp layer would hand
// them (any cut), and what comes out is split into packets per connection.
#include "iot/mqttBroker.h"
#include "mqttPackets.h"

#include <gtest/gtest.h>

#include <map>

namespace vq::test {
namespace {

using namespace mqttWire;

class brokerCore : public ::testing::Test {
protected:
    // Connection ids: addresses of these.
    int a = 0, b = 0, c = 0;
    mqttBroker broker{"test-version"};
    uint64_t now = 1000;
    std::map<const void*, bytes> streams;
    std::map<const void*, int> closes;   // close requests per connection

    void open(const int& id) {
        broker.connected(&id);
        closes.erase(&id);   // a new connection under the id
    }
    void feed(const int& id, const bytes& data) {
        broker.received(&id, data.data(), data.size(), now);
        collect();
    }
    void collect() {
        for (auto& o : broker.takeOutput()) {
            auto& s = streams[o.connection];
            EXPECT_FALSE(closes[o.connection]) << "bytes after the close request";
            s.insert(s.end(), o.bytes.begin(), o.bytes.end());
            if (o.close) ++closes[o.connection];
        }
    }
    // The packets sent to a connection since the last call.
    std::vector<received> sent(const int& id) {
        collect();
        auto out = split(streams[&id]);
        streams[&id].clear();
        return out;
    }
    std::vector<received> publishes(const int& id) {
        std::vector<received> out;
        for (auto& r : sent(id))
            if (r.type == 3) out.push_back(r);
        return out;
    }
    // Opens the connection and connects; the CONNACK is consumed.
    void connectAs(const int& id, const std::string& clientId, bool clean = true) {
        open(id);
        feed(id, connect(clientId, clean));
        auto r = sent(id);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].type, 2);
        ASSERT_EQ(r[0].body[1], 0);
    }
    // Subscribes; answers the retained messages that followed the SUBACK.
    std::vector<received> subscribeTo(const int& id, const std::string& filter, uint8_t qos) {
        feed(id, subscribe(1, {{filter, qos}}));
        auto r = sent(id);
        EXPECT_FALSE(r.empty());
        if (r.empty()) return r;
        EXPECT_EQ(r[0].type, 9);
        return std::vector<received>(r.begin() + 1, r.end());
    }
};

TEST(brokerTopics, filtersMatchTopicsLevelByLevel) {
    struct row {
        const char* filter;
        const char* topic;
        bool match;
    } rows[] = {
        {"dev/+/temp", "dev/a/temp", true},  {"dev/+/temp", "dev/a/hum", false},
        {"dev/+/temp", "dev/a/b/temp", false}, {"+/+/temp", "dev/b/temp", true},
        {"#", "dev/a/temp", true},           {"dev/#", "dev", true},
        {"dev/#", "device", false},          {"+", "/x", false},
        {"+/x", "/x", true},                 {"a/b", "a/b/", false},
        {"#", "$SYS/broker/version", false}, {"+/broker/version", "$SYS/broker/version", false},
        {"$SYS/#", "$SYS/broker/version", true},
    };
    for (auto& r : rows) EXPECT_EQ(mqttBroker::matches(r.filter, r.topic), r.match) << r.filter << " " << r.topic;
    for (const char* bad : {"", "a/#/b", "a/b#", "a+/b", "##"}) EXPECT_FALSE(mqttBroker::validFilter(bad)) << bad;
    for (const char* bad : {"", "a/+", "a/#"}) EXPECT_FALSE(mqttBroker::validTopic(bad)) << bad;
}

TEST_F(brokerCore, connectAnswersByProtocolAndClientId) {
    struct row {
        connectOptions options;
        int returnCode;   // -1: no CONNACK
    };
    connectOptions v31;
    v31.protocolName = "MQIsdp";
    v31.level = 3;
    connectOptions level5;
    level5.level = 5;
    connectOptions wrongName;
    wrongName.protocolName = "MQTX";
    connectOptions reserved;
    reserved.extraFlags = 0x01;
    connectOptions emptyKept;
    emptyKept.clientId = "";
    emptyKept.clean = false;
    connectOptions emptyClean;
    emptyClean.clientId = "";
    const row rows[] = {{connectOptions{}, 0}, {v31, 0}, {level5, 1}, {wrongName, 1},
                        {reserved, -1},        {emptyKept, 2}, {emptyClean, 0}};
    for (const row& r : rows) {
        int id = 0;
        open(id);
        feed(id, connect(r.options));
        feed(id, pingreq());
        auto got = sent(id);
        if (r.returnCode < 0) {
            EXPECT_TRUE(got.empty()) << "a CONNECT with a reserved flag is a protocol error";
        } else {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0].type, 2);
            EXPECT_EQ(got[0].body[1], r.returnCode) << r.options.protocolName << int(r.options.level);
            // Only an accepted client is served: PINGRESP follows CONNACK 0 alone.
            EXPECT_EQ(got.size(), r.returnCode == 0 ? 2u : 1u);
        }
        broker.disconnected(&id);
    }
}

TEST_F(brokerCore, secondConnectIsAProtocolErrorThatClosesTheConnection) {
    connectAs(a, "one");
    feed(a, connect("one"));
    EXPECT_EQ(closes[&a], 1);
    feed(a, pingreq());
    feed(a, connect("one"));
    EXPECT_TRUE(sent(a).empty()) << "a connection asked to close is served no more";
    EXPECT_EQ(closes[&a], 1);
}

// What MQTT 3.1.1 makes a server close the connection for: the publisher's connection is closed
// (after a refusing CONNACK where one is owed) and a subscriber to everything gets nothing.
TEST_F(brokerCore, protocolErrorsCloseTheConnectionAndReachNobody) {
    connectAs(a, "all");
    subscribeTo(a, "#", 0);
    connectOptions level5;
    level5.level = 5;
    struct row {
        const char* what;
        bytes input;
        int connack;   // the return code of a CONNACK sent first, -1 for none
    } rows[] = {
        {"topic ff fe", publish("\xff\xfe", "x"), -1},
        {"overlong c0 af", publish("a/\xc0\xaf", "x"), -1},
        {"surrogate ed a0 80", publish("\xed\xa0\x80", "x", 1, 3), -1},
        {"truncated sequence", publish("a\xe2\x82", "x"), -1},
        {"U+0000", publish(std::string("a\0b", 3), "x"), -1},
        {"wildcard +", publish("dev/+/t", "x"), -1},
        {"wildcard #", publish("dev/#", "x", 2, 4), -1},
        {"fifth length byte", bytes{0x30, 0x81, 0x80, 0x80, 0x80, 0x01}, -1},
        {"filter not UTF-8", subscribe(2, {{"\xff/x", 0}}), -1},
        {"second CONNECT", connect("pub"), -1},
    };
    for (const row& r : rows) {
        int id = 0;
        connectAs(id, "pub");
        feed(id, r.input);
        EXPECT_TRUE(sent(id).empty()) << r.what;
        EXPECT_EQ(closes[&id], 1) << r.what;
        broker.disconnected(&id);
        closes.erase(&id);
    }
    // Refused CONNECTs: the CONNACK first, then the close.
    for (const auto& [what, input, code] : std::vector<row>{{"level 5", connect(level5), 1},
                                                             {"client id not UTF-8", connect("\xc0\x80"), -1}}) {
        int id = 0;
        open(id);
        feed(id, input);
        auto got = sent(id);
        if (code < 0) {
            EXPECT_TRUE(got.empty()) << what;
        } else {
            ASSERT_EQ(got.size(), 1u) << what;
            EXPECT_EQ(got[0].body[1], code) << what;
        }
        EXPECT_EQ(closes[&id], 1) << what;
        broker.disconnected(&id);
        closes.erase(&id);
    }
    EXPECT_TRUE(publishes(a).empty());
    EXPECT_EQ(closes[&a], 0);
    // Well-formed UTF-8 of two, three and four bytes passes.
    connectAs(b, "pub");
    feed(b, publish("t/\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "ok"));
    auto got = publishes(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "ok");
    EXPECT_EQ(closes[&b], 0);
}

TEST_F(brokerCore, eachSubscriberGetsOneCopyAtTheLowerOfTheQoS) {
    connectAs(a, "sub");
    connectAs(b, "pub");
    feed(a, subscribe(1, {{"dev/+/temp", 2}, {"dev/#", 1}, {"bad/#/x", 1}}));
    auto ack = sent(a);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].body, (bytes{0, 1, 2, 1, 0x80}));

    feed(b, publish("dev/a/temp", "21C", 1, 5));
    feed(b, publish("dev/b/temp", "22C", 2, 6));
    feed(b, pubrel(6));
    feed(b, publish("dev/a/hum", "40", 0));
    feed(b, publish("other", "x", 2, 7));
    auto got = publishes(a);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].topic, "dev/a/temp");
    EXPECT_EQ(got[0].payload, "21C");
    EXPECT_EQ(got[0].qos(), 1);
    EXPECT_EQ(got[1].topic, "dev/b/temp");
    EXPECT_EQ(got[1].qos(), 2);
    EXPECT_EQ(got[2].topic, "dev/a/hum");
    EXPECT_EQ(got[2].qos(), 0);
    for (auto& p : got) EXPECT_FALSE(p.retain());
    auto acks = sent(b);
    ASSERT_EQ(acks.size(), 4u);   // PUBACK 5, PUBREC 6, PUBCOMP 6, PUBREC 7
    EXPECT_EQ(acks[0].type, 4);
    EXPECT_EQ(acks[1].type, 5);
    EXPECT_EQ(acks[2].type, 7);
    EXPECT_EQ(acks[3].type, 5);
}

TEST_F(brokerCore, qos2IsDeliveredOnceOnRelease) {
    connectAs(a, "sub");
    connectAs(b, "pub");
    subscribeTo(a, "t", 2);
    feed(b, publish("t", "once", 2, 9));
    feed(b, publish("t", "once", 2, 9, false, true));
    EXPECT_TRUE(publishes(a).empty()) << "nothing before PUBREL";
    feed(b, pubrel(9));
    feed(b, pubrel(9));
    EXPECT_EQ(publishes(a).size(), 1u);
    int types[16] = {};
    for (auto& r : sent(b)) ++types[r.type];
    EXPECT_EQ(types[5], 2);   // PUBREC for each PUBLISH
    EXPECT_EQ(types[7], 2);   // PUBCOMP for each PUBREL
}

TEST_F(brokerCore, retainedMessagesGoToLaterSubscribersOnly) {
    connectAs(b, "pub");
    feed(b, publish("r/1", "kept", 1, 1, true));
    feed(b, publish("r/2", "gone", 0, 0, true));
    feed(b, publish("r/2", "", 0, 0, true));   // an empty payload clears it
    connectAs(a, "late");
    feed(a, subscribe(3, {{"r/+", 1}}));
    auto r = sent(a);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, 9) << "SUBACK comes first";
    EXPECT_EQ(r[1].topic, "r/1");
    EXPECT_EQ(r[1].payload, "kept");
    EXPECT_TRUE(r[1].retain());

    connectAs(c, "all");
    EXPECT_EQ(subscribeTo(c, "#", 0).size(), 1u) << "\"#\" does not reach $SYS";
    auto sys = subscribeTo(c, "$SYS/#", 0);
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0].topic, "$SYS/broker/version");
    EXPECT_EQ(sys[0].payload, "test-version");

    sent(b);
    feed(b, publish("$SYS/broker/version", "forged", 1, 2, true));
    EXPECT_EQ(sent(b).size(), 1u) << "acknowledged";
    sys = subscribeTo(c, "$SYS/#", 0);
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0].payload, "test-version") << "and dropped";
}

TEST_F(brokerCore, willGoesOutUnlessTheClientSaidDisconnect) {
    connectAs(a, "watcher");
    subscribeTo(a, "w/x", 0);
    struct row {
        const char* how;
    } rows[] = {{"dropped"}, {"disconnect"}, {"silent"}, {"taken over"}};
    for (auto& r : rows) {
        connectOptions o;
        o.clientId = "dying";
        o.keepAlive = 10;
        o.willTopic = "w/x";
        o.willMessage = "gone";
        open(b);
        feed(b, connect(o));
        sent(b);
        const std::string how = r.how;
        if (how == "dropped") {
            broker.disconnected(&b);
        } else if (how == "disconnect") {
            feed(b, disconnect());
            broker.disconnected(&b);
        } else if (how == "silent") {
            now += 14000;
            broker.tick(now);
            EXPECT_TRUE(publishes(a).empty()) << "not yet at 1.4 keep-alive";
            now += 2000;
            broker.tick(now);
        } else {
            open(c);
            feed(c, connect("dying"));
            feed(b, pingreq());
            EXPECT_TRUE(sent(b).empty()) << "the older connection gets nothing more";
            broker.disconnected(&c);
        }
        auto got = publishes(a);
        // The broker closes a connection it gave up (keep-alive out, client id taken over).
        EXPECT_EQ(closes[&b], how == "silent" || how == "taken over" ? 1 : 0) << how;
        if (how == "disconnect") {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u) << how;
            EXPECT_EQ(got[0].payload, "gone");
        }
        broker.disconnected(&b);
        EXPECT_TRUE(publishes(a).empty()) << how << ": the will goes out once";
        now += 1000;
    }
}

TEST_F(brokerCore, keptSessionCollectsMessagesWhileAway) {
    connectAs(a, "keeper", false);
    subscribeTo(a, "k", 1);
    connectAs(b, "pub");
    feed(b, publish("k", "m1", 1, 1));
    auto first = publishes(a);
    ASSERT_EQ(first.size(), 1u);   // not acknowledged before the client goes
    broker.disconnected(&a);
    feed(b, publish("k", "m2", 1, 2));
    feed(b, publish("k", "m3", 0));   // QoS 0 is not kept for an absent client

    int again = 0;
    open(again);
    feed(again, connect("keeper", false));
    auto r = sent(again);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].type, 2);
    EXPECT_EQ(r[0].body[0], 1) << "session present";
    EXPECT_EQ(r[1].payload, "m1");
    EXPECT_TRUE(r[1].dup());
    EXPECT_EQ(r[1].id, first[0].id);
    EXPECT_EQ(r[2].payload, "m2");
    EXPECT_FALSE(r[2].dup());

    // A clean session afterwards starts empty.
    broker.disconnected(&again);
    open(c);
    feed(c, connect("keeper", true));
    EXPECT_EQ(sent(c)[0].body[0], 0);
    feed(b, publish("k", "m4", 1, 3));
    EXPECT_TRUE(publishes(c).empty());
}

TEST_F(brokerCore, packetsAreReassembledWhateverTheCut) {
    connectAs(a, "sub");
    subscribeTo(a, "t", 0);
    open(b);
    bytes all = connect("pub");
    for (const char* text : {"one", "two", "three"}) {
        bytes p = publish("t", text);
        all.insert(all.end(), p.begin(), p.end());
    }
    for (uint8_t x : all) feed(b, {x});   // byte by byte
    bytes three;
    for (const char* text : {"four", "five", "six"}) {
        bytes p = publish("t", text);
        three.insert(three.end(), p.begin(), p.end());
    }
    feed(b, three);   // several in one segment
    auto got = publishes(a);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].payload, "one");
    EXPECT_EQ(got[5].payload, "six");
}

TEST_F(brokerCore, oversizedOrOverlongLengthsEndTheClient) {
    for (bytes bad : {bytes{0x30, 0xff, 0xff, 0xff, 0xff, 0x01}, bytes{0x30, 0x81, 0x80, 0x80, 0x01}}) {
        int id = 0;
        connectAs(id, "x");
        feed(id, bad);
        feed(id, pingreq());
        EXPECT_TRUE(sent(id).empty());
        EXPECT_EQ(closes[&id], 1);
        broker.disconnected(&id);
        closes.erase(&id);
    }
}

TEST_F(brokerCore, twentyInFlightThenAQueueThenDrops) {
    connectAs(a, "slow");
    subscribeTo(a, "q", 1);
    connectAs(b, "pub");
    const size_t total = mqttBroker::maxInFlight + mqttBroker::maxQueued + 5;
    for (size_t i = 0; i < total; ++i) feed(b, publish("q", std::to_string(i), 0 + 1, uint16_t(i % 60000 + 1)));
    auto got = publishes(a);
    ASSERT_EQ(got.size(), mqttBroker::maxInFlight);
    EXPECT_EQ(broker.droppedMessages(), 5u);
    feed(a, puback(got[0].id));
    auto next = publishes(a);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].payload, std::to_string(mqttBroker::maxInFlight));
}

TEST_F(brokerCore, outgoingQos2RunsItsHandshake) {
    connectAs(a, "sub");
    subscribeTo(a, "t", 2);
    connectAs(b, "pub");
    feed(b, publish("t", "x", 2, 1));
    feed(b, pubrel(1));
    auto p = publishes(a);
    ASSERT_EQ(p.size(), 1u);
    feed(a, pubrec(p[0].id));
    auto rel = sent(a);
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].type, 6);
    EXPECT_EQ(rel[0].flags, 2);
    feed(a, pubcomp(p[0].id));
    // Resumed after a break: nothing is left in flight.
    broker.disconnected(&a);
}

TEST_F(brokerCore, unsubscribeStopsDeliveriesAndPingIsAnswered) {
    connectAs(a, "sub");
    subscribeTo(a, "t", 0);
    feed(a, unsubscribe(4, "t"));
    feed(a, pingreq());
    auto r = sent(a);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, 11);
    EXPECT_EQ(r[0].id, 4);
    EXPECT_EQ(r[1].type, 13);
    connectAs(b, "pub");
    feed(b, publish("t", "x"));
    EXPECT_TRUE(publishes(a).empty());
}

} // namespace
} // namespace vq::test
