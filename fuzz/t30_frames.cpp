// HDLC frames of any content into the T.30 engine's frame dispatcher, in both roles and in the
// state the first octet names: each frame is also sent whole as an IFP and followed by a few
// ticks, so that what a frame set off (PPR maps, page delivery, ECM blocks) runs as well.
#include "media/fax/UDPTLStack.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    const bool sender = data[0] & 0x80;
    const int state = data[0] & 0x3F;
    vq::UDPTLStack stack("fuzz", 0, "", 0);
    vq::T30Engine* engine = stack.GetEngine();
    std::vector<uint8_t> page(600, 0x11);
    if (sender)
        stack.InsertPage(page.data(), int(page.size()), 1728, false);
    else
        stack.StartReceiving();
    engine->SetState(state);
    // Frames: a length octet, then that many octets.
    for (size_t at = 1; at < size;) {
        const size_t len = std::min<size_t>(data[at], size - at - 1);
        const uint8_t* frame = data + at + 1;
        engine->OnHDLCFrame(frame, int(len));
        vq::IFPData ifp;
        ifp.SetIndicator(false);
        ifp.SetFieldCount(2);
        ifp.SetFieldType(0, vq::T38_FIELD_HDLC_DATA);
        ifp.SetFieldData(0, frame, int(len));
        ifp.SetFieldType(1, vq::T38_FIELD_HDLC_FCS_OK_SIG_END);
        engine->ReceiveIFP(&ifp);
        for (int t = 0; t < 3; ++t) {
            engine->TickTimers();
            delete engine->Step();
        }
        at += 1 + len;
    }
    return 0;
}
