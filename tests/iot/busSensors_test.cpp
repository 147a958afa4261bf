// The i2c, spi and uart layers and the bmp280 and ads1015 sensor chips on them: listings,
// queries, the readout resource on a ready coap layer, the drifting readouts and where they go.
#include "iot/i2c.h"
#include "iot/ioSensor.h"
#include "iot/mqtt.h"
#include "iot/spi.h"
#include "iot/uart.h"
#include "peripheralStack.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

// The listing's lines after the base's, each without "set <id> ".
std::vector<std::string> ownLines(protocol& layer) {
    std::vector<std::string> lines;
    const std::string listing = layer.get();
    const std::string marker = "set " + layer.getId() + " ";
    for (size_t at = listing.find(marker); at != std::string::npos; at = listing.find(marker, at + 1)) {
        const size_t end = listing.find('\n', at);
        lines.push_back(listing.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size()));
    }
    return lines;
}

bool listed(protocol& layer, const std::string& line) {
    for (const std::string& l : ownLines(layer))
        if (l == line) return true;
    return false;
}

TEST(i2c, listsItsSettingsInOrderAndRefusesAddressesBeyond32Bits) {
    i2c bus;
    EXPECT_TRUE(bus.set("Address", "118"));
    EXPECT_TRUE(bus.set("Topic", "Temperature"));
    EXPECT_TRUE(bus.set("Virtual", "1"));
    EXPECT_TRUE(bus.set("Device", "/dev/i2c-1"));
    const std::vector<std::string> expected = {"Address 118", "Topic Temperature", "Virtual 1", "Readout unknown",
                                               "Device /dev/i2c-1"};
    const std::vector<std::string> lines = ownLines(bus);
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()), expected);
    EXPECT_EQ(bus.get().back(), '1') << "no line end after the last line";

    const struct {
        const char* value;
        bool accepted;
        const char* shown;
    } addresses[] = {{"4294967295", true, "4294967295"}, {"-1", true, "4294967295"}, {" +72xyz", true, "72"},
                     {"none", true, "0"},               {"4294967296", false, "0"}, {"-2147483649", false, "0"},
                     {"99999999999999999999", false, "0"}};
    for (const auto& a : addresses) {
        EXPECT_EQ(bus.set("Address", a.value), a.accepted) << a.value;
        if (a.accepted) {
            EXPECT_TRUE(listed(bus, std::string("Address ") + a.shown)) << a.value;
        }
    }
    EXPECT_TRUE(bus.set("Virtual", "zero"));
    EXPECT_FALSE(bus.isVirtual());
}

TEST(i2c, readsGiveZeroBytesInTheReplyAndInADataEvent) {
    i2c bus;
    eventLog events;
    events.follow(bus);
    const struct {
        std::vector<std::string> words;
        bool answer;
        const char* result;
    } cases[] = {
        {{"Read", "2"}, true, "0000"},
        {{"Read", "0"}, true, ""},
        {{"Read 3"}, true, "000000"},
        {{"Read", "-1"}, false, ""},
        {{"Read", "65536"}, false, ""},
        {{"Read"}, false, ""},
        {{"Write", "0A0B"}, false, ""},
        {{"Erase", "1"}, false, ""},
    };
    for (const auto& c : cases) {
        std::string result;
        EXPECT_EQ(bus.query(c.words, result), c.answer) << c.words[0];
        EXPECT_EQ(result, c.result) << c.words[0];
    }
    EXPECT_EQ(events.with("data"), (std::vector<std::string>{"data 0000\n", "data \n", "data 000000\n"}));

    std::string result;
    EXPECT_TRUE(bus.query({"ReadUnBlock", "4"}, result));
    EXPECT_EQ(result, "ok");
    EXPECT_FALSE(bus.query({"ReadUnBlock", "70000"}, result));
    bus.close();   // waits for the worker
    EXPECT_EQ(events.with("data").back(), "data 00000000\n");
}

TEST(i2c, readoutResourceKeepsItsFirstName) {
    coapBelow below;
    i2c bus;
    below.c.addProtocol("i2c", &bus);
    bus.set("Topic", "Temperature");
    bus.init();
    bus.publishReadout();
    EXPECT_EQ(below.text(below.ask(coapMessage::get, "temperature")), "unknown");
    EXPECT_TRUE(bus.set("Readout", "21C"));
    EXPECT_EQ(below.text(below.ask(coapMessage::get, "temperature")), "21C");
    bus.set("Topic", "Other");
    bus.set("Readout", "22C");
    EXPECT_EQ(below.text(below.ask(coapMessage::get, "temperature")), "22C");
    EXPECT_NE(below.ask(coapMessage::get, "other").messageCode, coapMessage::code(2, 5));
    below.c.removeProtocol("i2c");
}

TEST(spi, freshLayerListsItsDefaultsAndWriteReadAnswersFalse) {
    spi bus;
    const std::vector<std::string> expected = {"Device /dev/spidev0.0", "Mode 0", "Virtual 0", "Speed 1000000",
                                               "Topic ", "Readout ", "BitsPerWord 8"};
    const std::vector<std::string> lines = ownLines(bus);
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - 7, lines.end()), expected);
    std::string result;
    EXPECT_FALSE(bus.query({"WriteRead", "0A0B", "2"}, result));
    EXPECT_FALSE(bus.query({"WriteRead 0A0B 2"}, result));
    EXPECT_EQ(result, "");
    for (const char* name : {"Mode", "Speed", "BitsPerWord"}) {
        EXPECT_FALSE(bus.set(name, "4294967296")) << name;
        EXPECT_TRUE(bus.set(name, "3")) << name;
        EXPECT_TRUE(listed(bus, std::string(name) + " 3")) << name;
    }
}

// A bmp280 on a bus layer (i2c or spi) over a layer below that keeps what comes down.
template <typename Bus>
struct sensorOnBus {
    sensorOnBus(const std::string& belowType = "udp") : below(belowType) {
        below.addProtocol("bus", &bus);
        bus.addProtocol("bmp280", &sensor);
        bus.set("Virtual", "1");
        events.follow(sensor);
    }
    ~sensorOnBus() {
        bus.removeProtocol("bmp280");
        below.removeProtocol("bus");
    }
    std::vector<std::string> ticks(int n) {
        for (int i = 0; i < n; ++i) sensor.measure();
        return events.with("readout");
    }
    keepingLayer below;
    Bus bus;
    bmp280 sensor;
    eventLog events;
};

TEST(bmp280, temperatureDriftsBetweenItsBoundsOnEverySecondTick) {
    sensorOnBus<i2c> s;
    EXPECT_EQ(s.ticks(16), (std::vector<std::string>{"readout  27.43C\n", "readout  30.24C\n", "readout  33.34C\n",
                                                     "readout  36.75C\n", "readout  40.52C\n", "readout  36.57C\n",
                                                     "readout  33.00C\n", "readout  29.79C\n"}));
    EXPECT_EQ(s.sensor.getReadout("/temperature"), "29.79C");
    EXPECT_EQ(s.sensor.getReadout("/pressure"), "N/A");
    EXPECT_EQ(s.sensor.getReadout("/Temperature"), "");
}

TEST(bmp280, pressureTakesTheOddTicksOverSpi) {
    sensorOnBus<spi> s;
    s.sensor.set("Pressure", "1");
    s.sensor.set("Topic", "room");
    EXPECT_EQ(s.ticks(4), (std::vector<std::string>{"readout room 1013.25hPA\n", "readout room 27.43C\n",
                                                    "readout room 1117.11hPA\n", "readout room 30.24C\n"}));
    EXPECT_EQ(s.sensor.getReadout("/pressure"), "1117.11hPA");
    // Over a udp layer the readouts go down as plain packets.
    ASSERT_EQ(s.below.count(), 4u);
    msg& last = *s.below.packets.back();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.getData(-1)), size_t(last.getLength(-1))), "30.24C");
}

TEST(bmp280, busThatIsNotVirtualStopsTheReadoutsButNotTheDrift) {
    sensorOnBus<i2c> s;
    s.bus.set("Virtual", "0");
    EXPECT_TRUE(s.ticks(2).empty());
    EXPECT_EQ(s.sensor.getReadout("/temperature"), "N/A");
    s.bus.set("Virtual", "1");
    EXPECT_EQ(s.ticks(2), std::vector<std::string>{"readout  30.24C\n"});
}

TEST(bmp280, readoutsGoToTheBusResourceOnAReadyCoapLayerOnly) {
    // bmp280 / i2c / mqtt / impair stand-in / coap / udp stand-in.
    coapBelow below;
    keepingLayer impairStandIn("impair");
    mqtt m;
    i2c bus;
    bmp280 sensor;
    below.c.addProtocol("impair", &impairStandIn);
    impairStandIn.addProtocol("mqtt", &m);
    m.addProtocol("i2c", &bus);
    bus.addProtocol("bmp280", &sensor);
    bus.set("Virtual", "1");
    bus.set("Topic", "Temperature");
    bus.publishReadout();
    EXPECT_EQ(below.text(below.ask(coapMessage::get, "temperature")), "unknown");
    sensor.measure();
    sensor.measure();
    EXPECT_EQ(below.text(below.ask(coapMessage::get, "temperature")), "27.43C");
    EXPECT_TRUE(listed(bus, "Readout 27.43C"));
    EXPECT_EQ(impairStandIn.count(), 0u) << "nothing published over mqtt";
    bus.removeProtocol("bmp280");
    m.removeProtocol("i2c");
    impairStandIn.removeProtocol("mqtt");
    below.c.removeProtocol("impair");

    // Without a coap layer the readout is published on the sensor's topic.
    keepingLayer impairBelow("impair");
    mqtt m2;
    i2c bus2;
    bmp280 sensor2;
    impairBelow.addProtocol("mqtt", &m2);
    m2.addProtocol("i2c", &bus2);
    bus2.addProtocol("bmp280", &sensor2);
    bus2.set("Virtual", "1");
    sensor2.set("Topic", "house/t");
    sensor2.measure();
    sensor2.measure();
    ASSERT_EQ(impairBelow.count(), 1u);
    auto info = std::static_pointer_cast<reDirInfo>(impairBelow.packets[0]->getRedirectRecord());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->topic, "house/t");
    EXPECT_EQ(info->message, "27.43C");
    bus2.removeProtocol("bmp280");
    m2.removeProtocol("i2c");
    impairBelow.removeProtocol("mqtt");
}

TEST(ioSensor, periodQueriesAndListing) {
    for (ioSensor* sensor : std::initializer_list<ioSensor*>{new bmp280(), new ads1015()}) {
        std::unique_ptr<ioSensor> owned(sensor);
        EXPECT_TRUE(listed(*sensor, "Period 1000"));
        EXPECT_TRUE(listed(*sensor, "Topic "));
        const struct {
            const char* value;
            bool accepted;
        } periods[] = {{"10", true}, {"2000", true}, {"9", false}, {"0", false}, {"x", false}, {"4294967296", false}};
        for (const auto& p : periods) EXPECT_EQ(sensor->set("Period", p.value), p.accepted) << p.value;
        EXPECT_EQ(sensor->getPeriod(), 2000u);
        std::string result;
        for (const char* word : {"Start_Sensing", "Stop_Sensing", "Start_SensingNow"}) {
            result.clear();
            EXPECT_TRUE(sensor->query({word}, result)) << word;
            EXPECT_EQ(result, "ok") << word;
        }
        EXPECT_TRUE(sensor->isSensing());
        EXPECT_FALSE(sensor->query({"Stop_SensingNow"}, result));
    }
    bmp280 chip;
    const std::vector<std::string> lines = ownLines(chip);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"Period 1000", "Topic ", "Temperature 1", "Pressure 0"}));
}

TEST(ads1015, neverRaisesAReadout) {
    keepingLayer below("udp");
    i2c bus;
    ads1015 chip;
    eventLog events;
    below.addProtocol("i2c", &bus);
    bus.addProtocol("ads1015", &chip);
    bus.set("Virtual", "1");
    events.follow(chip);
    for (int i = 0; i < 4; ++i) chip.measure();
    EXPECT_TRUE(events.with("readout").empty());
    EXPECT_EQ(below.count(), 0u);
    bus.removeProtocol("ads1015");
    below.removeProtocol("i2c");
}

TEST(uart, tagsWhatGoesDownAndPassesNothingUp) {
    keepingLayer below("phy");
    uart port;
    below.addProtocol("uart", &port);
    auto packet = std::make_unique<msg>();
    packet->setData("ab", 2);
    EXPECT_EQ(port.down(nullptr, std::move(packet)), 1);
    ASSERT_EQ(below.count(), 1u);
    EXPECT_EQ(below.packets[0]->getProtocol(), "uart");
    msg from;
    EXPECT_EQ(port.sendUp(from), 2);
    std::string key;
    EXPECT_EQ(port.getIndex(key, from), 1);
    EXPECT_EQ(key, "uart");
    keepingLayer plain("raw");
    EXPECT_EQ(port.set("Baud_Rate", "9600"), plain.set("Baud_Rate", "9600"));
    EXPECT_EQ(port.get().find("Baud_Rate"), std::string::npos);
    std::string result;
    EXPECT_FALSE(port.query({"Open"}, result));
    below.removeProtocol("uart");
}

} // namespace
} // namespace vq::test
