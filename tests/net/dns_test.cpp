// The dns layer: the query it sends, the responses it accepts and the table it keeps. A layer in
// place of udp/53 hands each query to a scripted server that answers at once.
#include <gtest/gtest.h>

#include "net/dns.h"
#include "net/udp.h"
#include "net/ip.h"
#include "net/udpTestLayers.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq {
namespace {

using bytes = std::vector<uint8_t>;

bytes nameBytes(const std::string& name)
{
    bytes out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(uint8_t(dot - start));
        out.insert(out.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

struct record {
    uint16_t type;
    bytes data;
    bool compressedOwner = true;
};

// A response to the query: same id, the question repeated (or another name), then the records.
bytes responseTo(const bytes& query, const std::vector<record>& records, const std::string& questionName = "")
{
    bytes r = {query[0], query[1], 0x81, 0x80, 0, 1, 0, uint8_t(records.size()), 0, 0, 0, 0};
    if (questionName.empty()) {
        r.insert(r.end(), query.begin() + 12, query.end());
    } else {
        bytes n = nameBytes(questionName);
        r.insert(r.end(), n.begin(), n.end());
        r.insert(r.end(), {0, 1, 0, 1});
    }
    for (const record& rec : records) {
        if (rec.compressedOwner) {
            r.insert(r.end(), {0xc0, 0x0c});
        } else {
            bytes n = nameBytes("alias.example.test");
            r.insert(r.end(), n.begin(), n.end());
        }
        r.insert(r.end(), {uint8_t(rec.type >> 8), uint8_t(rec.type), 0, 1, 0, 0, 0x0e, 0x10, 0,
                           uint8_t(rec.data.size())});
        r.insert(r.end(), rec.data.begin(), rec.data.end());
    }
    return r;
}

// Stands where udp/53 would: keeps each query and lets the scripted server answer it.
class scriptedUdp : public protocol {
public:
    scriptedUdp() : protocol("udp") {}
    std::vector<test::datagram> queries;
    // Builds the answer to a query: payload, source address and source port; empty: no answer.
    std::function<bytes(const bytes& query, std::string& from, std::string& port)> server;
    dns* client = nullptr;
    int sendDown(std::unique_ptr<msg> packet) override
    {
        queries.push_back(test::datagramOf(*packet));
        if (!server) return 1;
        std::string from = packet->getL3Destination(), port = "53";
        bytes answer = server(queries.back().payload, from, port);
        if (answer.empty()) return 1;
        auto response = std::make_unique<msg>();
        response->setData(answer.data(), int(answer.size()));
        response->setL3Source(from);
        response->setL4Source(port);
        client->in(std::move(response), true);
        return 1;
    }
};

struct dnsStack : ::testing::Test {
    ip ipLayer;
    scriptedUdp udp53;
    dns client;
    void SetUp() override
    {
        ipLayer.addProtocol("udp/53", &udp53);
        udp53.addProtocol("dns", &client);
        udp53.client = &client;
        ipLayer.addAddress("10.0.0.53");
        client.setWaitInterval(std::chrono::milliseconds(5));
    }
    bool resolve(const std::string& name, std::string& address)
    {
        return client.query({name}, address);
    }
};

TEST_F(dnsStack, queryIsAStandardRecursiveQuestionForTheARecord)
{
    std::string address;
    resolve("www.example.test", address);
    ASSERT_EQ(udp53.queries.size(), 1u);
    const auto& q = udp53.queries[0];
    EXPECT_EQ(q.l3Destination, "10.0.0.53");
    EXPECT_EQ(q.l4Destination, "53");
    EXPECT_EQ(q.tag, "dns");
    bytes expected = {q.payload[0], q.payload[1], 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    bytes name = nameBytes("www.example.test");
    expected.insert(expected.end(), name.begin(), name.end());
    expected.insert(expected.end(), {0, 1, 0, 1});
    EXPECT_EQ(q.payload, expected);
    // Names that cannot be written in wire form are not asked.
    EXPECT_TRUE(dns::buildQuery(std::string(64, 'a') + ".test", 1).empty());
    EXPECT_TRUE(dns::buildQuery("a..test", 1).empty());
    EXPECT_FALSE(dns::buildQuery(std::string(63, 'a') + ".test", 1).empty());
}

TEST_F(dnsStack, answersAreFiledUnderTheQueriedNameAndServedFromTheTable)
{
    struct answerCase {
        const char* name;
        std::vector<record> records;
        const char* expected;   // null: nothing stored
    };
    const std::vector<answerCase> cases = {
        {"one.test", {{1, {192, 168, 1, 1}}}, "192.168.1.1"},
        {"alias.test", {{5, nameBytes("real.test")}, {1, {10, 1, 2, 3}, false}}, "10.1.2.3"},
        {"two.test", {{1, {10, 0, 0, 1}}, {1, {10, 0, 0, 2}}}, "10.0.0.1"},
        {"six.test", {{28, bytes(16, 0x20)}}, nullptr},
        {"none.test", {}, nullptr},
        {"odd.test", {{1, {10, 0, 0}}}, nullptr},
    };
    for (const auto& c : cases) {
        udp53.server = [&](const bytes& query, std::string&, std::string&) { return responseTo(query, c.records); };
        std::string address;
        bool found = resolve(c.name, address);
        EXPECT_EQ(found, c.expected != nullptr) << c.name;
        std::string kept;
        EXPECT_EQ(client.lookup(c.name, kept), c.expected != nullptr) << c.name;
        if (c.expected) {
            EXPECT_EQ(address, c.expected) << c.name;
            EXPECT_EQ(kept, c.expected) << c.name;
        }
    }
    // Known names are answered without traffic.
    size_t sent = udp53.queries.size();
    std::string address;
    EXPECT_TRUE(resolve("alias.test", address));
    EXPECT_EQ(address, "10.1.2.3");
    EXPECT_EQ(udp53.queries.size(), sent);
}

TEST_F(dnsStack, responsesFromElsewhereOrForAnotherQuestionAreIgnored)
{
    enum tamper { otherId, otherServer, otherPort, otherQuestion, queryNotResponse, cutShort, countsPastEnd };
    const tamper cases[] = {otherId, otherServer, otherPort, otherQuestion, queryNotResponse, cutShort, countsPastEnd};
    for (tamper t : cases) {
        udp53.server = [&](const bytes& query, std::string& from, std::string& port) {
            bytes r = responseTo(query, {{1, {10, 9, 9, 9}}}, t == otherQuestion ? "other.test" : "");
            if (t == otherId) r[1] ^= 1;
            if (t == otherServer) from = "10.0.0.54";
            if (t == otherPort) port = "5353";
            if (t == queryNotResponse) r[2] &= 0x7f;
            if (t == cutShort) r.resize(r.size() - 2);
            if (t == countsPastEnd) r[7] = 40;
            return r;
        };
        const std::string name = "case" + std::to_string(int(t)) + ".test";
        std::string address;
        bool found = resolve(name, address);
        if (t == countsPastEnd) {
            // The records present are read; the missing ones are not looked for past the end.
            EXPECT_TRUE(found);
            EXPECT_EQ(address, "10.9.9.9");
        } else {
            EXPECT_FALSE(found) << "case " << int(t);
        }
    }
}

TEST_F(dnsStack, successiveQueriesTakeTheServersInTurn)
{
    ipLayer.addAddress("10.0.0.54");
    std::string address;
    resolve("a.test", address);
    resolve("b.test", address);
    resolve("c.test", address);
    ASSERT_EQ(udp53.queries.size(), 3u);
    EXPECT_EQ(udp53.queries[0].l3Destination, "10.0.0.53");
    EXPECT_EQ(udp53.queries[1].l3Destination, "10.0.0.54");
    EXPECT_EQ(udp53.queries[2].l3Destination, "10.0.0.53");
}

TEST_F(dnsStack, aLateAnswerToTheCurrentQueryStillFillsTheTable)
{
    bytes lastQuery;
    udp53.server = [&](const bytes& query, std::string&, std::string&) {
        lastQuery = query;
        return bytes();
    };
    std::string address;
    EXPECT_FALSE(resolve("late.test", address));
    bytes answer = responseTo(lastQuery, {{1, {10, 7, 7, 7}}});
    auto response = std::make_unique<msg>();
    response->setData(answer.data(), int(answer.size()));
    response->setL3Source("10.0.0.53");
    response->setL4Source("53");
    client.in(std::move(response), true);
    EXPECT_TRUE(client.lookup("late.test", address));
    EXPECT_EQ(address, "10.7.7.7");
}

TEST(dnsLayer, withoutIpLayerOrServerNothingIsSent)
{
    scriptedUdp below;
    dns client;
    below.addProtocol("dns", &client);
    std::string address;
    EXPECT_FALSE(client.query({"x.test"}, address));
    EXPECT_TRUE(below.queries.empty());
    // A dns layer that "new" made writes its line; one on the udp/53 layer that an ip layer
    // makes (which writes no line) comes back with the ip layer instead.
    EXPECT_EQ(client.getDefinition(), "new " + std::to_string(below.getInstanceId()) + " dns");
    udp port53;
    dns helper;
    port53.addProtocol("dns", &helper);
    port53.setName("udp/53");
    EXPECT_EQ(helper.getDefinition(), "");
    std::string key;
    msg probe;
    EXPECT_EQ(client.getIndex(key, probe), 1);
    EXPECT_EQ(key, "dns");
}

} // namespace
} // namespace vq
