// The two G.711 speech stacks.
#include "media/G711ALawRTPStack.h"
#include "media/G711MuLawRTPStack.h"

#include <algorithm>

namespace vq {

double g711Ptime(double requested)
{
    if (!(requested > 0))
        return 20;
    return std::min(requested, 60.0);
}

G711MuLawRTPStack::G711MuLawRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                                     double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, g711Ptime(ptime), debugLevel, interfaceIndex)
{
}

G711MuLawRTPStack::~G711MuLawRTPStack() { StopThreadsAndRing(); }

bool G711MuLawRTPStack::Activate()
{
    // The base sets up its G.711 coder while the flag is set; without VAD every frame is speech.
    vadMode = 0;
    g711Flag = true;
    const bool ok = RTPStack::Activate();
    g711Flag = false;
    return ok;
}

int32_t G711MuLawRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "%s", encodeText);
    if (count <= 0)
        return 0;
    int outLength = 0;
    if (!CheckTxActivity(samples, count, out, outLength))
        return 0;
    if (g711Flag)
        return count;
    g711Flag = true;
    CheckTxActivity(samples, count, out, outLength);
    g711Flag = false;
    return count;
}

int32_t G711MuLawRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    const int length = packet->GetPayloadLength(true);
    Log(this, decodeText, length);
    if (length <= 0 || length >= 32768)
        return 0;
    const uint8_t* payload = packet->GetPayload();
    for (int offset = 0; offset < length; offset += G711_FRAME_SAMPLES)
        if (!DecodeG711Frame(payload + offset, std::min(G711_FRAME_SAMPLES, length - offset), out + offset))
            break;
    return length;
}

G711ALawRTPStack::G711ALawRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                                   double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : G711MuLawRTPStack(name, localPort, remoteAddress, remotePort, ptime, payloadType, debugLevel, interfaceIndex)
{
    vadLaw = G711_LAW_ALAW;
    encodeText = "Linear -> G711 ALaw";
    decodeText = "OnDecode G711ALaw %d";
}

G711ALawRTPStack::~G711ALawRTPStack() { StopThreadsAndRing(); }

} // namespace vq
