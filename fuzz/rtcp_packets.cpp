// RTCP compound packets of any content and length: decoded into entities, report blocks, chunks
// and items, every text and APP octet read, then encoded again.
#include "media/RTCPData.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

volatile uint32_t sink;

struct Owner : vq::BasicObject, vq::RTCPSenderReportSink {
    void SetLastSR(uint32_t lsr) override { sink = lsr; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 2048)
        return 0;
    Owner owner;
    vq::RTCPData packet(&owner, data, static_cast<int>(size), nullptr);
    uint32_t sum = 0;
    for (vq::BasicObject* o = packet.GetEntities() ? packet.GetEntities()->GetFirst() : nullptr; o; o = o->GetNext()) {
        auto* e = static_cast<vq::RTCPEntity*>(o);
        for (int i = 0; i < e->GetAppDataLength(); ++i)
            sum += e->GetAppData()[i];
        sum += static_cast<uint32_t>(std::strlen(e->GetAppName()));
        if (vq::RTCPReportBlock* b = e->GetReportBlocks())
            sum += b->GetCount() + b->GetJitter();
        if (vq::RTCPChunk* c = e->GetChunks())
            for (vq::BasicObject* co = c->GetFirst(); co; co = co->GetNext())
                if (vq::RTCPItem* item = static_cast<vq::RTCPChunk*>(co)->GetItems())
                    for (vq::BasicObject* io = item->GetFirst(); io; io = io->GetNext())
                        sum += static_cast<uint32_t>(std::strlen(static_cast<vq::RTCPItem*>(io)->GetText()) +
                                                     std::strlen(static_cast<vq::RTCPItem*>(io)->GetPrefix()));
    }
    sink = sum + static_cast<uint32_t>(packet.Encode());
    return 0;
}
