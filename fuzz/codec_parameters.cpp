// Codec and rtp layer parameter lines as the agent hands them on: "<codec class> <parameter>
// <value>" lines, applied to codecs of the named classes, each followed by a listing of the codec;
// "rtp <parameter> <value>" lines, applied to an rtp layer of this input ("rtp codec <class>"
// adds a codec to it), whose listing, status text, definition and file list follow. The whole
// input is also read as a payload load file, frame by frame.
#include "core/protocol.h"
#include "core/util/platform.h"
#include "media/codec/codecCatalogue.h"
#include "media/layers/rtp.h"

#include <cstdint>
#include <cstdio>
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
    std::unique_ptr<vq::rtp> media;
    int mediaCodecs = 0;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string className, key;
        words >> className >> key;
        std::string value;
        std::getline(words, value);
        if (className == "rtp") {
            if (!media) media = std::make_unique<vq::rtp>();
            if (key == "codec") {
                // A few codecs per input.
                auto codec = mediaCodecs < 8 ? vq::makeCodecByClassName(value.empty() ? value : value.substr(1)) : nullptr;
                if (codec) {
                    ++mediaCodecs;
                    media->addCodec(codec);
                }
            } else {
                media->set(key, value);
            }
            continue;
        }
        // One codec per class for the whole run.
        static std::map<std::string, std::shared_ptr<vq::baseCodec>> codecs;
        if (!codecs.count(className) && codecs.size() < 64) codecs[className] = vq::makeCodecByClassName(className);
        auto found = codecs.find(className);
        if (found == codecs.end() || !found->second) continue;
        auto& codec = found->second;
        codec->set(key, value);
        (void)codec->get(*layer);
    }
    {
        // The payload file reader: every length checked against what the file holds.
        static const std::string path = vq::privateTempFolder() + "/fuzz-payloads.bin";
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(data, 1, size, f);
            std::fclose(f);
            static vq::rtp reader;
            if (reader.openPayloadLoadFile(path)) {
                uint8_t frame[vq::rtp::payloadRecordLimit];
                int32_t length = 0;
                for (int i = 0; i < 64; ++i) reader.readPayloadFrame(frame, length);
                reader.closePayloadLoadFile();
            }
        }
    }
    if (media) {
        (void)media->get();
        (void)media->describe();
        (void)media->getDefinition();
        std::string list;
        media->query({"filelist"}, list);
    }
    return 0;
}
