#pragma once
// The root of one link's element tree: type key "root", no instance name, never made on the
// agent. The interface elements that the link learns from its agent are its children.
#include "elements/networkElement.h"

namespace vq {

class rootElement : public networkElement {
public:
    explicit rootElement(clientIf* client) : networkElement("root", client, false) {}
};

} // namespace vq
