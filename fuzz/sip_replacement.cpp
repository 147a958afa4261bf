// Replacement rules in their text form, one a line after a first block that is an outgoing
// message (up to an empty line pair "\n\n\n"), are parsed and applied to that message: the SDP
// pass, header additions, removals, replacements and parameter edits, then the message is built.
// Nothing is read outside a text and no line or body part outgrows its capacity.
#include "sip/layer/messageReplacement.h"
#include "sip/stack/XPMessage.h"
#include "sip/stack/XPTransaction.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find("\n\n\n");
    const std::string message = input.substr(0, split);
    const std::string rulesText = split == std::string::npos ? std::string() : input.substr(split + 3);

    std::vector<vq::MessageReplacement> rules;
    size_t start = 0;
    while (start < rulesText.size()) {
        size_t end = rulesText.find('\n', start);
        if (end == std::string::npos)
            end = rulesText.size();
        vq::MessageReplacement r;
        if (vq::MessageReplacement::parse(rulesText.substr(start, end - start), r)) {
            rules.push_back(r);
            std::string value = message.substr(0, 200);
            vq::editHeaderParameter(value, r);
        }
        start = end + 1;
    }
    vq::XPTransaction t(nullptr, "192.0.2.20", 5070, true, "MESSAGE", nullptr);
    const size_t bodyAt = message.find("\n\n");
    if (!t.Parse(message.substr(0, bodyAt)))
        return 0;
    if (bodyAt != std::string::npos)
        t.AddBody(message.substr(bodyAt + 2), "application/sdp");
    std::vector<std::string> refused;
    vq::applyReplacements(&t, rules, "00000001", &refused);
    for (const auto& line : t.GetLines())
        if (line->GetName().size() + 2 + line->GetValue().size() > vq::XP_TEXT_MAX + 2)
            __builtin_trap();
    std::unique_ptr<vq::XPMessage> built(t.BuildMessage());
    return 0;
}
