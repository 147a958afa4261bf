// 20-ms packets encoded and decoded per second through the G.729, G.726 and G.722 stacks
// (OnEncode, then DecodeBuffer of the packet), beside bcg729 and spandsp called directly on the
// same frames in the same run. The items counted are codec frames (10 ms for G.729, 20 ms else).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "media/G722RTPStack.h"
#include "media/G726RTPStack.h"
#include "media/IntelG729RTPStack.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
#include <spandsp/g726.h>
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

template <typename S>
void engineMode(S& stack)
{
    stack.SetSharedTimer(true);
    stack.SetNoCommunications(true);
    stack.SetNoPacketThread(true);
}

// One 20-ms packet of samples per round: encode, wrap in an RTP header, decode.
template <typename S>
void runStack(benchmark::State& state, S& stack, int rate, int framesPerPacket)
{
    engineMode(stack);
    stack.Activate();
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
    state.SetItemsProcessed(state.iterations() * framesPerPacket);
    stack.Deactivate();
}

void G729Stack(benchmark::State& state)
{
    vq::IntelG729RTPStack stack("g729", 0, "", 0, 20.0, 18, 0, 0, 0, 0);
    runStack(state, stack, 8000, 2);
}

void G729Direct(benchmark::State& state)
{
    bcg729EncoderChannelContextStruct* encoder = initBcg729EncoderChannel(0);
    bcg729DecoderChannelContextStruct* decoder = initBcg729DecoderChannel();
    const std::vector<int16_t> input = tone(8000);
    uint8_t frame[10];
    int16_t out[80];
    int f = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            uint8_t length = 0;
            bcg729Encoder(encoder, input.data() + f * 80, frame, &length);
            bcg729Decoder(decoder, frame, length, 0, 0, 0, out);
            f = (f + 1) % (packets * 2);
        }
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    closeBcg729EncoderChannel(encoder);
    closeBcg729DecoderChannel(decoder);
}

void G726Stack(benchmark::State& state)
{
    vq::G726RTPStack stack("g726", 0, "", 0, 2, 20.0, 110, 0, 0);
    runStack(state, stack, 8000, 1);
}

void G726Direct(benchmark::State& state)
{
    g726_state_t* encoder = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
    g726_state_t* decoder = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
    const std::vector<int16_t> input = tone(8000);
    uint8_t payload[80];
    int16_t out[160];
    int p = 0;
    for (auto _ : state) {
        const int n = g726_encode(encoder, payload, input.data() + p * 160, 160);
        benchmark::DoNotOptimize(g726_decode(decoder, out, payload, n));
        p = (p + 1) % packets;
    }
    state.SetItemsProcessed(state.iterations());
    g726_free(encoder);
    g726_free(decoder);
}

void G722Stack(benchmark::State& state)
{
    vq::G722RTPStack stack("g722", 0, "", 0, 20.0, 9, 0, 0);
    runStack(state, stack, 16000, 1);
}

void G722Direct(benchmark::State& state)
{
    g722_encode_state_t* encoder = g722_encode_init(nullptr, 64000, 0);
    g722_decode_state_t* decoder = g722_decode_init(nullptr, 64000, 0);
    const std::vector<int16_t> input = tone(16000);
    uint8_t payload[160];
    int16_t out[320];
    int p = 0;
    for (auto _ : state) {
        const int n = g722_encode(encoder, payload, input.data() + p * 320, 320);
        benchmark::DoNotOptimize(g722_decode(decoder, out, payload, n));
        p = (p + 1) % packets;
    }
    state.SetItemsProcessed(state.iterations());
    g722_encode_free(encoder);
    g722_decode_free(decoder);
}

} // namespace

BENCHMARK(G729Stack);
BENCHMARK(G729Direct);
BENCHMARK(G726Stack);
BENCHMARK(G726Direct);
BENCHMARK(G722Stack);
BENCHMARK(G722Direct);
