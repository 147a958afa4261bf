// The iotSensor and iotActuator layers over a stand-in coap stack and on their own: entry texts,
// the listing, publishing with readouts, pages and form posts, CoAP writes and MQTT topics.
#include "core/util/platform.h"
#include "iot/coap.h"
#include "iot/iotActuator.h"
#include "iot/mqtt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace vq::test {
namespace {

// Holds each packet that comes down instead of sending it, so a test can count the packets and
// parse them. It owns them until it is destroyed. Nothing guards `packets`, so sends must not run
// alongside the test's own reads.
class standInUdp : public protocol {
public:
    standInUdp() : protocol("udp", true) {}
    int sendDown(std::unique_ptr<msg> packet) override {
        packets.push_back(std::move(packet));
        return 1;
    }
    std::vector<std::unique_ptr<msg>> packets;
};

// A layer over a ready coap layer over a stand-in udp layer, with its events kept.
template <typename T>
struct coapStack {
    // The stack is linked from the bottom up, and the context exists before the device layer
    // starts. The event callback is set before `init`, so lines raised while starting are kept
    // too. It captures `this`, so a coapStack must stay where it was built.
    coapStack() {
        below.addProtocol("coap", &c);
        c.addProtocol("device", &layer);
        c.makeContext("192.0.2.10", 5683);
        layer.setEventCallback([this](const std::string& line, void*) {
            std::lock_guard g(lock);
            events.push_back(line);
        }, nullptr);
        layer.init();
    }
    // Closes the layer while `events` and `lock` still exist: both are declared after `layer`, so
    // they are destroyed before it, and the event callback uses them. The links are then undone
    // from the top down, before the layers they point to go.
    ~coapStack() {
        layer.close();
        c.removeProtocol("device");
        below.removeProtocol("coap");
    }
    std::vector<std::string> readouts() {
        std::lock_guard g(lock);
        std::vector<std::string> r;
        // Drops whatever stands before the word in an event line. The line's end stays, which is
        // why the tests compare with a closing "\n".
        for (auto& e : events)
            if (size_t at = e.find("readout "); at != std::string::npos) r.push_back(e.substr(at));
        return r;
    }
    // Sends a request to the coap layer as a client would; the answer.
    coapMessage ask(uint8_t method, const std::string& path, const std::string& payload = std::string(), bool observe = false) {
        coapMessage m;
        m.messageType = coapMessage::confirmable;
        m.messageCode = method;
        // Each request gets a new id, so it cannot pass for a repeat of the one before. The token
        // carries the id's low byte: the first request has id 101 and token 0x11 0x65. A
        // notification can thus be matched to the request that began the observation.
        m.messageId = ++id;
        m.token = {0x11, uint8_t(id)};
        // Observe with value 0 registers the client as an observer. The options are added in
        // rising number (6, 11, then 12 for the content format), the order CoAP's delta encoding
        // has on the wire.
        if (observe) m.addUintOption(coapMessage::observe, 0);
        m.addTextOption(coapMessage::uriPath, path);
        if (!payload.empty()) {
            m.addUintOption(coapMessage::contentFormat, 0);
            m.payload.assign(payload.begin(), payload.end());
        }
        const auto wire = m.serialize();
        msg packet;
        packet.setData(wire.data(), int(wire.size()));
        // Every request comes from the same address and port, so the coap layer sees one client
        // throughout a test.
        packet.setL3Source("192.0.2.1");
        packet.setL4Source("40000");
        // Counts on the answer having gone down by the time `sendUp` returns. If the request also
        // sets off a notification, the message returned is that later packet, not the response.
        c.sendUp(packet);
        return lastSent();
    }
    coapMessage lastSent() {
        coapMessage m;
        // With nothing sent yet, the caller gets a default message instead of a failure.
        if (!below.packets.empty()) {
            msg& p = *below.packets.back();
            m.parse(std::span<const uint8_t>(p.getData(-1), size_t(p.getLength(-1))));
        }
        return m;
    }
    static std::string text(const coapMessage& m) { return std::string(m.payload.begin(), m.payload.end()); }

    standInUdp below;
    coap c;
    T layer;
    std::mutex lock;
    std::vector<std::string> events;
    uint16_t id = 100;
};

// Returns all that follows the first " List " (six characters), quotes included. The tests compare
// this whole rest, so they also expect List to be the last thing in the text.
std::string listLine(const std::string& listing) {
    const size_t at = listing.find(" List ");
    return at == std::string::npos ? std::string() : listing.substr(at + 6);
}

TEST(iotSensor, listReadsBackAndRefusesEntriesWithoutValues) {
    iotSensor layer;
    // Entries read delta, name, values. "7:Empty" has no value and "ignored" has neither colon nor
    // closing ">"; both are left out, yet `set` still gives true. The others are listed by name,
    // so Noise comes before Temperature although it was given second.
    EXPECT_TRUE(layer.set("List", "5:Temperature:10C:15C:20C>3:Noise:10dba:20dba>7:Empty>ignored"));
    EXPECT_EQ(listLine(layer.get()), "\"3:Noise:10dba:20dba>5:Temperature:10C:15C:20C>\"");
    std::string result;
    // The command and its argument may come in one string, as here, or in two, as in the calls
    // below.
    EXPECT_TRUE(layer.query({"Add 2:Humidity:40%"}, result));
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(layer.copyEntries().size(), 3u);
    // An "ok" left from the query before would fail the next check if the refused Add wrote
    // nothing.
    result.clear();
    layer.query({"Add", "9:Humidity:1%"}, result);
    EXPECT_NE(result, "ok") << "a present name goes to the base";
    layer.query({"Add", "9:Pressure"}, result);
    EXPECT_NE(result, "ok") << "an entry without values is refused";
    // The refused Add must leave the present entry alone: its value is still 40%, not 1%.
    EXPECT_EQ(layer.copyEntries().at("Humidity")->values, std::vector<std::string>{"40%"});
    EXPECT_TRUE(layer.query({"Remove", "unknown"}, result));
    EXPECT_EQ(result, "ok");
    EXPECT_TRUE(layer.query({"Clear"}, result));
    EXPECT_TRUE(layer.copyEntries().empty());
}

TEST(iotSensor, pickNextAlwaysChangesTheValue) {
    srand15(3);
    iotSensor::uriParam entry;
    entry.parse("1:t:a:b:c");
    for (int i = 0; i < 200; ++i) {
        // With three values, a plain random pick would repeat the old one about every third time,
        // so 200 rounds would show it.
        const int before = entry.index;
        entry.pickNext();
        EXPECT_NE(entry.index, before);
        EXPECT_LT(entry.index, 3);
        EXPECT_GE(entry.index, 0);
    }
}

TEST(iotSensor, publishesOverCoapWithReadoutsAndNotifiesObservers) {
    coapStack<iotSensor> s;
    s.layer.set("List", "1:Temperature:10C:15C:20C>");
    // Setting the list on a running layer publishes at once, hence one readout before anything is
    // asked.
    auto first = s.readouts();
    ASSERT_EQ(first.size(), 1u);
    // The path is in lower case while the entry is "Temperature": the lookup over CoAP must not
    // depend on case. The GET gives the value already published; it neither picks a new one nor
    // raises a readout.
    const coapMessage got = s.ask(coapMessage::get, "temperature", "", true);
    EXPECT_EQ(got.messageCode, coapMessage::code(2, 5));
    EXPECT_EQ("readout Temperature " + s.text(got) + "\n", first[0]);
    // The entry is due again once its delta has passed; the observer gets the new value.
    s.layer.copyEntries().at("Temperature")->nextDue = 0;
    // Counted after the GET's answer, so the one packet more can only be the notification.
    const size_t sentBefore = s.below.packets.size();
    std::string result;
    s.layer.query({"Update"}, result);
    ASSERT_EQ(s.readouts().size(), 2u);
    ASSERT_EQ(s.below.packets.size(), sentBefore + 1);
    const coapMessage note = s.lastSent();
    EXPECT_EQ(note.token, got.token);
    EXPECT_NE(s.text(note), s.text(got));
    EXPECT_EQ("readout Temperature " + s.text(note) + "\n", s.readouts()[1]);
    // Not due: nothing published.
    s.layer.query({"Update"}, result);
    EXPECT_EQ(s.readouts().size(), 2u);
}

TEST(iotSensor, pagesListLinksAndValues) {
    iotSensor layer;
    layer.set("List", "5:Temperature:21C>3:Noise:10dba>");
    EXPECT_EQ(layer.buildPage("/index.html"),
              "<a href=\"Noise\">get Noise</a><br>\n<a href=\"Temperature\">get Temperature</a><br>\n");
    // The query part is cut off and the name is found whatever its case.
    EXPECT_EQ(layer.buildPage("/temperature?x=1"), "21C");
    EXPECT_EQ(layer.buildPage("/nothere"), "");
    EXPECT_EQ(layer.buildPage(""), "");
}

TEST(iotActuator, coapWritesSetValuesRaiseReadoutsAndNotify) {
    coapStack<iotActuator> s;
    s.layer.set("List", "switch:on>oventemperature:450F>");
    EXPECT_EQ(listLine(s.layer.get()), "\"oventemperature:450F>switch:on>\"");
    // Registers the observer that the POST below must notify.
    const coapMessage observed = s.ask(coapMessage::get, "switch", "", true);
    EXPECT_EQ(s.text(observed), "on");
    s.ask(coapMessage::post, "switch", "off");
    EXPECT_EQ(s.below.packets.size() >= 2, true);
    // The 2.04 and then the notification to the observer.
    const coapMessage note = s.lastSent();
    EXPECT_EQ(note.token, observed.token);
    EXPECT_EQ(s.text(note), "off");
    // Looks through all readouts, since setting the list may have raised some of its own.
    bool seen = false;
    for (auto& r : s.readouts()) seen |= r == "readout switch off\n";
    EXPECT_TRUE(seen);
    EXPECT_EQ(s.text(s.ask(coapMessage::get, "switch")), "off");
    // Only the method is at fault here: the same path took a POST above, while PUT gets 4.05
    // (method not allowed).
    EXPECT_EQ(s.ask(coapMessage::put, "switch", "x").messageCode, coapMessage::code(4, 5));
}

TEST(iotActuator, formPostsAndMqttMessagesSetValuesQuietly) {
    iotActuator layer;
    layer.set("List", "switch:on>");
    // The rows run in order on one layer, so a refused post must show the value the last accepted
    // one left, "b=c". The body is split at its first "=": "a=b=c" sets "b=c", whatever the field
    // is called, and "+" is not turned into a space. Unlike the sensor's pages, the path must
    // match in case.
    struct row {
        const char* path;
        const char* body;
        bool handled;
        const char* value;
    } rows[] = {
        {"/switch", "value=off", true, "off"},
        {"/switch", "value=a+b", true, "a+b"},
        {"/switch?x=1", "a=b=c", true, "b=c"},
        {"/Switch", "value=no", false, "b=c"},
        {"/switch", "novalue", false, "b=c"},
        {"/other", "value=no", false, "b=c"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(layer.handleSet(r.path, r.body), r.handled) << r.path << " " << r.body;
        EXPECT_EQ(layer.buildPage("/switch"), r.value) << r.path << " " << r.body;
    }
    layer.onMqttMessage("switch", "mqtt");
    layer.onMqttMessage("nothere", "x");
    EXPECT_EQ(layer.buildPage("/switch"), "mqtt");
    // Each entry gets a link and a form. The form's field is named "value", so a browser posts the
    // "value=..." bodies tried above.
    const std::string index = layer.buildPage("/index.html");
    EXPECT_EQ(index, "<a href=\"switch\">get switch</a><br>\n<form action=\"switch\" method=\"post\">set switch value: "
                     "<input type=\"text\" name=\"value\"><input type=\"submit\" value=\"set\"></form>\n");
}

TEST(iotActuator, subscriptionsAreHandedOutLastNameFirst) {
    iotActuator layer;
    layer.set("List", "a:1>b:2>c:3>");
    layer.init();
    std::string topic;
    std::vector<std::string> topics;
    while (layer.nextSubscription(topic)) topics.push_back(topic);
    EXPECT_EQ(topics, (std::vector<std::string>{"c", "b", "a"}));
    // A List set once the layer runs names the topics anew.
    layer.set("List", "a:1>d:4>");
    topics.clear();
    while (layer.nextSubscription(topic)) topics.push_back(topic);
    // "a" is handed out again although it was before: a new list starts the round over instead of
    // adding only what is new.
    EXPECT_EQ(topics, (std::vector<std::string>{"d", "a"}));
    layer.close();
    // Extra instances are actuators sharing the entries.
    std::unique_ptr<protocol> extra(layer.clone());
    auto* copy = dynamic_cast<iotActuator*>(extra.get());
    ASSERT_NE(copy, nullptr);
    // Written through the copy and read through the first layer, which shows that both use the
    // same entries.
    EXPECT_TRUE(copy->handleSet("/a", "value=9"));
    EXPECT_EQ(layer.buildPage("/a"), "9");
}

// Stands where an impair layer would under the mqtt layer: keeps the publications as records.
class standInImpair : public protocol {
public:
    standInImpair() : protocol("impair", true) {}
    int sendDown(std::unique_ptr<msg> packet) override {
        // The mqtt layer hands a publication down as a record attached to the packet. The cast is
        // unchecked, so every record arriving here must be a reDirInfo; packets without one are
        // not kept. Topic and message are copied, as the packet is freed on return.
        if (auto info = std::static_pointer_cast<reDirInfo>(packet->getRedirectRecord()))
            published.emplace_back(info->topic, info->message);
        return 1;
    }
    std::vector<std::pair<std::string, std::string>> published;
};

TEST(iotSensor, publishesEveryEntryOverMqttWrappedAsJsonWhenAsked) {
    standInImpair below;
    mqtt broker;
    iotSensor layer;
    below.addProtocol("mqtt", &broker);
    broker.addProtocol("device", &layer);
    layer.set("List", "5:Temperature:21C>5:Quoted:{\"message\"=1}>");
    // Setting the list publishes without a call to `init`, in name order: Quoted before
    // Temperature.
    ASSERT_EQ(below.published.size(), 2u);
    EXPECT_EQ(below.published[0], (std::pair<std::string, std::string>{"Quoted", "{\"message\"=1}"}));
    EXPECT_EQ(below.published[1], (std::pair<std::string, std::string>{"Temperature", "21C"}));
    // Turning JSON on publishes nothing by itself: the count goes from 2 to 4 through the one
    // Update.
    layer.set("Enable_JSON", "1");
    std::string result;
    layer.query({"Update"}, result);   // over MQTT every entry goes out every time
    ASSERT_EQ(below.published.size(), 4u);
    EXPECT_EQ(below.published[2].second, "{\"message\"=1}") << "already holding \"message: sent as it is";
    EXPECT_EQ(below.published[3].second, "{\n\t\"message\": \"21C\"\n}");
    broker.removeProtocol("device");
    below.removeProtocol("mqtt");
}

// Two actuators on one mqtt layer: each message reaches both (each takes the topics it has),
// and an actuator that goes takes its handler with it while the other keeps its own.
TEST(iotActuator, twoActuatorsOnOneMqttLayerEachKeepTheirMessages) {
    standInImpair below;
    mqtt m;
    below.addProtocol("mqtt", &m);
    ASSERT_TRUE(m.init());
    iotActuator lamp;
    // On the heap, so that it can be destroyed halfway through while the mqtt layer goes on.
    auto fan = std::make_unique<iotActuator>();
    m.addProtocol("lamp", &lamp);
    m.addProtocol("fan", fan.get());
    lamp.set("List", "lamp:off>");
    fan->set("List", "fan:0>");
    ASSERT_TRUE(lamp.init());
    ASSERT_TRUE(fan->init());
    // Delivers a message in the two steps lwIP's client uses: the topic first, then the payload,
    // whose flag 1 marks its last part.
    auto arrive = [&](const char* topic, const char* payload) {
        m.onIncomingPublish(topic);
        m.onIncomingData(reinterpret_cast<const uint8_t*>(payload), std::strlen(payload), 1);
    };
    arrive("lamp", "on");
    arrive("fan", "3");
    EXPECT_EQ(lamp.buildPage("/lamp"), "on");
    EXPECT_EQ(fan->buildPage("/fan"), "3");
    // Unlinked before it is destroyed, so the mqtt layer is not left with a pointer to it. The fan
    // is never closed, so its handler must go without a call to `close`.
    m.removeProtocol("fan");
    fan.reset();
    arrive("fan", "5");   // no handler of the gone fan's is left to run
    arrive("lamp", "dim");
    EXPECT_EQ(lamp.buildPage("/lamp"), "dim");
    lamp.close();
    m.removeProtocol("lamp");
    below.removeProtocol("mqtt");
}

TEST(iotSensor, publishesPlainPacketsOverUdp) {
    standInUdp below;
    iotSensor layer;
    below.addProtocol("device", &layer);
    layer.set("List", "5:a:1>5:b:2>");
    // With neither coap nor mqtt between, each value travels alone as the packet's payload,
    // without its name. Entries go out in name order, so the second packet holds b's "2".
    ASSERT_EQ(below.packets.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(below.packets[1]->getData(-1)), size_t(below.packets[1]->getLength(-1))), "2");
    below.removeProtocol("device");
}

} // namespace
} // namespace vq::test
