// The SILK speech stack over the system's own SILK codec.
#include "media/SILKRTPStack.h"

#include "framework/util/textFields.h"
#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>

namespace vq {

namespace {

// The byte count field is 16 bits wide: the largest capacity it can state.
constexpr int16_t SILK_PAYLOAD_CAPACITY = 32767;

// The codec states its size at run time, so its state lives in a plain byte array; memory from
// new[] of bytes is aligned well enough for this cast.
template <typename T>
T* stateOf(std::unique_ptr<uint8_t[]>& memory)
{
    return reinterpret_cast<T*>(memory.get());
}

} // namespace

// A ptime of zero or less becomes 20 ms. The bit rate starts at 20000 for 8000 Hz and at 30000 for
// other rates, until ProcessSDP replaces it.
SILKRTPStack::SILKRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                           int samplingRate, double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, ptime > 0 ? ptime : 20, debugLevel,
               interfaceIndex),
      bitRate(samplingRate == 8000 ? 20000 : 30000)
{
    SetSampleRate(uint32_t(samplingRate));
}

// Called from this destructor's body because the codec memory is destroyed before the base
// destructor starts.
SILKRTPStack::~SILKRTPStack() { StopThreadsAndRing(); }

void SILKRTPStack::Release()
{
    encoderMemory.reset();
    decoderMemory.reset();
}

// Builds both codec states before the base class is activated. If a size query fails, that pointer
// stays null and OnEncode or OnDecode returns 0, while activation goes on. The fields that
// ProcessSDP sets are read here, so a later change waits for the next Activate.
bool SILKRTPStack::Activate()
{
    Release();
    int size = 0;
    if (silkGetDecoderSize(&size) == 0 && size > 0) {
        decoderMemory = std::make_unique<uint8_t[]>(size_t(size));
        decoderControl = {};
        silkInitDecoder(stateOf<silkDecoderState>(decoderMemory));
    }
    size = 0;
    if (silkGetEncoderSize(&size) == 0 && size > 0) {
        encoderMemory = std::make_unique<uint8_t[]>(size_t(size));
        silkInitEncoder(stateOf<silkEncoderState>(encoderMemory), &encoderControl);
        const int rate = int(GetSampleRate());
        // Cleared after the init call, which is handed the same struct, so that silkEncode starts
        // from the settings below.
        encoderControl = {};
        encoderControl.apiSampleRate = rate;
        encoderControl.maxInternalSampleRate = std::min(rate, 24000);
        // Samples in 20 ms: 16000 Hz gives 320.
        encoderControl.packetSize = rate * 20 / 1000;
        encoderControl.bitRate = bitRate;
        encoderControl.packetLossPercent = 0;
        encoderControl.complexity = 2;
        encoderControl.useInBandFec = inBandFec ? 1 : 0;
        encoderControl.useDtx = dtx ? 1 : 0;
    }
    return RTPStack::Activate();
}

void SILKRTPStack::Deactivate()
{
    // The base class is shut down before the codec memory that OnEncode and OnDecode use is freed.
    RTPStack::Deactivate();
    Release();
}

int32_t SILKRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode SILK");
    if (!encoderMemory || count <= 0)
        return 0;
    // Goes in as the capacity and comes back as the number of bytes written.
    int16_t bytes = SILK_PAYLOAD_CAPACITY;
    if (silkEncode(stateOf<silkEncoderState>(encoderMemory), &encoderControl, samples, count, out, &bytes) != 0)
        return 0;
    return std::max<int16_t>(bytes, 0);
}

int32_t SILKRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode SILK");
    const int length = packet->GetPayloadLength(true);
    if (!decoderMemory || length < 0 || length >= 32768)
        return 0;
    decoderControl.apiSampleRate = int32_t(GetSampleRate());
    // An empty payload is a lost packet: one frame is concealed.
    const uint8_t* payload = length > 0 ? packet->GetPayload() : nullptr;
    int samples = 0;
    int frames = 0;
    do {
        // Tested before decoding, because a whole frame must fit behind the samples already
        // written.
        if (samples + silkMaxOutputFrame > RTP_DECODE_CAPACITY) {
            Log(this, "%s: payload truncated to %d samples", GetCodecName(), samples);
            break;
        }
        int16_t produced = 0;
        // Each pass hands over the same payload from its start; moreFrames says whether another
        // frame is waiting in it. A lost packet makes one pass.
        silkDecode(stateOf<silkDecoderState>(decoderMemory), &decoderControl, length == 0 ? 1 : 0,
                   payload, length, out + samples, &produced);
        if (produced <= 0)
            break;
        samples += produced;
        // A packet holds at most five frames, whatever a damaged one claims.
    } while (length > 0 && decoderControl.moreFrames != 0 && ++frames < 5);
    return samples;
}

bool SILKRTPStack::ProcessSDP(const char* fmtp)
{
    return forEachFmtpItem(fmtp, [this](const char* name, const char* value) {
        if (strCompareNoCase(name, "maxaveragebitrate") == 0)
            bitRate = fmtpNumber(value);
        else if (strCompareNoCase(name, "useinbandfec") == 0)
            inBandFec = true;
        else if (strCompareNoCase(name, "usedtx") == 0)
            dtx = true;
    });
}

std::string silkFmtpString(int bitRate, bool inBandFec, bool dtx)
{
    // For 20000, true and false: "maxaveragebitrate=20000; useinbandfec=1; usedtx=0".
    return "maxaveragebitrate=" + std::to_string(bitRate) + "; useinbandfec=" + (inBandFec ? "1" : "0") +
           "; usedtx=" + (dtx ? "1" : "0");
}

} // namespace vq
