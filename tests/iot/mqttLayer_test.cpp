// The mqtt layer without a network: its queries' word checks, its listing, how it splits a Url,
// and what it hands an impair layer below (the publication as a record beside an empty packet).
#include "iot/mqtt.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vq::test {
namespace {

// Stands where an impair layer would: keeps the packets that come down.
class standInImpair : public protocol {
public:
    standInImpair() : protocol("impair", true) {}
    int sendDown(std::unique_ptr<msg> packet) override {
        packets.push_back(std::move(packet));
        return 1;
    }
    std::vector<std::unique_ptr<msg>> packets;
};

std::string valueOf(const std::string& listing, const std::string& name, std::string* access = nullptr) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string mode, id, key, value;
        words >> mode >> id >> key;
        std::getline(words, value);
        if (key != name) continue;
        if (access) *access = mode;
        return value.empty() ? value : value.substr(1);
    }
    return "<none>";
}

TEST(mqttLayer, urlsSplitIntoHostAndPort) {
    struct row {
        const char* url;
        const char* host;
        int port;
    } rows[] = {
        {"broker.example", "broker.example", 1883}, {"192.0.2.1:1885", "192.0.2.1", 1885},
        {"[2001:db8::1]:8883", "2001:db8::1", 8883}, {"2001:db8::1", "2001:db8::1", 1883},
        {"[2001:db8::1]", "2001:db8::1", 1883},
    };
    for (auto& r : rows) {
        std::string host;
        int port = 0;
        mqtt::splitUrl(r.url, host, port);
        EXPECT_EQ(host, r.host) << r.url;
        EXPECT_EQ(port, r.port) << r.url;
    }
}

TEST(mqttLayer, queriesCheckTheirWordsAndTheConnectPreconditions) {
    mqtt layer;
    struct row {
        std::vector<std::string> words;
        const char* answer;
    } rows[] = {
        {{"Connect", "20", "192.0.2.1", "id", "user", "secret", "extra"}, "error"},
        {{"Connect"}, "error"},                        // no Url
        {{"Connect", "60", "192.0.2.1"}, "error"},     // both Enable flags off
        {{"Disconnect", "now"}, "error"},
        {{"Disconnect"}, "ok"},
        {{"Publish", "t"}, "error"},
        {{"Publish", "t", "m"}, "error"},              // not connected: the engine refuses
        {{"Subscribe"}, "error"},
        {{"Unsubscribe"}, "error"},
        // One word, as a script sends its command: split at blanks, double quotes grouping.
        {{"Disconnect now"}, "error"},
        {{"Publish \"t m\""}, "error"},   // two words: no message
        {{"Connect 60 192.0.2.1"}, "error"},
        {{"Disconnect"}, "ok"},
    };
    // A refusal is a failed query (the agent frames it as an error), with "error" as its text.
    for (auto& r : rows) {
        std::string result;
        EXPECT_EQ(layer.query(r.words, result), std::string(r.answer) == "ok") << r.words[0] << " with " << r.words.size() << " words";
        EXPECT_EQ(result, r.answer) << r.words[0] << " with " << r.words.size() << " words";
    }
}

TEST(mqttLayer, listingHidesThePasswordAndShowsTheStatus) {
    mqtt layer;
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"Url", "192.0.2.1"}, {"Password", "s3cret"}, {"QoS", "258"}, {"Enable_Publish", "7"}, {"Broker", "0"}})
        EXPECT_TRUE(layer.set(k, v));
    const std::string listing = layer.get();
    EXPECT_EQ(listing.find("s3cret"), std::string::npos) << listing;
    std::string access;
    EXPECT_EQ(valueOf(listing, "Password", &access), "");
    EXPECT_EQ(access, "hidden");
    EXPECT_EQ(valueOf(listing, "Url"), "192.0.2.1");
    EXPECT_EQ(valueOf(listing, "QoS"), "2") << "the low 8 bits";
    EXPECT_EQ(valueOf(listing, "Enable_Publish"), "1");
    EXPECT_EQ(valueOf(listing, "Broker"), "0");
    EXPECT_EQ(valueOf(listing, "KeepAlive_Interval"), "20");
    EXPECT_EQ(valueOf(listing, "Status", &access), "0");
    EXPECT_EQ(access, "read");
    EXPECT_EQ(listing.substr(listing.rfind('\n', listing.size() - 2) + 1, 5), "read ") << "Status comes last";
}

TEST(mqttLayer, publicationsGoToAnImpairLayerBelowAsRecords) {
    standInImpair below;
    mqtt layer;
    ASSERT_TRUE(below.addProtocol("mqtt", &layer));
    layer.set("Topic", "sensors/t");
    EXPECT_TRUE(layer.publish("gpio/port_3", "1"));
    auto packet = std::make_unique<msg>();
    const char data[] = "21C\0tail";
    packet->setData(data, sizeof data - 1);
    EXPECT_EQ(layer.sendDown(std::move(packet)), 1);
    ASSERT_EQ(below.packets.size(), 2u);
    const struct {
        const char* topic;
        const char* message;
    } expected[] = {{"gpio/port_3", "1"}, {"sensors/t", "21C"}};
    for (size_t i = 0; i < 2; ++i) {
        msg& p = *below.packets[i];
        EXPECT_EQ(p.redirectType(), 1);
        EXPECT_EQ(p.getRedirectTarget(), &layer);
        auto info = std::static_pointer_cast<reDirInfo>(p.getRedirectRecord());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->topic, expected[i].topic);
        EXPECT_EQ(info->message, expected[i].message);
    }
    // Surviving the impair stage, the record is published now: without Enable_Publish it is not.
    EXPECT_EQ(layer.sendDown(std::move(below.packets[0])), 0);
    below.removeProtocol("mqtt");
}

} // namespace
} // namespace vq::test
