// Confirmable CoAP GETs answered per second, 16 in flight from one kernel UDP socket on the
// loopback of a network namespace of the bench's own: by a coap layer with one resource over a
// udp layer on kernel sockets, and, as the peer's figure, by coap-server-notls's "time"
// resource under the same client. Needs root, network namespaces and coap-server-notls
// (libcoap3-bin); skipped otherwise.
#include "iot/coap.h"
#include "link/lowLevelIf.h"
#include "net/udp.h"
#include "tests/link/linkTestUtil.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vq::test;

constexpr int inFlight = 16;
constexpr uint16_t layerPort = 5683;
constexpr uint16_t peerPort = 5684;
constexpr auto measureTime = std::chrono::seconds(2);

// Answers per second layer; the peer's figure is set beside it.
double layerRate = 0;

// A CON GET of /time with a 2-byte token equal to its message id.
std::vector<uint8_t> getRequest(uint16_t id) {
    return {0x42, 0x01, uint8_t(id >> 8), uint8_t(id), uint8_t(id >> 8), uint8_t(id), 0xB4, 't', 'i', 'm', 'e'};
}

// Keeps `inFlight` requests on their way to the port and counts piggybacked 2.05 answers.
double getsPerSecond(uint16_t port, std::string& why) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        why = "cannot open the client socket";
        if (fd >= 0) ::close(fd);
        return 0;
    }
    uint16_t next = 1;
    auto send = [&] {
        const auto request = getRequest(next++);
        ::send(fd, request.data(), request.size(), 0);
    };
    uint8_t reply[2048];
    auto answered = [&](int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        return got >= 4 && (reply[0] & 0x30) == 0x20 && reply[1] == 0x45;
    };
    // The server may need a moment to take its first request (until then the system may
    // refuse the datagrams at once).
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
        send();
        up = answered(100);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
        ::close(fd);
        why = "no answer from port " + std::to_string(port);
        return 0;
    }
    while (answered(50)) {
    }
    for (int i = 0; i < inFlight; ++i) send();
    uint64_t count = 0;
    const auto start = std::chrono::steady_clock::now(), end = start + measureTime;
    while (std::chrono::steady_clock::now() < end) {
        if (answered(200)) {
            ++count;
            send();
        } else {
            for (int i = 0; i < inFlight; ++i) send();   // lost on the way: fill the window again
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return double(count) / seconds;
}

// The bench's namespace with its loopback up; the calling thread works in it.
struct loopbackNamespace {
    std::string create() {
        std::string why = ns.create();
        if (!why.empty()) return why;
        ns.run("ip link set lo up");
        if (!ns.enter()) return "cannot enter the namespace";
        return std::string();
    }
    netnsFixture ns;
};

void BM_coapLayer(benchmark::State& state) {
    loopbackNamespace space;
    std::string why = space.create();
    if (!why.empty()) {
        state.SkipWithError(("needs root and network namespaces: " + why).c_str());
        return;
    }
    vq::lowLevelIf phy;
    phy.setTag("Virtual_If_127_0_0_1");
    phy.setOsTransport(true);
    phy.getAddresses().push_back("127.0.0.1");
    vq::udp transport;
    vq::coap layer;
    phy.addProtocol("udp/" + std::to_string(layerPort), &transport);
    transport.addProtocol("coap", &layer);
    transport.init();
    layer.init();
    layer.makeContext("127.0.0.1", layerPort);
    layer.addResource("time", "Dec 18 14:00:00", false);
    double rate = 0;
    for (auto _ : state) rate = getsPerSecond(layerPort, why);
    layer.close();
    transport.close();
    phy.detachAll();
    if (rate <= 0) {
        state.SkipWithError(why.c_str());
        return;
    }
    layerRate = rate;
    state.counters["gets_per_s"] = rate;
}

void BM_coapServerNotls(benchmark::State& state) {
    loopbackNamespace space;
    std::string why = space.create();
    if (!why.empty()) {
        state.SkipWithError(("needs root and network namespaces: " + why).c_str());
        return;
    }
    if (shell("command -v coap-server-notls >/dev/null") != 0) {
        state.SkipWithError("coap-server-notls (libcoap3-bin) is missing");
        return;
    }
    const std::string pidFile = "/tmp/vq-bench-coap-" + std::to_string(getpid()) + ".pid";
    shell("coap-server-notls -A 127.0.0.1 -p " + std::to_string(peerPort) + " >/dev/null 2>&1 & echo $! >" + pidFile);
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    double rate = 0;
    for (auto _ : state) rate = getsPerSecond(peerPort, why);
    if (pid > 0) ::kill(pid, SIGTERM);
    ::unlink(pidFile.c_str());
    if (rate <= 0) {
        state.SkipWithError(why.c_str());
        return;
    }
    state.counters["gets_per_s"] = rate;
    if (layerRate > 0) state.counters["layer_share"] = layerRate / rate;   // goal: at least 0.5
}

BENCHMARK(BM_coapLayer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_coapServerNotls)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
