// RTP packets of any content and length through every reader: the fixed header, the payload
// with and without padding, the telephone event and the RFC 2190 and RFC 2429 H.263 headers.
// Every octet a reader hands out is read, so a pointer or length past the packet shows.
#include "media/RTPRFC2833Data.h"

#include <cstddef>
#include <cstdint>

namespace {

volatile uint32_t sink;

void touch(const uint8_t* p, int n)
{
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum += p[i];
    sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const int n = static_cast<int>(size);
    vq::RTPRFC2833Data packet(nullptr, data, n, nullptr);
    touch(packet.GetPayload(), packet.GetPayloadLength(false));
    touch(packet.GetPayload(), packet.GetPayloadLength(true));
    packet.ParseEvent();
    sink = static_cast<uint32_t>(packet.GetDigit()) + packet.GetDuration();
    packet.LogHeader();

    vq::RTPData h263(nullptr, data, n, nullptr);
    h263.ParseRFC2190();
    touch(h263.GetVideoPayload(), h263.GetVideoPayloadLength());
    h263.ParseRFC2429();
    touch(h263.GetVideoPayload(), h263.GetVideoPayloadLength());
    touch(h263.GetDataBytes(), static_cast<int>(h263.GetDataLength()));
    return 0;
}
