#include "codecs/h264/H264EncoderApi.h"

#include "codecs/h264/H264EncoderState.h"

#include <algorithm>
#include <new>

namespace vq {

namespace {

H264EncoderState* stateOf(void* handle) { return static_cast<H264EncoderState*>(handle); }

} // namespace

void* h264EncCreate(const ProcessorInfo* processor, int32_t, int32_t, const ThreadServices* threads) {
    auto* e = new (std::nothrow) H264EncoderState();
    if (!e) return nullptr;
    encoderCreate(*e, processor ? *processor : ProcessorInfo{}, threads);
    return e;
}

int32_t h264EncEncodeFrame(void* handle, const H264EncoderPicture* picture, uint32_t flags, int32_t* frameTypeOut,
                           H264NalUnitNode** nalListOut, H264EncoderPicture** reconstructedOut) {
    if (frameTypeOut) *frameTypeOut = kH264EncNoPicture;
    if (reconstructedOut) *reconstructedOut = nullptr;
    H264EncoderState* e = stateOf(handle);
    if (!e || !picture || !picture->planes || !picture->planes[0].pixels || !nalListOut) return 0;
    // Sizes beyond what the macroblock arithmetic carries are not coded.
    if (picture->width > 8192 || picture->height > 8192) return 0;
    if (flags & kH264EncForceIdr) ++e->pendingIdr;
    uint8_t* pixels = nullptr;
    H264NalUnitNode* list = nullptr;
    if (!encoderEncodeFrame(*e, int32_t(picture->width), int32_t(picture->height), picture->timestampMs,
                            picture->planes[0].pixels, &pixels, &list))
        return 0;
    *nalListOut = list;
    if (frameTypeOut) *frameTypeOut = e->sliceType == 2 ? kH264EncIdrPicture : kH264EncPPicture;
    H264EncoderPicture& r = e->reconstructed;
    r.timestampMs = picture->timestampMs;
    r.width = uint32_t(e->encodedWidth);
    r.height = uint32_t(e->encodedHeight);
    const uint32_t pitch = uint32_t(e->lumaStride);
    r.planes[0] = H264EncoderPlane{pixels + e->lumaOrigin, 0, pitch};
    r.planes[1] = H264EncoderPlane{pixels + e->cbOrigin, 0, pitch / 2};
    r.planes[2] = H264EncoderPlane{pixels + e->crOrigin, 0, pitch / 2};
    if (reconstructedOut) *reconstructedOut = &r;
    return 0;
}

int32_t h264EncRestart(void*) { return 0; }

int32_t h264EncDestroy(void* handle) {
    H264EncoderState* e = stateOf(handle);
    if (!e) return 0;
    encoderDestroy(*e);
    delete e;
    return 0;
}

int32_t h264EncSetOption(void* handle, int32_t code, int32_t value) {
    H264EncoderState* e = stateOf(handle);
    if (!e) return 0;
    switch (code) {
    case kH264EncLevel: e->levelIdc = value; break;
    case kH264EncQuality:
        e->quality = value;
        if (e->rateControlEnabled)
            for (auto& c : e->coders) c.rate.qpCeiling = 25 + std::clamp(value, 0, 100) * 25 / 100;
        break;
    case kH264EncFastDecision: e->fastDecision = value != 0; break;
    case kH264EncCoders: setCoderCount(*e, value); break;
    case kH264EncRateControl:
        if ((value != 0) != (e->rateControlEnabled != 0)) {
            e->rateControlEnabled = value != 0;
            rcInitAll(*e);
        }
        break;
    case kH264EncBitRate:
        e->bitRate = value;
        rcRetarget(*e);
        break;
    case kH264EncFrameSkipping:
        if (value != e->frameSkipping) {
            e->frameSkipping = value;
            rcInitAll(*e);
        }
        break;
    case kH264EncFixedQp: e->fixedQp = value; break;
    case kH264EncSearch16x16: e->search16x16 = value; break;
    case kH264EncSearch16x8: e->search16x8 = value; break;
    case kH264EncSearch8x16: e->search8x16 = value; break;
    case kH264EncSearch8x8: e->search8x8 = value; break;
    case kH264EncOmitStartCodes: e->startCodes = value ? 0 : 1; break;
    case kH264EncMaxNalSize: e->maxNalSize = value; break;
    case kH264EncHeadroom: e->headroom = value; break;
    default: break;
    }
    return 0;
}

int32_t h264EncGetOption(void* handle, int32_t code, int32_t* value) {
    H264EncoderState* e = stateOf(handle);
    if (!e || !value) return 0;
    switch (code) {
    case kH264EncLevel: *value = e->levelIdc; break;
    case kH264EncQuality: *value = e->quality; break;
    case kH264EncFastDecision: *value = e->fastDecision; break;
    case kH264EncCoders: *value = e->coderCount; break;
    case kH264EncRateControl: *value = e->rateControlEnabled; break;
    case kH264EncBitRate: *value = e->bitRate; break;
    case kH264EncFrameSkipping: *value = e->frameSkipping; break;
    case kH264EncReadOnly: *value = 0; break;
    case kH264EncFixedQp: *value = e->fixedQp; break;
    case kH264EncSearch16x16: *value = e->search16x16; break;
    case kH264EncSearch16x8: *value = e->search16x8; break;
    case kH264EncSearch8x16: *value = e->search8x16; break;
    case kH264EncSearch8x8: *value = e->search8x8; break;
    case kH264EncOmitStartCodes: *value = e->startCodes ? 0 : 1; break;
    case kH264EncMaxNalSize: *value = e->maxNalSize; break;
    case kH264EncHeadroom: *value = e->headroom; break;
    default: break;
    }
    return 0;
}

int32_t h264EncGetInputFormats(uint32_t* list, int32_t capacity) {
    if (list && capacity) list[0] = kFourccI420;
    return 1;
}

int32_t h264EncGetBufferInfo(int32_t width, int32_t height, H264BufferInfo* info) {
    if (info) *info = H264BufferInfo{1000, 0, width * height * 10};
    return 0;
}

int32_t h264EncGetVersion(int32_t enable, int32_t* major, int32_t* minor, int32_t* release, int32_t* build) {
    if (!enable) return 0;
    if (major) *major = 1;
    if (minor) *minor = 2;
    if (release) *release = 0;
    if (build) *build = 6;
    return 0;
}

const H264EncoderApi h264EncoderApi = {&h264EncCreate,     &h264EncEncodeFrame,     &h264EncRestart,
                                       &h264EncDestroy,    &h264EncSetOption,       &h264EncGetOption,
                                       &h264EncGetInputFormats, &h264EncGetBufferInfo, &h264EncGetVersion};

} // namespace vq
