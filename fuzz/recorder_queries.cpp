// The recorder layer under arbitrary words: "Start_Recording" with any name after it, any
// "Filename" and picture size values through set, and packets of any picture size through the
// packet path. Every file a recording made is removed again. The input is a list of words
// separated by line ends; the first byte of each word chooses what it is used for.
#include "core/msg.h"
#include "core/util/platform.h"
#include "mediatools/recorder.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Only files of the private temporary folder are ever written; every name a recording used is
// removed, with its ".mpeg" form.
void removeRecordings(const std::set<std::string>& destinations) {
    const std::string folder = vq::privateTempFolder() + "/";
    for (std::string destination : destinations) {
        if (destination.empty()) continue;
        if (destination.find('/') == std::string::npos) destination = folder + destination;
        if (destination.compare(0, folder.size(), folder) != 0) std::abort();
        ::unlink(destination.c_str());
        const size_t dot = destination.rfind('.');
        if (dot != std::string::npos && dot > folder.size())
            ::unlink((destination.substr(0, dot) + ".mpeg").c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') words.emplace_back();
        else words.back() += char(data[i]);
    }
    vq::recorder layer;
    layer.setLogLevel(0);
    std::string reply;
    std::set<std::string> destinations;
    for (const std::string& word : words) {
        if (word.empty()) continue;
        const std::string rest = word.substr(1);
        switch (uint8_t(word[0]) % 6) {
        case 0:
            layer.query({"Start_Recording" + rest}, reply);
            destinations.insert(layer.getDestination());
            break;
        case 1: layer.set("Filename", rest); break;
        case 2: layer.set("Width", rest); break;
        case 3: layer.set("Height", rest); break;
        case 4: {
            // A picture: two bytes of width and two of height (up to 1023 each), then samples.
            if (rest.size() < 4) break;
            const int width = (uint8_t(rest[0]) | uint8_t(rest[1]) << 8) & 1023;
            const int height = (uint8_t(rest[2]) | uint8_t(rest[3]) << 8) & 1023;
            std::vector<uint8_t> picture(size_t(width) * size_t(height) * 3, uint8_t(rest.size()));
            vq::msg m;
            m.setData(picture.data(), int(picture.size()));
            m.setPicture(width, height);
            layer.processPacket(m);
            break;
        }
        default: {
            vq::msg m;
            m.setData(reinterpret_cast<const uint8_t*>(rest.data()), int(rest.size()));
            layer.processPacket(m);
            break;
        }
        }
    }
    layer.query({"Stop_Recording"}, reply);
    destinations.insert(layer.getDestination());
    removeRecordings(destinations);
    layer.close();
    return 0;
}
