// Query word arrays and set key/value pairs of any content reach a sip layer with one dialog and
// one held message: the one-word split, handles (also as call_established texts), the held-message
// commands with their numbers and values, and every key of the listing.
//
// Input: lines. A line "set KEY VALUE" is a set; any other line is a query whose words are
// separated by tabs. "$D" and "$M" in a word stand for the handles of the dialog and the held
// message.
#include "core/msg.h"
#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/sip.h"
#include "sip/stack/SipConnection.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

class swallow : public vq::protocol {
public:
    explicit swallow(const char* type) : protocol(type, true) {}
    int sendDown(std::unique_ptr<vq::msg>) override { return 1; }
};

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

void substitute(std::string& word, const std::string& mark, const std::string& value)
{
    for (size_t at = word.find(mark); at != std::string::npos; at = word.find(mark, at + value.size()))
        word.replace(at, mark.size(), value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    swallow address("ip"), transport("udp");
    address.setInstanceName("192.0.2.10");
    vq::sip layer;
    address.addProtocol("udp/5060", &transport);
    transport.addProtocol("sip", &layer);
    if (!layer.init())
        return 0;
    layer.set("Message_Mode", "1");
    vq::SipConnection* dialog = layer.placeCall("sip:bob@192.0.2.20:5070");
    const std::string d = dialog ? hex(dialog->GetHandle()) : std::string("00000000");
    const std::string m = hex(layer.getLastHeldOutgoing());

    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        const size_t end = std::min(input.find('\n', start), input.size());
        std::string line = input.substr(start, end - start);
        start = end + 1;
        substitute(line, "$D", d);
        substitute(line, "$M", m);
        if (line.compare(0, 4, "set ") == 0) {
            const size_t blank = line.find(' ', 4);
            layer.set(line.substr(4, blank == std::string::npos ? std::string::npos : blank - 4),
                      blank == std::string::npos ? std::string() : line.substr(blank + 1));
            (void)layer.get();
            continue;
        }
        std::vector<std::string> words;
        size_t from = 0;
        while (true) {
            const size_t tab = line.find('\t', from);
            words.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos)
                break;
            from = tab + 1;
        }
        std::string result;
        layer.query(words, result);
        std::string stats;
        layer.getStats(stats, "Time_To_200+" + d);
    }
    layer.releaseEndpoint();
    return 0;
}
