#include "codecs/h264/h264DecTrace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace vq {

namespace {

std::atomic<H264TraceSink> decoderSink{nullptr};

void emit(H264TraceSink sink, const char* source, int32_t line, int32_t level, const char* format,
          va_list args) {
    char message[512];
    vsnprintf(message, sizeof message, format, args);
    char text[2048];
    snprintf(text, sizeof text, "%s[%d] %d %s\n", source, line, level, message);
    sink(level, text);
}

} // namespace

void h264DecSetTraceSink(H264TraceSink sink) { decoderSink.store(sink, std::memory_order_release); }

void h264DecTrace(const char* source, int32_t line, int32_t level, const char* format, ...) {
    H264TraceSink sink = decoderSink.load(std::memory_order_acquire);
    if (!sink) return;
    va_list args;
    va_start(args, format);
    emit(sink, source, line, level, format, args);
    va_end(args);
}

const char* seiTypeName(uint32_t payloadType) {
    static const char* const names[] = {
        "kSEIBufferingPeriod",
        "kSEIPicTiming",
        "",
        "kSEIFillerPayload",
        "kSEIUserDataRegisteredITUTT35",
        "kSEIUserDataUnregistered",
        "kSEIRecoveryPoint",
        "kSEIDecRefPicMarking",
        "kSEISparePic",
        "kSEISceneInfo",
        "kSEISubSeqInfo",
        "kSEISubSeqLayerCharacteristics",
        "kSEISubSeqCharacteristics",
        "kSEIFullFrameFreeze",
        "kSEIFullFrameFreezeRelease",
        "kSEIFullFrameSnapshot",
        "kSEIProgressiveRefinementSegmentStart",
        "kSEIProgressiveRefinementSegmentEnd",
        "kSEIMotionConstrainedSliceGroupSet",
        "kSEIReserved",
    };
    return payloadType < sizeof names / sizeof names[0] ? names[payloadType] : "";
}

} // namespace vq
