#include "framework/FIRFilter.h"

#include <algorithm>

namespace vq {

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
    std::vector<int16_t> output(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        for (int k = order; k >= 1; --k)
            history[size_t(k)] = history[size_t(k) - 1];
        history[0] = samples[i];
        int64_t sum = 0;
        for (int j = 0; j <= order; ++j)
            sum += int64_t(history[size_t(j)]) * coefficients[size_t(j)] / 10000;
        output[size_t(i)] = static_cast<int16_t>(static_cast<uint16_t>(sum & 0xFFFF));
    }
    std::copy(output.begin(), output.end(), samples);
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
