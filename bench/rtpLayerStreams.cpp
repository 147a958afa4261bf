// G.711 20 ms call legs through one agent's rtp layer on one core: an in-process agent stack
// (ethernet/ip/udp 4000/rtp with PCMU) on one end of a veth pair, N legs started as the sip layer
// starts them, each with its own stream buffer that a feeder fills with 20 ms of PCM on the
// sample clock; the kernel on the other end echoes every leg's RTP back from a port of its own,
// so each leg sends and receives. The agent's threads (and the feeder) are held on the last CPU,
// the kernel's echo on the one before. A run holds when the kernel got 99.5 % of the packets due,
// at most 1 % of them after a gap beyond 20 ms + two ticks, the layer counted 99 % of the echoes,
// and the agent used less than 95 % of its core. Per-stream memory is the growth of the resident
// set over the run. Once more with the udp layer's per-datagram events off.
// Beside it, in the same run: the same number of plain UDP echo streams (kernel sockets to the
// same echo), and ffmpeg's RTP muxer sending N PCMU streams into ffmpeg's SDP demuxer, each with
// the CPU it took. Last, the send pacing of one leg over a minute, from capture timestamps.
// Needs root, ethtool and ffmpeg (tcpdump and tshark for the pacing); skipped otherwise.
#include "tests/agent/agentTestUtil.h"
#include "tests/link/linkTestUtil.h"

#include "core/protocol.h"
#include "media/layers/rtp.h"

#include "peerRatio.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace vq::test;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const char* const kernelAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";
constexpr int firstRemotePort = 10000;
constexpr auto warmUp = 1s;
constexpr auto measured = 3s;
// Two of the layer's ticks beyond the packet time: a later gap is a late packet.
constexpr auto lateGap = 34ms;

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// User and system time of another process so far.
double childCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14)
            utime = std::stod(f);
        if (i == 15) {
            stime = std::stod(f);
            break;
        }
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long residentKb()
{
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void pinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The kernel's end: one UDP socket per leg on 192.0.2.1, each datagram sent straight back to
// where it came from; arrivals counted per socket within the measured window, with the gaps
// longer than lateGap.
class kernelEcho {
public:
    ~kernelEcho() { stop(); }
    bool start(int count, int cpu)
    {
        stop();
        epoll = epoll_create1(EPOLL_CLOEXEC);
        legs.assign(size_t(count), leg{});
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(firstRemotePort + 2 * i));
            inet_pton(AF_INET, kernelAddress, &a.sin_addr);
            int big = 1 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                if (fd >= 0)
                    ::close(fd);
                stop();
                return false;
            }
            legs[size_t(i)].fd = fd;
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = uint32_t(i);
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
        }
        stopping = false;
        worker = std::thread([this, cpu] {
            pinTo(cpu);
            std::vector<epoll_event> ready(256);
            uint8_t buffer[2048];
            while (!stopping) {
                const int n = epoll_wait(epoll, ready.data(), int(ready.size()), 50);
                const auto now = clock_type::now();
                const bool counting = measuring.load(std::memory_order_relaxed);
                for (int k = 0; k < n; ++k) {
                    leg& l = legs[ready[size_t(k)].data.u32];
                    for (;;) {
                        sockaddr_in from{};
                        socklen_t length = sizeof from;
                        const ssize_t got = ::recvfrom(l.fd, buffer, sizeof buffer, 0,
                                                       reinterpret_cast<sockaddr*>(&from), &length);
                        if (got <= 0)
                            break;
                        ::sendto(l.fd, buffer, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), length);
                        if (counting) {
                            if (l.arrivals > 0 && now - l.last > lateGap)
                                ++l.late;
                            ++l.arrivals;
                        }
                        l.last = now;
                    }
                }
            }
        });
        return true;
    }
    void stop()
    {
        stopping = true;
        if (worker.joinable())
            worker.join();
        for (auto& l : legs)
            if (l.fd >= 0)
                ::close(l.fd);
        legs.clear();
        if (epoll >= 0)
            ::close(epoll);
        epoll = -1;
    }
    void measure(bool on) { measuring = on; }
    // The CPU the echo thread has used so far.
    double cpuSeconds()
    {
        clockid_t id;
        timespec t{};
        if (!worker.joinable() || pthread_getcpuclockid(worker.native_handle(), &id) != 0 || clock_gettime(id, &t) != 0)
            return 0;
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    }
    long arrivals() const
    {
        long n = 0;
        for (const auto& l : legs)
            n += l.arrivals;
        return n;
    }
    long late() const
    {
        long n = 0;
        for (const auto& l : legs)
            n += l.late;
        return n;
    }

private:
    struct leg {
        int fd = -1;
        long arrivals = 0, late = 0;
        clock_type::time_point last{};
    };
    std::vector<leg> legs;
    int epoll = -1;
    std::atomic<bool> stopping{false}, measuring{false};
    std::thread worker;
};

// A program started through the shell, ended with SIGTERM.
class program {
public:
    explicit program(const std::string& command)
    {
        const std::string line = "exec " + command;
        const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid = -1;
    }
    ~program()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    program(const program&) = delete;
    program& operator=(const program&) = delete;
    pid_t pid = -1;
};

// The agent's namespace, entered by this process: the kernel's end of the veth pair carries
// 192.0.2.1, the agent's stack 192.0.2.10 on the other end.
struct streamBench {
    netnsFixture ns;
    std::string kernelEnd, agentEnd, why;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<tcpClient> link;
    std::atomic<bool> draining{true}, sessionEnded{false};
    std::thread events;
    vq::rtp* media = nullptr;
    int agentCpu = 0, echoCpu = 0;

    streamBench()
    {
        why = ns.create();
        if (!why.empty())
            return;
        if (shell("command -v ethtool >/dev/null") != 0) {
            why = "needs ethtool";
            return;
        }
        const unsigned cpus = std::thread::hardware_concurrency();
        if (cpus < 2) {
            why = "needs two CPUs (the agent on one, the kernel's echo on another)";
            return;
        }
        // The last CPUs: the first takes most of the machine's interrupts.
        agentCpu = int(cpus) - 1;
        echoCpu = int(cpus) - 2;
        const std::string id = std::to_string(getpid());
        kernelEnd = "vqrk" + id;
        agentEnd = "vqra" + id;
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500) ||
            ns.run("ethtool -K " + kernelEnd + " tx off rx off >/dev/null 2>&1") != 0 ||
            ns.run("ip addr add " + std::string(kernelAddress) + "/24 dev " + kernelEnd) != 0 || !ns.enter()) {
            why = "cannot set up the veth pair";
            return;
        }
        // Every thread the agent starts inherits the creator's CPU.
        pinTo(agentCpu);
        agent = std::make_unique<runningAgent>();
        if (agent->state != 1) {
            why = "the agent did not start";
            return;
        }
        link = std::make_unique<tcpClient>(agent->port());
        const std::vector<std::string> lines = {
            "activate if 0 " + agentEnd, "new/e1 " + agentEnd + " ethernet 02:00:00:00:02:10",
            "new/h1 e1 ip " + std::string(stackAddress) + " " + kernelAddress + " 255.255.255.0",
            "new/u1 h1 udp 4000", "new/r1 u1 rtp audio 0", "new r1 codec pcmu"};
        for (const std::string& line : lines) {
            link->send(line + "\n");
            if (link->readUntil("\n" + okLine).find(errorLine) != std::string::npos) {
                why = "the agent refused: " + line;
                return;
            }
        }
        media = dynamic_cast<vq::rtp*>(vq::protocol::findByTag("r1"));
        if (!media) {
            why = "no rtp layer";
            return;
        }
        if (shell("ping -q -c 1 -W 2 " + std::string(stackAddress) + " >/dev/null 2>&1") != 0) {
            why = "the stack does not answer pings";
            return;
        }
        // The layer's events ("added", "removed", "vad") are read and dropped.
        events = std::thread([this] {
            while (draining) {
                link->drain(100);
                // An agent that ended the session leaves nothing to read (and no wait).
                if (link->closedByPeer(0)) {
                    sessionEnded = true;
                    break;
                }
            }
        });
    }
    ~streamBench()
    {
        draining = false;
        if (events.joinable())
            events.join();
        link.reset();
        if (agent)
            (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
    }
    static std::string peer(int i) { return "leg-" + std::to_string(i); }
    void startLegs(int n)
    {
        for (int i = 0; i < n; ++i)
            media->newMedia(nullptr, nullptr, "", 0, stackAddress, "4000", kernelAddress,
                            std::to_string(firstRemotePort + 2 * i), {"PCMU/8000"}, {0}, {""}, peer(i));
        media->enableCodecs(false);
    }
    void endLegs(int n)
    {
        for (int i = 0; i < n; ++i)
            media->endMedia(stackAddress, "4000", kernelAddress, std::to_string(firstRemotePort + 2 * i), peer(i));
    }
    long layerReceived()
    {
        std::string total;
        media->getStats(total, "Total_Count");
        return total.empty() ? 0 : std::stol(total);
    }
};

streamBench& bench()
{
    static streamBench made;
    return made;
}

// Streams that held in the last rtp layer run (for the summary counter).
int heldStreams = 0;
// Legs per core of the runs that held with the udp layer's events on (the controller reads
// them), beside ffmpeg's streams per core; the goal is a figure of ours.
vqbench::peerRatio legsRatio("G.711 rtp legs per core, controller attached", "ffmpeg's RTP muxer and demuxer", 2000,
                             "legs per core", 1);

// 20 ms of a 1 kHz tone as 16-bit little-endian PCM, the form the media layers write down.
std::vector<uint8_t> toneBlock(int block)
{
    std::vector<uint8_t> bytes(320);
    for (int i = 0; i < 160; ++i) {
        const auto s = uint16_t(int16_t(8000 * std::sin(2 * M_PI * 1000 * (block * 160 + i) / 8000.0)));
        bytes[size_t(2 * i)] = uint8_t(s & 0xFF);
        bytes[size_t(2 * i + 1)] = uint8_t(s >> 8);
    }
    return bytes;
}

// With quiet, the udp layer raises no events ("recv" and "data" with the datagram in hex, for
// every datagram), as a stack that carries only media may be set.
void runLegs(benchmark::State& state, bool quiet)
{
    streamBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    vq::protocol* udpLayer = vq::protocol::findByTag("u1");
    if (!udpLayer || !udpLayer->set("No_Events", quiet ? "1" : "0")) {
        state.SkipWithError("cannot set the udp layer's events");
        return;
    }
    const int n = int(state.range(0));
    kernelEcho echo;
    if (!echo.start(n, b.echoCpu)) {
        state.SkipWithError("cannot bind the kernel's echo sockets");
        return;
    }
    ::malloc_trim(0);
    const long before = residentKb();
    b.startLegs(n);
    std::atomic<bool> feeding{true};
    // The feeder stands for the media layers above (a generator per leg): on the agent's CPU.
    std::thread feeder([&] {
        pinTo(b.agentCpu);
        std::vector<std::vector<uint8_t>> blocks;
        for (int k = 0; k < 50; ++k)
            blocks.push_back(toneBlock(k));
        std::vector<std::string> peers;
        for (int i = 0; i < n; ++i)
            peers.push_back(streamBench::peer(i));
        auto due = clock_type::now();
        for (int k = 0; feeding; ++k) {
            const auto& bytes = blocks[size_t(k % 50)];
            for (int i = 0; i < n; ++i) {
                auto packet = std::make_unique<vq::msg>();
                packet->setData(bytes.data(), int(bytes.size()));
                packet->setProtocol("player");
                packet->setAccessId(peers[size_t(i)]);
                b.media->sendDown(std::move(packet));
            }
            due += 20ms;
            std::this_thread::sleep_until(due);
        }
    });
    for (auto _ : state) {
        std::this_thread::sleep_for(warmUp);
        const long layerBefore = b.layerReceived();
        const double echoBefore = echo.cpuSeconds();
        const double cpuBefore = processCpuSeconds() - echoBefore;
        const auto start = clock_type::now();
        echo.measure(true);
        std::this_thread::sleep_for(measured);
        echo.measure(false);
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        const double echoCpu = echo.cpuSeconds() - echoBefore;
        const double cpu = processCpuSeconds() - echoCpu - echoBefore - cpuBefore;
        const long layerAfter = b.layerReceived();
        const long resident = residentKb();
        const double arrived = double(echo.arrivals());
        const double lateShare = arrived > 0 ? double(echo.late()) / arrived : 1;
        feeding = false;
        feeder.join();
        std::this_thread::sleep_for(200ms);
        echo.stop();
        const double echoDue = double(n) * seconds / 0.020;
        const double layerShare = arrived > 0 ? double(layerAfter - layerBefore) / arrived : 0;
        // The process's CPU less the kernel echo thread's: the agent's threads and the feeder.
        const double agentShare = cpu / seconds;
        state.SetIterationTime(seconds);
        state.counters["streams"] = n;
        state.counters["sent_share"] = arrived / echoDue;
        state.counters["late_share"] = lateShare;
        state.counters["echo_received_share"] = layerShare;
        state.counters["agent_cpu"] = agentShare;
        state.counters["echo_cpu"] = echoCpu / seconds;
        state.counters["kB_per_stream"] = double(resident - before) / n;
        const bool held = arrived >= 0.995 * echoDue && lateShare <= 0.01 && layerShare >= 0.99 && agentShare < 0.95;
        state.counters["held"] = held ? 1 : 0;
        // The agent ended the controller's session (it fell too far behind with the events).
        state.counters["session_ended"] = b.sessionEnded ? 1 : 0;
        if (held && n > heldStreams)
            heldStreams = n;
        if (held && !quiet && agentShare > 0)
            legsRatio.ours(double(n) / agentShare);
        state.counters["held_streams_so_far"] = heldStreams;
    }
    b.endLegs(n);
    std::this_thread::sleep_for(200ms);
}
void BM_rtpLayerLegs(benchmark::State& state) { runLegs(state, false); }
void BM_rtpLayerLegsUdpQuiet(benchmark::State& state) { runLegs(state, true); }
BENCHMARK(BM_rtpLayerLegs)
    ->Arg(100)
    ->Arg(200)
    ->Arg(300)
    ->Arg(350)
    ->Arg(400)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_rtpLayerLegsUdpQuiet)->Arg(300)->Arg(400)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The peer's figure: N plain UDP streams from kernel sockets to the same echo, a datagram of 172
// octets on each every 20 ms, the echoes read by one epoll loop (on the agent's CPU).
void BM_plainUdpEchoLegs(benchmark::State& state)
{
    streamBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    const int n = int(state.range(0));
    kernelEcho echo;
    if (!echo.start(n, b.echoCpu)) {
        state.SkipWithError("cannot bind the kernel's echo sockets");
        return;
    }
    std::vector<int> fds;
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(firstRemotePort + 2 * i));
        inet_pton(AF_INET, kernelAddress, &to.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
        fds.push_back(fd);
    }
    std::atomic<bool> running{true}, counting{false};
    std::atomic<long> received{0};
    std::atomic<double> cpu{0};
    std::thread streams([&] {
        pinTo(b.agentCpu);
        uint8_t datagram[172] = {0x80};
        uint8_t buffer[2048];
        std::vector<epoll_event> ready(256);
        double cpuStart = 0;
        bool wasCounting = false;
        auto due = clock_type::now();
        while (running) {
            if (counting && !wasCounting) {
                cpuStart = threadCpuSeconds();
                wasCounting = true;
            }
            if (!counting && wasCounting) {
                cpu = threadCpuSeconds() - cpuStart;
                wasCounting = false;
            }
            for (int fd : fds)
                ::send(fd, datagram, sizeof datagram, 0);
            due += 20ms;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock_type::now());
                if (left.count() <= 0)
                    break;
                const int got = epoll_wait(epoll, ready.data(), int(ready.size()), int(left.count()));
                for (int k = 0; k < got; ++k)
                    while (::recv(ready[size_t(k)].data.fd, buffer, sizeof buffer, 0) > 0)
                        if (counting)
                            received.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    for (auto _ : state) {
        std::this_thread::sleep_for(warmUp);
        const auto start = clock_type::now();
        counting = true;
        echo.measure(true);
        std::this_thread::sleep_for(measured);
        echo.measure(false);
        counting = false;
        std::this_thread::sleep_for(50ms);
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        running = false;
        streams.join();
        const double arrived = double(echo.arrivals());
        state.SetIterationTime(seconds);
        state.counters["streams"] = n;
        state.counters["sent_share"] = arrived / (double(n) * seconds / 0.020);
        state.counters["late_share"] = arrived > 0 ? double(echo.late()) / arrived : 1;
        state.counters["echo_received_share"] = arrived > 0 ? double(received.load()) / arrived : 0;
        state.counters["thread_cpu"] = cpu.load() / seconds;
    }
    echo.stop();
    for (int fd : fds)
        ::close(fd);
    ::close(epoll);
}
BENCHMARK(BM_plainUdpEchoLegs)->Arg(300)->Arg(600)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The peer's figure: ffmpeg's RTP muxer sending N PCMU streams of a tone (-re) from one process
// into one ffmpeg reading them through an SDP of N media lines, over the namespace's loopback;
// the CPU both processes used in the measured window, and the streams per core that gives.
void BM_ffmpegRtpLegs(benchmark::State& state)
{
    streamBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    if (shell("command -v ffmpeg >/dev/null") != 0) {
        state.SkipWithError("needs ffmpeg");
        return;
    }
    const int n = int(state.range(0));
    char folder[] = "/tmp/vq-bench-rtp-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string sdp = std::string(folder) + "/in.sdp";
    {
        std::ofstream out(sdp);
        out << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
        for (int i = 0; i < n; ++i)
            out << "m=audio " << 20000 + 2 * i << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    }
    std::string send = "ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=frequency=1000:sample_rate=8000";
    for (int i = 0; i < n; ++i)
        send += " -map 0:a -c:a pcm_mulaw -f rtp rtp://127.0.0.1:" + std::to_string(20000 + 2 * i) + "?pkt_size=172";
    // A file of the arguments: the command line of N outputs is long.
    const std::string sendScript = std::string(folder) + "/send.sh";
    {
        std::ofstream out(sendScript);
        out << "exec " << send << " >/dev/null 2>&1\n";
    }
    for (auto _ : state) {
        program receiver("ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp -i '" + sdp +
                         "' -map 0 -f null - >/dev/null 2>&1");
        std::this_thread::sleep_for(1s);
        program sender("sh '" + sendScript + "'");
        std::this_thread::sleep_for(warmUp + 1s);
        const double receiving = childCpuSeconds(receiver.pid), sending = childCpuSeconds(sender.pid);
        const auto start = clock_type::now();
        std::this_thread::sleep_for(measured);
        const double receiverCpu = childCpuSeconds(receiver.pid) - receiving;
        const double senderCpu = childCpuSeconds(sender.pid) - sending;
        const double cpu = receiverCpu + senderCpu;
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        // Both still running: neither gave up on its streams.
        const bool running = ::waitpid(receiver.pid, nullptr, WNOHANG) == 0 && ::waitpid(sender.pid, nullptr, WNOHANG) == 0;
        state.SetIterationTime(seconds);
        state.counters["streams"] = n;
        state.counters["both_running"] = running ? 1 : 0;
        state.counters["muxer_cpu"] = senderCpu / seconds;
        state.counters["demuxer_cpu"] = receiverCpu / seconds;
        state.counters["process_cpu"] = cpu / seconds;
        state.counters["streams_per_core"] = cpu > 0 ? double(n) / (cpu / seconds) : 0;
        if (running && cpu > 0)
            legsRatio.peer(double(n) / (cpu / seconds));
    }
    shell("rm -rf '" + std::string(folder) + "'");
}
BENCHMARK(BM_ffmpegRtpLegs)->Arg(300)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Send pacing of one leg as the wire shows it: a generator's tone over a 20 ms PCMU leg for 60 s
// on the agent's otherwise idle core (the controller attached), captured by tcpdump on the
// kernel's end; the gaps between the leg's datagrams by their capture timestamps (read back
// with tshark), and how far from the packet time the 99th percentile of them lies. Runs last:
// the generator it adds stays on the layer.
constexpr auto pacingRun = std::chrono::seconds(60);
constexpr double pacingGoalMs = 1.0;

void BM_rtpSendPacing(benchmark::State& state)
{
    streamBench& b = bench();
    if (!b.why.empty()) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    if (shell("command -v tcpdump >/dev/null && command -v tshark >/dev/null") != 0) {
        state.SkipWithError("needs tcpdump and tshark");
        return;
    }
    // Run as the agent runs an event action (on its command thread); the fixture's session is
    // read by its drain thread.
    (*b.agent)->queueCommandLine("new/g1 r1 generator\n");
    for (int i = 0; i < 100 && !vq::protocol::findByTag("g1"); ++i)
        std::this_thread::sleep_for(20ms);
    vq::protocol* tone = vq::protocol::findByTag("g1");
    std::string answer;
    if (!tone || !tone->query({"single", "1000"}, answer)) {
        state.SkipWithError("no generator on the rtp layer");
        return;
    }
    // The leg's port bound on the kernel's end (nothing read): the datagrams are taken without
    // an ICMP answer, and the agent's core carries the one leg's sending alone.
    const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(firstRemotePort));
    inet_pton(AF_INET, kernelAddress, &to.sin_addr);
    if (sink < 0 || ::bind(sink, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (sink >= 0)
            ::close(sink);
        state.SkipWithError("cannot bind the kernel's socket");
        return;
    }
    // tcpdump's confinement lets it write below /tmp only.
    const std::string capture = "/tmp/vq-bench-pacing-" + std::to_string(getpid()) + ".pcap";
    std::vector<double> gaps;
    for (auto _ : state) {
        {
            program dump("tcpdump --immediate-mode -Z root --time-stamp-precision=nano -i " +
                         b.kernelEnd + " -U -w '" + capture + "' udp and src host " + stackAddress +
                         " and dst port " + std::to_string(firstRemotePort) + " 2>/dev/null");
            std::this_thread::sleep_for(1s);
            b.media->newMedia(nullptr, nullptr, "", 0, stackAddress, "4000", kernelAddress,
                              std::to_string(firstRemotePort), {"PCMU/8000"}, {0}, {""}, streamBench::peer(0));
            b.media->enableCodecs(false);
            std::this_thread::sleep_for(warmUp + pacingRun);
            b.endLegs(1);
            std::this_thread::sleep_for(200ms);
        }
        const std::string times = "/tmp/vq-bench-pacing-" + std::to_string(getpid()) + ".txt";
        shell("tshark -r '" + capture + "' -T fields -e frame.time_epoch > '" + times + "' 2>/dev/null");
        std::ifstream in(times);
        std::vector<long double> stamps;
        for (long double t; in >> t;)
            stamps.push_back(t);
        std::remove(times.c_str());
        std::remove(capture.c_str());
        // The warm-up's packets are left out: the measured minute begins after it.
        const size_t skip = size_t(std::chrono::duration<double>(warmUp).count() / 0.020);
        for (size_t i = skip + 1; i < stamps.size(); ++i)
            gaps.push_back(double((stamps[i] - stamps[i - 1]) * 1000));
        state.SetIterationTime(std::chrono::duration<double>(pacingRun).count());
    }
    ::close(sink);
    if (gaps.size() < 100) {
        state.SkipWithError("the capture holds too few packets");
        return;
    }
    std::vector<double> deviations;
    double sum = 0;
    for (double g : gaps) {
        deviations.push_back(std::abs(g - 20.0));
        sum += g;
    }
    std::sort(deviations.begin(), deviations.end());
    const double p99 = deviations[std::min(deviations.size() - 1, size_t(double(deviations.size()) * 0.99))];
    const double p50 = deviations[deviations.size() / 2];
    state.counters["gaps"] = double(gaps.size());
    state.counters["mean_gap_ms"] = sum / double(gaps.size());
    state.counters["median_deviation_ms"] = p50;
    state.counters["p99_deviation_ms"] = p99;
    state.counters["max_deviation_ms"] = deviations.back();
    std::printf("goal rtp send pacing, 20 ms PCMU over %lld s: gaps within %.3f ms of the packet time at the 99th "
                "percentile (goal +-%.2f ms: %s)\n",
                static_cast<long long>(pacingRun.count()), p99, pacingGoalMs, p99 <= pacingGoalMs ? "reached" : "not reached");
    std::fflush(stdout);
}
BENCHMARK(BM_rtpSendPacing)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
