#pragma once
// Helpers shared by the speech codec stacks: the ptime cap, the fmtp item walk and the output
// capacity of one decode.
#include "framework/util/textFields.h"
#include "framework/util/urlText.h"
#include "media/RTPStack.h"

#include <cstdlib>
#include <string>

namespace vq {

// A requested ptime above the class's cap becomes the cap; 0 or less becomes 20 ms.
inline double speechPtime(double requested, double cap)
{
    if (!(requested > 0))
        return 20;
    return requested > cap ? cap : requested;
}

// Calls item(name, value) for every "name=value" item of an fmtp text; false for an empty text.
template <typename F>
bool forEachFmtpItem(const char* fmtp, F&& item)
{
    if (fmtp == nullptr || *fmtp == 0)
        return false;
    std::string name, value;
    for (int n = 0; getParamPair(fmtp, n, name, value); ++n)
        item(name.c_str(), value.c_str());
    return true;
}

// The decimal number at the start of an fmtp value (0 without digits).
inline int fmtpNumber(const char* value)
{
    int n = 0;
    for (; *value >= '0' && *value <= '9' && n < 100000000; ++value)
        n = n * 10 + (*value - '0');
    return n;
}

// How many frames of samplesPerFrame fit in one decode's output; logs when fewer than wanted.
inline int framesThatFit(RTPStack* stack, int wanted, int samplesPerFrame)
{
    const int room = RTP_DECODE_CAPACITY / samplesPerFrame;
    if (wanted <= room)
        return wanted;
    Log(stack, "%s: payload truncated to %d samples", stack->GetCodecName(), room * samplesPerFrame);
    return room;
}

} // namespace vq
