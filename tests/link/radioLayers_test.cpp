// The LoRa, NB-IoT, 4G and 802.11 layers on the module and modem interfaces (against their
// simulators) and on the virtual media, with their capture files read back by tshark.
#include "link/fourG.h"
#include "link/ieee80211.h"
#include "link/linkTestUtil.h"
#include "link/lora.h"
#include "link/lowLevelDongleIf.h"
#include "link/lowLevelVirtualIf.h"
#include "link/nbiot.h"
#include "link/radioTestUtil.h"
#include "net/ip.h"
#include "sim/rylr896Simulator.h"
#include "sim/sim7080gSimulator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace vq;
using vq::sim::rylr896Simulator;
using vq::sim::sim7080gSimulator;
using vq::test::eventLog;
using vq::test::eventuallyTrue;
using vq::test::frameOf;
using vq::test::radioClockHolder;
using vq::test::recordLayer;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
        pclose(p);
    }
    return out;
}

bool haveTshark() {
    return commandOutput("command -v tshark >/dev/null 2>&1 && echo yes") == "yes\n";
}

// The records of a classic pcap file (little-endian, as the layers write it).
std::vector<std::string> records(const std::string& path, uint32_t* linkType = nullptr) {
    std::string bytes = readFile(path);
    std::vector<std::string> out;
    if (bytes.size() < 24) return out;
    if (linkType) std::memcpy(linkType, bytes.data() + 20, 4);
    for (size_t at = 24; at + 16 <= bytes.size();) {
        uint32_t captured, original;
        std::memcpy(&captured, bytes.data() + at + 8, 4);
        std::memcpy(&original, bytes.data() + at + 12, 4);
        EXPECT_EQ(captured, original);
        at += 16;
        if (captured > bytes.size() - at) break;
        out.push_back(bytes.substr(at, captured));
        at += captured;
    }
    return out;
}

std::string listed(const std::string& listing, const std::string& name) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string mode, id, key, value;
        words >> mode >> id >> key;
        std::getline(words, value);
        if (key == name) return mode + ":" + (value.empty() ? value : value.substr(1));
    }
    return std::string();
}

const char* const lteDlt = "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'";

} // namespace

// ---- LoRa ----------------------------------------------------------------------------------------

class loraOnModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.start());
        phy = std::make_shared<lowLevelRYLR896If>(module.path());
        phy->init();
        phy->open("RYLR896+LoRa+1");
        phy->addProtocol("lora", &layer);
        layer.addProtocol("rec", &above);
        events.attach(layer);
    }
    void TearDown() override {
        layer.close();
        phy->detachAll();
        phy->close();
    }

    radioClockHolder clock;
    rylr896Simulator module;
    std::shared_ptr<lowLevelRYLR896If> phy;
    lora layer;
    recordLayer above;
    eventLog events;
};

TEST_F(loraOnModule, configuresSendsAndReceives) {
    layer.setRadio(10, 6, 12, 1, 4, 7, 1);
    ASSERT_TRUE(layer.init());
    ASSERT_TRUE(module.waitCommand("AT+PARAMETER=12,7,1,4"));
    const std::vector<std::string> configuration = {"AT+RESET",         "AT+MODE=0", "AT+ADDRESS=10", "AT+NETWORKID=6",
                                                    "AT+BAND=915000000", "AT+PARAMETER=12,7,1,4"};
    EXPECT_EQ(module.commands(), configuration);

    std::string result;
    ASSERT_TRUE(layer.query({"Send,68656c6c6f"}, result));
    EXPECT_TRUE(module.waitCommand("AT+SEND=0,5,hello"));
    EXPECT_TRUE(events.waitFor("data_down 000A"));
    EXPECT_TRUE(layer.set("Dest_Address", "50"));
    ASSERT_TRUE(layer.query({"Send,4142"}, result));
    EXPECT_TRUE(module.waitCommand("AT+SEND=50,2,AB"));

    // A report cut into pieces: "data" with the payload, then "data_up" with the own address.
    module.receive(50, "HELLO");
    ASSERT_TRUE(events.waitFor("data_up 000A"));
    auto all = events.all();
    auto data = std::find(all.begin(), all.end(), "data 48454C4C4F");
    ASSERT_NE(data, all.end());
    EXPECT_EQ(*(data + 1), "data_up 000A");
    ASSERT_TRUE(above.waitCount(1));
    EXPECT_EQ(above.kept()[0], (std::vector<uint8_t>{'H', 'E', 'L', 'L', 'O'}));

    // Ready only after more than five seconds without a command or payload.
    EXPECT_FALSE(layer.isReadyToSend());
    clock.advance(6);
    EXPECT_TRUE(layer.isReadyToSend());
    layer.query({"Send,41"}, result);
    EXPECT_FALSE(layer.isReadyToSend());

    // A module that cannot take the payload: logged and counted, still reported.
    phy->getDriver()->serialDevice::close();
    events.clear();
    layer.query({"Send,41"}, result);
    EXPECT_EQ(layer.getSendErrors(), 1u);
    EXPECT_EQ(events.count("data_down 000A"), 1u);
    std::string errors;
    EXPECT_TRUE(layer.getStats(errors, "Send_Errors"));
    EXPECT_EQ(errors, "1");
}

TEST_F(loraOnModule, parametersOfTheNewLineAreReadOnly) {
    layer.setRadio(300, 7, 9, 2, 8, 6, 2);
    const std::string listing = layer.get();
    EXPECT_EQ(listed(listing, "Address"), "read:300");
    EXPECT_EQ(listed(listing, "Network_Id"), "read:7");
    EXPECT_EQ(listed(listing, "Spreading_Factor"), "read:9");
    EXPECT_EQ(listed(listing, "Bandwidth"), "read:6");
    EXPECT_EQ(listed(listing, "Coding_Rate"), "read:2");
    EXPECT_EQ(listed(listing, "Programmed_Preamble"), "read:8");
    EXPECT_EQ(listed(listing, "ISM_Band"), "read:2");
    EXPECT_EQ(listed(listing, "Dest_Address"), "set:0");
    EXPECT_EQ(listed(listing, "PCAP_Broadcast"), "set:0");
    for (const char* name : {"Address", "Spreading_Factor", "Network_Id"}) EXPECT_FALSE(layer.set(name, "5")) << name;
    EXPECT_EQ(listed(layer.get(), "Address"), "read:300");
    EXPECT_TRUE(layer.set("Dest_Address", "65537"));   // low 16 bits
    EXPECT_EQ(layer.getDestAddress(), 1);
}

TEST_F(loraOnModule, sendRefusesDataThatIsNotHexadecimalBytes) {
    layer.setRadio(10, 6, 12, 1, 4, 7, 1);
    ASSERT_TRUE(layer.init());
    ASSERT_TRUE(module.waitCommand("AT+PARAMETER=12,7,1,4"));
    for (const char* bad : {"Send,hello", "Send,41x2", "Send,414", "Send,0x41", "Send,41 42"}) {
        std::string result;
        EXPECT_FALSE(layer.query({bad}, result)) << bad;
        EXPECT_NE(result, "ok") << bad;
    }
    std::string result;
    ASSERT_TRUE(layer.query({"Send,4F6b"}, result));
    EXPECT_EQ(result, "ok");
    ASSERT_TRUE(module.waitCommand("AT+SEND=0,2,Ok"));
    // Nothing of the refused data reached the module.
    for (const std::string& command : module.commands())
        EXPECT_EQ(command.rfind("AT+SEND", 0) == 0, command == "AT+SEND=0,2,Ok") << command;
    EXPECT_EQ(events.count("data_down 000A"), 1u);
}

// "Start_PCAP"/"Stop_PCAP": LoRaTap records that tshark decodes with the fixed radio values; a
// 20-byte payload makes a 35-byte record.
TEST_F(loraOnModule, loraTapCaptureReadsInTshark) {
    std::string result;
    EXPECT_FALSE(layer.query({"Start_PCAP"}, result)) << "no file name: nothing starts";
    ASSERT_TRUE(layer.set("PCAP_Filename", "lora.pcap"));
    ASSERT_TRUE(layer.query({"Start_PCAP"}, result));
    EXPECT_EQ(result, "started");
    layer.query({"Send,000102030405060708090a0b0c0d0e0f10111213"}, result);
    module.receive(50, "HELLO");
    ASSERT_TRUE(events.waitFor("data_up 000A"));
    // A local echo is never recorded.
    auto echo = frameOf({1, 2, 3});
    echo->setNoCapture(true);
    layer.capture(*echo);
    ASSERT_TRUE(layer.query({"Stop_PCAP"}, result));
    EXPECT_EQ(result, "stopped");

    const std::string file = listed(layer.get(), "PCAP_TempFilename").substr(4);
    uint32_t linkType = 0;
    auto frames = records(file, &linkType);
    EXPECT_EQ(linkType, 270u);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 35u);
    EXPECT_EQ(frames[0].substr(0, 15), std::string("\0\0\0\x0f\x36\x89\xca\xc0\x01\x0c\0\0\0\0\x21", 15));
    EXPECT_EQ(frames[1].substr(15), "HELLO");

    if (!haveTshark()) GTEST_SKIP() << "tshark missing";
    std::string decoded = commandOutput("tshark -r '" + file +
                                        "' -T fields -e loratap.channel.frequency -e loratap.channel.sf "
                                        "-e loratap.syncword -e frame.len 2>/dev/null");
    EXPECT_EQ(decoded, "915000000\t12\t0x21\t35\n915000000\t12\t0x21\t20\n");
}

// Over the virtual medium no module is involved: the payload is reported, passed down and heard
// by the other nodes, never by its sender.
TEST(loraOnMedium, payloadsReachTheOtherNodesOnly) {
    lowLevelVirtualLoRaIf medium;
    medium.init();
    lora a, b;
    a.setRadio(1, 6, 12, 1, 4, 7, 1);
    b.setRadio(2, 6, 12, 1, 4, 7, 1);
    medium.addProtocol("lora", &a);
    medium.addProtocol("lora", &b);
    eventLog eventsA, eventsB;
    eventsA.attach(a);
    eventsB.attach(b);
    EXPECT_TRUE(a.init());
    EXPECT_FALSE(a.isReadyToSend());
    std::string result;
    a.query({"Send,414243"}, result);
    EXPECT_TRUE(eventsA.waitFor("data_down 0001"));
    EXPECT_TRUE(eventsB.waitFor("data 414243"));
    EXPECT_TRUE(eventsB.waitFor("data_up 0002"));
    medium.shutdown();
    EXPECT_EQ(eventsA.count("data 414243"), 0u);
    EXPECT_EQ(a.getSendErrors(), 0u);
    medium.detachAll();
}

// A frame for one address reaches that node only; the broadcast address 0 reaches every other.
TEST(loraOnMedium, framesReachTheirDestinationAddressOrEveryNodeForBroadcast) {
    lowLevelVirtualLoRaIf medium;
    medium.init();
    lora a, b, c;
    a.setRadio(1, 6, 12, 1, 4, 7, 1);
    b.setRadio(2, 6, 12, 1, 4, 7, 1);
    c.setRadio(3, 6, 12, 1, 4, 7, 1);
    medium.addProtocol("lora", &a);
    medium.addProtocol("lora", &b);
    medium.addProtocol("lora", &c);
    eventLog eventsB, eventsC;
    eventsB.attach(b);
    eventsC.attach(c);
    std::string result;
    ASSERT_TRUE(a.set("Dest_Address", "3"));
    a.query({"Send,0303"}, result);
    ASSERT_TRUE(eventsC.waitFor("data 0303"));
    ASSERT_TRUE(a.set("Dest_Address", "0"));
    a.query({"Send,0000"}, result);
    ASSERT_TRUE(eventsB.waitFor("data 0000"));
    ASSERT_TRUE(eventsC.waitFor("data 0000"));
    // Frames go in order: the frame for 3 was long past b when the broadcast reached it.
    medium.shutdown();
    EXPECT_EQ(eventsB.count("data 0303"), 0u);
    EXPECT_EQ(eventsC.count("data 0303"), 1u);
    medium.detachAll();
}

// ---- NB-IoT over the modem ----------------------------------------------------------------------

class nbiotOnModem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(modem.start());
        phy = std::make_shared<lowLevelSIM7080gIf>(modem.path());
        phy->init();
        phy->open("SIM7080g+LTE-M+NB-IoT+1");
    }
    void TearDown() override {
        phy->detachAll();
        phy->close();
    }

    radioClockHolder clock;
    sim7080gSimulator modem;
    std::shared_ptr<lowLevelSIM7080gIf> phy;
};

TEST_F(nbiotOnModem, theModeWordSelectsTheRadioAccess) {
    for (bool lteM : {false, true}) {
        modem.clearCommands();
        nbiot layer;
        layer.setModeFlag(lteM);
        phy->addProtocol("nbiot", &layer);
        ASSERT_TRUE(layer.init());
        ASSERT_TRUE(modem.waitCommand(lteM ? "AT+CMNB=1" : "AT+CMNB=2"));
        // (answers to the previous layer's queries may still come in between)
        auto commands = modem.commands();
        auto mode = std::find(commands.begin(), commands.end(), "AT+CNMP=38");
        ASSERT_NE(mode, commands.end());
        ASSERT_NE(mode + 1, commands.end());
        EXPECT_EQ(*(mode + 1), lteM ? "AT+CMNB=1" : "AT+CMNB=2");
        layer.close();
        phy->detachAll();
    }
}

// The registration chain ends in "Registered" with the network's address, which the ip layer
// above takes ("ifup"); another registration state unregisters; a closed layer hears nothing.
TEST_F(nbiotOnModem, registrationGivesTheIpLayerItsAddress) {
    nbiot layer;
    ip host(false);
    phy->addProtocol("nbiot", &layer);
    layer.addProtocol("0.0.0.0", &host);
    eventLog events, hostEvents;
    events.attach(layer);
    hostEvents.attach(host);
    ASSERT_TRUE(layer.init());
    ASSERT_TRUE(host.init());
    ASSERT_TRUE(events.waitFor("Registered 10.64.1.7"));
    EXPECT_EQ(layer.getNetworkAddress(), "10.64.1.7");
    // The event comes first, then the ip layer takes the address.
    EXPECT_TRUE(hostEvents.waitFor("ifup 10.64.1.7 ()"));
    EXPECT_EQ(host.getName(), "10.64.1.7");
    EXPECT_TRUE(host.hasAddress(true));

    modem.setRegistration(3);
    clock.advance(6);
    ASSERT_TRUE(events.waitFor("Unregistered"));
    EXPECT_EQ(layer.getNetworkAddress(), "10.64.1.7");

    layer.close();
    host.close();
    events.clear();
    modem.setRegistration(5);
    clock.advance(6);
    modem.report("+CGREG: 0,5");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(events.all().empty());
    phy->detachAll();
}

// ---- LTE capture files -----------------------------------------------------------------------------

// An NB-IoT and a 4G layer capturing at once number their records each from 0; tshark reads
// both files with link type 147 as MAC-LTE frames.
TEST(lteCapture, twoLayersNumberTheirRecordsIndependently) {
    lowLevelVirtualNBIoTIf nbMedium;
    lowLevelVirtual4GIf lteMedium;
    nbMedium.init();
    lteMedium.init();
    nbiot nb;
    fourG lte;
    ieee80211 wifi;
    nbMedium.addProtocol("nbiot", &nb);
    lteMedium.addProtocol("4g", &lte);
    ASSERT_TRUE(nb.init() && lte.init());
    std::string result;
    for (protocol* layer : {static_cast<protocol*>(&nb), static_cast<protocol*>(&lte)}) {
        ASSERT_TRUE(layer->set("PCAP_Filename", "cell.pcap"));
        ASSERT_TRUE(layer->query({"Start_PCAP"}, result));
        EXPECT_EQ(result, "started");
    }
    for (int i = 0; i < 3; ++i) nb.sendDown(frameOf(std::vector<uint8_t>(100, uint8_t(i))));
    lte.sendDown(frameOf(std::vector<uint8_t>(10, 9)));
    for (protocol* layer : {static_cast<protocol*>(&nb), static_cast<protocol*>(&lte)}) {
        ASSERT_TRUE(layer->query({"Stop_PCAP"}, result));
        EXPECT_EQ(result, "stopped");
    }
    const std::string nbFile = listed(nb.get(), "PCAP_TempFilename").substr(4);
    const std::string lteFile = listed(lte.get(), "PCAP_TempFilename").substr(4);
    ASSERT_NE(nbFile, lteFile);
    uint32_t linkType = 0;
    auto nbRecords = records(nbFile, &linkType);
    EXPECT_EQ(linkType, 147u);
    auto lteRecords = records(lteFile);
    ASSERT_EQ(nbRecords.size(), 3u);
    ASSERT_EQ(lteRecords.size(), 1u);
    EXPECT_EQ(nbRecords[0].size(), 120u);   // a 100-byte packet
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(nbRecords[i].substr(15, 5), std::string("\x03\x80", 2) + char(i) + "\x80" + char(i)) << i;
    }
    EXPECT_EQ(lteRecords[0].substr(15, 5), std::string("\x03\x80\0\x80\0", 5));
    nbMedium.shutdown();
    lteMedium.shutdown();

    if (!haveTshark()) GTEST_SKIP() << "tshark missing";
    for (const std::string& file : {nbFile, lteFile}) {
        std::string decoded = commandOutput(std::string("tshark ") + lteDlt + " -r '" + file +
                                            "' -T fields -e mac-lte.rnti -e mac-lte.ueid -e mac-lte.subframe "
                                            "-e mac-lte.crc-status 2>/dev/null");
        std::string line = "2272\t1\t2\t1\n";
        std::string expected;
        for (size_t i = 0; i < (file == nbFile ? 3u : 1u); ++i) expected += line;
        EXPECT_EQ(decoded, expected) << file;
    }
}

// The sequence byte is the low byte of the record count since init: record 256 carries 0xFF,
// record 257 0x00.
TEST(lteCapture, sequenceByteWraps) {
    lowLevelVirtual4GIf medium;
    fourG lte;
    medium.addProtocol("4g", &lte);
    ASSERT_TRUE(lte.init());
    std::string result;
    lte.set("PCAP_Filename", "wrap.pcap");
    ASSERT_TRUE(lte.query({"Start_PCAP"}, result));
    for (int i = 0; i < 257; ++i) lte.getCapture().record(*frameOf({1}));
    lte.query({"Stop_PCAP"}, result);
    auto all = records(listed(lte.get(), "PCAP_TempFilename").substr(4));
    ASSERT_EQ(all.size(), 257u);
    EXPECT_EQ(uint8_t(all[255][17]), 0xFF);
    EXPECT_EQ(uint8_t(all[256][17]), 0x00);
    EXPECT_EQ(uint8_t(all[256][19]), 0x00);
}

// ---- IEEE 802.11 -------------------------------------------------------------------------------

TEST(ieee80211Layer, swallowsUpwardAndPassesDownwardUnchanged) {
    recordLayer below, above;
    ieee80211 wifi;
    below.addProtocol("80211", &wifi);
    wifi.addProtocol("rec", &above);
    EXPECT_TRUE(wifi.init());
    below.in(frameOf({1, 2, 3}), true);
    EXPECT_TRUE(above.kept().empty());

    class sink : public protocol {
    public:
        sink() : protocol("sink") {}
        int sendDown(std::unique_ptr<msg> packet) override {
            got.assign(packet->getData(-1), packet->getData(-1) + packet->getLength(-1));
            tag = packet->getProtocol();
            return 1;
        }
        std::vector<uint8_t> got;
        std::string tag;
    } lower;
    lower.addProtocol("80211", &wifi);
    wifi.setLower(&lower);
    auto packet = frameOf({7, 8, 9});
    packet->setProtocol("ip");
    EXPECT_EQ(wifi.sendDown(std::move(packet)), 1);
    EXPECT_EQ(lower.got, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(lower.tag, "ip");
    EXPECT_FALSE(wifi.close());
}
