// The serial port base and the RYLR896 and SIM7080G drivers, each against a simulator of its
// device on a pseudo-terminal that cuts its reports into pieces and puts unrelated lines between
// them; and the reassembly of reports on its own.
#include "link/RYLR896.h"
#include "link/SIM7080g.h"
#include "link/lowLevelDongleIf.h"
#include "link/radioText.h"
#include "link/radioTestUtil.h"
#include "sim/rylr896Simulator.h"
#include "sim/sim7080gSimulator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vq;
using vq::sim::rylr896Simulator;
using vq::sim::sim7080gSimulator;
using vq::test::eventuallyTrue;
using vq::test::radioClockHolder;

namespace {

// Calls poll until the condition holds (the interface's reader thread does this in a loop).
template <class driver, class callback>
bool pollUntil(driver& d, const callback& onData, const std::function<bool()>& condition, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        d.poll(onData);
    }
    return true;
}

} // namespace

// ---- reassembly ----------------------------------------------------------------------------------

// Every cut of a stream of reports gives the same lines and payloads, also when a payload holds
// line ends and commas of its own.
TEST(radioText, reportsComeOutWholeWhereverTheReadsCut) {
    const std::string stream = "+OK\r\n+RCV=50,5,HELLO,-99,40\r\n+READY\r\n+RCV=7,7,a\r\n,b\rc,-1,2\r\n";
    const std::vector<std::string> expected = {"L+OK", "DHELLO", "L,-99,40", "L+READY", "Da\r\n,b\rc", "L,-1,2"};
    for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
        for (size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 7) {
            radioTextAssembler assembler("+RCV=", 1);
            std::vector<std::string> got;
            auto drain = [&] {
                radioReport r;
                while (assembler.next(r)) got.push_back((r.what == radioReport::data ? "D" : "L") + r.text);
            };
            // (a read of no bytes would say that the module fell quiet: pieces are never empty)
            for (auto [from, to] : {std::pair{size_t(0), cut1}, {cut1, cut2}, {cut2, stream.size()}}) {
                if (to == from) continue;
                assembler.feed(stream.data() + from, to - from);
                drain();
            }
            ASSERT_EQ(got, expected) << "cuts at " << cut1 << " and " << cut2;
        }
    }
}

TEST(radioText, falseCountsLongLinesAndBrokenReports) {
    struct caseRow {
        const char* name;
        std::vector<std::string> reads;   // "" is a read that brought nothing
        std::vector<std::string> expected;
    };
    const caseRow rows[] = {
        // A count larger than what came: the payload waits, then takes what is there.
        {"count beyond the bytes", {"+CARECV: 100,HELLO\r\n", ""}, {"DHELLO\r\n!"}},
        {"count that fits", {"+CARECV: 5,HELLO\r\nOK\r\n"}, {"DHELLO", "LOK"}},
        {"negative count", {"+CARECV: -3,xyz\r\n"}, {"D", "Lxyz"}},
        {"no comma before the line end", {"+CARECV: 0\r\nOK\r\n"}, {"L+CARECV: 0", "LOK"}},
        // A line without its end waits through quiet reads until the end comes.
        {"line cut by the time-out", {"+CGREG: 0", "", "", ",5\r\n"}, {"L+CGREG: 0,5"}},
        // Text without a line end that outgrows one read is thrown away; what follows is read.
        {"over-long line", {std::string(1024, 'x'), "y\r\nOK\r\n"}, {"Ly", "LOK"}},
        {"text before a report", {"junk+CARECV: 2,ab\r\n"}, {"Ljunk", "Dab"}},
    };
    for (const caseRow& row : rows) {
        radioTextAssembler assembler("+CARECV:", 0);
        std::vector<std::string> got;
        for (const std::string& read : row.reads) {
            assembler.feed(read.data(), read.size());
            radioReport r;
            while (assembler.next(r))
                got.push_back((r.what == radioReport::data ? "D" : "L") + r.text + (r.clamped ? "!" : ""));
        }
        EXPECT_EQ(got, row.expected) << row.name;
    }
}

// ---- serial port -------------------------------------------------------------------------------

// Raw mode: CR and LF pass unchanged in both directions; a read ends after the read time-out
// with what came; a port that is not open cannot be closed again.
TEST(serialDevice, rawBytesBothWaysAndBoundedReads) {
    sim::ptySimulator::options whole;
    whole.split = false;
    whole.noise = false;
    rylr896Simulator device(whole);
    ASSERT_TRUE(device.start());
    serialDevice port(device.path());
    EXPECT_FALSE(port.close());
    ASSERT_TRUE(port.open());

    // A line end the module sees exactly as written (the simulator splits commands at CR LF).
    EXPECT_TRUE(port.write("AT+VER?\r\n", 9));
    ASSERT_TRUE(device.waitCommand("AT+VER?"));
    device.writeRaw("a\rb\nc\r\n");
    char buffer[64];
    auto start = std::chrono::steady_clock::now();
    int got = port.read(buffer, sizeof buffer);
    auto took = std::chrono::steady_clock::now() - start;
    // The answer to AT+VER? and the raw bytes, untranslated.
    std::string text(buffer, size_t(got));
    EXPECT_NE(text.find("+VER="), std::string::npos) << text;
    EXPECT_NE(text.find("a\rb\nc\r\n"), std::string::npos);
    EXPECT_EQ(buffer[got], '\0');
    EXPECT_LT(took, std::chrono::milliseconds(800));

    // Nothing comes: the read gives up after about 100 ms, not the 1000 ms cap.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.read(buffer, sizeof buffer), 0);
    took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(90));
    EXPECT_LT(took, std::chrono::milliseconds(800));

    // Size 1 asks for nothing; exactly size - 1 bytes still leave room for the zero byte.
    EXPECT_EQ(port.read(buffer, 1), 0);
    device.writeRaw("12345");
    char five[6];
    EXPECT_TRUE(eventuallyTrue([&] { return port.readAvailable(five, 6, 100) == 5; }));
    EXPECT_EQ(std::string(five), "12345");

    EXPECT_TRUE(port.close());
    EXPECT_FALSE(port.close());
    EXPECT_FALSE(port.write("x", 1));

    serialDevice notATerminal("/dev/null");
    EXPECT_FALSE(notATerminal.open());
    serialDevice missing("/dev/vq-no-such-port");
    EXPECT_FALSE(missing.open());
}

// A port closed while another thread's write waits for room (a layer sending while its interface
// closes): the bytes never reach a file that gets the port's descriptor number afterwards.
TEST(serialDevice, closeDuringAWriteLeavesTheNextFileAlone) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    serialDevice port(name);
    ASSERT_TRUE(port.open());
    // The port's descriptor: the one that leads to the terminal.
    int portFd = -1;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == name)
            portFd = std::stoi(entry.path().filename().string());
    }
    ASSERT_GE(portFd, 0);

    // Nobody reads the other end: the write fills the terminal's buffer and waits for room.
    const std::string big(1 << 20, 'x');
    std::thread writer([&] { port.write(big.data(), big.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    port.close();
    char pattern[] = "/tmp/vq-serial-reuse-XXXXXX";
    int file = mkstemp(pattern);
    ASSERT_GE(file, 0);
    ::unlink(pattern);
    // Room comes now: a write still going on would go on into whatever holds its number.
    fcntl(master, F_SETFL, O_NONBLOCK);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    char drain[65536];
    while (std::chrono::steady_clock::now() < end)
        if (::read(master, drain, sizeof drain) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    writer.join();
    struct stat st {};
    ASSERT_EQ(fstat(file, &st), 0);
    if (file != portFd) GTEST_SKIP() << "the file did not get the port's descriptor number";
    EXPECT_EQ(st.st_size, 0);
    ::close(file);
    ::close(master);
}

// ---- RYLR896 -----------------------------------------------------------------------------------

TEST(rylr896, identifiesOnlyAnRylr896) {
    rylr896Simulator module;
    sim7080gSimulator modem;
    rylr896Simulator silent;
    silent.setSilent(true);
    ASSERT_TRUE(module.start() && modem.start() && silent.start());
    EXPECT_TRUE(probeRYLR896(module.path()));
    EXPECT_FALSE(probeRYLR896(modem.path()));
    EXPECT_FALSE(probeRYLR896(silent.path()));
    EXPECT_FALSE(probeRYLR896("/dev/vq-no-such-port"));
}

TEST(rylr896, configureSendAndReadiness) {
    radioClockHolder clock;
    rylr896Simulator module;
    ASSERT_TRUE(module.start());
    RYLR896 driver(module.path(), nullptr);
    ASSERT_TRUE(driver.open());
    EXPECT_FALSE(driver.isReady());   // not before five quiet seconds

    ASSERT_TRUE(driver.configure(6, 10, 12, 1, 4, 7, 1));
    const std::vector<std::string> configuration = {"AT+RESET",         "AT+MODE=0", "AT+ADDRESS=10", "AT+NETWORKID=6",
                                                    "AT+BAND=915000000", "AT+PARAMETER=12,7,1,4"};
    ASSERT_TRUE(module.waitCommand("AT+PARAMETER=12,7,1,4"));
    EXPECT_EQ(module.commands(), configuration);
    // Low eight bits of the network id and the radio values.
    module.clearCommands();
    driver.configure(0x1ff, 3, 0x107, 1, 4, 9, 1);
    EXPECT_TRUE(module.waitCommand("AT+NETWORKID=255"));
    EXPECT_TRUE(module.waitCommand("AT+PARAMETER=7,9,1,4"));

    clock.advance(5);
    EXPECT_FALSE(driver.isReady());   // more than five seconds, not five
    clock.advance(1);
    EXPECT_TRUE(driver.isReady());

    const std::string hello = "hello";
    EXPECT_TRUE(driver.send(0, reinterpret_cast<const uint8_t*>(hello.data()), 5));
    EXPECT_TRUE(module.waitCommand("AT+SEND=0,5,hello"));
    EXPECT_FALSE(driver.isReady());
    // A payload with line ends of its own goes out as it is.
    const std::string binary("\r\n\0\xff,", 5);
    EXPECT_TRUE(driver.send(65535, reinterpret_cast<const uint8_t*>(binary.data()), 5));
    EXPECT_TRUE(eventuallyTrue([&] { return module.sentPayloads().size() == 2; }));
    EXPECT_EQ(module.sentPayloads()[1].payload, binary);
    EXPECT_EQ(module.sentPayloads()[1].address, 65535u);

    driver.serialDevice::close();
    EXPECT_FALSE(driver.send(0, reinterpret_cast<const uint8_t*>(hello.data()), 5));
}

// Received payloads arrive whole though the module's reports come in pieces with other lines
// between them; each poll hands out what it completed.
TEST(rylr896, receivedReportsAreReassembled) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        sim::ptySimulator::options settings;
        settings.seed = seed;
        rylr896Simulator module(settings);
        ASSERT_TRUE(module.start());
        RYLR896 driver(module.path(), nullptr);
        ASSERT_TRUE(driver.open());
        std::vector<std::string> payloads;
        auto onPayload = [&](const uint8_t* p, int n) { payloads.emplace_back(reinterpret_cast<const char*>(p), size_t(n)); };
        module.receive(50, "HELLO");
        module.receive(7, std::string("a\r\n,b", 5));
        module.receive(8, std::string(240, 'z'));
        ASSERT_TRUE(pollUntil(driver, onPayload, [&] { return payloads.size() == 3; })) << "seed " << seed;
        EXPECT_EQ(payloads[0], "HELLO");
        EXPECT_EQ(payloads[1], std::string("a\r\n,b", 5));
        EXPECT_EQ(payloads[2], std::string(240, 'z'));
        EXPECT_EQ(driver.getClampedReports(), 0u);

        // A report whose count says more than comes: the bytes that came, once the module is quiet.
        payloads.clear();
        module.writeRaw("+RCV=9,200,short,-99,40\r\n");
        ASSERT_TRUE(pollUntil(driver, onPayload, [&] { return payloads.size() == 1; }));
        EXPECT_EQ(payloads[0], "short,-99,40\r\n");
        EXPECT_EQ(driver.getClampedReports(), 1u);
    }
}

// ---- SIM7080G ----------------------------------------------------------------------------------

struct statusRecord {
    std::mutex m;
    std::vector<int> statuses;
    static void callback(int status, void* self) {
        auto* r = static_cast<statusRecord*>(self);
        std::lock_guard g(r->m);
        r->statuses.push_back(status);
    }
    std::vector<int> all() {
        std::lock_guard g(m);
        return statuses;
    }
};

TEST(sim7080g, identifiesOnlyASim7080g) {
    sim7080gSimulator modem;
    rylr896Simulator module;
    ASSERT_TRUE(modem.start() && module.start());
    EXPECT_TRUE(probeSIM7080g(modem.path()));
    EXPECT_FALSE(probeSIM7080g(module.path()));
}

// The chain CGREG -> CGNAPN -> CPSI -> CNACT=0,1 -> CNACT? runs on the modem's reports alone and
// ends with the address, the status callback and the server socket; registration on the home
// network (state 1) counts as well as roaming (5); another state unregisters.
TEST(sim7080g, registrationChainBringsTheDataContextUp) {
    for (int state : {5, 1}) {
        radioClockHolder clock;
        sim7080gSimulator modem;
        modem.setRegistration(state);
        ASSERT_TRUE(modem.start());
        SIM7080g driver(modem.path(), nullptr);
        ASSERT_TRUE(driver.open());
        statusRecord record;
        driver.setStatusCallback(&statusRecord::callback, &record);
        driver.setLocalPort(5683);
        ASSERT_TRUE(driver.setNetworkMode(true));
        EXPECT_TRUE(modem.waitCommand("AT+CMNB=2"));

        auto nothing = [](const uint8_t*, int) {};
        // No queries while inactive.
        for (int i = 0; i < 3; ++i) driver.poll(nothing);
        EXPECT_EQ(modem.countCommand("AT+CGREG?"), 0u);

        driver.setActive(true);
        ASSERT_TRUE(pollUntil(driver, nothing, [&] {
            auto a = driver.getAddresses();
            return !a.empty() && modem.countCommand("AT+CASERVER=0,0,\"UDP\",5683,1") >= 1;
        })) << "state " << state;
        EXPECT_EQ(driver.getAddresses(), std::vector<std::string>{"10.64.1.7"});
        EXPECT_EQ(driver.getStatus(), 1);
        EXPECT_EQ(driver.getApn(), "\"iot.example\"");
        EXPECT_EQ(driver.getSystemMode(), "LTE NB-IOT");
        auto commands = modem.commands();
        auto at = [&](const std::string& c) { return std::find(commands.begin(), commands.end(), c) - commands.begin(); };
        EXPECT_LT(at("AT+CGREG?"), at("AT+CGNAPN"));
        EXPECT_LT(at("AT+CGNAPN"), at("AT+CPSI?"));
        EXPECT_LT(at("AT+CPSI?"), at("AT+CNACT=0,1"));
        EXPECT_LT(at("AT+CNACT=0,1"), at("AT+CNACT?"));
        std::vector<int> statuses = record.all();
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.front(), 1);

        // The queries come again only once the clock passed five more seconds.
        size_t queries = modem.countCommand("AT+CGREG?");
        for (int i = 0; i < 3; ++i) driver.poll(nothing);
        EXPECT_EQ(modem.countCommand("AT+CGREG?"), queries);
        clock.advance(6);
        modem.setRegistration(2);
        ASSERT_TRUE(pollUntil(driver, nothing, [&] { return driver.getStatus() == 0; }));
        EXPECT_EQ(record.all().back(), 0);

        driver.resetState();
        EXPECT_FALSE(driver.isActive());
        size_t before = record.all().size();
        modem.report("+CGREG: 0,5");
        for (int i = 0; i < 3; ++i) driver.poll(nothing);
        EXPECT_EQ(record.all().size(), before) << "a reset driver reports to nobody";
    }
}

TEST(sim7080g, datagramsThroughTheModemsSockets) {
    sim7080gSimulator modem;
    ASSERT_TRUE(modem.start());
    SIM7080g driver(modem.path(), nullptr);
    ASSERT_TRUE(driver.open());
    const std::string a = "first", b = "second", c = "third";
    auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    EXPECT_TRUE(driver.sendTo("10.0.0.9", "5683", bytes(a), int(a.size())));
    EXPECT_TRUE(driver.sendTo("10.0.0.9", "5683", bytes(b), int(b.size())));
    EXPECT_TRUE(driver.sendTo("10.0.0.9", "5684", bytes(c), int(c.size())));
    ASSERT_TRUE(eventuallyTrue([&] { return modem.sentDatagrams().size() == 3; }));
    EXPECT_EQ(modem.countCommand("AT+CAOPEN= 1,0,\"UDP\",\"10.0.0.9\",5683"), 1u);
    EXPECT_EQ(modem.countCommand("AT+CAOPEN= 2,0,\"UDP\",\"10.0.0.9\",5684"), 1u);
    auto sent = modem.sentDatagrams();
    EXPECT_EQ(sent[0].connection, 1);
    EXPECT_EQ(sent[1].data, "second");
    EXPECT_EQ(sent[2].connection, 2);
    EXPECT_EQ(sent[2].port, "5684");
    EXPECT_TRUE(driver.isActive());

    // Destinations that would change the command are not sent.
    for (const char* host : {"10.0.0.9\"", "a\r\nAT+CNACT=0,0", "", "-bad.example", "x..y"})
        EXPECT_FALSE(driver.sendTo(host, "5683", bytes(a), 1)) << host;
    for (const char* port : {"0", "65536", "53,1", "", "5683\r"})
        EXPECT_FALSE(driver.sendTo("10.0.0.9", port, bytes(a), 1)) << port;
    EXPECT_TRUE(driver.sendTo("coap.example-host.org", "5683", bytes(a), 1));
    EXPECT_TRUE(driver.sendTo("fe80::1", "5683", bytes(a), 1));

    // A datagram that arrives is fetched and handed over whole.
    std::vector<std::string> received;
    auto onData = [&](const uint8_t* p, int n) { received.emplace_back(reinterpret_cast<const char*>(p), size_t(n)); };
    modem.deliver(1, "HELLO");
    modem.deliver(2, std::string("x\r\ny,z", 6));
    ASSERT_TRUE(pollUntil(driver, onData, [&] { return received.size() == 2; }));
    EXPECT_EQ(received[0], "HELLO");
    EXPECT_EQ(received[1], std::string("x\r\ny,z", 6));
    EXPECT_EQ(modem.countCommand("AT+CARECV=1,1000"), 1u);

    driver.setLocalPort(5683);
    modem.clearCommands();
    driver.close();
    // The server socket, then the connections in the order of their destinations' texts.
    const std::vector<std::string> closing = {"AT+CACLOSE=0", "AT+CACLOSE=1", "AT+CACLOSE=2", "AT+CACLOSE=3",
                                              "AT+CACLOSE=4", "AT+CNACT=0,0"};
    ASSERT_TRUE(modem.waitCommand("AT+CNACT=0,0"));
    auto commands = modem.commands();   // a query's answer may still have been on its way
    auto first = std::find(commands.begin(), commands.end(), "AT+CACLOSE=0");
    EXPECT_EQ(std::vector<std::string>(first, commands.end()), closing);
    // Closed connections are forgotten: the next datagram opens its connection again.
    modem.clearCommands();
    EXPECT_TRUE(driver.sendTo("10.0.0.9", "5683", bytes(a), 1));
    EXPECT_TRUE(modem.waitCommand("AT+CAOPEN= 1,0,\"UDP\",\"10.0.0.9\",5683"));
}
