// Received VP8 packets of any content through the VP8 stack's receive path: payload descriptors
// of every form, pictures joined across packets and decoded by libvpx at their marker or when
// the next picture's timestamp shows up. The input is a run of records (videoPayloadRecords.h;
// the flag byte is unused).
#include "media/VP8VideoRTPStack.h"
#include "videoPayloadRecords.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto stack = vq::fuzzing::makeVideoStack<vq::VP8VideoRTPStack>(176, 144, 96, 0, 0);
    if (size > 65536)
        return 0;
    vq::fuzzing::decodeRecords(data, size, [](uint8_t) -> vq::VideoRTPStack& { return *stack; });
    vq::fuzzing::sink = uint32_t(vq::VP8VideoRTPStack::DescriptorLength(data, int(size)));
    return 0;
}
