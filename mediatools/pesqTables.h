#pragma once
// The tables of the perceptual speech quality measurement (ITU-T P.862): the Bark bands of the
// 256- and 512-point spectra (FFT bins per band, band centres and widths in Bark), the power
// density correction of each band, the absolute hearing threshold as pitch power, the power and
// loudness scales, the filter curves (the level alignment's pass band and the handset's receive
// characteristic, in dB against frequency) and the time alignment's filter at either rate.
namespace vq::pesqTables {

struct bandTable {
    int bands;
    const int* binsPerBand;
    const double* centreBark;
    const double* widthBark;
    const double* powerCorrection;
    const double* hearingThreshold;
    double powerScale;     // Sp
    double loudnessScale;  // Sl
};

const bandTable& narrowband8k();   // 42 bands of a 256-point spectrum at 8000 Hz
const bandTable& narrowband16k();  // 49 bands of a 512-point spectrum at 16000 Hz

struct curvePoint {
    double hz, db;
};
constexpr int CURVE_POINTS = 26;
extern const curvePoint levelAlignmentCurve[CURVE_POINTS];
extern const curvePoint receiveFilterCurve[CURVE_POINTS];

// The filter the time alignment hears the signals through: second-order sections
// b0 b1 b2 a1 a2 of H(z) = (b0 + b1/z + b2/z^2) / (1 + a1/z + a2/z^2), in cascade.
struct biquad {
    double b0, b1, b2, a1, a2;
};
struct biquadCascade {
    int sections;
    const biquad* section;
};
const biquadCascade& alignmentFilter(int rate);  // 8000 or 16000 Hz

} // namespace vq::pesqTables
