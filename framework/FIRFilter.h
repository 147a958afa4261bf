#pragma once
// Integer FIR filter for 16-bit audio samples: n + 1 taps, each coefficient held as the real
// value times 10000 (truncated toward zero), and a history that carries over between calls.
#include <cstdint>
#include <vector>

namespace vq {

// Most samples one Process call filters.
constexpr int FIR_MAX_SAMPLES = 32768;

class FIRFilter {
public:
    // n + 1 coefficients; the history is cleared.
    void Init(const double* coefficients, int n);
    // Filters in place (at most FIR_MAX_SAMPLES): each output is the sum over the taps of
    // history times coefficient / 10000 (each term truncated toward zero), cut to 16 bits.
    void Process(int16_t* samples, int count);
    void Release();
    int GetOrder() const { return order; }

private:
    int32_t order = 0;
    std::vector<int32_t> coefficients;
    std::vector<int32_t> history;
};

} // namespace vq
