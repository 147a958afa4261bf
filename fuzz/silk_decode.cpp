// Speech-codec packets of any content and length (0 to 1100 bytes), lost flags and output rates go
// through the decoder, the packet inspector and the LBRR extractor without reading or writing
// outside their buffers. The input is a sequence of records: a flags byte (bit 0: lost; bits 1-3:
// output rate; bits 4-5: LBRR offset 0..3), two length bytes (big-endian, taken modulo 1101) and
// that many payload bytes (fewer when the input ends). One decoder follows the whole sequence, as a
// stream would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codecs/silk/silkCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int rates[8] = {8000, 12000, 16000, 24000, 32000, 44100, 48000, 96000};
    int stateSize = 0;
    vq::silkGetDecoderSize(&stateSize);
    std::unique_ptr<uint64_t[]> memory(new uint64_t[(static_cast<size_t>(stateSize) + 7) / 8]);
    auto* state = reinterpret_cast<vq::silkDecoderState*>(memory.get());
    vq::silkInitDecoder(state);
    vq::silkDecoderSettings settings {};
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t flags = data[pos];
        size_t length = ((static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2]) % 1101;
        pos += 3;
        if (length > size - pos)
            length = size - pos;
        // A copy of exactly the payload's bytes, so that any read beyond it is seen.
        std::unique_ptr<uint8_t[]> payload(new uint8_t[length ? length : 1]);
        if (length)
            std::memcpy(payload.get(), data + pos, length);
        pos += length;

        vq::silkPacketInfo info;
        vq::silkGetPacketInfo(payload.get(), static_cast<int>(length), &info);
        uint8_t lbrr[vq::silkMaxPacketBytes];
        int16_t lbrrBytes = 0;
        vq::silkExtractLbrr(
            payload.get(), static_cast<int>(length), (flags >> 4) & 3, lbrr, &lbrrBytes);
        if (lbrrBytes < 0 || lbrrBytes > vq::silkMaxPacketBytes)
            __builtin_trap();

        settings.apiSampleRate = rates[(flags >> 1) & 7];
        const int lost = flags & 1;
        int calls = 0;
        do {
            int16_t samples[vq::silkMaxOutputFrame];
            int16_t count = 0;
            vq::silkDecode(
                state, &settings, lost, payload.get(), static_cast<int>(length), samples, &count);
            if (count < 0 || count > vq::silkMaxOutputFrame)
                __builtin_trap();
        } while (settings.moreFrames && !lost && ++calls < 5);
        if (lbrrBytes > 0) {
            int16_t samples[vq::silkMaxOutputFrame];
            int16_t count = 0;
            settings.apiSampleRate = 16000;
            vq::silkDecode(state, &settings, 0, lbrr, lbrrBytes, samples, &count);
        }
    }
    return 0;
}
