#include "media/signalPower.h"

namespace vq {

double signalPower(const int16_t* samples, int count) {
    if (count <= 0) return 0;
    int64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += int32_t(samples[i]) * samples[i] / 1000;
    return double(sum) / count;
}

} // namespace vq
