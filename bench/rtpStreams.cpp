// G.711 20 ms full-stream RTP stacks on one core: N sending stacks, each feeding a receiving
// stack over the loopback, pushed 20 ms blocks on the sample clock for 2 s; the share of packets
// the receivers played in time, the playout's missed packets and the memory per stack. Beside
// it, as the peer's figure, N pairs of plain UDP sockets carrying the same 172-octet datagrams
// every 20 ms, read by one poll loop. The whole process is held on CPU 0.
#include "media/G711MuLawRTPStack.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto runTime = 2s;
constexpr int blocks = 100;  // 2 s of 20 ms blocks

void oneCore()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof set, &set);
}

long residentKb()
{
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Distinct free loopback ports: each is held by a probe socket until all are chosen.
std::vector<int> freePorts(int count)
{
    std::vector<int> sockets, ports;
    for (int i = 0; i < count; ++i) {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
        sockets.push_back(s);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int s : sockets)
        close(s);
    return ports;
}

struct countingStack : vq::G711MuLawRTPStack {
    using G711MuLawRTPStack::G711MuLawRTPStack;
    void OnPlay(int16_t*, int32_t) override { played.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> played{0};
};

void BM_rtpStreams(benchmark::State& state)
{
    oneCore();
    const int n = int(state.range(0));
    for (auto _ : state) {
        const long before = residentKb();
        std::vector<std::unique_ptr<countingStack>> receivers, senders;
        const std::vector<int> ports = freePorts(2 * n);
        for (int i = 0; i < n; ++i) {
            const int rxPort = ports[size_t(2 * i)];
            receivers.push_back(std::make_unique<countingStack>("rx", rxPort, "127.0.0.1", 0, 20, 0));
            senders.push_back(std::make_unique<countingStack>("tx", ports[size_t(2 * i + 1)], "127.0.0.1", rxPort, 20, 0));
        }
        bool activated = true;
        for (int i = 0; i < n; ++i) {
            for (auto* s : {receivers[size_t(i)].get(), senders[size_t(i)].get()}) {
                s->SetLoopbackMode(true);
                s->SetJitterTime(60);
                activated = s->Activate() && activated;
            }
        }
        if (!activated) {
            state.SkipWithError("a stack did not activate");
            return;
        }
        std::vector<int16_t> block(160);
        auto due = std::chrono::steady_clock::now();
        const auto start = due;
        int late = 0;
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < 160; ++i)
                block[size_t(i)] = int16_t(8000 * std::sin(2 * M_PI * 1000 * (b * 160 + i) / 8000.0));
            for (auto& s : senders)
                s->PushAudio(block.data(), 160, 0);
            due += 20ms;
            if (std::chrono::steady_clock::now() > due)
                ++late;
            std::this_thread::sleep_until(due);
        }
        std::this_thread::sleep_for(300ms);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Every stack has encoded or decoded by now: its buffers are in use.
        const long afterRun = residentKb();
        long played = 0, lost = 0;
        for (auto& r : receivers) {
            played += r->played.load();
            lost += long(r->GetLostCount());
        }
        for (int i = 0; i < n; ++i) {
            senders[size_t(i)]->Deactivate();
            receivers[size_t(i)]->Deactivate();
        }
        state.SetIterationTime(seconds);
        state.counters["streams"] = n;
        state.counters["played_share"] = double(played) / (double(n) * blocks);
        state.counters["playout_missed"] = double(lost);
        state.counters["late_push_blocks"] = late;
        state.counters["kB_per_stack"] = double(afterRun - before) / (2.0 * n);
    }
}
BENCHMARK(BM_rtpStreams)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The peer's figure: N plain UDP socket pairs, the same datagrams on the same clock.
void BM_udpSocketPairs(benchmark::State& state)
{
    oneCore();
    const int n = int(state.range(0));
    for (auto _ : state) {
        std::vector<int> tx, rx;
        std::vector<sockaddr_in> to;
        for (int i = 0; i < n; ++i) {
            const int r = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(r, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            getsockname(r, reinterpret_cast<sockaddr*>(&a), &len);
            rx.push_back(r);
            to.push_back(a);
            tx.push_back(socket(AF_INET, SOCK_DGRAM, 0));
        }
        std::atomic<bool> done{false};
        std::atomic<long> received{0};
        std::thread reader([&] {
            std::vector<pollfd> fds;
            for (int r : rx)
                fds.push_back(pollfd{r, POLLIN, 0});
            uint8_t buffer[2048];
            while (!done.load()) {
                if (poll(fds.data(), fds.size(), 50) <= 0)
                    continue;
                for (auto& f : fds)
                    if (f.revents & POLLIN)
                        while (recv(f.fd, buffer, sizeof buffer, 0) > 0)
                            received.fetch_add(1);
            }
        });
        uint8_t datagram[172] = {0x80};
        auto due = std::chrono::steady_clock::now();
        const auto start = due;
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < n; ++i)
                sendto(tx[size_t(i)], datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to[size_t(i)]),
                       sizeof to[size_t(i)]);
            due += 20ms;
            std::this_thread::sleep_until(due);
        }
        std::this_thread::sleep_for(300ms);
        done.store(true);
        reader.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["streams"] = n;
        state.counters["received_share"] = double(received.load()) / (double(n) * blocks);
        for (int s : tx)
            close(s);
        for (int s : rx)
            close(s);
    }
}
BENCHMARK(BM_udpSocketPairs)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
