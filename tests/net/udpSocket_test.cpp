// The udp layer over kernel sockets on an interface whose traffic the operating system carries
// (the "Virtual_If_" adapters): binding per port of the range, datagrams exchanged with socat on
// loopback, the socket chosen by the source port, and the capture copies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/util/platform.h"
#include "link/lowLevelIf.h"
#include "net/ethernet.h"
#include "net/udp.h"
#include "net/udpTestLayers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

using test::appLayer;

int shell(const std::string& command)
{
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool portFree(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A base port whose range on loopback is free now. Other test programs run in parallel, so the
// candidates are drawn from the unpredictable source rather than a generator every process seeds alike.
uint16_t freeBase(int range, int skip)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t r = 0;
        randomBytes(&r, sizeof r);
        uint16_t base = uint16_t(20000 + r % 30000);
        bool all = true;
        for (int i = 0; i < range && all; ++i) all = portFree(uint16_t(base + i * skip));
        if (all) return base;
    }
    return 0;
}

// phy ("Virtual_If_127_0_0_1", OS transport) [-> ethernet] -> udp/<base> -> app
struct osStack {
    lowLevelIf phy;
    ethernet eth;
    udp layer;
    appLayer app;
    explicit osStack(uint16_t base, int32_t range, int32_t skip, bool withEthernet = false,
                     const char* address = "127.0.0.1")
    {
        phy.setTag("Virtual_If_127_0_0_1");
        phy.setOsTransport(true);
        if (address) phy.getAddresses().push_back(address);
        layer.setPortRange(range);
        layer.setPortSkip(skip);
        const std::string name = "udp/" + std::to_string(base);
        if (withEthernet) {
            phy.addProtocol("02:00:00:00:00:01", &eth);
            eth.addProtocol(name, &layer);
        } else {
            phy.addProtocol(name, &layer);
        }
        layer.addProtocol("app", &app);
    }
    ~osStack() { layer.close(); }
};

bool haveSocat()
{
    static const bool found = shell("command -v socat >/dev/null 2>&1") == 0;
    return found;
}

std::unique_ptr<msg> payloadTo(const std::string& text, const std::string& address, uint16_t port,
                               const std::string& sourcePort = std::string())
{
    auto m = std::make_unique<msg>();
    m->setData(text.data(), int(text.size()));
    m->setL3Destination(address);
    m->setL4Destination(std::to_string(port));
    m->setL4Source(sourcePort);
    return m;
}

TEST(udpOsSockets, socketsAreBoundPerPortOfTheRangeOnTheFirstAddress)
{
    uint16_t base = freeBase(3, 2);
    ASSERT_NE(base, 0);
    osStack s(base, 3, 2);
    ASSERT_TRUE(s.layer.init());
    EXPECT_EQ(s.layer.getLocalAddress(), "127.0.0.1");
    EXPECT_EQ(s.layer.socketPorts(), (std::vector<uint16_t>{base, uint16_t(base + 2), uint16_t(base + 4)}));
    EXPECT_FALSE(portFree(uint16_t(base + 2)));
    EXPECT_NE(s.layer.get().find(" OS_Transport 1\n"), std::string::npos);
    s.layer.close();
    EXPECT_TRUE(s.layer.socketPorts().empty());
    EXPECT_TRUE(portFree(uint16_t(base + 2)));
}

TEST(udpOsSockets, interfaceWithoutAddressFailsActivation)
{
    osStack s(freeBase(1, 1), 1, 1, false, nullptr);
    EXPECT_FALSE(s.layer.init());
    EXPECT_TRUE(s.layer.socketPorts().empty());
}

TEST(udpOsSockets, portTakenElsewhereFailsActivationAndCloseReleasesTheOthers)
{
    uint16_t base = freeBase(3, 1);
    ASSERT_NE(base, 0);
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(base + 2));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    osStack s(base, 3, 1);
    EXPECT_FALSE(s.layer.init());
    EXPECT_EQ(s.layer.socketPorts().size(), 2u);
    s.layer.close();
    EXPECT_TRUE(portFree(base));
    ::close(blocker);
}

TEST(udpOsSockets, datagramFromSocatArrivesOnItsPort)
{
    if (!haveSocat()) GTEST_SKIP() << "socat is not installed";
    uint16_t base = freeBase(3, 2);
    ASSERT_NE(base, 0);
    osStack s(base, 3, 2);
    ASSERT_TRUE(s.layer.init());
    ASSERT_EQ(shell("printf 'hello layer' | socat -u STDIN UDP-SENDTO:127.0.0.1:" + std::to_string(base + 2)), 0);
    ASSERT_TRUE(s.app.waitCount(1));
    auto got = s.app.kept()[0];
    EXPECT_EQ(test::textOf(got.payload), "hello layer");
    EXPECT_EQ(got.l3Destination, "127.0.0.1");
    EXPECT_EQ(got.l4Destination, std::to_string(base + 2));
    EXPECT_EQ(got.l3Source, "127.0.0.1");
    EXPECT_EQ(got.accessId, got.l3Source + "+" + got.l4Source);
    EXPECT_EQ(s.layer.getPeerKey(), got.accessId);
}

TEST(udpOsSockets, sendingLeavesThroughTheSocketOfTheSourcePortAndSocatEchoesBack)
{
    if (!haveSocat()) GTEST_SKIP() << "socat is not installed";
    uint16_t base = freeBase(3, 2);
    uint16_t echoPort = freeBase(1, 1);
    ASSERT_NE(base, 0);
    ASSERT_NE(echoPort, 0);
    osStack s(base, 3, 2);
    ASSERT_TRUE(s.layer.init());
    // The echo answers each datagram to the address and port it came from.
    FILE* echo = popen(("exec socat -T 5 UDP-RECVFROM:" + std::to_string(echoPort) +
                        ",bind=127.0.0.1,fork EXEC:cat 2>/dev/null & echo $!")
                           .c_str(),
                       "r");
    ASSERT_NE(echo, nullptr);
    int echoPid = 0;
    ASSERT_EQ(fscanf(echo, "%d", &echoPid), 1);
    pclose(echo);
    for (int i = 0; i < 500 && portFree(echoPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // Third port by its source port; first port without one.
    EXPECT_EQ(s.layer.down(nullptr, payloadTo("third", "127.0.0.1", echoPort, std::to_string(base + 4))), 1);
    ASSERT_TRUE(s.app.waitCount(1));
    EXPECT_EQ(s.layer.down(nullptr, payloadTo("first", "127.0.0.1", echoPort)), 1);
    ASSERT_TRUE(s.app.waitCount(2));
    // A source port outside the range: nothing is sent.
    EXPECT_EQ(s.layer.down(nullptr, payloadTo("none", "127.0.0.1", echoPort, std::to_string(base + 1))), 0);
    shell("kill " + std::to_string(echoPid) + " 2>/dev/null");

    auto got = s.app.kept();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(test::textOf(got[0].payload), "third");
    EXPECT_EQ(got[0].l4Destination, std::to_string(base + 4));
    EXPECT_EQ(got[0].l4Source, std::to_string(echoPort));
    EXPECT_EQ(test::textOf(got[1].payload), "first");
    EXPECT_EQ(got[1].l4Destination, std::to_string(base));
}

TEST(udpOsSockets, oversizedDatagramIsNotDelivered)
{
    uint16_t base = freeBase(1, 1);
    ASSERT_NE(base, 0);
    osStack s(base, 1, 1);
    ASSERT_TRUE(s.layer.init());
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(base);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<char> big(udp::receiveBufferSize, 'b'), fits(udp::receiveBufferSize - 1, 'f');
    ASSERT_EQ(::sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(big.size()));
    ASSERT_EQ(::sendto(fd, fits.data(), fits.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(fits.size()));
    ::close(fd);
    ASSERT_TRUE(s.app.waitCount(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto got = s.app.kept();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.size(), fits.size());
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(udpOsSockets, capturedFramesHoldEveryDatagramWithAValidHeader)
{
    uint16_t base = freeBase(1, 1);
    ASSERT_NE(base, 0);
    osStack s(base, 1, 1, true);
    s.eth.getCapture().setFilename("udp-os.pcap");
    ASSERT_TRUE(s.eth.getCapture().start());
    ASSERT_TRUE(s.layer.init());

    int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const uint16_t peerPort = ntohs(a.sin_port);
    auto out = payloadTo("out!", "127.0.0.1", peerPort, std::to_string(base));
    out->setL3Source("127.0.0.1");
    EXPECT_EQ(s.layer.down(nullptr, std::move(out)), 1);
    char buffer[16] = {};
    ASSERT_EQ(::recv(peer, buffer, sizeof buffer, 0), 4);
    a.sin_port = htons(base);
    ASSERT_EQ(::sendto(peer, "in", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 2);
    ASSERT_TRUE(s.app.waitCount(1));
    ::close(peer);
    s.eth.getCapture().stop();

    auto file = readFile(s.eth.getCapture().getTempFilename());
    std::remove(s.eth.getCapture().getTempFilename().c_str());
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 24; at + 16 <= file.size();) {
        uint32_t length;
        std::memcpy(&length, file.data() + at + 8, 4);
        at += 16;
        ASSERT_LE(at + length, file.size());
        frames.emplace_back(file.begin() + long(at), file.begin() + long(at + length));
        at += length;
    }
    ASSERT_EQ(frames.size(), 2u);
    const std::pair<uint16_t, uint16_t> ports[] = {{base, peerPort}, {peerPort, base}};
    const std::string payloads[] = {"out!", "in"};
    for (size_t k = 0; k < 2; ++k) {
        const auto& f = frames[k];
        ASSERT_EQ(f.size(), 42 + payloads[k].size());
        EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 12), std::vector<uint8_t>(12, 0));
        EXPECT_EQ(f[12], 0x08);
        EXPECT_EQ(f[13], 0x00);
        EXPECT_EQ(f[14], 0x45);
        EXPECT_EQ(f[16] << 8 | f[17], int(28 + payloads[k].size()));
        EXPECT_EQ(f[22], 64);
        EXPECT_EQ(f[23], 17);
        uint32_t sum = 0;
        for (int i = 14; i < 34; i += 2) sum += uint32_t(f[size_t(i)] << 8 | f[size_t(i) + 1]);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        EXPECT_EQ(sum, 0xffffu) << "IPv4 header checksum of frame " << k;
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + 26, f.begin() + 34),
                  (std::vector<uint8_t>{127, 0, 0, 1, 127, 0, 0, 1}));
        EXPECT_EQ(f[34] << 8 | f[35], ports[k].first);
        EXPECT_EQ(f[36] << 8 | f[37], ports[k].second);
        EXPECT_EQ(f[38] << 8 | f[39], int(8 + payloads[k].size()));
        EXPECT_EQ(std::string(f.begin() + 42, f.end()), payloads[k]);
    }
}

TEST(udpOsSockets, withoutEthernetLayerTheCaptureCopyIsRefused)
{
    osStack s(freeBase(1, 1), 1, 1);
    msg packet;
    EXPECT_FALSE(s.layer.writeCaptureFrame(packet));
}

// A datagram that the socket sent is counted as sent on the udp layer; one the socket refuses
// (larger than UDP carries) or one without an IPv4 destination is not.
TEST(udpOsSockets, datagramsTheSocketSentAreCountedAsSent)
{
    int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sink, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&at), &size), 0);
    const uint16_t sinkPort = ntohs(at.sin_port);
    uint16_t base = freeBase(1, 1);
    ASSERT_NE(base, 0);
    osStack s(base, 1, 1);
    ASSERT_TRUE(s.layer.init());
    auto count = [&](protocol& l) {
        std::string value;
        EXPECT_TRUE(l.getStats(value, "Downstream_Packet_Count"));
        return value;
    };

    EXPECT_EQ(s.layer.down(&s.app, payloadTo("hello", "127.0.0.1", sinkPort)), 1);
    EXPECT_EQ(s.layer.down(nullptr, payloadTo("again", "127.0.0.1", sinkPort)), 1);
    for (const char* expected : {"hello", "again"}) {
        pollfd readable{sink, POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 5000), 1);
        char buffer[16] = {};
        ASSERT_EQ(::recv(sink, buffer, sizeof buffer, 0), 5);
        EXPECT_EQ(std::string(buffer, 5), expected);
    }
    EXPECT_EQ(count(s.layer), "2");
    EXPECT_EQ(count(s.app), "1");

    // What the socket refuses, and a destination that is no address, are answered as not sent.
    EXPECT_EQ(s.layer.down(&s.app, payloadTo(std::string(70000, 'x'), "127.0.0.1", sinkPort)), 0);
    EXPECT_EQ(s.layer.down(&s.app, payloadTo("nowhere", "not-an-address", sinkPort)), 0);
    EXPECT_EQ(count(s.layer), "2");
    ::close(sink);
}

} // namespace
} // namespace vq
