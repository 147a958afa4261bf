// Received Theora packets of any content through the Theora stack's receive path: payload
// headers with any block count, blocks of every type and length, headers with matching and
// foreign idents, the decoder rebuilt from received headers and pictures decoded by libtheora
// at their marker. The input is a run of records (videoPayloadRecords.h; the flag byte is
// unused).
#include "media/TheoraRTPStack.h"
#include "videoPayloadRecords.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto stack = vq::fuzzing::makeVideoStack<vq::TheoraRTPStack>(176, 144, 98, 0, 0);
    if (size > 65536)
        return 0;
    vq::fuzzing::decodeRecords(data, size, [](uint8_t) -> vq::VideoRTPStack& { return *stack; });
    return 0;
}
