// Challenge and credential texts of any content: the answer to a challenge (Digest, MD5-sess,
// AKAv1 with a Base64 nonce of any length), the reading of the values of a received
// Authorization header as the registrar check does it, and the display name and user of SIP
// address texts, without reading outside the text.
#include "framework/util/textFields.h"
#include "sip/stack/sipDigest.h"
#include "sip/stack/sipUri.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* c = text.c_str();

    std::string out;
    vq::buildDigestAuthorization(c, c, "sip:vq.test", "alice", "s3cret", "REGISTER", 1, size & 1, out, "op",
                                 "0123456789abcdef");
    vq::buildDigestAuthorization(nullptr, c, c, c, c, c, int(size), false, out, c, nullptr);

    std::string value;
    for (const char* name : {"username=", "realm=", "nonce=", "uri=", "response=", "cnonce=", "nc=", "qop=",
                             "algorithm=", "opaque="}) {
        vq::strGetValueAfter(c, name, &value, ',', true, true);
        vq::strGetQuotedAttr(c, name, value);
    }

    vq::sipUriDisplayName(c, out);
    vq::sipUriUser(c, out, false);
    vq::sipUriUser(c, out, true);
    bool sips = false, tel = false;
    vq::splitUriScheme(c, out, sips, tel);
    vq::buildNameAddr(out, "sip:", c, c, size & 2, c, c);
    return 0;
}
