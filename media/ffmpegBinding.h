#pragma once
// Flat run-time binding of the video and audio codec library (FFmpeg's libavcodec, loaded from
// the system's library folders under the name "avcodec.dll").
//
// Every function takes the module handle of the loaded library as its last argument, looks its
// entry points up by name at every call and calls them; when the module is null or lacks an
// entry it returns the failure value given with it, calls nothing and logs nothing. The binding
// neither loads nor releases the library and keeps no state.
//
// Codec ids are the callers' numbering (ffmpegCodecId lists them), translated to the library's.
// Contexts and pictures travel as opaque pointers; callers that fill their fields include the
// library's own headers.
#include "core/util/systemLibrary.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace vq {

class RTPStack;
class VideoRTPStack;

inline constexpr const char* FFMPEG_LIBRARY = "avcodec.dll";

// Codec ids of the callers.
enum : int {
    FFMPEG_MPEG1VIDEO = 1,
    FFMPEG_MPEG2VIDEO = 2,
    FFMPEG_H261 = 4,
    FFMPEG_H263 = 5,
    FFMPEG_MPEG4 = 12,
    FFMPEG_H263P = 19,
    FFMPEG_H264 = 27,
    FFMPEG_G723_1 = 7231,
    FFMPEG_MP2 = 0x15000,
    FFMPEG_MP3 = 0x15001,
    FFMPEG_AAC = 0x15002,
    FFMPEG_ILBC = 0x15003,
    FFMPEG_EVRC = 0x15004,
};
// The library's codec id of a caller's id; 0 for an id the binding does not know.
int ffmpegCodecId(int callerId);

using ffmpegLogCallback = void (*)(void* avClass, int level, const char* format, va_list arguments);

// Failure value -1; 0 once the entry point is there (the library needs no initialisation).
int dll_avcodec_init(moduleHandle module);
int dll_avcodec_register_all(moduleHandle module);
// Codec record or null (failure null).
void* dll_avcodec_find_decoder(int codecId, moduleHandle module);
void* dll_avcodec_find_encoder(int codecId, moduleHandle module);
// A new codec context with the library's defaults (failure null).
void* dll_avcodec_alloc_context(moduleHandle module);
// A new codec context with the defaults of the codec, its private options included, so that
// they can be set before opening (failure null).
void* dll_avcodec_alloc_context_for(void* codec, moduleHandle module);
// Resets the context to the defaults (failure: nothing happens).
void dll_avcodec_get_context_defaults(void* context, moduleHandle module);
// A new picture record (failure null).
void* dll_avcodec_alloc_frame(moduleHandle module);
// Library result, negative on error (failure -1).
int dll_avcodec_open(void* context, void* codec, moduleHandle module);
int dll_avcodec_close(void* context, moduleHandle module);
// Decodes one whole coded picture: the bytes consumed (all of them) or negative; gotPicture is
// set when the picture record holds a picture. A null input with length -1 drains the decoder
// (failure -1).
int dll_avcodec_decode_video(void* context, void* picture, int* gotPicture, const uint8_t* input, int length,
                             moduleHandle module);
// Encodes one picture into output: the encoded length, 0 when nothing came out yet, negative on
// error or when the result exceeds capacity (failure -1).
int dll_avcodec_encode_video(void* context, uint8_t* output, int capacity, void* picture, moduleHandle module);
// As dll_avcodec_encode_video, and copies the side data of sideType (up to sideCapacity bytes,
// its length to sideLength) and whether the result is a key picture.
int dll_avcodec_encode_video_side(void* context, uint8_t* output, int capacity, void* picture, int sideType,
                                  uint8_t* side, int sideCapacity, int* sideLength, int* keyPicture,
                                  moduleHandle module);
// Decodes one frame of 16-bit samples: outputSize holds the capacity in bytes on entry and the
// bytes written on return; the bytes consumed or negative (failure 0).
int dll_avcodec_decode_audio(void* context, int16_t* output, int* outputSize, const uint8_t* input, int length,
                             moduleHandle module);
// Encodes one frame of the context's frame size of 16-bit samples: the encoded length
// (failure 0).
int dll_avcodec_encode_audio(void* context, uint8_t* output, int capacity, const int16_t* samples,
                             moduleHandle module);
void* dll_av_mallocz(size_t size, moduleHandle module);
void dll_av_free(void* pointer, moduleHandle module);
void dll_av_freep(void* pointerAddress, moduleHandle module);
void dll_av_log_set_callback(ffmpegLogCallback callback, moduleHandle module);
void dll_av_log_set_level(int level, moduleHandle module);

// Entries of the library generation at hand that the older set has no counterpart for.
// Sets a named option of a context or of its codec's private options (failure -1).
int dll_av_opt_set(void* object, const char* name, const char* value, moduleHandle module);
// Closes and frees a context and clears the pointer (failure: nothing happens).
void dll_avcodec_free_context(void** context, moduleHandle module);
// Frees a picture record and clears the pointer (failure: nothing happens).
void dll_av_frame_free(void** picture, moduleHandle module);

// The log callback of the codec stacks: formats the library's message (at most 1023 bytes) and
// writes it to the log of the stack that registered itself for the codec context's messages
// (stackLibraryLog), else to the content-engine log (codecLibraryLog).
void ffmpegStackLogCallback(void* avClass, int level, const char* format, va_list arguments);
// A video stack's codec contexts (those naming it as their opaque owner) log into its own log
// while it is registered; a stack unregisters before it is freed.
void setStackLibraryLog(VideoRTPStack* stack, bool on);
// The log hooks of the codec libraries: the message formatted into 1024 bytes goes to the log of
// the process-wide content engine, or to the given stack's log.
void codecLibraryLog(void* context, int level, const char* format, va_list arguments);
void stackLibraryLog(RTPStack* stack, int level, const char* format, va_list arguments);

} // namespace vq
