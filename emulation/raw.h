#pragma once
// The raw data layer (type "raw"): ends a stack for scripts that exchange plain payloads.
// Every non-empty packet from below is reported as a "data" event with the payload in
// hexadecimal and ends here; packets sent down through it are only tagged "raw".
#include "core/protocol.h"

namespace vq {

class raw : public protocol {
public:
    raw();

    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    // The line that makes the layer again: prefix, lower layer, "raw" (no further word).
    std::string getDefinition() override;
};

} // namespace vq
