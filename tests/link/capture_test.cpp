// Capture interfaces on veth pairs in a network namespace of the test's own: frames that the
// kernel sends from the peer end climb to the layer above, frames sent down reach the peer end
// (checked with tcpdump), the 1514-byte limit holds both ways, and the enumeration lists the
// Ethernet devices, the OS-only adapters and the virtual media.
#include "link/lowLevelIf.h"
#include "link/lowLevelIfList.h"
#include "link/lowLevelVirtualIf.h"
#include "link/linkTestUtil.h"
#include "core/util/textConversion.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

using namespace vq;
using vq::test::frameOf;
using vq::test::netnsFixture;
using vq::test::recordLayer;

namespace {

constexpr uint16_t testEtherType = 0x88b5;   // local experimental: nothing else sends it

std::vector<uint8_t> testFrame(int length, uint8_t marker) {
    std::vector<uint8_t> f(size_t(length), marker);
    for (int i = 0; i < 6; ++i) f[size_t(i)] = 0xff;   // broadcast
    uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x42};
    std::copy(source, source + 6, f.begin() + 6);
    f[12] = testEtherType >> 8;
    f[13] = testEtherType & 0xff;
    return f;
}

bool isTestFrame(const std::vector<uint8_t>& f) {
    return f.size() >= 14 && f[12] == (testEtherType >> 8) && f[13] == (testEtherType & 0xff);
}

// Sends whole frames out of a device through a packet socket: the kernel transmits them.
class frameSender {
public:
    explicit frameSender(const std::string& device) {
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        address.sll_family = AF_PACKET;
        address.sll_ifindex = int(if_nametoindex(device.c_str()));
        address.sll_halen = 6;
    }
    ~frameSender() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::vector<uint8_t>& f) {
        return sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
               ssize_t(f.size());
    }

private:
    int fd = -1;
    sockaddr_ll address{};
};

// A frame that carries its number in the four bytes after the header.
std::vector<uint8_t> numberedFrame(uint32_t number) {
    std::vector<uint8_t> f = testFrame(64, 0);
    for (int i = 0; i < 4; ++i) f[size_t(14 + i)] = uint8_t(number >> (24 - 8 * i));
    return f;
}

uint32_t numberOf(const std::vector<uint8_t>& f) {
    uint32_t number = 0;
    for (int i = 0; i < 4; ++i) number = number << 8 | f[size_t(14 + i)];
    return number;
}

// Takes the test frames that arrive at a device, with room enough for a long burst.
class frameReceiver {
public:
    explicit frameReceiver(const std::string& device) {
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(testEtherType));
        int room = 32 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(testEtherType);
        address.sll_ifindex = int(if_nametoindex(device.c_str()));
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~frameReceiver() {
        if (fd >= 0) ::close(fd);
    }
    bool isBound() const { return bound; }
    // The frames that came in until `count` did or nothing came for `quietMs`.
    std::vector<std::vector<uint8_t>> receive(size_t count, int quietMs = 5000) {
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint8_t> buffer(2048);
        while (frames.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) break;
            ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
            if (got > 0) frames.emplace_back(buffer.begin(), buffer.begin() + got);
        }
        return frames;
    }

private:
    int fd = -1;
    bool bound = false;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitForText(const std::string& path, const std::string& text, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string macOf(netnsFixture& ns, const std::string& device) {
    std::string path = "/tmp/" + ns.name + "-" + device + ".mac";
    ns.run("cat /sys/class/net/" + device + "/address > " + path);
    std::string mac = readFile(path);
    std::remove(path.c_str());
    while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
    return mac;
}

// The packet sockets of the calling thread's network namespace bound to the device: a capture
// handle is one of them.
int packetSocketsOn(const std::string& device) {
    const unsigned index = if_nametoindex(device.c_str());
    std::istringstream table(readFile("/proc/thread-self/net/packet"));
    std::string line;
    std::getline(table, line);   // the column names
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string socketAddress, references, type, protocol;
        unsigned boundTo = 0;
        if (fields >> socketAddress >> references >> type >> protocol >> boundTo && index && boundTo == index) ++count;
    }
    return count;
}

class captureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "network namespace tests skipped: " << why;
        // vqa/vqb carry frames above 1500 bytes so that the capture limit shows; vqc/vqd keep
        // the usual MTU so that the kernel refuses a 1515-byte injection.
        if (!ns.addVethPair("vqa", "vqb", 1600) || !ns.addVethPair("vqc", "vqd", 1500))
            GTEST_SKIP() << "network namespace tests skipped: cannot create veth pairs";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        if (!ns.enter()) GTEST_SKIP() << "network namespace tests skipped: cannot enter the namespace";
    }
    netnsFixture ns;
};

} // namespace

TEST_F(captureTest, framesFromThePeerClimbAndTheSizeLimitHolds) {
    lowLevelIf phy;
    phy.init();
    ASSERT_TRUE(phy.open("vqa"));
    recordLayer above;
    phy.addProtocol("up", &above);
    ASSERT_TRUE(phy.listen());
    EXPECT_TRUE(phy.isRunning());
    EXPECT_TRUE(phy.listen());   // already listening: no second thread
    EXPECT_EQ(phy.getDefinition(), "activate if 0 \"vqa\"");

    // A datagram the kernel's IP stack builds and sends from the peer end.
    ASSERT_EQ(ns.run("ip addr add 10.77.0.2/24 dev vqb"), 0);
    ASSERT_EQ(ns.run("ip neigh replace 10.77.0.1 lladdr " + macOf(ns, "vqa") + " dev vqb"), 0);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
    const char payload[] = "from-the-kernel";
    ASSERT_GT(sendto(udp, payload, sizeof payload - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::close(udp);
    EXPECT_TRUE(above.waitFor([&](const std::vector<uint8_t>& f) {
        return std::string(f.begin(), f.end()).find(payload) != std::string::npos && f[12] == 0x08 && f[13] == 0x00;
    })) << "the kernel's UDP frame did not reach the layer above";

    // Frames of 60, 1514 and 1515 bytes on the wire, then an end marker.
    frameSender sender("vqb");
    ASSERT_TRUE(sender.send(testFrame(60, 1)));
    ASSERT_TRUE(sender.send(testFrame(1514, 2)));
    ASSERT_TRUE(sender.send(testFrame(1515, 3)));
    ASSERT_TRUE(sender.send(testFrame(100, 4)));
    ASSERT_TRUE(above.waitFor([](const std::vector<uint8_t>& f) { return isTestFrame(f) && f.back() == 4; }));
    std::vector<size_t> lengths;
    for (auto& f : above.kept())
        if (isTestFrame(f)) lengths.push_back(f.size());
    EXPECT_EQ(lengths, (std::vector<size_t>{60, 1514, 100}));

    // Detached: nothing goes up until it listens again.
    phy.detachAll();
    EXPECT_TRUE(phy.close());
    EXPECT_FALSE(phy.isRunning());
    EXPECT_FALSE(phy.isListening());
}

TEST_F(captureTest, osTransportPassesCapturedFramesOnlyToACaptureLayer) {
    lowLevelIf phy;
    phy.init();
    ASSERT_TRUE(phy.open("vqa"));
    phy.setOsTransport(true);
    recordLayer above;
    phy.addProtocol("up", &above);
    ASSERT_TRUE(phy.listen());
    frameSender sender("vqb");
    ASSERT_TRUE(sender.send(testFrame(60, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(above.kept().empty());

    struct captureLayer : recordLayer {
        captureLayer() { baseObject::setName("wireshark"); }
    } wireshark;
    above.addProtocol("ws", &wireshark);
    ASSERT_TRUE(sender.send(testFrame(61, 2)));
    EXPECT_TRUE(above.waitFor([](const std::vector<uint8_t>& f) { return isTestFrame(f) && f.size() == 61; }));
    // In OS-transport mode nothing is injected.
    EXPECT_FALSE(phy.sendRaw(testFrame(60, 5).data(), 60));
    phy.set("OS_Transport", "0");
    phy.close();
    above.removeProtocol("ws");
}

// The capture thread of an OS-transport interface looks for a capture layer above it with every
// frame, while "new" adds and removes layers higher up: the walk reads each list under its
// lock, and the frames reach the capture layer while it is there.
TEST_F(captureTest, osTransportCaptureWhileLayersComeAndGoAboveIt) {
    lowLevelIf phy;
    phy.init();
    ASSERT_TRUE(phy.open("vqa"));
    phy.setOsTransport(true);
    recordLayer above;
    phy.addProtocol("up", &above);
    struct captureLayer : recordLayer {
        captureLayer() { baseObject::setName("wireshark"); }
    } wireshark;
    std::vector<std::unique_ptr<recordLayer>> others;
    for (int i = 0; i < 8; ++i) others.push_back(std::make_unique<recordLayer>());
    ASSERT_TRUE(phy.listen());
    std::atomic<bool> sending{true};
    std::thread flood([&] {
        frameSender sender("vqb");
        while (sending) {
            sender.send(testFrame(60, 3));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int round = 0; round < 300; ++round) {
        above.addProtocol("ws", &wireshark);
        for (size_t i = 0; i < others.size(); ++i) above.addProtocol("o" + std::to_string(i), others[i].get());
        for (size_t i = 0; i < others.size(); ++i) above.removeProtocol("o" + std::to_string(i));
        if (round % 2) above.removeProtocol("ws");
    }
    above.addProtocol("ws", &wireshark);
    EXPECT_TRUE(above.waitFor([](const std::vector<uint8_t>& f) { return isTestFrame(f); }));
    sending = false;
    flood.join();
    phy.set("OS_Transport", "0");
    phy.close();
    above.removeProtocol("ws");
}

// An interface whose device went away does not listen; once the device is back it does.
TEST_F(captureTest, listenOnAVanishedDeviceFailsUntilItIsBack) {
    lowLevelIf phy;
    phy.init();
    ASSERT_TRUE(phy.open("vqc"));
    ASSERT_TRUE(phy.listen());
    ASSERT_EQ(ns.run("ip link del vqc"), 0);
    EXPECT_FALSE(phy.listen());
    EXPECT_FALSE(phy.isListening());
    ASSERT_TRUE(ns.addVethPair("vqc", "vqd", 1500));
    EXPECT_TRUE(phy.listen());
    EXPECT_TRUE(phy.isRunning());
    phy.close();
}

// The capture thread runs the interface's virtual operations: an interface made with make() has
// it stopped before any destructor runs, also while frames keep arriving.
TEST_F(captureTest, captureThreadEndsBeforeTheDerivedInterfaceGoes) {
    static std::atomic<int> lateFrames{0};
    struct counting : lowLevelIf {
        std::atomic<bool> going{false};
        std::atomic<int> frames{0};
        void onFrame(const uint8_t*, int) override {
            if (going) ++lateFrames;
            ++frames;
        }
        // A derived interface that takes its time to release what onFrame uses.
        ~counting() override {
            going = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    frameSender sender("vqb");
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding) sender.send(testFrame(60, 7));
    });
    for (int round = 0; round < 10; ++round) {
        std::shared_ptr<counting> phy = lowLevelIf::make<counting>();
        phy->init();
        ASSERT_TRUE(phy->open("vqa"));
        ASSERT_TRUE(phy->listen());
        for (int i = 0; i < 5000 && phy->frames < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        phy.reset();   // the last reference: stop, then destroy
    }
    flooding = false;
    flood.join();
    EXPECT_EQ(lateFrames.load(), 0);
}

TEST_F(captureTest, framesSentDownReachThePeerUpTo1514Bytes) {
    lowLevelIf phy;
    phy.init();
    ASSERT_TRUE(phy.open("vqc"));
    std::string out = "/tmp/" + ns.name + "-tcpdump.out", err = "/tmp/" + ns.name + "-tcpdump.err";
    ns.run("timeout 20 tcpdump -i vqd -nn -e -l --immediate-mode -c 2 ether proto 0x88b5 > " + out + " 2> " + err +
           " &");
    ASSERT_TRUE(waitForText(err, "listening on", 10000)) << "tcpdump did not start: " << readFile(err);

    EXPECT_EQ(phy.sendDown(frameOf(testFrame(1514, 1))), 1);
    EXPECT_EQ(phy.sendDown(frameOf(testFrame(1515, 2))), 0);   // not transmitted: reported
    EXPECT_EQ(phy.getInjectRefused(), 1u);   // refused by the device, logged and counted
    std::string value;
    EXPECT_TRUE(phy.getStats(value, "Inject_Refused"));
    EXPECT_EQ(value, "1");
    phy.sendDown(frameOf(testFrame(100, 3)));

    ASSERT_TRUE(waitForText(err, "2 packets captured", 10000)) << readFile(out) << readFile(err);
    std::string seen = readFile(out);
    EXPECT_NE(seen.find("length 1514"), std::string::npos) << seen;
    EXPECT_NE(seen.find("length 100"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("length 1515"), std::string::npos) << seen;
    std::remove(out.c_str());
    std::remove(err.c_str());
}

// An interface whose transmissions the test can hold up: frames wait in its send queue meanwhile.
class heldInterface : public lowLevelIf {
public:
    std::mutex& transmissions() { return sendMutex; }
};

// Frames that a thread leaves in the send queue reach the wire in the order sent, none lost
// while the queue was full and held its sender up, and frames it sends directly between them
// keep their places.
TEST_F(captureTest, queuedFramesLeaveInTheirOrderAndBeforeLaterDirectOnes) {
    heldInterface phy;
    phy.init();
    ASSERT_TRUE(phy.open("vqa"));
    frameReceiver peer("vqb");
    ASSERT_TRUE(peer.isBound());
    // 600 queued ones (the first while nothing is transmitted, until the queue is full), then every
    // third one direct.
    constexpr uint32_t burst = 600, total = 1200;
    std::vector<int> answers;
    std::atomic<uint32_t> calls{0};
    phy.transmissions().lock();
    std::thread sending([&] {
        for (uint32_t i = 0; i < total; ++i) {
            ++calls;
            lowLevelIf::queuedSends queued(i < burst || i % 3 != 0);
            answers.push_back(phy.sendDown(frameOf(numberedFrame(i))));
        }
    });
    // Until the queue is full (256 frames) and holds its sender up.
    while (calls.load() <= 256) std::this_thread::yield();
    phy.transmissions().unlock();
    sending.join();
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), long(total));

    const auto frames = peer.receive(total);
    ASSERT_EQ(frames.size(), size_t(total));
    for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(numberOf(frames[i]), i) << "frame " << i;
    EXPECT_EQ(phy.getInjectRefused(), 0u);
    phy.close();
}

// Closing the interface sends what is still queued before the device goes; afterwards a frame
// is refused as it always was.
TEST_F(captureTest, closingSendsTheQueuedFramesFirst) {
    heldInterface phy;
    phy.init();
    ASSERT_TRUE(phy.open("vqa"));
    ASSERT_TRUE(phy.listen());
    frameReceiver peer("vqb");
    ASSERT_TRUE(peer.isBound());
    constexpr uint32_t count = 200;
    std::atomic<bool> queued{false};
    int afterClose = -1;
    phy.transmissions().lock();
    std::thread queueing([&] {
        {
            lowLevelIf::queuedSends sendsQueued(true);
            for (uint32_t i = 0; i < count; ++i) phy.sendDown(frameOf(numberedFrame(i)));
        }
        queued = true;
        phy.close();
        afterClose = phy.sendDown(frameOf(numberedFrame(count)));
    });
    // Held until the close has begun (it ends the capture first): every frame is still queued.
    while (!queued || phy.isListening()) std::this_thread::yield();
    phy.transmissions().unlock();
    queueing.join();
    EXPECT_EQ(afterClose, 0);
    const auto frames = peer.receive(count + 1, 1000);
    ASSERT_EQ(frames.size(), size_t(count));
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(numberOf(frames[i]), i) << "frame " << i;
}

// Frames queued for a device that went away are refused and counted, not lost silently, and
// the queue neither blocks its thread nor keeps the interface from closing.
TEST_F(captureTest, framesQueuedForARemovedDeviceAreCountedAsRefused) {
    lowLevelIf phy;
    phy.init();
    ASSERT_TRUE(phy.open("vqc"));
    ASSERT_TRUE(phy.listen());
    ASSERT_EQ(ns.run("ip link del vqc"), 0);
    constexpr int count = 50;
    std::vector<int> answers;
    std::thread queueing([&] {
        lowLevelIf::queuedSends queued(true);
        for (int i = 0; i < count; ++i) answers.push_back(phy.sendDown(frameOf(testFrame(60, 9))));
    });
    queueing.join();
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), count);   // queued: the caller did not wait
    // A direct send follows the queued frames and reports its own refusal.
    EXPECT_EQ(phy.sendDown(frameOf(testFrame(60, 9))), 0);
    EXPECT_EQ(phy.getInjectRefused(), uint32_t(count + 1));
    EXPECT_FALSE(phy.listen());
    phy.close();
}

TEST_F(captureTest, mirrorCopiesReceivedAndSentFrames) {
    lowLevelIfList list;
    list.setSerialPorts(std::vector<std::string>{});   // the machine's serial ports stay untouched
    ASSERT_TRUE(list.findAllDevs(false, nullptr));
    auto a = list.findByName("vqa");
    auto c = list.findByName("vqc");
    ASSERT_TRUE(a && c);
    ASSERT_TRUE(a->set("Mirror", "vqc"));
    recordLayer aboveA;
    a->addProtocol("up", &aboveA);
    ASSERT_TRUE(a->listen());
    // vqd's end shows what leaves through c.
    auto d = list.findByName("vqd");
    ASSERT_TRUE(d);
    recordLayer aboveD;
    d->addProtocol("up", &aboveD);
    ASSERT_TRUE(d->listen());
    auto b = list.findByName("vqb");
    recordLayer aboveB;
    b->addProtocol("up", &aboveB);
    ASSERT_TRUE(b->listen());

    frameSender sender("vqb");
    ASSERT_TRUE(sender.send(testFrame(70, 7)));   // received on a, mirrored out of c
    ASSERT_TRUE(aboveA.waitFor([](const std::vector<uint8_t>& f) { return isTestFrame(f) && f.back() == 7; }));
    EXPECT_TRUE(aboveD.waitFor([](const std::vector<uint8_t>& f) { return isTestFrame(f) && f.back() == 7; }));

    a->sendDown(frameOf(testFrame(80, 8)));         // sent on a: leaves through a and c
    EXPECT_TRUE(aboveB.waitFor([](const std::vector<uint8_t>& f) { return isTestFrame(f) && f.back() == 8; }));
    EXPECT_TRUE(aboveD.waitFor([](const std::vector<uint8_t>& f) { return isTestFrame(f) && f.back() == 8; }));
    for (auto& itf : {a, b, d}) {
        itf->detachAll();
        itf->close();
    }
}

// The scan holds no device open, since the kernel copies every frame to each open handle: a
// device is opened when its interface listens or first transmits, and closing the interface
// closes it for good.
TEST_F(captureTest, theScanLeavesEveryDeviceClosedUntilItsInterfaceListensOrSends) {
    lowLevelIfList list;
    list.setSerialPorts(std::vector<std::string>{});
    ASSERT_TRUE(list.findAllDevs(false, nullptr));
    ASSERT_EQ(list.size(), 4u);
    const char* const devices[] = {"vqa", "vqb", "vqc", "vqd"};
    for (const char* device : devices) EXPECT_EQ(packetSocketsOn(device), 0) << device;
    auto a = list.findByName("vqa");
    auto c = list.findByName("vqc");
    auto d = list.findByName("vqd");
    ASSERT_TRUE(a && c && d);

    recordLayer aboveA, aboveD;
    a->addProtocol("up", &aboveA);
    ASSERT_TRUE(a->listen());
    EXPECT_EQ(packetSocketsOn("vqa"), 1);
    frameSender sender("vqb");
    ASSERT_TRUE(sender.send(testFrame(70, 1)));
    EXPECT_TRUE(aboveA.waitFor([](const std::vector<uint8_t>& f) { return isTestFrame(f) && f.back() == 1; }));

    // c transmits without listening, its frames queued as lwIP's are, and d captures them.
    d->addProtocol("up", &aboveD);
    ASSERT_TRUE(d->listen());
    EXPECT_EQ(packetSocketsOn("vqc"), 0);
    EXPECT_EQ(c->sendDown(frameOf(testFrame(80, 2))), 1);
    {
        lowLevelIf::queuedSends queued(true);
        EXPECT_EQ(c->sendDown(frameOf(testFrame(81, 3))), 1);
    }
    EXPECT_TRUE(aboveD.waitFor([](const std::vector<uint8_t>& f) { return isTestFrame(f) && f.back() == 2; }));
    EXPECT_TRUE(aboveD.waitFor([](const std::vector<uint8_t>& f) { return isTestFrame(f) && f.back() == 3; }));
    EXPECT_EQ(packetSocketsOn("vqc"), 1);
    EXPECT_EQ(packetSocketsOn("vqb"), 0);

    // Closed: a frame is refused as from a closed device, and the device stays closed.
    c->close();
    EXPECT_EQ(packetSocketsOn("vqc"), 0);
    EXPECT_EQ(c->sendDown(frameOf(testFrame(60, 4))), 0);
    EXPECT_EQ(packetSocketsOn("vqc"), 0);
    // A closed interface that listens again opens its device.
    EXPECT_TRUE(c->listen());
    EXPECT_EQ(packetSocketsOn("vqc"), 1);
    for (auto& itf : {a, c, d}) {
        itf->detachAll();
        itf->close();
    }
    for (const char* device : devices) EXPECT_EQ(packetSocketsOn(device), 0) << device;
}

TEST_F(captureTest, enumerationListsEthernetDevicesOsOnlyAdaptersAndMedia) {
    ASSERT_EQ(ns.run("ip addr add 10.77.0.1/24 dev vqa"), 0);
    ASSERT_EQ(ns.run("ip addr add 10.77.0.1/24 dev vqc"), 0);
    std::vector<int> progress;
    {
        // The host's own adapter records: vqa's address gives vqa its hardware address, and vqc,
        // with the same address, keeps its own.
        lowLevelIfList list;
        list.setSerialPorts(std::vector<std::string>{});   // the machine's serial ports stay untouched
        ASSERT_TRUE(list.findAllDevs(false, [&](int p) { progress.push_back(p); }));
        ASSERT_EQ(list.size(), 4u);   // vqa..vqd; lo is no Ethernet device
        auto a = list.findByName("vqa");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->getAddresses(), std::vector<std::string>{"10.77.0.1"});
        EXPECT_EQ(a->getHardwareAddress(), toUpperCopy(macOf(ns, "vqa")));
        EXPECT_EQ(a->getTag(), "vqa");
        // A device without an IPv4 address still reports its own hardware address.
        auto b = list.findByName("vqb");
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->getAddresses().empty());
        EXPECT_EQ(b->getHardwareAddress(), toUpperCopy(macOf(ns, "vqb")));
        auto c = list.findByName("vqc");
        ASSERT_TRUE(c);
        EXPECT_EQ(c->getAddresses(), std::vector<std::string>{"10.77.0.1"});
        EXPECT_EQ(c->getHardwareAddress(), toUpperCopy(macOf(ns, "vqc")));
        EXPECT_FALSE(list.getAt(4));
        EXPECT_EQ(progress, (std::vector<int>{10, 25, 50, 50, 55, 60, 65}));
    }

    lowLevelIfList list;
    list.setSerialPorts(std::vector<std::string>{});
    // The same address on another interface speaks only for that one; an interface that has
    // gone since its record was read leaves no OS-only adapter.
    list.setHostAdapterSource([] {
        return std::vector<lowLevelIfList::hostAdapter>{{"10.77.0.1", "0a0000000b0b", false, "vqb"},
                                                        {"10.77.0.1", "020000000a01", true},
                                                        {"192.168.1.7", "aabbccddeeff", false},
                                                        {"192.168.1.9", "0a0000000c0c", false, "vqgone"},
                                                        {"0.0.0.0", "000000000000", false},
                                                        {"", "", false}};
    });
    ASSERT_TRUE(list.findAllDevs(true, nullptr));
    ASSERT_EQ(list.size(), 4u + 1u + 7u);
    auto a = list.findByName("vqa");
    EXPECT_EQ(a->getHardwareAddress(), "02:00:00:00:0a:01");
    EXPECT_TRUE(a->isWireless());
    auto osOnly = list.getAt(4);
    EXPECT_EQ(osOnly->getDeviceName(), "Virtual_If_192_168_1_7");
    EXPECT_EQ(osOnly->getTag(), "Virtual_If_192_168_1_7");
    EXPECT_TRUE(osOnly->isOsTransport());
    EXPECT_EQ(osOnly->describe(), "Virtual_If_192_168_1_7/Virtual_If_192_168_1_7 (192.168.1.7/aa:bb:cc:dd:ee:ff/0)");
    EXPECT_TRUE(osOnly->listen());
    EXPECT_FALSE(osOnly->isRunning());

    const char* media[] = {"Virtual-IEEE802-15-4", "Virtual-Ethernet", "Virtual-BLE", "Virtual-LoRa",
                           "Virtual-NB-IoT",       "Virtual-4G",       "Virtual-5G"};
    for (int i = 0; i < 7; ++i) {
        auto m = list.getAt(5 + i);
        EXPECT_EQ(m->getDeviceName(), media[i]);
        EXPECT_EQ(m->getTag(), media[i]);
        EXPECT_EQ(m->getPhyName(), media[i]);
        EXPECT_TRUE(m->isVirtualMedium());
    }

    // The agent's listing: media only when all interfaces are asked for.
    std::string some = list.listing(false), all = list.listing(true);
    EXPECT_EQ(some.find("Virtual-"), std::string::npos) << some;
    EXPECT_NE(some.find("4 Virtual_If_192_168_1_7 [Virtual_If_192_168_1_7/Virtual_If_192_168_1_7 "
                        "(192.168.1.7/aa:bb:cc:dd:ee:ff/0)]"),
              std::string::npos)
        << some;
    EXPECT_NE(all.find("\n6 Virtual-Ethernet [/Virtual-Ethernet (/Virtual-Ethernet/0)]\n"), std::string::npos) << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 11);
}
