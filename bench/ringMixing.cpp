// Decoded-and-mixed frames per second of a ring of four G.711 stacks (20 ms, each its ring's
// mixer): every stack decodes its packet and plays it mixed with the newest frames of the other
// three. Beside it, in the same run, the plain loop over the same payloads: decode each with the
// G.711 table and sum the four blocks per stack, saturated; no ring, no levels, no locks. The
// stacks' in-band tone detection is off: the figure is the mixing overhead.
#include "media/G711MuLawRTPStack.h"
#include "media/RTPData.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int stacks = 4;
constexpr int samples = 160;

// Each stack's payload: a tone of its own frequency in µ-law.
std::vector<uint8_t> payloadOf(int index)
{
    std::vector<uint8_t> payload(samples);
    for (int i = 0; i < samples; ++i)
        payload[size_t(i)] = vq::linearToUlaw(int16_t(6000 * std::sin(2 * M_PI * 300 * (index + 1) * i / 8000.0)));
    return payload;
}

std::vector<uint8_t> datagramOf(int index)
{
    std::vector<uint8_t> d(12, 0);
    d[0] = 0x80;
    d[3] = uint8_t(index);
    const std::vector<uint8_t> payload = payloadOf(index);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

struct sinkStack : vq::G711MuLawRTPStack {
    sinkStack() : G711MuLawRTPStack("mix", 0, "", 0) {}
    void OnPlay(int16_t* block, int32_t count) override
    {
        benchmark::DoNotOptimize(block);
        played += count;
    }
    int64_t played = 0;
};

void BM_RingMixing(benchmark::State& state)
{
    std::vector<std::unique_ptr<sinkStack>> ring;
    std::vector<vq::TransportData*> packets;
    for (int i = 0; i < stacks; ++i) {
        auto s = std::make_unique<sinkStack>();
        s->SetSharedTimer(true);
        s->SetNoCommunications(true);
        s->SetNoPacketThread(true);
        s->SetToneDetection(false);
        s->SetMixer(true);
        if (!s->Activate()) {
            state.SkipWithError("a stack did not activate");
            return;
        }
        const std::vector<uint8_t> d = datagramOf(i);
        packets.push_back(s->NewData(d.data(), uint32_t(d.size()), nullptr));
        ring.push_back(std::move(s));
    }
    for (int i = 1; i < stacks; ++i)
        ring[0]->LinkStack(ring[size_t(i)].get());
    for (auto _ : state)
        for (int i = 0; i < stacks; ++i)
            ring[size_t(i)]->ProcessPacket(static_cast<vq::RTPData*>(packets[size_t(i)]));
    int64_t played = 0;
    for (auto& s : ring)
        played += s->played;
    if (played != int64_t(state.iterations()) * stacks * samples)
        state.SkipWithError("a stack did not play every frame");
    for (int i = 0; i < stacks; ++i) {
        delete packets[size_t(i)];
        ring[size_t(i)]->UnlinkStack();
        ring[size_t(i)]->Deactivate();
    }
    state.SetItemsProcessed(state.iterations() * stacks);
    state.SetLabel("frames");
}

void BM_PlainSumming(benchmark::State& state)
{
    std::vector<std::vector<uint8_t>> payloads;
    for (int i = 0; i < stacks; ++i)
        payloads.push_back(payloadOf(i));
    std::vector<std::vector<int16_t>> decoded(stacks, std::vector<int16_t>(samples));
    std::vector<int16_t> out(samples);
    for (auto _ : state) {
        for (int i = 0; i < stacks; ++i)
            for (int k = 0; k < samples; ++k)
                decoded[size_t(i)][size_t(k)] = vq::ulawToLinear(payloads[size_t(i)][size_t(k)]);
        for (int i = 0; i < stacks; ++i) {
            for (int k = 0; k < samples; ++k) {
                int32_t sum = 0;
                for (int j = 0; j < stacks; ++j)
                    sum += decoded[size_t(j)][size_t(k)];
                out[size_t(k)] = int16_t(std::clamp(sum, -32768, 32767));
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * stacks);
    state.SetLabel("frames");
}

} // namespace

BENCHMARK(BM_RingMixing);
BENCHMARK(BM_PlainSumming);
