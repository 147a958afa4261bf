#include "framework/FIRFilter.h"

#include <algorithm>

namespace vq {

namespace {

// One output of the narrow case: every product fits in 32 bits and so does the sum of the
// truncated terms (each below 2^31 / 10000 in size, at most 10000 of them).
int32_t narrowOutput(const int32_t* x, const int32_t* c, size_t taps)
{
    int32_t sum = 0;
    for (size_t j = 0; j < taps; ++j)
        sum += (x[j] * c[j]) / 10000;
    return sum;
}

// The same loop for processors with AVX2, where the compiler runs eight terms side by side.
#if defined(__clang__)
#define VQ_WIDE_LOOP __attribute__((target("avx2")))
#else
#define VQ_WIDE_LOOP __attribute__((target("avx2"), optimize("tree-vectorize")))
#endif
VQ_WIDE_LOOP int32_t narrowOutputWide(const int32_t* x, const int32_t* c, size_t taps)
{
    int32_t sum = 0;
    for (size_t j = 0; j < taps; ++j)
        sum += (x[j] * c[j]) / 10000;
    return sum;
}

const bool hasAvx2 = __builtin_cpu_supports("avx2");

} // namespace

void FIRFilter::Init(const double* values, int n)
{
    order = std::max(0, n);
    coefficients.assign(size_t(order) + 1, 0);
    history.assign(size_t(order) + 1, 0);
    for (int j = 0; j <= order && values; ++j)
        coefficients[size_t(j)] = int32_t(values[j] * 10000.0);
}

void FIRFilter::Process(int16_t* samples, int count)
{
    if (!samples || coefficients.empty() || count <= 0)
        return;
    count = std::min(count, FIR_MAX_SAMPLES);
    const size_t taps = size_t(order) + 1;
    // The inputs the taps reach, oldest first: the order inputs before this block (the history,
    // newest first), then the block. Output i sums work[order + i - j] * coefficient j.
    std::vector<int32_t> work(size_t(order) + size_t(count));
    for (int k = 0; k < order; ++k)
        work[size_t(order - 1 - k)] = history[size_t(k)];
    for (int i = 0; i < count; ++i)
        work[size_t(order + i)] = samples[i];
    // Reversed coefficients, so that both run forward in the inner loop.
    std::vector<int32_t> reversed(coefficients.rbegin(), coefficients.rend());
    // With every coefficient below 2^16 in size each product of a 16-bit sample fits in 32 bits.
    const bool narrow = std::all_of(coefficients.begin(), coefficients.end(),
                                    [](int32_t c) { return c > -65536 && c < 65536; });
    for (int i = 0; i < count; ++i) {
        const int32_t* x = work.data() + i;
        int64_t sum = 0;
        if (narrow && taps <= 10000) {
            sum = hasAvx2 ? narrowOutputWide(x, reversed.data(), taps) : narrowOutput(x, reversed.data(), taps);
        } else {
            for (size_t j = 0; j < taps; ++j)
                sum += int64_t(x[j]) * reversed[j] / 10000;
        }
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(sum & 0xFFFF));
    }
    for (size_t k = 0; k < taps; ++k) {
        const long at = long(order) + count - 1 - long(k);
        history[k] = at >= 0 ? work[size_t(at)] : 0;
    }
}

void FIRFilter::Release()
{
    coefficients.clear();
    coefficients.shrink_to_fit();
    history.clear();
    history.shrink_to_fit();
    order = 0;
}

} // namespace vq
