// Received H.265 packets of any content through the H.265 stack's receive path: single NAL
// units, aggregation packets and fragmentation units into libde265, pictures decoded at their
// marker. The input is a run of records: a flag byte (unused), a
// 2-byte big-endian length, then that many bytes of RTP datagram.
#include "media/H265RTPStack.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// x265 3.5 keeps a block of every encoder it opened.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}

namespace {

std::unique_ptr<vq::H265RTPStack> makeStack()
{
    auto stack = std::make_unique<vq::H265RTPStack>("fuzz", 0, "", 0, 176, 144, 96, 0, 0);
    stack->SetSharedTimer(true);
    stack->SetNoCommunications(true);
    stack->SetNoPacketThread(true);
    stack->SetDataCallback([](void*, vq::TransportData*) {}, nullptr);
    stack->Activate();
    return stack;
}

volatile uint32_t sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<vq::H265RTPStack> stack = makeStack();
    static std::vector<uint8_t> picture(vq::VIDEO_MAX_PICTURE_BYTES);
    if (size > 65536)
        return 0;
    size_t at = 0;
    while (at + 3 <= size) {
        size_t length = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at)
            length = size - at;
        int width = 0, height = 0;
        if (stack->DecodeBuffer(data + at, int(length), picture.data(), &width, &height)) {
            uint32_t sum = 0;
            for (size_t i = 0; i < size_t(width) * size_t(height) * 3; i += 97)
                sum += picture[i];
            sink = sum;
        }
        at += length;
    }
    return 0;
}
