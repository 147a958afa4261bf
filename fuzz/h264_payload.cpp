// Received H.264 packets of any content through the H.264 stack's receive path: single NAL
// units, STAP-A aggregates and FU-A fragments into DecodeVideo, assembled into access units and
// decoded by the codec library (bit 1 of a record's flag: by our own codec, the extended mode),
// and the same bytes through the Annex B splitter and the sender.
// The input is a run of records: a flag byte (bit 0: one slice per picture on the sending
// side), a 2-byte big-endian length, then that many bytes of RTP datagram.
#include "media/H264RTPStack.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<vq::H264RTPStack> makeStack(bool extended)
{
    auto stack = std::make_unique<vq::H264RTPStack>("fuzz", 0, "", 0, 176, 144, 96, 0, 0);
    stack->SetExtendedMode(extended);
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
    static std::unique_ptr<vq::H264RTPStack> library = makeStack(false), extended = makeStack(true);
    static std::vector<uint8_t> picture(vq::VIDEO_MAX_PICTURE_BYTES);
    if (size > 65536)
        return 0;
    size_t at = 0;
    while (at + 3 <= size) {
        vq::H264RTPStack* stack = data[at] & 2 ? extended.get() : library.get();
        stack->SetSlices(data[at] & 1 ? 1 : 9);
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
    uint32_t total = 0;
    for (const auto& [start, length] : vq::H264RTPStack::SplitAnnexB(data, int(size)))
        total += uint32_t(start + length);
    sink = total;
    library->SendFrame(data, int32_t(size));
    return 0;
}
