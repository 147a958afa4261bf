// Commands of the tone layers with any words: the generator's "Play" items, "dtmf" digits and
// tones, run for a few packet periods, and the detector's sequences, added and then matched by
// digits given as event texts. The input is a list of words separated by line ends; its first
// byte chooses the command they form.
#include "core/protocol.h"
#include "emulation/detector.h"
#include "emulation/generator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

class sink : public vq::protocol {
public:
    sink() : protocol("rtp") { setLogLevel(0); }
    int sendDown(std::unique_ptr<vq::msg>) override { return 1; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::vector<std::string> words(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '\n') words.emplace_back();
        else words.back() += char(data[i]);
    }

    sink below;
    vq::generator tones;
    vq::detector listener;
    tones.setLogLevel(0);
    listener.setLogLevel(0);
    below.addProtocol("generator", &tones);
    std::string reply;
    switch (mode % 4) {
    case 0:
        words.insert(words.begin(), "Play");
        break;
    case 1:
        words.insert(words.begin(), "dtmf");
        break;
    case 2:
        words.insert(words.begin(), mode & 4 ? "single" : "double");
        break;
    default:
        break;   // the words as they are (a one-word "dtmf..." among them)
    }
    tones.query(words, reply);
    for (int i = 0; i < 12; ++i) tones.tick();

    listener.query({"seq", mode & 8 ? "single" : "dtmf", words.back()}, reply);
    for (const std::string& word : words) {
        listener.analyse("s:" + word, nullptr, 0);
        listener.analyse("e:" + word, nullptr, 0);
    }
    if (words.size() > 1) listener.query({"clear", words[1]}, reply);
    return 0;
}
