#pragma once
// Signal helpers of the utility library: audio samples, pixels and video formats.
//
// Audio samples are signed 16-bit values in host byte order; counts are numbers of samples.
// RGB pixels are three bytes each in the order blue, green, red.
#include <cstdint>
#include <vector>

namespace vq {

// --- video formats ---
// Formats 1 to 5 follow the source-format numbering of ITU-T H.263 (sub-QCIF, QCIF, CIF, 4CIF,
// 16CIF); 6 is QVGA, 7 VGA and 8 SVGA.
int videoFormatWidth(int format);
int videoFormatHeight(int format);
// The first format (1 to 8) with that width; 0 when none.
int videoFormatFromWidth(int width, int unused = 0);

// --- fixed-ratio sample-rate conversion ---
// Every input sample followed by N - 1 values interpolated linearly towards the next one (32-bit
// integer arithmetic, truncated towards zero); the last sample is written N times. Returns
// N * count (0 for a count below 1). The output holds N * count samples; it may be the input.
int upsampleBy2(const int16_t* input, int16_t* output, int count);
int upsampleBy4(const int16_t* input, int16_t* output, int count);
int upsampleBy6(const int16_t* input, int16_t* output, int count);
// Keeps the samples at the even positions: (count + 1) / 2 samples. The output may be the input.
int downsampleBy2(const int16_t* input, int16_t* output, int count);
// Resamples in place by factor = source rate / target rate: every input sample stands for 30
// positions, and every (int)(factor * 30)-th position is kept. A factor of exactly 1 changes
// nothing. For factors below 1 the vector grows to hold the result. Returns the new count, or 0
// (samples untouched) for a count below 1 or a factor below 1/30.
int resampleByFactor(std::vector<int16_t>& samples, int count, double factor);

// --- noise, DC removal and mixing ---
// Noise spanning a = 16 << level (level 0 to 10; other levels are taken as the nearest one):
// each sample is r * a / 32767 - a / 2 with r from the 15-bit generator (rand15).
bool generateNoise(int16_t* output, int count, int level);
// Subtracts the mean (integer division) from every sample, saturating at the 16-bit limits.
// Returns the peak: the largest absolute value before the change (0 for a count below 1).
int removeDcOffset(int16_t* samples, int count);
// Removes the DC offset of every channel (in place), then averages the channels sample by
// sample. With normalise and a peak array, the remembered peak of each channel grows to the
// largest peak seen, and each sample of a channel with a remembered peak is first scaled to
// sample * 24000 / (channels * peak). Results saturate at the 16-bit limits. No channels: nothing.
bool mixChannels(int16_t* const* channels, int16_t* output, int* peaks, int channelCount,
                 int sampleCount, bool normalise);

// --- the distribution of the packet-loss engine ---
// One value of a distribution of the given kind around nominal with the given spread. Every
// kind gives the nominal value itself, so the packet-loss engine that draws its run lengths from
// it behaves deterministically.
int32_t distributionSample(int32_t kind, int32_t nominal, int32_t spread);

// --- pixels ---
// YUV to blue, green and red (each clamped to 0..255); returns green.
int yuvToRgbPixel(uint8_t y, uint8_t u, uint8_t v, uint8_t* b, uint8_t* g, uint8_t* r);
// ITU-R BT.601 studio range in thousandths: Y 16..235, U and V around 128.
void rgbToYuvPixel(uint8_t* y, uint8_t* u, uint8_t* v, uint8_t b, uint8_t g, uint8_t r);
// Replaces every whole n x n block (the last block column and row excepted) by its average,
// rounded down to a multiple of n. A block size below 2 changes nothing. True.
bool pixelateRgb(int blockSize, uint8_t* picture, int width, int height);

// The colour tables behind the two pixel conversions, for the picture loops.
namespace colourTables {
struct yuvToRgb {
    int16_t redFromV[256], greenFromV[256], greenFromU[256], blueFromU[256];
};
struct rgbToYuv {
    int32_t y[3][256]; // blue, green, red contributions (thousandths)
    int32_t u[3][256];
    int32_t v[3][256];
};
const yuvToRgb& yuvTables();
const rgbToYuv& rgbTables();
} // namespace colourTables

} // namespace vq
