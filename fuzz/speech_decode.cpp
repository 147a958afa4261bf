// Speech payloads of any content and length (0 to 40000 bytes) go through the decode of every
// speech codec stack without reading or writing outside their buffers. The first input byte picks
// the stack (and the G.726 rate and AAL2 order); the rest is the payload, given once as it is and
// once inside an RTP packet through DecodeBuffer. The stacks without a coder of their own decode
// with a coder that reads every octet of every frame it is given (for RT Audio, with the two
// header octets the stack puts back).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "media/G7221RTPStack.h"
#include "media/AACRTPStack.h"
#include "media/G722RTPStack.h"
#include "media/GSMFRRTPStack.h"
#include "media/LPC10RTPStack.h"
#include "media/LPCRTPStack.h"
#include "media/MPARTPStack.h"
#include "media/OpusRTPStack.h"
#include "media/RTAudioRTPStack.h"
#include "media/SILKRTPStack.h"
#include "media/SpeexRTPStack.h"
#include "media/iLBCRTPStack.h"
#include "media/iSACRTPStack.h"
#include "media/G7231RTPStack.h"
#include "media/G726RTPStack.h"
#include "media/G728RTPStack.h"
#include "media/IntelG729RTPStack.h"
#include "media/RTPData.h"

namespace {

class readingCoder : public vq::SpeechFrameEngine {
public:
    bool Start(int, bool) override { return true; }
    void Stop() override {}
    int EncodeFrame(const int16_t*, int, uint8_t*, int, int) override { return 0; }
    explicit readingCoder(int extra = 0) : extra(extra) {}
    int extra;
    void DecodeFrame(const uint8_t* frame, int bytes, int16_t* samples, int count) override
    {
        int sum = 0;
        for (int i = 0; frame != nullptr && i < bytes + extra; ++i)
            sum += frame[i];
        for (int i = 0; i < count; ++i)
            samples[i] = int16_t(sum + i);
    }
};

template <typename S>
void engineMode(S& stack)
{
    stack.SetSharedTimer(true);
    stack.SetNoCommunications(true);
    stack.SetNoPacketThread(true);
}

struct stacks {
    vq::G722RTPStack g722{"g722", 0, "", 0, 20.0, 9, 0, 0};
    vq::G726RTPStack g726{"g726", 0, "", 0, 3, 20.0, 110, 0, 0};
    vq::IntelG729RTPStack g729{"g729", 0, "", 0, 20.0, 18, 0, 0, 0, 0};
    vq::G7231RTPStack g7231{"g7231", 0, "", 0, 1, 30.0, 4, 0, 0};
    vq::G728RTPStack g728{"g728", 0, "", 0, 20.0, 15, 0, 0};
    vq::G7221RTPStack g7221{"g7221", 0, "", 0, 20.0, 110, 0, 0};
    vq::OpusRTPStack opus{"opus", 0, "", 0, 8000, 20.0, 117, 0, 0};
    vq::SpeexRTPStack speex{"speex", 0, "", 0, 8, 20.0, 100, 0, 0};
    vq::GSMFRRTPStack gsm{"gsm", 0, "", 0, 20.0, 3, 0, 0};
    vq::iLBCRTPStack ilbc{"ilbc", 0, "", 0, 30.0, 97, 0, 0};
    vq::SILKRTPStack silk{"silk", 0, "", 0, 16000, 20.0, 115, 0, 0};
    vq::LPC10RTPStack lpc10{"lpc10", 0, "", 0, 22.5, 106, 0, 0};
    vq::iSACRTPStack isac{"isac", 0, "", 0, 10.0, 118, 0, 0};
    vq::RTAudioRTPStack rta{"rta", 0, "", 0, false, 20.0, 112, 0, 0};
    vq::LPCRTPStack lpc{"lpc", 0, "", 0, 20.0, 7, 0, 0};
    vq::AACRTPStack aac{"aac", 0, "", 0, 8000, 20.0, 113, 0, 0};
    vq::MPARTPStack mpa{"mpa", 0, "", 0, 20.0, 14, 0, 0};
    std::vector<vq::RTPStack*> all{&g722, &g726, &g729, &g7231, &g728, &g7221, &opus, &speex, &gsm,
                                   &ilbc, &silk, &lpc10, &isac, &rta,  &lpc,   &aac,  &mpa};
    stacks()
    {
        g7231.SetEngine(std::make_unique<readingCoder>());
        g728.SetEngine(std::make_unique<readingCoder>());
        g7221.SetEngine(std::make_unique<readingCoder>());
        ilbc.SetEngine(std::make_unique<readingCoder>());
        isac.SetEngine(std::make_unique<readingCoder>());
        rta.SetEngine(std::make_unique<readingCoder>(2));
        aac.SetEngine(std::make_unique<readingCoder>());
        mpa.SetEngine(std::make_unique<readingCoder>());
        for (vq::RTPStack* s : all) {
            engineMode(*s);
            s->Activate();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static stacks s;
    if (size == 0 || size > 40001)
        return 0;
    const uint8_t pick = data[0];
    vq::RTPStack* stack = s.all[pick % s.all.size()];
    s.g726.SetAAL2((pick & 0x40) != 0);
    s.g7221.SetCompressionRate((pick >> 3) & 1);
    // MPEG audio: bare frames, behind the fragmentation header, or behind ADU descriptors.
    s.mpa.SetRFC3119((pick & 0x80) == 0);
    s.mpa.SetFragmentationHeader((pick & 0x20) != 0);
    // AAC: RFC 3640 AU headers or RFC 3016 length octets.
    s.aac.SetLATM((pick & 0x80) != 0);
    // A G.726 rate change takes a new start to reach the coder.
    const int rate = (pick >> 4) & 3;
    if (stack == &s.g726 && rate != s.g726.GetCompressionRate()) {
        s.g726.Deactivate();
        s.g726.SetCompressionRate(rate);
        s.g726.Activate();
    }
    // Exact copies, so that a read beyond the payload is seen.
    std::unique_ptr<uint8_t[]> payload(new uint8_t[size - 1]);
    std::memcpy(payload.get(), data + 1, size - 1);
    std::vector<int16_t> out(vq::RTP_DECODE_CAPACITY);
    vq::RTPData wrapped(stack, nullptr, 0, nullptr);
    wrapped.SetPayload(payload.get(), int(size - 1));
    stack->OnDecode(&wrapped, out.data());
    stack->DecodeBuffer(payload.get(), int32_t(size - 1), out.data());
    return 0;
}
