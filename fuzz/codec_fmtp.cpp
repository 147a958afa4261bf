// Remote fmtp texts as negotiation hands them to the codecs: the first line is the remote
// encoding text ("opus/48000/2"), the rest the fmtp text. Every codec class with its engine takes
// them through processSdp, then writes its own fmtp and listing.
#include "core/protocol.h"
#include "media/codec/codecCatalogue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vq::protocol* layer = [] {
        auto* l = new vq::protocol("rtp");
        l->setTag("r1");
        return l;
    }();
    // One codec per class for the whole run.
    static std::vector<std::shared_ptr<vq::baseCodec>> codecs = [] {
        std::vector<std::shared_ptr<vq::baseCodec>> all;
        for (const vq::codecClassInfo& row : vq::codecClasses())
            if (auto codec = vq::makeCodecByClassName(row.className)) {
                codec->createStack();
                all.push_back(codec);
            }
        return all;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t end = text.find('\n');
    const std::string encoding = end == std::string::npos ? std::string() : text.substr(0, end);
    const std::string fmtp = end == std::string::npos ? text : text.substr(end + 1);
    for (auto& codec : codecs) {
        codec->processSdp(fmtp, encoding, uint8_t(size & 1));
        (void)codec->getFmtp(1);
        (void)codec->getFmtp(0);
        (void)codec->get(*layer);
    }
    return 0;
}
