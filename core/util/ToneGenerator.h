#pragma once
// Sample tables of 16-bit linear audio at 8000 Hz: one sine tone, the sum of two tones, or the
// two tones of a DTMF digit. The caller owns the buffer; a count of 0 asks for the natural
// length (one period of a single tone, a whole number of periods of both tones of a pair).
#include <cstdint>

namespace vq {

class ToneGenerator {
public:
    ToneGenerator() = default;

    // The high (column) and low (row) frequency of a keypad digit '0'-'9', '*', '#', 'A'-'D'.
    // False (both 0) for any other character.
    bool GetDigitFrequencies(char digit, unsigned& high, unsigned& low) const;

    // Fills count samples of one tone (count 0: rate / f samples) and returns the count. A
    // frequency of 0 with count 0 writes nothing and returns 0.
    unsigned GenerateSingle(unsigned frequency, int16_t* samples, unsigned count, uint8_t level) const;
    // Fills count samples of the sum of two tones, each at about half of full scale, limited to
    // the 16-bit range (count 0: (rate / f1) x (rate / f2) samples) and returns the count.
    unsigned GenerateDual(unsigned frequency1, unsigned frequency2, int16_t* samples, unsigned count,
                          uint8_t level) const;
    // GenerateDual with the digit's high and low frequency; 0 for a character that is no digit.
    unsigned GenerateDigit(char digit, int16_t* samples, unsigned count, uint8_t level) const;

    unsigned getRate() const { return rate; }

private:
    unsigned rate = 8000;
};

} // namespace vq
