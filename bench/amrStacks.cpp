// 20-ms packets encoded and decoded per second through the AMR stack at 12.2 kbit/s and the
// AMR-WB stack at 23.85 kbit/s (octet-aligned RFC 4867 payloads: OnEncode, then DecodeBuffer of
// the packet), beside opencore and vo-amrwbenc called directly on the same frames in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "media/GSMAMRRTPStack.h"

extern "C" {
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>
}

namespace {

constexpr int packets = 50;

std::vector<int16_t> tone(int rate)
{
    std::vector<int16_t> s(size_t(packets * rate / 50));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(10362 * std::sin(2 * M_PI * 1000 * double(i) / rate));
    return s;
}

void runStack(benchmark::State& state, bool wideBand, int mode)
{
    vq::GSMAMRRTPStack stack("amr", 0, "", 0, wideBand, mode, 20, 96, 0, 0);
    stack.SetSharedTimer(true);
    stack.SetNoCommunications(true);
    stack.SetNoPacketThread(true);
    stack.Activate();
    const int rate = wideBand ? 16000 : 8000;
    const std::vector<int16_t> input = tone(rate);
    const int block = rate / 50;
    std::vector<int16_t> pcm(static_cast<size_t>(block)), out(32768);
    std::vector<uint8_t> packet(12 + 1024, 0);
    packet[0] = 0x80;
    int p = 0;
    for (auto _ : state) {
        std::memcpy(pcm.data(), input.data() + p * block, size_t(block) * 2);
        const int n = stack.OnEncode(pcm.data(), block, packet.data() + 12);
        benchmark::DoNotOptimize(stack.DecodeBuffer(packet.data(), 12 + n, out.data()));
        p = (p + 1) % packets;
    }
    state.SetItemsProcessed(state.iterations());
    stack.Deactivate();
}

void AmrNbStack(benchmark::State& state) { runStack(state, false, 7); }
void AmrWbStack(benchmark::State& state) { runStack(state, true, 8); }

void AmrNbDirect(benchmark::State& state)
{
    void* encoder = Encoder_Interface_init(0);
    void* decoder = Decoder_Interface_init();
    const std::vector<int16_t> input = tone(8000);
    uint8_t frame[64];
    int16_t out[160];
    int p = 0;
    for (auto _ : state) {
        Encoder_Interface_Encode(encoder, MR122, input.data() + p * 160, frame, 0);
        Decoder_Interface_Decode(decoder, frame, out, 0);
        benchmark::DoNotOptimize(out[0]);
        p = (p + 1) % packets;
    }
    state.SetItemsProcessed(state.iterations());
    Encoder_Interface_exit(encoder);
    Decoder_Interface_exit(decoder);
}

void AmrWbDirect(benchmark::State& state)
{
    void* encoder = E_IF_init();
    void* decoder = D_IF_init();
    const std::vector<int16_t> input = tone(16000);
    uint8_t frame[64];
    int16_t out[320];
    int p = 0;
    for (auto _ : state) {
        E_IF_encode(encoder, 8, input.data() + p * 320, frame, 0);
        D_IF_decode(decoder, frame, out, 0);
        benchmark::DoNotOptimize(out[0]);
        p = (p + 1) % packets;
    }
    state.SetItemsProcessed(state.iterations());
    E_IF_exit(encoder);
    D_IF_exit(decoder);
}

} // namespace

BENCHMARK(AmrNbStack);
BENCHMARK(AmrNbDirect);
BENCHMARK(AmrWbStack);
BENCHMARK(AmrWbDirect);
