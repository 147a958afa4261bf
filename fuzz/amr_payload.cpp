// AMR, AMR-WB and GSM-EFR payloads of any content and length go through the stack's decode
// without reading or writing outside their buffers. The first input byte picks the variant
// (narrow band, wide band, GSM-EFR) and the payload options: bandwidth-efficient, robust sorting,
// codec bit order and plain frames; the rest is the payload, given as it is and inside an RTP
// packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "media/GSMAMRRTPStack.h"
#include "media/RTPData.h"

namespace {

struct stacks {
    vq::GSMAMRRTPStack nb{"amr", 0, "", 0, false, 7, 20.0, 96, 0, 0};
    vq::GSMAMRRTPStack wb{"amrwb", 0, "", 0, true, 8, 20.0, 96, 0, 0};
    vq::GSMAMRRTPStack efr{"gsmefr", 0, "", 0, false, 7, 20.0, 96, 0, 0};
    vq::GSMAMRRTPStack* all[3] = {&nb, &wb, &efr};
    stacks()
    {
        efr.SetEFR(true);
        for (vq::GSMAMRRTPStack* s : all) {
            s->SetSharedTimer(true);
            s->SetNoCommunications(true);
            s->SetNoPacketThread(true);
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
    vq::GSMAMRRTPStack* stack = s.all[(pick & 3) % 3];
    stack->SetBandwidthEfficient((pick & 0x04) != 0);
    stack->SetRobustSorting((pick & 0x08) != 0);
    stack->SetReorder((pick & 0x10) == 0);
    stack->SetRFC4867Support((pick & 0x20) == 0);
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
