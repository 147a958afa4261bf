// SDP bodies of any content are read into media lists, negotiated against a fixed local list in
// every option combination and written back, without reading outside the text.
#include "sip/stack/MediaDescription.h"
#include "sip/stack/XPEndPoint.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    vq::MediaDescription* remote = vq::parseSdp(text.c_str());
    if (!remote)
        return 0;
    vq::XPEndPoint ep("fuzz", 5060, 0, -1);
    ep.SetLocalInterface("127.0.0.1");
    auto* local = new vq::MediaDescription("pcmu/8000", "audio", "RTP/AVP", 20, 0, "127.0.0.1", 4000, "", nullptr);
    local = new vq::MediaDescription("telephone-event/8000", "audio", "RTP/AVP", 20, 101, "127.0.0.1", 4000, "0-15",
                                     local);
    local = new vq::MediaDescription("cn/8000", "audio", "RTP/AVP", 20, 13, "127.0.0.1", 4000, "", local);
    local = new vq::MediaDescription("h264/90000", "video", "RTP/AVP", -1, 96, "127.0.0.1", 4002, "", local);
    local = new vq::MediaDescription("t38", "image", "udptl", 0, 0, "127.0.0.1", 4004, "", local);
    ep.SetLocalMedia(local);
    std::string out;
    for (int options = 0; options < 16; ++options) {
        vq::MediaDescription* answer =
            local->Negotiate(remote, options & 1, options & 2, options & 4, options & 8);
        if (answer) {
            vq::writeSdpSession(out, &ep, answer->First(), 1, 1, options & 1);
            answer->WriteSdpMedia(out, &ep);
            answer->IsSameMediaSet(remote, options & 2);
            vq::MediaDescription::DeleteWholeList(answer);
        }
    }
    remote->WriteSdpMedia(out, &ep);
    vq::MediaDescription::DeleteWholeList(remote);
    return 0;
}
