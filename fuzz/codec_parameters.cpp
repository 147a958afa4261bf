// Codec parameter lines as the agent hands them on: "<codec class> <parameter> <value>" lines,
// applied to codecs of the named classes, each followed by a listing of the codec.
#include "core/protocol.h"
#include "media/codec/codecCatalogue.h"

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vq::protocol* layer = [] {
        auto* l = new vq::protocol("rtp");
        l->setTag("r1");
        return l;
    }();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string className, key;
        words >> className >> key;
        std::string value;
        std::getline(words, value);
        // One codec per class for the whole run: every codec reserves a file of its own.
        static std::map<std::string, std::shared_ptr<vq::baseCodec>> codecs;
        if (!codecs.count(className) && codecs.size() < 64) codecs[className] = vq::makeCodecByClassName(className);
        auto found = codecs.find(className);
        if (found == codecs.end() || !found->second) continue;
        auto& codec = found->second;
        codec->set(key, value);
        (void)codec->get(*layer);
    }
    return 0;
}
