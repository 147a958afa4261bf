#pragma once
// An in-place radix-2 FFT of a power-of-two size (decimation in frequency): natural order in,
// bit-reversed order out, unscaled, with the twiddles computed once.
#include <cstdint>
#include <vector>

namespace vq {

class radix2FFT {
public:
    // size: a power of two, at least 2.
    explicit radix2FFT(int size);

    int size() const { return n; }
    // X(k) = sum x(i) exp(-2 pi i k i / N); X(k) stands at re[reverse(k)], im[reverse(k)].
    void forward(double* re, double* im) const;
    uint32_t reverse(uint32_t k) const;
    static bool isPowerOfTwo(int value) { return value >= 2 && (value & (value - 1)) == 0; }

private:
    int n;
    int stages = 0;
    std::vector<double> twiddleRe, twiddleIm;   // exp(-i 2 pi k / N), k = 0 .. N/2
    std::vector<uint32_t> reversed;              // the bit-reversed index of every k < N
};

} // namespace vq
