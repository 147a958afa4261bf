// Received H.261 packets of any content through the H.261 stack's receive path (RFC 4587
// payloads into DecodeVideo, assembled and decoded by the codec library), and the same bytes
// through the GOB cutter as a coded picture. The input is a run of records: a 2-byte big-endian
// length, then that many bytes of RTP datagram.
#include "media/H261RTPStack.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

volatile uint32_t sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<vq::H261RTPStack> stack = [] {
        auto s = std::make_unique<vq::H261RTPStack>("fuzz", 0, "", 0, 2, 31, 0, 0);
        s->SetSharedTimer(true);
        s->SetNoCommunications(true);
        s->SetNoPacketThread(true);
        s->SetDataCallback([](void*, vq::TransportData*) {}, nullptr);
        s->Activate();
        return s;
    }();
    static std::vector<uint8_t> picture(vq::VIDEO_MAX_PICTURE_BYTES);
    if (size > 65536)
        return 0;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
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
    vq::H261RTPStack::PacketiseRFC4587(data, int(size), 1024, false,
                                       [&](const uint8_t* d, int n, const uint8_t* h, bool) {
                                           total += n > 0 ? d[n - 1] : 0;
                                           total += h[0];
                                       });
    sink = total;
    return 0;
}
