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

// A new output context for the format (short name or guessed from fileName) or null; the
// generation's "av_new_stream"/"url_fopen" steps follow on it (failure null).
void* dll_av_alloc_output_context(void* format, const char* fileName, moduleHandle module);
// A new stream of the output with the id (failure null).
void* dll_av_new_stream(void* context, int id, moduleHandle module);
// Opens the output's file for writing (flags 1): 0 or negative (failure 0).
int dll_url_fopen(void* context, const char* fileName, int flags, moduleHandle module);
int dll_av_write_header(void* context, moduleHandle module);
// Writes a packet, interleaving it with those of the other streams: 0 or negative (failure 0).
int dll_av_write_frame(void* context, void* packet, moduleHandle module);
int dll_av_write_trailer(void* context, moduleHandle module);
// Closes the output's file (failure 0).
int dll_url_fclose(void* context, moduleHandle module);
// Frees the output context and its streams (failure: nothing happens).
void dll_av_free_output_context(void* context, moduleHandle module);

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
// Copies a codec context's parameters into a stream's: 0 or negative (failure -1).
int dll_avcodec_parameters_from_context(void* parameters, const void* context, moduleHandle module);
// Encodes count mono 16-bit samples (null: drains the encoder) as one frame stamped pts (in
// samples), converting them to the encoder's sample layout, and hands every packet that comes
// out to sink. The packets handed out, or negative on an encoder error (failure -1).
int dll_avcodec_encode_audio_packets(void* context, const int16_t* samples, int count, int64_t pts,
                                     void (*sink)(void* packet, void* user), void* user, moduleHandle module);
// Decodes one packet (null: drains the decoder) of any sample layout and appends what comes out
// to output as interleaved 16-bit samples of every channel. The count of samples appended, or
// negative on a decoder error (failure -1).
int dll_avcodec_decode_audio_interleaved(void* context, const void* packet, std::vector<int16_t>& output,
                                         moduleHandle module);

} // namespace vq
