#include "codecs/h264/H264DecoderApi.h"

#include "codecs/h264/CDecoderH264.h"

#include <new>

namespace vq {

namespace {

CDecoderH264* decoder(void* handle) { return static_cast<CDecoderH264*>(handle); }

} // namespace

void* h264DecCreate(uint32_t, int32_t, int32_t, const ProcessorInfo* processor, const ThreadServices* threads) {
    return new (std::nothrow) CDecoderH264(processor, threads);
}

int32_t h264DecDecode(void* handle, const H264InputBuffer* input, H264OutputPicture** output) {
    if (!handle) return kH264DecNoPicture;
    H264OutputPicture* ignored = nullptr;
    H264OutputPicture** out = output ? output : &ignored;
    if (!input) {
        *out = nullptr;
        return kH264DecNoPicture;
    }
    const int32_t code = decoder(handle)->decodeNalUnit(input->data, input->length, input->timestamp, out);
    switch (code) {
    case h264code::kOk: return kH264DecPicture;
    case h264code::kNoPicture:
    case h264code::kNoData:
    case h264code::kNoStopBit: return kH264DecNoPicture;
    default: return kH264DecFailed;
    }
}

int32_t h264DecReserved() { return 0; }

void h264DecDestroy(void* handle) { delete decoder(handle); }

int32_t h264DecGetOutputFormat(uint32_t* fourcc, int32_t flag) {
    if (flag && fourcc) *fourcc = kFourccI420;
    return 1;
}

void h264DecGetBufferInfo(int32_t width, int32_t height, H264BufferInfo* info) {
    if (!info) return;
    info->value0 = 1000;
    info->value1 = 0;
    info->value2 = static_cast<int32_t>(int64_t(width) * height * 10);
}

int32_t h264DecReservedAny(void*) { return 0; }

void h264DecGetVersion(int32_t flag, int32_t* major, int32_t* minor, int32_t* release, int32_t* build) {
    if (!flag) return;
    if (major) *major = 1;
    if (minor) *minor = 2;
    if (release) *release = 0;
    if (build) *build = 4;
}

int32_t h264DecGetPayloadMode(void* handle) {
    return handle && decoder(handle)->payload ? static_cast<int32_t>(decoder(handle)->payload->rfc3984) : 0;
}

void h264DecSetPayloadMode(void* handle, int32_t mode) {
    if (handle) decoder(handle)->setPayloadMode(mode);
}

void h264DecGetPictureSize(void* handle, int32_t* width, int32_t* height) {
    if (!width || !height) return;
    if (!handle) return;
    *width = static_cast<int32_t>(decoder(handle)->imageInfo.widthSamples);
    *height = static_cast<int32_t>(decoder(handle)->imageInfo.heightSamples);
}

uint8_t h264DecGetNoDisplay(void* handle, int32_t* count) {
    if (!handle) return 0;
    if (count) *count = decoder(handle)->noDisplayCount;
    return decoder(handle)->noDisplay;
}

void h264DecSetNoDisplay(void* handle, uint8_t flag, int32_t count) {
    if (handle) decoder(handle)->setNoDisplay(flag, count);
}

void h264DecSetBatchCapacity(void* handle, int32_t capacity) {
    if (handle) decoder(handle)->setBatchCapacity(capacity);
}

void h264DecWaitForIntra(void* handle) {
    if (handle) decoder(handle)->awaitingIntra = 1;
}

const H264DecoderApi h264DecoderApi = {
    h264DecCreate,         h264DecDecode,       h264DecReserved,         h264DecDestroy,
    h264DecGetOutputFormat, h264DecGetBufferInfo, h264DecReservedAny,     h264DecReservedAny,
    h264DecGetVersion,     h264DecGetPayloadMode, h264DecSetPayloadMode, h264DecGetPictureSize,
    h264DecGetNoDisplay,   h264DecSetNoDisplay, h264DecSetBatchCapacity, h264DecWaitForIntra,
};

} // namespace vq
