// What a capacity layer limited to 1,024,000 bit/s delivers of streams of 1000-byte packets
// offered at 0.5 to 4 Mbit/s in real time for three seconds, in each direction; beside it the
// smaller of the offered rate and the limit, which it should deliver.
#include "core/msg.h"
#include "core/protocol.h"
#include "emulation/capacity.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace vq;

namespace {

class countingLayer : public protocol {
public:
    explicit countingLayer(const char* type) : protocol(type) { setLogLevel(logDisabled); }
    std::atomic<uint64_t> bytes{0};
    int getIndex(std::string& key, msg&) override {
        key = "top";
        return 1;
    }
    int sendUp(msg& packet) override {
        bytes += uint64_t(packet.getLength(-1));
        return 2;
    }
    int sendDown(std::unique_ptr<msg> packet) override {
        bytes += uint64_t(packet->getLength(-1));
        return 1;
    }
};

void BM_CapacityDelivers(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const double offeredMbps = double(state.range(0)) / 10;
    const bool upward = state.range(1) != 0;
    const auto duration = std::chrono::seconds(3);
    const std::vector<uint8_t> payload(1000, 0x5A);
    double deliveredMbps = 0;
    for (auto _ : state) {
        countingLayer phy("phy"), top("top");
        capacity layer;
        layer.setLogLevel(loggingIf::logDisabled);
        phy.addProtocol("capacity", &layer);
        layer.addProtocol("top", &top);
        layer.set(upward ? "Apply_Upstream" : "Apply_Downstream", "1");
        const auto gap = std::chrono::duration<double>(8000.0 / (offeredMbps * 1e6));
        const auto start = clock::now();
        for (int i = 0; clock::now() - start < duration; ++i) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<clock::duration>(gap * i));
            auto packet = std::make_unique<msg>();
            packet->setData(payload.data(), int(payload.size()));
            if (upward)
                phy.in(std::move(packet), false);
            else
                layer.down(&top, std::move(packet));
        }
        const double seconds = std::chrono::duration<double>(clock::now() - start).count();
        deliveredMbps = double((upward ? top : phy).bytes.load()) * 8 / seconds / 1e6;
    }
    state.counters["offered_Mbps"] = offeredMbps;
    state.counters["delivered_Mbps"] = deliveredMbps;
    state.counters["expected_Mbps"] = std::min(offeredMbps, 1.024);
}

} // namespace

BENCHMARK(BM_CapacityDelivers)
    ->ArgsProduct({{5, 9, 12, 20, 40}, {1, 0}})
    ->ArgNames({"offered_x10", "up"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
