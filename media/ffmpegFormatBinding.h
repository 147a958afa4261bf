#pragma once
// Flat run-time binding of the media container library (FFmpeg's libavformat, loaded under the
// name "avformat.dll"), and the few codec-library entries that reading a container needs beside
// those of ffmpegBinding.h.
//
// As there, every function takes the module handle last, looks its entry points up by name at
// every call and returns the failure value given with it when the module is null or lacks an
// entry. Contexts, formats and packets travel as opaque pointers.
#include "core/util/systemLibrary.h"

#include <cstdint>
#include <vector>

namespace vq {

inline constexpr const char* FFMPEG_FORMAT_LIBRARY = "avformat.dll";

// ---- container library ("avformat.dll")
// Nothing to do with this library generation: formats register themselves.
void dll_av_register_all(moduleHandle module);
// The input format of a short name ("wav", "mp3", "mov" ...) or null (failure null).
void* dll_av_find_input_format(const char* shortName, moduleHandle module);
// The output format guessed from a short name or a file name, or null (failure null).
void* dll_guess_format(const char* shortName, const char* fileName, const char* mimeType, moduleHandle module);
// Opens fileName into *context with the forced format (null: probe); bufferSize and parameters
// have no counterpart and are ignored. 0 or negative (failure 0; *context stays null).
int dll_av_open_input_file(void** context, const char* fileName, void* format, int bufferSize, void* parameters,
                           moduleHandle module);
// 0 or negative (failure 0).
int dll_av_find_stream_info(void* context, moduleHandle module);
// The next packet of the input into packet (a packet record of dll_av_packet_alloc, unreferenced
// first); 0 or negative at the end (failure 0).
int dll_av_read_frame(void* context, void* packet, moduleHandle module);
// Closes and frees the input (failure: nothing happens).
void dll_av_close_input_file(void* context, moduleHandle module);
// Writes the description of the context to the library's log (failure: nothing happens).
void dll_dump_format(void* context, int index, const char* fileName, int isOutput, moduleHandle module);
// No successor in this library generation: 0.
int dll_av_set_parameters(void* context, void* parameters, moduleHandle module);

// ---- codec library ("avcodec.dll")
// A new, empty packet record (failure null); freed by dll_av_packet_free.
void* dll_av_packet_alloc(moduleHandle module);
void dll_av_packet_free(void** packet, moduleHandle module);
// Releases the data a packet record refers to; the record stays (failure: nothing happens).
void dll_av_packet_unref(void* packet, moduleHandle module);
// The decoder of a codec id in the library's own numbering (as a stream's parameters give it);
// null when there is none (failure null).
void* dll_avcodec_find_decoder_native(int libraryCodecId, moduleHandle module);
// Copies a stream's codec parameters into a codec context: 0 or negative (failure -1).
int dll_avcodec_parameters_to_context(void* context, const void* parameters, moduleHandle module);
// Decodes one packet (null: drains the decoder) of any sample layout and appends what comes out
// to output as interleaved 16-bit samples of every channel. The count of samples appended, or
// negative on a decoder error (failure -1).
int dll_avcodec_decode_audio_interleaved(void* context, const void* packet, std::vector<int16_t>& output,
                                         moduleHandle module);

} // namespace vq
