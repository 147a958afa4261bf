#pragma once
// Finds in-band DTMF digits and the fax calling tone (CNG, 1100 Hz) in 16-bit linear audio at
// 8000 Hz. Blocks of N samples from an accumulation buffer go through an N-point radix-2 FFT;
// the bins between 600 and 2000 Hz where the magnitude jumps by more than 4.5 times the mean jump
// mark spectral peaks (the jumps on both sides of one peak count once, at its largest bin), and
// the two strongest are mapped to the DTMF grid (two peaks) or to 1100 Hz (one peak), and the changes of the detected code become timed events that
// are reported once they lasted long enough (CNG also needs the cadence of three bursts).
//
// Used by one thread at a time; no locks.
#include "framework/BasicObject.h"
#include "media/radix2FFT.h"

#include <cstdint>
#include <vector>

namespace vq {

class ToneEngine : public BasicObject {
public:
    static constexpr int codeNone = 0;
    static constexpr int codeCNG = 16;
    // The key '#' (the keys '1'-'9', '0', 'A'-'D' and '*' have the codes 1 to 15).
    static constexpr int codeHash = 17;
    static constexpr int queueCapacity = 1024;
    static constexpr int maxCandidates = 32;
    // The sample buffer holds this many blocks of N samples.
    static constexpr int bufferBlocks = 50;

    // points: the transform size N, a power of two (256 in the media stacks; another size is taken
    // down to the power of two below it, 2 at the least).
    ToneEngine(int points, int debugLevel, BasicObject* list);

    // Feeds count samples (any count: more than the buffer holds is taken in buffer-sized
    // pieces) and reports at most one tone: true with exactly one of the flags set, and for DTMF
    // the digit in *digit.
    bool Detect(const int16_t* samples, int count, int* dtmf, int* cng, char* digit);
    bool Detect(const int16_t* samples, int count, bool* dtmf, bool* cng, char* digit);
    bool Detect(const int16_t* samples, int count, int& dtmf, int& cng, char& digit) {
        return Detect(samples, count, &dtmf, &cng, &digit);
    }
    bool Detect(const int16_t* samples, int count, bool& dtmf, bool& cng, char& digit) {
        return Detect(samples, count, &dtmf, &cng, &digit);
    }

    void SetThreshold(double factor) { threshold = factor; }
    void SetDTMFMinDuration(int ms) { dtmfMinDuration = ms; }
    void SetCNGMinDuration(int ms) { cngMinDuration = ms; }

    // ---- the steps, public for their tests
    // Appends samples (at most the free room of the buffer), analysing every full block while
    // more than N samples are buffered; true when at least one transform ran.
    bool AddSamples(const int16_t* samples, int count);
    // The first DTMF frequency (1209, 1336, 1477, 1633, 697, 770, 852, 941) nearest to f when
    // it is at most 49 Hz away, else 0.
    static int NearestDTMFFrequency(int f);
    // The grid code of a column and a row frequency in either order; 0 when one is missing.
    static int DTMFCode(int f1, int f2);
    // '1'-'9', '0', 'A'-'D', '*' for codes 1 to 15, '#' for codeHash; 0 otherwise.
    static char CodeToDigit(int code);
    // The oldest queued code change with its duration (needs the next change); false when
    // fewer than two are queued.
    bool PopEvent(int& code, uint32_t& duration);
    // Candidate frequencies (Hz, strongest first, at most 2) of the last analysed block.
    const std::vector<int>& Candidates() const { return peaks; }
    uint32_t Clock() const { return clock; }
    int BufferedSamples() const { return buffered; }
    int LastCode() const { return lastCode; }

private:
    void Transform();
    uint32_t ReverseBits(uint32_t k) const;
    double Magnitude(int k) const;
    void FindPeaks();
    void Analyse();

    int64_t lastCNGTime = 0, previousCNGTime = 0;
    int dtmfMinDuration = 50;
    int cngMinDuration = 400;
    std::vector<int32_t> eventCodes, eventTimes;
    int queued = 0;
    double threshold = 4.5;
    std::vector<int> peaks;
    std::vector<double> re, im, magnitude, slope;
    std::vector<int16_t> buffer;
    int buffered = 0;
    int n;
    radix2FFT fft;
    uint32_t clock = 0;
    int lastCode = 0;
};

} // namespace vq
