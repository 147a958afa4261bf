// 64-byte UDP echoes with 16 datagrams in flight, from a kernel socket over a veth pair:
// through an agent's phy/ethernet/ip/udp/echo stack (without a controller, and with a
// controller session attached that reads every event), and, as the peer's figure, through the
// kernel's own UDP stack with an echo socket behind a second veth pair. The agent without a
// controller and the kernel are measured turn about in several rounds of the same run, and the
// ratio is the median of the rounds' ratios: the kernel's own figure moves by half between runs
// on a shared machine. Needs root and network namespaces; skipped otherwise.
#include "tests/agent/agentTestUtil.h"
#include "tests/link/linkTestUtil.h"

#include "peerRatio.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vq::test;

constexpr int inFlight = 16;
constexpr int payloadSize = 64;
constexpr uint16_t echoPort = 7000;
constexpr auto measureTime = std::chrono::seconds(2);
// Rounds of the agent beside the kernel; which side goes first alternates.
constexpr int rounds = 7;

const char* const clientToAgent = "vqbc1";
const char* const agentEnd = "vqbs1";
const char* const clientToKernel = "vqbc2";
const char* const kernelEnd = "vqbk2";
const char* const clientAddress1 = "192.168.41.1";
const char* const agentAddress = "192.168.41.10";
const char* const clientAddress2 = "192.168.42.1";
const char* const kernelAddress = "192.168.42.10";

// Echoes per second through the agent without a controller (the median of the rounds); the
// figure with a controller is set beside it.
double agentAlone = 0;
vqbench::peerRatio echoRatio("UDP echo through phy/ethernet/ip/udp/echo over veth, echoes/s", "kernel UDP echo", 0.9);

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A connected UDP socket that keeps `inFlight` datagrams on their way and counts the echoes;
// also the CPU time the whole process (client, agent or echo socket, and the kernel's work
// done for them) spent per echo meanwhile, in microseconds.
double echoesPerSecond(const char* address, std::string& why, double& cpuPerEcho) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(echoPort);
    inet_pton(AF_INET, address, &to.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        why = "cannot open the client socket";
        if (fd >= 0) ::close(fd);
        return 0;
    }
    char payload[payloadSize];
    std::memset(payload, 'e', sizeof payload);
    char reply[2048];
    auto await = [&](int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0 && ::recv(fd, reply, sizeof reply, 0) > 0;
    };
    // The first echo may wait for ARP.
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        ::send(fd, payload, sizeof payload, 0);
        answered = await(100);
    }
    if (!answered) {
        why = "no echo came back";
        ::close(fd);
        return 0;
    }
    while (await(50)) {
    }
    for (int i = 0; i < inFlight; ++i) ::send(fd, payload, sizeof payload, 0);
    uint64_t echoes = 0;
    const double cpuBefore = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + measureTime;
    while (std::chrono::steady_clock::now() < end) {
        if (!await(200)) {
            // A datagram lost on the way: put another one on the road.
            ::send(fd, payload, sizeof payload, 0);
            continue;
        }
        ++echoes;
        ::send(fd, payload, sizeof payload, 0);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpuPerEcho = echoes ? (processCpuSeconds() - cpuBefore) * 1e6 / double(echoes) : 0;
    ::close(fd);
    return double(echoes) / seconds;
}

// The namespace with the client ends of both veth pairs and the agent's end of the first; the
// kernel's end of the second pair lives in a namespace of its own with an echo socket.
class echoNetwork {
public:
    // Why the network cannot be had; empty when it is up and the calling thread is inside.
    std::string create() {
        std::string why = ns.create();
        if (!why.empty()) return why;
        if (shell("command -v ethtool >/dev/null 2>&1") != 0) return "ethtool is missing";
        peerName = ns.name + "k";
        shell("ip netns del " + peerName + " >/dev/null 2>&1");
        if (shell("ip netns add " + peerName + " >/dev/null 2>&1") != 0) return "cannot create a network namespace";
        peerCreated = true;
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(clientToAgent, agentEnd, 1500) || !ns.addVethPair(clientToKernel, kernelEnd, 1500))
            return "cannot create veth pairs";
        // lwIP checks the checksums that the kernel leaves to absent hardware; both pairs alike.
        for (const char* end : {clientToAgent, clientToKernel})
            if (ns.run(std::string("ethtool -K ") + end + " tx off rx off >/dev/null 2>&1") != 0)
                return "ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + clientAddress1 + "/24 dev " + clientToAgent);
        ns.run(std::string("ip addr add ") + clientAddress2 + "/24 dev " + clientToKernel);
        if (ns.run(std::string("ip link set ") + kernelEnd + " netns " + peerName) != 0)
            return "cannot move the kernel's end";
        peer("ip link set lo up");
        peer(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        peer(std::string("ip link set ") + kernelEnd + " up");
        if (!ns.enter()) return "cannot enter the namespace";
        return std::string();
    }
    ~echoNetwork() {
        stopKernelEcho();
        ns.leave();
        if (peerCreated) shell("ip netns del " + peerName + " >/dev/null 2>&1");
    }

    // An echo socket in the kernel's namespace, served by a thread of its own.
    bool startKernelEcho() {
        int original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/var/run/netns/" + peerName).c_str(), O_RDONLY | O_CLOEXEC);
        bool entered = original >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (entered) {
            echoFd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(echoPort);
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            if (echoFd >= 0 && ::bind(echoFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(echoFd);
                echoFd = -1;
            }
            setns(original, CLONE_NEWNET);
        }
        if (original >= 0) ::close(original);
        if (target >= 0) ::close(target);
        if (echoFd < 0) return false;
        echoThread = std::thread([this] {
            char buffer[2048];
            while (!stopping) {
                pollfd p{echoFd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                ssize_t got = ::recvfrom(echoFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (got > 0) ::sendto(echoFd, buffer, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
        return true;
    }
    void stopKernelEcho() {
        stopping = true;
        if (echoThread.joinable()) echoThread.join();
        if (echoFd >= 0) ::close(echoFd);
        echoFd = -1;
    }

private:
    int peer(const std::string& command) { return shell("ip netns exec " + peerName + " " + command); }

    netnsFixture ns;
    std::string peerName;
    bool peerCreated = false;
    int echoFd = -1;
    std::atomic<bool> stopping{false};
    std::thread echoThread;
};

// A controller's session that reads (and drops) whatever the agent writes to it.
class readingController {
public:
    explicit readingController(uint16_t port) : link(port) {
        reader = std::thread([this] {
            while (!stopping) link.drain(100);
        });
    }
    ~readingController() {
        stopping = true;
        reader.join();
    }

private:
    tcpClient link;
    std::atomic<bool> stopping{false};
    std::thread reader;
};

// Builds the agent's echo stack over a controller's session, which then goes away.
bool buildAgentStack(runningAgent& agent, std::string& why) {
    tcpClient c(agent.port());
    auto endsWith = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    auto command = [&](const std::string& line) {
        if (!c.send(line + "\n")) return false;
        for (;;) {
            std::string block = c.readUntil("-!-!-!-!-\n");
            if (endsWith(block, eventLine)) continue;   // an event between the replies
            if (endsWith(block, okLine)) return true;
            why = line + " => " + block;
            return false;
        }
    };
    return command(std::string("activate if 0 ") + agentEnd) &&
           command(std::string("new/e1 ") + agentEnd + " ethernet 02:00:00:00:41:10") &&
           command(std::string("new/h1 e1 ip ") + agentAddress + " " + clientAddress1 + " 255.255.255.0") &&
           command("new/u1 h1 udp " + std::to_string(echoPort)) && command("new/x1 u1 echo 0");
}

// The agent's stack, built over a controller's session that then goes away; false with the
// reason in `why`.
bool startAgentStack(runningAgent& agent, std::string& why) {
    if (agent.state != 1) {
        why = "the agent did not start";
        return false;
    }
    if (buildAgentStack(agent, why)) return true;
    agent->removeAllLayers();
    return false;
}

// The agent without a controller and the kernel's echo, turn about.
void BM_UdpEchoAgentBesideKernel(benchmark::State& state) {
    echoNetwork network;
    std::string why = network.create();
    if (!why.empty()) {
        state.SkipWithError(("needs root and network namespaces: " + why).c_str());
        return;
    }
    if (!network.startKernelEcho()) {
        state.SkipWithError("cannot start the kernel's echo socket");
        return;
    }
    runningAgent agent;
    if (!startAgentStack(agent, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<double> agentRates, kernelRates, agentCpu, kernelCpu;
    for (auto _ : state) {
        for (int round = 0; round < rounds && why.empty(); ++round) {
            double ours = 0, peer = 0, oursCpu = 0, peerCpu = 0;
            auto agentSide = [&] { ours = echoesPerSecond(agentAddress, why, oursCpu); };
            auto kernelSide = [&] { peer = echoesPerSecond(kernelAddress, why, peerCpu); };
            if (round % 2 == 0) {
                agentSide();
                kernelSide();
            } else {
                kernelSide();
                agentSide();
            }
            if (ours == 0 || peer == 0) break;
            agentRates.push_back(ours);
            kernelRates.push_back(peer);
            agentCpu.push_back(oursCpu);
            kernelCpu.push_back(peerCpu);
            echoRatio.round(ours, peer);
        }
    }
    agent->removeAllLayers();
    if (agentRates.size() < size_t(rounds)) {
        state.SkipWithError(why.empty() ? "a round was not measured" : why.c_str());
        return;
    }
    using vqbench::peerRatio;
    agentAlone = peerRatio::median(agentRates);
    state.counters["rounds"] = double(agentRates.size());
    state.counters["agent_echoes_per_s"] = agentAlone;
    state.counters["kernel_echoes_per_s"] = peerRatio::median(kernelRates);
    state.counters["agent_cpu_us_per_echo"] = peerRatio::median(agentCpu);
    state.counters["kernel_cpu_us_per_echo"] = peerRatio::median(kernelCpu);
    state.counters["agent_vs_kernel"] = echoRatio.medianRatio();
}

// The agent with a controller's session attached that reads every event.
void BM_UdpEchoAgentWithController(benchmark::State& state) {
    echoNetwork network;
    std::string why = network.create();
    if (!why.empty()) {
        state.SkipWithError(("needs root and network namespaces: " + why).c_str());
        return;
    }
    runningAgent agent;
    if (!startAgentStack(agent, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto controller = std::make_unique<readingController>(agent.port());
    double rate = 0, cpu = 0;
    for (auto _ : state) rate = echoesPerSecond(agentAddress, why, cpu);
    controller.reset();
    agent->removeAllLayers();
    if (rate == 0) {
        state.SkipWithError(why.c_str());
        return;
    }
    state.counters["echoes_per_s"] = rate;
    state.counters["cpu_us_per_echo"] = cpu;
    if (agentAlone > 0) state.counters["vs_without_controller"] = rate / agentAlone;
}

} // namespace

BENCHMARK(BM_UdpEchoAgentBesideKernel)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdpEchoAgentWithController)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
