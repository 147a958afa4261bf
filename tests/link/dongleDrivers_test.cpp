// The drivers of the IEEE 802.15.4 and BLE dongles against simulators of their devices on
// pseudo-terminals (the CC2531's MT frames, the CC2540's HCI packets, the NRF52840's text shell)
// and the CC2640 against an in-process fake of its USB-HID bridge.
#include "link/CC2531.h"
#include "link/CC2540.h"
#include "link/CC2640.h"
#include "link/NRF52840.h"
#include "link/lowLevelDongleIf.h"
#include "link/radioTestUtil.h"
#include "sim/cc2531Simulator.h"
#include "sim/cc2540Simulator.h"
#include "sim/nrf52840Simulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vq;
using vq::sim::cc2531Simulator;
using vq::sim::cc2540Simulator;
using vq::sim::nrf52840Simulator;
using vq::sim::ptySimulator;
using vq::test::eventuallyTrue;
using vq::test::radioClockHolder;

namespace {

using bytes = std::vector<uint8_t>;

// The GAP device-init command of a role byte (8 central, 4 peripheral) as the simulator records it.
std::string deviceInit(const char* role) {
    std::string text = std::string("00 FE 26 ") + role + " 05";
    for (int i = 0; i < 32; ++i) text += " 00";
    return text + " 01 00 00 00";
}

std::vector<std::string> after(const std::vector<std::string>& all, size_t from) {
    return from < all.size() ? std::vector<std::string>(all.begin() + long(from), all.end()) : std::vector<std::string>{};
}

// A port that answers nothing and keeps every read of the driver's bytes, with its time.
class chunkRecorder : public ptySimulator {
public:
    chunkRecorder() : ptySimulator({false, 20, false, 1}) {}
    ~chunkRecorder() override { stop(); }
    struct chunk {
        std::string bytes;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<chunk> chunks() {
        std::lock_guard g(m);
        return kept;
    }
    std::string all() {
        std::lock_guard g(m);
        std::string out;
        for (auto& c : kept) out += c.bytes;
        return out;
    }

protected:
    void consume(std::string& input) override {
        std::lock_guard g(m);
        kept.push_back({input, std::chrono::steady_clock::now()});
        input.clear();
    }
    std::string noiseLine() override { return std::string(); }

private:
    std::mutex m;
    std::vector<chunk> kept;
};

} // namespace

// ---- CC2531 ------------------------------------------------------------------------------------

// Every cut of a stream gives the same frames: bytes before a start byte are skipped, a start byte
// inside a frame is data, a frame of LEN 0 is a body of three bytes, a wrong check byte is dropped.
TEST(mtFrames, assemblerFindsFramesWhereverTheStreamIsCut) {
    const bytes stream = {0x11, 0x22,                                     // noise
                          0xFE, 0x00, 0x21, 0x02, 0x23,                   // LEN 0
                          0x33,                                           // noise
                          0xFE, 0x02, 0x61, 0x09, 0xFE, 0x01, 0x95,       // 0xFE inside
                          0xFE, 0x01, 0x62, 0x09, 0x00, 0x00,             // wrong check byte
                          0xFE, 0x01, 0x62, 0x03, 0x07, 0x67};
    const std::vector<bytes> wanted = {{0x00, 0x21, 0x02}, {0x02, 0x61, 0x09, 0xFE, 0x01}, {0x01, 0x62, 0x03, 0x07}};
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        CC2531 driver("/dev/vq-no-port", nullptr);
        std::vector<bytes> got;
        driver.takeInput(stream.data(), cut, nullptr);
        driver.takeInput(stream.data() + cut, stream.size() - cut, nullptr);
        mtFrameAssembler assembler;
        for (uint8_t b : stream)
            if (assembler.take(b) == mtFrameAssembler::frame) got.push_back(assembler.body());
        EXPECT_EQ(got, wanted);
        EXPECT_EQ(driver.getBadFrames(), 1u) << "cut at " << cut;
    }
}

class cc2531Driver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device.start());
        dongle = std::make_unique<CC2531>(device.path(), nullptr);
        ASSERT_TRUE(dongle->open());
    }
    // Polls until the condition holds, as the interface's reader thread does.
    bool pollUntil(const std::function<bool()>& condition, const CC2531::receiveCallback& onData = nullptr) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            dongle->poll(onData);
        }
        return true;
    }

    cc2531Simulator device{ptySimulator::options{true, 20, true, 7}};
    std::unique_ptr<CC2531> dongle;
    CC2531& driver() { return *dongle; }
};

// The version request, the configuration, the addresses, the MAC start and a data request leave
// as the Part's tables give them, through noise and frames cut in pieces.
TEST_F(cc2531Driver, commandsAreTheTablesBytes) {
    radioClockHolder clock;
    clock.advance(1700000000 - 1000000);   // the radio clock now reads 1700000000
    ASSERT_TRUE(driver().checkVersion());
    EXPECT_EQ(device.commands(), std::vector<std::string>{"00 21 02"});

    ASSERT_TRUE(driver().configure());
    const uint32_t t = 1700000000u - 946080000u;
    char time[32];
    std::snprintf(time, sizeof time, "%02X %02X %02X %02X", t & 0xff, (t >> 8) & 0xff, (t >> 16) & 0xff, t >> 24);
    const std::vector<std::string> configuration = {
        std::string("0B 21 10 ") + time + " 00 00 00 00 00 00 00", "00 21 11", "00 22 02", "01 22 01 01",
        "03 27 06 00 02 01", "02 22 09 51 01", "02 22 09 52 01", "02 22 09 E0 F5"};
    ASSERT_TRUE(device.waitCommand("02 22 09 E0 F5"));
    EXPECT_EQ(after(device.commands(), 1), configuration);

    const uint8_t mac[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    driver().setAddresses(mac, 0x1234, 0xABCD, 15);
    ASSERT_TRUE(device.waitCommand("09 22 09 E2 06 05 04 FF FF 03 02 01"));
    EXPECT_EQ(after(device.commands(), 9), (std::vector<std::string>{"02 22 09 E1 1A", "03 22 09 53 34 12",
                                                                      "03 22 09 50 CD AB",
                                                                      "09 22 09 E2 06 05 04 FF FF 03 02 01"}));
    ASSERT_TRUE(driver().configureRadio(0xABCD, 15));
    std::string start = "23 22 03 00 00 00 00 CD AB 0F 00 0F 0F";
    for (int i = 13; i < 38; ++i) start += " 00";
    EXPECT_TRUE(device.waitCommand(start));

    CC2531::addrInfo source, destination;
    source.mode = 3;
    destination.mode = 2;
    destination.address[6] = 0x02;   // short address 0x0002, low byte first in the last two bytes
    destination.panId = 0xABCD;
    ASSERT_TRUE(driver().sendData(source, destination, bytes{0xAA, 0xBB}.data(), 2, true));
    std::string request = "1E 22 05 02 00 02 00 00 00 00 00 00 CD AB 03 00 01";
    for (int i = 17; i < 30; ++i) request += " 00";
    request += " 02 AA BB";
    EXPECT_TRUE(device.waitCommand(request));
    EXPECT_FALSE(driver().sendData(source, destination, bytes(CC2531::maxPayload + 1).data(), CC2531::maxPayload + 1, false));
}

// Data indications reach the callback with their addresses, PANs and payload; one with a wrong
// check byte or a payload length beyond its frame does not.
TEST_F(cc2531Driver, dataIndicationsAreDecodedAndBrokenOnesDropped) {
    struct seen {
        CC2531::addrInfo source, destination;
        bytes payload;
    };
    std::vector<seen> got;
    auto onData = [&](const CC2531::addrInfo& s, const CC2531::addrInfo& d, const uint8_t* p, int n) {
        got.push_back({s, d, bytes(p, p + n)});
    };
    device.indicate(2, {0x01, 0x00}, 2, {0xFF, 0xFF}, 0x0777, {0xFE, 0x41, 0x60}, true);   // wrong check byte
    device.indicate(2, {0x01, 0x00}, 3, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0777, {0xFE, 0x41, 0x60});
    device.indicate(0, {9, 8, 7, 6, 5, 4, 3, 2}, 2, {0x02, 0x00}, 0x0777, {0x41});
    device.sendBody({0x2C, 0x42, 0x85, 2, 1, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0x77, 0x07, 0x77, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9 /* says 9, has 0 */});
    ASSERT_TRUE(pollUntil([&] { return got.size() == 2 && driver().getBadIndications() == 1; }, onData));
    EXPECT_EQ(driver().getBadFrames(), 1u);
    EXPECT_EQ(got[0].source.mode, 2);
    EXPECT_EQ(bytes(got[0].source.address, got[0].source.address + 2), (bytes{0x01, 0x00}));
    EXPECT_EQ(got[0].destination.mode, 3);
    EXPECT_EQ(bytes(got[0].destination.address, got[0].destination.address + 8), (bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(got[0].source.panId, 0x0777);
    EXPECT_EQ(got[0].destination.panId, 0x0777);
    EXPECT_EQ(got[0].payload, (bytes{0xFE, 0x41, 0x60}));
    // A source mode other than 2 is taken as extended.
    EXPECT_EQ(got[1].source.mode, 3);
    EXPECT_EQ(bytes(got[1].source.address, got[1].source.address + 8), (bytes{9, 8, 7, 6, 5, 4, 3, 2}));
}

// An unanswered version request ends after the one-second idle time-out, also when the radio
// clock stands still.
TEST(cc2531Probe, silentPortIsNotACC2531) {
    for (bool frozen : {false, true}) {
        std::unique_ptr<radioClockHolder> clock;
        if (frozen) clock = std::make_unique<radioClockHolder>();
        cc2531Simulator device;
        device.setSilent(true);
        ASSERT_TRUE(device.start());
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(probeCC2531(device.path()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << frozen;
    }
    EXPECT_FALSE(probeCC2531("/dev/vq-no-such-port"));
}

// ---- CC2540 ------------------------------------------------------------------------------------

class cc2540Dongle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device.start());
        ASSERT_TRUE(probeCC2540(device.path()));
        itf = std::make_shared<lowLevelCC2540If>(device.path());
        ASSERT_TRUE(itf->init());
        driver = itf->getDriver();
        ASSERT_TRUE(eventuallyTrue([&] { return driver->getOwnAddress() == "00:1A:7D:DA:71:13"; }));
    }
    void TearDown() override { itf->close(); }
    size_t mark() { return device.commands().size(); }
    // The commands from a mark on, without the address configuration that every reset's answer
    // brings at a time of its own.
    std::vector<std::string> since(size_t from) {
        std::vector<std::string> out;
        for (const std::string& c : after(device.commands(), from))
            if (c.compare(0, 8, "03 FE 07") != 0) out.push_back(c);
        return out;
    }

    cc2540Simulator device;
    std::shared_ptr<lowLevelCC2540If> itf;
    std::shared_ptr<CC2540> driver;
};

// The version answer, then reset and the address read back: the address comes last byte first and
// goes back first byte first.
TEST_F(cc2540Dongle, addressIsReadAndConfiguredBack) {
    ASSERT_TRUE(device.waitCommand("03 FE 07 00 00 1A 7D DA 71 13"));
    EXPECT_EQ(device.commands(),
              (std::vector<std::string>{"01 10 00", "03 0C 00", "09 10 00", "03 FE 07 00 00 1A 7D DA 71 13"}));
    EXPECT_TRUE(driver->isCentral());
}

// The peripheral role advertises the name (cut to 29 bytes) and becomes discoverable; the central
// role stops after the device init.
TEST_F(cc2540Dongle, rolesAndAdvertisingData) {
    size_t from = mark();
    driver->setRole(false, "node");
    ASSERT_TRUE(device.waitCommand("06 FE 0A 00 00 00 00 00 00 00 00 07 00"));
    const std::string init = deviceInit("04");
    EXPECT_EQ(since(from),
              (std::vector<std::string>{"03 0C 00", "09 10 00", "08 FE 00", init, "07 FE 08 01 06 05 09 6E 6F 64 65",
                                        "08 FE 00", "06 FE 0A 00 00 00 00 00 00 00 00 07 00"}));
    EXPECT_FALSE(driver->isCentral());

    from = mark();
    driver->setRole(false, std::string(40, 'x'));
    ASSERT_TRUE(eventuallyTrue([&] { return since(from).size() >= 7; }));
    std::string data = "07 FE 21 01 1F 1E 09";
    for (int i = 0; i < 29; ++i) data += " 78";
    EXPECT_EQ(since(from)[4], data);
    EXPECT_EQ(driver->getDeviceName(), std::string(29, 'x'));

    from = mark();
    driver->setRole(true, "node");
    ASSERT_TRUE(eventuallyTrue([&] { return since(from).size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(since(from), (std::vector<std::string>{"03 0C 00", "09 10 00", deviceInit("08")}));
}

// Connect and disconnect move the link state; two successful loopback answers toggle the flag back;
// a scan lists every sighting; as peripheral a scan sends nothing.
TEST_F(cc2540Dongle, linksLoopbackAndScans) {
    size_t from = mark();
    EXPECT_FALSE(driver->connect("not-an-address"));
    ASSERT_TRUE(driver->connect("AA:BB:CC:DD:EE:FF"));
    ASSERT_TRUE(eventuallyTrue([&] { return driver->isConnected(); }));
    EXPECT_EQ(driver->getConnectionHandle(), cc2540Simulator::linkHandle);
    EXPECT_EQ(since(from), (std::vector<std::string>{"0A FE 03 FF FF 13", "09 FE 09 00 00 00 FF EE DD CC BB AA"}));
    driver->disconnect();
    ASSERT_TRUE(device.waitCommand("0A FE 03 42 00 13"));
    ASSERT_TRUE(eventuallyTrue([&] { return !driver->isConnected(); }));
    EXPECT_EQ(driver->getConnectionHandle(), 0);
    EXPECT_TRUE(device.waitCommand(deviceInit("08"))) << "a terminated link initialises the dongle again";

    device.setConnectStatus(0x3E);
    driver->connect("AA:BB:CC:DD:EE:FF");
    ASSERT_TRUE(device.waitCommandCount("09 FE 09 00 00 00 FF EE DD CC BB AA", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(driver->isConnected());

    EXPECT_FALSE(driver->isLoopback());
    driver->setLoopback(true);
    ASSERT_TRUE(eventuallyTrue([&] { return driver->isLoopback(); }));
    driver->setLoopback(false);
    ASSERT_TRUE(eventuallyTrue([&] { return !driver->isLoopback(); }));
    device.setLoopbackStatus(1);
    driver->setLoopback(true);
    ASSERT_TRUE(device.waitCommand("02 18 01 01"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(driver->isLoopback()) << "a failed answer changes nothing";

    device.setDevices({{{0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00}, 0}, {{0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, 1},
                       {{0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00}, 0}});
    driver->scan();
    // Scanning, unless a loaded machine let the simulated dongle answer the whole scan already.
    EXPECT_TRUE(driver->isScanning() || driver->getScanList().size() == 3u);
    ASSERT_TRUE(device.waitCommand("04 FE 03 03 01 00"));
    ASSERT_TRUE(eventuallyTrue([&] { return !driver->isScanning(); }));
    auto seen = driver->getScanList();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].address, "00:1A:7D:DA:71:13");
    EXPECT_EQ(seen[1].address, "01:02:03:04:05:06");
    EXPECT_EQ(seen[1].type, 1);
    EXPECT_EQ(seen[2].address, seen[0].address);

    driver->setRole(false, "p");
    ASSERT_TRUE(device.waitCommandCount("06 FE 0A 00 00 00 00 00 00 00 00 07 00", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t sent = since(0).size();
    driver->scan();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(since(0).size(), sent);
    EXPECT_EQ(driver->getScanList().size(), 3u);
}

// An event of parameter length 0 is three bytes; a run of bytes is cut into events by their
// lengths whatever the reads bring.
TEST(hciEvents, eventsAreCutByTheirLengths) {
    const bytes stream = {0x04, 0x0E, 0x00, 0x04, 0xFF, 0x02, 0x01, 0x06, 0x04, 0x0E, 0x01};
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        hciEventAssembler assembler;
        std::vector<bytes> got;
        for (size_t i = 0; i < stream.size(); ++i)
            if (assembler.take(stream[i])) got.push_back(assembler.event());
        EXPECT_EQ(got, (std::vector<bytes>{{0x04, 0x0E, 0x00}, {0x04, 0xFF, 0x02, 0x01, 0x06}}));
        EXPECT_TRUE(assembler.inEvent());
        CC2540 driver("/dev/vq-no-port", nullptr);
        driver.scan();
        driver.takeInput(stream.data(), cut);
        driver.takeInput(stream.data() + cut, stream.size() - cut);
        EXPECT_FALSE(driver.isScanning()) << "the discovery-done event came through, cut at " << cut;
    }
}

// ---- CC2640 ------------------------------------------------------------------------------------

namespace {

// The CP2110 bridge in the process: reports handed in by the test, writes kept.
class fakeBridge : public hidTransport {
public:
    struct shared {
        std::mutex m;
        std::condition_variable changed;
        std::deque<bytes> input;
        std::vector<bytes> written;
        bool open = false;
        int exits = 0;
        bool failOpen = false;
        bool failWrites = false;
    };
    explicit fakeBridge(std::shared_ptr<shared> s) : state(std::move(s)) {}
    bool open(const std::string& path) override {
        std::lock_guard g(state->m);
        if (state->failOpen || path != "/dev/hidraw-test") return false;
        return state->open = true;
    }
    int read(uint8_t* buffer, size_t size, int timeoutMs) override {
        std::unique_lock g(state->m);
        if (!state->changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !state->input.empty(); }))
            return 0;
        bytes report = state->input.front();
        state->input.pop_front();
        size_t n = std::min(size, report.size());
        std::copy(report.begin(), report.begin() + long(n), buffer);
        return int(n);
    }
    int write(const uint8_t* data, size_t length) override {
        std::lock_guard g(state->m);
        if (state->failWrites) return -1;
        state->written.emplace_back(data, data + length);
        state->changed.notify_all();
        return int(length);
    }
    std::string lastError() override { return "fake"; }
    void close() override {
        std::lock_guard g(state->m);
        state->open = false;
    }
    void exit() override {
        std::lock_guard g(state->m);
        ++state->exits;
    }

private:
    std::shared_ptr<shared> state;
};

bytes report(const std::string& text, int count = -1) {
    bytes r{uint8_t(count < 0 ? text.size() : size_t(count))};
    r.insert(r.end(), text.begin(), text.end());
    return r;
}

} // namespace

class cc2640Module : public ::testing::Test {
protected:
    void feed(const bytes& r) {
        std::lock_guard g(bridge->m);
        bridge->input.push_back(r);
        bridge->changed.notify_all();
    }
    std::vector<std::string> commands() {
        std::lock_guard g(bridge->m);
        std::vector<std::string> out;
        for (const bytes& w : bridge->written) {
            EXPECT_EQ(size_t(w[0]) + 1, w.size()) << "count byte";
            EXPECT_EQ(std::string(w.end() - 2, w.end()), "\r\n");
            out.emplace_back(w.begin() + 1, w.end() - 2);
        }
        return out;
    }
    bool waitCommands(size_t n) {
        return eventuallyTrue([&] { return commands().size() >= n; });
    }

    std::shared_ptr<fakeBridge::shared> bridge = std::make_shared<fakeBridge::shared>();
};

// The start-up dialogue runs by itself through the interface's reader: +RDY, AT+LAS=0, AT+NM?, and
// the answer makes the module central with its address; then a scan.
TEST_F(cc2640Module, dialogueGivesRoleAndAddress) {
    auto itf = std::make_shared<lowLevelCC2640If>("/dev/hidraw-test", std::make_unique<fakeBridge>(bridge));
    ASSERT_TRUE(itf->init());
    auto driver = itf->getDriver();
    EXPECT_FALSE(driver->scan()) << "not central before the answer";
    feed(report("+RDY\r\n"));
    ASSERT_TRUE(waitCommands(2));
    feed(report("AT+LAS=0\r\nOK\r\n"));
    ASSERT_TRUE(waitCommands(3));
    feed(report("+NM:DXM,Tag"));   // a line cut over two reports
    feed(report(",A1B2C3D4E5F6,1\r\n"));
    ASSERT_TRUE(eventuallyTrue([&] { return driver->isCentral(); }));
    EXPECT_EQ(driver->getOwnAddress(), "A1:B2:C3:D4:E5:F6");
    ASSERT_TRUE(driver->scan());
    EXPECT_TRUE(driver->isScanning());
    EXPECT_EQ(commands(), (std::vector<std::string>{"AT+ORGL", "AT+LAS=0", "AT+NM?", "AT+LSCAN"}));
    itf->close();
    std::lock_guard g(bridge->m);
    EXPECT_FALSE(bridge->open);
    EXPECT_EQ(bridge->exits, 1);
}

// Reports handled one line per report, a count byte beyond the report clamped, a run of 1024
// characters without a line end discarded, a "+NM:" line of another form or role.
TEST_F(cc2640Module, reportsAndLines) {
    CC2640 driver("/dev/hidraw-test", nullptr, std::make_unique<fakeBridge>(bridge));
    ASSERT_TRUE(driver.open());
    const bytes two = report("+NM:DXM,a,A1B2C3D4E5F6,b\r\n+RDY\r\n");
    driver.takeReport(two.data(), int(two.size()));
    EXPECT_TRUE(driver.isCentral());
    EXPECT_EQ(commands().size(), 1u) << "the second line waits for the next report";
    driver.takeReport(report("").data(), 1);
    EXPECT_EQ(commands().back(), "AT+LAS=0");

    bytes clamped = report("+NM:SLV,a,010203040506,b\r\n", 200);
    driver.takeReport(clamped.data(), int(clamped.size()));
    EXPECT_FALSE(driver.isCentral());
    EXPECT_EQ(driver.getOwnAddress(), "01:02:03:04:05:06");
    driver.takeReport(report("+NM:DXM,a,ABC,b\r\n").data(), 18);
    EXPECT_TRUE(driver.isCentral());
    EXPECT_EQ(driver.getOwnAddress(), "01:02:03:04:05:06") << "a short address changes nothing";
    driver.takeReport(report("+NM:SLV only\r\n").data(), 15);
    EXPECT_TRUE(driver.isCentral()) << "a line of another form changes nothing";

    for (int i = 0; i < 17; ++i) driver.takeReport(report(std::string(61, 'z')).data(), 62);
    EXPECT_EQ(driver.getDiscardedLines(), 1u);
    driver.takeReport(report("+RDY\r\n").data(), 7);
    EXPECT_EQ(commands().back(), "AT+LAS=0");
    EXPECT_EQ(commands().size(), 3u);

    EXPECT_FALSE(driver.sendCommand(std::string(62, 'A')));
    {
        std::lock_guard g(bridge->m);
        bridge->failWrites = true;
    }
    EXPECT_FALSE(driver.sendCommand("AT"));
    CC2640 unopened("/dev/hidraw-other", nullptr, std::make_unique<fakeBridge>(bridge));
    EXPECT_FALSE(unopened.open());
}

// ---- NRF52840 ----------------------------------------------------------------------------------

// "evt:data" with 0A0B0C gives the status "data" and three bytes; reports are taken line by line
// wherever the reads cut them, two data reports in one read both arrive, text without a line end
// is taken when a read brings nothing.
TEST(nrf52840Reports, markersAreHandledPerLine) {
    struct caseRow {
        std::vector<std::string> reads;   // "" is a read that brought nothing
        std::vector<std::string> statuses;
        std::vector<bytes> data;
    };
    const caseRow rows[] = {
        {{"evt:data 0A0B0C\r\n"}, {"data"}, {{0x0A, 0x0B, 0x0C}}},
        {{"evt:da", "ta 0A0", "B0C\r\n"}, {"data"}, {{0x0A, 0x0B, 0x0C}}},
        {{"evt:data 01\r\nevt:data 0203\r\n"}, {"data", "data"}, {{0x01}, {0x02, 0x03}}},
        {{"evt:data ABC\r\n"}, {"data"}, {{0xAB, 0x0C}}},
        {{"evt:data"}, {}, {}},
        {{"evt:data", ""}, {"data"}, {{}}},
        {{"evt:tx:4\r\nuart:~$ evt:rd"}, {"data_out"}, {}},
    };
    for (const caseRow& row : rows) {
        NRF52840 driver("/dev/vq-no-port", nullptr);
        std::vector<std::string> statuses;
        std::vector<bytes> data;
        driver.setStatusCallback([&](const std::string& s) { statuses.push_back(s); });
        for (const std::string& read : row.reads)
            driver.takeInput(read.data(), int(read.size()), [&](const uint8_t* p, int n) { data.emplace_back(p, p + n); });
        EXPECT_EQ(statuses, row.statuses) << row.reads[0];
        EXPECT_EQ(data, row.data) << row.reads[0];
    }
}

class nrf52840Dongle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device.start());
        ASSERT_TRUE(probeNRF52840(device.path()));
        itf = std::make_shared<lowLevelNRF52840If>(device.path());
        driver = itf->getDriver();
        driver->setStatusCallback([this](const std::string& s) { statuses.add(s); });
        ASSERT_TRUE(itf->init());
    }
    void TearDown() override { itf->close(); }

    nrf52840Simulator device;
    std::shared_ptr<lowLevelNRF52840If> itf;
    std::shared_ptr<NRF52840> driver;
    test::eventLog statuses;
};

std::string roleOf(lowLevelIf& itf) {
    std::string listing = itf.get();
    size_t at = listing.find(" Role ");
    return at == std::string::npos ? std::string() : listing.substr(at + 6, 1);
}

// "ble id" answers "l7tr"; the role reads 1 until the dongle reports the master role; a
// connection runs through evt:c:, l2cap_setup, evt:s:, evt:rd and ble receive; data goes out as
// hex while the channel is up; stop while connected first releases the channel and resets only
// after evt:d:.
TEST_F(nrf52840Dongle, connectionRunsThroughTheShell) {
    EXPECT_EQ(device.commands()[0], "ble id");
    EXPECT_TRUE(device.waitCommand("ble role"));
    EXPECT_EQ(roleOf(*itf), "1");
    EXPECT_EQ(itf->get().substr(itf->get().size() - 1), "\n");

    driver->send(bytes{1, 2}.data(), 2);   // no channel yet: dropped
    EXPECT_FALSE(driver->connect("AA:BB:CC:DD:EE"));
    ASSERT_TRUE(driver->connect("AA:BB:CC:DD:EE:FF"));
    ASSERT_TRUE(statuses.waitFor("ready"));
    EXPECT_EQ(statuses.all(), (std::vector<std::string>{"connected", "l2cap_setup", "ready"}));
    EXPECT_TRUE(device.waitCommand("ble receive"));
    auto commands = device.commands();
    auto at = std::find(commands.begin(), commands.end(), "ble connect AA:BB:CC:DD:EE:FF");
    ASSERT_NE(at, commands.end());
    EXPECT_EQ(*(at + 1), "ble l2cap_setup");
    EXPECT_TRUE(driver->isConnected());
    EXPECT_TRUE(driver->isL2capUp());

    driver->send(bytes{0x0A, 0xFF}.data(), 2);
    EXPECT_TRUE(device.waitCommand("ble send 0AFF"));
    EXPECT_TRUE(statuses.waitFor("data_out"));
    EXPECT_EQ(device.sentPayloads(), std::vector<std::string>{"0AFF"});

    driver->stop();
    EXPECT_TRUE(device.waitCommand("ble l2cap_release"));
    EXPECT_TRUE(statuses.waitFor("disconnected"));
    EXPECT_TRUE(device.waitCommand("ble reset"));
    commands = device.commands();
    EXPECT_LT(std::find(commands.begin(), commands.end(), "ble disconnect 0"),
              std::find(commands.begin(), commands.end(), "ble reset"));
    EXPECT_FALSE(driver->isConnected());
    EXPECT_FALSE(driver->isL2capUp());

    device.setMaster(true);
    driver->queryRole();
    ASSERT_TRUE(eventuallyTrue([&] { return driver->isMaster(); }));
    EXPECT_EQ(roleOf(*itf), "0");
    driver->stop();
    EXPECT_TRUE(device.waitCommand("ble scan_stop"));
}

// A scan lists its devices after the pause and each entry stops the scan once; a field without
// a colon is skipped.
TEST_F(nrf52840Dongle, scanListsDevices) {
    driver->setDelays(300, 300);
    device.setScanned({"0:AA:BB:CC:DD:EE:01", "1:AA:BB:CC:DD:EE:02", "7:AA:BB:CC:DD:EE:03", "junk"});
    driver->scan();
    EXPECT_TRUE(driver->isScanning());
    ASSERT_TRUE(device.waitCommand("ble list"));
    ASSERT_TRUE(device.waitCommandCount("ble scan_stop", 3));
    ASSERT_TRUE(eventuallyTrue([&] { return !driver->isScanning() && driver->getScanList().size() == 3; }));
    auto seen = driver->getScanList();
    EXPECT_EQ(seen[0].address, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(seen[0].type, 0);
    EXPECT_EQ(seen[1].type, 1);
    EXPECT_EQ(seen[2].type, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(device.countCommand("ble scan_stop"), 3u);
}

// A command of 250 characters leaves in three pieces, 100 ms apart; the advertising that set_address
// arms is cancelled when the driver goes away before it is due.
TEST(nrf52840Shell, longCommandsArePacedAndDelayedActionsEndWithTheDriver) {
    chunkRecorder port;
    ASSERT_TRUE(port.start());
    std::chrono::steady_clock::time_point leaving;
    {
        NRF52840 driver(port.path(), nullptr);
        ASSERT_TRUE(driver.open());
        const auto sending = std::chrono::steady_clock::now();
        driver.sendLine(std::string(250, 'x'));
        ASSERT_TRUE(eventuallyTrue([&] { return port.all().size() == 254; }));
        // A read may come late and take two pieces at once, never early: every read ends on
        // the end of a piece, and the bytes of piece n are not there before n pauses went by.
        size_t seen = 0;
        for (const auto& chunk : port.chunks()) {
            seen += chunk.bytes.size();
            EXPECT_TRUE(seen == 100 || seen == 200 || seen == 254) << "a read ends inside a piece at " << seen;
            const auto pauses = std::chrono::milliseconds(100 * ((seen - 1) / 100));
            EXPECT_GE(chunk.at - sending, pauses) << "bytes up to " << seen << " came too soon";
        }

        EXPECT_FALSE(driver.setAddress("11:22:33"));
        ASSERT_TRUE(driver.setAddress("11:22:33:44:55:66"));
        leaving = std::chrono::steady_clock::now();
    }
    // The driver went at once: the advertising two seconds on never runs.
    EXPECT_LT(std::chrono::steady_clock::now() - leaving, std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(port.all().find("ble adv"), std::string::npos);
    EXPECT_NE(port.all().find("ble set_address 11:22:33:44:55:66"), std::string::npos);
}
