// Speech frames (20 ms) encoded and decoded per second at 16 kHz, 30000 bit/s, complexity 2,
// beside libopus in its SILK-only configuration (VoIP application, wideband, the same bit rate,
// its highest complexity) on the same input, in the same run, one thread.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "codecs/silk/silkCodec.h"

namespace {

constexpr int rate = 16000;
constexpr int frame = rate / 50;
constexpr int bitRate = 30000;
constexpr int seconds = 4;

// A voiced sound with a gliding pitch and a moving resonance, with pauses: speech-like material
// that exercises the pitch, LTP and noise-shaping paths.
const std::vector<int16_t>& input()
{
    static const std::vector<int16_t> x = [] {
        std::vector<int16_t> out;
        std::mt19937 rng(9);
        std::normal_distribution<double> noise(0.0, 1.0);
        double phase = 0, y1 = 0, y2 = 0;
        for (int i = 0; i < seconds * rate; ++i) {
            const double t = static_cast<double>(i) / rate;
            const bool voiced = std::fmod(t, 1.0) < 0.7;
            const double f0 = 100.0 + 40.0 * std::sin(2 * 3.14159 * 0.7 * t);
            phase = std::fmod(phase + f0 / rate, 1.0);
            const double excitation = voiced ? (phase < f0 / rate ? 30.0 : 0.0) + 0.05 * noise(rng)
                                             : 0.3 * noise(rng);
            const double fc = 700.0 + 400.0 * std::sin(2 * 3.14159 * 1.3 * t);
            const double r = 0.97, c = 2 * r * std::cos(2 * 3.14159 * fc / rate);
            const double y = excitation + c * y1 - r * r * y2;
            y2 = y1;
            y1 = y;
            out.push_back(static_cast<int16_t>(std::lround(std::fmax(-32000.0, std::fmin(32000.0, 400.0 * y)))));
        }
        return out;
    }();
    return x;
}

struct ourEncoder {
    ourEncoder()
    {
        int size = 0;
        vq::silkGetEncoderSize(&size);
        bytes = size;
        memory.reset(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
        state = reinterpret_cast<vq::silkEncoderState*>(memory.get());
        vq::silkEncoderSettings readBack {};
        vq::silkInitEncoder(state, &readBack);
    }
    std::unique_ptr<uint64_t[]> memory;
    vq::silkEncoderState* state;
    int bytes = 0;
};

const vq::silkEncoderSettings settings {rate, rate, frame, bitRate, 0, 2, 0, 0};

const std::vector<std::vector<uint8_t>>& ourPackets()
{
    static const std::vector<std::vector<uint8_t>> packets = [] {
        std::vector<std::vector<uint8_t>> out;
        ourEncoder e;
        const std::vector<int16_t>& x = input();
        for (size_t at = 0; at + frame <= x.size(); at += frame) {
            uint8_t payload[vq::silkMaxPacketBytes];
            int16_t n = vq::silkMaxPacketBytes;
            vq::silkEncode(e.state, &settings, x.data() + at, frame, payload, &n);
            out.emplace_back(payload, payload + n);
        }
        return out;
    }();
    return packets;
}

OpusEncoder* opusEncoder()
{
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitRate));
    opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
    return enc;
}

const std::vector<std::vector<uint8_t>>& opusPackets()
{
    static const std::vector<std::vector<uint8_t>> packets = [] {
        std::vector<std::vector<uint8_t>> out;
        OpusEncoder* enc = opusEncoder();
        const std::vector<int16_t>& x = input();
        for (size_t at = 0; at + frame <= x.size(); at += frame) {
            unsigned char packet[1500];
            const int n = opus_encode(enc, x.data() + at, frame, packet, sizeof packet);
            if (n > 0)
                out.emplace_back(packet, packet + n);
        }
        opus_encoder_destroy(enc);
        return out;
    }();
    return packets;
}

void BM_SilkEncode16k(benchmark::State& st)
{
    ourEncoder e;
    const std::vector<int16_t>& x = input();
    size_t at = 0;
    uint8_t payload[vq::silkMaxPacketBytes];
    for (auto _ : st) {
        int16_t n = vq::silkMaxPacketBytes;
        vq::silkEncode(e.state, &settings, x.data() + at, frame, payload, &n);
        benchmark::DoNotOptimize(payload[0]);
        at += frame;
        if (at + frame > x.size())
            at = 0;
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
    st.counters["state_bytes"] = e.bytes;
}
BENCHMARK(BM_SilkEncode16k);

void BM_OpusSilkOnlyEncode16k(benchmark::State& st)
{
    OpusEncoder* enc = opusEncoder();
    const std::vector<int16_t>& x = input();
    size_t at = 0;
    unsigned char packet[1500];
    int silkOnly = 0, packets = 0;
    for (auto _ : st) {
        const int n = opus_encode(enc, x.data() + at, frame, packet, sizeof packet);
        benchmark::DoNotOptimize(n);
        silkOnly += n > 0 && (packet[0] >> 3) < 12;  // configurations 0..11 are SILK-only
        ++packets;
        at += frame;
        if (at + frame > x.size())
            at = 0;
    }
    opus_encoder_destroy(enc);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
    st.counters["silk_only_share"] = packets ? static_cast<double>(silkOnly) / packets : 0.0;
}
BENCHMARK(BM_OpusSilkOnlyEncode16k);

void BM_SilkDecodeOwnPackets16k(benchmark::State& st)
{
    const std::vector<std::vector<uint8_t>>& packets = ourPackets();
    int size = 0;
    vq::silkGetDecoderSize(&size);
    std::unique_ptr<uint64_t[]> memory(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
    auto* state = reinterpret_cast<vq::silkDecoderState*>(memory.get());
    vq::silkInitDecoder(state);
    vq::silkDecoderSettings ds {};
    ds.apiSampleRate = rate;
    int16_t pcm[vq::silkMaxOutputFrame];
    int16_t count = 0;
    size_t i = 0;
    for (auto _ : st) {
        const std::vector<uint8_t>& p = packets[i++ % packets.size()];
        vq::silkDecode(state, &ds, p.empty() ? 1 : 0, p.data(), static_cast<int>(p.size()), pcm, &count);
        benchmark::DoNotOptimize(pcm[0]);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_SilkDecodeOwnPackets16k);

void BM_OpusSilkOnlyDecode16k(benchmark::State& st)
{
    const std::vector<std::vector<uint8_t>>& packets = opusPackets();
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(rate, 1, &err);
    int16_t pcm[frame];
    size_t i = 0;
    for (auto _ : st) {
        const std::vector<uint8_t>& p = packets[i++ % packets.size()];
        benchmark::DoNotOptimize(
            opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm, frame, 0));
    }
    opus_decoder_destroy(dec);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_OpusSilkOnlyDecode16k);

}  // namespace
