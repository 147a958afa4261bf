// A web browser's SDP offer of any content, answered by an rtp layer with SRTP negotiation on and
// opus, PCMU, PCMA and telephone-event: the answer is built from what the offer names.
#include "media/codec/codecCatalogue.h"
#include "media/layers/rtp.h"
#include "media/layers/webRtcAnswer.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct answering {
    vq::rtp layer;
    answering()
    {
        layer.setMediaType("audio");
        for (const char* name : {"opus", "g711u", "g711a", "rfc4733"}) {
            auto codec = vq::makeCodecByClassName(name);
            codec->createStack();
            layer.addCodec(codec);
        }
        layer.set("Negotiate_SRTP", "1");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static answering a;
    const std::string offer(reinterpret_cast<const char*>(data), size);
    const vq::webRtcAnswer answer = vq::buildWebRtcAnswer(a.layer, offer, {"", "192.0.2.10"});
    // The answer goes back as SDP text: whatever the offer held, its lines end only where the
    // answer ends them and hold no other control characters.
    for (unsigned char c : answer.sdp)
        if ((c < 0x20 && c != '\n') || c == 0x7F) std::abort();
    return 0;
}
