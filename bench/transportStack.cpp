// Socket stacks of the older framework. Throughput: 200-byte datagrams from one stack's
// SendData (through its output buffer and packet thread) to a second stack's OnReceive over
// loopback, beside a plain UDP sendto/recvfrom pair of sockets in the same run; both keep at most
// 64 datagrams in flight (the driving thread sleeps while the window is full) so that nothing is
// lost in the socket buffers. The counters give both
// rates and their ratio (goal: at least 0.5). Idle cost: the CPU an activated stack with
// nothing to do uses, in percent of one core (goal: none).
#include "framework/TransportStack.h"
#include "framework/util/network.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>

using namespace vq;

namespace {

constexpr int PAYLOAD = 200;
constexpr int WINDOW = 64;
constexpr int RUN_MS = 2000;

// Datagrams received so far; the driving thread sleeps while its window is full.
struct receivedCount {
    std::atomic<uint64_t> value{0};
    std::atomic<bool> waiting{false};
    std::mutex lock;
    std::condition_variable changed;
    void add()
    {
        value.fetch_add(1, std::memory_order_relaxed);
        if (waiting.load())
            changed.notify_one();
    }
    void waitBeyond(uint64_t seen)
    {
        std::unique_lock<std::mutex> g(lock);
        waiting.store(true);
        changed.wait_for(g, std::chrono::milliseconds(1), [&] { return value.load() != seen; });
        waiting.store(false);
    }
};

class countingStack : public TransportStack {
public:
    using TransportStack::TransportStack;
    ~countingStack() override
    {
        StopPacketThread();
        StopTimer();
    }
    void OnReceive() override { received.add(); }
    receivedCount received;
};

int boundSocket()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

int portOf(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// Keeps calling send() while fewer than WINDOW datagrams are outstanding, for RUN_MS; the
// number received per second.
template <class Send>
double paced(Send send, receivedCount& received)
{
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(RUN_MS);
    uint64_t sent = 0;
    const uint64_t before = received.value.load();
    while (std::chrono::steady_clock::now() < end) {
        const uint64_t seen = received.value.load();
        if (sent - (seen - before) < WINDOW) {
            send();
            ++sent;
        } else {
            received.waitBeyond(seen);
        }
    }
    const uint64_t got = received.value.load() - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return double(got) / seconds;
}

double plainRate()
{
    const int sender = boundSocket();
    const int receiver = boundSocket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(portOf(receiver)));
    receivedCount received;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buffer[2048];
        timeval timeout{0, 100000};
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        while (!stop.load()) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (::recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) > 0)
                received.add();
        }
    });
    char payload[PAYLOAD] = {};
    const double rate = paced(
        [&] { ::sendto(sender, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to); },
        received);
    stop = true;
    reader.join();
    ::close(sender);
    ::close(receiver);
    return rate;
}

double stackRate()
{
    networkStartup();
    countingStack receiver("rx", 0, "127.0.0.1", 9, 0, -1, "127.0.0.1");
    receiver.Activate();
    countingStack sender("tx", 0, "127.0.0.1", receiver.GetLocalPort(), 0, -1, "127.0.0.1");
    sender.Activate();
    char payload[PAYLOAD] = {};
    const double rate =
        paced([&] { sender.SendData(sender.NewData(payload, PAYLOAD, nullptr), false); }, receiver.received);
    sender.Deactivate();
    receiver.Deactivate();
    return rate;
}

void BM_StackToStackVsPlainUdp(benchmark::State& state)
{
    for (auto _ : state) {
        const double plain = plainRate();
        const double stack = stackRate();
        state.counters["plain_per_s"] = plain;
        state.counters["stack_per_s"] = stack;
        state.counters["ratio"] = plain > 0 ? stack / plain : 0;
    }
}

void BM_IdleStackCpu(benchmark::State& state)
{
    for (auto _ : state) {
        networkStartup();
        TransportStack stack("idle", 0, "127.0.0.1", 9, 0, -1, "127.0.0.1");
        stack.SetTransports(TRANSPORT_UDP | TRANSPORT_TCP);
        stack.Activate();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        timespec cpu0{}, cpu1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall0).count();
        stack.Deactivate();
        const double cpu = double(cpu1.tv_sec - cpu0.tv_sec) * 1e9 + double(cpu1.tv_nsec - cpu0.tv_nsec);
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
    }
}

} // namespace

BENCHMARK(BM_StackToStackVsPlainUdp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleStackCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
