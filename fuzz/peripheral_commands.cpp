// Lines of text into a gpio board, an i2c bus and an spi bus, each line one input that a
// controller, a script, an MQTT peer, a CoAP client or a web browser could send. The first
// character picks what the rest is:
//   q gpio query words      l / o gpio input / output port list     m MQTT topic, blank, payload
//   p page path             f form path, blank, body                w CoAP write payload
//   i i2c query words       I i2c name, blank, value                s / S the same for spi
#include "iot/i2c.h"
#include "iot/io.h"
#include "iot/spi.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t blank = text.find(' ', at);
        out.push_back(text.substr(at, blank == std::string::npos ? blank : blank - at));
        if (blank == std::string::npos) break;
        at = blank + 1;
    }
    if (out.empty()) out.emplace_back();
    return out;
}

// Splits at the first blank.
void split(const std::string& text, std::string& first, std::string& rest) {
    const size_t blank = text.find(' ');
    first = text.substr(0, blank);
    rest = blank == std::string::npos ? std::string() : text.substr(blank + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vq::io board;
    vq::i2c busI2c;
    vq::spi busSpi;
    board.init();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const std::string rest = line.substr(1);
        std::string first, second, result;
        split(rest, first, second);
        switch (line[0]) {
        case 'q': board.query(words(rest), result); break;
        case 'l': board.set("Input_Port_List", rest); break;
        case 'o': board.set("Output_Port_List", rest); break;
        case 'm': board.onMqttMessage(first, second); break;
        case 'p': board.buildPage(rest); break;
        case 'f': board.handleForm(first, second); break;
        case 'w': board.onResourceWrite(nullptr, rest); break;
        case 'i': busI2c.query(words(rest), result); break;
        case 'I': busI2c.set(first, second); break;
        case 's': busSpi.query(words(rest), result); break;
        case 'S': busSpi.set(first, second); break;
        default: break;
        }
    }
    board.scanPorts();
    board.get();
    busI2c.get();
    busSpi.get();
    busI2c.getDefinition();
    busSpi.getDefinition();
    board.close();
    busI2c.close();
    return 0;
}
