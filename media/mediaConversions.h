#pragma once
// Whole-file media jobs over the content engine: the WAV wrapper of 8 kHz raw recordings, the
// raw decoder of media files, and the sample-rate tools for raw 16-bit files. Each runs to the
// end on its caller's thread.
#include <string>

namespace vq {

class ContentEngine;

// Writes the raw 16-bit mono 8000 Hz samples of rawPath as a WAV file. False when a file does
// not open, a write fails, or the raw file is too long for the 32-bit RIFF length.
bool rawToWav(const std::string& rawPath, const std::string& wavPath);

// Decodes the audio of a media file into raw 16-bit samples at its own rate and channel count
// (samplesPerSecond receives rate x channels). False when the media does not open.
bool decodeMediaToRaw(const std::string& mediaPath, const std::string& rawPath, int& samplesPerSecond);
bool decodeMediaToRawFile(const std::string& mediaPath, const std::string& rawPath);

// Rewrites a raw 8000 Hz file as 44100 Hz: every 80 samples become 441 (the first of each pair
// six times, the second five times, the block's last once more). The file is replaced
// atomically; false when it does not open or the new one cannot be written.
bool upsample8kTo44k(const std::string& path, ContentEngine* logTo = nullptr);
// Rewrites a raw file of the given rate as 8000 Hz by keeping the first of every rate / 8000
// samples; replaced atomically.
bool downsampleTo8k(int rate, const std::string& path, ContentEngine* logTo = nullptr);
// Decodes a media file, mixes it to one channel and resamples it to 8000 Hz: a WAV file when
// the destination's extension is "wav", else raw samples.
bool convertToMono8k(const std::string& source, const std::string& destination, ContentEngine* logTo = nullptr);

// The converter entry in its two shapes: {"dummy", "-i", in, out} copies the streams of in into
// the container that out's name implies; {"dummy", "-i", in, "-ac", "1", "-ar", "8000", out}
// decodes in to 8000 Hz mono (convertToMono8k). 0 on success; any other shape, or a failure,
// answers non-zero. No process is started.
int convertMain(int argc, const char* const argv[]);
// Copies every audio and video stream of source into destination's container (by its name).
bool remuxFile(const std::string& source, const std::string& destination);

} // namespace vq
