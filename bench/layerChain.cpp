// Packets per second through a chain of five layers, up (delivered from the bottom) and down
// (sent from the top), with logging off; beside it a plain memory copy of the same frames,
// the ceiling that no layer chain can beat.
#include "core/msg.h"
#include "core/protocol.h"

#include "peerRatio.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

using namespace vq;

namespace {

constexpr int chainLength = 5;

// A layer that hands every packet on: up to its one upper layer, down to its lower layer.
class chainLayer : public protocol {
public:
    chainLayer() : protocol("bench") { setLogLevel(logDisabled); }
    bool top = false;

    int getIndex(std::string& key, msg&) override {
        key = "up";
        return 1;
    }
    int sendUp(msg&) override { return top ? 2 : 1; }
    int sendDown(std::unique_ptr<msg> packet) override {
        if (lower) return lower->down(this, std::move(packet));
        return 1;   // the bottom: the frame leaves here
    }
};

struct chain {
    std::array<chainLayer, chainLength> layers;
    chain() {
        for (int i = 0; i + 1 < chainLength; ++i) layers[size_t(i)].addProtocol("up", &layers[size_t(i) + 1]);
        layers.back().top = true;
    }
    chainLayer& bottom() { return layers.front(); }
    chainLayer& topLayer() { return layers.back(); }
};

// 200-byte frames up the chain beside the memory copy; the goal is a packet rate of ours.
vqbench::peerRatio upRatio("5-layer chain up, 200 B, packets/s", "memory copy of the same bytes", 8.0,
                           "M packets/s", 1e6);

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Packets per second of CPU time of a measured loop (as the table's rates), for runs long
// enough to count.
template <class Step> double timedLoop(benchmark::State& state, Step step) {
    const double start = threadCpuSeconds();
    for (auto _ : state) step();
    const double seconds = threadCpuSeconds() - start;
    return state.iterations() >= 10000 && seconds > 0 ? double(state.iterations()) / seconds : 0;
}

std::vector<uint8_t> frameOf(int64_t size) {
    std::vector<uint8_t> frame(static_cast<size_t>(size));
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + 1);
    return frame;
}

// A frame as an interface delivers it: a new packet per frame.
std::unique_ptr<msg> packetOf(const std::vector<uint8_t>& frame) {
    auto packet = std::make_unique<msg>();
    packet->setData(frame.data(), int(frame.size()));
    return packet;
}

void BM_ChainUp(benchmark::State& state) {
    chain c;
    auto frame = frameOf(state.range(0));
    const double rate = timedLoop(state, [&] { benchmark::DoNotOptimize(c.bottom().in(packetOf(frame), true)); });
    if (state.range(0) == 200 && rate > 0) upRatio.ours(rate);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ChainDown(benchmark::State& state) {
    chain c;
    auto frame = frameOf(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(c.topLayer().down(nullptr, packetOf(frame)));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The ceiling: each frame copied once into a buffer of its own.
void BM_MemoryCopy(benchmark::State& state) {
    auto frame = frameOf(state.range(0));
    std::vector<uint8_t> copy(frame.size());
    const double rate = timedLoop(state, [&] {
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    });
    if (state.range(0) == 200 && rate > 0) upRatio.peer(rate);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_ChainUp)->Arg(64)->Arg(200)->Arg(1500);
BENCHMARK(BM_ChainDown)->Arg(64)->Arg(200)->Arg(1500);
BENCHMARK(BM_MemoryCopy)->Arg(64)->Arg(200)->Arg(1500);
