// Log callback of the codec stacks' auxiliary objects and the milliwatt power functions.
#include "media/codecCallbacks.h"

#include "framework/BasicObject.h"
#include "media/RTPStack.h"
#include "media/signalPower.h"

#include <climits>
#include <cmath>

namespace vq {

bool codecLogCallback(const char* text, int, void* object)
{
    if (object == nullptr || text == nullptr)
        return false;
    static_cast<BasicObject*>(object)->WriteLog(text);
    return true;
}

int milliwattPower()
{
    static constexpr uint8_t milliwatt[8] = {0x1E, 0x0B, 0x0B, 0x1E, 0x9E, 0x8B, 0x8B, 0x9E};
    int sum = 0;
    for (uint8_t code : milliwatt) {
        const int x = ulawToLinear(code);
        sum += x * x / 1000;
    }
    return sum >> 3;
}

int milliwattLevel(const int16_t* samples, int count)
{
    const double power = std::floor(signalPower(samples, count));
    if (!(power > 0))
        return INT_MIN;
    return int(10 * std::log(power / milliwattPower()));
}

} // namespace vq
