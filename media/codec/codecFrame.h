#pragma once
// The unit a codec's encode and decode exchange with the rtp layer: one frame of samples, one
// payload, one picture or one DTMF signal record in, and one payload or block of samples out.
// An encode may answer a chain of frames (video fragments of one picture, the repeated end
// packets of a telephone event); chained frames and the data a codec allocated for them are
// owned by the frame before them.
#include <cstdint>
#include <memory>

namespace vq {

// The 16-byte record the layers above the rtp layer write to send a DTMF key.
constexpr int SIGNAL_RECORD_LENGTH = 16;
constexpr int SIGNAL_RECORD_KEY = 4;      // the key character
constexpr int SIGNAL_RECORD_DURATION = 8; // milliseconds, 32-bit little-endian
constexpr int SIGNAL_RECORD_END = 12;     // non-zero: this record ends the key

struct codecFrame {
    uint8_t* data = nullptr;
    int32_t length = 0;
    // 1 on an input whose data is a signal record instead of samples.
    int32_t signal = 0;
    // Output of a telephone-event decode: the DTMF key.
    char key = 0;
    // Output: the packet made from this frame starts an event.
    uint8_t marker = 0;
    // Output: the event ends with this frame.
    uint8_t end = 0;
    // Output of a telephone-event encode: on the last frame of a finished event, its whole
    // duration in timestamp units.
    int32_t duration = 0;
    int32_t width = 0;
    int32_t height = 0;
    // Input of a decode: the received packet's fixed RTP header as received.
    uint8_t rtpHeader[12] = {};
    // Data the codec allocated for this frame (data points into it); the consumer frees it with
    // the frame.
    std::unique_ptr<uint8_t[]> ownedData;
    std::unique_ptr<codecFrame> next;

    bool ownsData() const { return ownedData != nullptr; }
};

} // namespace vq
