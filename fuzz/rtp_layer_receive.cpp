// Datagrams of any content and length from the layer below: into an rtp layer with a negotiated
// call leg (pcmu and telephone-event), and into the rtcp layer beside it. The first byte picks
// the layer and the source port (the leg's or another), the rest is the datagram.
#include <cstddef>
#include <cstdint>

#include "core/msg.h"
#include "media/codec/codecCatalogue.h"
#include "media/layers/rtcp.h"
#include "media/layers/rtp.h"

namespace {

struct layers {
    vq::rtp media;
    vq::rtcp control;
    layers()
    {
        media.setMediaType("audio");
        for (const char* name : {"g711u", "g711a", "rfc4733"}) {
            auto codec = vq::makeCodecByClassName(name);
            media.addCodec(codec);
            codec->createStack();
        }
        media.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000",
                       {"PCMU/8000", "telephone-event/8000"}, {0, 101}, {"", "0-15"}, "leg");
        control.setRtp(&media);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static layers all;
    if (size < 1)
        return 0;
    vq::msg packet;
    packet.setData(data + 1, int(size - 1));
    packet.setL3Source("192.0.2.1");
    packet.setL4Source((data[0] & 2) ? "6000" : "7000");
    if (data[0] & 1)
        all.control.sendUp(packet);
    else
        all.media.sendUp(packet);
    return 0;
}
