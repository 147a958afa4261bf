// Log callback of the codec stacks' auxiliary objects and the milliwatt power functions.
#include "media/codecCallbacks.h"

#include "framework/BasicObject.h"
#include "media/RTPStack.h"
#include "media/VideoRTPStack.h"
#include "media/signalPower.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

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

void videoRtpCallback(void* codecContext, void* data, int size, int)
{
    auto* context = static_cast<AVCodecContext*>(codecContext);
    if (context == nullptr || context->opaque == nullptr)
        return;
    static_cast<VideoRTPStack*>(context->opaque)->OnRTPCallBack(static_cast<const uint8_t*>(data), size);
}

void rfc2190Callback(const uint8_t* data, int length, const uint8_t* header, int headerLength, void* stack,
                     bool last)
{
    if (stack)
        static_cast<VideoRTPStack*>(stack)->OnRFC2190CallBack(data, length, header, headerLength, stack, last);
}

void* packetCollectorCallback(void* collector, const uint8_t* data, int size)
{
    if (collector == nullptr)
        return nullptr;
    static_cast<VideoRTPStack*>(collector)->StorePiece(data, size);
    return collector;
}

void rateAdaptationCallback(TransportStack*, void* user, int level)
{
    if (user)
        static_cast<VideoRTPStack*>(user)->SetOnePicturePerSecond(level > 5);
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
