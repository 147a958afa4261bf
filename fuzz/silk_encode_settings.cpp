// Arbitrary settings records, input lengths and payload capacities go through one speech encoder,
// as a stream whose caller changes its mind would: no crash, no byte written past the capacity, and
// results that are 0 or the encoder's codes. The input is a sequence of records: a flags byte (bit
// 0: raw settings from the next 32 bytes, else settings picked from the valid values by the next 8
// bytes; bit 1: samples from the input, else a tone), two bytes of sample count and two of
// capacity (signed, big-endian).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codecs/silk/silkCodec.h"

namespace {

int32_t readInt(const uint8_t* p)
{
    return static_cast<int32_t>(
        (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int apiRates[8] = {8000, 12000, 16000, 24000, 32000, 44100, 48000, 11025};
    static const int internalRates[5] = {8000, 12000, 16000, 24000, 22050};
    constexpr int maxSamples = 4800;  // 100 ms at 48 kHz
    int stateSize = 0;
    vq::silkGetEncoderSize(&stateSize);
    std::unique_ptr<uint64_t[]> memory(new uint64_t[(static_cast<size_t>(stateSize) + 7) / 8]);
    auto* state = reinterpret_cast<vq::silkEncoderState*>(memory.get());
    vq::silkEncoderSettings settings {};
    vq::silkInitEncoder(state, &settings);

    size_t pos = 0;
    while (pos + 5 <= size) {
        const uint8_t flags = data[pos];
        const int count = static_cast<int16_t>((data[pos + 1] << 8) | data[pos + 2]);
        const int16_t capacity = static_cast<int16_t>((data[pos + 3] << 8) | data[pos + 4]);
        pos += 5;
        if (flags & 1) {
            if (pos + 32 > size)
                break;
            int32_t v[8];
            for (int i = 0; i < 8; ++i)
                v[i] = readInt(data + pos + 4 * i);
            settings = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
            pos += 32;
        } else {
            if (pos + 8 > size)
                break;
            const uint8_t* p = data + pos;
            settings.apiSampleRate = apiRates[p[0] & 7];
            settings.maxInternalSampleRate = internalRates[p[1] % 5];
            settings.packetSize = settings.apiSampleRate * 20 * (1 + p[2] % 6) / 1000;
            settings.bitRate = 1000 * p[3];
            settings.packetLossPercent = p[4] % 110;
            settings.complexity = p[5] % 4;
            settings.useInBandFec = p[6] % 3;
            settings.useDtx = p[7] % 3;
            pos += 8;
        }
        auto samples = std::make_unique<int16_t[]>(maxSamples);
        for (int i = 0; i < maxSamples; ++i) {
            if ((flags & 2) && pos + 2 * static_cast<size_t>(i) + 1 < size)
                samples[static_cast<size_t>(i)]
                    = static_cast<int16_t>((data[pos + 2 * i] << 8) | data[pos + 2 * i + 1]);
            else
                samples[static_cast<size_t>(i)] = static_cast<int16_t>(((i * 37) % 200 - 100) * 80);
        }
        // A count the encoder would accept never exceeds one 100 ms packet at 48 kHz.
        const int passed = count > maxSamples ? maxSamples + 1 : count;
        uint8_t payload[vq::silkMaxPacketBytes + 16];
        std::memset(payload, 0xA5, sizeof payload);
        int16_t bytes = capacity;
        const int result = vq::silkEncode(state, &settings, samples.get(), passed, payload, &bytes);
        const int room = capacity < 0
            ? 0
            : (capacity > vq::silkMaxPacketBytes + 16 ? vq::silkMaxPacketBytes + 16 : capacity);
        if (bytes < 0 || bytes > room || (result < 0 && bytes != 0) || result > 0 || result < -40)
            __builtin_trap();
        for (int i = room; i < static_cast<int>(sizeof payload); ++i)
            if (payload[i] != 0xA5)
                __builtin_trap();
    }
    return 0;
}
