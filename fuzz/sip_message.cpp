// SIP text of any content goes through the endpoint's framing, fed as a stream in chunks whose
// cut points the first byte chooses and then as one datagram; every framed message is parsed,
// looked up in long and compact form and rebuilt, without reading outside the text.
#include "sip/stack/XPEndPoint.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

class lookingEndPoint : public vq::XPEndPoint {
public:
    lookingEndPoint() : XPEndPoint("fuzz", 5060, 0, -1) {}
    bool AcceptReceived(vq::XPTransaction* t) override
    {
        t->GetMethod();
        t->GetRequestUri();
        t->GetReasonPhrase();
        t->GetHeaderOrCompact("Call-ID", "i", 1);
        t->GetHeaderOrCompact("Via", "v", 2);
        t->GetHeaderParam("To", "tag", 1);
        t->GetHeaderParam("Via", "branch", 1);
        std::string bare;
        t->GetHeaderNoParams("From", bare);
        t->GetBodyByType("application/sdp");
        std::unique_ptr<vq::XPMessage> rebuilt(t->BuildMessage());
        return false;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned step = 1u + data[0] % 61u;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    lookingEndPoint ep;
    ep.SetCompressedHeaders(data[0] & 0x80);
    for (size_t at = 0; at < length; at += step)
        ep.ReceiveChunk(text + at, std::min<size_t>(step, length - at), "10.0.0.1", 5060, true);
    ep.ReceiveChunk(text, length, "10.0.0.2", 5060, false);
    vq::XPTransaction direct(&ep, "10.0.0.3", 5060, false, nullptr, nullptr);
    if (direct.Parse(std::string_view(text, length)))
        std::unique_ptr<vq::XPMessage>(direct.BuildMessage());
    return 0;
}
