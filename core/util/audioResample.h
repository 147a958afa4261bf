#pragma once
// Run-time bound audio resampling over the system's resampling library (libswresample).
// Each call looks its entry points up in the given module and fails softly when one is missing.
#include "core/util/systemLibrary.h"

#include <cstdint>
#include <vector>

namespace vq {

// The name under which the resampling library is loaded.
inline constexpr const char* RESAMPLE_LIBRARY = "swresample.dll";

// A resampler for 16-bit samples (1 or 2 channels each way); null when the module lacks the
// entries or the library cannot create it.
void* dll_audio_resample_init(int outputChannels, int inputChannels, int outputRate, int inputRate,
                              moduleHandle module);
// Resamples count input frames and drains the resampler; the output is resized to what was
// produced. Returns the number of output frames; 0 when an entry is missing or on failure.
int dll_audio_resample(void* resampler, std::vector<int16_t>& output, const int16_t* input,
                       int count, moduleHandle module);
// Resamples count input frames of a continuing stream: what the filter still needs of the input
// to come stays inside for the next call, so consecutive blocks join without a seam. Returns the
// number of output frames; 0 when an entry is missing or on failure.
int dll_audio_resample_stream(void* resampler, std::vector<int16_t>& output, const int16_t* input,
                              int count, moduleHandle module);
// Releases the resampler; does nothing when the entry is missing.
void dll_audio_resample_close(void* resampler, moduleHandle module);

} // namespace vq
