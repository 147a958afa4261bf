// The receive side of frame-history matching with any packets: index payloads as they come from
// the wire (any 16-bit value, short payloads) between decoded frames of any length. The first byte
// chooses the frame size; then each packet is a length byte and that many bytes (two bytes make
// an index payload, others a frame of 16-bit samples).
#include "media/FrameHistory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int sizes[] = {80, 160, 240, 320, 5, 480};
    vq::FrameHistory history;
    if (!vq::frameHistoryInit(history, 0.5f, sizes[data[0] % 6])) return 0;
    std::vector<int16_t> output(size_t(history.frameSize));
    for (size_t at = 1; at < size;) {
        const size_t length = data[at++];
        const size_t present = std::min(length, size - at);
        const uint8_t* packet = data + at;
        at += present;
        if (length <= 2) {
            uint16_t index = 0;
            if (!vq::frameHistoryReadIndex(packet, int(present), index)) continue;
            const int16_t in = int16_t(index);
            vq::frameHistoryDecode(history, &in, 1, output.data());
            continue;
        }
        std::vector<int16_t> frame(present / 2);
        if (frame.empty()) continue;
        std::memcpy(frame.data(), packet, frame.size() * 2);
        // A frame of the history's size is recorded, any other passes; one sample is an index.
        vq::frameHistoryDecode(history, frame.data(), int(frame.size()), output.data());
        std::vector<int16_t> sent(frame.size());
        vq::frameHistoryMatch(history, frame.data(), int(frame.size()), sent.data());
    }
    return 0;
}
