#pragma once
// The H.264 encoder's only outside face: a table of nine plain functions and the records they
// exchange. A caller creates an encoder, sets its options, hands it one I420 picture per call and
// receives the picture's NAL units (Baseline profile) and its reconstruction.
#include "codecs/h264/H264DecoderApi.h"
#include "codecs/h264/ProcessorInfo.h"

#include <cstdint>

namespace vq {

struct H264EncoderPlane {
    uint8_t* pixels = nullptr;
    uint32_t reserved = 0;
    uint32_t pitch = 0; // not read on input
};

struct H264EncoderPicture {
    uint32_t fourcc = 0;     // "I420" in the handed-back picture; not read on input
    uint32_t planeCount = 0; // 3 in the handed-back picture; not read on input
    H264EncoderPlane* planes = nullptr; // luma, Cb, Cr; on input one block: only planes[0].pixels is read
    uint32_t timestampMs = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// One NAL unit: the headroom bytes, the start code unless omitted, then the NAL unit with its
// emulation-prevention bytes; size counts all of them.
struct H264NalUnitNode {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    H264NalUnitNode* next = nullptr;
};

// Option codes.
enum H264EncOption : int32_t {
    kH264EncLevel = 101,
    kH264EncQuality = 102,
    kH264EncFastDecision = 103,
    kH264EncCoders = 104,
    kH264EncRateControl = 200,
    kH264EncBitRate = 201,
    kH264EncFrameSkipping = 202,
    kH264EncReadOnly = 250,
    kH264EncFixedQp = 251,
    kH264EncSearch16x16 = 300,
    kH264EncSearch16x8 = 301,
    kH264EncSearch8x16 = 302,
    kH264EncSearch8x8 = 303,
    kH264EncOmitStartCodes = 400,
    kH264EncMaxNalSize = 401,
    kH264EncHeadroom = 402,
};

// Frame types handed back by h264EncEncodeFrame.
constexpr int32_t kH264EncNoPicture = 0;
constexpr int32_t kH264EncIdrPicture = 1;
constexpr int32_t kH264EncPPicture = 2;

constexpr uint32_t kH264EncForceIdr = 1; // flag bit 0

void* h264EncCreate(const ProcessorInfo* processor, int32_t ignored1, int32_t ignored2, const ThreadServices* threads);
int32_t h264EncEncodeFrame(void* handle, const H264EncoderPicture* picture, uint32_t flags, int32_t* frameTypeOut,
                           H264NalUnitNode** nalListOut, H264EncoderPicture** reconstructedOut);
int32_t h264EncRestart(void* handle);
int32_t h264EncDestroy(void* handle);
int32_t h264EncSetOption(void* handle, int32_t code, int32_t value);
int32_t h264EncGetOption(void* handle, int32_t code, int32_t* value);
int32_t h264EncGetInputFormats(uint32_t* list, int32_t capacity);
int32_t h264EncGetBufferInfo(int32_t width, int32_t height, H264BufferInfo* info);
int32_t h264EncGetVersion(int32_t enable, int32_t* major, int32_t* minor, int32_t* release, int32_t* build);

struct H264EncoderApi {
    void* (*create)(const ProcessorInfo*, int32_t, int32_t, const ThreadServices*);
    int32_t (*encodeFrame)(void*, const H264EncoderPicture*, uint32_t, int32_t*, H264NalUnitNode**,
                           H264EncoderPicture**);
    int32_t (*restart)(void*);
    int32_t (*destroy)(void*);
    int32_t (*setOption)(void*, int32_t, int32_t);
    int32_t (*getOption)(void*, int32_t, int32_t*);
    int32_t (*getInputFormats)(uint32_t*, int32_t);
    int32_t (*getBufferInfo)(int32_t, int32_t, H264BufferInfo*);
    int32_t (*getVersion)(int32_t, int32_t*, int32_t*, int32_t*, int32_t*);
};

extern const H264EncoderApi h264EncoderApi;

} // namespace vq
