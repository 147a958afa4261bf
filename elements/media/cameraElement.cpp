#include "elements/media/cameraElement.h"

#include "elements/media/mediaToolRules.h"
#include "elements/parameterNumber.h"

namespace vq {

cameraElement::cameraElement(clientIf* client, const std::string& name) : networkElement("camera", client, false) {
    setName(name);
    threeWay = false;
    declare("Test_Signal", initParam::boolean);
    declare("Width", initParam::integer);
    declare("Height", initParam::integer);
    declare("Frame_Rate", initParam::integer);
    declare("Three_Way", initParam::boolean);
}

std::string cameraElement::getDisplayName() {
    return "Video Camera";
}

bool cameraElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Width") return storeNumber(value, width);
    if (paramName == "Height") return storeNumber(value, height);
    if (paramName == "Frame_Rate") return storeNumber(value, frameRate);
    if (paramName == "Test_Signal") return storeFlag(value, testSignal);
    return networkElement::setParameter(paramName, value);
}

bool cameraElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Width") value = std::to_string(width);
    else if (paramName == "Height") value = std::to_string(height);
    else if (paramName == "Frame_Rate") value = std::to_string(frameRate);
    else if (paramName == "Test_Signal") value = testSignal ? "1" : "0";
    else return networkElement::getParameter(paramName, value);
    return true;
}

std::string cameraElement::buildNewCommand() {
    // The frame rate goes as the number given: the layer takes it as its capture rate and as the
    // period of its frame timer.
    return "new/" + getName() + " " + getParentName() + " camera " + std::to_string(width) + " " +
           std::to_string(height) + " " + std::to_string(frameRate);
}

void cameraElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) setRuntimeParameter("Test_Signal", testSignal ? "1" : "0", callback);
    networkElement::pushSettings(phase, callback);
}

bool cameraElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && (candidate->getTypeKey() == "rtp" || candidate->getTypeKey() == "srtp") &&
        carriesVideo(candidate) && acceptsLower(candidate, exclusive, {"rtp", "srtp"}))
        return true;
    if (acceptsLower(candidate, exclusive, {"tcp", "tls", "audio", "recorder", "qos", "udp"})) return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
