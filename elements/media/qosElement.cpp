#include "elements/media/qosElement.h"

#include "elements/media/mediaToolRules.h"
#include "elements/parameterNumber.h"

#include <algorithm>

namespace vq {

qosElement::qosElement(clientIf* client, const std::string& name) : recorderElement(client, name, "qos") {
    for (const paramRef& p : recordingParameters) std::erase(parameters, p);
    declareRateChoice(declare("QoS_Rate", initParam::choice));
    paramRef algorithms = declare("QoS_Algorithm", initParam::choice);
    algorithms->addChoice("PESQ");
    algorithms->addChoice("POLQA");
    declare("QoS_Time_Limit", initParam::count);
    for (const actionRef& a : recordingActions) std::erase(actions, a);
}

std::string qosElement::getDisplayName() {
    return "QoS";
}

bool qosElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "QoS_Rate") return storeRateChoice(value, rate);
    if (paramName == "QoS_Time_Limit") return storeNumber(value, timeLimit);
    if (paramName == "QoS_Algorithm") return storeNumber(value, algorithm, 0, 1);
    return recorderElement::setParameter(paramName, value);
}

bool qosElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "QoS_Rate") value = choiceOfRate(rate);
    else if (paramName == "QoS_Time_Limit") value = std::to_string(timeLimit);
    else if (paramName == "QoS_Algorithm") value = std::to_string(algorithm);
    else return recorderElement::getParameter(paramName, value);
    return true;
}

bool qosElement::validate(std::string& error) {
    error.clear();
    return true;
}

void qosElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("QoS_Rate", std::to_string(rate), callback);
        setRuntimeParameter("QoS_Algorithm", std::to_string(algorithm), callback);
        setRuntimeParameter("QoS_Time_Limit", std::to_string(timeLimit), callback);
    }
    recorderElement::pushSettings(phase, callback);
}

} // namespace vq
