#include "elements/media/asrElement.h"

#include "elements/media/mediaToolRules.h"

namespace vq {

asrElement::asrElement(clientIf* client, const std::string& name) : networkElement("asr", client, false) {
    setName(name);
    lowestMaxInstances = 1;
    declare("Max_Instances", initParam::integer);
}

std::string asrElement::getDisplayName() {
    return "Automatic Speech Recognition";
}

std::string asrElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " asr";
}

bool asrElement::canAttach(networkElement* candidate, bool exclusive) {
    if (acceptsLower(candidate, exclusive, {"rtp", "srtp", "recorder", "qos", "player", "tts", "detector", "generator"}))
        return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
