#pragma once
// Frame-history matching: a speech stream may send, instead of a frame that closely resembles one
// of its last 255 frames, the 2-byte index of that earlier frame; the receiver keeps the same
// history of decoded frames and rebuilds the frame from it. A history holds the last 256 frames
// and the magnitude spectra of their windowed versions, up-sampled by 8/5 (160 samples give a
// 256-point transform).
#include <cstdint>
#include <memory>
#include <vector>

namespace vq {

class radix2FFT;

struct FrameHistory {
    static constexpr int entries = 256;
    static constexpr int maxFrameSize = 480;

    FrameHistory();
    ~FrameHistory();
    FrameHistory(const FrameHistory&) = delete;
    FrameHistory& operator=(const FrameHistory&) = delete;

    // Entry k (0 the newest) of the frames and spectra.
    int16_t* frame(int k);
    float* spectrum(int k);

    std::vector<float> spectra;     // entries x spectrumLength
    std::vector<int16_t> frames;    // entries x frameSize
    int head = 0;                   // ring position of entry 0
    uint32_t framesAnalysed = 0;
    float threshold = 0.5f;
    uint32_t samplesAnalysed = 0;
    uint32_t samplesSent = 0;
    int32_t frameSize = 0;
    int blockLength = 0;            // frame size x 8 / 5
    int spectrumLength = 0;         // block length / 2 + 1
    std::unique_ptr<radix2FFT> fft; // none when the block length is no power of two
    std::vector<double> re, im;     // working arrays of the transform
    std::vector<float> current;     // spectrum of the frame being matched
};

// Bytes of an index frame on the wire: the index, least significant byte first.
constexpr int frameHistoryIndexBytes = 2;

// Empties the history for frames of frameSize samples (a multiple of 5, 5 to 480); false (and
// nothing kept) for another size.
bool frameHistoryInit(FrameHistory& history, float threshold, int frameSize);
// Analyses and records a frame of frameSize samples and decides how it is sent: returns count
// (send the frame; copied to output when given) or 1 (output[0] holds the index 1 to 255 of the
// earlier frame to send instead). A count other than the frame size is sent as it is, unrecorded.
int frameHistoryMatch(FrameHistory& history, const int16_t* samples, int count, int16_t* output);
// Input count 1: an index frame, rebuilt into output (frame-size samples) from the history and
// averaged with the previous frame; an index outside 1 to 256 makes the frame unreadable (0,
// output untouched). Otherwise the input is a decoded frame, only recorded (output may be null).
// Returns the frame size.
int frameHistoryDecode(FrameHistory& history, const int16_t* input, int inputCount, int16_t* output);
// The index of an index frame's payload; false when fewer than 2 bytes are present.
bool frameHistoryReadIndex(const uint8_t* payload, int length, uint16_t& index);
void frameHistoryWriteIndex(uint16_t index, uint8_t* payload);

// 0.54 - 0.46 cos(i 2 pi / (n - 1)).
double hammingWindow(int i, int n);
// Sum of | |a(i)| - |b(i)| |.
float spectralDistance(const float* a, const float* b, int length);

} // namespace vq
