#pragma once
// The perceptual speech quality measurement of ITU-T P.862 (narrowband, raw MOS) on two 16-bit
// mono signals: level alignment, the telephone receive filter, the alignment of each utterance
// (split where its delay changes), the auditory transform of both signals, and the aggregation
// of the loudness differences into one score.
// The measurement keeps no state outside its arguments: it may run on several threads at once.
#include <cstdint>
#include <span>

namespace vq {

class pesqMeasure {
public:
    // Answered when the measurement cannot run.
    static constexpr double FAILED = -5.0;
    // The score of a degraded signal that carries nothing audible (digital silence, a constant,
    // a level below one step of the samples in the telephone band, or 50 dB below the reference
    // there): the lowest opinion, "bad".
    static constexpr double SILENT = 1.0;

    // The raw score (-0.5 .. 4.5) of the degraded signal against the reference; FAILED for a
    // rate other than 8000 or 16000 Hz, a signal shorter than a quarter of a second, or a
    // reference without audible speech. A silent degraded signal scores SILENT.
    static double score(std::span<const int16_t> reference, std::span<const int16_t> degraded,
                        int rate);

    // The delay of the degraded signal behind the reference at its first utterance, in samples,
    // as the alignment finds it (positive: the degraded signal comes later). 0 when the
    // measurement cannot run.
    static long delay(std::span<const int16_t> reference, std::span<const int16_t> degraded,
                      int rate);

    // True when the signal carries nothing audible: once its mean is removed, its power in the
    // level alignment's band (350 to 3250 Hz) is below that of one step of the samples.
    static bool silent(std::span<const int16_t> signal, int rate);
};

} // namespace vq
