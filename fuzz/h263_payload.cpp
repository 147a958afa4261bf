// Received H.263 packets of any content through the H.263 stack's receive path: RFC 2190 (modes
// A, B and C) and RFC 2429 payloads into DecodeVideo, assembled and decoded by the codec
// library, by the own picture decoder and by the packet receiver of the decoder classes (the
// RFC 2190 payload behind the 12-byte RTP header, with its sequence number and marker), and the
// same bytes through the packet cutter as a coded picture with macroblock records. The input is a run of records: a flag byte (bit 0: RFC 2429), a 2-byte big-endian
// length, then that many bytes of RTP datagram.
#include "media/H263Decoder.h"
#include "media/H263RTPStack.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<vq::H263RTPStack> makeStack(bool rfc2429, bool own = false)
{
    auto stack = std::make_unique<vq::H263RTPStack>("fuzz", 0, "", 0, 2, 34, 0, 0);
    stack->SetOwnDecoder(own);
    stack->SetSharedTimer(true);
    stack->SetNoCommunications(true);
    stack->SetNoPacketThread(true);
    stack->SetRFC2429Support(rfc2429);
    stack->SetSpareBitChannel(true);
    stack->SetDataCallback([](void*, vq::TransportData*) {}, nullptr);
    stack->Activate();
    return stack;
}

volatile uint32_t sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::unique_ptr<vq::H263RTPStack> stacks[2] = {makeStack(false), makeStack(true)};
    static std::unique_ptr<vq::H263RTPStack> own = makeStack(false, true);
    static vq::H263Decoder receiver;
    static std::vector<uint8_t> picture(vq::VIDEO_MAX_PICTURE_BYTES);
    if (size > 65536)
        return 0;
    size_t at = 0;
    while (at + 3 <= size) {
        const bool rfc2429 = data[at] & 1;
        size_t length = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at)
            length = size - at;
        int width = 0, height = 0;
        if (stacks[rfc2429]->DecodeBuffer(data + at, int(length), picture.data(), &width, &height)) {
            uint32_t sum = 0;
            for (size_t i = 0; i < size_t(width) * size_t(height) * 3; i += 97)
                sum += picture[i];
            sink = sum;
        }
        if (!rfc2429) {
            own->DecodeBuffer(data + at, int(length), picture.data(), &width, &height);
            if (length > 12) {
                const uint8_t* rtp = data + at;
                receiver.ReceivePacket(rtp + 12, int(length) - 12, 0, (rtp[1] & 0x80) != 0,
                                       uint16_t(rtp[2] << 8 | rtp[3]));
                if (const uint8_t* p = receiver.GetPicture())
                    sink = p[0];
            }
        }
        at += length;
    }
    uint32_t total = 0;
    vq::H263RTPStack::PacketiseRFC2190(data, int(size), data, int(size), 1024,
                                       [&](const uint8_t* d, int n, const uint8_t* h, int hl, bool) {
                                           total += n > 0 ? d[n - 1] : 0;
                                           total += hl > 0 ? h[hl - 1] : 0;
                                       });
    vq::H263RTPStack::PacketiseRFC2429(data, int(size), 1024, [&](const uint8_t* d, int n, bool) {
        total += n > 0 ? d[n - 1] : 0;
    });
    sink = total;
    return 0;
}
