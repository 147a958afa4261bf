// 20-ms packets encoded and decoded per second through the Opus, Speex and GSM full-rate stacks
// (OnEncode, then DecodeBuffer of the packet), beside libopus, libspeex and libgsm called
// directly on the same frames in the same run. One item is one 20-ms packet.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "media/GSMFRRTPStack.h"
#include "media/OpusRTPStack.h"
#include "media/SpeexRTPStack.h"

#include <gsm/gsm.h>
#include <opus/opus.h>
#include <speex/speex.h>

namespace {

constexpr int packets = 50;

std::vector<int16_t> tone()
{
    std::vector<int16_t> s(size_t(packets * 160));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(10362 * std::sin(2 * M_PI * 1000 * double(i) / 8000));
    return s;
}

template <typename S>
void runStack(benchmark::State& state, S& stack)
{
    stack.SetSharedTimer(true);
    stack.SetNoCommunications(true);
    stack.SetNoPacketThread(true);
    stack.Activate();
    const std::vector<int16_t> input = tone();
    std::vector<int16_t> pcm(160), out(32768);
    std::vector<uint8_t> packet(12 + 4096, 0);
    packet[0] = 0x80;
    int p = 0;
    for (auto _ : state) {
        std::memcpy(pcm.data(), input.data() + p * 160, 320);
        const int n = stack.OnEncode(pcm.data(), 160, packet.data() + 12);
        benchmark::DoNotOptimize(stack.DecodeBuffer(packet.data(), 12 + n, out.data()));
        p = (p + 1) % packets;
    }
    state.SetItemsProcessed(state.iterations());
    stack.Deactivate();
}

void OpusStack(benchmark::State& state)
{
    vq::OpusRTPStack stack("opus", 0, "", 0, 8000, 20.0, 117, 0, 0);
    runStack(state, stack);
}

void OpusDirect(benchmark::State& state)
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(8000, 1, OPUS_APPLICATION_VOIP, &error);
    OpusDecoder* decoder = opus_decoder_create(8000, 1, &error);
    const std::vector<int16_t> input = tone();
    std::vector<uint8_t> payload(32768);
    std::vector<int16_t> out(32768);
    int p = 0;
    for (auto _ : state) {
        const int n = opus_encode(encoder, input.data() + p * 160, 160, payload.data(), 32768);
        benchmark::DoNotOptimize(opus_decode(decoder, payload.data(), n, out.data(), 160, 0));
        p = (p + 1) % packets;
    }
    state.SetItemsProcessed(state.iterations());
    opus_encoder_destroy(encoder);
    opus_decoder_destroy(decoder);
}

void SpeexStack(benchmark::State& state)
{
    vq::SpeexRTPStack stack("speex", 0, "", 0, 8, 20.0, 100, 0, 0);
    runStack(state, stack);
}

void SpeexDirect(benchmark::State& state)
{
    void* encoder = speex_encoder_init(&speex_nb_mode);
    void* decoder = speex_decoder_init(&speex_nb_mode);
    int quality = 8, on = 1;
    speex_encoder_ctl(encoder, SPEEX_SET_QUALITY, &quality);
    speex_decoder_ctl(decoder, SPEEX_SET_ENH, &on);
    SpeexBits bits;
    speex_bits_init(&bits);
    const std::vector<int16_t> input = tone();
    std::vector<int16_t> pcm(160), out(160);
    char payload[1024];
    int p = 0;
    for (auto _ : state) {
        std::memcpy(pcm.data(), input.data() + p * 160, 320);
        speex_bits_reset(&bits);
        speex_encode_int(encoder, pcm.data(), &bits);
        speex_bits_insert_terminator(&bits);
        const int n = speex_bits_write(&bits, payload, 1024);
        speex_bits_read_from(&bits, payload, n);
        benchmark::DoNotOptimize(speex_decode_int(decoder, &bits, out.data()));
        p = (p + 1) % packets;
    }
    state.SetItemsProcessed(state.iterations());
    speex_bits_destroy(&bits);
    speex_encoder_destroy(encoder);
    speex_decoder_destroy(decoder);
}

void GsmStack(benchmark::State& state)
{
    vq::GSMFRRTPStack stack("gsm", 0, "", 0, 20.0, 3, 0, 0);
    runStack(state, stack);
}

void GsmDirect(benchmark::State& state)
{
    gsm encoder = gsm_create(), decoder = gsm_create();
    const std::vector<int16_t> input = tone();
    std::vector<int16_t> pcm(160), out(160);
    gsm_byte frame[33];
    int p = 0;
    for (auto _ : state) {
        std::memcpy(pcm.data(), input.data() + p * 160, 320);
        gsm_encode(encoder, pcm.data(), frame);
        benchmark::DoNotOptimize(gsm_decode(decoder, frame, out.data()));
        p = (p + 1) % packets;
    }
    state.SetItemsProcessed(state.iterations());
    gsm_destroy(encoder);
    gsm_destroy(decoder);
}

} // namespace

BENCHMARK(OpusStack);
BENCHMARK(OpusDirect);
BENCHMARK(SpeexStack);
BENCHMARK(SpeexDirect);
BENCHMARK(GsmStack);
BENCHMARK(GsmDirect);
