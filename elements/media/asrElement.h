#pragma once
// The element of an agent "asr" layer (type key "asr"): speech recognition, started by scripts.
#include "elements/networkElement.h"

#include <string>

namespace vq {

class asrElement : public networkElement {
public:
    asrElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "asr"; }

    std::string getDisplayName() override;
    // "new/" quoted name, quoted parent (or none) and asr.
    std::string buildNewCommand() override;
    bool canAttach(networkElement* candidate, bool exclusive) override;
};

} // namespace vq
