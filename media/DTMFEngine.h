#pragma once
// In-band signals of the media engine as blocks of 16-bit linear samples: DTMF digits (two
// cosines of the keypad frequencies), pulse-dial clicks from a stored clip, and cadenced
// call-progress tones (up to two frequency pairs alternating between the on and off parts of a
// period, scaled to a level in dBm0, repeated a number of times or endlessly).
//
// One engine is driven by one thread at a time; digits, dual tones, pulses and the cadence share
// the position field (the phase of the cosines and the read position within the pulse clip).
#include <cstdint>

namespace vq {

// The 0 dBm0 reference (the G.711 mu-law digital milliwatt, eight samples) and the level
// arithmetic relative to it.
class LevelReference {
public:
    static constexpr int referenceCount = 8;

    // Sum of the squared samples (64 bits) divided by the count; 0 for no samples.
    static int64_t MeanPower(const int16_t* samples, int count);
    // The largest sample value; 0 when none is positive.
    static int Peak(const int16_t* samples, int count);
    int64_t ReferencePower() const { return MeanPower(reference, referenceCount); }
    int ReferencePeak() const { return Peak(reference, referenceCount); }
    // Multiplies the block by the gain that brings its mean power to level dB above the reference
    // power, each product clipped to +-32767 and truncated. A silent block is left unchanged.
    void ScaleToLevel(int16_t* samples, int count, double level) const;

private:
    static constexpr int16_t reference[referenceCount] = {-8828, -20860, -20860, -8828, 8828, 20860, 20860, 8828};
};

class DTMFEngine {
public:
    // Samples of the stored dial-pulse clip (83.6 ms at 8000 Hz).
    static constexpr int pulseClipLength = 669;

    // blockSize has no effect (callers pass 256).
    DTMFEngine(int blockSize, double sampleRate);

    void SetSampleRate(double rate) { sampleRate = rate; }
    double GetSampleRate() const { return sampleRate; }

    // Arms a cadence: on time = onFraction x period and off time = (1 - onFraction) x period,
    // in whole milliseconds; repetitions -1 is endless. A pair whose two frequencies are both 0
    // is silence; a pair with one of them 0 sounds the other alone. Replaces a running cadence.
    void Start(double pair1First, double pair1Second, double pair2First, double pair2Second, double level,
               double onFraction, double periodSeconds, int repetitions);
    void Stop() { active = false; }
    bool IsIdle() const { return !active; }
    // One block of the cadence; false (block untouched) when idle.
    bool Generate(int16_t* block, int count);

    // One block of the key's two DTMF frequencies. A character that is no DTMF key writes
    // silence and returns false.
    bool GenerateDigit(char key, int16_t* block, int count, int divisor, bool restart);
    // Sample n = trunc(16387 / divisor x cos(2 pi f1 position / rate)) + the same for f2, limited
    // to the 16-bit range; position advances per sample and wraps at the sample rate.
    void GenerateDualTone(double f1, double f2, int16_t* block, int count, int divisor, bool restart);
    // One cosine at amplitude 32767 / divisor; the position advances as for the dual tone.
    void GenerateSingleTone(double f, int16_t* block, int count, int divisor, bool restart);
    // Dial-pulse clicks of a digit ('1' to '9' one to nine clips, '0' ten); the block is cleared
    // first and never joins two clips. Other characters leave the block silent (false).
    bool GeneratePulses(char key, int16_t* block, int count, bool restart);
    // Clips finished since the last restart of pulse dialling.
    int GetPulseClipsPlayed() const { return clipsPlayed; }

    int GetPosition() const { return position; }
    void SetPosition(int value) { position = value; }

    // Milliseconds of the current part of the period, and the on and off times of the cadence.
    int GetOnTime() const { return onTime; }
    int GetOffTime() const { return offTime; }
    bool IsInOnPart() const { return inOnPart; }

private:
    // One part of the cadence: the pair's tone(s) at divisor 2, scaled to the level.
    bool soundPair(double a, double b, int16_t* block, int count);
    void advancePhase();

    double sampleRate;
    int32_t position = 0;
    bool active = false;
    bool firstBlock = false;
    int32_t onTime = 0, offTime = 0;
    bool inOnPart = false;
    double pair1[2] = {0, 0};
    double pair2[2] = {0, 0};
    double level = 0;
    int32_t elapsed = 0;
    int32_t repetitionsLeft = 0;
    LevelReference levelReference;
    // Finished pulse clips; kept per engine so that two streams dialling at once do not disturb
    // each other.
    int32_t clipsPlayed = 0;
};

// Puts the DTMF digits of number (digits of them, most significant first) in front of the mu-law
// file at path: 300 ms of each digit at full level, then 100 ms of silence, then the file's own
// bytes unchanged. A leading value above 9 (a number with more digits than given) sounds as
// silence. The file is rewritten only once the whole result stands in a temporary file of the
// private temporary folder, which goes afterwards. False when the file cannot be read or the
// result cannot be written (the file is then unchanged).
bool writeDigitPrefix(const char* path, long long number, int digits);

} // namespace vq
