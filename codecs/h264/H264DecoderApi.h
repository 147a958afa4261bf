#pragma once
// The H.264 decoder's only outside face: a table of sixteen plain functions and the records they
// exchange. A caller creates a decoder, hands it one NAL unit per call and may receive a picture
// as three 4:2:0 planes after each call.
#include "codecs/h264/ProcessorInfo.h"

#include <cstdint>

namespace vq {

struct H264InputBuffer {
    const uint8_t* data = nullptr; // one NAL unit, laid out as the payload mode requires
    int32_t length = 0;
    uint32_t timestamp = 0; // 90 kHz (RFC 3984 mode); derived from frame_num otherwise
};

struct H264PlaneDesc {
    uint8_t* pixels = nullptr; // first visible sample
    int32_t reserved = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
};

// Owned by the decoder; its planes stay valid until the next decode or destroy on the handle.
struct H264OutputPicture {
    uint32_t fourcc = 0;
    int32_t planeCount = 0;
    H264PlaneDesc* planes = nullptr; // Y, U, V
    int32_t reserved = 0;
    uint32_t timestampMs = 0;
    uint8_t flag = 0;
    int32_t damage = 0; // percent: 0 intact, 100 wholly concealed
};

// The three values of h264DecGetBufferInfo.
struct H264BufferInfo {
    int32_t value0 = 0;
    int32_t value1 = 0;
    int32_t value2 = 0;
};

// Public statuses of h264DecDecode.
constexpr int32_t kH264DecPicture = 0;   // a picture is handed out
constexpr int32_t kH264DecFailed = 1;    // the NAL unit was refused or damaged
constexpr int32_t kH264DecNoPicture = 1000;

constexpr uint32_t kFourccI420 = 0x30323449;

void* h264DecCreate(uint32_t fourcc, int32_t width, int32_t height, const ProcessorInfo* processor,
                    const ThreadServices* threads);
int32_t h264DecDecode(void* handle, const H264InputBuffer* input, H264OutputPicture** output);
int32_t h264DecReserved();
void h264DecDestroy(void* handle);
int32_t h264DecGetOutputFormat(uint32_t* fourcc, int32_t flag);
void h264DecGetBufferInfo(int32_t width, int32_t height, H264BufferInfo* info);
int32_t h264DecReservedAny(void* handle);
void h264DecGetVersion(int32_t flag, int32_t* major, int32_t* minor, int32_t* release, int32_t* build);
int32_t h264DecGetPayloadMode(void* handle);
void h264DecSetPayloadMode(void* handle, int32_t mode);
void h264DecGetPictureSize(void* handle, int32_t* width, int32_t* height);
uint8_t h264DecGetNoDisplay(void* handle, int32_t* count);
void h264DecSetNoDisplay(void* handle, uint8_t flag, int32_t count);
void h264DecSetBatchCapacity(void* handle, int32_t capacity);
void h264DecWaitForIntra(void* handle);

struct H264DecoderApi {
    void* (*create)(uint32_t, int32_t, int32_t, const ProcessorInfo*, const ThreadServices*);
    int32_t (*decode)(void*, const H264InputBuffer*, H264OutputPicture**);
    int32_t (*reserved2)();
    void (*destroy)(void*);
    int32_t (*getOutputFormat)(uint32_t*, int32_t);
    void (*getBufferInfo)(int32_t, int32_t, H264BufferInfo*);
    int32_t (*reserved6)(void*);
    int32_t (*reserved7)(void*);
    void (*getVersion)(int32_t, int32_t*, int32_t*, int32_t*, int32_t*);
    int32_t (*getPayloadMode)(void*);
    void (*setPayloadMode)(void*, int32_t);
    void (*getPictureSize)(void*, int32_t*, int32_t*);
    uint8_t (*getNoDisplay)(void*, int32_t*);
    void (*setNoDisplay)(void*, uint8_t, int32_t);
    void (*setBatchCapacity)(void*, int32_t);
    void (*waitForIntra)(void*);
};

extern const H264DecoderApi h264DecoderApi;

} // namespace vq
