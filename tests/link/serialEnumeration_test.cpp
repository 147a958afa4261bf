// The interface list probes the serial ports it is given for the radio devices: the first kind
// that answers gets an interface named after its phy name and a counter of its kind, with the
// port as address; a port that answers nothing is skipped.
#include "link/lowLevelDongleIf.h"
#include "link/lowLevelIfList.h"
#include "sim/cc2531Simulator.h"
#include "sim/cc2540Simulator.h"
#include "sim/nrf52840Simulator.h"
#include "sim/rylr896Simulator.h"
#include "sim/sim7080gSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace vq;
using vq::sim::cc2531Simulator;
using vq::sim::cc2540Simulator;
using vq::sim::nrf52840Simulator;
using vq::sim::ptySimulator;
using vq::sim::rylr896Simulator;
using vq::sim::sim7080gSimulator;

namespace {

// A port that answers nothing and keeps every byte written to it.
class silentPort : public ptySimulator {
public:
    silentPort() : ptySimulator({false, 20, false, 1}) {}
    ~silentPort() override { stop(); }
    std::string received() {
        std::lock_guard g(m);
        return bytes;
    }

protected:
    void consume(std::string& input) override {
        std::lock_guard g(m);
        bytes += input;
        input.clear();
    }
    std::string noiseLine() override { return std::string(); }

private:
    std::mutex m;
    std::string bytes;
};

} // namespace

TEST(serialEnumeration, devicesAreNamedPerKindInPortOrder) {
    rylr896Simulator first, second, silent;
    sim7080gSimulator modem;
    silent.setSilent(true);
    ASSERT_TRUE(first.start() && second.start() && silent.start() && modem.start());

    lowLevelIfList list;
    list.setSerialPorts(std::vector<std::string>{first.path(), modem.path(), silent.path(), second.path(),
                                                 "/dev/vq-no-such-port"});
    std::vector<int> progress;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(list.findAllDevs(false, [&](int p) { progress.push_back(p); }));
    auto took = std::chrono::steady_clock::now() - start;
    // The silent port costs the probes' answer times and no more: the text devices' half seconds
    // and the binary dongles' one-second idle time-outs (which end one to two seconds after the
    // last byte).
    EXPECT_LT(took, std::chrono::seconds(9));

    std::vector<int> serialProgress;
    std::copy_if(progress.begin(), progress.end(), std::back_inserter(serialProgress), [](int p) { return p >= 70; });
    EXPECT_EQ(serialProgress, (std::vector<int>{70, 74, 78, 82, 86}));

    struct expectation {
        const char* name;
        std::string port;
        const char* phy;
    };
    const expectation wanted[] = {
        {"RYLR896+LoRa+1", first.path(), "RYLR896+LoRa"},
        {"SIM7080g+LTE-M+NB-IoT+1", modem.path(), "SIM7080g+LTE-M+NB-IoT"},
        {"RYLR896+LoRa+2", second.path(), "RYLR896+LoRa"},
    };
    size_t firstDevice = list.size() - 3;
    for (size_t i = 0; i < 3; ++i) {
        auto itf = std::dynamic_pointer_cast<lowLevelDongleIf>(list.getAt(int(firstDevice + i)));
        ASSERT_TRUE(itf) << i;
        EXPECT_EQ(itf->getDeviceName(), wanted[i].name);
        EXPECT_EQ(itf->getTag(), wanted[i].name);
        EXPECT_EQ(itf->getPhyName(), wanted[i].phy);
        EXPECT_EQ(itf->getAddresses(), std::vector<std::string>{wanted[i].port});
        EXPECT_EQ(itf->getHardwareAddress(), wanted[i].port);
        EXPECT_FALSE(itf->isWireless());
        EXPECT_TRUE(itf->isReading());
        EXPECT_TRUE(itf->getDevice());
        EXPECT_EQ(list.findByName(wanted[i].name), itf);
        EXPECT_NE(itf->describe().find("(" + wanted[i].port + "/" + wanted[i].port + "/0)"), std::string::npos)
            << itf->describe();
    }
    std::string listing = list.listing(false);
    EXPECT_NE(listing.find(std::to_string(firstDevice) + " RYLR896+LoRa+1 ["), std::string::npos) << listing;
    // The ports stayed open for the interfaces (the probes closed theirs).
    EXPECT_TRUE(std::dynamic_pointer_cast<lowLevelRYLR896If>(list.getAt(int(firstDevice)))->getDriver()->isOpen());
}

// In the background the probes leave the caller at once: a port that answers nothing costs the
// caller nothing, and the device on the next port joins the list when its probe answers.
TEST(serialEnumeration, backgroundProbesJoinTheListAfterTheCallerHasGone) {
    silentPort silent;
    rylr896Simulator module;
    ASSERT_TRUE(silent.start() && module.start());
    lowLevelIfList list;
    list.setSerialPorts(std::vector<std::string>{silent.path(), module.path()});
    list.setBackgroundProbing(true);
    std::vector<int> progress;
    ASSERT_TRUE(list.findAllDevs(false, [&](int p) { progress.push_back(p); }));
    // The silent port holds the probes for each probe's answer time.
    EXPECT_TRUE(list.isProbing());
    EXPECT_FALSE(list.findByName("RYLR896+LoRa+1"));
    EXPECT_TRUE(std::none_of(progress.begin(), progress.end(), [](int p) { return p >= 70; }));

    ASSERT_TRUE(list.waitDeviceProbes(60000));
    EXPECT_FALSE(list.isProbing());
    auto itf = list.findByName("RYLR896+LoRa+1");
    ASSERT_TRUE(itf);
    EXPECT_EQ(itf->getAddresses(), std::vector<std::string>{module.path()});
    EXPECT_NE(silent.received().find("AT"), std::string::npos);
}

// Stopping the interfaces ends the probes: nothing joins the list afterwards.
TEST(serialEnumeration, stoppingTheInterfacesEndsTheProbes) {
    silentPort first, second;
    rylr896Simulator module;
    ASSERT_TRUE(first.start() && second.start() && module.start());
    auto list = std::make_unique<lowLevelIfList>();
    list->setSerialPorts(std::vector<std::string>{first.path(), second.path(), module.path()});
    list->setBackgroundProbing(true);
    ASSERT_TRUE(list->findAllDevs(false, nullptr));
    const size_t before = list->size();
    list->stopInterfaces();
    EXPECT_FALSE(list->isProbing());
    EXPECT_EQ(list->size(), before);
    EXPECT_TRUE(second.received().empty());
    EXPECT_TRUE(module.commands().empty());
    // A list that goes while it probes ends its probes first.
    auto other = std::make_unique<lowLevelIfList>();
    other->setSerialPorts(std::vector<std::string>{first.path(), module.path()});
    other->setBackgroundProbing(true);
    ASSERT_TRUE(other->findAllDevs(false, nullptr));
    other.reset();
}

TEST(serialEnumeration, noPortsNoProbes) {
    rylr896Simulator module;
    ASSERT_TRUE(module.start());
    lowLevelIfList list;
    list.setSerialPorts(std::vector<std::string>{});
    std::vector<int> progress;
    ASSERT_TRUE(list.findAllDevs(false, [&](int p) { progress.push_back(p); }));
    EXPECT_TRUE(std::none_of(progress.begin(), progress.end(), [](int p) { return p >= 70; }));
    for (size_t i = 0; i < list.size(); ++i) EXPECT_FALSE(list.getAt(int(i))->getDevice());
    EXPECT_TRUE(module.commands().empty());
}

// Two NRF52840 dongles, a CC2540 and a CC2531 among the LoRa module and the modem: the dongles are
// named per kind in port order, and a port that answers nothing has been asked by every probe in
// turn (NRF52840, RYLR896, SIM7080G, CC2540, CC2531).
TEST(serialEnumeration, radioDonglesInTheirPlaces) {
    nrf52840Simulator firstNrf, secondNrf;
    rylr896Simulator module;
    sim7080gSimulator modem;
    cc2540Simulator ble;
    cc2531Simulator ieee;
    silentPort silent;
    ASSERT_TRUE(firstNrf.start() && secondNrf.start() && module.start() && modem.start() && ble.start() &&
                ieee.start() && silent.start());
    lowLevelIfList list;
    list.setSerialPorts(std::vector<std::string>{firstNrf.path(), module.path(), ble.path(), modem.path(),
                                                 ieee.path(), secondNrf.path(), silent.path()});
    ASSERT_TRUE(list.findAllDevs(false, nullptr));

    const std::pair<const char*, std::string> wanted[] = {
        {"NRF52840+BLE+1", firstNrf.path()},   {"RYLR896+LoRa+1", module.path()},
        {"CC2540+BLE+1", ble.path()},          {"SIM7080g+LTE-M+NB-IoT+1", modem.path()},
        {"CC2531+IEEE802-15-4+1", ieee.path()}, {"NRF52840+BLE+2", secondNrf.path()},
    };
    const size_t firstDevice = list.size() - 6;
    for (size_t i = 0; i < 6; ++i) {
        auto itf = std::dynamic_pointer_cast<lowLevelDongleIf>(list.getAt(int(firstDevice + i)));
        ASSERT_TRUE(itf) << i;
        EXPECT_EQ(itf->getDeviceName(), wanted[i].first);
        EXPECT_EQ(itf->getAddresses(), std::vector<std::string>{wanted[i].second});
        EXPECT_TRUE(itf->isReading());
    }
    EXPECT_TRUE(std::dynamic_pointer_cast<lowLevelNRF52840If>(list.findByName("NRF52840+BLE+2")));
    EXPECT_TRUE(std::dynamic_pointer_cast<lowLevelCC2540If>(list.findByName("CC2540+BLE+1")));
    EXPECT_TRUE(std::dynamic_pointer_cast<lowLevelCC2531If>(list.findByName("CC2531+IEEE802-15-4+1")));
    // The dongles were started: the NRF52840 asked for its role, the CC2540 reset, the CC2531
    // configured (after the probes' version requests).
    EXPECT_TRUE(firstNrf.waitCommand("ble role"));
    EXPECT_TRUE(ble.waitCommand("09 10 00"));
    EXPECT_TRUE(ieee.waitCommand("02 22 09 E0 F5"));
    EXPECT_EQ(ieee.commands().front(), "00 21 02");

    const std::string asked = silent.received();
    const std::string probes[] = {"\r\nble id\r\n", "AT+VER?\r\n", "AT+CGMR\r\n", std::string("\x01\x01\x10\x00", 4),
                                  std::string("\xFE\x00\x21\x02\x23", 5)};
    size_t at = 0;
    for (const std::string& probe : probes) {
        size_t found = asked.find(probe, at);
        ASSERT_NE(found, std::string::npos) << "probe " << &probe - probes;
        at = found + probe.size();
    }
}
