#pragma once
// Picture conversions and scaling of the utility library, for the video stacks, the recorder and
// the camera. They work on caller buffers and allocate nothing.
//
// RGB24: three bytes per pixel in the order blue, green, red, rows without padding.
// YUV 4:2:0: the luminance plane (width x height), then the U plane and the V plane (each
// width/2 x height/2). Interleaved chroma: one plane of byte pairs after the luminance, V first.
// The planar functions take even widths and heights.
#include <cstdint>

namespace vq {

// ITU-R BT.601 limited-range YCbCr to full-range blue, green, red, rows top-down; with flip the
// rows are written bottom-up. False (nothing written) for odd or non-positive sizes.
bool yuv420ToRgb24(const uint8_t* source, uint8_t* output, int width, int height, bool flip,
                   bool interleaved);
// Reads the RGB24 rows bottom-up (the last row in memory is the top of the picture) and converts
// every pixel with rgbToYuvPixel; each 2 x 2 block takes its chroma from its top-left pixel.
// False (nothing written) for odd or non-positive sizes.
bool rgb24ToYuv420(const uint8_t* source, uint8_t* output, int width, int height, int unused,
                   bool interleaved);
// Every pixel twice in a row, every row twice: 2 width x 2 height.
void rgb24Upscale2x(const uint8_t* source, uint8_t* output, int width, int height);
// The pixels of the even columns in the even rows, written one after the other:
// (width + 1) / 2 x (height + 1) / 2.
void rgb24Downscale2x(const uint8_t* source, uint8_t* output, int width, int height);
// Copies every step-th pixel of every step-th source row to the canvas at column x + k, row
// y + r. What falls outside the canvas (canvasWidth x canvasHeight) is left out. Step 1 copies,
// step 2 halves; a step below 1 copies nothing.
void rgb24Blit(const uint8_t* source, uint8_t* canvas, int x, int y, int sourceWidth,
               int sourceHeight, int canvasWidth, int canvasHeight, int step);
// Maps the picture in place onto its transposed proportions (see the source for the walk); with
// flip the rows are then reversed.
void rgb24Transpose(uint8_t* picture, int width, int height, bool flip);

} // namespace vq
