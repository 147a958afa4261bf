// The frame-based speech stacks whose coder is attached from outside: G.723.1, G.728 and G.722.1.
// Without a coder they log that the codec is not available and do not start.
#include "media/G7221RTPStack.h"
#include "media/G7231RTPStack.h"
#include "media/G728RTPStack.h"

#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

namespace vq {

namespace {

// Restarts the engine if it was running. The active flag is the stack's sign that the engine may
// be used: it turns true only after Start succeeds, and the encode and decode callbacks return 0
// while it is false.
bool startEngine(RTPStack* stack, SpeechFrameEngine* engine, int rateIndex, bool silenceFrames, bool& active)
{
    if (active && engine != nullptr)
        engine->Stop();
    active = false;
    if (engine == nullptr) {
        Log(stack, "%s: codec not available", stack->GetCodecName());
        return false;
    }
    if (!engine->Start(rateIndex, silenceFrames))
        return false;
    active = true;
    return true;
}

// Can be called repeatedly: the first call clears active, so Deactivate followed by the destructor
// stops the engine once.
void stopEngine(SpeechFrameEngine* engine, bool& active)
{
    if (active && engine != nullptr)
        engine->Stop();
    active = false;
}

// Payload and length of a received packet; length 0 for one that is empty or too long to decode.
int decodableLength(RTPData* packet)
{
    const int length = packet->GetPayloadLength(true);
    // 32767 bytes is the longest payload that is passed on.
    return (length <= 0 || length >= 32768) ? 0 : length;
}

} // namespace

// ---- G.723.1 -------------------------------------------------------------------------------

G7231RTPStack::G7231RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                             int rateIndex, double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 60), debugLevel,
               interfaceIndex),
      rateIndex(rateIndex)
{
}

G7231RTPStack::~G7231RTPStack()
{
    // Threads end before the engine stops, so that none of them is left to call into a stopped
    // engine.
    StopThreadsAndRing();
    stopEngine(engine.get(), active);
}

// The engine starts before the base class does, so it is ready when the first callback arrives. If
// the base class then fails, the engine stays started until Deactivate or the destructor.
bool G7231RTPStack::Activate()
{
    // The note about the missing rate is logged once per activation, not once per frame.
    higherRateLogged = false;
    if (!startEngine(this, engine.get(), rateIndex, annexA, active))
        return false;
    return RTPStack::Activate();
}

// Reverse order of Activate: the base class goes down first, while the engine is still usable.
void G7231RTPStack::Deactivate()
{
    RTPStack::Deactivate();
    stopEngine(engine.get(), active);
}

// Must run before Activate, which hands annexA to the engine as its silence frame setting. Without
// an annexa item the earlier setting stays.
bool G7231RTPStack::ProcessSDP(const char* fmtp)
{
    return forEachFmtpItem(fmtp, [this](const char* name, const char* value) {
        // Any value other than "yes", in whatever case, turns it off.
        if (strCompareNoCase(name, "annexa") == 0)
            annexA = strCompareNoCase(value, "yes") == 0;
    });
}

// Finds the one frame size that divides the whole payload. 48 bytes fail at k = 1 and match 24 *
// 2, giving 24. A mix such as 24 + 20 = 44 matches neither size and gives 0, so OnDecode drops
// that packet.
int G7231RTPStack::FrameBytesOf(int length)
{
    if (length <= 0)
        return 0;
    for (int k = 1; 20 * k <= length; ++k) {
        if (length == 20 * k)
            return 20;
        // Where both sizes divide the length the smaller k wins: 120 bytes are taken as five
        // frames of 24, not six of 20.
        if (length == 24 * k)
            return 24;
    }
    return 0;
}

// Codes whole frames only; samples left after the last one are not coded. There is no
// CheckTxActivity call as in the other two stacks, because silence is left to the engine through
// annexA. The out buffer needs 24 bytes of room for each frame, whatever the rate.
int32_t G7231RTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode G723");
    if (!active || count <= 0)
        return 0;
    int written = 0;
    for (int offset = 0; offset + FRAME_SAMPLES <= count; offset += FRAME_SAMPLES) {
        const int coded = engine->EncodeFrame(samples + offset, FRAME_SAMPLES, out + written, 24, rateIndex);
        if (coded == 24 && rateIndex != 0 && !higherRateLogged) {
            // A coder without the 5.3 kbit/s rate codes 6.3 kbit/s frames, which every decoder
            // tells apart by their first bits.
            Log(this, "G723: 5.3 kbit/s not available, coding 6.3 kbit/s");
            higherRateLogged = true;
        }
        // Frames are packed by their real size, so a 20-byte frame is followed directly by the
        // next one. Other results above 4 advance by the nominal size of the rate, and smaller
        // ones by 4.
        if (coded == 24 || coded == 20)
            written += coded;
        else
            written += coded > 4 ? (rateIndex == 0 ? 24 : 20) : 4;
    }
    return written;
}

int32_t G7231RTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode G723");
    const int length = decodableLength(packet);
    const int frameBytes = FrameBytesOf(length);
    if (!active || frameBytes == 0)
        return 0;
    // The division is exact, since FrameBytesOf accepts only whole multiples.
    const int frames = framesThatFit(this, length / frameBytes, FRAME_SAMPLES);
    for (int f = 0; f < frames; ++f)
        engine->DecodeFrame(packet->GetPayload() + f * frameBytes, frameBytes, out + f * FRAME_SAMPLES,
                            FRAME_SAMPLES);
    return frames * FRAME_SAMPLES;
}

// ---- G.728 ---------------------------------------------------------------------------------

G728RTPStack::G728RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime,
                           int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 40), debugLevel,
               interfaceIndex)
{
}

G728RTPStack::~G728RTPStack()
{
    StopThreadsAndRing();
    stopEngine(engine.get(), active);
}

bool G728RTPStack::Activate()
{
    if (!startEngine(this, engine.get(), rateIndex, false, active))
        return false;
    return RTPStack::Activate();
}

void G728RTPStack::Deactivate()
{
    RTPStack::Deactivate();
    stopEngine(engine.get(), active);
}

// Nothing is sent when CheckTxActivity returns false. Otherwise each whole frame takes exactly
// FRAME_BYTES in out, whatever the engine returns, so the receiver can find frames by position
// alone.
int32_t G728RTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode G728");
    int outLength = 0;
    if (!active || count <= 0 || !CheckTxActivity(samples, count, out, outLength))
        return 0;
    int written = 0;
    for (int offset = 0; offset + FRAME_SAMPLES <= count; offset += FRAME_SAMPLES) {
        engine->EncodeFrame(samples + offset, FRAME_SAMPLES, out + written, FRAME_BYTES, rateIndex);
        written += FRAME_BYTES;
    }
    return written;
}

int32_t G728RTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode G728");
    const int length = decodableLength(packet);
    if (!active || length == 0)
        return 0;
    // The division drops trailing bytes that do not fill a frame; a payload shorter than one frame
    // decodes to nothing.
    const int frames = framesThatFit(this, length / FRAME_BYTES, FRAME_SAMPLES);
    for (int f = 0; f < frames; ++f)
        engine->DecodeFrame(packet->GetPayload() + f * FRAME_BYTES, FRAME_BYTES, out + f * FRAME_SAMPLES,
                            FRAME_SAMPLES);
    return frames * FRAME_SAMPLES;
}

// ---- G.722.1 -------------------------------------------------------------------------------

G7221RTPStack::G7221RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                             double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 40), debugLevel,
               interfaceIndex)
{
    // The base constructor takes no sample rate, so it is set here.
    SetSampleRate(16000);
}

G7221RTPStack::~G7221RTPStack()
{
    StopThreadsAndRing();
    stopEngine(engine.get(), active);
}

bool G7221RTPStack::Activate()
{
    if (!startEngine(this, engine.get(), rateIndex, false, active))
        return false;
    return RTPStack::Activate();
}

void G7221RTPStack::Deactivate()
{
    RTPStack::Deactivate();
    stopEngine(engine.get(), active);
}

// Has to run before Activate, which starts the engine with rateIndex.
bool G7221RTPStack::ProcessSDP(const char* fmtp)
{
    return forEachFmtpItem(fmtp, [this](const char* name, const char* value) {
        // Only 24000 selects index 0; every other number, 32000 included, selects index 1.
        if (strCompareNoCase(name, "bitrate") == 0)
            rateIndex = fmtpNumber(value) == 24000 ? 0 : 1;
    });
}

int32_t G7221RTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode G722.1");
    int outLength = 0;
    if (!active || count <= 0 || !CheckTxActivity(samples, count, out, outLength))
        return 0;
    int written = 0;
    for (int offset = 0; offset + FRAME_SAMPLES <= count; offset += FRAME_SAMPLES) {
        // The frame size is asked for here rather than fixed as in G.728, and it is both the
        // engine's limit and the step through out.
        const int bytes = FrameBytes();
        engine->EncodeFrame(samples + offset, FRAME_SAMPLES, out + written, bytes, rateIndex);
        written += bytes;
    }
    return written;
}

int32_t G7221RTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode G722.1");
    const int length = decodableLength(packet);
    if (!active || length == 0)
        return 0;
    // Both ends must have agreed on the bitrate: the payload is cut by the local frame size, and
    // nothing in the packet is checked against it.
    const int bytes = FrameBytes();
    const int frames = framesThatFit(this, length / bytes, FRAME_SAMPLES);
    for (int f = 0; f < frames; ++f)
        engine->DecodeFrame(packet->GetPayload() + f * bytes, bytes, out + f * FRAME_SAMPLES, FRAME_SAMPLES);
    return frames * FRAME_SAMPLES;
}

} // namespace vq
