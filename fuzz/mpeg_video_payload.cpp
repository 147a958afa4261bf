// Received MPEG-1/2 (RFC 2250) and MPEG-4 part 2 (RFC 3016) packets of any content through the
// stacks' receive paths: video-specific headers of every form, pictures joined across packets
// and decoded by libavcodec at their marker or when the next picture's timestamp shows up. The
// input is a run of records (videoPayloadRecords.h); a record whose flag byte is odd goes to
// the MPEG-4 stack, else to the MPEG-1/2 stack.
#include "media/MPEG4VideoRTPStack.h"
#include "media/MPEGVideoRTPStack.h"
#include "videoPayloadRecords.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto mpeg = vq::fuzzing::makeVideoStack<vq::MPEGVideoRTPStack>(176, 144, 32, 0, 0);
    static auto mpeg4 = vq::fuzzing::makeVideoStack<vq::MPEG4VideoRTPStack>(176, 144, 96, 0, 0);
    if (size > 65536)
        return 0;
    vq::fuzzing::decodeRecords(data, size, [](uint8_t flag) -> vq::VideoRTPStack& {
        if (flag & 1)
            return *mpeg4;
        return *mpeg;
    });
    return 0;
}
