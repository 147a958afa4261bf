// The sensor, actuator, GPIO, bus and sensor chip elements: the specifications they push, their
// catalogues and list rows, the GPIO ports as the layer reads them, the bus settings in the
// "new" lines and their checks, the chips that show and edit the settings of the bus below them,
// sensing that follows the replies, where each may stand, and blocks that read back unchanged.
#include "fakeLink.h"

#include "elements/network/actuatorElement.h"
#include "elements/network/ads1015Element.h"
#include "elements/network/bmp280Element.h"
#include "elements/network/i2cElement.h"
#include "elements/network/ioElement.h"
#include "elements/network/sensorElement.h"
#include "elements/network/spiElement.h"
#include "elements/network/uartElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

std::string valueOf(networkElement& e, const std::string& name) {
    std::string value = "<none>";
    e.getParameter(name, value);
    return value;
}

bool enabled(networkElement& e, const std::string& name) {
    return e.isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
}

std::vector<std::string> setValues(const fakeLink& link, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& c : link.calls)
        if (c.kind == "set" && c.target == target) out.push_back(c.words[0] + "=" + c.words[1]);
    return out;
}

std::vector<std::string> queries(const fakeLink& link) {
    std::vector<std::string> out;
    for (const auto& c : link.calls)
        if (c.kind == "query") out.push_back(c.target + " " + c.words.at(0));
    return out;
}

struct deviceStack {
    deviceStack() { link.root.addChildAndRegister(coap); }
    template <class T = networkElement>
    T* add(const std::string& type, const std::string& name, networkElement* below) {
        auto* e = dynamic_cast<T*>(link.createElement(type, name));
        EXPECT_NE(e, nullptr) << type;
        if (e && below) below->addChildAndRegister(e);
        return e;
    }
    fakeLink link;
    testElement* coap = new testElement(&link, "c1", "coap");
};

const char* const temperatureSpec = "5:Temperature:10C:15C:20C:21C:22C:23C:25C:28C:30C:35C:40C:45C";
const char* const noiseSpec = "3:Noise:10dba:20dba:30dba:40dba:80dba:120dba";

TEST(iotDeviceElements, sensorAndActuatorPushTheirListsInListOrder) {
    deviceStack s;
    auto* sensor = s.add<sensorElement>("iotSensor", "s1", s.coap);
    auto* actuator = s.add<actuatorElement>("iotActuator", "a1", s.coap);
    EXPECT_EQ(sensor->buildNewCommand(), R"(new/"s1" "c1" "iotSensor")");
    EXPECT_EQ(actuator->buildNewCommand(), R"(new/"a1" "c1" "iotActuator")");
    EXPECT_EQ(valueOf(*sensor, "Refresh_Timer"), "3000");
    struct row {
        networkElement* element;
        const char* list;
        std::vector<std::string> pushed;
    };
    const row rows[] = {
        {sensor, "Noise, Temperature",
         {std::string("List=") + noiseSpec + ">" + temperatureSpec + ">", "Refresh_Timer=3000"}},
        {sensor, "Humidity", {"Refresh_Timer=3000"}},
        {sensor, "Light,Light",
         {"List=5:Light:710lm:720lm:740lm:800lm:1000lm>5:Light:710lm:720lm:740lm:800lm:1000lm>",
          "Refresh_Timer=3000"}},
        {actuator, "Switch", {"List=switch:on>"}},
        {actuator, "Oven_Temperature, LED_Panel", {"List=oventemperature:450F>ledpanel:Hello>"}},
        {actuator, "lamp", {}},
    };
    for (const row& r : rows) {
        const std::string listName = r.element == sensor ? "Sensor_List" : "Actuator_List";
        ASSERT_TRUE(r.element->setParameter(listName, r.list));
        s.link.calls.clear();
        r.element->pushSettings(5, nullptr);
        EXPECT_EQ(setValues(s.link, r.element->getRawName()), r.pushed) << r.list;
        s.link.calls.clear();
        r.element->pushSettings(6, nullptr);
        EXPECT_TRUE(setValues(s.link, r.element->getRawName()).empty());
    }
    ASSERT_TRUE(sensor->setParameter("Sensor_List", "Noise , Temperature"));
    EXPECT_EQ(valueOf(*sensor, "Sensor_List"), "Noise, Temperature");
    for (auto [value, taken, reads] : {std::tuple{"1000", true, "1000"}, {"x", true, "0"}, {"250ms", true, "250"},
                                       {"2147483648", false, "250"}, {"-5", true, "-5"}}) {
        EXPECT_EQ(sensor->setParameter("Refresh_Timer", value), taken) << value;
        EXPECT_EQ(valueOf(*sensor, "Refresh_Timer"), reads) << value;
    }
}

TEST(iotDeviceElements, emptyListsAreRefusedWithTheirMessages) {
    deviceStack s;
    std::string error;
    for (auto [type, listName, message] : {std::tuple{"iotSensor", "Sensor_List", "no sensors have been assigned"},
                                           {"iotActuator", "Actuator_List", "no actuators have been assigned"}}) {
        networkElement* e = s.add(type, std::string(type) + "1", s.coap);
        EXPECT_FALSE(e->validate(error));
        EXPECT_EQ(error, message);
        ASSERT_TRUE(e->setParameter(listName, "Unknown"));
        EXPECT_TRUE(e->validate(error));
    }
    auto* b = s.add<bmp280Element>("bmp280", "b1", s.add("i2c", "i2", nullptr));
    ASSERT_TRUE(b->setParameter("Temperature", "0"));
    EXPECT_FALSE(b->validate(error));
    EXPECT_EQ(error, "either temperature or pressure must be set");
    ASSERT_TRUE(b->setParameter("Pressure", "1"));
    EXPECT_TRUE(b->validate(error));
    delete b->getParent();
}

TEST(iotDeviceElements, catalogueRowsAndChoices) {
    deviceStack s;
    auto* sensor = s.add<sensorElement>("iotSensor", "s1", s.coap);
    std::vector<std::string> offered;
    EXPECT_TRUE(enabled(*sensor, "Add Sensor_List"));
    EXPECT_FALSE(enabled(*sensor, "Remove Sensor_List"));
    ASSERT_TRUE(sensor->setParameter("Sensor_List", "Noise, Light"));
    sensor->getChoices("Sensor_List", offered, false);
    EXPECT_EQ(offered, (std::vector<std::string>{"Temperature", "Pressure"}));
    sensor->getChoices("Remove Sensor_List", offered);
    EXPECT_EQ(offered, (std::vector<std::string>{"Light", "Noise"}));
    ASSERT_TRUE(sensor->setParameter("Sensor_List", "Noise, Pressure, Light, Temperature"));
    EXPECT_FALSE(enabled(*sensor, "Add Sensor_List"));
    EXPECT_FALSE(enabled(*sensor, "Sensor_List"));
    EXPECT_TRUE(enabled(*sensor, "Remove Sensor_List"));
    sensor->getChoices("Sensor_List", offered, true);
    EXPECT_EQ(offered, (std::vector<std::string>{"Temperature", "Pressure", "Light", "Noise"}));

    auto* actuator = s.add<actuatorElement>("iotActuator", "a1", s.coap);
    actuator->getChoices("Add Actuator_List", offered);
    EXPECT_EQ(offered, (std::vector<std::string>{"LED_Panel", "Switch", "Oven_Temperature"}));
    ASSERT_TRUE(actuator->setParameter("Actuator_List", "Switch"));
    EXPECT_TRUE(enabled(*actuator, "Remove Actuator_List"));
    actuator->getChoices("Remove Actuator_List", offered);
    EXPECT_EQ(offered, (std::vector<std::string>{"Switch"}));
}

TEST(iotDeviceElements, gpioPortsAsTheEditorShowsThemAndAsTheLayerReadsThem) {
    fakeLink link;
    std::unique_ptr<ioElement> g(dynamic_cast<ioElement*>(link.createElement("gpio", "g1")));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->buildNewCommand(), R"(new/"g1" none "gpio")");
    g->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(link, "g1"),
              (std::vector<std::string>{"Input_Port_List=", "Output_Port_List=", "PWM_Period=100000"}));

    ASSERT_TRUE(g->setParameter("Input_Port_List", "P3"));
    ASSERT_TRUE(g->setParameter("Output_Port_List", "P9,P5"));
    EXPECT_EQ(valueOf(*g, "Output_Port_List"), "P9, P5");
    std::vector<std::string> offered;
    g->getChoices("Input_Port_List", offered, false);
    ASSERT_EQ(offered.size(), 61u);
    EXPECT_EQ(offered.front(), "P0");
    EXPECT_EQ(offered[3], "P4");
    EXPECT_EQ(offered.back(), "P63");
    g->getChoices("Remove Input_Port_List", offered);
    EXPECT_EQ(offered, (std::vector<std::string>{"P3"}));
    g->getChoices("Remove Output_Port_List", offered);
    EXPECT_EQ(offered, (std::vector<std::string>{"P5", "P9"}));
    g->getChoices("PWM_Period", offered, false);
    EXPECT_TRUE(offered.empty());
    ASSERT_TRUE(g->setParameter("Output_Port_List", "P5"));
    g->getChoices("Add Input_Port_List", offered);
    EXPECT_EQ(offered.size(), 62u);

    link.calls.clear();
    ASSERT_TRUE(g->setParameter("Input_Port_List", "P3, P12, Port 7, X"));
    g->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(link, "g1"), (std::vector<std::string>{"Input_Port_List=Port 3,Port 12,Port 7,X",
                                                               "Output_Port_List=Port 5", "PWM_Period=100000"}));

    // With all 64 ports assigned no add row is offered.
    std::string in, out;
    for (int n = 0; n < 64; ++n) (n % 2 ? in : out) += (n < 2 ? "" : ",") + std::string("P") + std::to_string(n);
    ASSERT_TRUE(g->setParameter("Input_Port_List", in));
    ASSERT_TRUE(g->setParameter("Output_Port_List", out));
    for (const char* row : {"Add Input_Port_List", "Add Output_Port_List", "Input_Port_List"})
        EXPECT_FALSE(enabled(*g, row)) << row;
    for (const char* row : {"Remove Input_Port_List", "Remove Output_Port_List"}) EXPECT_TRUE(enabled(*g, row)) << row;

    EXPECT_TRUE(g->setParameter("PWM_Period", "abc"));
    EXPECT_EQ(valueOf(*g, "PWM_Period"), "0");
    EXPECT_FALSE(g->setParameter("PWM_Period", "99999999999"));
    EXPECT_EQ(valueOf(*g, "PWM_Period"), "0");
}

TEST(iotDeviceElements, busSettingsInTheNewLines) {
    fakeLink link;
    auto* top = new testElement(&link, "c 1", "coap");
    link.root.addChildAndRegister(top);
    auto* i2c = dynamic_cast<i2cElement*>(link.createElement("i2c", "i2"));
    top->addChildAndRegister(i2c);
    EXPECT_EQ(i2c->buildNewCommand(), R"(new/"i2" "c 1" "i2c" "0" "/dev/i2c-1" "")");
    struct row {
        const char* value;
        bool taken;
        const char* reads;
    };
    for (const row& r : {row{"0x48", true, "0x48"}, {"72", true, "0x48"}, {"0X48", true, "0x0"}, {"0x76", true, "0x76"},
                         {"0xffffffff", true, "0xffffffff"}, {"0x100000000", false, "0xffffffff"},
                         {"-1", false, "0xffffffff"}, {"abc", false, "0xffffffff"}, {"0x", false, "0xffffffff"},
                         {" 118", true, "0x76"}})
        EXPECT_TRUE(i2c->setParameter("Address", r.value) == r.taken && valueOf(*i2c, "Address") == r.reads)
            << r.value << " read " << valueOf(*i2c, "Address");
    ASSERT_TRUE(i2c->setParameter("Topic", "bmp"));
    ASSERT_TRUE(i2c->setParameter("Device", R"(/dev/i2c "a\b")"));
    EXPECT_EQ(i2c->buildNewCommand(), R"(new/"i2" "c 1" "i2c" "118" "/dev/i2c \"a\\b\"" "bmp")");

    std::unique_ptr<spiElement> spi(dynamic_cast<spiElement*>(link.createElement("spi", "sp")));
    EXPECT_EQ(spi->buildNewCommand(), R"(new/"sp" none "spi" "/dev/spidev0.0" "0" "1000000" "8" "")");
    for (const auto& [name, value, taken] :
         {std::tuple{"Mode", "4", true}, {"Mode", "5", false}, {"Mode", "-1", false}, {"BitsPerWord", "2", true},
          {"BitsPerWord", "32", true}, {"BitsPerWord", "1", false}, {"BitsPerWord", "33", false},
          {"Speed", "500000", true}, {"Speed", "-3", false}, {"Speed", "fast", false}})
        EXPECT_EQ(spi->setParameter(name, value), taken) << name << "=" << value;
    EXPECT_EQ(valueOf(*spi, "Mode"), "4");
    EXPECT_EQ(valueOf(*spi, "BitsPerWord"), "32");
    EXPECT_EQ(valueOf(*spi, "Speed"), "500000");
    EXPECT_TRUE(enabled(*spi, "Device"));
    ASSERT_TRUE(spi->setParameter("Virtual", "1"));
    EXPECT_FALSE(enabled(*spi, "Device"));
    EXPECT_EQ(spi->buildNewCommand(), R"(new/"sp" none "spi" "/dev/spidev0.0" "4" "500000" "32" "")");

    std::unique_ptr<networkElement> uart(link.createElement("uart", "ua"));
    EXPECT_EQ(uart->buildNewCommand(), R"(new/"ua" none "uart")");
    link.calls.clear();
    uart->pushSettings(5, nullptr);
    EXPECT_TRUE(setValues(link, "ua").empty());

    link.calls.clear();
    std::unique_ptr<networkElement> fresh(link.createElement("i2c", "i3"));
    fresh->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(link, "i3"), (std::vector<std::string>{"Virtual=0", "Topic="}));
}

TEST(iotDeviceElements, chipsShowAndEditTheBusBelow) {
    fakeLink link;
    auto* i2c = link.createElement("i2c", "i2");
    link.root.addChildAndRegister(i2c);
    auto* b = dynamic_cast<bmp280Element*>(link.createElement("bmp280", "b1"));
    i2c->addChildAndRegister(b);
    EXPECT_EQ(valueOf(*b, "Address"), "0x76");
    EXPECT_EQ(valueOf(*i2c, "Address"), "0x76");
    EXPECT_EQ(valueOf(*b, "Topic"), "Temperature");
    EXPECT_EQ(valueOf(*i2c, "Topic"), "Temperature");
    EXPECT_EQ(b->buildNewCommand(), R"(new/"b1" "i2" bmp280 1000)");
    ASSERT_TRUE(b->setParameter("Address", "0x77"));
    EXPECT_EQ(valueOf(*b, "Address"), "0x77");
    ASSERT_TRUE(b->setParameter("Topic", "room"));
    EXPECT_EQ(valueOf(*i2c, "Topic"), "room");
    EXPECT_TRUE(enabled(*b, "Address"));
    EXPECT_FALSE(enabled(*b, "Mode"));
    EXPECT_TRUE(enabled(*b, "Device"));
    ASSERT_TRUE(i2c->setParameter("Virtual", "1"));
    EXPECT_FALSE(enabled(*b, "Device"));
    EXPECT_EQ(valueOf(*b, "Mode"), "");
    EXPECT_FALSE(b->setParameter("BitsPerWord", "8"));   // no spi bus to hold it

    auto* spi = link.createElement("spi", "sp");
    link.root.addChildAndRegister(spi);
    auto* p = dynamic_cast<bmp280Element*>(link.createElement("bmp280", "b2"));
    spi->addChildAndRegister(p);
    ASSERT_TRUE(p->setParameter("Temperature", "0"));
    ASSERT_TRUE(p->setParameter("Pressure", "1"));
    EXPECT_EQ(valueOf(*p, "Topic"), "Pressure");
    EXPECT_EQ(valueOf(*p, "Address"), "");
    EXPECT_FALSE(enabled(*p, "Address"));
    EXPECT_TRUE(enabled(*p, "Mode"));
    ASSERT_TRUE(p->setParameter("Mode", "3"));
    EXPECT_FALSE(p->setParameter("Mode", "7"));
    EXPECT_EQ(valueOf(*spi, "Mode"), "3");

    auto* i2cB = link.createElement("i2c", "i4");
    link.root.addChildAndRegister(i2cB);
    auto* a = link.createElement("ads1015", "ad");
    i2cB->addChildAndRegister(a);
    EXPECT_EQ(valueOf(*a, "Address"), "0x48");
    EXPECT_EQ(a->buildNewCommand(), R"(new/"ad" "i4" ads1015 1000)");

    // Without a bus every bus setting reads empty and its rows are off.
    std::unique_ptr<networkElement> loose(link.createElement("bmp280", "lo"));
    for (const char* name : {"Topic", "Device", "Virtual", "Address", "Mode", "Speed", "BitsPerWord"}) {
        EXPECT_EQ(valueOf(*loose, name), "") << name;
        if (std::string(name) != "Topic") {
            EXPECT_FALSE(enabled(*loose, name)) << name;
        }
    }
    for (auto [value, taken] : {std::pair{"2500", true}, {"9", false}, {"x", false}, {"10", true}})
        EXPECT_EQ(loose->setParameter("Period", value), taken) << value;
    EXPECT_EQ(valueOf(*loose, "Period"), "10");
}

TEST(iotDeviceElements, chipsPushTheirSettingsAndSensingFollowsTheReplies) {
    fakeLink link;
    auto* i2c = link.createElement("i2c", "i2");
    link.root.addChildAndRegister(i2c);
    auto* b = dynamic_cast<bmp280Element*>(link.createElement("bmp280", "b1"));
    i2c->addChildAndRegister(b);
    ASSERT_TRUE(i2c->setParameter("Topic", "bmp"));
    auto actions = [&] {
        std::vector<std::string> offered;
        for (const auto& a : b->getActions())
            if (b->isActionAvailable(*a)) offered.push_back(a->name);
        return offered;
    };
    EXPECT_EQ(actions(), (std::vector<std::string>{"Inject_Raw_Data", "reset", "Start_Sensing"}));

    // The agent does not answer: sensing stays off and the next apply tries again.
    link.calls.clear();
    b->pushSettings(5, nullptr);
    EXPECT_EQ(queries(link), (std::vector<std::string>{"b1 Start_Sensing"}));
    EXPECT_EQ(setValues(link, "b1"), (std::vector<std::string>{"Temperature=1", "Pressure=0", "Topic=bmp"}));
    EXPECT_FALSE(b->isSensing());
    link.replies["query b1 Start_Sensing"] = "started";
    link.calls.clear();
    b->pushSettings(5, nullptr);
    b->pushSettings(5, nullptr);
    EXPECT_EQ(queries(link), (std::vector<std::string>{"b1 Start_Sensing"}));
    EXPECT_TRUE(b->isSensing());
    EXPECT_EQ(actions(), (std::vector<std::string>{"Inject_Raw_Data", "reset", "Stop_Sensing"}));

    EXPECT_FALSE(b->runAction("Stop_Sensing"));   // no reply: still sensing
    EXPECT_TRUE(b->isSensing());
    link.replies["query b1 Stop_Sensing"] = "stopped";
    EXPECT_TRUE(b->runAction("Stop_Sensing"));
    EXPECT_FALSE(b->isSensing());
    link.calls.clear();
    b->pushSettings(5, nullptr);
    EXPECT_EQ(queries(link), (std::vector<std::string>{"b1 Start_Sensing"}));

    // Sense off: applying starts nothing.
    ASSERT_TRUE(b->runAction("Stop_Sensing"));
    ASSERT_TRUE(b->setParameter("Sense", "0"));
    link.calls.clear();
    b->pushSettings(5, nullptr);
    EXPECT_TRUE(queries(link).empty());
}

TEST(iotDeviceElements, whereTheDeviceElementsMayStand) {
    fakeLink link;
    std::map<std::string, std::unique_ptr<testElement>> below;
    for (const char* type : {"http", "mqtt", "udp", "ip", "aws", "azure", "coap", "tcp", "i2c", "spi", "tls"})
        below[type] = std::make_unique<testElement>(&link, std::string("x") + type, type);
    testElement impair(&link, "imp", "impair");
    impair.setParent(below["coap"].get());
    testElement busyMqtt(&link, "bm", "mqtt");
    busyMqtt.addChild(new testElement(&link, "child"), true);

    auto accepts = [&](const std::string& type, networkElement* lower, bool exclusive) {
        std::unique_ptr<networkElement> e(link.createElement(type, "e"));
        return e && e->canAttach(lower, exclusive);
    };
    for (const char* carrier : {"http", "mqtt", "udp", "ip", "aws", "azure", "coap"})
        EXPECT_TRUE(accepts("iotSensor", below[carrier].get(), true)) << carrier;
    for (const char* carrier : {"http", "mqtt", "aws", "azure", "coap"})
        EXPECT_TRUE(accepts("iotActuator", below[carrier].get(), true)) << carrier;
    for (const char* other : {"udp", "ip", "tcp"}) EXPECT_FALSE(accepts("iotActuator", below[other].get(), false)) << other;
    EXPECT_FALSE(accepts("iotSensor", below["tcp"].get(), false));
    EXPECT_FALSE(accepts("iotSensor", nullptr, false));
    for (const char* type : {"iotSensor", "iotActuator"}) {
        EXPECT_TRUE(accepts(type, &impair, false)) << type;
        EXPECT_FALSE(accepts(type, &busyMqtt, true)) << type;
        EXPECT_TRUE(accepts(type, &busyMqtt, false)) << type;
    }
    for (const char* type : {"gpio", "i2c", "spi", "uart"}) {
        for (auto& [key, lower] : below) EXPECT_TRUE(accepts(type, lower.get(), true)) << type << " on " << key;
        EXPECT_TRUE(accepts(type, nullptr, true)) << type;
    }
    EXPECT_TRUE(accepts("bmp280", below["i2c"].get(), true));
    EXPECT_TRUE(accepts("bmp280", below["spi"].get(), true));
    EXPECT_TRUE(accepts("ads1015", below["i2c"].get(), true));
    EXPECT_FALSE(accepts("ads1015", below["spi"].get(), false));
    EXPECT_FALSE(accepts("bmp280", below["coap"].get(), false));
    EXPECT_FALSE(accepts("bmp280", nullptr, false));
    impair.setParent(nullptr);
}

// Every parameter set to a value of its own, saved, read into a fresh element at the same
// place and saved again: the same block, nothing refused.
void expectRoundTrip(networkElement& saved, networkElement& fresh,
                     const std::vector<std::pair<const char*, const char*>>& values) {
    for (auto [name, value] : values) ASSERT_TRUE(saved.setParameter(name, value)) << name << "=" << value;
    std::string block;
    ASSERT_TRUE(saved.saveParameters(block));
    for (auto [name, value] : values)
        EXPECT_NE(block.find(std::string(name) + "=" + value + "\n"), std::string::npos) << name << " in\n" << block;
    std::vector<std::string> refused;
    EXPECT_TRUE(fresh.loadParameters(block, &refused)) << (refused.empty() ? "" : refused.front());
    std::string again;
    ASSERT_TRUE(fresh.saveParameters(again));
    EXPECT_EQ(again, block);
}

TEST(iotDeviceElements, configurationBlocksReadBackUnchanged) {
    deviceStack s;
    expectRoundTrip(*s.add("iotSensor", "s1", s.coap), *s.add("iotSensor", "s2", s.coap),
                    {{"Sensor_List", "Temperature, Humidity"}, {"Refresh_Timer", "1500"}, {"No_Events", "1"}});
    expectRoundTrip(*s.add("iotActuator", "a1", s.coap), *s.add("iotActuator", "a2", s.coap),
                    {{"Actuator_List", "Switch, LED_Panel"}});
    expectRoundTrip(*s.add("gpio", "g1", s.coap), *s.add("gpio", "g2", s.coap),
                    {{"Input_Port_List", "P3, P60"}, {"Output_Port_List", "P5"}, {"PWM_Period", "2000"}});
    expectRoundTrip(*s.add("i2c", "i1", s.coap), *s.add("i2c", "i2", s.coap),
                    {{"Address", "0x48"}, {"Device", "/dev/i2c-7"}, {"Virtual", "1"}, {"Topic", "adc"}});
    expectRoundTrip(*s.add("spi", "p1", s.coap), *s.add("spi", "p2", s.coap),
                    {{"Device", "/dev/spidev1.1"}, {"Mode", "3"}, {"Speed", "250000"}, {"BitsPerWord", "16"},
                     {"Topic", "t"}, {"Virtual", "1"}});
    expectRoundTrip(*s.add("uart", "u1", s.coap), *s.add("uart", "u2", s.coap), {{"Debug_Log_Level", "2"}});
    // A chip's block holds the bus settings it shows; read back on the same bus, and also while
    // it hangs on no bus yet, as a configuration file is read.
    networkElement* bus = s.add("spi", "p3", s.coap);
    networkElement* chip = s.add("bmp280", "b1", bus);
    expectRoundTrip(*chip, *s.add("bmp280", "b2", bus),
                    {{"Period", "250"}, {"Sense", "0"}, {"Temperature", "0"}, {"Pressure", "1"}, {"Mode", "2"}});
    std::string block;
    ASSERT_TRUE(chip->saveParameters(block));
    std::unique_ptr<networkElement> detached(s.link.createElement("bmp280", "b3"));
    std::vector<std::string> refused;
    EXPECT_TRUE(detached->loadParameters(block, &refused)) << (refused.empty() ? "" : refused.front());
    EXPECT_EQ(valueOf(*detached, "Period"), "250");
}

} // namespace
} // namespace vq::test
