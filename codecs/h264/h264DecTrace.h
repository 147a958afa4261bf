#pragma once
// The one trace routine of the H.264 codec. No sink is installed by default, and a message is
// formatted only while one is: with no sink, tracing costs one load.
#include <cstdint>

namespace vq {

// Receives the level (0 information, 1 warning, 2 error) and the finished line.
using H264TraceSink = void (*)(int32_t level, const char* line);

void h264DecSetTraceSink(H264TraceSink sink);

// "%s[%d] %d %s\n" from source, line, level and the formatted message; the message is cut at 511
// characters and the line at 2047.
void h264DecTrace(const char* source, int32_t line, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The name of an SEI payload type for the "unsupported" trace; empty for unnamed types.
const char* seiTypeName(uint32_t payloadType);

} // namespace vq
