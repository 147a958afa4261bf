#include "framework/util/mediaSamples.h"

namespace vq {

int32_t distributionSample(int32_t, int32_t nominal, int32_t)
{
    return nominal;
}

} // namespace vq
