// Messages delivered per second from one MQTT publisher (QoS 0, 64-byte payloads) to 10
// subscribers, all kernel TCP sockets on the loopback of a network namespace of the bench's own:
// through the broker of an mqtt layer over a tcp layer on kernel sockets, and, as the peer's
// figure, through mosquitto with the same clients. Needs root, network namespaces and mosquitto;
// skipped otherwise.
#include "iot/mqtt.h"
#include "link/lowLevelIf.h"
#include "net/tcp.h"
#include "tests/link/linkTestUtil.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vq::test;

// Both benchmarks enter a network namespace, start a broker there and pass its port to one shared
// measuring function, so clients and load are the same for both. That function connects the
// subscribers, waits for every acknowledgement, then publishes under a window while counting whole
// packets in the subscribers' streams. On failure it returns 0 and a reason, which the benchmarks
// report as a skip. The layer's benchmark must run first, because the second one divides by its
// own rate the figure the first left behind.
constexpr int subscriberCount = 10;
constexpr size_t payloadSize = 64;
constexpr uint16_t layerPort = 1883;
constexpr uint16_t peerPort = 1884;
constexpr auto measureTime = std::chrono::seconds(2);
// How far the publisher may run ahead of the slowest subscriber.
constexpr uint64_t window = 64;

// Stays 0 if the layer's benchmark was skipped or filtered out; the share is then not reported.
double layerRate = 0;

// Puts the type byte and the body's length before the body. The length goes out in base 128,
// lowest digit first, with the top bit set while more digits follow: 200 becomes 0xC8 0x01. The do
// loop gives an empty body its required 0 byte.
std::vector<uint8_t> packet(uint8_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out{type};
    size_t length = body.size();
    do {
        uint8_t b = uint8_t(length % 128);
        length /= 128;
        out.push_back(length ? uint8_t(b | 0x80) : b);
    } while (length);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// MQTT strings carry a two-byte length, high byte first, so the text must not exceed 65535 bytes.
void addText(std::vector<uint8_t>& body, const std::string& text) {
    body.push_back(uint8_t(text.size() >> 8));
    body.push_back(uint8_t(text.size()));
    body.insert(body.end(), text.begin(), text.end());
}

std::vector<uint8_t> connectPacket(const std::string& id) {
    std::vector<uint8_t> body;
    addText(body, "MQTT");
    // Protocol level 4 (MQTT 3.1.1), the clean session flag, and a keep-alive of 60 s in two
    // bytes.
    body.insert(body.end(), {4, 2, 0, 60});
    addText(body, id);
    return packet(0x10, body);
}

// One MQTT client on a kernel socket; counts the packets of one type it received.
struct client {
    int fd = -1;
    // Received bytes that do not yet form a whole packet; they wait here for the next read.
    std::vector<uint8_t> pending;
    uint64_t publishes = 0;
    bool subscribed = false;

    bool open(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        // Turns off Nagle's algorithm, so small packets are not held back to be merged.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~client() {
        if (fd >= 0) ::close(fd);
    }
    // The socket blocks and send may take only part of the bytes, so the loop continues from where
    // it stopped. MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE
    // that would end the program.
    bool write(const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            at += size_t(sent);
        }
        return true;
    }
    // Reads what is there and counts whole packets.
    bool read() {
        uint8_t buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) return false;
        // An empty socket is no failure; only a closed or broken connection returns false.
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        pending.insert(pending.end(), buffer, buffer + got);
        size_t at = 0;
        for (;;) {
            // header counts the type byte plus the length bytes read, of which MQTT allows four.
            // For the bytes 0x30 0x49 it ends at 2 with length 73, so the packet takes 75 bytes.
            size_t length = 0, shift = 0, header = 1;
            bool complete = false;
            while (at + header < pending.size() && header <= 4) {
                const uint8_t b = pending[at + header++];
                length |= size_t(b & 0x7f) << shift;
                shift += 7;
                if (!(b & 0x80)) {
                    complete = true;
                    break;
                }
            }
            if (!complete || at + header + length > pending.size()) break;
            const uint8_t type = pending[at] >> 4;
            // Type 3 is PUBLISH and 9 is SUBACK; others, such as the reply to CONNECT, are stepped
            // over.
            if (type == 3) ++publishes;
            if (type == 9) subscribed = true;
            at += header + length;
        }
        // Consumed packets are removed in one go, so the remaining bytes move once per read and
        // not once per packet.
        pending.erase(pending.begin(), pending.begin() + long(at));
        return true;
    }
};

double deliveredPerSecond(uint16_t port, std::string& why) {
    std::vector<std::unique_ptr<client>> subscribers;
    for (int i = 0; i < subscriberCount; ++i) {
        auto c = std::make_unique<client>();
        // Packet identifier 1, since MQTT forbids 0 here; the byte after the topic requests QoS 0.
        std::vector<uint8_t> body{0, 1};
        addText(body, "bench/t");
        body.push_back(0);
        // Each client needs an id of its own, because a broker drops the older of two connections
        // with the same id. SUBSCRIBE may follow CONNECT without waiting for the reply.
        if (!c->open(port) || !c->write(connectPacket("sub" + std::to_string(i))) || !c->write(packet(0x82, body))) {
            why = "a subscriber cannot connect to port " + std::to_string(port);
            return 0;
        }
        subscribers.push_back(std::move(c));
    }
    client publisher;
    if (!publisher.open(port) || !publisher.write(connectPacket("pub"))) {
        why = "the publisher cannot connect";
        return 0;
    }
    // One deadline for all subscribers together. Publishing must wait for them: a QoS 0 message
    // sent before a subscription exists is not repeated, so that subscriber's count would stay
    // behind and hold the window back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& s : subscribers) {
        while (!s->subscribed && std::chrono::steady_clock::now() < deadline) {
            pollfd p{s->fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && !s->read()) break;
        }
        if (!s->subscribed) {
            why = "a subscription was not acknowledged";
            return 0;
        }
    }
    std::vector<uint8_t> body;
    addText(body, "bench/t");
    body.insert(body.end(), payloadSize, 'm');
    const std::vector<uint8_t> publish = packet(0x30, body);

    std::vector<pollfd> fds;
    for (auto& s : subscribers) fds.push_back({s->fd, POLLIN, 0});
    uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now(), end = start + measureTime;
    while (std::chrono::steady_clock::now() < end) {
        uint64_t slowest = UINT64_MAX;
        for (auto& s : subscribers) slowest = std::min(slowest, s->publishes);
        // With the slowest subscriber at 100, publishing stops at 164 sent. This bounds the
        // backlog in the broker and the socket buffers.
        while (sent < slowest + window) {
            if (!publisher.write(publish)) {
                why = "the publisher's connection ended";
                return 0;
            }
            ++sent;
        }
        // At this point the slowest subscriber still lacks at least 64 messages, so 200 ms without
        // any arrival counts as a stall.
        if (::poll(fds.data(), fds.size(), 200) <= 0) {
            why = "deliveries stopped";
            return 0;
        }
        // Any event leads to a read, including a hang-up, which poll reports unasked.
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents && !subscribers[i]->read()) {
                why = "a subscriber's connection ended";
                return 0;
            }
    }
    // The last round may run past the planned end, so the real elapsed time is the divisor. 100000
    // messages at each of ten subscribers in 2 s make 500000 per second.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t delivered = 0;
    for (auto& s : subscribers) delivered += s->publishes;
    return double(delivered) / seconds;
}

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

void BM_mqttLayerBroker(benchmark::State& state) {
    // Declared first and so destroyed last, after the layers and their sockets.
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
    vq::tcp transport;
    vq::mqtt layer;
    // The key carries the same port that the clients connect to.
    phy.addProtocol("tcp/" + std::to_string(layerPort), &transport);
    transport.addProtocol("mqtt", &layer);
    transport.init();
    layer.init();
    layer.postInit(&layer);
    double rate = 0;
    for (auto _ : state) rate = deliveredPerSecond(layerPort, why);
    // Shutdown runs from the top layer to the interface while all three objects still exist.
    layer.close();
    transport.close();
    phy.detachAll();
    if (rate <= 0) {
        state.SkipWithError(why.c_str());
        return;
    }
    layerRate = rate;
    state.counters["delivered_per_s"] = rate;
}

void BM_mosquitto(benchmark::State& state) {
    loopbackNamespace space;
    std::string why = space.create();
    if (!why.empty()) {
        state.SkipWithError(("needs root and network namespaces: " + why).c_str());
        return;
    }
    if (shell("command -v mosquitto >/dev/null") != 0) {
        state.SkipWithError("mosquitto is missing");
        return;
    }
    // The process id keeps the files of concurrent runs apart.
    const std::string base = "/tmp/vq-bench-mqtt-" + std::to_string(getpid());
    std::ofstream(base + ".conf") << "listener " << peerPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    shell("mosquitto -c " + base + ".conf >/dev/null 2>&1 & echo $! >" + base + ".pid");
    int pid = 0;
    std::ifstream(base + ".pid") >> pid;
    // Polls for up to about 5 s until the port is listening. The space after the port keeps 1884
    // from matching 18840. If it never appears, the connect fails and the benchmark is skipped
    // with that reason.
    for (int i = 0; i < 50 && shell("ss -ltn | grep -q ':" + std::to_string(peerPort) + " '") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double rate = 0;
    for (auto _ : state) rate = deliveredPerSecond(peerPort, why);
    // pid stays 0 if the file could not be read, and kill with 0 would signal this program's whole
    // process group.
    if (pid > 0) ::kill(pid, SIGTERM);
    ::unlink((base + ".conf").c_str());
    ::unlink((base + ".pid").c_str());
    if (rate <= 0) {
        state.SkipWithError(why.c_str());
        return;
    }
    state.counters["delivered_per_s"] = rate;
    if (layerRate > 0) state.counters["layer_share"] = layerRate / rate;   // goal: at least 0.5
}

// One iteration is enough, as the measuring function runs for its own fixed time; the time column
// also includes connecting.
BENCHMARK(BM_mqttLayerBroker)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mosquitto)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
