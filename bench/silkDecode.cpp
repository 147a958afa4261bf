// Speech frames decoded per second at a 16 kHz internal rate with the output resampled to 48 kHz,
// beside libopus's decoder on SILK-only Opus packets of the same bit rate, in the same run.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <memory>
#include <random>
#include <vector>

#include "codecs/silk/silkCodec.h"
#include "tests/codecs/silkStreamWriter.h"

namespace {

constexpr int packetCount = 250;

struct material {
    std::vector<std::vector<uint8_t>> ours;
    std::vector<std::vector<uint8_t>> opus;
    double ourBitRate = 0;
    double opusSilkOnly = 0;  // share of Opus packets coded in a SILK-only configuration
};

struct decoder {
    decoder()
    {
        int size = 0;
        vq::silkGetDecoderSize(&size);
        memory.reset(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
        state = reinterpret_cast<vq::silkDecoderState*>(memory.get());
        vq::silkInitDecoder(state);
    }
    std::unique_ptr<uint64_t[]> memory;
    vq::silkDecoderState* state;
};

const material& streams()
{
    static const material m = [] {
        material out;
        std::mt19937 rng(2024);
        size_t bytes = 0;
        for (int i = 0; i < packetCount; ++i) {
            out.ours.push_back(vq::test::writePacket({vq::test::speechLikeFrame(rng, 2, i, true)}));
            bytes += out.ours.back().size();
        }
        out.ourBitRate = static_cast<double>(bytes) * 8 / (0.02 * packetCount);

        // The same speech, decoded at 16 kHz, is what the Opus encoder codes at the same bit rate.
        decoder d;
        vq::silkDecoderSettings settings {};
        settings.apiSampleRate = 16000;
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(out.ourBitRate)));
        opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        int silkOnly = 0;
        for (const auto& p : out.ours) {
            int16_t pcm[vq::silkMaxOutputFrame];
            int16_t count = 0;
            vq::silkDecode(
                d.state, &settings, 0, p.data(), static_cast<int>(p.size()), pcm, &count);
            unsigned char packet[1500];
            const int n = opus_encode(enc, pcm, 320, packet, sizeof(packet));
            if (n > 0) {
                out.opus.emplace_back(packet, packet + n);
                silkOnly += (packet[0] >> 3) < 12;  // configurations 0..11 are SILK-only
            }
        }
        opus_encoder_destroy(enc);
        out.opusSilkOnly = static_cast<double>(silkOnly) / static_cast<double>(out.opus.size());
        return out;
    }();
    return m;
}

void BM_SilkDecodeTo48k(benchmark::State& st)
{
    const material& m = streams();
    decoder d;
    vq::silkDecoderSettings settings {};
    settings.apiSampleRate = 48000;
    int16_t pcm[vq::silkMaxOutputFrame];
    int16_t count = 0;
    size_t i = 0;
    for (auto _ : st) {
        const auto& p = m.ours[i++ % m.ours.size()];
        vq::silkDecode(d.state, &settings, 0, p.data(), static_cast<int>(p.size()), pcm, &count);
        benchmark::DoNotOptimize(pcm[0]);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
    st.counters["bit_rate"] = m.ourBitRate;
}
BENCHMARK(BM_SilkDecodeTo48k);

void BM_OpusSilkOnlyDecodeTo48k(benchmark::State& st)
{
    const material& m = streams();
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    int16_t pcm[960];
    size_t i = 0;
    for (auto _ : st) {
        const auto& p = m.opus[i++ % m.opus.size()];
        benchmark::DoNotOptimize(
            opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm, 960, 0));
    }
    opus_decoder_destroy(dec);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
    st.counters["bit_rate"] = m.ourBitRate;
    st.counters["silk_only_share"] = m.opusSilkOnly;
}
BENCHMARK(BM_OpusSilkOnlyDecodeTo48k);

}  // namespace
