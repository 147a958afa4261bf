// The interface list probes the serial ports it is given for the radio devices: the first kind
// that answers gets an interface named after its phy name and a counter of its kind, with the
// port as address; a port that answers nothing is skipped.
#include "link/lowLevelDongleIf.h"
#include "link/lowLevelIfList.h"
#include "sim/rylr896Simulator.h"
#include "sim/sim7080gSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace vq;
using vq::sim::rylr896Simulator;
using vq::sim::sim7080gSimulator;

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
    // The silent port costs the probes' answer time and no more.
    EXPECT_LT(took, std::chrono::seconds(4));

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
