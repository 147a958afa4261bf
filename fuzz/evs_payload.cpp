// EVS payloads of any content and length go through the stack's decode (compact and header-full
// table-of-contents parsing, AMR-WB IO bit restoring, codec mode requests) without reading or
// writing outside their buffers. The first input byte picks the compact format, AMR-WB IO,
// enforced requests and the channel count; a coder stand-in reads every bit it is given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "media/EVSRTPStack.h"
#include "media/RTPData.h"

namespace {

class readingCoder : public vq::EVSEngine {
public:
    bool Configure(const vq::EVSEngineSettings&) override { return true; }
    void Release() override {}
    int EncodeFrame(const int16_t*, int, uint8_t*, const vq::EVSEngineSettings&) override { return 0; }
    bool DecodeFrame(const uint8_t* frame, int bits, int, int, bool, int16_t* samples, int count) override
    {
        int sum = 0;
        for (int i = 0; i < (bits + 7) / 8; ++i)
            sum += frame[i];
        for (int i = 0; i < count; ++i)
            samples[i] = int16_t(sum + i);
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static vq::EVSRTPStack* stack = [] {
        auto* s = new vq::EVSRTPStack("evs", 0, "", 0, 5, 3, 20.0, 119, 0, 0);
        s->SetSharedTimer(true);
        s->SetNoCommunications(true);
        s->SetNoPacketThread(true);
        s->SetEngine(std::make_unique<readingCoder>());
        s->Activate();
        return s;
    }();
    if (size == 0 || size > 40001)
        return 0;
    const uint8_t pick = data[0];
    stack->SetCompactFormat((pick & 1) != 0);
    stack->SetAMRWBIO((pick & 2) != 0);
    stack->SetEnforceRemoteCMR((pick & 4) != 0);
    stack->SetChannels(1 + ((pick >> 3) & 3));
    std::unique_ptr<uint8_t[]> payload(new uint8_t[size - 1]);
    std::memcpy(payload.get(), data + 1, size - 1);
    std::vector<int16_t> out(vq::RTP_DECODE_CAPACITY);
    vq::RTPData wrapped(stack, nullptr, 0, nullptr);
    wrapped.SetPayload(payload.get(), int(size - 1));
    stack->OnDecode(&wrapped, out.data());
    return 0;
}
